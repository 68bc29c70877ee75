// The writes without an answer of a collection's status: the writes of the
// last committed sync whose outcome it did not learn, so that the next sync
// can recognise the copies they left on a server as its own (the engine's
// use of them: pending_writes.h). One of the tables of a status store
// (status.h), reached through SqliteStatus::pending().
//
// Table, created with the first such write so that older status files stay
// readable (a file without it simply has none):
//   pending_writes(ident TEXT NOT NULL, side TEXT NOT NULL, href TEXT,
//                  hash TEXT NOT NULL, PRIMARY KEY (ident, side))
// with side "a" or "b".
#pragma once

#include <vector>

#include "sync/status_types.h"

namespace kithsail {

// The recorded writes of one store, on the store's connection; the store
// creates it and it lives as long as the store.
class StatusPendingWrites {
 public:
  explicit StatusPendingWrites(detail::StatusHandle& store) : store_(store) {}
  StatusPendingWrites(const StatusPendingWrites&) = delete;
  StatusPendingWrites& operator=(const StatusPendingWrites&) = delete;

  // All recorded writes, in the database's own order; empty without the
  // table.
  std::vector<PendingWrite> all();
  // Replaces the recorded writes by `writes` (at most one per ident and
  // side; a later one wins). Writes nothing when the stored rows already
  // are `writes`, so a sync that had none and leaves none writes nothing.
  // Meant to run inside a transaction.
  void replace(const std::vector<PendingWrite>& writes);

 private:
  detail::StatusHandle& store_;
};

}  // namespace kithsail
