#include "async/signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "async/gather.h"
#include "async/loop.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::async {
namespace {

// The innermost InterruptSignals of this thread.
thread_local InterruptSignals* active_signals = nullptr;

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the race of interruptible() when the command's work is done.
struct MainEnded {};

Task<void> run_then_end(Task<void> main) {
  co_await std::move(main);
  throw MainEnded{};
}

Task<void> interrupt_on_signal(InterruptSignals& signals) {
  int signo = co_await signals.next();
  log::get("kithsail.cli")->debug("Interrupted by signal {}", signo);
  throw KeyboardInterrupt();
}

}  // namespace

InterruptSignals::InterruptSignals() {
  sigset_t set = interrupt_set();
  if (pthread_sigmask(SIG_BLOCK, &set, &previous_mask_) != 0)
    throw SystemError("Cannot block the interrupt signals");
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    errno = err;
    throw SystemError::from_errno("Cannot read the interrupt signals");
  }
  loop_ = EventLoop::current();
  outer_ = std::exchange(active_signals, this);
}

InterruptSignals::~InterruptSignals() {
  active_signals = outer_;
  ::close(fd_);
  if (!taken_) pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

Task<int> InterruptSignals::next() {
  for (;;) {
    signalfd_siginfo info{};
    ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      taken_ = true;
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(SIGINT, &dfl, nullptr);
      sigaction(SIGTERM, &dfl, nullptr);
      sigset_t set = interrupt_set();
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      co_return static_cast<int>(info.ssi_signo);
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      throw SystemError::from_errno("Cannot read the interrupt signals");
    co_await readable(fd_);
  }
}

Task<void> interruptible(Task<void> main) {
  std::optional<InterruptSignals> signals;
  try {
    signals.emplace();
  } catch (const SystemError& e) {
    log::get("kithsail.cli")->debug("{}", e.what());
  }
  if (!signals) {
    co_await std::move(main);
    co_return;
  }
  std::vector<Task<void>> race;
  race.push_back(run_then_end(std::move(main)));
  race.push_back(interrupt_on_signal(*signals));
  try {
    co_await gather(std::move(race));
  } catch (const MainEnded&) {
  }
}

Task<void> interruption_point() {
  InterruptSignals* signals = active_signals;
  if (!signals || signals->taken_ || signals->loop_ != EventLoop::current()) co_return;
  // One look per few milliseconds: a signal is taken a moment later at
  // most, and a stretch of many small writes does not pay a system call
  // for each (the coarse clock is read without one).
  constexpr std::int64_t kEveryNs = 2'000'000;
  thread_local std::int64_t last_look_ns = 0;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const std::int64_t now_ns = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  if (last_look_ns != 0 && now_ns - last_look_ns < kEveryNs) co_return;
  last_look_ns = now_ns;
  sigset_t pending;
  if (sigpending(&pending) != 0) co_return;
  if (sigismember(&pending, SIGINT) != 1 && sigismember(&pending, SIGTERM) != 1) co_return;
  // The loop's watcher, parked on the same descriptor before us, wakes first
  // and cancels the command's work, this task included.
  co_await readable(signals->fd_);
}

InterruptsDelivered::InterruptsDelivered() {
  sigset_t set = interrupt_set();
  pthread_sigmask(SIG_UNBLOCK, &set, &previous_mask_);
}

InterruptsDelivered::~InterruptsDelivered() {
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace kithsail::async
