// The loopback end of the Google authorisation flow: the redirect page that
// the user's browser lands on after granting access, and a local HTTP server
// on 127.0.0.1 that serves exactly one request with it, so the program
// learns the address (with the authorisation code) the browser was sent to.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kithsail {

// The redirect page. Every request, whatever its method and path, gets
// "200 OK" with "Content-type: text/plain; charset=utf-8" and the success
// message (UTF-8) as its body; the full address of the request is kept.
class RedirectApp {
 public:
  struct Answer {
    int status;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  explicit RedirectApp(std::string success_message)
      : success_message_(std::move(success_message)) {}

  // Answers one request whose full address (scheme, host and port as the
  // request named them, path and query) is `request_uri`.
  Answer operator()(std::string request_uri);

  const std::optional<std::string>& last_request_uri() const { return last_request_uri_; }
  const std::string& success_message() const { return success_message_; }

 private:
  std::optional<std::string> last_request_uri_;
  std::string success_message_;
};

// A local HTTP server bound to 127.0.0.1 on a port the system chooses
// (without address reuse), which serves exactly one request with a
// RedirectApp on a thread of its own and then stops listening. Its
// per-request log line (request line without the query, status, size) goes
// to "kithsail.storage.google_helpers" at info level; the query, which
// holds the authorisation code, is never logged.
//
// A connection that does not send an HTTP request line is answered with 400
// and does not count as the one request.
class OneRequestServer {
 public:
  // Binds and listens; SystemError when that fails. `app` must outlive the
  // server.
  explicit OneRequestServer(RedirectApp& app);
  // close().
  ~OneRequestServer();
  OneRequestServer(const OneRequestServer&) = delete;
  OneRequestServer& operator=(const OneRequestServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Starts the serving thread. At most once.
  void start();
  // Blocks until the one request has been served (true) or stop() was
  // called (false). There is no time limit: the interrupt key ends the
  // program as usual while it waits.
  bool wait();
  // Makes the serving thread give up within a fraction of a second; safe
  // from any thread and from a signal handler.
  void stop() noexcept { stop_.store(true); }
  // Stops serving, joins the thread and closes the socket. Idempotent.
  void close() noexcept;

 private:
  void serve();
  // Reads one request from `fd` and answers it; true when it was an HTTP
  // request (answered by the app).
  bool handle(int fd);

  RedirectApp& app_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> served_{false};
  std::thread thread_;
};

}  // namespace kithsail
