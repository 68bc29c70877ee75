// The long-running sync mode (`kithsail daemon`): one full sync of every
// selected collection, then a sync of one collection whenever it changes:
// local collections are watched (watches), remote ones polled with one
// cheap request, failing ones retried with growing pauses. It runs on the
// command's one event loop and connection pool, so connections and the
// values fetched at start (passwords typed once) serve the whole run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/connector.h"
#include "async/task.h"
#include "config/config.h"
#include "config/context.h"
#include "jobs/pairs/pair_jobs.h"
#include "jobs/pairs/storage_factory.h"

namespace kithsail::daemon {

// The pairs to run, each with the names of its collections (none: all),
// as the command line selects them from a configuration. Called again with
// the new configuration on every reload.
using Selector = std::function<jobs::pairs::Selection(const config::Config&)>;

struct DaemonOptions {
  Selector select;
  // Read again on SIGHUP (load_config's argument).
  std::optional<std::string> config_file;
  bool force_delete = false;
  // Time between two looks at a remote collection.
  std::chrono::milliseconds interval{std::chrono::seconds(300)};
  // A changed local collection is synced once it has been quiet for
  // `debounce`, and at the latest `debounce_limit` after its first change.
  std::chrono::milliseconds debounce{500};
  std::chrono::milliseconds debounce_limit{std::chrono::seconds(5)};
  // The first pause after a failure; it doubles up to `retry_limit`.
  std::chrono::milliseconds retry_first{std::chrono::seconds(5)};
  std::chrono::milliseconds retry_limit{std::chrono::hours(1)};
  // When set, "READY=1\n" is written there and the descriptor closed once
  // the first sync has ended.
  std::optional<int> ready_fd;
};

// Runs until SIGTERM or SIGINT: the first one lets a running sync end
// (cancelling it, with everything rolled back, only when it takes longer
// than a moment) and returns normally; a second one ends the process at
// once. SIGHUP reads the configuration and the collections caches again,
// keeping the values fetched already. Failures of single collections are
// reported and retried; fails only when the loop itself cannot run. Runs
// on the command's loop and pool (`source.connector`), reading SIGINT and
// SIGTERM itself; its storages come from `source`, its fetched values and
// its configuration from `ctx`. `ctx.config` must be loaded; `ctx`,
// `options` and what `source` points to must outlive the task.
async::Task<void> run_daemon(config::AppContext& ctx, const DaemonOptions& options,
                             jobs::pairs::StorageSource source);

}  // namespace kithsail::daemon
