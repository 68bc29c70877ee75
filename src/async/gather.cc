/*
 * Runs a group of tasks side by side on the current event loop. Each task is wrapped in a child
 * coroutine that starts suspended and is queued on the loop. When it finishes, its final awaiter
 * frees the frame and reports to the group, which passes control straight to the waiting coroutine
 * once an error arrives or the running count reaches zero.
 */
#include "async/gather.h"

namespace kithsail::async {
namespace detail {

// The coroutine that drives one task of a group: it awaits the task, and at
// its end reports to the group and destroys its own frame (releasing the
// task's frame at once rather than when the whole group ends).
struct Group::Child {
  struct promise_type {
    Group& group;
    std::size_t index;
    std::exception_ptr error;

    promise_type(Group& g, std::size_t i, Task<void>&) : group(g), index(i) {}
    Child get_return_object() noexcept {
      return Child{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() const noexcept { return false; }
      // The promise lives inside the frame, so group, index and error are moved to locals before
      // destroy(); nothing in the frame, this awaiter included, may be touched afterwards.
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        Group& group = h.promise().group;
        std::size_t index = h.promise().index;
        std::exception_ptr error = std::move(h.promise().error);
        h.destroy();
        return group.child_ended(index, std::move(error));
      }
      void await_resume() const noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };
  std::coroutine_handle<promise_type> frame;
};

Group::Child Group::drive(Group&, std::size_t, Task<void> task) { co_await std::move(task); }

void Group::start(std::coroutine_handle<> waiter) {
  loop_ = EventLoop::current();
  if (!loop_) throw InternalError("gather needs a running event loop");
  waiter_ = waiter;
  children_.reserve(children_.size() + pending_.size());
  for (auto& task : pending_) {
    std::size_t index = children_.size();
    auto frame = drive(*this, index, std::move(task)).frame;
    children_.push_back(Slot{frame, loop_->schedule(frame)});
    ++running_;
  }
  pending_.clear();
}

std::coroutine_handle<> Group::child_ended(std::size_t index, std::exception_ptr error) noexcept {
  children_[index].frame = nullptr;
  --running_;
  if (error && !error_) error_ = std::move(error);
  // Taking waiter_ out ensures it is resumed only once: if one of three running tasks fails, the
  // waiter continues with running_ at 2.
  if ((error_ || running_ == 0) && waiter_) return std::exchange(waiter_, nullptr);
  return std::noop_coroutine();
}

void Group::cancel() noexcept {
  pending_.clear();
  for (auto& child : children_) {
    if (!child.frame) continue;
    // The queue may still hold this frame's handle, so it is withdrawn first; otherwise the loop
    // would resume a destroyed coroutine.
    loop_->unschedule(child.start);
    std::exchange(child.frame, nullptr).destroy();
  }
  running_ = 0;
  waiter_ = nullptr;
}

}  // namespace detail

Task<void> gather(std::vector<Task<void>> tasks) {
  detail::Group group;
  for (auto& task : tasks) group.add(std::move(task));
  tasks.clear();
  co_await group.wait();
}

}  // namespace kithsail::async
