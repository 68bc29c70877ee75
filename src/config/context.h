// The context of one run: the loaded configuration and the values fetched
// for it (passwords typed at a prompt, outputs of fetch commands), which
// live exactly as long as the run.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <variant>

#include "config/config.h"

namespace kithsail::config {

// What one fetch of a storage value left behind: the fetched text, or the
// interruption that ended it (thrown again on every later use).
using FetchedValue = std::variant<std::string, std::exception_ptr>;

// The context of one run. Exactly one exists while a run is in progress; the
// group's handler fills `config` before any command runs.
struct AppContext {
  std::unique_ptr<Config> config;  // null until loaded
  // Fetched values, keyed by the compact JSON text (to_compact_json) of
  // their fetch specification; lives until the run ends.
  std::map<std::string, FetchedValue> fetched_params;
  // The --config value the configuration was loaded with, for commands that
  // read it again (the daemon on SIGHUP).
  std::optional<std::string> config_file;
};

// The run's context, created on first use.
AppContext& app_context();
// The context of the run in progress, or nullptr outside a run.
AppContext* current_context();

// Holds a fresh context for the run while it lives; the context (with every
// fetched value) is dropped when it ends.
class RunContextScope {
 public:
  RunContextScope();
  ~RunContextScope();
  RunContextScope(const RunContextScope&) = delete;
  RunContextScope& operator=(const RunContextScope&) = delete;
};

}  // namespace kithsail::config
