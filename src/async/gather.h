// gather: runs a list of tasks concurrently on the running event loop and
// stops the rest at the first failure. This is how a command runs its jobs
// side by side: all succeed, or the first failure ends them all.
//
// Contract of gather(tasks), once awaited:
// - every task is started in list order through the loop's queue; each runs
//   until it suspends, so the tasks interleave wherever they wait;
// - on success the results come back in list order;
// - the first task to fail ends the gather: every other task is cancelled
//   (its frame destroyed, releasing what it held), tasks not yet started
//   never start, and the failure is rethrown;
// - cancelling the gather itself (destroying its frame) cancels every task
//   of the list in the same way.
// Must be awaited inside EventLoop::run(); otherwise it fails with
// InternalError.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "async/loop.h"
#include "async/task.h"

namespace kithsail::async {

template <typename T>
Task<std::vector<T>> gather(std::vector<Task<T>> tasks);
Task<void> gather(std::vector<Task<void>> tasks);

namespace detail {

// The tasks of one gather while they run: each is driven by a small child
// coroutine that reports its end to the group. The group owns the children;
// destroying it cancels those still running.
class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() { cancel(); }

  // Adds a task; it starts when the group is awaited.
  void add(Task<void> task) { pending_.push_back(std::move(task)); }

  // Awaitable: starts every added task and resumes the awaiter when all have
  // ended, or when the first fails (then cancels the rest and rethrows).
  auto wait() noexcept {
    struct Awaiter {
      Group& group;
      bool await_ready() const noexcept { return group.pending_.empty() && group.running_ == 0; }
      void await_suspend(std::coroutine_handle<> h) { group.start(h); }
      void await_resume() {
        if (group.error_) {
          group.cancel();
          std::rethrow_exception(group.error_);
        }
      }
    };
    return Awaiter{*this};
  }

  // Destroys every child still running, withdrawing the queued starts of
  // those that have not started.
  void cancel() noexcept;

 private:
  struct Child;
  struct Slot {
    std::coroutine_handle<> frame;  // null once the child has ended
    EventLoop::Ticket start = 0;
  };

  void start(std::coroutine_handle<> waiter);
  // Records the end of child `index`; returns the coroutine to continue
  // with: the waiter once the gather is decided, else nothing.
  std::coroutine_handle<> child_ended(std::size_t index, std::exception_ptr error) noexcept;
  static Child drive(Group& group, std::size_t index, Task<void> task);

  std::vector<Task<void>> pending_;
  std::vector<Slot> children_;
  EventLoop* loop_ = nullptr;
  std::size_t running_ = 0;
  std::exception_ptr error_;
  std::coroutine_handle<> waiter_;
};

template <typename T>
Task<void> store_result(Task<T> task, std::optional<T>& slot) {
  slot.emplace(co_await std::move(task));
}

}  // namespace detail

template <typename T>
Task<std::vector<T>> gather(std::vector<Task<T>> tasks) {
  std::vector<std::optional<T>> results(tasks.size());
  {
    detail::Group group;
    for (std::size_t i = 0; i < tasks.size(); ++i)
      group.add(detail::store_result(std::move(tasks[i]), results[i]));
    tasks.clear();
    co_await group.wait();
  }
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace kithsail::async
