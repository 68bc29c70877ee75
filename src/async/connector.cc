#include "async/connector.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace kithsail::async {
namespace {

// How long one wait without a deadline blocks before the loop looks again.
constexpr long IDLE_POLL_MS = 10'000;

void check(CURLMcode code, const char* what) {
  if (code != CURLM_OK)
    throw InternalError(std::string(what) + ": " + curl_multi_strerror(code));
}

void global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    throw InternalError(std::string("curl_global_init: ") + curl_easy_strerror(code));
}

}  // namespace

Connector::Connector(EventLoop& loop, long max_host_connections)
    : loop_(loop),
      max_host_connections_(max_host_connections),
      host_connections_(std::min(max_host_connections, INITIAL_HOST_CONNECTIONS)) {
  loop_.set_reactor(this);
}

void Connector::open() {
  global_init();
  CURLM* multi = curl_multi_init();
  if (!multi) throw InternalError("curl_multi_init failed");
  CURLMcode code = curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, host_connections_);
  if (code != CURLM_OK) {
    curl_multi_cleanup(multi);
    check(code, "CURLMOPT_MAX_HOST_CONNECTIONS");
  }
  multi_ = multi;
}

Connector::~Connector() {
  close();
  if (loop_.reactor() == this) loop_.set_reactor(nullptr);
}

Connector::Transfer Connector::perform(CURL* easy) noexcept { return Transfer(*this, easy); }

void Connector::close() noexcept {
  closed_ = true;
  if (!multi_) return;
  for (auto& [easy, transfer] : active_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->state_ = Transfer::State::closed;
    transfer->wakeup_.wake(loop_, transfer->waiter_);
  }
  active_.clear();
  curl_multi_cleanup(std::exchange(multi_, nullptr));
}

void Connector::add(Transfer& transfer) {
  if (closed()) throw InternalError("connection pool closed");
  if (!multi_) open();
  check(curl_multi_add_handle(multi_, transfer.easy_), "curl_multi_add_handle");
  active_.emplace(transfer.easy_, &transfer);
  transfer.state_ = Transfer::State::running;
}

void Connector::remove(Transfer& transfer) noexcept {
  curl_multi_remove_handle(multi_, transfer.easy_);
  active_.erase(transfer.easy_);
}

bool Connector::collect() {
  int running = 0;
  check(curl_multi_perform(multi_, &running), "curl_multi_perform");
  bool ended = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURLcode result = msg->data.result;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    Transfer& transfer = *it->second;
    remove(transfer);
    if (result == CURLE_OK) adapt(msg->easy_handle);
    transfer.result_ = result;
    transfer.state_ = Transfer::State::ended;
    transfer.wakeup_.wake(loop_, transfer.waiter_);
    ended = true;
  }
  return ended;
}

void Connector::adapt(CURL* easy) noexcept {
  long connects = 0;
  curl_off_t resolved_us = 0, connected_us = 0;
  if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK) return;
  // Both times count from the transfer's start, which includes its wait
  // for a free connection; their difference is the connect alone.
  if (connects > 0 &&
      curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &resolved_us) == CURLE_OK &&
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_us) == CURLE_OK &&
      connected_us - resolved_us >= SLOW_CONNECT_US) {
    // The kernel retries a dropped connection attempt after a second: the
    // server's queue of waiting connections overflowed. Back to the start.
    narrow();
    return;
  }
  widen();
}

void Connector::narrow() noexcept {
  const long initial = std::min(max_host_connections_, INITIAL_HOST_CONNECTIONS);
  if (host_connections_ <= initial) return;
  if (curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, initial) == CURLM_OK)
    host_connections_ = initial;
}

void Connector::widen() noexcept {
  if (host_connections_ >= max_host_connections_) return;
  // A failure leaves the narrower limit in place, which is still correct.
  if (curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, host_connections_ + 1) == CURLM_OK)
    ++host_connections_;
}

bool Connector::wait(std::optional<EventLoop::Clock::duration> timeout) {
  if (active_.empty()) return false;
  if (collect()) {
    // Transfers ending in a row must not keep descriptors waiting.
    if (loop_.has_parked_descriptors()) loop_.wake_ready_descriptors();
    return true;
  }
  long ms = IDLE_POLL_MS;
  if (timeout) {
    // Round up so that a deadline less than a millisecond away is not polled
    // for in a busy loop.
    auto wanted = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
    ms = std::clamp<long long>(wanted, 0, INT_MAX);
  }
  // The loop's parked descriptors join curl's sockets in the one poll. curl
  // reports only some conditions in revents (not hang-up or error alone), so
  // their readiness is taken from a poll of the loop's own afterwards.
  std::vector<pollfd> parked;
  loop_.parked_descriptors(parked);
  std::vector<curl_waitfd> extra;
  extra.reserve(parked.size());
  for (const pollfd& p : parked) {
    short events = (p.events & POLLIN ? CURL_WAIT_POLLIN : 0) | (p.events & POLLOUT ? CURL_WAIT_POLLOUT : 0);
    extra.push_back(curl_waitfd{p.fd, events, 0});
  }
  check(curl_multi_poll(multi_, extra.data(), static_cast<unsigned>(extra.size()), static_cast<int>(ms), nullptr),
        "curl_multi_poll");
  if (!parked.empty()) loop_.wake_ready_descriptors();
  collect();
  return true;
}

Connector::Transfer::~Transfer() {
  if (state_ == State::running) connector_.remove(*this);
}

void Connector::Transfer::await_suspend(std::coroutine_handle<> h) {
  waiter_ = h;
  connector_.add(*this);
}

CURLcode Connector::Transfer::await_resume() const {
  if (state_ == State::closed) throw InternalError("connection pool closed");
  return result_;
}

}  // namespace kithsail::async
