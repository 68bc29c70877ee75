// The jobs behind the commands: the collections a pair yields for a run, the
// sync and metasync job of one collection, the discovery of one pair and the
// repair of one storage. The commands run these on one event loop with one
// connection pool; a job reports its own failures and then ends with
// JobFailed, so the command only has to stop the others.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/connector.h"
#include "async/task.h"
#include "config/config.h"
#include "config/context.h"
#include "jobs/pairs/collections.h"
#include "jobs/pairs/report.h"
#include "jobs/pairs/storage_factory.h"
#include "sync/sync.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

// One collection of a pair, ready for a job, with the general section.
struct PreparedCollection {
  CollectionConfig collection;
  nlohmann::ordered_json general;
};

// One selected pair and the names of its selected collections, distinct, in
// order of first mention; empty means every collection of the pair.
struct PairSelection {
  std::string pair;
  std::vector<std::string> collections;
  bool operator==(const PairSelection&) const = default;
};
// Selected pairs in order of first mention.
using Selection = std::vector<PairSelection>;

// An argument naming "{what}" or "{what}/collection", split at its one "/"
// ("bob/" gives an empty collection name). InvalidValueError 'Invalid
// argument {arg}: expected "{what}" or "{what}/collection".' for an argument
// with more than one "/".
std::pair<std::string, std::optional<std::string>> split_collection_argument(
    const std::string& arg, std::string_view what);

// The collections of the pair `pair_name` to work on: those named in
// `collections` (in that order), or every cached collection of the pair in
// cached order when `collections` is empty. Reads the pair's collections
// cache (collections_for_pair, which computes the pair's storage arguments
// and so may fetch values). Fails with PairNotFound for an unknown pair, the
// cache's UserError when it is missing or stale, and UserError 'Pair {pair}:
// Collection "{name}" not found. These are the configured collections:\n
// [...]' for a name the cache does not hold. `config`, `run` (whose fetched
// values serve) and what `source` points to must outlive the task; the
// results point into `config`.
async::Task<std::vector<PreparedCollection>> prepare_pair(std::string pair_name,
                                                          std::vector<std::string> collections,
                                                          Config& config, AppContext& run,
                                                          StorageSource source);

// What becomes of a selected pair whose collections cannot be prepared:
// called with the pair's name and the failure, inside no catch block.
// Rethrowing the failure ends the command; returning skips the pair.
using PairFailure = std::function<void(const std::string& pair, std::exception_ptr failure)>;

// prepare_pair for one selected pair; when it fails, `on_failure` decides,
// and a pair it lets pass yields no collections. `config`, `run` and
// `source` as for prepare_pair.
async::Task<std::vector<PreparedCollection>> prepare_selected_pair(PairSelection selected,
                                                                   Config& config, AppContext& run,
                                                                   StorageSource source,
                                                                   PairFailure on_failure);

// What a sync job does besides synchronising.
struct SyncJobOptions {
  // Plan only: see sync_collection.
  bool dry_run = false;
  // Filled in when set (counts, conflicts, errors, requests per side,
  // duration, and "ok" or "failed"; a cancelled job leaves "cancelled").
  // Must outlive the job.
  CollectionReport* report = nullptr;
  // The run's commit group: the status commit of the sync waits there to
  // share its durability barrier with the other syncs of the run (see
  // StatusCommitGroup). Without one the sync commits on its own. Must
  // outlive the job.
  StatusCommitGroup* commits = nullptr;
  // For a collection whose failing was reported already (the daemon's
  // further attempts): its "Syncing" line, its failures and the retries of
  // its requests are logged at debug level.
  bool quiet = false;
};

// How a sync job ends when its only failures were conflicts that the pair's
// conflict resolution left to a person (each reported once in full, then
// in one line per collection while it waits): a failed job all the same,
// but one that trying again would not change.
class OnlyConflictsLeft : public JobFailed {
 public:
  OnlyConflictsLeft() = default;
  KITHSAIL_KIND(OnlyConflictsLeft)
};

