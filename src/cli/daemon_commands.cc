/*
 * Translates the arguments of the long-running mode into daemon options, and prints the result of
 * the storage check. Durations arrive as seconds and pass through seconds_option, which validates
 * them before the loop starts.
 */
#include "cli/daemon_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "async/connector.h"
#include "cli/command_loop.h"
#include "cli/commands.h"
#include "config/json_text.h"
#include "daemon/daemon.h"
#include "jobs/check/check.h"
#include "util/exceptions.h"

namespace kithsail::cli {

using namespace kithsail::config;
using namespace kithsail::jobs::check;

namespace {

std::chrono::milliseconds seconds_option(const char* name, double seconds) {
  // The test for finite values is needed for NaN, for which both comparisons are false. The upper
  // bound is 604800 seconds; 0.5 becomes 500 milliseconds.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 86400 * 7)
    throw UserError(fmt::format("The value of `{}` must be a positive number of seconds, not {}.",
                                name, seconds));
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

}  // namespace

void daemon_command(AppContext& ctx, const DaemonArgs& args) {
  daemon::DaemonOptions options;
  const std::vector<std::string> collections = args.collections;
  // Holds its own copy of the arguments and takes the configuration as a parameter, so the
  // selection can be expanded against whichever Config is passed in.
  options.select = [collections](const Config& config) {
    return collections_arg_callback(config, collections);
  };
  options.config_file = ctx.config_file;
  options.force_delete = args.force_delete;
  // The command-line option wins over the general `interval`; with neither, the default in
  // DaemonOptions stays.
  if (args.interval) {
    options.interval = seconds_option("--interval", *args.interval);
  } else if (ctx.config->general.contains("interval")) {
    const auto& value = ctx.config->general["interval"];
    if (!value.is_number())
      throw UserError(fmt::format("The value of `interval` must be a number of seconds, not {}.",
                                  to_compact_json(value)));
    options.interval = seconds_option("interval", value.get<double>());
  }
  options.debounce = seconds_option("--debounce", args.debounce);
  // Raises the limit when the chosen debounce exceeds it, so the limit is never below the starting
  // value. The retry limit follows the same rule.
  options.debounce_limit = std::max(options.debounce, options.debounce_limit);
  options.retry_first = seconds_option("--retry-pause", args.retry_pause);
  options.retry_limit = std::max(options.retry_first, options.retry_limit);
  options.ready_fd = args.ready_fd;
  run_command_loop(
      [&](async::Connector& connector) {
        return daemon::run_daemon(ctx, options, command_source(ctx, connector));
      },
      Interrupts::read_by_work);
}

void check_command(AppContext& ctx, const std::vector<std::string>& pairs) {
  // Filled inside the loop and printed after it, so a check that throws prints no lines.
  std::vector<StorageCheck> checks;
  run_command_loop([&](async::Connector& connector) -> async::Task<void> {
    const StorageSource source = command_source(ctx, connector);
    checks = co_await check_storages(*ctx.config, pairs, ctx, source);
  });
  bool all = true;
  for (const auto& check : checks) {
    all = all && check.usable;
    std::string line = fmt::format("{}: {}: {}\n", check.storage,
                                   check.usable ? "usable" : "NOT USABLE", check.text);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
  // Comes after the output is flushed, so every storage has its line even when an early one is
  // unusable. With no checks at all, the command succeeds.
  if (!all) throw ExitRequest(1);
}

}  // namespace kithsail::cli
