/*
 * Drives a libcurl connection pool on a coroutine event loop against a local HTTP server whose
 * answers can be scripted, held back or made to close the connection. A request goes through
 * fetch, which awaits the pool and returns curl code, status and body together. Tests combine such
 * tasks with gather, run them in a blocking loop.run, and compare the server's counters with the
 * pool's state. Where cancelling or closing must hit a transfer in flight, a second task first
 * waits until the server holds an answer.
 */
#include "async/connector.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "async/gather.h"
#include "async/loop.h"
#include "support/http_server.h"
#include "util/exceptions.h"

namespace kithsail::async {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;

// One easy handle for a request to the loopback server, cleaned up with it.
class Easy {
 public:
  explicit Easy(const std::string& url, const std::string* post = nullptr) {
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Easy::write);
    // libcurl keeps this raw pointer to body_, so the object must stay at one address while the
    // handle is in use; hence the deleted copies below.
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
    if (post) {
      // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once;
      // otherwise the copy would end at the first zero byte. The cast is needed because the
      // variadic option is read as a long.
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
      curl_easy_setopt(handle_, CURLOPT_COPYPOSTFIELDS, post->c_str());
    }
  }
  ~Easy() { curl_easy_cleanup(handle_); }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* handle() const { return handle_; }
  const std::string& body() const { return body_; }
  long status() const {
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  static size_t write(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    // Any other return value makes libcurl abort the transfer with a write error.
    return size * count;
  }
  CURL* handle_ = curl_easy_init();
  std::string body_;
};

struct Fetched {
  CURLcode code;
  long status;
  std::string body;
};

// The strings are taken by value so that they live in the coroutine frame across the suspension;
// the connector is only referenced and must outlive the task. An empty post sends a GET, anything
// else a POST.
Task<Fetched> fetch(Connector& connector, std::string url, std::string post = {}) {
  Easy easy(url, post.empty() ? nullptr : &post);
  CURLcode code = co_await connector.perform(easy.handle());
  co_return Fetched{code, easy.status(), easy.body()};
}

// Waits on the loop (bounded) until the server holds an answer back.
Task<void> until_held(HttpServer& server) {
  // 10,000 rounds of 1 ms bound the wait at roughly ten seconds or more, and sleeping on the loop
  // lets the other tasks progress meanwhile.
  for (int i = 0; i < 10'000 && server.stats().held == 0; ++i) co_await sleep_for(1ms);
  if (server.stats().held == 0) throw InternalError("the server never held an answer");
}

constexpr long LIMIT = 4;

class ConnectorTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the connector before the loop it was built on, the
  // server last.
  HttpServer server;
  EventLoop loop;
  Connector connector{loop, LIMIT};
};

TEST_F(ConnectorTest, ConcurrentTransfersOverlapWithinTheHostLimit) {
  // 24 answers held for 100 ms each over at most 4 connections take at least six rounds, so both
  // queueing and reuse occur.
  constexpr int COUNT = 24;
  std::vector<Task<Fetched>> tasks;
  for (int i = 0; i < COUNT; ++i) {
    std::string path = "/item/" + std::to_string(i);
    server.route(path, HttpServer::Response(200, "item " + std::to_string(i)).held(100ms));
    tasks.push_back(fetch(connector, server.url(path)));
  }
  auto results = loop.run(gather(std::move(tasks)));
  ASSERT_EQ(results.size(), static_cast<size_t>(COUNT));
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(results[i].code, CURLE_OK);
    EXPECT_EQ(results[i].status, 200);
    // Results are matched to paths by index, so gather must keep task order whatever order the
    // transfers finish in.
    EXPECT_EQ(results[i].body, "item " + std::to_string(i));
  }
  auto stats = server.stats();
  EXPECT_EQ(stats.served, COUNT);
  EXPECT_GE(stats.max_held, 2);       // answers were awaited side by side
  EXPECT_LE(stats.max_open, LIMIT);   // never more connections than allowed
  EXPECT_LE(stats.accepted, LIMIT);   // and those were reused
  EXPECT_EQ(connector.transfers(), 0u);
}

