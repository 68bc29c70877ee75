// The real-server fixtures start, answer WebDAV as the remote storage tests
// expect (principals, home sets, authentication in front), and stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/servers.h"

namespace kithsail::testing {
namespace {

// A PROPFIND through curl; `extra` goes before the URL.
CurlResult propfind(const std::string& url, const std::string& depth, const std::string& body,
                    std::vector<std::string> extra = {}) {
  // Each option and its value are separate elements, as curl expects them on its command line. An
  // empty `body` still takes its place as the value of --data-binary, so the arguments after it do
  // not shift.
  std::vector<std::string> args = {"-X",
                                   "PROPFIND",
                                   "-H",
                                   "Depth: " + depth,
                                   "-H",
                                   "Content-Type: application/xml",
                                   "--data-binary",
                                   body};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  return curl(args);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const std::string kPrincipalBody =
    "<propfind xmlns=\"DAV:\"><prop><current-user-principal/></prop></propfind>";
const std::string kCalendarHomeBody =
    "<propfind xmlns=\"DAV:\" "
    "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><prop><c:calendar-home-set/></prop>"
    "</propfind>";

TEST(Servers, RadicaleAnswersForItsUserAndStops) {
  // Declared outside the inner block so that the address outlives the server and can be asked once
  // more after the destructor has run.
  std::string url;
  {
    Radicale radicale;
    url = radicale.user_url();
    CurlResult r = propfind(url, "0", kPrincipalBody, {"-u", "user:pw"});
    // 207 is WebDAV's Multi-Status, the normal success of a PROPFIND. The body and the server's
    // log are printed only when the check fails.
    EXPECT_EQ(r.status, 207) << r.body << radicale.log();
    EXPECT_TRUE(contains(r.body, "<href>/user/</href>")) << r.body;
    // Must stay ahead of the next request, which would raise the count. Exactly 1 also means that
    // whatever the constructor sent while waiting for the server is not to be counted.
    EXPECT_EQ(radicale.request_count(), 1) << radicale.log();
    // Without credentials Radicale refuses.
    EXPECT_EQ(propfind(url, "0", kPrincipalBody).status, 401);
  }
  // Gone with its object.
  EXPECT_EQ(propfind(url, "0", kPrincipalBody, {"-u", "user:pw"}).status, 0);
}

TEST(Servers, RadicaleWithHtpasswdChecksPasswords) {
  // The braces fill Options in order: `auth`, then `users`. The list given here replaces the
  // default user, so alice is the sole account in the htpasswd file.
  Radicale radicale(Radicale::Options{Radicale::Auth::htpasswd, {{"alice", "secret"}}});
  EXPECT_EQ(
      propfind(radicale.user_url("alice"), "0", kPrincipalBody, {"-u", "alice:secret"}).status,
      207);
  // Same user and URL as before with just the password changed, so the 401 can only come from the
  // password check.
  EXPECT_EQ(propfind(radicale.user_url("alice"), "0", kPrincipalBody, {"-u", "alice:wrong"}).status,
            401);
}

TEST(Servers, XandikosHasDefaultCollectionsUnderItsPrincipal) {
  Xandikos xandikos;
  // Starts at the root, as a client does that does not know the principal yet; the two requests
  // after it go on to the principal and then to the calendar home.
  CurlResult principal = propfind(xandikos.url("/"), "0", kPrincipalBody);
  EXPECT_EQ(principal.status, 207) << xandikos.log();
  EXPECT_TRUE(contains(principal.body, std::string(Xandikos::principal_path))) << principal.body;
  CurlResult home = propfind(xandikos.principal_url(), "0", kCalendarHomeBody);
  EXPECT_TRUE(contains(home.body, std::string(Xandikos::calendar_home_path))) << home.body;
  // Depth 1 asks for the collection and its direct members, which is what makes the default
  // calendar show up in the answer.
  CurlResult calendars = propfind(xandikos.url(Xandikos::calendar_home_path), "1", "");
  EXPECT_TRUE(contains(calendars.body, "/user/calendars/calendar/")) << calendars.body;
  // One for each of the three PROPFINDs above; a request added to this test before this line
  // changes the number.
  EXPECT_EQ(xandikos.request_count(), 3) << xandikos.log();
}

TEST(Servers, ApacheDemandsDigestAndPassesWebDavToRadicale) {
  ApacheDigestProxy apache;
  std::string url = apache.user_url();
  // With --digest curl first gets a 401 carrying the server's challenge and then repeats the
  // request with the computed response. CurlResult holds the final status, so the 401 in between
  // does not show.
  CurlResult ok = propfind(url, "0", kPrincipalBody, {"--digest", "-u", "user:pw"});
  EXPECT_EQ(ok.status, 207) << ok.body << apache.log();
  EXPECT_TRUE(contains(ok.body, "<href>/user/</href>")) << ok.body;
  EXPECT_EQ(propfind(url, "0", kPrincipalBody, {"--digest", "-u", "user:wrong"}).status, 401);
  EXPECT_EQ(propfind(url, "0", kPrincipalBody, {"-u", "user:pw"}).status,
            401);  // Basic is not enough

  // An extended MKCOL passes the proxy and creates a calendar for the user.
  CurlResult mkcol = curl({"--digest", "-u", "user:pw", "-X", "MKCOL", "-H",
                           "Content-Type: application/xml", "--data-binary",
                           "<?xml version=\"1.0\" encoding=\"utf-8\" ?><mkcol "
                           "xmlns=\"DAV:\"><set><prop><resourcetype><collection/>"
                           "<ns0:calendar xmlns:ns0=\"urn:ietf:params:xml:ns:caldav\" "
                           "/></resourcetype></prop></set></mkcol>",
                           url + "work/"});
  // 201 means the collection was created. Both logs are printed on failure because either Apache
  // or the Radicale behind it may have turned the request down.
  EXPECT_EQ(mkcol.status, 201) << mkcol.body << apache.log() << apache.backend().log();
  // Asking the parent collection with depth 1 shows that the new calendar was really stored under
  // the user's home, beyond the status MKCOL returned.
  CurlResult listing = propfind(url, "1", "", {"--digest", "-u", "user:pw"});
  EXPECT_TRUE(contains(listing.body, "/user/work/")) << listing.body;
}

TEST(Servers, ApacheServesTlsWithItsSelfSignedCertificate) {
  // Filled in member order: `users` with one default user, then `tls`.
  ApacheDigestProxy apache(ApacheDigestProxy::Options{{ServerUser{}}, true});
  // rfind with position 0 can match only at the very start, so this is a starts-with test; a match
  // elsewhere gives npos.
  ASSERT_EQ(apache.url().rfind("https://", 0), 0u);
  // SHA-256 has 32 bytes: 32 pairs of hexadecimal digits make 64 characters, and 31 colons between
  // them bring it to 95.
  EXPECT_EQ(apache.certificate_fingerprint().size(), 95u) << apache.certificate_fingerprint();
  std::vector<std::string> digest = {"--digest", "-u", "user:pw"};
  // Appends the Digest options to a copy of the arguments passed in, so both requests below log in
  // alike and differ only in whether curl is told about the certificate.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), digest.begin(), digest.end());
    return more;
  };
  // The self-signed certificate is its own CA, so handing curl that one file is enough for it to
  // verify the connection.
  EXPECT_EQ(propfind(apache.user_url(), "0", kPrincipalBody,
                     with({"--cacert", apache.certificate_file()}))
                .status,
            207)
      << apache.log();
  // Without the certificate as trust anchor the connection is refused.
  EXPECT_EQ(propfind(apache.user_url(), "0", kPrincipalBody, with({})).status, 0);
}

TEST(Servers, MissingProgramNamesTheDebianPackage) {
  // A program that no package provides stands for an uninstalled server.
  struct Absent : ServerProcess {
    // The constructor does not call start(), so the exception has to come from ServerProcess
    // itself while it looks for the program.
    Absent() : ServerProcess("Nothing", "nothing-pkg", "kithsail-no-such-server") {}
    // Needed because command() is pure virtual; without start() nothing asks for it.
    std::vector<std::string> command() override { return {}; }
  };
  try {
    Absent absent;
    // FAIL() records the failure and returns from the test without throwing, so it does not end up
    // in the handler below.
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(contains(e.what(), "install the Debian package 'nothing-pkg'")) << e.what();
  }
}

}  // namespace
}  // namespace kithsail::testing
