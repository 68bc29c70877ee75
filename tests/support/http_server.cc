/*
 * Runs a small HTTP server on a loopback port for tests, with one thread that polls the listener,
 * the open connections and a wake pipe. Received bytes gather in a connection's buffer until
 * answer() finds a whole request there; respond() then picks the scripted or computed response,
 * and send_response() writes it. A delayed response is parked on its connection and sent by a
 * later round of the loop. Routes, recorded requests and statistics are shared with the test's
 * threads under mutex_, and changes to the statistics wake those in wait_until().
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace kithsail::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Requests whose head grows beyond this are refused.
constexpr std::size_t MAX_HEAD = 1 << 20;

bool same_name(std::string_view a, std::string_view b) {
  // The views need not end in a null byte, so the sizes are compared first and bound the
  // comparison.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const std::string* find_header(const HttpServer::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return &value;
  return nullptr;
}

std::string trim(std::string_view s) {
  auto begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(" \t");
  return std::string(s.substr(begin, end - begin + 1));
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Whether the client asked for the connection to end after this request.
bool client_closes(const HttpServer::Request& request) {
  std::string value = lower(request.header("Connection").value_or(""));
  if (value.find("close") != std::string::npos) return true;
  // HTTP/1.0 ends the connection unless keep-alive is asked for; later versions keep it open
  // unless close is.
  return request.version == "HTTP/1.0" && value.find("keep-alive") == std::string::npos;
}

// Parses a request head (without its blank line). False when malformed.
bool parse_head(std::string_view head, HttpServer::Request& request) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  // Searching from the end leaves everything between the first and the last blank to the target.
  // In "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from 4. A
  // line with a single blank gives sp1 == sp2 and is refused.
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.version = std::string(line.substr(sp2 + 1));
  if (request.version.rfind("HTTP/", 0) != 0 || request.target.empty()) return false;
  // The head comes without its closing blank line, so its last line has no line break after it and
  // ends the loop.
  while (line_end != std::string_view::npos) {
    auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos
                                                                  : line_end - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return true;
}

}  // namespace

// Owns its socket: erasing a connection from the list in serve() closes the descriptor.
struct HttpServer::Connection {
  struct Held {
    Response response;
    bool head;
    bool close;
    // Taken when the request is answered, on the steady clock, so a change of the system time does
    // not move it.
    Clock::time_point until;
  };

  explicit Connection(int f) : fd(f) {}
  ~Connection() { ::close(fd); }

  int fd;
  std::string in;  // received, not yet answered
  std::optional<Held> held;
};

std::optional<std::string> HttpServer::Request::header(std::string_view name) const {
  if (const std::string* value = find_header(headers, name)) return *value;
  return std::nullopt;
}

HttpServer::HttpServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 128) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_fds_, O_CLOEXEC) != 0) {
    // The text is taken before close, which may change errno.
    std::string error = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("cannot start the test HTTP server: " + error);
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses the listener and the wake pipe at once.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  char byte = 0;
  // The byte makes the pipe readable, which ends the loop in serve(). Answers still held then are
  // not sent. The descriptors are closed after the join, as the thread polls them until it ends.
  [[maybe_unused]] auto written = write(wake_fds_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::route(const std::string& path, std::vector<Response> responses) {
  if (responses.empty()) throw std::invalid_argument("a route needs at least one response");
  std::lock_guard lock(mutex_);
  // Setting a path again replaces its script and starts from the first response.
  routes_[path] = Script{std::move(responses), 0};
}

void HttpServer::route(const std::string& path, Response response) {
  route(path, std::vector<Response>{std::move(response)});
}

void HttpServer::fallback(std::function<Response(const Request&)> handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

HttpServer::Stats HttpServer::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

bool HttpServer::wait_until(const std::function<bool(const Stats&)>& condition,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition runs with mutex_ held, so it should look at the Stats it is given and not call
  // back into the server.
  return changed_.wait_for(lock, limit, [&] { return condition(stats_); });
}

void HttpServer::update(const std::function<void(Stats&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(stats_);
    // The peaks are taken under the same lock as the change, so a short rise is caught even if no
    // waiter wakes in time to see it.
    stats_.max_open = std::max(stats_.max_open, stats_.open);
    stats_.max_held = std::max(stats_.max_held, stats_.held);
  }
  changed_.notify_all();
}

HttpServer::Response HttpServer::respond(const Request& request) {
  std::function<Response(const Request&)> handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer leaves, so a client that has its answer finds its request in
    // requests().
    requests_.push_back(request);
    auto it = routes_.find(request.target);
    // An exact match, query included, wins over the bare path: "/a?x=1" is looked up as it stands,
    // then as "/a".
    if (it == routes_.end()) it = routes_.find(request.target.substr(0, request.target.find('?')));
    if (it != routes_.end()) {
      Script& script = it->second;
      Response response = script.responses[script.next];
      // The last response repeats: with two, the calls get the first, the second, the second
      // again, and so on.
      if (script.next + 1 < script.responses.size()) ++script.next;
      return response;
    }
    handler = fallback_;
  }
  // Called on a copy and without the lock, so the handler may use the server's own methods that
  // take it. It runs on the serving thread, and other connections wait meanwhile.
  if (handler) return handler(request);
  return Response(404, "not found");
}

bool HttpServer::send_response(Connection& c, const Response& response, bool head, bool close) {
  bool bodiless = response.status == 204 || response.status == 304 ||
                  (response.status >= 100 && response.status < 200);
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    (response.reason.empty() ? reason_of(response.status) : response.reason) +
                    "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  // A length set by the test is kept, even a false one. For HEAD the length of the body is still
  // stated, though the body is left out.
  if (!bodiless && !find_header(response.headers, "Content-Length"))
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  bool trickle = response.trickle.count() > 0;
  if (!bodiless && !head && !trickle) out += response.body;
  // Counted before the bytes leave: a client that has read the answer must
  // find it counted, whichever thread runs first.
  update([](Stats& s) { ++s.served; });
  // send may take part of the bytes, so the rest is offered again from where it stopped.
  for (std::size_t sent = 0; sent < out.size();) {
    ssize_t n = send(c.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  // The body goes out byte by byte with a pause before each, on the serving thread, so other
  // connections wait until it is done.
  if (!bodiless && !head && trickle)
    for (char byte : response.body) {
      std::this_thread::sleep_for(response.trickle);
      if (send(c.fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
    }
  return true;
}

// Answers the whole requests in the buffer, in order. False tells serve() to close the connection;
// true keeps it, to wait for more bytes or for a held answer to fall due.
bool HttpServer::answer(Connection& c) {
  // A held answer stops the loop, so that later requests in the buffer cannot overtake it.
  while (!c.held) {
    auto head_end = c.in.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      if (c.in.size() <= MAX_HEAD) return true;
      send_response(c, Response(400), false, true);
      return false;
    }
    Request request;
    if (!parse_head(std::string_view(c.in).substr(0, head_end), request)) {
      send_response(c, Response(400), false, true);
      return false;
    }
    // Bodies are measured by Content-Length alone; without it the end of a chunked body would not
    // be found, so the connection ends here.
    if (request.header("Transfer-Encoding")) {
      send_response(c, Response(501), false, true);
      return false;
    }
    std::size_t length = 0;
    if (auto value = request.header("Content-Length")) {
      try {
        length = std::stoul(*value);
      } catch (const std::exception&) {
        send_response(c, Response(400), false, true);
        return false;
      }
    }
    // The 4 is the blank line's "\r\n\r\n". A head of 14 bytes with a body of 5 makes 23 bytes in
    // all. Until they are there the buffer is left untouched, and the head is parsed anew when
    // more arrives.
    std::size_t total = head_end + 4 + length;
    if (c.in.size() < total) return true;
    request.body = c.in.substr(head_end + 4, length);
    c.in.erase(0, total);

    Response response = respond(request);
    bool head = request.method == "HEAD";
    bool close = response.close || client_closes(request);
    // A delay parks the answer instead of sleeping, so other connections are served meanwhile.
    if (response.delay.count() > 0) {
      auto until = Clock::now() + response.delay;
      c.held = Connection::Held{std::move(response), head, close, until};
      update([](Stats& s) { ++s.held; });
      return true;
    }
    if (!send_response(c, response, head, close) || close) return false;
  }
  return true;
}

void HttpServer::serve() {
  std::vector<std::unique_ptr<Connection>> connections;
  auto drop = [&](std::size_t i) {
    // Read before the erase, which destroys the connection.
    bool held = connections[i]->held.has_value();
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
    update([&](Stats& s) {
      --s.open;
      if (held) {
        --s.held;
        ++s.abandoned;
      }
    });
  };

  for (;;) {
    // The pipe and the listener come first, so connection i is at fds[i + 2].
    std::vector<pollfd> fds{{wake_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    auto now = Clock::now();
    int timeout = -1;
    for (const auto& c : connections) {
      fds.push_back({c->fd, POLLIN, 0});
      if (!c->held) continue;
      // Rounded up, so that poll does not return just before the answer is due and spin: 0.4 ms
      // left waits 1 ms.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(c->held->until - now).count();
      // An answer already due would give a negative wait, which poll takes as no limit.
      int wait = static_cast<int>(std::max<long long>(0, ms));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;

    // Read what arrived; a connection closed by the client is dropped, and
    // an answer held for it counts as abandoned.
    std::size_t polled = connections.size();
    // Going backwards, a drop shifts only connections already seen, so i still matches its entry
    // in fds.
    for (std::size_t i = polled; i-- > 0;) {
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[16384];
      ssize_t n = recv(connections[i]->fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        drop(i);
        continue;
      }
      connections[i]->in.append(buffer, static_cast<std::size_t>(n));
    }

    // Accepted after the reads, since a new connection has no entry in fds. One is taken per
    // round; poll reports the listener again if more are waiting.
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connections.push_back(std::make_unique<Connection>(fd));
        update([](Stats& s) {
          ++s.open;
          ++s.accepted;
        });
      }
    }

    // Send the held answers that are due, then answer what is buffered.
    now = Clock::now();
    for (std::size_t i = connections.size(); i-- > 0;) {
      Connection& c = *connections[i];
      bool keep = true;
      if (c.held && c.held->until <= now) {
        Connection::Held held = std::move(*c.held);
        // Cleared before answer() runs, which would otherwise leave the requests buffered behind
        // this one waiting.
        c.held.reset();
        update([](Stats& s) { --s.held; });
        keep = send_response(c, held.response, held.head, held.close) && !held.close;
      }
      if (keep) keep = answer(c);
      if (!keep) {
        c.held.reset();
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
        update([](Stats& s) { --s.open; });
      }
    }
  }
}

}  // namespace kithsail::testing
