/*
 * Starts programs, collects how they ended, and holds back SIGPIPE for the length of a scope.
 * spawn_process() prepares arguments, environment, descriptors and signals before a single
 * posix_spawnp call; the pid it returns goes to reap_process(), which reads the status once.
 * SigpipeBlock changes the signal mask of the calling thread, so it has to be destroyed on the
 * thread that made it.
 */
#include "util/process.h"

#include <fcntl.h>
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
      // An inherited entry is dropped when the setup names the same variable, so the program does
      // not see two values for it.
      for (const auto& [k, v] : *setup.env) replaced = replaced || k == name;
      if (!replaced) env_storage.emplace_back(entry);
    }
    for (const auto& [k, v] : *setup.env) env_storage.push_back(k + "=" + v);
    // Pointers are taken only once env_storage is complete, since growing it would move the
    // strings.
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
  // The child runs these actions in the order added, so /dev/null wins where a descriptor is given
  // as well.
  if (setup.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.stdin_fd, 0);
  if (setup.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (setup.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.stdout_fd, 1);
  if (setup.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.stderr_fd, 2);
  if (setup.stderr_null) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // Blocked and ignored signals would be inherited by the new program; a parent that blocks
  // SIGTERM would start one that SIGTERM cannot stop.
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
  // The error comes back as the return value, not in errno.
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
    // Zero comes only with WNOHANG: the program is still running.
    if (r == 0) return std::nullopt;
    if (errno != EINTR) throw SystemError::from_errno("Cannot wait for a program");
  }
  // Exit code 3 gives 3; death by signal 9 gives -9.
  return WIFSIGNALED(st) ? -WTERMSIG(st) : WEXITSTATUS(st);
}

SigpipeBlock::SigpipeBlock() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Remembered so that the destructor does not swallow a SIGPIPE that was waiting before this
  // scope.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE raised in this scope is taken off before the old mask returns; otherwise unblocking
  // would deliver it. The zero timeout keeps this from waiting.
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

}  // namespace kithsail
