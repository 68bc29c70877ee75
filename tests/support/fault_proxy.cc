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
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <utility>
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
  // While etags are counted: the head of the client's next request so far,
  // the bytes of the current request's body still to pass, the requests
  // (method, path) not answered yet, and the server's answer so far.
  bool counting = false;
  // Sync-collection REPORTs reach the server as a report it does not know.
  bool refusing = false;
  std::string request_head;
  std::size_t body_left = 0;
  std::deque<std::pair<std::string, std::string>> asked;
  std::string reply;
};

// The per-href counters that stand for the server's etags (bare, without
// quotes).
class EtagCounter {
 public:
  std::string shown(const std::string& href, const std::string& real) {
    std::lock_guard lock(mutex_);
    Versions& v = hrefs_[href];
    auto [it, added] = v.counter_of.emplace(real, v.next);
    if (added) v.real_of[v.next++] = real;
    return std::to_string(it->second);
  }
  std::string real(const std::string& href, const std::string& shown) {
    std::lock_guard lock(mutex_);
    auto h = hrefs_.find(href);
    if (h != hrefs_.end())
      if (auto r = h->second.real_of.find(std::atoi(shown.c_str())); r != h->second.real_of.end())
        return r->second;
    return "no-such-etag";
  }
  void restart(const std::string& href) {
    std::lock_guard lock(mutex_);
    hrefs_.erase(href);
  }

 private:
  struct Versions {
    int next = 1;
    std::map<std::string, int> counter_of;
    std::map<int, std::string> real_of;
  };
  std::mutex mutex_;
  std::map<std::string, Versions> hrefs_;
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

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `head` without its header `name` (lower case), with `name: value`
// added when `value` is given.
std::string with_header(std::string_view head, std::string_view name,
                        const std::optional<std::string>& value) {
  std::string out;
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string line(head.substr(at, end - at));
    const std::string key = lower(line.substr(0, line.find(':')));
    if (line.empty()) break;
    if (at == 0 || key != name) out += line + "\r\n";
    at = end + 2;
  }
  if (value) out += std::string(name) + ": " + *value + "\r\n";
  return out + "\r\n";
}

std::string quoted(const std::string& etag) {
  std::string out(1, '"');
  out += etag;
  out += '"';
  return out;
}

// An etag as it stands in a header or in XML, without its quotes.
std::string bare_etag(std::string text) {
  text.erase(0, text.find_first_not_of(" \t"));
  text.erase(text.find_last_not_of(" \t") + 1);
  if (text.rfind("W/", 0) == 0) text.erase(0, 2);
  if (text.rfind("&quot;", 0) == 0 && text.size() >= 12) return text.substr(6, text.size() - 12);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return text.substr(1, text.size() - 2);
  return text;
}

// The body of a chunked message.
std::string dechunk(std::string_view body) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string_view::npos) break;
    const std::size_t size = std::strtoull(std::string(body.substr(at, line_end - at)).c_str(),
                                           nullptr, 16);
    if (size == 0) break;
    out.append(body.substr(line_end + 2, size));
    at = line_end + 2 + size + 2;
  }
  return out;
}

// Every getetag in a multistatus `body` replaced by its counter, counted
// at the href of the response it stands in.
std::string count_xml_etags(std::string body, EtagCounter& counter) {
  static const std::regex open_tag("<([A-Za-z0-9_]+:)?getetag(\\s[^>]*)?>");
  std::string out;
  std::smatch m;
  std::size_t at = 0;
  while (true) {
    const std::string rest = body.substr(at);
    if (!std::regex_search(rest, m, open_tag)) break;
    const std::size_t value_start = at + static_cast<std::size_t>(m.position(0) + m.length(0));
    const std::size_t value_end = body.find("</", value_start);
    if (value_end == std::string::npos) break;
    // The href of this response: the text of the last href element before.
    std::string href;
    const std::size_t href_close = body.rfind("href>", value_start);
    if (href_close != std::string::npos) {
      const std::size_t tag = body.rfind('<', href_close);
      if (tag != std::string::npos && body[tag + 1] == '/') {
        const std::size_t text = body.rfind('>', tag - 1) + 1;
        href = body.substr(text, tag - text);
        href.erase(0, href.find_first_not_of(" \t\r\n"));
        href.erase(href.find_last_not_of(" \t\r\n") + 1);
      }
    }
    const std::string value = body.substr(value_start, value_end - value_start);
    const std::string quote = value.find("&quot;") != std::string::npos ? "&quot;" : "\"";
    out += body.substr(at, value_start - at) + quote + counter.shown(href, bare_etag(value)) + quote;
    at = value_end;
  }
  return out + body.substr(at);
}

