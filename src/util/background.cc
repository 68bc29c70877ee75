#include "util/background.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kithsail::detail {

struct BackgroundState {
  std::function<void()> work;
  std::exception_ptr error;
  std::mutex lock;
  std::condition_variable ended;
  bool taken = false;  // by the helper or by wait()
  bool done = false;

  // Runs the work unless someone else took it first.
  void run_if_untaken() {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (taken) return;
      taken = true;
    }
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      done = true;
    }
    ended.notify_all();
  }
};

namespace {

// The helper thread and its queue.
class Helper {
 public:
  // False when there is no helper to be had (one processor, no thread).
  bool post(std::shared_ptr<BackgroundState> state) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_) {
      started_ = true;
      if (std::thread::hardware_concurrency() > 1) {
        try {
          std::thread([this] { serve(); }).detach();
          running_ = true;
        } catch (const std::system_error&) {
        }
      }
    }
    if (!running_) return false;
    queue_.push_back(std::move(state));
    posted_.notify_one();
    return true;
  }

 private:
  [[noreturn]] void serve() {
    for (;;) {
      std::shared_ptr<BackgroundState> next;
      {
        std::unique_lock<std::mutex> guard(lock_);
        posted_.wait(guard, [this] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next->run_if_untaken();
    }
  }

  std::mutex lock_;
  std::condition_variable posted_;
  std::deque<std::shared_ptr<BackgroundState>> queue_;
  bool started_ = false;
  bool running_ = false;
};

// Never destroyed: the detached helper may still wait on it at exit.
Helper& helper() {
  static Helper* h = new Helper();
  return *h;
}

}  // namespace

BackgroundWork::BackgroundWork(std::function<void()> work)
    : state_(std::make_shared<BackgroundState>()) {
  state_->work = std::move(work);
  helper().post(state_);
}

BackgroundWork::~BackgroundWork() {
  if (!state_) return;
  // Taken here if the helper has not begun it, so that nothing runs it
  // once the caller's data is gone.
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->taken) {
      state_->taken = true;
      return;
    }
  }
  std::unique_lock<std::mutex> guard(state_->lock);
  state_->ended.wait(guard, [this] { return state_->done; });
}

void BackgroundWork::wait() {
  state_->run_if_untaken();  // the helper never took it, or is not there
  {
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->ended.wait(guard, [this] { return state_->done; });
  }
  if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
}

}  // namespace kithsail::detail
