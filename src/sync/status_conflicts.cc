/*
 * Keeps conflict rows in a table that may not exist yet. Reads probe the schema first and treat a
 * missing table as no conflicts, while a replacement compares the sorted input with the stored
 * rows and creates the table only when they differ. Removal goes through the same lookup, so it
 * too is harmless without the table.
 */
#include "sync/status_conflicts.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "sync/status_connection.h"

namespace kithsail {

using detail::RowTexts;
using detail::run_sql;

namespace {

// The table's statements run once per sync at most, so they are prepared
// when used rather than kept.
constexpr const char* TABLE_EXISTS =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'conflicts'";
constexpr const char* CREATE_CONFLICTS =
    "CREATE TABLE IF NOT EXISTS conflicts (ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, "
    "href_b TEXT, etag_a TEXT, etag_b TEXT, hash_a TEXT NOT NULL, hash_b TEXT NOT NULL, "
    "first_seen INTEGER NOT NULL)";
constexpr const char* SELECT_COLUMNS =
    "SELECT ident, href_a, href_b, etag_a, etag_b, hash_a, hash_b, first_seen FROM conflicts";

// Depends on the column order of SELECT_COLUMNS, where the sides alternate: side a takes columns
// 1, 3 and 5, side b takes 2, 4 and 6.
WaitingConflict from_row(const RowTexts& row) {
  WaitingConflict c;
  c.ident = row[0].value_or("");
  c.a = ItemMetadata{.href = row[1], .hash = row[5], .etag = row[3]};
  c.b = ItemMetadata{.href = row[2], .hash = row[6], .etag = row[4]};
  c.first_seen = std::stoll(row[7].value_or("0"));
  return c;
}

// A SELECT or DELETE naming a missing table fails when SQLite prepares it, hence this probe of
// sqlite_master.
bool table_exists(detail::StatusConnection& db) {
  bool exists = false;
  run_sql(db, TABLE_EXISTS, {}, "read", [&](const RowTexts&) { exists = true; });
  return exists;
}

}  // namespace

std::vector<WaitingConflict> StatusConflicts::all() {
  detail::StatusConnection& db = store_.live();
  std::vector<WaitingConflict> out;
  if (!table_exists(db)) return out;
  run_sql(db, (std::string(SELECT_COLUMNS) + " ORDER BY ident").c_str(), {}, "read",
          [&](const RowTexts& row) { out.push_back(from_row(row)); });
  return out;
}

std::optional<WaitingConflict> StatusConflicts::find(const std::string& ident) {
  detail::StatusConnection& db = store_.live();
  if (!table_exists(db)) return std::nullopt;
  std::optional<WaitingConflict> found;
  run_sql(db, (std::string(SELECT_COLUMNS) + " WHERE ident = ?").c_str(), {ident}, "read",
          [&](const RowTexts& row) { found = from_row(row); });
  return found;
}

void StatusConflicts::replace(const std::vector<WaitingConflict>& conflicts) {
  std::vector<WaitingConflict> wanted = conflicts;
  // Sorted by bytes like ORDER BY ident under SQLite's default collation, so the caller's order
  // cannot make equal sets compare as different.
  std::sort(wanted.begin(), wanted.end(),
            [](const WaitingConflict& x, const WaitingConflict& y) { return x.ident < y.ident; });
  // Comes before the CREATE: an empty list with no table compares equal and leaves the file
  // without one.
  if (all() == wanted) return;
  detail::StatusConnection& db = store_.live();
  run_sql(db, CREATE_CONFLICTS, {}, "write");
  // Outside a transaction, a failed insert below would leave the old rows gone and only some of
  // the new ones stored.
  run_sql(db, "DELETE FROM conflicts", {}, "write");
  for (const WaitingConflict& c : wanted) {
    // Both hash columns are NOT NULL, so an absent hash is written as empty text, while href and
    // etag may stay null.
    run_sql(
        db,
        "INSERT OR REPLACE INTO conflicts (ident, href_a, href_b, etag_a, etag_b, hash_a, hash_b, "
        "first_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {c.ident, c.a.href, c.b.href, c.a.etag, c.b.etag, c.a.hash.value_or(""),
         c.b.hash.value_or(""), std::to_string(c.first_seen)},
        "write");
  }
}

void StatusConflicts::drop(const std::string& ident) {
  // Returning here also keeps the DELETE from running against a missing table.
  if (!find(ident)) return;
  run_sql(store_.live(), "DELETE FROM conflicts WHERE ident = ?", {ident}, "write");
}

}  // namespace kithsail
