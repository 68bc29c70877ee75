// Item synchronisation: brings the two storages of one collection pair into
// agreement in both directions by a three-way comparison of both current
// listings with the state both sides held after the last successful sync.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "async/task.h"
#include "item/vobject.h"
#include "storage/base.h"
#include "sync/status.h"

namespace kithsail {

// A pair's conflict resolution: null (report conflicts), the text "a wins" or
// "b wins", or a resolver. A resolver receives A's and B's version of an item
// changed on both sides and returns the merged item, which must keep their
// UID. It runs on the event loop's thread and may block it. Any other text
// is rejected with UserError when the first real conflict meets it.
// (The same aliases are declared, identically, by the metadata sync.)
using ConflictResolver = std::function<Item(const Item& a, const Item& b)>;
using ConflictResolution = std::variant<std::monostate, std::string, ConflictResolver>;

// Receives the failure of one item action; the sync then goes on with the
// next action. An empty function means "no callback": the first failure
// ends the sync. A callback that throws ends the sync with its failure.
using ErrorCallback = std::function<void(std::exception_ptr)>;

// What one sync wrote, or in a dry run would write, for the run report.
// Writes only recorded (a read-only side under "revert") and skipped
// deletions are not counted.
struct SyncTally {
  struct PerSide {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t& operator[](Side side) { return side == Side::a ? a : b; }
  };
  // An item changed on both sides and how it ended: "same content",
  // "a wins", "b wins", "merge command", "unresolved" (reported as a
  // conflict) or "failed" (the resolution or its writes failed).
  struct Conflict {
    std::string ident;
    std::string resolution;
  };
  PerSide uploads;
  PerSide updates;
  PerSide deletions;
  std::vector<Conflict> conflicts;
};

// Receives the lines of a dry run's plan, one action per line.
using PlanPrinter = std::function<void(const std::string& line)>;

// Receives how many of the planned actions (uploads, updates, deletions,
// conflict resolutions) are done: (0, total) before the first, then after
// each one, done or failed. Not called when there is nothing to do.
using SyncProgress = std::function<void(std::size_t done, std::size_t total)>;

// The optional parts of a sync.
struct SyncExtras {
  // Counted into when set; must outlive the sync.
  SyncTally* tally = nullptr;
  // When set, the sync is a dry run: it reads both storages and plans
  // exactly as a real sync, then hands each planned action to this printer
  // in the sync's own words prefixed by "Would" ("Would copy (uploading)
  // item {ident} to {storage}", "Would delete item {ident} from {storage}",
  // "Would resolve conflict for item {ident}: ..."), and ends without
  // writing to either storage, without running a merge command and without
  // committing the status transaction. (A storage's at_once around the
  // downloads still runs; it writes nothing when nothing changed.)
  PlanPrinter dry_run;
  // Told the progress of the actions when set (never in a dry run).
  SyncProgress progress;
};

// Synchronises the items of `storage_a` and `storage_b`, recording the result
// in `status`. Every argument must outlive the returned task.
//
// - `status`: the opened store; the sync runs one exclusive transaction on it
//   (SqliteStatus::changes_transaction) and commits it only when it ends
//   normally, recording only the idents whose state changed: a sync that
//   finds nothing to do writes nothing to the store. A failure or
//   cancellation (destroying the task) rolls it back, leaving the store
//   exactly as before. The store is not closed.
//
// Unchanged items (listed with the etag the status knows) cost one indexed
// lookup each and are never downloaded. Everything else is downloaded in
// batches; downloaded items are kept in memory only up to a fixed budget
// and otherwise fetched again, a window of actions at a time, when they are
// copied, so memory does not grow with the size of the collection. When
// there is nothing to do, neither storage's at_once is entered.
// - `force_delete`: switches off the guard against a side that was emptied
//   since the last sync (StorageEmpty).
// - `partial_sync`: "revert", "ignore" or "error": what happens to a write
//   due on a read-only side. Any other value fails with UserError
//   "Invalid value for `partial_sync`." before anything is read.
//
// Fails, before any storage is written, with BothReadOnly (nothing read),
// IdentConflict (two hrefs of one storage carry one ident), StorageEmpty,
// and failures of listing and downloading. Failures of single item actions
// (SyncConflict, PartialSync, UserError, PreconditionFailed, transport
// errors, ...) go to `error_callback` when it is set and otherwise end the
// sync; a keyboard interrupt or exit request always ends it. Writes already
// made to the storages stay; the next sync recognises them.
//
// Logs on "kithsail.sync" at info: "Copying (uploading) item {ident} to
// {storage}", "Copying (updating) item {ident} to {storage}", "Deleting item
// {ident} from {storage}", "Doing conflict resolution for item {ident}...",
// "...same content on both sides."; at debug: "Skipping deletion of item
// {ident} from {storage}". {storage} is the storage's printable form.
async::Task<void> sync(Storage& storage_a, Storage& storage_b, SqliteStatus& status,
                       ConflictResolution conflict_resolution = {}, bool force_delete = false,
                       ErrorCallback error_callback = {}, std::string partial_sync = "revert",
                       SyncExtras extras = {});

}  // namespace kithsail
