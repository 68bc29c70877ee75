// AsyncMutex: mutual exclusion between coroutines of one event loop, for
// work that must not interleave at its waits (one token refresh at a time,
// one fetch of a value at a time). SingleFlight builds on it: callers that
// arrive while a computation runs share its outcome instead of repeating it.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "async/loop.h"
#include "async/task.h"

namespace kithsail::async {

// Contract:
// - `auto guard = co_await mutex.lock();` returns once the caller holds the
//   mutex; the guard releases it when destroyed (or on unlock()).
// - A free mutex is taken without suspending; a held one parks the caller.
//   Waiters get the mutex in the order they asked for it: release hands it
//   straight to the first waiter and queues that waiter on the loop, so no
//   coroutine that asks later can take it in between.
// - Cancellation: a waiter destroyed while parked leaves the queue and is
//   never resumed; one destroyed after the mutex was handed to it and before
//   it ran passes the mutex on to the next waiter.
// - Waiting needs a running event loop (InternalError otherwise). The mutex
//   must outlive every guard and every waiter; it is not reentrant (a holder
//   that locks again waits for itself forever).
class AsyncMutex {
 public:
  class Guard;
  class LockAwaiter;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Awaitable yielding a Guard.
  [[nodiscard]] LockAwaiter lock() noexcept;
  // Takes the mutex when it is free and nobody waits; an empty result
  // otherwise.
  [[nodiscard]] std::optional<Guard> try_lock() noexcept;

  bool locked() const noexcept { return locked_; }

 private:
  friend class Guard;
  friend class LockAwaiter;
  // Releases the mutex, or hands it to the first waiter.
  void unlock() noexcept;
  void enqueue(LockAwaiter& waiter) noexcept;
  void unlink(LockAwaiter& waiter) noexcept;

  bool locked_ = false;
  LockAwaiter* first_ = nullptr;
  LockAwaiter* last_ = nullptr;
};

// Ownership of a held AsyncMutex; movable, releases on destruction.
class [[nodiscard]] AsyncMutex::Guard {
 public:
  Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  Guard& operator=(Guard&& o) noexcept {
    if (this != &o) {
      unlock();
      mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { unlock(); }

  // Releases the mutex early; no effect when already released.
  void unlock() noexcept {
    if (mutex_) std::exchange(mutex_, nullptr)->unlock();
  }
  bool owns_lock() const noexcept { return mutex_ != nullptr; }

 private:
  friend class AsyncMutex;
  friend class LockAwaiter;
  explicit Guard(AsyncMutex& m) noexcept : mutex_(&m) {}
  AsyncMutex* mutex_;
};

class AsyncMutex::LockAwaiter {
 public:
  LockAwaiter(const LockAwaiter&) = delete;
  LockAwaiter& operator=(const LockAwaiter&) = delete;
  // Leaves the queue, or passes on a mutex handed over but never taken.
  ~LockAwaiter();

  bool await_ready() noexcept;
  void await_suspend(std::coroutine_handle<> h);
  Guard await_resume() noexcept {
    state_ = State::taken;
    return Guard(mutex_);
  }

 private:
  friend class AsyncMutex;
  explicit LockAwaiter(AsyncMutex& m) noexcept : mutex_(m) {}

  enum class State { idle, queued, granted, taken };
  AsyncMutex& mutex_;
  State state_ = State::idle;
  EventLoop* loop_ = nullptr;
  std::coroutine_handle<> waiter_;
  LockAwaiter* next_ = nullptr;
  LockAwaiter* prev_ = nullptr;
  Wakeup wakeup_;
};

inline AsyncMutex::LockAwaiter AsyncMutex::lock() noexcept { return LockAwaiter(*this); }

// SingleFlight<T>: at most one computation of a T at a time. A caller that
// had to wait while another caller's computation ran gets that computation's
// outcome (its value, or its failure rethrown) without computing again; a
// caller that finds nothing running computes. When the computing caller is
// cancelled, the next waiter computes in its place. T must be copyable.
template <typename T>
class SingleFlight {
 public:
  // `make` is called (and its task awaited) only by the caller that computes.
  template <typename F>
  Task<T> run(F make) {
    auto seen = finished_;
    auto guard = co_await mutex_.lock();
    if (finished_ != seen) {
      if (error_) std::rethrow_exception(error_);
      co_return *value_;
    }
    try {
      value_.emplace(co_await make());
      error_ = nullptr;
    } catch (...) {
      value_.reset();
      error_ = std::current_exception();
    }
    ++finished_;
    if (error_) std::rethrow_exception(error_);
    co_return *value_;
  }

  // True while a computation runs or callers wait for one.
  bool busy() const noexcept { return mutex_.locked(); }

 private:
  AsyncMutex mutex_;
  unsigned long long finished_ = 0;
  std::optional<T> value_;
  std::exception_ptr error_;
};

}  // namespace kithsail::async