TEST_F(ConnectorTest, CancellingAWaitingTaskReleasesItsTransfer) {
  server.route("/hold", HttpServer::Response(200, "late").held(60s));
  server.route("/fail", HttpServer::Response(500));
  std::vector<Task<void>> tasks;
  // The lambda captures nothing and takes parameters instead, because those are kept in the
  // coroutine frame while the closure is a temporary that is gone before loop.run starts.
  tasks.push_back([](Connector& c, std::string url) -> Task<void> {
    co_await fetch(c, url);
    ADD_FAILURE() << "the held transfer finished";
  }(connector, server.url("/hold")));
  tasks.push_back([](Connector& c, HttpServer& s) -> Task<void> {
    // Makes sure the other request has reached the server, so that the failure below interrupts a
    // transfer in flight and not one still to start.
    co_await until_held(s);
    EXPECT_EQ(c.transfers(), 1u);
    auto failed = co_await fetch(c, s.url("/fail"));
    // A 500 is an ordinary result for the pool, so the exception is raised here; it passes through
    // gather, which drops the held task long before its 60 s are over.
    throw InvalidValueError("status " + std::to_string(failed.status));
  }(connector, server));

  try {
    loop.run(gather(std::move(tasks)));
    FAIL() << "no exception";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.text(), "status 500");
  }
  EXPECT_EQ(connector.transfers(), 0u);
  // The server notices the dropped connection in its own time, so the counter is waited for
  // instead of read once.
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.abandoned == 1; }));
  EXPECT_EQ(server.stats().served, 1);
}

TEST_F(ConnectorTest, ClosingThePoolEndsWaitingTransfers) {
  server.route("/hold", HttpServer::Response().held(60s));
  std::vector<Task<void>> tasks;
  tasks.push_back([](Connector& c, std::string url) -> Task<void> {
    co_await fetch(c, url);
  }(connector, server.url("/hold")));
  tasks.push_back([](Connector& c, HttpServer& s) -> Task<void> {
    co_await until_held(s);
    // Called while the first task is still suspended in its transfer; that task ends with the
    // InternalError checked below.
    c.close();
  }(connector, server));
  try {
    loop.run(gather(std::move(tasks)));
    FAIL() << "no exception";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.text(), "connection pool closed");
  }
  EXPECT_TRUE(connector.closed());
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.open == 0; }));
  EXPECT_THROW(loop.run(fetch(connector, server.url("/hold"))), InternalError);
}

// A burst of requests opens a few connections first and more only as
// transfers succeed, so that a small server's accept queue does not overflow.
TEST(ConnectorRampTest, ABurstOpensConnectionsGradually) {
  HttpServer server;
  EventLoop loop;
  Connector connector(loop);  // the default limit, above the initial one
  for (int i = 0; i < 12; ++i)
    server.route("/slow/" + std::to_string(i), HttpServer::Response(200, "late").held(60s));
  std::vector<Task<void>> tasks;
  // None of these answers arrives during the test, so no transfer succeeds and nothing allows the
  // pool more than its first few connections.
  for (int i = 0; i < 12; ++i)
    tasks.push_back([](Connector& c, std::string url) -> Task<void> {
      co_await fetch(c, url);
    }(connector, server.url("/slow/" + std::to_string(i))));
  tasks.push_back([](HttpServer& s) -> Task<void> {
    co_await until_held(s);
    co_await sleep_for(300ms);  // time for any further connection to arrive
    // The exception carries the peak connection count out as text and also ends the run without
    // waiting for the held answers.
    throw InvalidValueError(std::to_string(s.stats().max_open));
  }(server));
  try {
    loop.run(gather(std::move(tasks)));
    FAIL() << "no exception";
  } catch (const InvalidValueError& e) {
    EXPECT_LE(std::stol(e.text()), 4);
  }
}

