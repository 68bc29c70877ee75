// Item synchronisation: brings the two storages of one collection pair into
// agreement in both directions by a three-way comparison of both current
// listings with the state both sides held after the last successful sync.
#pragma once

#include <string>

#include "async/task.h"
#include "storage/base.h"
#include "sync/status.h"
#include "sync/sync_options.h"

namespace kithsail {

// Synchronises the items of `storage_a` and `storage_b`, recording the result
// in `status`. Every argument must outlive the returned task.
//
// - `status`: the opened store, which stays open. The sync holds one
//   exclusive transaction on it from start to end
//   (SqliteStatus::changes_transaction) and records only the idents whose
//   state changed: a sync that finds nothing to do writes nothing to the
//   store. It commits when it ends normally, item failures handed to
//   `error_callback` included; with the store's StatusCommitGroup the final
//   "COMMIT" is the group's. Before that, a long sync commits checkpoints
//   (Transaction::checkpoint): when an action ends, the sync goes on and a
//   few seconds have passed since it began or since its last checkpoint,
//   what it recorded so far (the idents its plan settled without an action,
//   those of the actions ended) becomes durable, with the writes still
//   without an answer; never while either storage buffers its writes. A
//   failure, a cancellation (destroying the task) or a killed process rolls
//   the transaction back to its last checkpoint: the store keeps what the
//   checkpoints made durable and is otherwise as before the sync (the
//   listing tokens and the waiting conflicts are stored by the final commit
//   only); without a checkpoint it is exactly as before.
// - `force_delete`: switches off the guard against a side that was emptied
//   since the last sync (StorageEmpty).
// - `partial_sync`: "revert", "ignore" or "error": what happens to a write
//   due on a read-only side. Any other value fails with UserError
//   "Invalid value for `partial_sync`." before anything is read.
//
// Unchanged items (listed with the etag the status knows) cost one indexed
// lookup each and are never downloaded. Everything else is downloaded in
// batches; downloaded items are kept in memory only up to a fixed budget
// and otherwise fetched again, a window of actions at a time, when they are
// copied, so memory does not grow with the size of the collection. When
// there is nothing to do, neither storage's at_once is entered.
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
