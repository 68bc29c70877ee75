// The listing tokens of a collection's status: for each side, the token
// with which its storage named the state the last sync listed, so that the
// next sync asks only for the changes since then. One of the tables of a
// status store (status.h), reached through SqliteStatus::tokens().
//
// Table, created with the first token so that older status files stay
// readable (a file without it simply has no tokens):
//   sync_tokens(side TEXT PRIMARY KEY NOT NULL, token TEXT NOT NULL)
// with side "a" or "b". A token describes the rows of its side, so it is
// written in the transaction that commits them and rolled back with them.
#pragma once

#include <optional>
#include <string>

#include "sync/status_types.h"

namespace kithsail {

// The tokens of one store, on the store's connection; the store creates it
// and it lives as long as the store.
class StatusTokens {
 public:
  explicit StatusTokens(detail::StatusHandle& store) : store_(store) {}
  StatusTokens(const StatusTokens&) = delete;
  StatusTokens& operator=(const StatusTokens&) = delete;

  // The token stored for `side`; nullopt when there is none.
  std::optional<std::string> get(Side side);
  // Stores `token` for `side`, or removes the side's token when it is
  // nullopt. Writes only when the stored value differs, so a sync whose
  // token did not move writes nothing. Meant to run inside a transaction.
  void set(Side side, const std::optional<std::string>& token);

 private:
  detail::StatusHandle& store_;
};

}  // namespace kithsail
