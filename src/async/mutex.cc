#include "async/mutex.h"

#include "util/exceptions.h"

namespace kithsail::async {

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() noexcept {
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(*this);
}

void AsyncMutex::unlock() noexcept {
  LockAwaiter* next = first_;
  if (!next) {
    locked_ = false;
    return;
  }
  // The mutex stays locked: it now belongs to `next`.
  unlink(*next);
  next->state_ = LockAwaiter::State::granted;
  next->wakeup_.wake(*next->loop_, next->waiter_);
}

void AsyncMutex::enqueue(LockAwaiter& waiter) noexcept {
  waiter.prev_ = last_;
  waiter.next_ = nullptr;
  if (last_)
    last_->next_ = &waiter;
  else
    first_ = &waiter;
  last_ = &waiter;
}

void AsyncMutex::unlink(LockAwaiter& waiter) noexcept {
  (waiter.prev_ ? waiter.prev_->next_ : first_) = waiter.next_;
  (waiter.next_ ? waiter.next_->prev_ : last_) = waiter.prev_;
  waiter.prev_ = waiter.next_ = nullptr;
}

AsyncMutex::LockAwaiter::~LockAwaiter() {
  switch (state_) {
    case State::queued:
      mutex_.unlink(*this);
      break;
    case State::granted:
      // Handed over but its coroutine never ran again: the resumption is
      // withdrawn by wakeup_, the mutex goes to whoever is next.
      wakeup_.withdraw();
      mutex_.unlock();
      break;
    case State::idle:
    case State::taken:
      break;
  }
}

bool AsyncMutex::LockAwaiter::await_ready() noexcept {
  if (mutex_.locked_) return false;
  mutex_.locked_ = true;
  state_ = State::granted;
  return true;
}

void AsyncMutex::LockAwaiter::await_suspend(std::coroutine_handle<> h) {
  loop_ = EventLoop::current();
  if (!loop_) throw InternalError("waiting for a mutex needs a running event loop");
  waiter_ = h;
  state_ = State::queued;
  mutex_.enqueue(*this);
}

}  // namespace kithsail::async
