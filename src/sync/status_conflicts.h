// The waiting conflicts of a collection's status: the conflicts that wait
// for a person, so that a sync meeting the same conflict again can say so
// in one line, and `kithsail resolve` can show and settle them. One of the
// tables of a status store (status.h), reached through
// SqliteStatus::conflicts().
//
// Table, created with the first conflict so that older status files stay
// readable (a file without it simply has none):
//   conflicts(ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, href_b TEXT,
//             etag_a TEXT, etag_b TEXT, hash_a TEXT NOT NULL,
//             hash_b TEXT NOT NULL, first_seen INTEGER NOT NULL)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sync/status_types.h"

namespace kithsail {

// The waiting conflicts of one store, on the store's connection; the store
// creates it and it lives as long as the store.
class StatusConflicts {
 public:
  explicit StatusConflicts(detail::StatusHandle& store) : store_(store) {}
  StatusConflicts(const StatusConflicts&) = delete;
  StatusConflicts& operator=(const StatusConflicts&) = delete;

  // All waiting conflicts, ordered by ident; empty without the table.
  std::vector<WaitingConflict> all();
  // The waiting conflict of `ident`; nullopt when there is none.
  std::optional<WaitingConflict> find(const std::string& ident);
  // Replaces the waiting conflicts by `conflicts` (one per ident). Writes
  // nothing when the stored rows already are `conflicts`, so a sync that
  // meets the same conflicts again, or none as before, writes nothing.
  // Meant to run inside a transaction.
  void replace(const std::vector<WaitingConflict>& conflicts);
  // Removes the waiting conflict of `ident`; absent is fine. Meant to run
  // inside a transaction.
  void drop(const std::string& ident);

 private:
  detail::StatusHandle& store_;
};

}  // namespace kithsail
