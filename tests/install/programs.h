// Helpers of the install tests: finding a system program in PATH and running
// it (or the built kithsail) with its output collected.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/run.h"

namespace kithsail::testing {

// The full path of `name` in PATH, or nullopt when it is not installed.
inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

// Runs `program` (a full path) with `args` and the environment changes.
inline RunResult run_program(
    const std::string& program, std::vector<std::string> args,
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  RunOptions options;
  options.binary = program;
  options.argv0 = std::filesystem::path(program).filename().string();
  options.args = std::move(args);
  options.env = std::move(env);
  return run_kithsail(options);
}

// The directory the build tree's kithsail lives in: the top of the build.
inline std::filesystem::path build_dir() {
  return std::filesystem::path(KITHSAIL_BINARY).parent_path();
}

inline std::filesystem::path source_dir() { return KITHSAIL_SOURCE_DIR; }

}  // namespace kithsail::testing
