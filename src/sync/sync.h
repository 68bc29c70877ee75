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
