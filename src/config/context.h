// The context of one run: the environment it works in, its prompts, the
// loaded configuration and the values fetched for it (passwords typed at a
// prompt, outputs of fetch commands), which live exactly as long as the run.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "config/config.h"
#include "config/prompt.h"
#include "util/env.h"

namespace kithsail::config {

// What one fetch of a storage value left behind: the fetched text, or the
// interruption that ended it (thrown again on every later use).
using FetchedValue = std::variant<std::string, std::exception_ptr>;

// The context of one run: everything a run's commands and jobs are handed
// besides their arguments. main makes one (a test makes its own) and passes
// it down; nothing reaches it through a global, so two runs could share a
// process.
struct AppContext {
  AppContext() = default;
  explicit AppContext(Env env) : env(std::move(env)) {}
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // The file operations, the clock and the test-only settings.
  Env env;
  // Where questions go and answers come from, and the always-yes mode.
  Prompts prompts;
  std::unique_ptr<Config> config;  // null until loaded
  // Fetched values, keyed by the compact JSON text (to_compact_json) of
  // their fetch specification; lives until the run ends.
  std::map<std::string, FetchedValue> fetched_params;
  // The --config value the configuration was loaded with, for commands that
  // read it again (the daemon on SIGHUP).
  std::optional<std::string> config_file;
};

}  // namespace kithsail::config
