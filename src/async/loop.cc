#include "async/loop.h"

#include "exceptions.h"

namespace kithsail::async {
namespace {
thread_local EventLoop* current_loop = nullptr;
}

EventLoop* EventLoop::current() { return current_loop; }

void EventLoop::drive(std::coroutine_handle<> root) {
  EventLoop* previous = std::exchange(current_loop, this);
  struct Restore {
    EventLoop* previous;
    ~Restore() { current_loop = previous; }
  } restore{previous};
  while (!root.done()) {
    if (ready_.empty()) {
      if (!reactor_ || !reactor_->wait())
        throw InternalError("event loop stalled: the task waits for nothing");
      continue;
    }
    auto h = ready_.front();
    ready_.pop_front();
    h.resume();
  }
}

}  // namespace kithsail::async