// A whole request head with its If-Match mapped back to the server's etag
// and without Accept-Encoding (so that answers come uncompressed).
std::string uncount_request(const std::string& head, const std::string& path,
                            EtagCounter& counter) {
  std::string out = with_header(head, "accept-encoding", std::nullopt);
  if (auto match = header_value(head, "if-match"); match && *match != "*")
    out = with_header(out, "if-match", quoted(counter.real(path, bare_etag(*match))));
  return out;
}

// A whole answer (`head` and its `body`) to `method` on `path` with its
// etags counted, framed by Content-Length.
std::string count_answer(std::string head, std::string body, const std::string& method,
                         const std::string& path, EtagCounter& counter) {
  const std::string status = head.size() > 12 ? head.substr(9, 3) : "";
  if (auto coding = header_value(head, "transfer-encoding");
      coding && coding->find("chunked") != std::string::npos) {
    body = dechunk(body);
    head = with_header(head, "transfer-encoding", std::nullopt);
  }
  if (method == "DELETE" && status[0] == '2') counter.restart(path);
  if (auto etag = header_value(head, "etag"))
    head = with_header(head, "etag", quoted(counter.shown(path, bare_etag(*etag))));
  if (body.find("getetag") != std::string::npos) body = count_xml_etags(std::move(body), counter);
  if (status != "204" && status != "304" && method != "HEAD")
    head = with_header(head, "content-length", std::to_string(body.size()));
  return head + body;
}

// A sync-collection REPORT, whole, as a REPORT of a kind no server knows.
std::string unknown_report(const std::string& head, const std::string& body) {
  const std::size_t method_end = head.find(' ');
  if (head.compare(0, method_end, "REPORT") != 0 || body.find("sync-collection") == std::string::npos)
    return head + body;
  const std::string other =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<x:no-such-report xmlns:x=\"urn:example:no-such-report\"/>";
  return with_header(head, "content-length", std::to_string(other.size())) + other;
}

// The client's bytes `in` on `link` as they go to the server: each request
// head, once complete, with its etags mapped back (when they are counted);
// bodies as they are, but for a refused report.
std::string uncount_up(Link& link, std::string_view in, EtagCounter& counter) {
  std::string data = link.request_head + std::string(in);
  link.request_head.clear();
  std::string out;
  std::size_t at = 0;
  while (at < data.size()) {
    if (link.body_left > 0) {
      const std::size_t take = std::min(link.body_left, data.size() - at);
      out.append(data, at, take);
      at += take;
      link.body_left -= take;
      continue;
    }
    const auto head = head_length(std::string_view(data).substr(at));
    if (!head) {
      link.request_head = data.substr(at);
      break;
    }
    const std::string text = data.substr(at, *head);
    const auto length = header_value(text, "content-length");
    const std::size_t body = length ? std::strtoull(length->c_str(), nullptr, 10) : 0;
    if (link.refusing && data.size() - at < *head + body) {
      link.request_head = data.substr(at);  // the whole request is needed
      break;
    }
    at += *head;
    const std::size_t method_end = text.find(' ');
    const std::size_t path_end = text.find(' ', method_end + 1);
    std::string path = text.substr(method_end + 1, path_end - method_end - 1);
    if (const std::size_t host = path.find("://"); host != std::string::npos)
      path.erase(0, path.find('/', host + 3));
    if (link.counting) link.asked.emplace_back(text.substr(0, method_end), path);
    const std::string mapped = link.counting ? uncount_request(text, path, counter) : text;
    if (link.refusing) {
      out += unknown_report(mapped, data.substr(at, body));
      at += body;
    } else {
      out += mapped;
      link.body_left = body;
    }
  }
  return out;
}

