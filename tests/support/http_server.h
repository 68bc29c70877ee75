// A scripted HTTP/1.1 server on a free 127.0.0.1 port, for tests of the
// network code and its error paths: it answers each path with a scripted
// status, headers and body, can hold answers back, keeps connections alive,
// records the requests and counts its connections. It serves on its own
// thread from construction to destruction. No TLS, no chunked request bodies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kithsail::testing {

class HttpServer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Response {
    Response(int status_ = 200, std::string body_ = {}, Headers headers_ = {})
        : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}
    // This answer, held back for `d`.
    Response held(std::chrono::milliseconds d) const {
      Response r = *this;
      r.delay = d;
      return r;
    }
    // This answer with its body sent one byte every `interval` (for a
    // server that trickles); the sending stops when the client goes away.
    Response trickled(std::chrono::milliseconds interval) const {
      Response r = *this;
      r.trickle = interval;
      return r;
    }
    // This answer, closing the connection after it.
    Response closing() const {
      Response r = *this;
      r.close = true;
      return r;
    }

    int status;
    std::string reason;  // empty: the usual phrase of the status
    Headers headers;     // Content-Length is added unless given here
    std::string body;
    std::chrono::milliseconds delay{0};  // hold the answer back this long
    bool close = false;                  // close the connection after it
    std::chrono::milliseconds trickle{0};  // body one byte per interval (0: at once)
  };

  struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string version;
    Headers headers;
    std::string body;
    // The first value of header `name` (any letter case), if present.
    std::optional<std::string> header(std::string_view name) const;
  };

  struct Stats {
    int open = 0;       // connections open now
    int max_open = 0;   // most connections open at once
    int accepted = 0;   // connections accepted in all
    int held = 0;       // answers being held back now
    int max_held = 0;   // most answers held back at once
    int abandoned = 0;  // held answers whose client closed the connection first
    int served = 0;     // answers started (counted before their bytes are sent)
  };

  // Binds a free loopback port and starts serving. Unscripted paths get 404.
  HttpServer();
  // Stops serving at once, dropping held answers and open connections.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;

  // Answers requests for `path` with `responses` in turn, the last one
  // repeating. A request matches the route of its whole target, else that
  // of its target without the query. Replaces an earlier script of `path`.
  void route(const std::string& path, std::vector<Response> responses);
  void route(const std::string& path, Response response);
  // Answers the requests that no route matches (instead of 404). Runs on
  // the server's thread.
  void fallback(std::function<Response(const Request&)> handler);

  // The requests received so far, in order of arrival.
  std::vector<Request> requests() const;
  Stats stats() const;
  // Waits until `condition(stats())` holds or `limit` has passed; returns
  // whether it holds.
  bool wait_until(const std::function<bool(const Stats&)>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Connection;
  struct Script {
    std::vector<Response> responses;
    std::size_t next = 0;
  };

  void serve();
  // Answers the complete requests buffered on `c` until one is held back
  // or closes the connection; returns false when `c` must be closed.
  bool answer(Connection& c);
  bool send_response(Connection& c, const Response& response, bool head, bool close);
  Response respond(const Request& request);
  void update(const std::function<void(Stats&)>& change);

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Script> routes_;
  std::function<Response(const Request&)> fallback_;
  std::vector<Request> requests_;
  Stats stats_;

  std::thread thread_;
};

}  // namespace kithsail::testing
