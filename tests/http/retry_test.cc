/*
 * Checks which failures lead to another try and how the last one is reported. The first two tests
 * call xml_cut_short and retry_after directly, as both decide on plain values. The RetryTest tests
 * script answers on a loopback server and compare the number of requests received with the
 * counters that Settings points to. Unless a test lowers the limit, a repeatable request gets
 * three tries: the first and two more. FaultProxy breaks a connection at a chosen byte, which a
 * scripted answer cannot do inside its own head.
 */
#include "http/retry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http/http_support.h"
#include "support/fault_proxy.h"
#include "support/http_server.h"
#include "util/log.h"

namespace kithsail::http {
namespace {

using testing::HttpServer;
using testing::Net;

// A complete document that the tests shorten at chosen offsets. The declaration takes 38
// characters and the line break one, so the first 41 bytes end in "<D", in the middle of the root
// tag.
const std::string kMultistatus =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response>"
    "<D:href>/cal/a.ics</D:href><D:propstat><D:prop><D:getetag>\"1\"</D:getetag></D:prop>"
    "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>\n";

TEST(XmlCutShort, TableOfAnswers) {
  struct Case {
    std::string body;
    bool cut;
  };
  // A document counts as cut when it is empty, stops before its root, or opens the expected root
  // without closing it. Removing 3 bytes leaves "</D:multistatu"; adding 13, the length of
  // "</D:response>", leaves only the root unclosed. A ">" inside a quoted attribute does not end a
  // tag, while a space in the closing tag, a trailing comment and a byte order mark are accepted.
  // A different root such as html is not cut even when unfinished.
  const std::vector<Case> cases = {
      {kMultistatus, false},
      {"", true},
      {" \r\n", true},
      {kMultistatus.substr(0, 41), true},
      {kMultistatus.substr(0, kMultistatus.size() - 3), true},
      {kMultistatus.substr(0, kMultistatus.find("</D:response>")), true},
      {kMultistatus.substr(0, kMultistatus.find("</D:response>") + 13), true},
      {"<?xml version=\"1.0\"?>", true},
      {"<?xml version=\"1.0\"?><!-- note", true},
      {"<multistatus xmlns=\"DAV:\"/>", false},
      {"<multistatus xmlns=\"DAV:\" a=\">\">", true},
      {"<multistatus xmlns=\"DAV:\"></multistatus ><!-- end -->", false},
      {"\xEF\xBB\xBF<multistatus>x</multistatus>", false},
      // Not XML at all: its reader says so, it was not cut.
      {"Not Found", false},
      {"<html><body>Login</body></html>", false},
      {"<html>Login</html", false},
      {"<D:multist", true},
  };
  for (const Case& c : cases) EXPECT_EQ(xml_cut_short(c.body, "multistatus"), c.cut) << c.body;
}

TEST(RetryAfter, SecondsOrADateAtMostAMinute) {
  // 3600 seconds are capped at 60000 ms, and a date in the past gives zero rather than a negative
  // wait. Unreadable text counts the same as a missing header.
  auto after = [](const std::string& value) { return retry_after(Headers{{"Retry-After", value}}); };
  EXPECT_EQ(after("5"), std::chrono::milliseconds(5000));
  EXPECT_EQ(after("3600"), std::chrono::milliseconds(60000));
  EXPECT_EQ(after("Wed, 21 Oct 2015 07:28:00 GMT"), std::chrono::milliseconds(0));
  EXPECT_EQ(after("soon"), std::nullopt);
  EXPECT_EQ(retry_after(Headers{}), std::nullopt);
}

class RetryTest : public ::testing::Test {
 protected:
  Request propfind(const std::string& path) {
    Request r{"PROPFIND", server.url(path), {{"Depth", "1"}}, std::string("<propfind/>")};
    // Names the root element without its prefix, which lets a shortened 207 answer be recognised
    // as cut.
    r.xml_root = "multistatus";
    return r;
  }
  // The retry limit of `counted`, as the environment's test settings give it.
  void limit(int n) { counted.retries = n; }