// A server that closes every connection after its answer, and accepts new
// ones promptly, gets more of them as its answers succeed: its transfers are
// not pinned to the initial few connections, nor beyond the pool's limit.
TEST(ConnectorRampTest, AServerThatClosesConnectionsGetsMoreAsItAnswers) {
  HttpServer server;
  EventLoop loop;
  Connector connector(loop);
  std::vector<Task<Fetched>> tasks;
  for (int i = 0; i < 40; ++i) {
    std::string path = "/once/" + std::to_string(i);
    // Each answer costs its connection, so 40 requests need 40 accepts; the 20 ms hold makes the
    // connections overlap enough for the peak to show.
    server.route(path, HttpServer::Response(200, "x").held(20ms).closing());
    tasks.push_back(fetch(connector, server.url(path)));
  }
  for (const Fetched& f : loop.run(gather(std::move(tasks)))) EXPECT_EQ(f.status, 200);
  EXPECT_EQ(server.stats().accepted, 40);
  EXPECT_GT(server.stats().max_open, Connector::INITIAL_HOST_CONNECTIONS);
  EXPECT_LE(server.stats().max_open, Connector::DEFAULT_MAX_HOST_CONNECTIONS);
}

TEST_F(ConnectorTest, TransferFailuresComeBackAsCurlCodes) {
  // A bound port that does not listen refuses connections.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0 from the initializer, so bind picks a free port and getsockname reports which
  // one.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto result = loop.run(fetch(connector, url));
  // Closed only after the transfer, so that the port stays taken and nothing else can start
  // listening on it.
  close(fd);
  EXPECT_EQ(result.code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(connector.transfers(), 0u);
}

// The scripted server: answers in turn per path, records requests, keeps
// connections alive, falls back to a handler or 404.
TEST_F(ConnectorTest, ScriptedServerAnswersInTurn) {
  // The last scripted answer repeats: three requests get 401, 207 and 207. The query is ignored in
  // the match, as the first request with ?depth=1 shows, but stays in the recorded target.
  server.route("/auth", std::vector<HttpServer::Response>{
                            {401, "", {{"WWW-Authenticate", "Basic realm=\"x\""}}},
                            {207, "<multistatus/>"},
                        });
  server.fallback([](const HttpServer::Request& r) {
    return HttpServer::Response(201, r.method + " " + r.body);
  });
  auto sequence = [](Connector& c, HttpServer& s) -> Task<std::vector<Fetched>> {
    std::vector<Fetched> out;
    out.push_back(co_await fetch(c, s.url("/auth?depth=1")));
    out.push_back(co_await fetch(c, s.url("/auth")));
    out.push_back(co_await fetch(c, s.url("/auth")));
    // The non-empty body makes this a POST, and no route matches the path, so the fallback answers
    // "POST payload".
    out.push_back(co_await fetch(c, s.url("/other"), "payload"));
    co_return out;
  };
  auto results = loop.run(sequence(connector, server));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].status, 401);
  EXPECT_EQ(results[1].status, 207);
  EXPECT_EQ(results[1].body, "<multistatus/>");
  EXPECT_EQ(results[2].status, 207);
  EXPECT_EQ(results[3].status, 201);
  EXPECT_EQ(results[3].body, "POST payload");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/auth?depth=1");
  EXPECT_EQ(requests[3].header("content-length"), "7");
  EXPECT_EQ(requests[3].body, "payload");
  EXPECT_EQ(server.stats().accepted, 1);  // one kept-alive connection
}

TEST(HttpServer, UnscriptedPathsGet404AndCloseIsHonoured) {
  HttpServer server;
  server.route("/bye", HttpServer::Response(200, "bye").closing());
  EventLoop loop;
  Connector connector(loop);
  auto sequence = [](Connector& c, HttpServer& s) -> Task<std::vector<Fetched>> {
    std::vector<Fetched> out;
    out.push_back(co_await fetch(c, s.url("/nothing")));
    // The 404 leaves its connection open and this request reuses it; only the next one needs a
    // second connection.
    out.push_back(co_await fetch(c, s.url("/bye")));
    out.push_back(co_await fetch(c, s.url("/bye")));
    co_return out;
  };
  auto results = loop.run(sequence(connector, server));
  EXPECT_EQ(results[0].status, 404);
  EXPECT_EQ(results[1].body, "bye");
  EXPECT_EQ(results[2].body, "bye");
  EXPECT_EQ(server.stats().accepted, 2);  // the first "bye" closed the connection
}

}  // namespace
}  // namespace kithsail::async
