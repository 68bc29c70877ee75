/*
 * Reads the last synced state from `status` and records the coming one in `new_status`, with one
 * kept statement per operation on the store's live connection. A sync can build the whole new
 * state side by side, through insert_ident and update_ident, or record just the differing rows
 * through record_change, which also sets changes_recorded on the connection. Both ways write whole
 * rows through write_new_row, which makes the temporary table first; update_ident alone changes
 * columns in place. Reads return copies, so their cursors are closed before the caller goes on,
 * except in for_each_old_ident, which calls out while its cursor is open.
 */
#include "sync/status_items.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "sync/exceptions.h"
#include "sync/status_connection.h"

namespace kithsail {

using Connection = detail::StatusConnection;
using detail::Query;

namespace {

// The statements on `status` and `new_status`, each kept by the connection
// once used.
constexpr const char* INSERT_NEW_SQL =
    "INSERT OR REPLACE INTO new_status VALUES(?, ?, ?, ?, ?, ?, ?)";
// The parameter order href, hash, etag, ident is the order in which update_ident binds.
constexpr const char* UPDATE_NEW_A_SQL =
    "UPDATE new_status SET href_a=?, hash_a=?, etag_a=? WHERE ident=?";
constexpr const char* UPDATE_NEW_B_SQL =
    "UPDATE new_status SET href_b=?, hash_b=?, etag_b=? WHERE ident=?";
// Selects that feed read_row group the columns by side, unlike the table itself, which pairs
// href_a with href_b and so on.
constexpr const char* OLD_ROW_SQL =
    "SELECT ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b FROM status WHERE ident=?";
constexpr const char* NEW_ROW_SQL =
    "SELECT ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b FROM new_status WHERE ident=?";
constexpr const char* BY_HREF_A_SQL =
    "SELECT ident, hash_a, etag_a FROM status WHERE href_a=?";
constexpr const char* BY_HREF_B_SQL =
    "SELECT ident, hash_b, etag_b FROM status WHERE href_b=?";
constexpr const char* REMOVE_NEW_SQL =
    "DELETE FROM new_status WHERE ident=?";
constexpr const char* OLD_IDENTS_SQL =
    "SELECT ident FROM status";
constexpr const char* NEW_IDENTS_SQL =
    "SELECT ident FROM new_status";
constexpr const char* OLD_ROWS_SQL =
    "SELECT ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b FROM status";
constexpr const char* NEW_ROWS_SQL =
    "SELECT ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b FROM new_status";
constexpr const char* MATCH_HREF_A_SQL =
    "SELECT rowid, etag_a FROM status WHERE href_a=?";
constexpr const char* MATCH_HREF_B_SQL =
    "SELECT rowid, etag_b FROM status WHERE href_b=?";
// The row number comes last, so that columns 0 to 6 stay where read_row expects them.
constexpr const char* OLD_ROW_WITH_ROWID_SQL =
    "SELECT ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b, rowid FROM status "
    "WHERE ident=?";
constexpr const char* COUNT_OLD_SQL =
    "SELECT count(*) FROM status";
constexpr const char* OLD_IDENTS_WITH_ROWID_SQL =
    "SELECT rowid, ident FROM status";
// The order by row number decides which row href_matches keeps for a repeated href.
constexpr const char* HREFS_A_SQL =
    "SELECT href_a, rowid, etag_a FROM status WHERE href_a IS NOT NULL ORDER BY rowid";
constexpr const char* HREFS_B_SQL =
    "SELECT href_b, rowid, etag_b FROM status WHERE href_b IS NOT NULL ORDER BY rowid";

// Keeps a null apart from an empty text in the fields of an exception.
FieldValue field_value(const std::optional<std::string>& text) {
  if (text) return *text;
  return std::monostate{};
}

// One side's (href, hash, etag) starting at `column`; nullopt when the hash
// is null, which requires the href and etag to be null as well.
std::optional<ItemMetadata> read_side(const Query& q, int column, const std::string& ident,
                                      Side side, const std::string& path) {
  // Side a starts at column 1 and side b at column 4, so the hash of b is read from column 5.
  ItemMetadata m{.href = q.text(column), .hash = q.text(column + 1), .etag = q.text(column + 2)};
  if (m.hash) return m;
  if (m.href || m.etag) {
    throw InternalError(
        fmt::format("Status database {}: ident {} has no hash on side {} but an href or etag",
                    kithsail::quoted(path), kithsail::quoted(ident), side_name(side)));
  }
  return std::nullopt;
}

// Decodes the columns (ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b).
StatusRow read_row(const Query& q, const std::string& path) {
  StatusRow row{.ident = q.ident(0)};
  row.a = read_side(q, 1, row.ident, Side::a, path);
  row.b = read_side(q, 4, row.ident, Side::b, path);
  return row;
}

// `which` must be one of the constants above that select the seven columns by ident, since the
// statement is kept under its address. The result is a copy and the cursor closes on return, so a
// caller may write to the same table next.
std::optional<StatusRow> find_row(Connection& db, const char* which, const std::string& ident) {
  Query q(db, which, "read");
  q.bind(ident);
  if (!q.step()) return std::nullopt;
  return read_row(q, db.path);
}

std::vector<StatusRow> all_rows(Connection& db, const char* which) {
  std::vector<StatusRow> rows;
  Query q(db, which, "read");
  while (q.step()) rows.push_back(read_row(q, db.path));
  return rows;
}

std::vector<std::string> all_idents(Connection& db, const char* which) {
  std::vector<std::string> idents;
  Query q(db, which, "read");
  while (q.step()) idents.push_back(q.ident(0));
  return idents;
}

// The new state a sync records is scratch: written during the transaction
// and emptied by its commit. It goes to a temporary table of the connection,
// which takes the unqualified name `new_status` from the file's own (empty)
// table, so that a sync writes to the status file only the rows that change
// there, not each of them a second time on the way. Made at the first row
// written; before that every statement reads the file's empty table, which
// is the same. A rollback takes the temporary table back with it.
void ensure_scratch(Connection& db) {
  // The flag must hold only while the temporary table exists. Were it still true after a rollback
  // took the table away, the next insert would go to the file's own `new_status`.
  if (db.scratch_ready) return;
  // Kept statements that already read the file's `new_status` are prepared anew by SQLite after
  // this schema change, and from then on find the temporary table.
  db.exec(
      "CREATE TEMP TABLE IF NOT EXISTS new_status (ident TEXT PRIMARY KEY NOT NULL, "
      "href_a TEXT, href_b TEXT, hash_a TEXT, hash_b TEXT, etag_a TEXT, etag_b TEXT)",
      "write");
  // Set after the exec, so a failed creation is tried again at the next write.
  db.scratch_ready = true;
}

// Writes a whole `new_status` row by position: ident, href_a, href_b,
// hash_a, hash_b, etag_a, etag_b; an absent side is all null.
void write_new_row(Connection& db, const StatusRow& row) {
  ensure_scratch(db);
  using Field = std::optional<std::string> ItemMetadata::*;
  auto value = [](const std::optional<ItemMetadata>& side,
                  Field field) -> const std::optional<std::string>& {
    // Static because the lambda returns a reference and Query binds texts without copying them:
    // what is bound must live until run() is done. The other references point into `row`.
    static const std::optional<std::string> null;
    return side ? (*side).*field : null;
  };
  Query q(db, INSERT_NEW_SQL, "write");
  q.bind(row.ident);
  // Binds a before b for each field, which gives the table's order href_a, href_b, hash_a, hash_b,
  // etag_a, etag_b. With the ident that makes the seven values of the insert.
  for (Field field : {&ItemMetadata::href, &ItemMetadata::hash, &ItemMetadata::etag})
    q.bind(value(row.a, field)).bind(value(row.b, field));
  q.run();
}

// A null hash stands for an absent side, so an entry stored without one would not be read back as
// an item.
void require_hash(const ItemMetadata& meta, const std::string& ident, Side side) {
  if (!meta.hash) {
    throw InternalError(fmt::format("Status entry for ident {} on side {} has no hash",
                                    kithsail::quoted(ident), side_name(side)));
  }
}

}  // namespace

Connection& StatusItems::connection() { return store_.live(); }

// --- One side at a time ----------------------------------------------------

void StatusItems::insert_ident(Side side, const std::string& ident, const ItemMetadata& meta) {
  require_hash(meta, ident, side);
  // The insert replaces the whole row, so the side already recorded has to be read first and
  // written back. After side a of an ident is inserted, inserting side b finds the row with a,
  // adds b and writes both; with no row yet, it starts from the bare ident.
  StatusRow row = find_row(connection(), NEW_ROW_SQL, ident).value_or(StatusRow{.ident = ident});
  if (const auto& recorded = row.side(side)) {
    throw IdentAlreadyExists(
        {}, {{"old_href", field_value(recorded->href)}, {"new_href", field_value(meta.href)}});
  }
  row.side(side) = meta;
  write_new_row(connection(), row);
}

void StatusItems::update_ident(Side side, const std::string& ident, const ItemMetadata& meta) {
  require_hash(meta, ident, side);
  Connection& db = connection();
  {
    Query q(db, side == Side::a ? UPDATE_NEW_A_SQL : UPDATE_NEW_B_SQL, "write");
    q.bind(meta.href).bind(meta.hash).bind(meta.etag).bind(ident).run();
  }
  // SQLite counts matched rows even when the values stay the same, so 0 means that the ident has
  // no row. This also covers an update before the first insert, which meets the file's empty
  // table.
  if (sqlite3_changes(db.db) == 0) {
    throw InternalError(
        fmt::format("Status database {}: update of ident {} on side {}, which "
                    "has no new status",
                    kithsail::quoted(store_.path), kithsail::quoted(ident), side_name(side)));
  }
}

// Both sides are decoded before one is picked, so a malformed other side raises InternalError here
// too.
std::optional<ItemMetadata> StatusItems::get(Side side, const std::string& ident) {
  auto row = find_row(connection(), OLD_ROW_SQL, ident);
  return row ? row->side(side) : std::nullopt;
}

std::optional<ItemMetadata> StatusItems::get_new(Side side, const std::string& ident) {
  auto row = find_row(connection(), NEW_ROW_SQL, ident);
  return row ? row->side(side) : std::nullopt;
}

std::optional<IdentMetadata> StatusItems::get_by_href(Side side, const std::string& href) {
  Query q(connection(), side == Side::a ? BY_HREF_A_SQL : BY_HREF_B_SQL, "read");
  if (!q.bind(href).step()) return std::nullopt;
  // The href is not selected, as the match makes it equal to the argument.
  return std::pair{q.ident(0), ItemMetadata{.href = href, .hash = q.text(1), .etag = q.text(2)}};
}

// --- Both sides at once ----------------------------------------------------

void StatusItems::remove_ident(const std::string& ident) {
  Query(connection(), REMOVE_NEW_SQL, "write").bind(ident).run();
}

std::vector<std::string> StatusItems::iter_old() {
  return all_idents(connection(), OLD_IDENTS_SQL);
}
std::vector<std::string> StatusItems::iter_new() {
  return all_idents(connection(), NEW_IDENTS_SQL);
}
std::vector<StatusRow> StatusItems::old_rows() { return all_rows(connection(), OLD_ROWS_SQL); }
std::vector<StatusRow> StatusItems::new_rows() { return all_rows(connection(), NEW_ROWS_SQL); }

void StatusItems::rollback(const std::string& ident) {
  auto old = find_row(connection(), OLD_ROW_SQL, ident);
  if (!old) return remove_ident(ident);
  // A `status` row has both sides, so a one-sided one is reported instead of being copied into the
  // new state.
  if (!old->a || !old->b) {
    throw InternalError(fmt::format("Status database {}: ident {} has only one side",
                                    kithsail::quoted(store_.path), kithsail::quoted(ident)));
  }
  write_new_row(connection(), *old);
}

// --- Changes only ----------------------------------------------------------

void StatusItems::record_change(const StatusRow& row) {
  Connection& db = connection();
  write_new_row(db, row);
  db.changes_recorded = true;
}

void StatusItems::forget_change(const std::string& ident) {
  Connection& db = connection();
  Query(db, REMOVE_NEW_SQL, "write").bind(ident).run();
  // Deleting nothing leaves the flag as it was. Removing the sole record sets it, although
  // `new_status` is empty afterwards.
  if (sqlite3_changes(db.db) > 0) db.changes_recorded = true;
}

std::optional<HrefMatch> StatusItems::match_href(Side side, const std::string& href) {
  Query q(connection(), side == Side::a ? MATCH_HREF_A_SQL : MATCH_HREF_B_SQL, "read");
  if (!q.bind(href).step()) return std::nullopt;
  return HrefMatch{.rowid = q.integer(0), .etag = q.text(1)};
}

std::unordered_map<std::string, HrefMatch> StatusItems::href_matches(Side side) {
  Query q(connection(), side == Side::a ? HREFS_A_SQL : HREFS_B_SQL, "read");
  std::unordered_map<std::string, HrefMatch> out;
  while (q.step()) {
    // The lowest row number of an href recorded twice, as match_href gives.
    std::optional<std::string> href = q.text(0);
    // A key already in the map is left alone: with one href in rows 3 and 8, row 3 comes first and
    // 8 is dropped.
    if (href)
      out.try_emplace(std::move(*href), HrefMatch{.rowid = q.integer(1), .etag = q.text(2)});
  }
  return out;
}

std::optional<OldRow> StatusItems::old_row(const std::string& ident) {
  Connection& db = connection();
  Query q(db, OLD_ROW_WITH_ROWID_SQL, "read");
  if (!q.bind(ident).step()) return std::nullopt;
  // Column 7 is the row number, just after the seven that read_row decodes.
  return OldRow{.rowid = q.integer(7), .row = read_row(q, db.path)};
}

std::int64_t StatusItems::count_old() {
  Query q(connection(), COUNT_OLD_SQL, "read");
  return q.step() ? q.integer(0) : 0;
}

void StatusItems::for_each_old_ident(
    const std::function<void(std::int64_t, const std::string&)>& each) {
  // The statement is shared through the connection's cache. If `each` ran the same query, the
  // inner Query would reset this cursor when it ended and upset the loop.
  Query q(connection(), OLD_IDENTS_WITH_ROWID_SQL, "read");
  while (q.step()) each(q.integer(0), q.ident(1));
}

}  // namespace kithsail
