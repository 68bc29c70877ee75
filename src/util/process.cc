#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/exceptions.h"
#include "util/log.h"

extern char** environ;

namespace kithsail {
namespace {

void close_quietly(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns a file descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_quietly(fd); }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SystemError::from_errno("Cannot create a pipe");
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const SpawnSetup& setup) {
  if (argv.empty()) throw InvalidValueError("No program to run");

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> env_ptrs;
  char** envp = environ;
  if (setup.env && !setup.env->empty()) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [k, v] : *setup.env) replaced = replaced || k == name;
      if (!replaced) env_storage.emplace_back(entry);
    }
    for (const auto& [k, v] : *setup.env) env_storage.push_back(k + "=" + v);
    for (auto& e : env_storage) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
  }

  // The program's output on our standard error comes after our lines.
  log::flush();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (setup.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.stdin_fd, 0);
  if (setup.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (setup.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.stdout_fd, 1);
  if (setup.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.stderr_fd, 2);
  if (setup.stderr_null) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0)
    throw SystemError(fmt::format("Cannot run {}: {}", kithsail::quoted(argv[0]), std::strerror(err)), err);
  return pid;
}

std::optional<int> reap_process(pid_t pid, bool block) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    if (r == pid) break;
    if (r == 0) return std::nullopt;
    if (errno != EINTR) throw SystemError::from_errno("Cannot wait for a program");
  }
  return WIFSIGNALED(st) ? -WTERMSIG(st) : WEXITSTATUS(st);
}

SigpipeBlock::SigpipeBlock() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  sigset_t pending;
  sigpending(&pending);
  if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

namespace {

// Feeds `input` to `to_child` (if open) and reads `from_child` (if open) to
// its end, both at once so that neither side waits for the other. Returns 0
// or the errno of a failure; a child that closed its input early is none.
int pump(Fd& to_child, Fd& from_child, std::string_view input, std::string& output) {
  if (to_child.fd >= 0) ::fcntl(to_child.fd, F_SETFL, ::fcntl(to_child.fd, F_GETFL) | O_NONBLOCK);
  if (to_child.fd >= 0 && input.empty()) close_quietly(to_child.fd);
  size_t sent = 0;
  SigpipeBlock sigpipe;
  while (to_child.fd >= 0 || from_child.fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    int out_index = -1, in_index = -1;
    if (to_child.fd >= 0) {
      in_index = n;
      fds[n++] = {to_child.fd, POLLOUT, 0};
    }
    if (from_child.fd >= 0) {
      out_index = n;
      fds[n++] = {from_child.fd, POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (in_index >= 0 && fds[in_index].revents) {
      ssize_t w = ::write(to_child.fd, input.data() + sent, input.size() - sent);
      if (w >= 0) {
        sent += static_cast<size_t>(w);
        if (sent == input.size()) close_quietly(to_child.fd);
      } else if (errno == EPIPE) {
        close_quietly(to_child.fd);  // the program does not want the rest
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
    if (out_index >= 0 && fds[out_index].revents) {
      char buf[65536];
      ssize_t r = ::read(from_child.fd, buf, sizeof buf);
      if (r > 0) {
        output.append(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        close_quietly(from_child.fd);
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return 0;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Fd stdin_read, stdin_write, stdout_read, stdout_write;
  if (options.input) make_pipe(stdin_read, stdin_write);
  if (options.capture_stdout) make_pipe(stdout_read, stdout_write);

  SpawnSetup setup;
  setup.stdin_fd = stdin_read.fd;
  setup.stdout_fd = stdout_write.fd;
  setup.stderr_null = options.discard_stderr;
  setup.env = &options.env;
  pid_t pid = spawn_process(argv, setup);
  close_quietly(stdin_read.fd);
  close_quietly(stdout_write.fd);

  ProcessResult result;
  std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  int err = pump(stdin_write, stdout_read, input, result.output);
  close_quietly(stdin_write.fd);
  close_quietly(stdout_read.fd);
  result.status = *reap_process(pid);
  if (err != 0)
    throw SystemError(
        fmt::format("Cannot talk to {}: {}", kithsail::quoted(argv[0]), std::strerror(err)), err);
  return result;
}

}  // namespace kithsail
