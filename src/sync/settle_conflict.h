// Settling one waiting conflict the way a person chose: a sync of that one
// item. Both copies are read again, the chosen content is written to each
// side that does not hold it yet with the same conditional writes the sync
// uses (so a copy changed again meanwhile is never overwritten), and the
// item's new state and the end of the conflict are recorded in one status
// transaction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "item/vobject.h"
#include "storage/base.h"
#include "sync/status.h"

namespace kithsail {

// Both copies of a conflict as the storages hold them now; a side is
// nullopt when its copy is gone.
struct ConflictCopies {
  std::optional<Fetched> a;
  std::optional<Fetched> b;
  const std::optional<Fetched>& side(Side s) const { return s == Side::a ? a : b; }
};

// Reads both copies of `conflict` at the hrefs it recorded. A copy that is
// not found is nullopt; other failures pass on.
async::Task<ConflictCopies> fetch_conflict_copies(Storage& storage_a, Storage& storage_b,
                                                  const WaitingConflict& conflict);

// Why a conflict no longer waits as recorded, in a person's words ("the
// copy on side a was deleted", "the copy on side b changed since"), or
// nullopt when both copies are still the ones recorded.
std::optional<std::string> conflict_gone(const WaitingConflict& conflict,
                                         const ConflictCopies& copies);

// What a person chose: the content each side must hold afterwards (unset:
// that side keeps its copy), and an item to keep besides, with a UID of its
// own, uploaded to both sides (keeping both copies).
struct Settlement {
  std::optional<Item> a;
  std::optional<Item> b;
  std::optional<Item> kept_copy;
};

// The settlement's writes as a dry run of the sync words them: "Would copy
// (uploading) item {ident} to {storage}", "Would copy (updating) item
// {ident} to {storage}"; a side that already holds its content is not
// written.
std::vector<std::string> settlement_writes(Storage& storage_a, Storage& storage_b,
                                           const WaitingConflict& conflict,
                                           const ConflictCopies& copies,
                                           const Settlement& settlement);

// How settle_conflict ended.
struct SettleResult {
  bool settled = false;
  // When not settled: why, in a person's words ("the copy on side b changed
  // again meanwhile"); the conflict stays waiting.
  std::string reason;
};

// Applies `settlement` to `conflict`, whose copies were read as `copies`
// (both present): in one exclusive transaction of `status` (waiting for a
// running sync of the collection to end), checks that the conflict is
// still recorded as it was and that both copies still have the etags they
// were read with, uploads the kept copy to both sides, writes each side
// whose content changes conditionally on that etag, then records the item's state (and the kept copy's) and drops the
// conflict. A copy changed meanwhile (a refused conditional write, another
// etag) ends it unsettled with the transaction rolled back; a kept copy
// already uploaded stays on the storages and is recorded by the next sync
// as in agreement. Logs each write on "kithsail.sync" as the sync does.
// Other failures pass on, with the transaction rolled back.
async::Task<SettleResult> settle_conflict(Storage& storage_a, Storage& storage_b,
                                          SqliteStatus& status, const WaitingConflict& conflict,
                                          const ConflictCopies& copies,
                                          const Settlement& settlement);

}  // namespace kithsail
