/*
 * Catches the browser's redirect on a loopback socket and keeps the address it asked for. The
 * constructor binds and listens, start() runs serve() on its own thread, and handle() reads one
 * connection, passes the address to the RedirectApp and sends back its page. The owner and the
 * thread share the atomic flags stop_ and served_; the app's stored address has no lock, so it
 * should be read only after wait() or close() has joined the thread.
 */
#include "storage/dav/google_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail {

namespace {

// How often a waiting server looks at its stop flag.
constexpr int kPollMs = 200;
// Longest request head read; the rest of a longer one is ignored.
constexpr size_t kMaxHead = 64 * 1024;

// The carriage return is dropped only at the end, so lines cut at '\n' lose the rest of their
// "\r\n".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE could end
    // the whole program. A send may take only part of the data, so the loop goes on with what is
    // left.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away; nothing to do about it
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

RedirectApp::Answer RedirectApp::operator()(std::string request_uri) {
  last_request_uri_ = std::move(request_uri);
  return {200, "OK", {{"Content-type", "text/plain; charset=utf-8"}}, success_message_};
}

OneRequestServer::OneRequestServer(RedirectApp& app) : app_(app) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw SystemError::from_errno("Cannot create the local server socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below writes the chosen port back into `addr`.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is built before the socket is closed, since close may change errno. The closing is
    // done by hand because a destructor does not run for an object whose constructor throws.
    SystemError error = SystemError::from_errno("Cannot start the local server on 127.0.0.1");
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw error;
  }
  port_ = ntohs(addr.sin_port);
}

OneRequestServer::~OneRequestServer() { close(); }

void OneRequestServer::start() {
  if (thread_.joinable() || listen_fd_ < 0) throw InternalError("local server started twice");
  thread_ = std::thread([this] { serve(); });
}

// Returns false at once if the thread was never started.
bool OneRequestServer::wait() {
  if (thread_.joinable()) thread_.join();
  return served_.load();
}

// The descriptor is closed only after the thread has ended, so serve() never polls a closed or
// reused number. A second call finds no thread to join and a descriptor of -1.
void OneRequestServer::close() noexcept {
  stop();
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void OneRequestServer::serve() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, kPollMs);
    if (r <= 0) continue;  // timeout, or a signal: look at the flag again
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A connection that was not an HTTP request leaves `done` false, and the loop goes on
    // listening for the real one.
    bool done = handle(fd);
    ::close(fd);
    if (done) {
      served_.store(true);
      return;
    }
  }
}

bool OneRequestServer::handle(int fd) {
  std::string head;
  // The limit is checked before each read of up to 4096 bytes, so the head can reach at most 65535
  // + 4096 = 69631 bytes.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos &&
         head.size() < kMaxHead) {
    // Checked here as well, so a client that connects and sends nothing can't hold up close().
    if (stop_.load()) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kPollMs);
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // When the client closes early, what has arrived is still parsed; nothing at all leads to the
    // 400 below.
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }

  std::string_view rest(head);
  std::string_view line = rest.substr(0, rest.find('\n'));
  line = trim(line);
  // For "GET /?code=abc HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
  // from position 4.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/", 0) != 0) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);

  std::string host = "127.0.0.1:" + std::to_string(port_);
  for (size_t pos = rest.find('\n'); pos != std::string_view::npos;) {
    size_t end = rest.find('\n', pos + 1);
    std::string_view field =
        rest.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    size_t colon = field.find(':');
    if (colon != std::string_view::npos && iequals(trim(field.substr(0, colon)), "host")) {
      host = std::string(trim(field.substr(colon + 1)));
      break;
    }
    pos = end;
  }

  // A target that is already a full address is kept; "/?code=abc" gets the scheme and host put in
  // front.
  std::string uri = target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0
                        ? std::string(target)
                        : "http://" + host + std::string(target);
  // The address is stored before the reply is sent, so the flow succeeds even if the browser hangs
  // up early.
  RedirectApp::Answer answer = app_(std::move(uri));

  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  // A HEAD request gets the same headers, including the length of the page, but no body.
  if (!iequals(method, "HEAD")) out += answer.body;
  send_all(fd, out);

  std::string_view path = target.substr(0, target.find('?'));
  log::get("kithsail.storage.google_helpers")
      ->info("\"{} {} {}\" {} {}", method, path, version, answer.status, answer.body.size());
  return true;
}

}  // namespace kithsail
