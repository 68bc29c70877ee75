/*
 * Relays TCP connections through a single thread that polls, accepts, reads and writes. Bytes read
 * from one side are queued with a due time half a round trip ahead and sent to the other side once
 * that time has come; an end of stream is delayed the same way. The constructor fills in the state
 * before it starts the thread, and the destructor joins the thread before it closes the
 * descriptors. While the thread runs, only the atomics and the wake pipe pass anything between
 * threads.
 */
#include "latency_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kithsail::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes on their way in one direction: each chunk is due at a time.
struct Flow {
  int from = -1, to = -1;
  std::deque<std::pair<Clock::time_point, std::string>> chunks;
  bool from_closed = false;   // read end saw EOF or an error
  Clock::time_point eof_due;  // when the EOF reaches the other side
  bool shut = false;          // the EOF was passed on
};

struct Link {
  int client = -1, server = -1;
  Clock::time_point open_at;  // data flows only from then on
  Flow up, down;              // client -> server, server -> client
  bool dead = false;
};

void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

struct LatencyProxy::State {
  int listener = -1;
  int wake[2] = {-1, -1};
  std::uint16_t port = 0, backend = 0;
  Clock::duration half;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::list<Link> links;
  std::thread thread;

  void run();
  void accept_all();
  // Reads what `flow.from` has, each chunk due half a round trip later.
  void read_into(Flow& flow, Clock::time_point now);
  void write_due(Flow& flow, Clock::time_point now);
};

void LatencyProxy::State::accept_all() {
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    // The listener is nonblocking, so an empty queue ends the loop here, as does any other error.
    if (c < 0) return;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(backend);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(c);
      close(s);
      continue;
    }
    int one = 1;
    // Without this, Nagle's algorithm could hold back small writes and add a delay beyond the
    // configured one.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nonblocking(c);
    nonblocking(s);
    // Reached only when the backend connection succeeded, so a client dropped above is not
    // counted.
    ++accepted;
    Link& link = links.emplace_back();
    link.client = c;
    link.server = s;
    link.open_at = Clock::now() + 2 * half;
    link.up.from = c;
    link.up.to = s;
    link.down.from = s;
    link.down.to = c;
  }
}

void LatencyProxy::State::read_into(Flow& flow, Clock::time_point now) {
  if (flow.from_closed) return;
  char buf[65536];
  for (;;) {
    ssize_t n = read(flow.from, buf, sizeof buf);
    if (n > 0) {
      // Chunks are appended with a `now` that never goes backwards, so the queue is ordered by due
      // time and looking at its front is enough.
      flow.chunks.emplace_back(now + half, std::string(buf, static_cast<std::size_t>(n)));
      continue;
    }
    // Nothing more to read for the moment; a later round tries again. Zero bytes or any other
    // error ends this direction.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    flow.from_closed = true;
    flow.eof_due = now + half;
    return;
  }
}

void LatencyProxy::State::write_due(Flow& flow, Clock::time_point now) {
  while (!flow.chunks.empty() && flow.chunks.front().first <= now) {
    std::string& data = flow.chunks.front().second;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole process.
    ssize_t n = send(flow.to, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) return;
      // The receiver is gone, so the queued data is dropped and the source is no longer read. If
      // no EOF was seen, eof_due still holds the clock's epoch and the shutdown below follows at
      // once.
      flow.chunks.clear();
      flow.from_closed = true;
      break;
    }
    data.erase(0, static_cast<std::size_t>(n));
    // After a partial send the rest stays at the front, already due, so run() polls for POLLOUT.
    if (!data.empty()) return;
    flow.chunks.pop_front();
  }
  if (flow.chunks.empty() && flow.from_closed && !flow.shut && flow.eof_due <= now) {
    // Closes one direction only, so replies can still flow the other way; run() closes the sockets
    // once both directions are shut.
    shutdown(flow.to, SHUT_WR);
    flow.shut = true;
  }
}

void LatencyProxy::State::run() {
  std::vector<pollfd> fds;
  while (!stop) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    fds.clear();
    fds.push_back({listener, POLLIN, 0});
    fds.push_back({wake[0], POLLIN, 0});
    for (Link& link : links) {
      for (Flow* flow : {&link.up, &link.down}) {
        short events = 0;
        // Only the client's data waits for open_at; the server is read from the start.
        const bool open = flow == &link.down || now >= link.open_at;
        if (!open) next = std::min(next, link.open_at);
        if (open && !flow->from_closed) events |= POLLIN;
        if (!flow->chunks.empty()) {
          if (flow->chunks.front().first <= now)
            fds.push_back({flow->to, POLLOUT, 0});
          else
            next = std::min(next, flow->chunks.front().first);
        } else if (flow->from_closed && !flow->shut) {
          next = std::min(next, flow->eof_due);
        }
        if (events) fds.push_back({flow->from, events, 0});
      }
    }
    // Rounding up keeps poll from waking early and spinning: 0.4 ms becomes 1, not 0. The lower
    // bound of 0 matters because a negative timeout would wait forever.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
    const Clock::time_point after = Clock::now();
    // The poll results are not examined: every descriptor is nonblocking, so each link is simply
    // tried in every round.
    accept_all();
    for (auto it = links.begin(); it != links.end();) {
      Link& link = *it;
      if (after >= link.open_at) read_into(link.up, after);
      read_into(link.down, after);
      write_due(link.up, after);
      write_due(link.down, after);
      if (link.up.shut && link.down.shut) {
        close(link.client);
        close(link.server);
        it = links.erase(it);
      } else {
        ++it;
      }
    }
  }
}

LatencyProxy::LatencyProxy(std::uint16_t backend_port, std::chrono::milliseconds rtt)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.backend = backend_port;
  // Whole milliseconds: an rtt of 50 ms gives 25 each way.
  s.half = rtt / 2;
  s.listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listener < 0 || bind(s.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.listener, 512) != 0 ||
      getsockname(s.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe(s.wake) != 0)
    throw std::runtime_error("latency proxy: cannot listen");
  nonblocking(s.listener);
  // Port 0 in the bind let the kernel choose; getsockname has put the chosen port into addr.
  s.port = ntohs(addr.sin_port);
  s.thread = std::thread([&s] { s.run(); });
}

LatencyProxy::~LatencyProxy() {
  state_->stop = true;
  // Cuts short a poll that could sleep for up to a second. If the write fails, that limit still
  // lets the loop notice `stop`.
  if (write(state_->wake[1], "x", 1) < 0) {
  }
  state_->thread.join();
  for (Link& link : state_->links) {
    close(link.client);
    close(link.server);
  }
  close(state_->listener);
  close(state_->wake[0]);
  close(state_->wake[1]);
}

std::uint16_t LatencyProxy::port() const { return state_->port; }
int LatencyProxy::connections() const { return state_->accepted; }

}  // namespace kithsail::bench
