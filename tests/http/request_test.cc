/*
 * Sends requests through Net to loopback servers and compares what the caller gets back with what
 * the server recorded. Fixed answers are scripted with route, while answers that depend on the
 * request come from a fallback handler. Net then returns a Response or throws, and
 * server.requests() lists what arrived, in order. Digest state is shared by the whole process, so
 * the digest tests choose their own user names to keep counters and nonces from leaking between
 * them. Tests that read debug lines create a DebugLog before the request whose lines they check.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/auth.h"
#include "http/http_support.h"
#include "support/http_server.h"
#include "util/log.h"

namespace kithsail::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Net;

std::vector<std::string> authorizations(const HttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    out.push_back(r.header("Authorization").value_or("<none>"));
  return out;
}

// Sets the debug threshold and captures the lines for one test.
class DebugLog {
 public:
  // Both members are constructed before this body runs, so previous_ holds the old threshold by
  // the time it is changed.
  DebugLog() : previous_(log::threshold()) { log::set_threshold(spdlog::level::debug); }
  // The threshold belongs to the whole process, so it is put back even when an assertion ends the
  // test early; otherwise later tests would log at debug level.
  ~DebugLog() { log::set_threshold(previous_); }
  std::vector<std::string> lines() const { return capture_.texts(); }
  // Looks for the text within single lines, so a text spread over two lines is not found.
  bool contains(const std::string& needle) const {
    for (const auto& line : capture_.texts())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  spdlog::level::level_enum previous_;
  log::Capture capture_;
};

// GoogleTest builds a new fixture for each test, so request counts start at zero.
class RequestTest : public ::testing::Test {
 protected:
  HttpServer server;
  Net net;
};

TEST_F(RequestTest, WithoutAuthenticationA401FailsAfterOneRequest) {
  server.route("/cal", HttpServer::Response(401));
  try {
    net.get(server.url("/cal"));
    // FAIL() returns from the test, so the request count after the handler is checked only once
    // the expected exception has been caught.
    FAIL() << "no exception";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.text(), "401 Unauthorized for url " + server.url("/cal"));
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RequestTest, BasicAuthenticationIsSentTwiceThenFails) {
  server.route("/cal", HttpServer::Response(401));
  Settings settings;
  // With no method named, a user and a password lead to Basic, as the expected headers show.
  settings.auth = prepare_auth(nullptr, "user", "pass");
  EXPECT_THROW(net.get(server.url("/cal"), settings), HttpStatusError);
  // "dXNlcjpwYXNz" is the base64 form of "user:pass". The first 401 leads to one more try with the
  // same credentials, and the second 401 is reported to the caller.
  EXPECT_EQ(authorizations(server),
            (std::vector<std::string>{"Basic dXNlcjpwYXNz", "Basic dXNlcjpwYXNz"}));
}

// The server checks Digest credentials itself; every case uses its own
// credentials because digest states are shared by the whole process.
struct DigestCase {
  std::string algorithm;  // "" sends no algorithm (MD5)
  // Whether the challenge offers qop. It decides whether nc and qop are expected in the answer.
  bool qop;
};

class DigestTest : public RequestTest, public ::testing::WithParamInterface<DigestCase> {};

// Three requests are expected for two calls: the first is refused with a challenge, the second
// answers it, and the third belongs to the next call and answers at once from the remembered
// challenge.
TEST_P(DigestTest, ChallengeIsAnsweredAndTeachesLaterRequests) {
  const DigestCase& c = GetParam();
  // The name is built from both parameters so that no two cases share digest state: SHA-256 with
  // qop gives "digest-SHA-256-qop", without it "digest-SHA-256".
  const std::string user = "digest-" + c.algorithm + (c.qop ? "-qop" : "");
  const std::string password = "pa\"ss";
  // The comma inside the quoted realm must not be taken for the separator between two parameters.
  // The password likewise holds a quote character.
  std::string challenge = "Digest realm=\"kith, sail\", nonce=\"n1\", opaque=\"op\"";
  if (!c.algorithm.empty()) challenge += ", algorithm=" + c.algorithm;
  // Offers two protections in one quoted list, from which the client is expected to choose plain
  // "auth".
  if (c.qop) challenge += ", qop=\"auth,auth-int\"";
  // The handler refers to locals of this body, so requests must be finished before the body
  // returns. It refuses whatever does not verify against nonce "n1", which stays the same for all
  // three requests.
  server.fallback([&](const HttpServer::Request& r) {
    if (testing::digest_valid(r.header("Authorization").value_or(""), r.method, r.target, user,
                              password, "kith, sail", "n1", c.algorithm))
      return HttpServer::Response(200, "ok");
    return HttpServer::Response(401, "", {{"WWW-Authenticate", challenge}});
  });

  Settings settings;
  settings.auth = prepare_auth("digest", user, password);
  EXPECT_EQ(net.get(server.url("/dav/a.ics?x=1"), settings).body, "ok");
  // A fresh auth method of the same pair answers at once.
  settings.auth = prepare_auth("digest", user, password);
  EXPECT_EQ(net.get(server.url("/dav/b.ics"), settings).body, "ok");

  auto sent = authorizations(server);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "");  // present, without a value
  auto second = testing::auth_params(sent[1]);
  auto third = testing::auth_params(sent[2]);
  EXPECT_EQ(second["opaque"], "op");
  if (c.qop) {
    EXPECT_EQ(second["qop"], "auth");
    // nc counts the uses of one nonce in eight hexadecimal digits. Both answers use "n1", so the
    // count goes from 1 to 2 although a different auth object sends the second, and each answer
    // needs its own cnonce.
    EXPECT_EQ(second["nc"], "00000001");
    EXPECT_EQ(third["nc"], "00000002");
    EXPECT_NE(second["cnonce"], third["cnonce"]);
  } else {
    // Without an offered qop the older form of the answer applies, and it must carry neither qop
    // nor nc.
    EXPECT_EQ(second.count("qop"), 0u);
    EXPECT_EQ(second.count("nc"), 0u);
  }
}

// The "-sess" algorithms mix the cnonce into the hashed credentials, and a cnonce belongs to an
// answer with qop, so they appear only with qop set to true.
INSTANTIATE_TEST_SUITE_P(Algorithms, DigestTest,
                         ::testing::Values(DigestCase{"", true}, DigestCase{"", false},
                                           DigestCase{"MD5", true}, DigestCase{"SHA-256", true},
                                           DigestCase{"SHA-256", false},
                                           DigestCase{"MD5-sess", true},
                                           DigestCase{"SHA-256-sess", true}));

// Four requests are expected: /a without credentials, /a with "first" and count 1, /b with "first"
// and count 2, which is refused, then /b with "second" and count 1.
TEST_F(RequestTest, AStaleNonceReplacesTheChallengeAndRestartsTheCount) {
  const std::string user = "stale-user", password = "pw";
  // Captured by reference in the handler, so assigning to it later changes both what the server
  // accepts and what its next challenge offers.
  std::string nonce = "first";
  server.fallback([&](const HttpServer::Request& r) {
    if (testing::digest_valid(r.header("Authorization").value_or(""), r.method, r.target, user,
                              password, "r", nonce, ""))
      return HttpServer::Response(200, "ok");
    return HttpServer::Response(401, "",
                                {{"WWW-Authenticate", "Digest realm=\"r\", qop=auth, nonce=\"" +
                                                          nonce + "\", stale=true"}});
  });
  Settings settings;
  settings.auth = prepare_auth("digest", user, password);
  net.get(server.url("/a"), settings);
  nonce = "second";  // the server expires the nonce
  EXPECT_EQ(net.get(server.url("/b"), settings).body, "ok");

  auto sent = authorizations(server);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(testing::auth_params(sent[2])["nonce"], "first");
  EXPECT_EQ(testing::auth_params(sent[2])["nc"], "00000002");
  // The count belongs to the nonce, so the new nonce starts again at 1 rather than going on to 3.
  EXPECT_EQ(testing::auth_params(sent[3])["nonce"], "second");
  EXPECT_EQ(testing::auth_params(sent[3])["nc"], "00000001");
}

TEST_F(RequestTest, ChallengesThisProgramCannotAnswerFailClearly) {
  // The first challenge names an algorithm the client does not support, the second offers only
  // "auth-int". Both must end in a UserError rather than a plain 401.
  for (std::string challenge : {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256",
                                "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""}) {
    server.route("/x", HttpServer::Response(401, "", {{"WWW-Authenticate", challenge}}));
    Settings settings;
    // The challenge is part of the user name, so the second round cannot meet digest state left by
    // the first.
    settings.auth = prepare_auth("digest", "unanswerable " + challenge, "pw");
    EXPECT_THROW(net.get(server.url("/x"), settings), UserError) << challenge;
  }
}

TEST_F(RequestTest, RedirectsKeepMethodHeadersAndBody) {
  server.route("/old/", HttpServer::Response(301, "", {{"Location", "/new/"}}));
  // The relative address is resolved against the address that sent it: "../final/" seen from /new/
  // gives /final/.
  server.route("/new/", HttpServer::Response(308, "", {{"Location", "../final/"}}));
  server.route("/final/", HttpServer::Response(207, "<multistatus/>"));
  Settings settings;
  settings.auth = prepare_auth(nullptr, "user", "pass");
  DebugLog log;
  Request req{"PROPFIND", server.url("/old/"), {{"Depth", "0"}}, std::string("<propfind/>")};
  Response response = net.send(req, settings);

  EXPECT_EQ(response.status, 207);
  // The response reports the address that finally answered, not the one requested.
  EXPECT_EQ(response.url, server.url("/final/"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // All three hops must look alike, including the body, which therefore has to be sent again from
  // its start on each hop. The credentials go along because the host stays the same.
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PROPFIND");
    EXPECT_EQ(r.body, "<propfind/>");
    EXPECT_EQ(r.header("Depth"), "0");
    EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjpwYXNz");
  }
  // Status 307 demands that method and body are kept, so treating 301 and 308 as 307 is what keeps
  // a PROPFIND from becoming a GET.
  EXPECT_TRUE(log.contains("Rewriting status code from 301 to 307"));
  EXPECT_TRUE(log.contains("Rewriting status code from 308 to 307"));
}

TEST_F(RequestTest, ARedirectToAnotherHostDropsTheAuthorization) {
  HttpServer other;
  other.route("/there", HttpServer::Response(200, "moved"));
  // Spells the host as localhost and uses the port of a second server running at the same time, so
  // the target is not the place the credentials were meant for.
  std::string there = "http://localhost:" + std::to_string(other.port()) + "/there";
  server.route("/here", HttpServer::Response(302, "", {{"Location", there}}));
  Settings settings;
  settings.auth = prepare_auth(nullptr, "user", "pass");
  EXPECT_EQ(net.get(server.url("/here"), settings).body, "moved");
  ASSERT_EQ(other.requests().size(), 1u);
  // header() gives an optional, so this checks that the field is missing altogether, not merely
  // empty.
  EXPECT_FALSE(other.requests()[0].header("Authorization"));
}

TEST_F(RequestTest, RedirectsLeaveOnlyForHttpOrHttps) {
  // Following this address would let a server make the client read a local file. The error has to
  // name the refused scheme in quotes.
  server.route("/file", HttpServer::Response(302, "", {{"Location", "file:///etc/passwd"}}));
  try {
    net.get(server.url("/file"));
    FAIL() << "no exception";
  } catch (const NetworkError& e) {
    EXPECT_NE(e.text().find("\"file\""), std::string::npos) << e.text();
  }
}

TEST_F(RequestTest, RedirectLoopsEndAfterTheLimit) {
  server.route("/loop", HttpServer::Response(302, "", {{"Location", "/loop"}}));
  try {
    net.get(server.url("/loop"));
    FAIL() << "no exception";
  } catch (const NetworkError& e) {
    EXPECT_NE(e.text().find("redirects"), std::string::npos) << e.text();
  }
  // The original request plus MAX_REDIRECTS followed redirects; the next redirect answer is then
  // an error.
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(MAX_REDIRECTS + 1));
}

TEST_F(RequestTest, StatusesMapToTheProgramsErrors) {
  struct Case {
    int status;
    std::string expected;  // kind of failure, "" for success
  };
  // 404 and 410 share one kind, 412 has its own, and the other failures fall back to
  // HttpStatusError. 304 and 204 are returned as responses, so `kind` stays empty for them.
  for (const Case& c : std::vector<Case>{{404, "NotFoundError"},
                                         {410, "NotFoundError"},
                                         {412, "PreconditionFailed"},
                                         {409, "HttpStatusError"},
                                         {500, "HttpStatusError"},
                                         {304, ""},
                                         {204, ""}}) {
    std::string path = "/s" + std::to_string(c.status);
    server.route(path, HttpServer::Response(c.status, "body"));
    std::string kind;
    try {
      Response r = net.get(server.url(path));
      EXPECT_EQ(r.status, c.status);
    } catch (const Exception& e) {
      kind = e.kind();
    }
    EXPECT_EQ(kind, c.expected) << c.status;
  }
}

TEST_F(RequestTest, PreconditionErrorsCarryTheReasonPhrase) {
  HttpServer::Response gone(410);
  // Differs from the standard phrase "Gone", so the expected text can only come from the status
  // line that the server sent.
  gone.reason = "Gone Away";
  server.route("/gone", gone);
  try {
    net.get(server.url("/gone"));
    FAIL() << "no exception";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.text(), "Gone Away");
  }
}

TEST_F(RequestTest, AServerThatNeverAnswersStallsOut) {
  Settings impatient;
  impatient.stall_timeout = 1;
  // The answer is held back for 30 seconds, far longer than the stall limit set above, so the
  // client has to give up by itself.
  server.route("/silent", HttpServer::Response(200, "late").held(30s));
  try {
    net.get(server.url("/silent"), impatient);
    ADD_FAILURE() << "no exception";
  } catch (const NetworkError& e) {
    EXPECT_NE(e.text().find("stalled"), std::string::npos) << e.text();
    EXPECT_NE(e.text().find(server.url("/silent")), std::string::npos) << e.text();
  }
}

TEST_F(RequestTest, LargeBodiesArriveIntactBothWays) {
  std::string big(6 << 20, '\0');
  // Over any 2048 consecutive positions this takes all 256 byte values, zero and line breaks
  // included, so code that treats the body as text or stops at a zero byte would fail the
  // comparison. The 6 MiB size also forces many separate reads and writes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  server.route("/big", HttpServer::Response(200, big));
  EXPECT_EQ(net.get(server.url("/big")).body, big);

  server.route("/put", HttpServer::Response(201));
  net.send({"PUT", server.url("/put"), {}, big});
  auto put = server.requests().back();
  EXPECT_EQ(put.body, big);
  // No Expect header means that the client did not ask for a "100 Continue" before sending the
  // large body.
  EXPECT_FALSE(put.header("Expect"));
  EXPECT_FALSE(put.header("Content-Type"));  // never turned into a form
}

TEST_F(RequestTest, DebugLinesComeInOrderAndHoldNoCredentials) {
  server.route("/cal", HttpServer::Response(401));
  server.route("/ok", HttpServer::Response(200, "fine", {{"Content-Type", "text/calendar"}}));
  Settings settings;
  settings.auth = prepare_auth(nullptr, "user", "very-secret");
  settings.latin1_fallback = false;
  DebugLog log;
  net.send({"GET", server.url("/ok"), {{"User-Agent", USERAGENT}}, std::nullopt}, settings);
  auto lines = log.lines();
  // Must be an ASSERT, since the next statement reads five lines from the start and would run past
  // the end of a shorter list.
  ASSERT_GE(lines.size(), 6u);
  // The order is a separator, the method and address, the headers, the body and the sending line;
  // a missing body prints as "None". Only User-Agent is listed although the settings carry
  // credentials, so Authorization stays out of the headers line.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"====================", "GET " + server.url("/ok"),
                                      "{'User-Agent': 'kithsail/0.20.0'}", "None",
                                      "Sending request..."}));
  // Logged because text/calendar came without a charset while latin1_fallback is off.
  EXPECT_TRUE(log.contains("Removing latin1 fallback"));
  EXPECT_EQ(server.requests().back().header("User-Agent"), "kithsail/0.20.0");

  std::string error;
  try {
    net.get(server.url("/cal"), settings);
  } catch (const HttpStatusError& e) {
    error = e.text();
  }
  settings.auth = prepare_auth("digest", "user", "very-secret");
  // The server refuses even the answered challenge, so a Digest header is computed and sent before
  // the call fails, and the loop below can check that it was not logged.
  server.route("/cal", HttpServer::Response(
                           401, "", {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\""}}));
  EXPECT_THROW(net.get(server.url("/cal"), settings), HttpStatusError);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("very-secret"), std::string::npos) << line;
    // The start of the base64 form of "user:very-secret", which would give the password away as
    // surely as the plain text.
    EXPECT_EQ(line.find("dXNlcjp2ZXJ5LXNlY3JldA"), std::string::npos) << line;
    EXPECT_EQ(line.find("Digest username"), std::string::npos) << line;
  }
  EXPECT_EQ(error.find("very-secret"), std::string::npos);
}

TEST_F(RequestTest, ACharsetOrANonTextTypeKeepsTheLatin1LineOut) {
  Settings settings;
  settings.latin1_fallback = false;
  // The first type is text but names its charset, the second is not text; either is enough to keep
  // the line out.
  for (std::string type : {"text/calendar; charset=utf-8", "application/xml"}) {
    server.route("/t", HttpServer::Response(200, "x", {{"Content-Type", type}}));
    // Created inside the loop so that the second round is judged on its own lines only.
    DebugLog log;
    net.get(server.url("/t"), settings);
    EXPECT_FALSE(log.contains("Removing latin1 fallback")) << type;
  }
}

TEST_F(RequestTest, HeadersWithLineBreaksAreRefused) {
  server.route("/x", HttpServer::Response(200));
  // Sent as it stands, the value would end the User-Agent line and add a second header, X-Evil.
  // The empty request list below shows that the refusal comes before anything is sent.
  EXPECT_THROW(
      net.send({"GET", server.url("/x"), {{"User-Agent", "a\r\nX-Evil: 1"}}, std::nullopt}),
      InvalidValueError);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HeadersTest, NamesCompareWithoutCaseAndSetReplacesEveryField) {
  Headers h{{"Depth", "1"}, {"depth", "2"}, {"Content-Type", "text/xml"}};
  // With two matching fields, get returns the first.
  EXPECT_EQ(h.get("DEPTH"), "1");
  // The new value takes the place and the spelling of the first match, "Depth", and the second
  // match disappears; the spelling given to set is not used.
  h.set("DePtH", "0");
  EXPECT_EQ(h.fields(), (std::vector<std::pair<std::string, std::string>>{
                            {"Depth", "0"}, {"Content-Type", "text/xml"}}));
  h.remove("content-type");
  EXPECT_FALSE(h.contains("Content-Type"));
}

// No request is made here, so the variable has to be set already when the test starts. An empty
// netrc file offers no logins that could be used in place of the configured ones.
TEST(NetrcTest, TheNullDeviceIsSetWhenTheLayerLoads) {
  ASSERT_NE(std::getenv("NETRC"), nullptr);
  EXPECT_STREQ(std::getenv("NETRC"), "/dev/null");
}

}  // namespace
}  // namespace kithsail::http
