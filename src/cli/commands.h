// The job commands behind the command line (sync, metasync, discover,
// repair, resolve): the expansion of their "pair" and "pair/collection"
// arguments, and one entry point per command, called once the configuration
// is loaded and the arguments are parsed. The work of `sync` and `discover`
// is also a task of its own, for a command that runs it on its loop after
// other work (`init`).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "async/connector.h"
#include "async/task.h"
#include "config/config.h"
#include "config/context.h"
#include "jobs/pairs/collections.h"
#include "jobs/pairs/pair_jobs.h"
#include "jobs/settle/settle_job.h"

namespace kithsail::cli {

using namespace kithsail::config;
using namespace kithsail::jobs::pairs;
using namespace kithsail::jobs::settle;

// The argument expansion of `sync` and `metasync`: every argument is "pair"
// or "pair/collection"; no arguments select every pair of `config`. A plain
// "bob" next to "bob/work" does not widen the selection; "bob/" adds no
// collection. Pair names are not checked here. An argument with more than
// one "/" throws InvalidValueError.
Selection collections_arg_callback(const Config& config, const std::vector<std::string>& args);

// The commands. Each runs inside catch_errors; failures are thrown.
// `keep_going`: every selected collection is attempted, whatever fails (a
// pair that cannot be prepared counts as one failed collection); the run
// then ends with a summary of the failed collections and JobFailed when any
// failed. Without it the first failure cancels every other job.
// `dry_run`: plan only, write nothing (sync_collection). `report_path`:
// where the run report goes ("-" for standard output), written also when
// the run fails; a failure to write it fails a run that succeeded and is
// only logged for one that failed.
void sync_command(AppContext& ctx, const Selection& selection, bool force_delete,
                  bool dry_run = false, const std::optional<std::string>& report_path = {},
                  bool keep_going = false);

// How a sync run goes; see sync_command.
struct SyncRunOptions {
  bool force_delete = false;
  bool dry_run = false;
  bool keep_going = false;
};

// The work of sync_command on the command's loop: the sync jobs of the
// selected collections, whose status commits share one durability barrier.
// `report`, when set, is filled in and must outlive the task; it is not
// written here. Values are fetched with `run`; the storages and statuses
// come from `source`.
async::Task<void> sync_pairs(Config& config, const Selection& selection, SyncRunOptions options,
                             RunReport* report, AppContext& run, StorageSource source);
// `dry_run`: plan only, write nothing (metasync_collection); `keep_going` as
// for sync_command (later pairs are then processed after a failure, too).
void metasync_command(AppContext& ctx, const Selection& selection, bool dry_run = false,
                      bool keep_going = false);
// Settles the conflicts waiting in the selected collections (settle_waiting_conflicts),
// one collection after another. With --list --json, prints one JSON
// document {"conflicts": [...]} on standard output at the end. Ends with
// ExitRequest(1) when a conflict looked at still waits (not with --list).
void resolve_command(AppContext& ctx, const Selection& selection, const SettleOptions& options);
// `pairs` empty: every pair of the configuration.
void discover_command(AppContext& ctx, const std::vector<std::string>& pairs, bool list);

// The work of discover_command on the command's loop: the discover job of
// each pair named (every pair when none), one after another.
async::Task<void> discover_pairs(Config& config, std::vector<std::string> pairs,
                                 DiscoverOptions discover, AppContext& run, StorageSource source);
// `collection` is "storage" or "storage/collection".
void repair_command(AppContext& ctx, const std::string& collection, bool repair_unsafe_uid);

}  // namespace kithsail::cli
