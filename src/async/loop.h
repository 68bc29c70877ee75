// The event loop of one command: a ready queue of coroutines to resume, a set
// of timers, and, when nothing is ready, a wait for I/O through the installed
// reactor. One thread; one loop per command, reachable as EventLoop::current()
// while it runs.
//
// Cancellation contract: a coroutine is cancelled by destroying its frame
// while it is suspended. Whatever it is suspended on must let go of it in the
// destructor of the awaiter it waits in: a queued resumption is withdrawn
// (Wakeup does that), a timer is disarmed, a transfer is removed from the
// pool. A cancelled coroutine is therefore never resumed. Destructors run
// during cancellation must not throw. Every task that ran on a loop must be
// finished or destroyed before the loop is destroyed.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "async/task.h"
#include "exceptions.h"

namespace kithsail::async {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Names one queued resumption; 0 is never issued.
  using Ticket = std::uint64_t;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `task` to its end and returns its result (or rethrows its failure).
  // While it runs, current() is this loop. Not reentrant: calling run() from
  // inside a task of the same loop fails with InternalError. Throws
  // InternalError when the task can never finish (it waits for nothing).
  template <typename T>
  T run(Task<T> task);

  // Queues `h` to be resumed after everything queued before it. The ticket
  // withdraws the resumption (unschedule) should `h` be destroyed first.
  Ticket schedule(std::coroutine_handle<> h);
  // Withdraws a queued resumption so that it never happens. No effect when
  // the ticket already ran, was withdrawn, or is 0.
  void unschedule(Ticket ticket) noexcept;

  // Something that can wait for outside events (network transfers).
  struct Reactor {
    virtual ~Reactor() = default;
    // Returns false at once when no coroutine is parked on the reactor.
    // Otherwise blocks until at least one parked coroutine has been
    // scheduled, or `timeout` has passed (none: no limit; the reactor may
    // also return earlier), and returns true.
    virtual bool wait(std::optional<Clock::duration> timeout) = 0;
  };
  // The loop does not own the reactor; it must outlive every run().
  void set_reactor(Reactor* r) { reactor_ = r; }
  Reactor* reactor() const { return reactor_; }

  // The loop running on this thread, or nullptr.
  static EventLoop* current();

  // An awaitable that moves the awaiting coroutine to the back of the queue.
  auto yield();

  // An awaitable that resumes the awaiting coroutine once `deadline` (or
  // `delay` from now) has passed; it does not suspend when that is already
  // so. Destroying the suspended coroutine disarms the timer.
  class Timer;
  Timer sleep_until(Clock::time_point deadline);
  Timer sleep_for(Clock::duration delay);
  // Timers armed and not yet fired.
  std::size_t pending_timers() const noexcept { return timers_.size(); }

 private:
  struct Entry {
    Ticket ticket;
    std::coroutine_handle<> handle;  // null once withdrawn
  };
  using Timers = std::multimap<Clock::time_point, Timer*>;

  // Drives the queue until `root` is done.
  void drive(std::coroutine_handle<> root);
  // Schedules the coroutines of every timer whose deadline has passed;
  // returns whether there were any.
  bool fire_due_timers();

  // Sorted by ticket: tickets grow and entries leave only at the front.
  std::deque<Entry> ready_;
  Ticket last_ticket_ = 0;
  Timers timers_;
  Reactor* reactor_ = nullptr;
  bool running_ = false;
};

// The pending resumption of one parked coroutine, held by the awaiter the
// coroutine is suspended in. Its destructor withdraws a resumption that has
// not run yet, so a coroutine destroyed after being woken and before being
// resumed is never resumed. The loop named in wake() must outlive it.
class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() { withdraw(); }

  // Queues `h` on `loop`, replacing a resumption queued earlier by this.
  void wake(EventLoop& loop, std::coroutine_handle<> h) {
    withdraw();
    ticket_ = loop.schedule(h);
    loop_ = &loop;
  }
  void withdraw() noexcept {
    if (loop_) loop_->unschedule(ticket_);
    loop_ = nullptr;
  }

 private:
  EventLoop* loop_ = nullptr;
  EventLoop::Ticket ticket_ = 0;
};

class EventLoop::Timer {
 public:
  Timer(EventLoop& loop, Clock::time_point deadline) : loop_(loop), deadline_(deadline) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { disarm(); }

  bool await_ready() const noexcept { return deadline_ <= Clock::now(); }
  void await_suspend(std::coroutine_handle<> h) {
    waiter_ = h;
    armed_ = loop_.timers_.emplace(deadline_, this);
  }
  void await_resume() const noexcept {}

 private:
  friend class EventLoop;
  void disarm() noexcept {
    if (armed_) loop_.timers_.erase(*armed_);
    armed_.reset();
  }

  EventLoop& loop_;
  Clock::time_point deadline_;
  std::coroutine_handle<> waiter_;
  std::optional<Timers::iterator> armed_;
  Wakeup wakeup_;
};

inline auto EventLoop::yield() {
  struct Awaiter {
    EventLoop& loop;
    Wakeup wakeup;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { wakeup.wake(loop, h); }
    void await_resume() const noexcept {}
  };
  return Awaiter{*this, {}};
}

inline EventLoop::Timer EventLoop::sleep_until(Clock::time_point deadline) {
  return Timer(*this, deadline);
}

inline EventLoop::Timer EventLoop::sleep_for(Clock::duration delay) {
  return Timer(*this, Clock::now() + delay);
}

// sleep_for on the running loop; fails with InternalError outside a loop.
EventLoop::Timer sleep_for(EventLoop::Clock::duration delay);

template <typename T>
T EventLoop::run(Task<T> task) {
  if (!task.valid()) throw InternalError("event loop asked to run an empty task");
  if (running_) throw InternalError("event loop is already running");
  auto h = task.handle();
  Ticket ticket = schedule(h);
  try {
    drive(h);
  } catch (...) {
    unschedule(ticket);
    throw;
  }
  return task.take_result();
}

}  // namespace kithsail::async
