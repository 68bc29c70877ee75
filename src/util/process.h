// Starting and reaping external programs, without a shell: the pieces the
// runner of programs (async/process.h, the one way to run a program) is
// made of, and what a caller that leaves a program running on its own (the
// graphical browser) needs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kithsail {

// How a child's standard streams and session are set up. A descriptor of
// -1 leaves the stream shared with kithsail (unless the matching *_null
// sends it to the null device).
struct SpawnSetup {
  int stdin_fd = -1;
  bool stdin_null = false;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool stderr_null = false;
  bool new_session = false;
  // Variables added to the inherited environment (replacing equal names).
  const std::vector<std::pair<std::string, std::string>>* env = nullptr;
};

// Starts argv[0] (searched in PATH when it has no "/") with the other
// elements as its arguments, without a shell and without waiting for it;
// returns its process id, which the caller must reap. Standard error is
// flushed first (log::flush), so the program's lines follow kithsail's.
// The program gets default signal handling and no blocked signals. A
// program that cannot be started is a SystemError "Cannot run '{program}':
// {reason}" with the system's error number; an empty argv is an
// InvalidValueError.
pid_t spawn_process(const std::vector<std::string>& argv, const SpawnSetup& setup);

// Reaps the ended child `pid` and returns its status: the exit status, or
// minus the signal number when a signal ended it. Without `block`, returns
// nothing at once while the child still runs. SystemError when `pid`
// cannot be waited for.
std::optional<int> reap_process(pid_t pid, bool block = true);

// While alive, SIGPIPE is blocked for this thread; a SIGPIPE raised meanwhile
// by writing to a pipe nobody reads is consumed, so the write just fails with
// EPIPE. Hold one around single writes, never across a suspension.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace kithsail
