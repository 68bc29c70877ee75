// Finding a DAV server from a domain's SRV and TXT records, against a DNS
// server started for the test on loopback.
#include "storage/dav/service_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/dns_server.h"
#include "util/exceptions.h"

namespace kithsail {
namespace {

using testing::DnsServer;

std::vector<std::string> urls(const std::vector<DavServiceCandidate>& found) {
  std::vector<std::string> out;
  for (const auto& c : found) out.push_back(c.url);
  return out;
}

// One DNS server serves the whole suite, while each test gets its own env_ pointing at it. Tests
// only read the records, so they can run in any order.
class ServiceLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DnsServer::Options o;
    // Fields run name, target, port, priority, weight. An empty target stands for a service that
    // the domain declares it does not offer.
    o.srv = {
        // Ordered by priority, then the heavier weight first.
        {"_caldavs._tcp.ordered.test", "low.ordered.test", 8443, 20, 90},
        {"_caldavs._tcp.ordered.test", "light.ordered.test", 8443, 10, 10},
        {"_caldavs._tcp.ordered.test", "heavy.ordered.test", 8444, 10, 60},
        // The TLS service name first, whatever the plain one's priority.
        {"_caldav._tcp.both.test", "plain.both.test", 8080, 0, 0},
        {"_caldavs._tcp.both.test", "secure.both.test", 443, 5, 0},
        {"_carddavs._tcp.both.test", "cards.both.test", 443, 0, 0},
        // Not offered.
        {"_caldavs._tcp.none.test", "", 0, 0, 0},
        // Not offered over TLS, offered plain.
        {"_caldavs._tcp.plain-only.test", "", 0, 0, 0},
        {"_caldav._tcp.plain-only.test", "dav.plain-only.test", 80, 0, 0},
    };
    // Paths are attached to the service name, not the domain, so both.test has one answer for its
    // plain name and another for its TLS name. The "other=x" string comes first to show that
    // strings without "path=" are passed over.
    o.txt = {
        {"_caldavs._tcp.ordered.test", {"other=x", "path=/dav/cal/"}},
        {"_caldav._tcp.both.test", {"path=/plain/"}},
        // Not a path: the well-known path is used.
        {"_caldavs._tcp.both.test", {"path=relative"}},
    };
    server_ = std::make_unique<DnsServer>(std::move(o));
  }
  static void TearDownTestSuite() { server_.reset(); }

  // An environment whose test settings name `dns` as the only DNS server.
  static Env asking(const DnsServer& dns) {
    TestSettings settings;
    settings.dns_server = dns.address();
    return Env(fs::system_ops(), settings);
  }
  // Dereferences server_ while the fixture is constructed. This works because GoogleTest calls
  // SetUpTestSuite before it constructs the first fixture.
  Env env_ = asking(*server_);

  static std::unique_ptr<DnsServer> server_;
};

std::unique_ptr<DnsServer> ServiceLookup::server_;

TEST_F(ServiceLookup, FindsTheServersInOrderWithTheirPaths) {
  struct Case {
    std::string domain, service;
    std::vector<std::string> expected;
  };
  // For ordered.test, priority 10 goes before 20, and within priority 10 weight 60 goes before 10.
  // The record with weight 90 therefore comes last, since weight counts only among equal
  // priorities. For both.test, the TLS record of priority 5 still precedes the plain one of
  // priority 0.
  const std::vector<Case> cases = {
      {"ordered.test",
       "caldav",
       {"https://heavy.ordered.test:8444/dav/cal/", "https://light.ordered.test:8443/dav/cal/",
        "https://low.ordered.test:8443/dav/cal/"}},
      {"ordered.test.", "caldav",  // a final dot changes nothing
       {"https://heavy.ordered.test:8444/dav/cal/", "https://light.ordered.test:8443/dav/cal/",
        "https://low.ordered.test:8443/dav/cal/"}},
      {"both.test",
       "caldav",
       {"https://secure.both.test:443/.well-known/caldav", "http://plain.both.test:8080/plain/"}},
      {"both.test", "carddav", {"https://cards.both.test:443/.well-known/carddav"}},
      {"ordered.test", "carddav", {}},
      {"none.test", "caldav", {}},
      {"plain-only.test", "caldav", {"http://dav.plain-only.test:80/.well-known/caldav"}},
      {"unknown.test", "caldav", {}},
      {"", "caldav", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(urls(lookup_dav_service(c.domain, c.service, env_)), c.expected)
        << c.domain << " " << c.service << "\n"
        << server_->log();
}

TEST_F(ServiceLookup, DescribesEachCandidate) {
  std::vector<DavServiceCandidate> found = lookup_dav_service("both.test", "caldav", env_);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].host, "secure.both.test");
  EXPECT_EQ(found[0].port, 443);
  EXPECT_TRUE(found[0].tls);
  EXPECT_EQ(found[0].path, "/.well-known/caldav");
  // The TXT record for this name exists but holds "path=relative", so the flag tells whether its
  // path was used, not whether a record was found.
  EXPECT_FALSE(found[0].path_from_txt);
  EXPECT_EQ(found[0].priority, 5);
  EXPECT_FALSE(found[1].tls);
  EXPECT_EQ(found[1].path, "/plain/");
  EXPECT_TRUE(found[1].path_from_txt);
}

TEST_F(ServiceLookup, AServerThatDoesNotAnswerGivesNothing) {
  // Has no records and is stopped before the lookup. The domain asked for does have records on the
  // shared server, so an empty result also shows that only the server named in the settings is
  // consulted.
  DnsServer gone(DnsServer::Options{});
  gone.stop();
  EXPECT_TRUE(lookup_dav_service("ordered.test", "caldav", asking(gone)).empty());
}

TEST_F(ServiceLookup, OnlyCalDavAndCardDavAreServices) {
  // The domain has records, so the exception comes from the service name alone; an unknown domain
  // gives an empty list instead.
  EXPECT_THROW(lookup_dav_service("ordered.test", "imap", env_), ArgumentError);
}

}  // namespace
}  // namespace kithsail