  void SetUp() override {
    // The settings hold pointers into the fixture, so the counters add up over all sends made with
    // `counted` or a copy of it.
    counted.request_count = &requests;
    counted.retry_count = &retries;
  }

  HttpServer server;
  Net net;
  std::uint64_t requests = 0, retries = 0;
  Settings counted;
};

TEST_F(RetryTest, AReadIsTriedAgainAfterBusyAnswersAndCutDocuments) {
  log::Capture capture;
  // The answers are given out one per request: a busy server, a document cut after 41 bytes, then
  // the whole one. That makes three requests and two retries.
  server.route("/cal/", {HttpServer::Response(503, "busy", {{"Retry-After", "0"}}),
                         HttpServer::Response(207, kMultistatus.substr(0, 41)).closing(),
                         HttpServer::Response(207, kMultistatus)});
  Response r = net.send(propfind("/cal/"), counted);
  EXPECT_EQ(r.body, kMultistatus);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(requests, 3u);
  EXPECT_EQ(retries, 2u);
  std::vector<std::string> lines;
  for (const auto& text : capture.texts())
    if (text.rfind("Trying ", 0) == 0) lines.push_back(text);
  ASSERT_EQ(lines.size(), 2u);
  // The wait of 0.00 s comes from "Retry-After: 0", and "1 of 2" counts retries, not requests.
  EXPECT_EQ(lines[0], "Trying PROPFIND " + server.url("/cal/") +
                          " again in 0.00 s (1 of 2): 503 Service Unavailable");
  EXPECT_NE(lines[1].find("was cut short (41 bytes)"), std::string::npos) << lines[1];
}

TEST_F(RetryTest, AfterTheLastTryTheFailureIsReportedInPlainWords) {
  // A single scripted answer serves all tries, so the empty document comes back three times before
  // the failure is reported.
  server.route("/cal/", HttpServer::Response(207, "").closing());
  try {
    net.send(propfind("/cal/"), counted);
    FAIL() << "no failure";
  } catch (const TruncatedAnswer& e) {
    EXPECT_EQ(e.text(), "The answer from " + server.url("/cal/") +
                            " was cut short (0 bytes): the connection broke before it was "
                            "complete.");
  }
  EXPECT_EQ(server.requests().size(), 3u);

  server.route("/gw", HttpServer::Response(502));
  limit(0);
  EXPECT_THROW(net.get(server.url("/gw"), counted), HttpStatusError);
  // One more than the three before: with a limit of 0 the 502 is reported after its first try.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(RetryTest, AnAnswerShorterThanAnnouncedIsCutShort) {
  limit(0);
  // "BEGIN:VCAL" has 10 bytes where 500 are announced. No xml_root is set here, so the length
  // alone reveals the cut.
  server.route("/a.ics", HttpServer::Response(200, "BEGIN:VCAL", {{"Content-Length", "500"}})
                             .closing());
  try {
    net.get(server.url("/a.ics"), counted);
    FAIL() << "no failure";
  } catch (const TruncatedAnswer& e) {
    EXPECT_TRUE(e.transient());
    EXPECT_NE(e.text().find("was cut short (10 bytes)"), std::string::npos) << e.text();
  }
}

// A connection that breaks inside the head of an answer, after its status
// line: a write's success with headers missing (its ETag) is no success.
TEST_F(RetryTest, AnAnswerWhoseHeadBrokeOffIsCutShort) {
  limit(0);
  server.route("/cal/a.ics", HttpServer::Response(201, "", {{"ETag", "\"1\""}}).closing());
  const std::string status_line = "HTTP/1.1 201 Created\r\n";
  // The handler reads `status_line` by reference, which is declared before the proxy and therefore
  // destroyed after it.
  testing::FaultProxy proxy(server.port(), [&](std::size_t, bool, std::string_view) {
    // Cuts the answer on its way to the client after 22 bytes, the length of the status line with
    // its line break, so the ETag does not get through.
    return testing::FaultProxy::Fault{.direction = testing::FaultProxy::Fault::Direction::down,
                                      .after_bytes = status_line.size()};
  });
  Request put{"PUT", proxy.url("/cal/a.ics"), {}, std::string("BEGIN:VCALENDAR")};
  EXPECT_THROW(net.send(put, counted), TruncatedAnswer);
  EXPECT_EQ(proxy.cuts(), 1u);
  // The server did receive the write, although the client must report a failure.
  EXPECT_EQ(server.requests().size(), 1u);
  // Whole, the same answer is a success.
  EXPECT_EQ(net.send(Request{"PUT", server.url("/cal/a.ics"), {}, std::string("BEGIN:VCALENDAR")},
                     counted)
                .status,
            201);
}

// A write goes again only when its condition makes a repetition harmless:
// should the first have been stored, the second is refused.
TEST_F(RetryTest, OnlyConditionalWritesAreSentAgain) {
  struct Case {
    std::string method;
    Headers headers;
    bool repeated;
  } cases[] = {
      {"PUT", {}, false},
      {"PUT", {{"If-None-Match", "*"}}, true},
      {"PUT", {{"If-Match", "\"3\""}}, true},
      {"PUT", {{"If-None-Match", "\"3\""}}, false},
      {"DELETE", {}, false},
      {"DELETE", {{"If-Match", "\"3\""}}, true},
      {"DELETE", {{"If-None-Match", "*"}}, false},
      {"PROPPATCH", {{"If-Match", "\"3\""}}, false},
      {"MKCOL", {}, false},
  };
  server.route("/cal/a.ics", HttpServer::Response(503, "", {{"Retry-After", "0"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers.fields()[0].first));
    // Checks the rule by itself first; the request counts below show that sending follows it.
    EXPECT_EQ(is_repeatable(c.method, c.headers), c.repeated);
    // The server keeps its list across the cases, so only the difference belongs to this one.
    const std::size_t before = server.requests().size();
    retries = 0;
    Request write{c.method, server.url("/cal/a.ics"), c.headers, std::string("BEGIN:VCALENDAR")};
    EXPECT_THROW(net.send(write, counted), HttpStatusError);
    EXPECT_EQ(server.requests().size() - before, c.repeated ? 3u : 1u);
    EXPECT_EQ(retries, c.repeated ? 2u : 0u);
  }
}

// With quiet_retries the "Trying ... again" lines go to debug level.
TEST_F(RetryTest, QuietRetriesLogAtDebugLevel) {
  server.route("/cal/", {HttpServer::Response(503, "", {{"Retry-After", "0"}}),
                         HttpServer::Response(207, kMultistatus)});
  // The copy keeps the counter pointers, so `retries` still counts this send.
  Settings quiet = counted;
  quiet.quiet_retries = true;
  // Restored by hand after the send, because the threshold applies to the whole process.
  const auto threshold = log::threshold();
  log::set_threshold(spdlog::level::debug);
  log::Capture capture;
  net.send(propfind("/cal/"), quiet);
  log::set_threshold(threshold);
  EXPECT_EQ(retries, 1u);
  auto trying = [&](spdlog::level::level_enum at_least) {
    int n = 0;
    // Adds one for each line that starts with "Trying ", as rfind with position 0 matches only at
    // the start.
    for (const auto& text : capture.texts(at_least)) n += text.rfind("Trying ", 0) == 0;
    return n;
  };
  // One line from debug level upwards and none from info upwards places the message below info.
  EXPECT_EQ(trying(spdlog::level::debug), 1);
  EXPECT_EQ(trying(spdlog::level::info), 0);
}

}  // namespace
}  // namespace kithsail::http
