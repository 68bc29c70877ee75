// The event loop and the connection pool of one command. Every command that
// works on storages runs all of its work on one loop with one pool, made
// here and handed down to jobs/ and daemon/, so that connections and the
// values fetched once serve the whole command.
#pragma once

#include <functional>

#include "async/connector.h"
#include "async/task.h"
#include "config/context.h"
#include "jobs/pairs/storage_factory.h"

namespace kithsail::cli {

// Who answers SIGINT and SIGTERM while the command's work runs.
enum class Interrupts {
  // The first one cancels the work, which then ends with KeyboardInterrupt
  // once everything it held has been released.
  cancel_work,
  // The work reads them itself (async::InterruptSignals), as the daemon
  // does to let a running sync finish.
  read_by_work,
};

// Runs `main` on a new event loop with a new connection pool, both living
// exactly as long as the command's work; the pool is closed on success and
// on failure alike. Failures of `main` pass on. Not reentrant: the work
// never makes a loop of its own.
void run_command_loop(const std::function<async::Task<void>(async::Connector&)>& main,
                      Interrupts interrupts = Interrupts::cancel_work);

// Where the command's storages come from: its connection pool, the run's
// environment and the run's questions. Both must outlive what is built
// from it.
jobs::pairs::StorageSource command_source(config::AppContext& ctx, async::Connector& connector);

}  // namespace kithsail::cli
