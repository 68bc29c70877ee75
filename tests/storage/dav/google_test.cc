// The Google storages: the loopback redirect server of the authorisation
// flow, token file handling, the first-run flow with a fake browser against
// a scripted OAuth provider, refreshing, collection names and the request
// headers.
#include "storage/dav/google.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/connector.h"
#include "async/gather.h"
#include "async/loop.h"
#include "http/oauth2.h"
#include "storage/dav/google_helpers.h"
#include "storage/registry.h"
#include "support/fake_browser.h"
#include "support/http_server.h"
#include "support/tempdir.h"
#include "support/user_error.h"
#include "util/log.h"

namespace kithsail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Connects to 127.0.0.1:port, sends `text`, returns everything the server
// sends back until it closes the connection.
std::string exchange(std::uint16_t port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A failed connect is recorded as a test failure but does not end the helper, so send and recv
  // still run. MSG_NOSIGNAL keeps a send to a closed peer from killing the test process with
  // SIGPIPE.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[1024];
  // recv gives 0 once the peer has closed and a negative value on error, and both end the loop. An
  // answer longer than 1024 bytes is joined from several reads. A server that kept the connection
  // open would block the caller here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

TEST(RedirectServer, ServesOneRequestWithTheSuccessPageAndKeepsItsAddress) {
  log::Capture capture;
  RedirectApp app("Successfully obtained token.");
  OneRequestServer server(app);
  // The port is read before start(), so the server has to be bound by the time its constructor
  // returns. The session depends on the same order, because the redirect address is part of the
  // authorisation address.
  ASSERT_NE(server.port(), 0);
  server.start();
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::string answer = exchange(
      server.port(), "GET /?code=secretcode&state=xyz HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_TRUE(server.wait());
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nContent-type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nSuccessfully obtained token."));
  EXPECT_EQ(app.last_request_uri(), "http://" + host + "/?code=secretcode&state=xyz");

  // One info line on the helper's logger, without the query.
  bool logged = false;
  // The secret check covers the records of all loggers, while the exact text is compared for the
  // helper's info lines alone.
  for (const auto& r : capture.records()) {
    EXPECT_THAT(r.text, Not(HasSubstr("secretcode")));
    if (r.logger == "kithsail.storage.google_helpers" && r.level == spdlog::level::info) {
      // The path is logged without its query, and 28 is the body length in bytes: "Successfully
      // obtained token." is 12 + 1 + 8 + 1 + 6 characters.
      EXPECT_EQ(r.text, "\"GET / HTTP/1.1\" 200 28");
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // Exactly one request: the port no longer answers once closed.
  server.close();
  // port() must still report the old number after close(), since the address for this second
  // attempt is built from it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(RedirectServer, AnyMethodAndPathIsAnsweredAndAMissingHostUsesTheBoundAddress) {
  RedirectApp app("done");
  OneRequestServer server(app);
  server.start();
  // This request has no Host header, so the host and port in the recorded address can come from
  // nowhere but the bound socket. The path and the query are kept as sent.
  std::string answer = exchange(server.port(), "POST /some/where?x=1 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(server.wait());
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(app.last_request_uri(),
            "http://127.0.0.1:" + std::to_string(server.port()) + "/some/where?x=1");
}

TEST(RedirectServer, AConnectionWithoutARequestDoesNotCountAsTheOneRequest) {
  RedirectApp app("done");
  OneRequestServer server(app);
  server.start();
  // exchange() returns after the server has closed the connection, so the 400 is complete and the
  // check that no address was recorded does not race with the second request.
  EXPECT_THAT(exchange(server.port(), "garbage\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 400"));
  EXPECT_FALSE(app.last_request_uri());
  exchange(server.port(), "GET /?code=a HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(server.wait());
  EXPECT_THAT(*app.last_request_uri(), HasSubstr("/?code=a"));
}

TEST(RedirectServer, AWaitForABrowserThatNeverComesBackCanBeEnded) {
  RedirectApp app("done");
  OneRequestServer server(app);
  server.start();
  // wait() blocks the test's own thread, so the stop has to come from another one. The 100 ms
  // pause gives wait() time to begin. The false result tells a stopped wait from a served request.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
  });
  EXPECT_FALSE(server.wait());
  // The thread uses the server by reference and must be joined before either goes out of scope;
  // destroying a joinable std::thread ends the process.
  stopper.join();
  EXPECT_FALSE(app.last_request_uri());
}

// --- GoogleSession against a scripted OAuth provider and DAV endpoint -------

using testing::HttpServer;
using testing::TempDir;
using json = nlohmann::ordered_json;

constexpr const char* kClientId = "client-1.apps.example";
constexpr const char* kSecret = "s3cr3t-client-secret";

// Whole seconds since the Unix epoch, the unit the tests use for expires_at in the token files
// they write.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // A value of nullopt removes the variable. The old value is copied into a string before the
  // change, because the pointer from getenv may no longer be valid after setenv or unsetenv.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    // Undoing in reverse order matters when a name was set twice. The fixture sets BROWSER and a
    // test may set it again, which saves first the original value and then the fake path. Going
    // backwards restores the fake path first and the original last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  // Name and earlier value, in the order of the set() calls; nullopt means the variable did not
  // exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Standard output of the process, captured into a file while alive.
class StdoutCapture {
 public:
  // Flushing first sends text already buffered to the real output instead of the file. Descriptor
  // 1 itself is replaced, so output written by child processes that inherit it is captured too.
  explicit StdoutCapture(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  // Can be called more than once: after the first call saved_ is -1 and the rest is skipped. The
  // flush has to come before dup2, or buffered text would miss the file and appear on the real
  // output.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// Runs a real GoogleSession on an event loop against a local HTTP server that plays the
// authorisation provider and the DAV endpoint. By default the token exchange succeeds and the
// browser returns the issued state. A test changes one part by calling route() or browser() again
// before it sends a request.
class GoogleSessionTest : public ::testing::Test {
 protected:
  GoogleSessionTest() {
    settings.google_auth_url = server.url("/auth");
    settings.google_token_url = server.url("/token");
    // With both display variables unset, a test sees the same environment on a desktop as on a
    // machine without a screen.
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    browser();
    server.route("/dav/", HttpServer::Response(207, "<multistatus xmlns=\"DAV:\"/>"));
    server.route("/token",
                 HttpServer::Response(200,
                                      R"({"access_token":"at-first","expires_in":3600,)"
                                      R"("refresh_token":"rt-first","token_type":"Bearer"})",
                                      {{"Content-Type", "application/json"}}));
  }

  // Installs a fake browser: it follows the authorisation address to the
  // loopback redirect with code "abc" and the issued state (or `state`),
  // records the address and the page it got, and exits with `status`.
  void browser(const std::string& state = "", int status = 0) {
    // The log file doubles as the sign that the browser was started, see browser_ran().
    testing::write_fake_browser(dir / "browser", dir / "browser.log", "abc", state, status);
    env.set("BROWSER", (dir / "browser").string());
  }

  // The two directory levels do not exist in a fresh temporary directory, so a first run has to
  // create them before it can save the token.
  std::string token_path() const { return (dir / "tokens/sub/google.json").string(); }

  // Each call builds a new session, which starts from the token file found on disk at that point.
  std::shared_ptr<GoogleSession> session() {
    Args args = {{"token_file", token_path()},
                 {"client_id", kClientId},
                 {"client_secret", kSecret},
                 {"url", server.url("/dav/")}};
    return std::make_shared<GoogleSession>(args, &pool, google_calendar_service(environment()),
                                           environment());
  }

  // The task keeps a reference to the session, so the session must outlive it. In
  // run(propfind(*session())) the temporary pointer lives until the end of the full expression,
  // which is after run() has returned. The empty path addresses the session's own url, seen by the
  // server as /dav/.
  async::Task<http::Response> propfind(GoogleSession& s) {
    auto headers = s.get_default_headers();
    headers.set("Depth", "0");
    co_return co_await s.request("PROPFIND", "", std::move(headers));
  }

  template <typename T>
  T run(async::Task<T> task) {
    return loop.run(std::move(task));
  }

  std::string failure(async::Task<http::Response> task) {
    return testing::user_error_text(loop, std::move(task));
  }

  // Compares the whole target including any query and returns copies in the order the server lists
  // them.
  std::vector<HttpServer::Request> requests_to(const std::string& target) const {
    std::vector<HttpServer::Request> out;
    for (auto& r : server.requests())
      if (r.target == target) out.push_back(r);
    return out;
  }

  // The log stays until it is removed, so a test that runs the flow several times must delete it
  // between rounds.
  bool browser_ran() const { return std::filesystem::exists(dir / "browser.log"); }

  TempDir dir;
  HttpServer server;
  ScopedEnv env;
  // Google's addresses, pointed at the test server.
  TestSettings settings;
  // Built from settings on each call. Changes to settings belong before the call, as in
  // GoogleStorageTest, which sets the calendar address first.
  Env environment() const { return Env(fs::system_ops(), settings); }
  async::EventLoop loop;
  // The connector works on the loop, so it is declared after it and therefore destroyed before it.
  async::Connector pool{loop};
};

TEST_F(GoogleSessionTest, FirstRunObtainsTheTokenThroughTheBrowserAndSavesIt) {
  log::Capture capture;
  auto previous = log::threshold();
  // Debug level makes the secret check at the end cover the most talkative output. The old
  // threshold is put back before the first ASSERT, which could leave the test early.
  log::set_threshold(spdlog::level::debug);
  auto s = session();
  {
    // The inner scope ends the capture, which flushes the text into the file before it is read
    // below and lets later failure messages reach the real output.
    StdoutCapture out(dir / "stdout");
    http::Response response = run(propfind(*s));
    EXPECT_EQ(response.status, 207);
  }
  log::set_threshold(previous);

  // The browser was sent to the authorisation page and got the success page.
  std::string seen = dir.read("browser.log");
  EXPECT_THAT(seen, ::testing::StartsWith(server.url("/auth") +
                                          "?response_type=code&client_id=" + kClientId));
  EXPECT_THAT(seen, HasSubstr("scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar"));
  // The newline in the expected text shows that these two parameters end the address.
  EXPECT_THAT(seen, HasSubstr("&access_type=offline&approval_prompt=force\n"));
  EXPECT_THAT(seen, HasSubstr("\nSuccessfully obtained token.\n"));
  std::string out = dir.read("stdout");
  EXPECT_THAT(out, ::testing::StartsWith("Opening " + server.url("/auth") + "?response_type=code"));
  EXPECT_THAT(out, ::testing::EndsWith(" ...\nFollow the instructions on the page.\n"));

  // The code went to the token endpoint with the loopback redirect address.
  auto token_requests = requests_to("/token");
  ASSERT_EQ(token_requests.size(), 1u);
  // MatchesRegex must match the whole body, so an extra parameter would fail the test. Only the
  // port varies from run to run, hence the [0-9]+ after the encoded colon.
  EXPECT_THAT(
      token_requests[0].body,
      ::testing::MatchesRegex("grant_type=authorization_code&code=abc&redirect_uri=http%3A%2F%2F"
                              "127\\.0\\.0\\.1%3A[0-9]+&client_id=client-1\\.apps\\.example&"
                              "client_secret=s3cr3t-client-secret"));

  // The DAV request carries the bearer token and the client id as agent.
  auto dav = requests_to("/dav/");
  ASSERT_EQ(dav.size(), 1u);
  EXPECT_EQ(dav[0].header("Authorization"), "Bearer at-first");
  EXPECT_EQ(dav[0].header("User-Agent"), kClientId);

  // The token file, with its new directory, holds the token, private.
  json saved = json::parse(dir.read("tokens/sub/google.json"));
  EXPECT_EQ(saved["access_token"], "at-first");
  EXPECT_EQ(saved["refresh_token"], "rt-first");
  // The provider answered with expires_in, a duration; the file holds a point in time instead, so
  // that a later run can tell whether the token has expired.
  EXPECT_TRUE(saved["expires_at"].is_number());
  struct stat st {};
  ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
  // The mask drops the file type bits: a regular file with mode 0100600 gives 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // No secret, code or token reached a log line, even at debug level.
  ASSERT_FALSE(capture.records().empty());
  for (const auto& r : capture.records())
    for (const char* secret : {kSecret, "at-first", "rt-first", "code=abc"})
      EXPECT_THAT(r.text, Not(HasSubstr(secret))) << r.logger;
}

TEST_F(GoogleSessionTest, ATokenFileWithNullOrAnEmptyObjectStartsTheFlow) {
  for (const char* content : {"null", "{}"}) {
    dir.write("tokens/sub/google.json", content);
    // Removes the log of the previous round; otherwise browser_ran() would be true in the second
    // round even if no browser had started.
    std::filesystem::remove(dir / "browser.log");
    run(propfind(*session()));
    EXPECT_TRUE(browser_ran()) << content;
    EXPECT_EQ(json::parse(dir.read("tokens/sub/google.json"))["access_token"], "at-first");
  }
}

TEST_F(GoogleSessionTest, AFailingBrowserStartIsOnlyAWarning) {
  browser("", 1);  // follows the address, then reports failure
  log::Capture capture;
  run(propfind(*session()));
  bool warned = false;
  for (const auto& r : capture.records())
    warned |= r.logger == "kithsail.storage.google" && r.level == spdlog::level::warn &&
              r.text == "No graphical browser found. Please open the URL manually.";
  // The exit status does not decide the outcome: the script has already visited the redirect
  // address by then, so the flow completes and the token is saved despite the warning.
  EXPECT_TRUE(warned);
  EXPECT_TRUE(std::filesystem::exists(token_path()));
}

TEST_F(GoogleSessionTest, ATokenFileThatIsNotJsonIsRefusedWithoutAFlow) {
  // The string is never closed, so parsing fails in the middle of the token value. The message
  // passes on the parser's error, which must not quote that value.
  dir.write("tokens/sub/google.json", "{\"access_token\": \"at-secret");
  std::string text = failure(propfind(*session()));
  EXPECT_THAT(text, ::testing::StartsWith("Failed to load token file " + token_path() +
                                          ", try deleting it. Original error: "));
  EXPECT_THAT(text, Not(HasSubstr("at-secret")));
  EXPECT_FALSE(browser_ran());
  // Neither the token endpoint nor the DAV address was contacted, so the bad file stops the
  // request before any network traffic.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GoogleSessionTest, AForgedStateOrARefusedExchangeWritesNoToken) {
  browser("forged");
  EXPECT_THAT(failure(propfind(*session())), HasSubstr("does not carry the state"));
  // The state is compared before the code is used, so a mismatch must leave the token endpoint
  // untouched.
  EXPECT_TRUE(requests_to("/token").empty());
  EXPECT_FALSE(std::filesystem::exists(token_path()));

  // Brings back the issued state, so that the second half gets past the state check and fails at
  // the exchange instead.
  browser();
  server.route("/token", HttpServer::Response(401, R"({"error":"invalid_client"})"));
  std::string text = failure(propfind(*session()));
  EXPECT_THAT(text, HasSubstr(server.url("/token")));
  EXPECT_THAT(text, HasSubstr("invalid_client"));
  EXPECT_THAT(text, Not(HasSubstr(kSecret)));
  EXPECT_FALSE(std::filesystem::exists(token_path()));
  // Holds for both halves: without a token the DAV request itself is not sent.
  EXPECT_TRUE(requests_to("/dav/").empty());
}

TEST_F(GoogleSessionTest, AnExpiredTokenIsRefreshedOnceAndWrittenBack) {
  // An expires_at 60 seconds in the past makes the access token stale while the refresh token is
  // still there, which calls for a refresh and not for the browser.
  dir.write(
      "tokens/sub/google.json",
      json({{"access_token", "at-old"}, {"refresh_token", "rt-keep"}, {"expires_at", now() - 60}})
          .dump());
  // This answer has no refresh_token, so the session must carry rt-keep over into the file; losing
  // it would force the browser flow at the next expiry.
  server.route("/token",
               HttpServer::Response(200, R"({"access_token":"at-new","expires_in":3600})"));
  auto s = session();
  run(propfind(*s));
  // The new token is good for 3600 seconds, so the second request reuses it and the count of token
  // requests stays at one.
  run(propfind(*s));

  EXPECT_FALSE(browser_ran());
  auto refreshes = requests_to("/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&refresh_token=rt-keep&client_id=" +
                                   std::string(kClientId) + "&client_secret=" + kSecret);
  for (const auto& r : requests_to("/dav/")) EXPECT_EQ(r.header("Authorization"), "Bearer at-new");
  json saved = json::parse(dir.read("tokens/sub/google.json"));
  EXPECT_EQ(saved["access_token"], "at-new");
  EXPECT_EQ(saved["refresh_token"], "rt-keep");
}

TEST_F(GoogleSessionTest, ConcurrentFirstRequestsRunTheFlowOnce) {
  auto s = session();
  std::vector<async::Task<http::Response>> tasks;
  // All three tasks share one session that has no token yet. The first to need one runs the flow
  // and the others have to wait for its result, giving one token request but three DAV requests.
  for (int i = 0; i < 3; ++i) tasks.push_back(propfind(*s));
  auto responses = run(async::gather(std::move(tasks)));
  EXPECT_EQ(responses.size(), 3u);
  EXPECT_EQ(requests_to("/token").size(), 1u);
  EXPECT_EQ(requests_to("/dav/").size(), 3u);
  std::string seen = dir.read("browser.log");
  // The first and the last position agree only if the success page does not occur twice in the
  // browser's log.
  EXPECT_EQ(seen.find("Successfully"), seen.rfind("Successfully"));
}

// --- The storage types ------------------------------------------------------

TEST(GoogleStorages, AMissingCollectionIsRequiredBeforeAnythingElse) {
  StorageContext context;  // no pool: nothing else may be looked at first
  for (const StorageType* type :
       {&google_calendar_storage_type(), &google_contacts_storage_type()}) {
    // Absent, null and empty all count as missing. The last case adds an unknown parameter to show
    // that the missing collection is reported ahead of it.
    for (const json& args :
         {json::object(), json{{"collection", nullptr}}, json{{"collection", ""}},
          json{{"collection", nullptr}, {"unknown", 1}}}) {
      EXPECT_THROW(type->construct(args, context), CollectionRequired) << type->name << args.dump();
    }
  }
}

TEST(GoogleStorages, ParametersAreTheirOwnThenTheBaseStorages) {
  auto [all, required] = get_storage_init_args(google_calendar_storage_type());
  EXPECT_EQ(required, (std::set<std::string>{"token_file", "client_id", "client_secret"}));
  EXPECT_TRUE(all.count("start_date") && all.count("end_date") && all.count("item_types"));
  EXPECT_TRUE(all.count("url") && all.count("read_only") && all.count("collection"));
  // The session supplies its own credentials and agent, so these DAV parameters are not offered,
  // and use_vcard_4 belongs to contacts alone.
  EXPECT_FALSE(all.count("username") || all.count("password") || all.count("useragent") ||
               all.count("use_vcard_4"));
  auto contacts = get_storage_init_args(google_contacts_storage_type()).first;
  EXPECT_TRUE(contacts.count("use_vcard_4"));
  EXPECT_FALSE(contacts.count("item_types"));
  // Compares addresses: the registry must hand out the same object as the accessor function.
  EXPECT_EQ(find_storage_type("google_calendar"), &google_calendar_storage_type());
  EXPECT_EQ(find_storage_type("google_contacts"), &google_contacts_storage_type());
  EXPECT_TRUE(google_calendar_storage_type().takes_connector);
}

TEST(GoogleStorages, CalendarCollectionNamesAreTheSecondToLastSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://apidata.example/caldav/v2/abc%40group.example/events/", "abc@group.example"},
      {"https://apidata.example/caldav/v2/team%20calendar/events/", "team calendar"},
      {"/caldav/v2/me@example.org/events", "me@example.org"},
      {"/caldav/v2/x/events///", "x"},
  };
  async::EventLoop loop;
  async::Connector pool(loop);
  // Needed just to construct the discovery object. The names are worked out from the text of the
  // address without a request, so placeholder arguments and a default Env are enough.
  auto session = std::make_shared<GoogleSession>(
      Args{{"token_file", "t"}, {"client_id", "c"}, {"client_secret", "s"}}, &pool,
      google_calendar_service(Env()));
  GoogleCalDiscover discover(session, Args::object());
  for (const auto& [url, name] : cases)
    EXPECT_EQ(discover.get_collection_from_url(url), name) << url;
  EXPECT_FALSE(GoogleCardDiscover::variant().resourcetype);
  EXPECT_EQ(GoogleCardDiscover::variant().homeset_tag, CardDiscover::variant().homeset_tag);
}

class GoogleStorageTest : public GoogleSessionTest {
 protected:
  // The base constructor has already run, so the server and the directory are ready. The token is
  // valid for another hour, so requests need neither the browser nor a refresh. The environment is
  // taken last, after the calendar address is set.
  GoogleStorageTest() {
    dir.write(
        "tokens/sub/google.json",
        json({{"access_token", "at-valid"}, {"refresh_token", "rt"}, {"expires_at", now() + 3600}})
            .dump());
    settings.google_caldav_url = server.url("/caldav/v2/");
    context.connector = &pool;
    context.env = environment();
  }

  // Has no collection and no url; discovery adds both to each result.
  Args args() const {
    return {{"token_file", token_path()}, {"client_id", kClientId}, {"client_secret", kSecret}};
  }

  StorageContext context;
};

TEST_F(GoogleStorageTest, DiscoveryNamesCalendarsByIdAndTheStorageSignsItsRequests) {
  server.route("/caldav/v2/", HttpServer::Response(207, R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">
 <d:response><d:href>/caldav/v2/team%20calendar/events/</d:href>
  <d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype></d:prop>
  <d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
 <d:response><d:href>/caldav/v2/me%40example.org/events/</d:href>
  <d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype></d:prop>
  <d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
</d:multistatus>)"));
  auto found = run(discover_collections(google_calendar_storage_type(), args(), context));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["collection"], "team calendar");
  // The name is decoded but the address keeps its escapes, since it is used for requests as it
  // stands.
  EXPECT_EQ(found[0]["url"], server.url("/caldav/v2/team%20calendar/events/"));
  EXPECT_EQ(found[1]["collection"], "me@example.org");
  EXPECT_EQ(found[1]["token_file"], token_path());

  server.route("/caldav/v2/team%20calendar/events/",
               HttpServer::Response(207, R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:">
 <d:response><d:href>/caldav/v2/team%20calendar/events/e1.ics</d:href>
  <d:propstat><d:prop><d:getetag>"1"</d:getetag><d:getcontenttype>text/calendar</d:getcontenttype></d:prop>
  <d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
</d:multistatus>)"));
  // A discovery result is passed on unchanged, which shows that it is a complete set of arguments
  // for the storage.
  auto storage = google_calendar_storage_type().construct(found[0], context);
  auto listed = run(storage->list());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].href, "/caldav/v2/team%20calendar/events/e1.ics");

  EXPECT_FALSE(browser_ran());
  // One request for the discovery and one for the listing; constructing the storage sends none.
  ASSERT_EQ(server.requests().size(), 2u);
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("User-Agent"), kClientId);
    EXPECT_EQ(r.header("Authorization"), "Bearer at-valid");
  }
}

TEST_F(GoogleStorageTest, TheDavSessionsOwnParametersAreNotAccepted) {
  Args given = args();
  // A collection is given so that the constructor gets past CollectionRequired and judges the
  // other parameters.
  given["collection"] = "c";
  given["username"] = "someone";
  EXPECT_THROW(google_calendar_storage_type().construct(given, context), ArgumentError);
  // With username gone, use_vcard_4 is the one parameter left that the calendar storage can object
  // to. The contacts storage then accepts the very same arguments.
  given.erase("username");
  given["use_vcard_4"] = true;
  EXPECT_THROW(google_calendar_storage_type().construct(given, context), ArgumentError);
  EXPECT_NO_THROW(google_contacts_storage_type().construct(given, context));
}

}  // namespace
}  // namespace kithsail
