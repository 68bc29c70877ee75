// The fault proxy cuts where its policy says, on servers that close each
// connection after one answer (as Radicale does) as much as on those that
// keep them alive: up or down, by FIN or by RST, inside the exchange the
// cut was drawn for.
#include "support/fault_proxy.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/http_server.h"

namespace kithsail::testing {
namespace {

struct Exchange {
  std::string received;  // what came back before the end
  bool reset = false;    // the end was a reset, not an orderly close
};

// Sends one HTTP/1.0 PUT of a `body_size` body through port `port` and reads
// until the connection ends.
Exchange put_through(std::uint16_t port, std::size_t body_size) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "PUT /item HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body_size) + "\r\n\r\n" +
                              std::string(body_size, 'x');
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  Exchange out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      out.received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    out.reset = n < 0 && errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return out;
}

// A server that answers each request with `body` and closes the connection.
void serve_one_per_connection(HttpServer& server, const std::string& body) {
  server.route("/item", HttpServer::Response(200, body).closing());
}

TEST(FaultProxy, CutsInsideTheExchangeOnOneRequestConnections) {
  using Direction = FaultProxy::Fault::Direction;
  struct Case {
    Direction direction;
    bool reset;
  };
  for (const Case& c : {Case{Direction::up, false}, Case{Direction::up, true},
                        Case{Direction::down, false}, Case{Direction::down, true}}) {
    SCOPED_TRACE(std::string(c.direction == Direction::up ? "up" : "down") +
                 (c.reset ? " RST" : " FIN"));
    HttpServer server;
    const std::string body(3000, 'a');
    serve_one_per_connection(server, body);
    FaultProxy proxy(server.port(), [&](std::size_t, bool first, std::string_view) {
      FaultProxy::Fault fault{.direction = c.direction, .reset = c.reset, .share = 0.5};
      return first ? std::optional(fault) : std::nullopt;
    });
    Exchange got = put_through(proxy.port(), 1000);
    EXPECT_EQ(proxy.cuts(), 1u);
    EXPECT_EQ(got.reset, c.reset);
    if (c.direction == Direction::up) {
      // Half a request: the server never saw a whole one, nothing came back.
      EXPECT_TRUE(server.requests().empty());
      EXPECT_EQ(got.received, "");
    } else {
      // The server did what it was asked; its answer broke off half-way
      // (a reset may drop what was still in flight).
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].body.size(), 1000u);
      EXPECT_LT(got.received.size(), body.size());
      if (!c.reset) {
        EXPECT_GT(got.received.size(), 1000u);
      }
    }
  }
}

TEST(FaultProxy, RandomCutsHitEveryArmedRequestOfAServerThatClosesEachConnection) {
  HttpServer server;
  serve_one_per_connection(server, "OK");  // an answer far shorter than any byte budget
  FaultProxy proxy(server.port(), FaultProxy::random_cuts(3, 1.0));
  int whole = 0, resets = 0;
  for (int i = 0; i < 24; ++i) {
    Exchange got = put_through(proxy.port(), 200);
    whole += got.received.find("\r\n\r\nOK") != std::string::npos;
    resets += got.reset;
  }
  EXPECT_EQ(proxy.cuts(), 24u);
  EXPECT_EQ(whole, 0);
  // Both directions and both ways of cutting were drawn.
  EXPECT_GT(server.requests().size(), 0u);
  EXPECT_LT(server.requests().size(), 24u);
  EXPECT_GT(resets, 0);
  EXPECT_LT(resets, 24);
}

TEST(FaultProxy, RandomCutsSpareTheRequestsTheyDoNotArm) {
  HttpServer server;
  serve_one_per_connection(server, "OK");
  FaultProxy proxy(server.port(), FaultProxy::random_cuts(3, 0.0));
  for (int i = 0; i < 5; ++i) EXPECT_NE(put_through(proxy.port(), 200).received.find("\r\n\r\nOK"),
                                         std::string::npos);
  EXPECT_EQ(proxy.cuts(), 0u);
}

}  // namespace
}  // namespace kithsail::testing
