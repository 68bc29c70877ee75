// Running external programs without a shell, and the pieces to start and
// reap them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kithsail {

struct ProcessOptions {
  // Collect standard output instead of sharing kithsail's.
  bool capture_stdout = false;
  // When set, standard input is a pipe that receives this text and is then
  // closed; otherwise the program shares kithsail's standard input.
  std::optional<std::string> input;
  // Send standard error to the null device instead of kithsail's.
  bool discard_stderr = false;
  // Variables added to the inherited environment (replacing equal names).
  std::vector<std::pair<std::string, std::string>> env;
};

struct ProcessResult {
  // The exit status; minus the signal number when a signal ended it.
  int status = 0;
  // Standard output, when captured.
  std::string output;
};

// Runs argv[0] (searched in PATH when it has no "/") with the other elements
// as its arguments, without a shell, and waits for it to end. A program that
// cannot be started is a SystemError "Cannot run '{program}': {reason}" with
// the system's error number; an empty argv is an InvalidValueError. The
// program gets default signal handling and no blocked signals. A program
// that stops reading its input early does not disturb kithsail.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const ProcessOptions& options = {});

// The pieces run_process is made of, for runners of their own (the event
// loop's, src/async/process.h).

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
  const std::vector<std::pair<std::string, std::string>>* env = nullptr;
};

// Starts a program as run_process does, without waiting for it; returns its
// process id, which the caller must reap. Failures as for run_process.
pid_t spawn_process(const std::vector<std::string>& argv, const SpawnSetup& setup);

// Reaps the ended child `pid` and returns its status as run_process reports
// it. Without `block`, returns nothing at once while the child still runs.
// SystemError when `pid` cannot be waited for.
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