// The server's bytes `in` on `link` as they go to the client: each answer,
// once complete (or, with `end`, ended by the connection), with its etags
// counted; interim answers as they are.
std::string count_down(Link& link, std::string_view in, bool end, EtagCounter& counter) {
  link.reply.append(in);
  std::string out;
  while (link.reply.size() > 12) {
    const auto head = head_length(link.reply);
    if (!head) break;
    if (link.reply[9] == '1') {
      out += link.reply.substr(0, *head);
      link.reply.erase(0, *head);
      continue;
    }
    const auto [method, path] =
        link.asked.empty() ? std::pair<std::string, std::string>() : link.asked.front();
    std::optional<std::size_t> length =
        method == "HEAD" ? std::optional<std::size_t>(*head) : complete_answer(link.reply);
    if (!length && end) length = link.reply.size();
    if (!length) break;
    if (!link.asked.empty()) link.asked.pop_front();
    out += count_answer(link.reply.substr(0, *head), link.reply.substr(*head, *length - *head),
                        method, path, counter);
    link.reply.erase(0, *length);
  }
  if (end && !link.reply.empty()) out += std::exchange(link.reply, {});
  return out;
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

struct FaultProxy::Etags {
  EtagCounter counter;
};

FaultProxy::FaultProxy(std::uint16_t target_port, Policy policy)
    : target_port_(target_port), policy_(std::move(policy)), etags_(std::make_unique<Etags>()) {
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

void FaultProxy::count_etags() { counting_ = true; }

void FaultProxy::refuse_sync_collection() { refusing_ = true; }

void FaultProxy::restart_etags(const std::string& href) { etags_->counter.restart(href); }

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
          link->counting = counting_;
          link->refusing = refusing_;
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
        std::string rewritten;
        const bool parsed = link.counting || link.refusing;
        if (parsed) {
          rewritten = uncount_up(link, {buffer, size}, etags_->counter);
          size = rewritten.size();
        }
        const char* data = parsed ? rewritten.data() : buffer;
        if (size == 0) continue;
        if (!link.fault) {
          Policy policy;
          {
            std::lock_guard lock(mutex_);
            policy = policy_;
          }
          if (policy) link.fault = policy(link.index, !link.seen_first, {data, size});
          link.seen_first = true;
          if (link.fault && link.fault->delay.count() > 0)
            link.held_until = Clock::now() + link.fault->delay;
          if (link.fault && link.fault->share && link.fault->direction == Fault::Direction::up)
            link.fault->after_bytes = share_of(request_length({data, size}), *link.fault->share);
        }
        if (link.fault && link.fault->direction == Fault::Direction::up) {
          std::size_t forward = std::min(size, link.fault->after_bytes);
          send_all(link.server, data, forward);
          link.fault->after_bytes -= forward;
          if (link.fault->after_bytes == 0) {
            ++cuts_;
            close_link(link, link.fault->reset);
            continue;
          }
        } else if (!send_all(link.server, data, size)) {
          close_link(link, false);
          continue;
        }
      }
      if (from_server.fd >= 0 && (from_server.revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(link.server, buffer, sizeof buffer, 0);
        const bool cut_in_answer = link.fault && link.fault->share &&
                                   link.fault->direction == Fault::Direction::down;
        std::string rewritten;
        if (link.counting) {
          rewritten = count_down(link, {buffer, n > 0 ? static_cast<std::size_t>(n) : 0}, n <= 0,
                                 etags_->counter);
          send_all(link.client, rewritten.data(), rewritten.size());
          if (n <= 0) close_link(link, false);
          continue;
        }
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
