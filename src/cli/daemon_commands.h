// The two commands of the long-running mode: `daemon` (continuous sync, in
// daemon/) and `check` (whether every storage of some pairs is usable).
// Called once the configuration is loaded and the arguments are parsed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/context.h"

namespace kithsail::cli {

using namespace kithsail::config;

struct DaemonArgs {
  std::vector<std::string> collections;  // as for sync
  bool force_delete = false;
  std::optional<double> interval;        // seconds; the general `interval` or 300 when absent
  double debounce = 0.5;                 // seconds
  double retry_pause = 5;                // seconds, the first pause after a failure
  std::optional<int> ready_fd;
};

// Runs the daemon until SIGTERM or SIGINT. UserError for an interval,
// debounce or pause that is not a positive number of seconds (a general
// `interval` included).
void daemon_command(AppContext& ctx, const DaemonArgs& args);

// Prints one line per storage of `pairs` (all pairs when empty) on standard
// output; ends with ExitRequest(1) when one of them is not usable.
void check_command(AppContext& ctx, const std::vector<std::string>& pairs);

}  // namespace kithsail::cli
