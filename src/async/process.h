// Running external programs: the one way kithsail runs a program and waits
// for it (hooks, merge programs, editors, fetch commands). A program runs
// from a coroutine: while it runs, the loop goes on with its other tasks;
// the program's pipes are watched with readable/writable and its end with a
// process descriptor (pidfd) where the system has one. A caller with no
// event loop blocks through run_process_blocking instead.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/task.h"

namespace kithsail::async {

struct ProcessOptions {
  // Collect standard output instead of sharing kithsail's.
  bool capture_stdout = false;
  // Collect standard error instead of sharing kithsail's.
  bool capture_stderr = false;
  // Send standard error to the null device (ignored when captured).
  bool discard_stderr = false;
  // When set, standard input is a pipe that receives this text and is then
  // closed; otherwise the program shares kithsail's standard input.
  std::optional<std::string> input;
  // Variables added to the inherited environment (replacing equal names).
  std::vector<std::pair<std::string, std::string>> env;
};

struct ProcessResult {
  // The exit status; minus the signal number when a signal ended it.
  int status = 0;
  // Standard output and standard error, when captured.
  std::string output;
  std::string errors;
};

// How long a cancelled program may take to end after SIGTERM before it is
// sent SIGKILL.
inline constexpr std::chrono::milliseconds KILL_GRACE{500};

// Runs argv[0] (searched in PATH when it has no "/") with the other elements
// as its arguments, without a shell (pass "/bin/sh", "-c", ... to get one),
// feeds it the input, collects what is captured, and ends when the program
// has ended and every captured stream is closed. The program starts at once,
// in the awaiting coroutine, with default signal handling and no blocked
// signals; one that stops reading its input early does not disturb kithsail.
//
// Failures: a program that cannot be started is a SystemError "Cannot run
// '{program}': {reason}" carrying the system's error number; an empty argv
// an InvalidValueError; a failed pipe a SystemError "Cannot talk to
// '{program}': {reason}". A failure after the start stops the program as
// cancellation does. Needs a running event loop (InternalError otherwise).
//
// Cancellation (destroying the awaiting coroutine): the program gets SIGTERM,
// then SIGKILL when it has not ended within KILL_GRACE, and is reaped; its
// pipes are closed. This blocks the thread for at most KILL_GRACE plus the
// time the system takes to end a killed process. Only the program itself is
// signalled: programs it started itself see their pipes close.
Task<ProcessResult> run_process(std::vector<std::string> argv, ProcessOptions options = {});

// run_process for a caller that is no coroutine and has no event loop
// running (a start-up, a benchmark's or a test's setup): runs it on a
// private loop (block_on) and blocks the thread until the program has ended
// and every captured stream is closed. Results and failures as for
// run_process. Called while an event loop runs on the thread it fails with
// InternalError before anything starts, as it would stall that loop: a
// task awaits run_process.
ProcessResult run_process_blocking(std::vector<std::string> argv, ProcessOptions options = {});

}  // namespace kithsail::async
