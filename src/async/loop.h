// The event loop of one command: a ready queue of coroutines to resume, a set
// of timers, a table of coroutines parked on file descriptors, and, when
// nothing is ready, one wait for I/O: through the installed reactor, which
// covers the parked descriptors too, or through poll() when the reactor has
// nothing to wait for. One thread; one loop per command, reachable as
// EventLoop::current() while it runs.
//
// Cancellation contract: a coroutine is cancelled by destroying its frame
// while it is suspended. Whatever it is suspended on must let go of it in the
// destructor of the awaiter it waits in: a queued resumption is withdrawn
// (Wakeup does that), a timer is disarmed, a transfer is removed from the
// pool, a parked descriptor is unregistered. A cancelled coroutine is
// therefore never resumed. Destructors run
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
#include <vector>

#include <poll.h>

#include "async/task.h"
#include "util/exceptions.h"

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
    // Returns false at once when no coroutine is parked on the reactor; the
    // loop then waits for its parked descriptors by itself. Otherwise blocks
    // until at least one parked coroutine (its own, or one parked on a
    // descriptor of this loop, see parked_descriptors) has been scheduled,
    // or `timeout` has passed (none: no limit; the reactor may also return
    // earlier), and returns true.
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
  // Timers armed and not yet fired (descriptor deadlines included).
  std::size_t pending_timers() const noexcept { return timers_.size(); }

  // An awaitable that parks the awaiting coroutine until `fd` is readable
  // (or writable), which includes end of file, hang-up and error, or until
  // `deadline` passes. It yields true when the descriptor is ready and
  // false when the deadline passed first. The descriptor must stay open
  // while a coroutine is parked on it. Destroying the parked coroutine
  // unregisters the descriptor.
  class FdWait;
  FdWait readable(int fd, std::optional<Clock::time_point> deadline = std::nullopt);
  FdWait writable(int fd, std::optional<Clock::time_point> deadline = std::nullopt);

  // For reactors: whether coroutines are parked on descriptors; appends one
  // pollfd (fd and events) per parked coroutine to `out`. Waiting on these
  // too lets one blocking call cover the reactor's own sources and the loop's
  // descriptors.
  bool has_parked_descriptors() const noexcept { return !parked_fds_.empty(); }
  void parked_descriptors(std::vector<pollfd>& out) const;
  // Polls the parked descriptors without blocking and schedules the
  // coroutines whose descriptor is ready; returns whether there were any.
  bool wake_ready_descriptors();

 private:
  struct Entry {
    Ticket ticket;
    std::coroutine_handle<> handle;  // null once withdrawn
  };
  class Alarm;
  using Timers = std::multimap<Clock::time_point, Alarm*>;

  // Drives the queue until `root` is done.
  void drive(std::coroutine_handle<> root);
  // Schedules the coroutines of every timer whose deadline has passed;
  // returns whether there were any.
  bool fire_due_timers();
  // Blocks in poll() until a parked descriptor is ready or `timeout` has
  // passed, and schedules the ready ones.
  void wait_descriptors(std::optional<Clock::duration> timeout);
  // Polls the parked descriptors for up to `timeout_ms` (-1: no limit).
  bool poll_descriptors(int timeout_ms);

  // Sorted by ticket: tickets grow and entries leave only at the front.
  std::deque<Entry> ready_;
  Ticket last_ticket_ = 0;
  Timers timers_;
  std::vector<FdWait*> parked_fds_;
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

// A deadline registered with the loop: ring() is called, after the loop has
// disarmed the alarm, once the deadline has passed. Disarmed on destruction.
class EventLoop::Alarm {
 public:
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

 protected:
  explicit Alarm(EventLoop& loop) noexcept : loop_(loop) {}
  ~Alarm() { disarm(); }
  void arm(Clock::time_point deadline) { armed_ = loop_.timers_.emplace(deadline, this); }
  void disarm() noexcept {
    if (armed_) loop_.timers_.erase(*armed_);
    armed_.reset();
  }
  virtual void ring() noexcept = 0;

  EventLoop& loop_;

 private:
  friend class EventLoop;
  std::optional<Timers::iterator> armed_;
};

class EventLoop::Timer : private Alarm {
 public:
  Timer(EventLoop& loop, Clock::time_point deadline) : Alarm(loop), deadline_(deadline) {}

  bool await_ready() const noexcept { return deadline_ <= Clock::now(); }
  void await_suspend(std::coroutine_handle<> h) {
    waiter_ = h;
    arm(deadline_);
  }
  void await_resume() const noexcept {}

 private:
  void ring() noexcept override { wakeup_.wake(loop_, waiter_); }

  Clock::time_point deadline_;
  std::coroutine_handle<> waiter_;
  Wakeup wakeup_;
};

class EventLoop::FdWait : private Alarm {
 public:
  FdWait(EventLoop& loop, int fd, short events, std::optional<Clock::time_point> deadline) noexcept
      : Alarm(loop), fd_(fd), events_(events), deadline_(deadline) {}
  ~FdWait() { unpark(); }

  // Does not suspend once the deadline has passed; the result is then
  // whether the descriptor is ready at that moment.
  bool await_ready();
  void await_suspend(std::coroutine_handle<> h);
  bool await_resume() const noexcept { return ready_; }

 private:
  friend class EventLoop;
  void ring() noexcept override { wake(false); }
  // Unparks and schedules the coroutine with the given outcome.
  void wake(bool ready) noexcept;
  void unpark() noexcept;

  int fd_;
  short events_;
  std::optional<Clock::time_point> deadline_;
  std::coroutine_handle<> waiter_;
  bool parked_ = false;
  bool ready_ = false;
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

inline EventLoop::FdWait EventLoop::readable(int fd, std::optional<Clock::time_point> deadline) {
  return FdWait(*this, fd, POLLIN, deadline);
}

inline EventLoop::FdWait EventLoop::writable(int fd, std::optional<Clock::time_point> deadline) {
  return FdWait(*this, fd, POLLOUT, deadline);
}

// sleep_for on the running loop; fails with InternalError outside a loop.
EventLoop::Timer sleep_for(EventLoop::Clock::duration delay);
// readable and writable on the running loop; fail with InternalError outside
// a loop.
EventLoop::FdWait readable(int fd, std::optional<EventLoop::Clock::time_point> deadline = std::nullopt);
EventLoop::FdWait writable(int fd, std::optional<EventLoop::Clock::time_point> deadline = std::nullopt);

// Runs `task` to its end on a private loop of its own and returns its result
// (or rethrows its failure): for callers that are not coroutines. It blocks
// the thread, and with it any loop already running there, until the task
// ends. The task must not wait for what only another loop brings about (a
// mutex held by a parked task, a transfer of a pool): the private loop then
// stalls and fails with InternalError.
template <typename T>
T block_on(Task<T> task);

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

template <typename T>
T block_on(Task<T> task) {
  EventLoop loop;
  return loop.run(std::move(task));
}

}  // namespace kithsail::async
