/*
 * Reads and rewrites the pending_writes table as a whole. Reading first looks the table up in
 * sqlite_master, so a file without it yields an empty list. Replacing compares the stored rows
 * with the new ones and, only on a difference, creates the table, empties it and inserts. The
 * delete and the inserts are separate statements, so the old rows survive a failed insert only if
 * the caller's transaction rolls back.
 */
#include "sync/status_pending.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "sync/status_connection.h"

namespace kithsail {

using detail::RowTexts;
using detail::run_sql;

namespace {

// The table's statements run once per sync at most, so they are prepared
// when used rather than kept.
constexpr const char* TABLE_EXISTS =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'pending_writes'";
constexpr const char* CREATE_PENDING_WRITES =
    "CREATE TABLE IF NOT EXISTS pending_writes (ident TEXT NOT NULL, side TEXT NOT NULL, "
    "href TEXT, hash TEXT NOT NULL, PRIMARY KEY (ident, side))";

}  // namespace

std::vector<PendingWrite> StatusPendingWrites::all() {
  detail::StatusConnection& db = store_.live();
  std::vector<PendingWrite> writes;
  bool exists = false;
  run_sql(db, TABLE_EXISTS, {}, "read", [&](const RowTexts&) { exists = true; });
  if (!exists) return writes;
  run_sql(db, "SELECT ident, side, href, hash FROM pending_writes", {}, "read",
          [&](const RowTexts& row) {
            // A null href stays nullopt; a side other than "b" reads as Side::a.
            writes.push_back(PendingWrite{.ident = row[0].value_or(""),
                                          .side = row[1] == "b" ? Side::b : Side::a,
                                          .href = row[2],
                                          .hash = row[3].value_or("")});
          });
  return writes;
}

void StatusPendingWrites::replace(const std::vector<PendingWrite>& writes) {
  std::vector<PendingWrite> stored = all();
  auto order = [](const PendingWrite& x, const PendingWrite& y) {
    return std::tie(x.ident, x.side) < std::tie(y.ident, y.side);
  };
  std::vector<PendingWrite> wanted;
  // Walking backwards meets the last entry of a key first: of (x, a, h1) and (x, a, h2), h2 is
  // kept and h1 dropped. Two rows with one key would break the primary key.
  for (auto it = writes.rbegin(); it != writes.rend(); ++it) {  // a later one wins
    auto same = [&](const PendingWrite& w) { return w.ident == it->ident && w.side == it->side; };
    if (std::none_of(wanted.begin(), wanted.end(), same)) wanted.push_back(*it);
  }
  // Sorted by key so that the comparison does not depend on row order.
  std::sort(stored.begin(), stored.end(), order);
  std::sort(wanted.begin(), wanted.end(), order);
  if (stored == wanted) return;
  detail::StatusConnection& db = store_.live();
  run_sql(db, CREATE_PENDING_WRITES, {}, "write");
  run_sql(db, "DELETE FROM pending_writes", {}, "write");
  for (const PendingWrite& w : wanted) {
    run_sql(db, "INSERT INTO pending_writes (ident, side, href, hash) VALUES (?, ?, ?, ?)",
            {w.ident, std::string(side_name(w.side)), w.href, w.hash}, "write");
  }
}

}  // namespace kithsail
