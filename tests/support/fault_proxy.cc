#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace kithsail::testing {

namespace {

using Clock = std::chrono::steady_clock;

// One proxied connection: the client's socket, the server's, and its fault
// once armed.
struct Link {
  int client = -1;
  int server = -1;
  std::size_t index = 0;
  bool seen_first = false;
  std::optional<FaultProxy::Fault> fault;
  std::optional<Clock::time_point> held_until;
  // The server's answer so far, held back for a cut at a share of it.
  std::string answer;
};

// The length of the message head at the start of `data`, through its blank
// line, once all of it is there.
std::optional<std::size_t> head_length(std::string_view data) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

// The value of header `name` (given in lower case) in `head`, if present.
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    std::string line(head.substr(start, end - start));
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

// The length of the request that starts `chunk` as its head announces it
// (head and body), or the chunk's own length while its head is incomplete.
std::size_t request_length(std::string_view chunk) {
  const auto head = head_length(chunk);
  if (!head) return chunk.size();
  const auto body = header_value(chunk.substr(0, *head), "content-length");
  return *head + (body ? std::strtoull(body->c_str(), nullptr, 10) : 0);
}

// The length of the answer that starts `data` once all of it is there:
// framed by Content-Length, by chunks, or (without either) by the end of
// the connection, which the caller sees itself.
std::optional<std::size_t> complete_answer(std::string_view data) {
  const auto head = head_length(data);
  if (!head) return std::nullopt;
  const std::string_view status = data.substr(9, 3);  // "HTTP/1.1 204 ..."
  if (status == "204" || status == "304") return *head;
  const std::string_view head_text = data.substr(0, *head);
  if (auto coding = header_value(head_text, "transfer-encoding");
      coding && coding->find("chunked") != std::string::npos) {
    const std::size_t end = data.find("\r\n0\r\n\r\n", *head - 2);
    if (end == std::string_view::npos) return std::nullopt;
    return end + 7;
  }
  if (auto length = header_value(head_text, "content-length")) {
    const std::size_t total = *head + std::strtoull(length->c_str(), nullptr, 10);
    if (data.size() >= total) return total;
  }
  return std::nullopt;
}

// The bytes of a message of `length` forwarded before a cut at `share`.
std::size_t share_of(std::size_t length, double share) {
  return std::min(length > 0 ? length - 1 : 0,
                  static_cast<std::size_t>(share * static_cast<double>(length)));
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void close_link(Link& link, bool reset) {
  if (reset) {
    linger hard{1, 0};
    setsockopt(link.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    setsockopt(link.server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ::close(link.client);
  ::close(link.server);
  link.client = link.server = -1;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

FaultProxy::FaultProxy(std::uint16_t target_port, Policy policy)
    : target_port_(target_port), policy_(std::move(policy)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("the fault proxy cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FaultProxy::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FaultProxy::set_policy(Policy policy) {
  std::lock_guard lock(mutex_);
  policy_ = std::move(policy);
}

void FaultProxy::run() {
  std::vector<std::unique_ptr<Link>> links;
  std::size_t next_index = 0;
  char buffer[65536];
  while (!stop_) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int timeout = -1;
    const auto now = Clock::now();
    for (const auto& link : links) {
      fds.push_back({link->client, POLLIN, 0});
      const bool held = link->held_until && *link->held_until > now;
      fds.push_back({held ? -1 : link->server, POLLIN, 0});
      if (held) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*link->held_until - now);
        timeout = timeout < 0 ? static_cast<int>(wait.count()) + 1
                              : std::min(timeout, static_cast<int>(wait.count()) + 1);
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        int server = connect_to(target_port_);
        if (server < 0) {
          ::close(client);
        } else {
          auto link = std::make_unique<Link>();
          link->client = client;
          link->server = server;
          link->index = next_index++;
          links.push_back(std::move(link));
        }
      }
    }
    for (std::size_t i = 0; i < links.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
      Link& link = *links[i];
      const pollfd& from_client = fds[2 + 2 * i];
      const pollfd& from_server = fds[2 + 2 * i + 1];
      if (link.client < 0) continue;
      if (from_client.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(link.client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close_link(link, false);
          continue;
        }
        std::size_t size = static_cast<std::size_t>(n);
        if (!link.fault) {
          Policy policy;
          {
            std::lock_guard lock(mutex_);
            policy = policy_;
          }
          if (policy) link.fault = policy(link.index, !link.seen_first, {buffer, size});
          link.seen_first = true;
          if (link.fault && link.fault->delay.count() > 0)
            link.held_until = Clock::now() + link.fault->delay;
          if (link.fault && link.fault->share && link.fault->direction == Fault::Direction::up)
            link.fault->after_bytes = share_of(request_length({buffer, size}), *link.fault->share);
        }
        if (link.fault && link.fault->direction == Fault::Direction::up) {
          std::size_t forward = std::min(size, link.fault->after_bytes);
          send_all(link.server, buffer, forward);
          link.fault->after_bytes -= forward;
          if (link.fault->after_bytes == 0) {
            ++cuts_;
            close_link(link, link.fault->reset);
            continue;
          }
        } else if (!send_all(link.server, buffer, size)) {
          close_link(link, false);
          continue;
        }
      }
      if (from_server.fd >= 0 && (from_server.revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(link.server, buffer, sizeof buffer, 0);
        const bool cut_in_answer = link.fault && link.fault->share &&
                                   link.fault->direction == Fault::Direction::down;
        if (n <= 0) {
          // A server that closes after its answer ends it here.
          if (cut_in_answer && !link.answer.empty()) {
            send_all(link.client, link.answer.data(),
                     share_of(link.answer.size(), *link.fault->share));
            ++cuts_;
            close_link(link, link.fault->reset);
          } else {
            close_link(link, false);
          }
          continue;
        }
        std::size_t size = static_cast<std::size_t>(n);
        if (cut_in_answer) {
          link.answer.append(buffer, size);
          // Interim answers ("100 Continue") pass; the cut is in the final one.
          while (link.answer.size() > 9 && link.answer[9] == '1') {
            const auto head = head_length(link.answer);
            if (!head) break;
            send_all(link.client, link.answer.data(), *head);
            link.answer.erase(0, *head);
          }
          if (link.answer.size() <= 9 || link.answer[9] == '1') continue;
          if (const auto length = complete_answer(link.answer)) {
            send_all(link.client, link.answer.data(), share_of(*length, *link.fault->share));
            ++cuts_;
            close_link(link, link.fault->reset);
          }
          continue;
        }
        if (link.fault && link.fault->direction == Fault::Direction::down) {
          std::size_t forward = std::min(size, link.fault->after_bytes);
          send_all(link.client, buffer, forward);
          link.fault->after_bytes -= forward;
          if (link.fault->after_bytes == 0) {
            ++cuts_;
            close_link(link, link.fault->reset);
            continue;
          }
        } else if (!send_all(link.client, buffer, size)) {
          close_link(link, false);
          continue;
        }
      }
    }
    links.erase(std::remove_if(links.begin(), links.end(),
                               [](const auto& link) { return link->client < 0; }),
                links.end());
  }
  for (auto& link : links)
    if (link->client >= 0) close_link(*link, false);
}

FaultProxy::Policy FaultProxy::random_cuts(std::uint32_t seed, double probability) {
  auto random = std::make_shared<std::mt19937>(seed);
  return [random, probability](std::size_t, bool, std::string_view chunk) -> std::optional<Fault> {
    // Each request is a chance (a chunk that starts with a method word),
    // however many requests a connection carries.
    const std::size_t word = chunk.find(' ');
    if (word == std::string_view::npos || word == 0 || word > 10) return std::nullopt;
    for (char c : chunk.substr(0, word))
      if (c < 'A' || c > 'Z') return std::nullopt;
    std::uniform_real_distribution<double> chance(0, 1);
    if (chance(*random) >= probability) return std::nullopt;
    Fault fault;
    fault.direction = chance(*random) < 0.5 ? Fault::Direction::up : Fault::Direction::down;
    fault.share = chance(*random);
    fault.reset = chance(*random) < 0.5;
    return fault;
  };
}

FaultProxy::Policy FaultProxy::lose_answers_to(std::string method) {
  return [method = method + " "](std::size_t, bool, std::string_view chunk) -> std::optional<Fault> {
    if (chunk.substr(0, method.size()) != method) return std::nullopt;
    return Fault{.direction = Fault::Direction::down, .after_bytes = 0};
  };
}

}  // namespace kithsail::testing
