// Task<T>: a lazy coroutine that produces a T (or fails with an exception).
// Nothing runs until the task is awaited or handed to the event loop.
// Awaiting runs the task at once, on the awaiter's stack, until it finishes
// or suspends. A task that finishes without suspending hands its result back
// without suspending the awaiter, so any number of sequential awaits costs
// no stack, in every build (not only where the compiler makes symmetric
// transfer a tail call). A task that finishes after a suspension resumes its
// awaiter by symmetric transfer. Nesting awaits costs stack like nesting
// calls does, so recursion depth must stay moderate.
//
// Ownership: a Task owns its coroutine frame. Destroying a Task that has not
// finished destroys the frame, and with it every Task it is awaiting, all the
// way down: that is cancellation. Everything a task holds must therefore be
// released by destructors (see loop.h for what awaiters must do).
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "util/exceptions.h"

namespace kithsail::async {

template <typename T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  // True while the awaiter is inside its first resume of this task: a task
  // that finishes then only returns to it.
  bool starting = false;
  // True once the task has been resumed for the first time (by an await or
  // by Task::start); awaiting it then only waits for its end.
  bool started = false;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& p = h.promise();
      if (p.starting || !p.continuation) return std::noop_coroutine();
      return p.continuation;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using handle_type = std::coroutine_handle<promise_type>;
  using value_type = T;

  Task() = default;
  explicit Task(handle_type h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(h_); }
  bool done() const noexcept { return h_ && h_.done(); }
  // Destroys the frame (cancels the task if it has not finished).
  void reset() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }

  // Awaiting starts the task and resumes the awaiter when it ends; the
  // task's result or failure becomes the result of the co_await. Awaiting
  // an empty task fails with InternalError. The Task must stay alive until
  // the co_await ends (it does when awaited as a temporary).
  auto operator co_await() && noexcept {
    struct Awaiter {
      handle_type h;
      bool await_ready() noexcept { return !h || h.done(); }
      bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
        auto& p = h.promise();
        p.continuation = awaiting;
        if (p.started) return true;  // suspended inside; it resumes us at its end
        p.started = true;
        p.starting = true;
        h.resume();
        p.starting = false;
        return !h.done();
      }
      T await_resume() {
        if (!h) throw InternalError("awaiting an empty task");
        return h.promise().take();
      }
    };
    return Awaiter{h_};
  }

  // Runs the task on the caller's stack until it finishes or first
  // suspends, without anyone waiting for it; true when it has finished (its
  // result is then taken with take_result()). A task that suspended goes on
  // when whatever it waits for resumes it; awaiting it later (once) waits
  // for its end. Only a task never started may be started.
  bool start() {
    if (!h_ || h_.promise().started) throw InternalError("starting a task twice");
    auto& p = h_.promise();
    p.started = true;
    p.starting = true;
    h_.resume();
    p.starting = false;
    return h_.done();
  }

  // For the event loop: the raw handle and the finished result (moved out;
  // InternalError when the task is empty or has not finished).
  handle_type handle() const noexcept { return h_; }
  T take_result() {
    if (!done()) throw InternalError("result taken from an unfinished task");
    return h_.promise().take();
  }

 private:
  handle_type h_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace kithsail::async
