#include "async/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "async/gather.h"
#include "async/loop.h"
#include "util/exceptions.h"
#include "util/process.h"

namespace kithsail::async {
namespace {

// Owns one file descriptor; movable, closes on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe; the end kithsail keeps is made non-blocking.
void make_pipe(OwnedFd& read_end, OwnedFd& write_end, bool parent_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SystemError::from_errno("Cannot create a pipe");
  read_end = OwnedFd(fds[0]);
  write_end = OwnedFd(fds[1]);
  int kept = parent_reads ? fds[0] : fds[1];
  ::fcntl(kept, F_SETFL, ::fcntl(kept, F_GETFL) | O_NONBLOCK);
}

SystemError talk_error(const std::string& program, int err) {
  return SystemError(fmt::format("Cannot talk to {}: {}", kithsail::quoted(program), std::strerror(err)),
                     err);
}

// A started program until it is reaped. Destroying it before then stops the
// program (SIGTERM, SIGKILL after KILL_GRACE) and reaps it, so no zombie is
// left behind by a failure or a cancellation.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {
    // A pidfd turns readable when the program ends. Without one (old
    // kernels) the end is found by polling waitpid.
    pidfd_ = OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) stop();
  }

  // Waits for the program to end, reaps it and returns its status as
  // ProcessResult::status has it.
  Task<int> wait() {
    if (pidfd_) {
      co_await readable(pidfd_.get());
    } else {
      auto step = std::chrono::milliseconds(1);
      while (!ended()) {
        co_await sleep_for(step);
        step = std::min(step * 2, std::chrono::milliseconds(100));
      }
    }
    reaped_ = true;  // reaped below, or no longer ours to signal if that fails
    co_return *reap_process(pid_, true);
  }

 private:
  bool ended() const {
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by reap_process.
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid_;
  }

  void stop() noexcept {
    ::kill(pid_, SIGTERM);
    if (!wait_briefly()) ::kill(pid_, SIGKILL);
    try {
      reap_process(pid_, true);
    } catch (...) {
      // Nothing left to reap.
    }
    reaped_ = true;
  }

  // Whether the program ends within KILL_GRACE.
  bool wait_briefly() const noexcept {
    if (pidfd_) {
      pollfd fd{pidfd_.get(), POLLIN, 0};
      auto deadline = std::chrono::steady_clock::now() + KILL_GRACE;
      for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int r = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
      }
    }
    constexpr auto step = std::chrono::milliseconds(10);
    for (auto waited = std::chrono::milliseconds(0); waited < KILL_GRACE; waited += step) {
      if (ended()) return true;
      timespec pause{0, std::chrono::nanoseconds(step).count()};
      ::nanosleep(&pause, nullptr);
    }
    return ended();
  }

  pid_t pid_;
  OwnedFd pidfd_;
  bool reaped_ = false;
};

// Writes all of `data` to `fd`, then closes it. A program that closes its
// input early just gets no more.
Task<void> feed(OwnedFd fd, std::string data, std::string program) {
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t w;
    int err;
    {
      SigpipeBlock sigpipe;
      w = ::write(fd.get(), rest.data(), rest.size());
      err = errno;
    }
    if (w >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(w));
    } else if (err == EAGAIN) {
      co_await writable(fd.get());
    } else if (err == EPIPE) {
      break;
    } else if (err != EINTR) {
      throw talk_error(program, err);
    }
  }
}

// Reads `fd` to its end into `out`.
Task<void> drain(OwnedFd fd, std::string& out, std::string program) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r > 0) {
      out.append(buf, static_cast<std::size_t>(r));
    } else if (r == 0) {
      co_return;
    } else if (errno == EAGAIN) {
      co_await readable(fd.get());
    } else if (errno != EINTR) {
      throw talk_error(program, errno);
    }
  }
}

}  // namespace

Task<ProcessResult> run_process(std::vector<std::string> argv, ProcessOptions options) {
  if (!EventLoop::current()) throw InternalError("run_process needs a running event loop");
  OwnedFd in_child, in_parent, out_parent, out_child, err_parent, err_child;
  if (options.input) make_pipe(in_child, in_parent, false);
  if (options.capture_stdout) make_pipe(out_parent, out_child, true);
  if (options.capture_stderr) make_pipe(err_parent, err_child, true);

  SpawnSetup setup;
  setup.stdin_fd = in_child.get();
  setup.stdout_fd = out_child.get();
  setup.stderr_fd = err_child.get();
  setup.stderr_null = options.discard_stderr && !options.capture_stderr;
  setup.env = &options.env;
  Child child(spawn_process(argv, setup));
  in_child.reset();
  out_child.reset();
  err_child.reset();

  ProcessResult result;
  std::vector<Task<void>> streams;
  if (in_parent) streams.push_back(feed(std::move(in_parent), std::move(*options.input), argv[0]));
  if (out_parent) streams.push_back(drain(std::move(out_parent), result.output, argv[0]));
  if (err_parent) streams.push_back(drain(std::move(err_parent), result.errors, argv[0]));
  co_await gather(std::move(streams));
  result.status = co_await child.wait();
  co_return result;
}

ProcessResult run_process_blocking(std::vector<std::string> argv, ProcessOptions options) {
  if (EventLoop::current())
    throw InternalError("run_process_blocking called from a task: it would stall the event loop");
  return block_on(run_process(std::move(argv), std::move(options)));
}

}  // namespace kithsail::async
