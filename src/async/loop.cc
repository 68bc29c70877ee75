/*
 * Drives a root coroutine to its end on one thread. Each turn resumes one queued coroutine; only
 * when the queue is empty does it fire due timers, and only when none was due does it block, in
 * the reactor, in poll or in a plain sleep. Descriptor waits park themselves in a table shared
 * with the reactor and leave it on readiness or deadline.
 */
#include "async/loop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

namespace kithsail::async {
namespace {
thread_local EventLoop* current_loop = nullptr;
}

EventLoop* EventLoop::current() { return current_loop; }

EventLoop::Ticket EventLoop::schedule(std::coroutine_handle<> h) {
  ready_.push_back(Entry{++last_ticket_, h});
  return last_ticket_;
}

// Tickets only grow and entries join at the back, so the queue is sorted and can be searched by
// halves. The entry stays with a null handle, which drive() skips. With 5, 6, 7 queued,
// withdrawing 6 blanks it, while 4, already taken, matches nothing.
void EventLoop::unschedule(Ticket ticket) noexcept {
  auto it = std::lower_bound(ready_.begin(), ready_.end(), ticket,
                             [](const Entry& e, Ticket t) { return e.ticket < t; });
  if (it != ready_.end() && it->ticket == ticket) it->handle = nullptr;
}

bool EventLoop::fire_due_timers() {
  bool fired = false;
  // The clock is read once, so an alarm falling due while others ring is left for a later pass.
  auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Alarm* alarm = timers_.begin()->second;
    alarm->disarm();
    alarm->ring();
    fired = true;
  }
  return fired;
}

void EventLoop::parked_descriptors(std::vector<pollfd>& out) const {
  for (const FdWait* wait : parked_fds_) out.push_back(pollfd{wait->fd_, wait->events_, 0});
}

bool EventLoop::poll_descriptors(int timeout_ms) {
  if (parked_fds_.empty()) return false;
  // Waking unparks, so work on a copy of the table.
  std::vector<FdWait*> waits = parked_fds_;
  std::vector<pollfd> fds;
  fds.reserve(waits.size());
  // Filled from the same table in the same order as the copy, so fds[i] belongs to waits[i].
  parked_descriptors(fds);
  int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n < 0) {
    // A signal only cuts the wait short; the loop looks again.
    if (errno == EINTR) return false;
    throw SystemError::from_errno("poll");
  }
  bool woke = false;
  for (std::size_t i = 0; i < fds.size() && n > 0; ++i) {
    if (fds[i].revents == 0) continue;
    waits[i]->wake(true);
    woke = true;
  }
  return woke;
}

bool EventLoop::wake_ready_descriptors() { return poll_descriptors(0); }

void EventLoop::wait_descriptors(std::optional<Clock::duration> timeout) {
  // Without a timeout, -1 lets poll block until a descriptor is ready; 300 microseconds becomes 1
  // ms, and a negative time becomes 0.
  int ms = -1;
  if (timeout) {
    // Rounded up so that a deadline less than a millisecond away is not
    // polled for in a busy loop.
    auto wanted = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
    ms = static_cast<int>(std::clamp<long long>(wanted, 0, INT_MAX));
  }
  poll_descriptors(ms);
}

bool EventLoop::FdWait::await_ready() {
  if (!deadline_ || *deadline_ > Clock::now()) return false;
  pollfd fd{fd_, events_, 0};
  // With the deadline already past, one non-blocking poll decides the result and the coroutine
  // never suspends; a failed poll counts as not ready.
  ready_ = ::poll(&fd, 1, 0) > 0;
  return true;
}

void EventLoop::FdWait::await_suspend(std::coroutine_handle<> h) {
  waiter_ = h;
  loop_.parked_fds_.push_back(this);
  parked_ = true;
  if (deadline_) {
    try {
      arm(*deadline_);
    } catch (...) {
      // Without this, the table would keep a pointer to a wait that the exception is about to end.
      unpark();
      throw;
    }
  }
}

void EventLoop::FdWait::wake(bool ready) noexcept {
  // Leaving both the table and the timers keeps the other cause, deadline or descriptor, from
  // waking the same waiter again.
  unpark();
  disarm();
  ready_ = ready;
  wakeup_.wake(loop_, waiter_);
}

void EventLoop::FdWait::unpark() noexcept {
  if (!parked_) return;
  auto& table = loop_.parked_fds_;
  table.erase(std::find(table.begin(), table.end(), this));
  parked_ = false;
}

void EventLoop::drive(std::coroutine_handle<> root) {
  EventLoop* previous = std::exchange(current_loop, this);
  running_ = true;
  struct Restore {
    EventLoop* loop;
    EventLoop* previous;
    ~Restore() {
      current_loop = previous;
      loop->running_ = false;
    }
  } restore{this, previous};

  while (!root.done()) {
    if (!ready_.empty()) {
      auto h = ready_.front().handle;
      // Removed before resuming, because the coroutine may itself change the queue.
      ready_.pop_front();
      if (h) h.resume();
      continue;
    }
    if (fire_due_timers()) continue;
    std::optional<Clock::duration> timeout;
    if (!timers_.empty())
      timeout = std::max(Clock::duration::zero(), timers_.begin()->first - Clock::now());
    if (reactor_ && reactor_->wait(timeout)) continue;
    if (!parked_fds_.empty()) {
      wait_descriptors(timeout);
      continue;
    }
    // No queued work, timer, descriptor or reactor wait remains, so nothing could ever resume the
    // root.
    if (!timeout) throw InternalError("event loop stalled: the task waits for nothing");
    std::this_thread::sleep_for(*timeout);
  }
}

EventLoop::Timer sleep_for(EventLoop::Clock::duration delay) {
  EventLoop* loop = EventLoop::current();
  if (!loop) throw InternalError("sleep_for needs a running event loop");
  return loop->sleep_for(delay);
}

EventLoop::FdWait readable(int fd, std::optional<EventLoop::Clock::time_point> deadline) {
  EventLoop* loop = EventLoop::current();
  if (!loop) throw InternalError("readable needs a running event loop");
  return loop->readable(fd, deadline);
}

EventLoop::FdWait writable(int fd, std::optional<EventLoop::Clock::time_point> deadline) {
  EventLoop* loop = EventLoop::current();
  if (!loop) throw InternalError("writable needs a running event loop");
  return loop->writable(fd, deadline);
}

}  // namespace kithsail::async
