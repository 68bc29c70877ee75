// The Google storages: the loopback redirect server of the authorisation
// flow, token file handling, the first-run flow with a fake browser against
// a scripted OAuth provider, refreshing, collection names and the request
// headers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log.h"
#include "storage/google_helpers.h"

namespace kithsail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Connects to 127.0.0.1:port, sends `text`, returns everything the server
// sends back until it closes the connection.
std::string exchange(std::uint16_t port, const std::string& text) {
  // A failed connect is recorded but does not stop the function; it then most likely returns an
  // empty string.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[1024];
  // recv gives 0 once the server closes and -1 on an error, and both end the loop. A server that
  // kept the connection open would block the test here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

TEST(RedirectServer, ServesOneRequestWithTheSuccessPageAndKeepsItsAddress) {
  log::Capture capture;
  RedirectApp app("Successfully obtained token.");
  // The app is declared before the server, so it is destroyed after it.
  OneRequestServer server(app);
  ASSERT_NE(server.port(), 0);
  server.start();
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  // exchange() returns only when the answer is complete, and wait() has not been called yet. The
  // server must therefore handle the connection by itself after start().
  std::string answer = exchange(server.port(), "GET /?code=secretcode&state=xyz HTTP/1.1\r\nHost: " +
                                                   host + "\r\n\r\n");
  EXPECT_TRUE(server.wait());
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nContent-type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nSuccessfully obtained token."));
  // The address is rebuilt from the Host header and the request target, with the query kept
  // because it carries the code.
  EXPECT_EQ(app.last_request_uri(), "http://" + host + "/?code=secretcode&state=xyz");

  // One info line on the helper's logger, without the query.
  bool logged = false;
  for (const auto& r : capture.records()) {
    // Checked on each record, whichever logger wrote it, so the code must not show up anywhere in
    // the log.
    EXPECT_THAT(r.text, Not(HasSubstr("secretcode")));
    if (r.logger == "kithsail.storage.google_helpers" && r.level == spdlog::level::info) {
      // The path is logged without its query, and 28 is the length of "Successfully obtained
      // token.".
      EXPECT_EQ(r.text, "\"GET / HTTP/1.1\" 200 28");
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // Exactly one request: the port no longer answers once closed.
  server.close();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port number can still be read after close(), which lets the test try the same address
  // again.
  addr.sin_port = htons(server.port());
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(RedirectServer, AnyMethodAndPathIsAnsweredAndAMissingHostUsesTheBoundAddress) {
  RedirectApp app("done");
  OneRequestServer server(app);
  server.start();
  // There is no Host header, so the address has to come from the socket the server is bound to.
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
  // The malformed request is answered with 400 and leaves no address behind; the server keeps
  // listening, and the valid request below is the one that ends the wait.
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
  std::thread stopper([&] {
    // The pause gives the main thread time to block in wait() before stop() is called from this
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
  });
  // False tells the caller that the wait ended without a request having been served.
  EXPECT_FALSE(server.wait());
  stopper.join();
  EXPECT_FALSE(app.last_request_uri());
}

}  // namespace
}  // namespace kithsail
