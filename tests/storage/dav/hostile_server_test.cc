// The remote storages against servers that misbehave on purpose: answers cut
// mid-body, a Content-Length that lies, a gzip bomb, a redirect loop, a
// server that trickles, multistatus documents of a million empty responses,
// hrefs with "..", to other hosts or decoding to the same path, and items
// whose UID holds "/" or NUL. Every case ends with a clear error or a sound
// result, and the process's memory stays bounded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "async/connector.h"
#include "async/loop.h"
#include "http/request.h"
#include "storage/dav/caldav.h"
#include "storage/http_subscription.h"
#include "support/http_server.h"
#include "util/log.h"

namespace kithsail {
namespace {

using json = nlohmann::ordered_json;
using testing::HttpServer;
using namespace std::chrono_literals;

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string event_calendar(const std::vector<std::string>& uids) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  for (const auto& uid : uids)
    out += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:x\r\nEND:VEVENT\r\n";
  return out + "END:VCALENDAR\r\n";
}

std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">" +
         responses + "</d:multistatus>";
}

std::string item_response(const std::string& href) {
  return "<d:response><d:href>" + href +
         "</d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag><d:getcontenttype>"
         "text/calendar</d:getcontenttype><d:resourcetype/></d:prop><d:status>HTTP/1.1 200 OK"
         "</d:status></d:propstat></d:response>";
}

HttpServer::Response xml(std::string body) {
  return HttpServer::Response(207, std::move(body), {{"Content-Type", "application/xml"}});
}

// `size` bytes of zeros, gzip-compressed by the system's gzip.
std::string gzipped_zeros(size_t size) {
  std::string command = "head -c " + std::to_string(size) + " /dev/zero | gzip -1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (!pipe) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

struct Outcome {
  std::string error;              // the failure's text, empty on success
  std::vector<ListEntry> listed;  // on success
};

struct Case {
  const char* name;
  const char* storage;  // "http" or "caldav"
  std::function<void(HttpServer&)> script;
  // Checks the outcome; `error` is the expected part of a failure, or empty
  // when a sound listing is expected and `check` looks at it.
  std::string error;
  std::function<void(const std::vector<ListEntry>&)> check = nullptr;
};

class HostileServer : public ::testing::TestWithParam<Case> {
 protected:
  HostileServer() {
    log::set_threshold(spdlog::level::critical);  // a million skipped responses are logged
  }

  Outcome list(const std::string& kind) {
    StorageContext context{&pool};
    TestSettings impatient;
    impatient.http_stall_timeout = 2;
    context.env = Env(fs::system_ops(), impatient);
    std::unique_ptr<Storage> storage =
        kind == "http"
            ? http_storage_type().construct(json{{"url", server.url("/feed.ics")}}, context)
            : caldav_storage_type().construct(
                  json{{"url", server.url("/cal/")}, {"instance_name", "remote"}}, context);
    Outcome out;
    try {
      out.listed = loop.run(storage->list());
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  }

  HttpServer server;
  async::EventLoop loop;
  async::Connector pool{loop};
};

TEST_P(HostileServer, EndsWithAClearErrorOrASoundResult) {
  const Case& c = GetParam();
  c.script(server);
  long rss_before = max_rss_kib();
  Outcome outcome = list(c.storage);
  // Loosely: twice the largest body the layer keeps, whatever was sent. Not
  // under AddressSanitizer, whose quarantine keeps freed buffers resident.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(max_rss_kib() - rss_before, 2 * static_cast<long>(http::MAX_BODY_SIZE >> 10));
#else
  (void)rss_before;
#endif
  if (!c.error.empty()) {
    EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
    return;
  }
  ASSERT_EQ(outcome.error, "");
  if (c.check) c.check(outcome.listed);
}

std::set<std::string> hrefs_of(const std::vector<ListEntry>& listed) {
  std::set<std::string> out;
  for (const auto& entry : listed) out.insert(entry.href);
  return out;
}

const std::vector<Case> kCases = {
    {"CutMidBody", "http",
     [](HttpServer& s) {
       s.route("/feed.ics",
               HttpServer::Response(200, event_calendar({"a"}).substr(0, 20),
                                    {{"Content-Length", "5000"}})
                   .closing());
     },
     "/feed.ics"},
    {"ContentLengthLiesHigh", "http",
     [](HttpServer& s) {
       s.route("/feed.ics", HttpServer::Response(200, event_calendar({"a"}),
                                                 {{"Content-Length", "999999999999999"}})
                                .closing());
     },
     "/feed.ics"},
    {"GzipBomb", "http",
     [](HttpServer& s) {
       s.route("/feed.ics", HttpServer::Response(200, gzipped_zeros(http::MAX_BODY_SIZE + (1 << 20)),
                                                 {{"Content-Encoding", "gzip"}}));
     },
     "The answer is larger than 268435456 bytes"},
    {"RedirectLoop", "http",
     [](HttpServer& s) {
       s.route("/feed.ics", HttpServer::Response(302, "", {{"Location", "/loop"}}));
       s.route("/loop", HttpServer::Response(302, "", {{"Location", "/feed.ics"}}));
     },
     "Too many redirects"},
    {"Trickle", "http",
     [](HttpServer& s) {
       s.route("/feed.ics", HttpServer::Response(200, event_calendar({"a"})).trickled(1000ms));
     },
     "stalled"},
    {"UidWithSlashAndNul", "http",
     [](HttpServer& s) {
       s.route("/feed.ics", HttpServer::Response(
                                200, event_calendar({"a/../../b", std::string("c\0d", 3), "e"})));
     },
     "",
     [](const std::vector<ListEntry>& listed) {
       for (const auto& entry : listed) {
         EXPECT_EQ(entry.href.find('/'), std::string::npos) << entry.href;
         EXPECT_EQ(entry.href.find('\0'), std::string::npos);
       }
     }},
    {"MillionEmptyResponses", "caldav",
     [](HttpServer& s) {
       std::string responses;
       responses.reserve(14u << 20);
       for (int i = 0; i < 1000000; ++i) responses += "<d:response/>";
       s.route("/cal/", xml(multistatus(responses)));
     },
     "", [](const std::vector<ListEntry>& listed) { EXPECT_TRUE(listed.empty()); }},
    {"HostileHrefs", "caldav",
     [](HttpServer& s) {
       s.route("/cal/", xml(multistatus(item_response("/cal/../etc/x.ics") +
                                        item_response("http://other.example/cal/y.ics") +
                                        item_response("/cal/a%20b.ics") +
                                        item_response("/cal/a b.ics") +
                                        item_response("/cal/ok.ics"))));
     },
     "",
     [](const std::vector<ListEntry>& listed) {
       std::set<std::string> hrefs = hrefs_of(listed);
       EXPECT_EQ(hrefs.size(), listed.size()) << "an href listed twice";
       EXPECT_TRUE(hrefs.count("/cal/ok.ics"));
       for (const auto& href : hrefs) {
         EXPECT_EQ(href.find(".."), std::string::npos) << href;
         EXPECT_EQ(href.find("other.example"), std::string::npos) << href;
       }
     }},
};

INSTANTIATE_TEST_SUITE_P(Answers, HostileServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kithsail
