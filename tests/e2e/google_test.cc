// A google_calendar storage synchronised with a local directory through the
// built binary, against a scripted OAuth provider and CalDAV endpoint on
// loopback (the KITHSAIL_GOOGLE_* variables point at it) and a fake browser:
// the first run authorises once, later runs use the token file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/workspace.h"
#include "support/fake_browser.h"
#include "support/http_server.h"

namespace kithsail::testing {
namespace {

constexpr const char* kCollection = "/caldav/v2/team%20calendar/events/";
constexpr const char* kSecret = "e2e-client-secret-value";

// The scripted Google: a token endpoint, a calendar home set with one
// calendar, and that calendar's items (listing, multiget, PUT).
class FakeGoogle {
 public:
  FakeGoogle() {
    items_[std::string(kCollection) + "remote-1.ics"] = event_item("remote-1", "From Google");
    server.fallback([this](const HttpServer::Request& r) { return answer(r); });
  }

  // Makes the token endpoint refuse every request.
  void refuse_tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = true;
  }

  std::map<std::string, std::string> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> env(const Workspace& w) const {
    return {{"KITHSAIL_GOOGLE_AUTH_URL", server.url("/auth")},
            {"KITHSAIL_GOOGLE_TOKEN_URL", server.url("/token")},
            {"KITHSAIL_GOOGLE_CALDAV_URL", server.url("/caldav/v2/")},
            {"BROWSER", w.path("browser").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  HttpServer server;

 private:
  static std::string multistatus(const std::string& responses) {
    return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" "
           "xmlns:c=\"urn:ietf:params:xml:ns:caldav\">" +
           responses + "</d:multistatus>";
  }
  static std::string etag_of(const std::string& text) {
    std::string etag = std::to_string(std::hash<std::string>()(text));
    etag.insert(etag.begin(), '"');
    etag.push_back('"');
    return etag;
  }

  HttpServer::Response answer(const HttpServer::Request& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (r.method == "POST" && r.target == "/token") {
      if (refuse_) return HttpServer::Response(400, R"({"error":"invalid_client"})");
      return HttpServer::Response(
          200,
          R"({"access_token":"at-e2e","expires_in":3600,"refresh_token":"rt-e2e","token_type":"Bearer"})",
          {{"Content-Type", "application/json"}});
    }
    if (r.header("Authorization") != "Bearer at-e2e") return HttpServer::Response(401);
    if (r.method == "PROPFIND" && r.target == "/caldav/v2/")
      return HttpServer::Response(
          207,
          multistatus(std::string("<d:response><d:href>") + kCollection +
                      "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/>"
                      "</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                      "</d:propstat></d:response>"));
    if (r.method == "PROPFIND" && r.target == kCollection) {
      std::string responses;
      for (const auto& [href, text] : items_)
        responses += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" +
                     etag_of(text) +
                     "</d:getetag><d:getcontenttype>text/calendar</d:getcontenttype>"
                     "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
      return HttpServer::Response(207, multistatus(responses));
    }
    if (r.method == "REPORT" && r.target == kCollection) {
      std::string responses;
      for (size_t at = r.body.find("<href>"); at != std::string::npos;
           at = r.body.find("<href>", at + 1)) {
        size_t end = r.body.find("</href>", at);
        std::string href = r.body.substr(at + 6, end - at - 6);
        auto it = items_.find(href);
        if (it == items_.end()) continue;
        responses += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" +
                     etag_of(it->second) + "</d:getetag><c:calendar-data>" + it->second +
                     "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                     "</d:response>";
      }
      return HttpServer::Response(207, multistatus(responses));
    }
    if (r.method == "PUT" && r.target.rfind(kCollection, 0) == 0) {
      items_[r.target] = r.body;
      return HttpServer::Response(201, "", {{"ETag", etag_of(r.body)}});
    }
    return HttpServer::Response(404);
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  bool refuse_ = false;
};

std::string config(const std::string& collections) {
  return std::string(
             "[storage gcal]\ntype = \"google_calendar\"\ntoken_file = \"tokens/google.json\"\n") +
         "client_id = \"e2e-client.apps.example\"\nclient_secret = \"" + kSecret + "\"\n\n" +
         "[storage local]\ntype = \"filesystem\"\npath = \"local\"\nfileext = \".ics\"\n\n" +
         "[pair cal]\na = \"gcal\"\nb = \"local\"\ncollections = " + collections + "\n";
}

// Configures `w` for the pair with `collections`, with the directory
// "local" in place and a fake browser that answers with `code` and `state`
// (see write_fake_browser).
void prepare(const Workspace& w, const std::string& collections, const std::string& code = "abc",
             const std::string& state = "") {
  w.configure(config(collections));
  w.mkdir("local");
  write_fake_browser(w.path("browser"), w.path("browser.log"), code, state);
}

// Runs discover in `w` against `google`.
RunResult discover(const Workspace& w, const FakeGoogle& google) {
  return w.run({"discover"}, std::nullopt, google.env(w));
}

TEST(GoogleCalendar, FirstRunAuthorisesThroughTheBrowserAndSyncUsesTheTokenFile) {
  FakeGoogle google;
  Workspace w;
  prepare(w, "[\"from a\"]");
  w.write("local/team calendar/local-1.ics", event_item("local-1", "From here"));

  RunResult r = discover(w, google);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Opening " + google.server.url("/auth") + "?response_type=code"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Follow the instructions on the page.\n")) << r.out;
  EXPECT_TRUE(contains(w.read("browser.log"), "Successfully obtained token."));
  struct stat st {};
  ASSERT_EQ(::stat(w.path("tokens/google.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(contains(w.read("tokens/google.json"), "\"access_token\":\"at-e2e\""));

  r = w.run({"sync"}, std::nullopt, google.env(w));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out, "Opening"));  // the token file serves
  EXPECT_EQ(w.uids("local/team calendar"), (std::vector<std::string>{"local-1", "remote-1"}));
  auto remote = google.items();
  ASSERT_EQ(remote.size(), 2u);
  EXPECT_EQ(uid_of(remote[std::string(kCollection) + "local-1.ics"]), "local-1");

  int token_requests = 0;
  for (const auto& req : google.server.requests()) {
    if (req.target == "/token") {
      ++token_requests;
      continue;
    }
    EXPECT_EQ(req.header("User-Agent"), "e2e-client.apps.example")
        << req.method << " " << req.target;
  }
  EXPECT_EQ(token_requests, 1);
  EXPECT_FALSE(contains(r.err + r.out, kSecret));
}

TEST(GoogleCalendar, ARefusedTokenExchangeEndsTheRunAndWritesNoTokenFile) {
  FakeGoogle google;
  google.refuse_tokens();
  Workspace w;
  prepare(w, "[\"from a\"]");

  RunResult r = discover(w, google);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "token endpoint " + google.server.url("/token"))) << r.err;
  EXPECT_TRUE(contains(r.err, "invalid_client")) << r.err;
  EXPECT_FALSE(contains(r.err + r.out, kSecret));
  EXPECT_FALSE(w.exists("tokens/google.json"));
}

TEST(GoogleCalendar, AFailedAuthorisationEndsDiscoverAfterOneAttempt) {
  // The redirect names the problem; discovery must not take it for an
  // unusable address and start the flow again at the next one.
  struct Case {
    std::string name;
    std::string code;   // the fake browser's code parameter (and what follows it)
    std::string state;  // empty: the state the run issued
    std::string message;
  };
  const std::vector<Case> cases = {
      {"forged state", "abc", "forged-state",
       "The authorisation response does not carry the state that this run issued"},
      {"access denied", "&error=access_denied", "", "Authorisation was refused: access_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGoogle google;
    Workspace w;
    prepare(w, "[\"from a\"]", c.code, c.state);

    RunResult r = discover(w, google);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_EQ(count_of(r.out, "Opening "), 1u) << r.out;
    EXPECT_FALSE(w.exists("tokens/google.json"));
    for (const auto& req : google.server.requests()) EXPECT_NE(req.target, "/token");
  }
}

TEST(GoogleCalendar, CollectionsNullIsRefused) {
  FakeGoogle google;
  Workspace w;
  prepare(w, "null");
  RunResult r = discover(w, google);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "collections = null")) << r.err;
}

TEST(GoogleCalendar, TheInterruptKeyEndsAWaitForABrowserThatNeverComesBack) {
  FakeGoogle google;
  Workspace w;
  w.configure(config("[\"from a\"]"));
  w.mkdir("local");
  // Instead of the fake browser, a browser that opens, never follows the
  // address, and has the user press the interrupt key a moment later.
  w.write("browser", "#!/bin/sh\n( sleep 1; kill -INT $PPID ) >/dev/null 2>&1 &\nexit 0\n");
  std::filesystem::permissions(w.path("browser"), std::filesystem::perms::owner_all);

  RunResult r = discover(w, google);
  EXPECT_EQ(r.status, 1);
  // The address was on standard output (a pipe) before the run ended.
  EXPECT_TRUE(contains(r.out, "Opening " + google.server.url("/auth"))) << r.out;
  EXPECT_TRUE(contains(r.out, "Follow the instructions on the page.")) << r.out;
  EXPECT_FALSE(w.exists("tokens/google.json"));
}

}  // namespace
}  // namespace kithsail::testing
