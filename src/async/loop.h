// The event loop of one command: a ready queue of coroutines to resume and,
// when the queue runs dry, a wait for I/O through the installed reactor.
// One thread; one loop per command, reachable as EventLoop::current() while
// it runs.
#pragma once

#include <coroutine>
#include <deque>
#include <functional>

#include "async/task.h"

namespace kithsail::async {

class EventLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `task` to its end and returns its result (or rethrows its failure).
  // While it runs, current() is this loop.
  template <typename T>
  T run(Task<T> task);

  // Queues a coroutine to be resumed by the loop.
  void schedule(std::coroutine_handle<> h) { ready_.push_back(h); }

  // Something that can wait for outside events (network transfers). `wait`
  // blocks until at least one parked coroutine became ready (and scheduled
  // it), returning false when nothing is parked at all.
  struct Reactor {
    virtual ~Reactor() = default;
    virtual bool wait() = 0;
  };
  // The loop does not own the reactor; it must outlive every run().
  void set_reactor(Reactor* r) { reactor_ = r; }
  Reactor* reactor() const { return reactor_; }

  // The loop running on this thread, or nullptr.
  static EventLoop* current();

  // An awaitable that moves the awaiting coroutine to the back of the queue.
  auto yield() {
    struct Awaiter {
      EventLoop* loop;
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { loop->schedule(h); }
      void await_resume() noexcept {}
    };
    return Awaiter{this};
  }

 private:
  // Drives the queue until `root` is done. Throws InternalError when the
  // root can never finish (nothing ready, nothing parked).
  void drive(std::coroutine_handle<> root);

  std::deque<std::coroutine_handle<>> ready_;
  Reactor* reactor_ = nullptr;
};

template <typename T>
T EventLoop::run(Task<T> task) {
  auto h = task.handle();
  schedule(h);
  drive(h);
  return task.take_result();
}

}  // namespace kithsail::async