// Called by a sync job after the item synchronisation has ended without a
// failure of its own (errors of single items allowed), with the
// collection's status still open: for callers that keep what the sync
// recorded. Never called in a dry run.
using AfterSync = std::function<void(SqliteStatus&)>;

// The sync job of one collection: logs "Syncing {status_name}", builds both
// storages (offering to create a missing collection), and runs the item
// synchronisation against the collection's status database with the pair's
// conflict resolution and resolved partial_sync. Errors of single items are
// reported with the status name as they occur and the sync goes on; the job
// then ends with JobFailed, or with OnlyConflictsLeft when all of them were
// conflicts. A conflict met again unchanged is not reported again: the
// job logs one line for all of them, '{status_name}: {n} conflict(s)
// waiting ({idents}): run "kithsail resolve {status_name}"'. Any other failure is reported with the
// status name and becomes JobFailed. Cancelling the task reports nothing.
//
// A dry run reads both storages and plans as a sync does, prints the plan
// on standard output ("Would ..." lines, see sync()) and writes nothing: the
// status is read into memory (preview_sync_status), no collection is
// created (a missing one is announced with "Would create collection
// {name as JSON} for storage {instance_name}" and counts as empty), no
// merge command runs. Its failures are those of a sync before its first
// write.
// The storages, the status and the clock of the sync come from `source`;
// the pair's storage arguments (for its partial_sync policy) from `run`.
// `collection.pair`, `run` and what `source` points to must outlive the
// task.
async::Task<void> sync_collection(CollectionConfig collection, nlohmann::ordered_json general,
                                  bool force_delete, AppContext& run, StorageSource source,
                                  SyncJobOptions options = {}, AfterSync after_sync = {});

// The metasync job of one collection: logs "Metasyncing {status_name}",
// synchronises the pair's metadata keys against the collection's metadata
// status and writes that status only after success. A failure before the
// write is reported with the status name and becomes JobFailed; a failure
// of the write itself passes on unreported. A dry run prints its plan
// ("Would copy {key} to {storage}", see metasync()), creates no collection
// (as a dry run of sync_collection) and writes neither storage nor status.
async::Task<void> metasync_collection(CollectionConfig collection,
                                      nlohmann::ordered_json general, StorageSource source,
                                      bool dry_run = false);

// The discover job of one pair: discovers the collections of `pair` anew
// as `discover` says (collections_for_pair), writes the pair's collections
// cache and logs "Saved for {pair}: collections = {names}", the names as a
// JSON list, or null for a pair without collection names. Failures pass
// on.
async::Task<void> refresh_collections_cache(PairConfig& pair, std::string status_path,
                                            DiscoverOptions discover, AppContext& run,
                                            StorageSource source);

// Repairs the storage named by `collection`: "storage" (its configured
// location) or "storage/collection" (that collection, found by discovering
// the storage anew, not from the cache). UserError "Couldn't find collection
// {collection} for storage {storage}." when discovery does not find it;
// InvalidValueError for an argument with more than one "/".
async::Task<void> repair_collection(const Config& config, std::string collection,
                                    bool repair_unsafe_uid, AppContext& run,
                                    StorageSource source);

// The pair's partial_sync policy: "revert" (also for an absent value),
// "ignore" or "error". A configured value needs a read-only side (by type or
// by a true `read_only` in the storage section): UserError "`partial_sync`
// is only effective if one storage is read-only. Use `read_only = true` in
// exactly one storage section." otherwise (checked first); then UserError
// "Invalid value for `partial_sync`." for anything but the three names.
// The pair's storage arguments may be fetched with `run`.
std::string partial_sync_policy(PairConfig& pair, AppContext& run);

// The conflict resolution the engines receive for `pair`: null, the stored
// text, or the pair's merge program when it is a command.
ConflictResolution conflict_resolution_of(PairConfig& pair);

}  // namespace kithsail::jobs::pairs
