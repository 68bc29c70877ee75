// Runs the built `kithsail` binary as a user would, for end-to-end tests:
// chosen arguments, environment, standard input and working directory, with
// its exit status and both output streams collected.
#pragma once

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
};

struct RunResult {
  int status = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Starts the binary, feeds it `stdin_text`, waits for it to end.
RunResult run_kithsail(const RunOptions& options);

}  // namespace kithsail::testing
