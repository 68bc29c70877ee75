/*
 * Starts the binary under test with fork and exec and gathers what it does, in three ways: with
 * pipes on its standard streams, with a pseudo-terminal on standard error, or in the background
 * with its output going to a file. Each way sends the child through exec_child and turns its wait
 * status into a single number with exit_status. A background child is reaped once, and the stored
 * status then tells later calls not to wait for that pid again.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kithsail::testing {
namespace {

// Both ends are close-on-exec, so the program keeps only the copies that dup2 makes. An end set to
// -1 counts as closed, which lets close_end and the destructor follow an earlier close_end.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

// In the forked child: puts `in`, `out` and `err` on 0-2 (and the extra
// descriptors of `options`), unblocks every signal, applies the environment
// and directory, and runs the binary. Never returns.
[[noreturn]] void exec_child(const RunOptions& options, int in, int out, int err) {
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  for (const auto& [target, source] : options.fds) dup2(source, target);  // clears close-on-exec
  // The signal mask survives fork and exec, so a signal blocked in the test would stay blocked in
  // the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const auto& [name, value] : options.env)
    value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.argv0.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(options.binary.c_str(), argv.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from the
  // test process.
  _exit(127);
}

// A program that exits with 3 gives 3; one ended by SIGKILL, signal 9, gives 128 + 9 = 137.
int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

int wait_for_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_status(status);
}

}  // namespace

RunResult run_kithsail(const RunOptions& options) {
  signal(SIGPIPE, SIG_IGN);  // a child that ignores its input must not kill the test
  Pipe in, out, err;
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0)
    exec_child(options, options.stdin_text ? in.fd[0] : open("/dev/null", O_RDONLY), out.fd[1],
               err.fd[1]);
  // While the parent held a write end of an output pipe, the reads below would never see end of
  // file.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  if (!options.stdin_text) in.close_end(1);

  RunResult result;
  std::string_view pending = options.stdin_text ? *options.stdin_text : std::string_view();
  // A stdin_text that is present but empty still gets a pipe, closed here so that the program
  // reads end of file at once.
  if (pending.empty()) in.close_end(1);
  // One loop serves both outputs, so a program that fills one pipe is not left stuck while the
  // test waits on the other.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    std::vector<pollfd> fds;
    if (in.fd[1] >= 0) fds.push_back({in.fd[1], POLLOUT, 0});
    if (out.fd[0] >= 0) fds.push_back({out.fd[0], POLLIN, 0});
    if (err.fd[0] >= 0) fds.push_back({err.fd[0], POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in.fd[1]) {
        ssize_t n = write(p.fd, pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
        // A failed write, as when the program has closed its input, drops the rest of the text.
        if (n < 0 || pending.empty()) in.close_end(1);
        continue;
      }
      char buf[4096];
      ssize_t n = read(p.fd, buf, sizeof buf);
      std::string& sink = p.fd == out.fd[0] ? result.out : result.err;
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (p.fd == out.fd[0] ? out : err).close_end(0);
      }
    }
  }
  in.close_end(1);
  result.status = wait_for_child(pid);
  return result;
}

std::string terminal_stderr_of(const RunOptions& options) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(master);
    // Set before exec_child applies options.env, so that an entry there can override it.
    setenv("TERM", "xterm", 1);
    int null = open("/dev/null", O_RDWR);
    exec_child(options, null, null, slave);
  }
  close(slave);
  std::string out;
  char buf[4096];
  for (;;) {  // ends with EIO once the child has exited and the slave is closed
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  close(master);
  wait_for_child(pid);
  return out;
}

BackgroundRun::BackgroundRun(const RunOptions& options, const std::string& output_file) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    exec_child(options, open("/dev/null", O_RDONLY), out, out);
  }
}

BackgroundRun::~BackgroundRun() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    wait_for_child(pid_);
  }
}

void BackgroundRun::signal(int signo) const { kill(pid_, signo); }

// The status is kept because waitpid can report a child's end only once.
bool BackgroundRun::ended() {
  if (status_) return true;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = exit_status(st);
  return true;
}

int BackgroundRun::wait(std::chrono::milliseconds limit) {
  if (wait_until([&] { return ended(); }, limit)) return *status_;
  kill(pid_, SIGKILL);
  wait_for_child(pid_);
  status_ = -1;
  return -1;
}

// The condition is tested before the deadline, so it runs at least once: with a limit of 50 ms and
// a step of 20 ms it is tested at about 0, 20, 40 and 60 ms.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace kithsail::testing
