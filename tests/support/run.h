// Runs the built `kithsail` binary as a user would, for end-to-end tests:
// chosen arguments, environment, standard input and working directory, with
// its exit status and both output streams collected; or in the background,
// to be signalled and waited for; or with standard error on a terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kithsail::testing {

struct RunOptions {
  std::vector<std::string> args;  // after the program's name
  // Changes to the test's own environment: a value sets the variable,
  // nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> stdin_text;  // nullopt: /dev/null
  std::string cwd;                        // empty: the test's own
  std::string argv0 = "kithsail";         // the name the program is started under
  std::string binary = KITHSAIL_BINARY;
  // Descriptors the program gets beyond 0-2: {number in the program, the
  // test's descriptor}.
  std::vector<std::pair<int, int>> fds;
};

struct RunResult {
  int status = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Starts the binary, feeds it `stdin_text`, waits for it to end.
RunResult run_kithsail(const RunOptions& options);

// Starts the binary with standard error on a pseudo-terminal (TERM=xterm
// unless `options.env` says otherwise), standard input and output on
// /dev/null; returns all the terminal received once the program has ended.
std::string terminal_stderr_of(const RunOptions& options);

// The binary running in the background, standard input on /dev/null, both
// output streams appended to `output_file`, with no signal blocked. Killed
// when dropped before it ended.
class BackgroundRun {
 public:
  BackgroundRun(const RunOptions& options, const std::string& output_file);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  void signal(int signo) const;
  // Whether it has ended (without waiting).
  bool ended();
  // The exit status (128 + signal number when a signal ended it), or -1 when
  // it did not end within `limit` (it is then killed).
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `condition` every `step` until it holds (true) or `limit` passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace kithsail::testing
