#include "async/loop.h"

#include <algorithm>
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

void EventLoop::unschedule(Ticket ticket) noexcept {
  auto it = std::lower_bound(ready_.begin(), ready_.end(), ticket,
                             [](const Entry& e, Ticket t) { return e.ticket < t; });
  if (it != ready_.end() && it->ticket == ticket) it->handle = nullptr;
}

bool EventLoop::fire_due_timers() {
  bool fired = false;
  auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Timer* timer = timers_.begin()->second;
    timer->disarm();
    timer->wakeup_.wake(*this, timer->waiter_);
    fired = true;
  }
  return fired;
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
      ready_.pop_front();
      if (h) h.resume();
      continue;
    }
    if (fire_due_timers()) continue;
    std::optional<Clock::duration> timeout;
    if (!timers_.empty())
      timeout = std::max(Clock::duration::zero(), timers_.begin()->first - Clock::now());
    if (reactor_ && reactor_->wait(timeout)) continue;
    if (!timeout) throw InternalError("event loop stalled: the task waits for nothing");
    std::this_thread::sleep_for(*timeout);
  }
}

EventLoop::Timer sleep_for(EventLoop::Clock::duration delay) {
  EventLoop* loop = EventLoop::current();
  if (!loop) throw InternalError("sleep_for needs a running event loop");
  return loop->sleep_for(delay);
}

}  // namespace kithsail::async
