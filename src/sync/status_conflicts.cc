// The waiting conflicts of a collection's status (SqliteStatus, see
// status.h): the table `conflicts`, created with the first conflict.
#include <algorithm>
#include <cstdint>
#include <string>

#include "sync/status.h"

namespace kithsail {

namespace {

constexpr const char* TABLE_EXISTS =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'conflicts'";
constexpr const char* CREATE_CONFLICTS =
    "CREATE TABLE IF NOT EXISTS conflicts (ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, "
    "href_b TEXT, etag_a TEXT, etag_b TEXT, hash_a TEXT NOT NULL, hash_b TEXT NOT NULL, "
    "first_seen INTEGER NOT NULL)";
constexpr const char* SELECT_COLUMNS =
    "SELECT ident, href_a, href_b, etag_a, etag_b, hash_a, hash_b, first_seen FROM conflicts";

WaitingConflict from_row(const SqliteStatus::RowTexts& row) {
  WaitingConflict c;
  c.ident = row[0].value_or("");
  c.a = ItemMetadata{.href = row[1], .hash = row[5], .etag = row[3]};
  c.b = ItemMetadata{.href = row[2], .hash = row[6], .etag = row[4]};
  c.first_seen = std::stoll(row[7].value_or("0"));
  return c;
}

}  // namespace

std::vector<WaitingConflict> SqliteStatus::waiting_conflicts() {
  std::vector<WaitingConflict> out;
  bool exists = false;
  run_sql(TABLE_EXISTS, {}, "read", [&](const RowTexts&) { exists = true; });
  if (!exists) return out;
  run_sql((std::string(SELECT_COLUMNS) + " ORDER BY ident").c_str(), {}, "read",
          [&](const RowTexts& row) { out.push_back(from_row(row)); });
  return out;
}

std::optional<WaitingConflict> SqliteStatus::waiting_conflict(const std::string& ident) {
  bool exists = false;
  run_sql(TABLE_EXISTS, {}, "read", [&](const RowTexts&) { exists = true; });
  if (!exists) return std::nullopt;
  std::optional<WaitingConflict> found;
  run_sql((std::string(SELECT_COLUMNS) + " WHERE ident = ?").c_str(), {ident}, "read",
          [&](const RowTexts& row) { found = from_row(row); });
  return found;
}

void SqliteStatus::set_waiting_conflicts(const std::vector<WaitingConflict>& conflicts) {
  std::vector<WaitingConflict> wanted = conflicts;
  std::sort(wanted.begin(), wanted.end(),
            [](const WaitingConflict& x, const WaitingConflict& y) { return x.ident < y.ident; });
  if (waiting_conflicts() == wanted) return;
  run_sql(CREATE_CONFLICTS, {}, "write");
  run_sql("DELETE FROM conflicts", {}, "write");
  for (const WaitingConflict& c : wanted) {
    run_sql(
        "INSERT OR REPLACE INTO conflicts (ident, href_a, href_b, etag_a, etag_b, hash_a, hash_b, "
        "first_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {c.ident, c.a.href, c.b.href, c.a.etag, c.b.etag, c.a.hash.value_or(""),
         c.b.hash.value_or(""), std::to_string(c.first_seen)},
        "write");
  }
}

void SqliteStatus::drop_waiting_conflict(const std::string& ident) {
  if (!waiting_conflict(ident)) return;
  run_sql("DELETE FROM conflicts WHERE ident = ?", {ident}, "write");
}

}  // namespace kithsail
