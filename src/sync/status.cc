#include "sync/status.h"
#include "sync/status_commit_group.h"
#include "sync/status_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <tuple>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "sync/exceptions.h"
#include "sync/status_vfs.h"
#include "util/fs_ops.h"
#include "util/log.h"
#include "util/atomic_write.h"

namespace kithsail {

using Connection = detail::StatusConnection;
using detail::Query;

namespace {

constexpr const char* META_EXISTS_SQL =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'";
constexpr const char* SELECT_VERSION_SQL =
    "SELECT version FROM meta WHERE version = ?";
constexpr const char* INSERT_META_SQL =
    "INSERT INTO meta (version) VALUES (?)";
constexpr const char* DELETE_STATUS_SQL =
    "DELETE FROM status";
constexpr const char* COPY_NEW_STATUS_SQL =
    "INSERT INTO status SELECT * FROM new_status";
constexpr const char* DELETE_NEW_STATUS_SQL =
    "DELETE FROM new_status";
constexpr const char* INSERT_NEW_SQL =
    "INSERT OR REPLACE INTO new_status VALUES(?, ?, ?, ?, ?, ?, ?)";
constexpr const char* UPDATE_NEW_A_SQL =
    "UPDATE new_status SET href_a=?, hash_a=?, etag_a=? WHERE ident=?";
constexpr const char* UPDATE_NEW_B_SQL =
    "UPDATE new_status SET href_b=?, hash_b=?, etag_b=? WHERE ident=?";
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
constexpr const char* OLD_ROW_WITH_ROWID_SQL =
    "SELECT ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b, rowid FROM status " "WHERE ident=?";
constexpr const char* COUNT_OLD_SQL =
    "SELECT count(*) FROM status";
constexpr const char* OLD_IDENTS_WITH_ROWID_SQL =
    "SELECT rowid, ident FROM status";
constexpr const char* DELETE_CHANGED_SQL =
    "DELETE FROM status WHERE ident IN (SELECT ident FROM new_status)";
constexpr const char* INSERT_CHANGED_SQL =
    "INSERT INTO status SELECT * FROM new_status WHERE hash_a IS NOT NULL OR hash_b IS NOT NULL";
constexpr const char* TOKENS_EXIST_SQL =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sync_tokens'";
constexpr const char* SELECT_TOKEN_SQL =
    "SELECT token FROM sync_tokens WHERE side = ?";
constexpr const char* STORE_TOKEN_SQL =
    "INSERT OR REPLACE INTO sync_tokens (side, token) VALUES (?, ?)";
constexpr const char* DELETE_TOKEN_SQL =
    "DELETE FROM sync_tokens WHERE side = ?";
constexpr const char* HREFS_A_SQL =
    "SELECT href_a, rowid, etag_a FROM status WHERE href_a IS NOT NULL ORDER BY rowid";
constexpr const char* HREFS_B_SQL =
    "SELECT href_b, rowid, etag_b FROM status WHERE href_b IS NOT NULL ORDER BY rowid";

// How every connection treats the file. Chosen so that the status survives
// a killed process and a power cut, and so that a sync without changes
// costs no write at all:
// - "journal_mode=DELETE" (a rollback journal next to the file while a
//   transaction writes, removed at its end): a reader or writer in another
//   process waits for the exclusive transaction of a running sync, which is
//   what keeps two syncs of one collection apart. A write-ahead log would
//   let readers past a running sync and needs shared memory, which network
//   file systems lack. Between syncs the directory holds the database file
//   alone, in the format every version reads.
// - "synchronous=FULL": a commit that wrote anything syncs the journal
//   before the database is overwritten and the database before the journal
//   is removed. Killed at any point (kill -9), the next opening rolls the
//   hot journal back, so the status is exactly the previous or the new
//   state; a power cut gives the same, because what the journal promises is
//   on the disk before the database changes. A commit that wrote nothing
//   (SqliteStatus::changes_transaction of a sync without changes) opens no
//   journal and syncs nothing. The file layer under the connections
//   (sync/status_vfs.h) lets a completed durability barrier stand in for
//   the journal's sync.
// - A page cache of up to 8 MiB (CACHE_BYTES). A status file larger than
//   that is read through a memory map as well (MAPPED_STATUS): a sync looks
//   up every listed href in directory order, so the pages of a large status
//   are visited in no useful order, and a mapped page costs no system call
//   however often it is read. A new or small file is not mapped, so that a
//   first sync, which writes the whole status, does not also hold every
//   page it wrote in the map.
constexpr std::int64_t CACHE_BYTES = std::int64_t{8} << 20;
constexpr const char* CONNECTION_SETTINGS =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA cache_size={}";
constexpr const char* MAPPED_STATUS = "PRAGMA mmap_size=1073741824";

// Schema version 1, in creation order: meta, its row (INSERT_META_SQL),
// then the rest.
constexpr const char* CREATE_META = "CREATE TABLE meta (version INTEGER PRIMARY KEY)";
constexpr std::array<const char*, 4> CREATE_TABLES = {
    "CREATE TABLE status (ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, href_b TEXT, "
    "hash_a TEXT NOT NULL, hash_b TEXT NOT NULL, etag_a TEXT, etag_b TEXT)",
    "CREATE UNIQUE INDEX by_href_a ON status(href_a)",
    "CREATE UNIQUE INDEX by_href_b ON status(href_b)",
    "CREATE TABLE new_status (ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, href_b TEXT, "
    "hash_a TEXT, hash_b TEXT, etag_a TEXT, etag_b TEXT)",
};

// The table of listing tokens, created with the first token stored.
constexpr const char* CREATE_SYNC_TOKENS =
    "CREATE TABLE IF NOT EXISTS sync_tokens (side TEXT PRIMARY KEY NOT NULL, token TEXT NOT NULL)";

FieldValue field_value(const std::optional<std::string>& text) {
  if (text) return *text;
  return std::monostate{};
}

// One side's (href, hash, etag) starting at `column`; nullopt when the hash
// is null, which requires the href and etag to be null as well.
std::optional<ItemMetadata> read_side(const Query& q, int column, const std::string& ident,
                                      Side side, const std::string& path) {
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
  if (db.scratch_ready) return;
  db.exec(
      "CREATE TEMP TABLE IF NOT EXISTS new_status (ident TEXT PRIMARY KEY NOT NULL, "
      "href_a TEXT, href_b TEXT, hash_a TEXT, hash_b TEXT, etag_a TEXT, etag_b TEXT)",
      "write");
  db.scratch_ready = true;
}

// Writes a whole `new_status` row by position: ident, href_a, href_b,
// hash_a, hash_b, etag_a, etag_b; an absent side is all null.
void write_new_row(Connection& db, const StatusRow& row) {
  ensure_scratch(db);
  using Field = std::optional<std::string> ItemMetadata::*;
  auto value = [](const std::optional<ItemMetadata>& side,
                  Field field) -> const std::optional<std::string>& {
    static const std::optional<std::string> null;
    return side ? (*side).*field : null;
  };
  Query q(db, INSERT_NEW_SQL, "write");
  q.bind(row.ident);
  for (Field field : {&ItemMetadata::href, &ItemMetadata::hash, &ItemMetadata::etag})
    q.bind(value(row.a, field)).bind(value(row.b, field));
  q.run();
}

void require_hash(const ItemMetadata& meta, const std::string& ident, Side side) {
  if (!meta.hash) {
    throw InternalError(fmt::format("Status entry for ident {} on side {} has no hash",
                                    kithsail::quoted(ident), side_name(side)));
  }
}

log::Logger& logger() {
  static log::Logger l = log::get("kithsail.sync");
  return l;
}

}  // namespace

// --- SqliteStatus --------------------------------------------------------

namespace {

// The bytes of a status file that holds the schema and nothing else, made
// once per process by SQLite in memory. A database file does not depend on
// its name or place, so every new status file can start as a copy of them.
const std::string& empty_status_image() {
  static const std::string image = [] {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::string sql = "BEGIN; ";
    sql += CREATE_META;
    sql += fmt::format("; INSERT INTO meta (version) VALUES ({}); ", SCHEMA_VERSION);
    for (const char* table : CREATE_TABLES) sql += std::string(table) + "; ";
    sql += "COMMIT";
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_int64 size = 0;
    unsigned char* bytes = rc == SQLITE_OK ? sqlite3_serialize(db, "main", &size, 0) : nullptr;
    if (!bytes) {
      std::string message = !db ? sqlite3_errstr(rc) : rc != SQLITE_OK ? sqlite3_errmsg(db)
                                                                      : "out of memory";
      sqlite3_close_v2(db);
      throw StatusDatabaseError(fmt::format("Cannot create a status database: {}", message),
                                rc == SQLITE_OK ? SQLITE_NOMEM : rc, 0);
    }
    std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    sqlite3_free(bytes);
    sqlite3_close_v2(db);
    return out;
  }();
  return image;
}

// Creates the status file `path`, which does not exist, complete with the
// schema: the empty image written to a temporary file (unnamed where the
// file system allows) and put in place under a name that refuses to
// replace. No SQL runs for it and nothing is synced here: the file holds no
// record yet, and its directory is noted for the next durability barrier,
// which every commit that records something waits for (a first sync of many
// collections would otherwise pay one disk flush per collection). A killed
// process leaves nothing behind (at most a stray temporary file where files
// cannot be unnamed); a power cut before that barrier at most no file, an
// empty one (SQLite takes it for a new database) or one of zero bytes
// (opening makes it anew, see only_zero_bytes); another process that
// created the file first keeps its file.
// Fails with SystemError when the temporary file cannot be made or
// written, and with StatusDatabaseError when SQLite fails.
void create_status_file(const std::string& path) {
  const std::string& image = empty_status_image();
  AtomicWrite file(path, /*overwrite=*/false, AtomicWrite::Temp::unnamed);
  file.write(image);
  try {
    file.commit();
  } catch (const SystemError& e) {
    if (e.error_number() != EEXIST) throw;  // else another process was first
  }
}

// True when the file `path` holds at least one byte and only zero bytes:
// what a power cut can leave of a status file created just before it on a
// file system that grows a file before its data reaches the disk. Such a
// file holds no record, so making it anew loses nothing.
bool only_zero_bytes(const std::string& path) {
  const int fd = fs::ops().open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1 << 14];
  bool any = false, zeros = true;
  for (;;) {
    const ssize_t n = fs::ops().read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      zeros = zeros && n == 0;
      break;
    }
    any = true;
    if (std::any_of(buffer, buffer + n, [](char c) { return c != 0; })) {
      zeros = false;
      break;
    }
  }
  fs::ops().close(fd);
  return any && zeros;
}

}  // namespace

SqliteStatus::SqliteStatus(std::string path, std::chrono::milliseconds busy_timeout,
                           StatusCommitGroup* commits)
    : path_(std::move(path)),
      commits_(commits),
      connection_(std::make_unique<detail::StatusConnection>(path_, busy_timeout)) {
  // A commit of this file that waits in the group holds its lock: made
  // first, it lets this opening through instead of waiting for it.
  if (commits_ && commits_->holds(path_)) commits_->flush();
  struct stat st;
  bool large = false;  // a file to be read through a memory map as well
  const bool file = path_ != ":memory:" && !path_.empty() && path_.rfind("file:", 0) != 0;
  if (file && fs::ops().stat(path_.c_str(), &st) == 0) {
    large = st.st_size > CACHE_BYTES;
  } else if (file && errno == ENOENT) {
    try {
      logger()->debug("Creating the status database {}", path_);
      create_status_file(path_);
    } catch (const SystemError& e) {
      // Opening reports what is wrong with the place in its own words.
      logger()->debug("{}", e.what());
    }
  }
  // The schema is current when meta holds version 1 and is created when
  // meta is missing. The test is repeated inside the exclusive transaction
  // so that two processes opening a new file at once do not both create it.
  bool current = false;
  try {
    open_connection(large);
    current = schema_is_current();
  } catch (const StatusDatabaseError& e) {
    if ((e.sqlite_code() & 0xff) != SQLITE_NOTADB || !only_zero_bytes(path_)) throw;
    logger()->debug("Creating the status database {} anew: it holds only zero bytes", path_);
    connection_->close();
    if (fs::ops().unlink(path_.c_str()) != 0 && errno != ENOENT)
      throw SystemError::from_errno(fmt::format("Cannot remove {}", path_));
    create_status_file(path_);
    open_connection(/*large=*/false);
    current = schema_is_current();
  }
  if (current) return;
  Query(*connection_, detail::BEGIN, "begin a transaction on").run();
  Transaction guard(this, Transaction::Commit::plain);
  if (!schema_is_current()) {
    logger()->debug("Creating the status database {}", path_);
    connection_->exec(CREATE_META, "create the schema of");
    Query(*connection_, INSERT_META_SQL, "create the schema of").bind(SCHEMA_VERSION).run();
    for (const char* sql : CREATE_TABLES) connection_->exec(sql, "create the schema of");
  }
  guard.commit();
}

void SqliteStatus::open_connection(bool large) {
  int rc = sqlite3_open_v2(path_.c_str(), &connection_->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, status_vfs_name());
  if (rc != SQLITE_OK) {
    if (!connection_->db) {
      throw StatusDatabaseError(fmt::format("Cannot open status database {}: {}",
                                            kithsail::quoted(path_), sqlite3_errstr(rc)),
                                rc, 0);
    }
    connection_->fail("open");
  }
  sqlite3_extended_result_codes(connection_->db, 1);
  sqlite3_busy_timeout(connection_->db, static_cast<int>(connection_->busy_timeout.count()));
  // (A negative cache size counts KiB.)
  connection_->exec(fmt::format(CONNECTION_SETTINGS, -(CACHE_BYTES >> 10)).c_str(), "open");
  if (large) connection_->exec(MAPPED_STATUS, "open");
}

bool SqliteStatus::schema_is_current() {
  // Outside a transaction, both queries share one read transaction, so the
  // file is locked and checked once instead of twice.
  sqlite3* db = connection_->db;
  const bool own_transaction = sqlite3_get_autocommit(db) != 0;
  if (own_transaction) connection_->exec("BEGIN", "open");
  bool has_meta = false, has_version = false;
  try {
    has_meta = Query(*connection_, META_EXISTS_SQL, "open").step();
    has_version =
        has_meta && Query(*connection_, SELECT_VERSION_SQL, "open").bind(SCHEMA_VERSION).step();
  } catch (...) {
    if (own_transaction) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  if (own_transaction) connection_->exec("COMMIT", "open");
  if (has_meta && !has_version) {
    throw StatusDatabaseError(
        fmt::format("Cannot open status database {}: its table meta does not hold the schema "
                    "version {}",
                    kithsail::quoted(path_), SCHEMA_VERSION),
        SQLITE_ERROR, 0);
  }
  return has_meta;
}

SqliteStatus::~SqliteStatus() { close(); }

bool SqliteStatus::is_open() const noexcept { return connection_ && connection_->db; }

void SqliteStatus::close() noexcept {
  if (!connection_) return;
  // A transaction whose commit waits in a group outlives the store there.
  if (connection_->deferred_in) {
    connection_->deferred_in->adopt(std::move(connection_));
    return;
  }
  connection_->close();
}

Connection& SqliteStatus::connection() {
  if (!is_open()) {
    throw InternalError(
        fmt::format("Status database {} used after close", kithsail::quoted(path_)));
  }
  return *connection_;
}

SqliteStatus::Transaction SqliteStatus::transaction() {
  if (is_open() && connection_->deferred_in) connection_->deferred_in->flush();
  Query(connection(), detail::BEGIN, "begin a transaction on").run();
  return Transaction(this, Transaction::Commit::copy_new_status);
}

SqliteStatus::Transaction SqliteStatus::changes_transaction() {
  if (is_open() && connection_->deferred_in) connection_->deferred_in->flush();
  Connection& db = connection();
  Query(db, detail::BEGIN, "begin a transaction on").run();
  db.changes_recorded = false;
  db.changes_at_begin = sqlite3_total_changes64(db.db);
  return Transaction(this, Transaction::Commit::apply_changes);
}

void SqliteStatus::on_late_commit_failure(std::function<void(std::exception_ptr)> told) {
  connection().on_late_failure = std::move(told);
}

void SqliteStatus::record_change(const StatusRow& row) {
  Connection& db = connection();
  write_new_row(db, row);
  db.changes_recorded = true;
}

void SqliteStatus::forget_change(const std::string& ident) {
  Connection& db = connection();
  Query(db, REMOVE_NEW_SQL, "write").bind(ident).run();
  if (sqlite3_changes(db.db) > 0) db.changes_recorded = true;
}

std::optional<HrefMatch> SqliteStatus::match_href(Side side, const std::string& href) {
  Query q(connection(), side == Side::a ? MATCH_HREF_A_SQL : MATCH_HREF_B_SQL, "read");
  if (!q.bind(href).step()) return std::nullopt;
  return HrefMatch{.rowid = q.integer(0), .etag = q.text(1)};
}

std::unordered_map<std::string, HrefMatch> SqliteStatus::href_matches(Side side) {
  Query q(connection(), side == Side::a ? HREFS_A_SQL : HREFS_B_SQL, "read");
  std::unordered_map<std::string, HrefMatch> out;
  while (q.step()) {
    // The lowest row number of an href recorded twice, as match_href gives.
    std::optional<std::string> href = q.text(0);
    if (href)
      out.try_emplace(std::move(*href), HrefMatch{.rowid = q.integer(1), .etag = q.text(2)});
  }
  return out;
}

std::optional<OldRow> SqliteStatus::old_row(const std::string& ident) {
  Connection& db = connection();
  Query q(db, OLD_ROW_WITH_ROWID_SQL, "read");
  if (!q.bind(ident).step()) return std::nullopt;
  return OldRow{.rowid = q.integer(7), .row = read_row(q, db.path)};
}

std::int64_t SqliteStatus::count_old() {
  Query q(connection(), COUNT_OLD_SQL, "read");
  return q.step() ? q.integer(0) : 0;
}

void SqliteStatus::for_each_old_ident(
    const std::function<void(std::int64_t, const std::string&)>& each) {
  Query q(connection(), OLD_IDENTS_WITH_ROWID_SQL, "read");
  while (q.step()) each(q.integer(0), q.ident(1));
}

void SqliteStatus::insert_ident(Side side, const std::string& ident, const ItemMetadata& meta) {
  require_hash(meta, ident, side);
  StatusRow row = find_row(connection(), NEW_ROW_SQL, ident).value_or(StatusRow{.ident = ident});
  if (const auto& recorded = row.side(side)) {
    throw IdentAlreadyExists(
        {}, {{"old_href", field_value(recorded->href)}, {"new_href", field_value(meta.href)}});
  }
  row.side(side) = meta;
  write_new_row(connection(), row);
}

void SqliteStatus::update_ident(Side side, const std::string& ident, const ItemMetadata& meta) {
  require_hash(meta, ident, side);
  Connection& db = connection();
  {
    Query q(db, side == Side::a ? UPDATE_NEW_A_SQL : UPDATE_NEW_B_SQL, "write");
    q.bind(meta.href).bind(meta.hash).bind(meta.etag).bind(ident).run();
  }
  if (sqlite3_changes(db.db) == 0) {
    throw InternalError(
        fmt::format("Status database {}: update of ident {} on side {}, which "
                    "has no new status",
                    kithsail::quoted(path_), kithsail::quoted(ident), side_name(side)));
  }
}

std::optional<ItemMetadata> SqliteStatus::get(Side side, const std::string& ident) {
  auto row = find_row(connection(), OLD_ROW_SQL, ident);
  return row ? row->side(side) : std::nullopt;
}

std::optional<ItemMetadata> SqliteStatus::get_new(Side side, const std::string& ident) {
  auto row = find_row(connection(), NEW_ROW_SQL, ident);
  return row ? row->side(side) : std::nullopt;
}

std::optional<IdentMetadata> SqliteStatus::get_by_href(Side side, const std::string& href) {
  Query q(connection(), side == Side::a ? BY_HREF_A_SQL : BY_HREF_B_SQL, "read");
  if (!q.bind(href).step()) return std::nullopt;
  return std::pair{q.ident(0), ItemMetadata{.href = href, .hash = q.text(1), .etag = q.text(2)}};
}

void SqliteStatus::remove_ident(const std::string& ident) {
  Query(connection(), REMOVE_NEW_SQL, "write").bind(ident).run();
}

std::vector<std::string> SqliteStatus::iter_old() {
  return all_idents(connection(), OLD_IDENTS_SQL);
}
std::vector<std::string> SqliteStatus::iter_new() {
  return all_idents(connection(), NEW_IDENTS_SQL);
}
std::vector<StatusRow> SqliteStatus::old_rows() { return all_rows(connection(), OLD_ROWS_SQL); }
std::vector<StatusRow> SqliteStatus::new_rows() { return all_rows(connection(), NEW_ROWS_SQL); }

void SqliteStatus::rollback(const std::string& ident) {
  auto old = find_row(connection(), OLD_ROW_SQL, ident);
  if (!old) return remove_ident(ident);
  if (!old->a || !old->b) {
    throw InternalError(fmt::format("Status database {}: ident {} has only one side",
                                    kithsail::quoted(path_), kithsail::quoted(ident)));
  }
  write_new_row(connection(), *old);
}

// --- Listing tokens ------------------------------------------------------

std::optional<std::string> SqliteStatus::sync_token(Side side) {
  Connection& db = connection();
  // Statements on the table are prepared only once it is known to exist.
  if (!Query(db, TOKENS_EXIST_SQL, "read").step()) return std::nullopt;
  const std::string name(side_name(side));
  Query q(db, SELECT_TOKEN_SQL, "read");
  if (!q.bind(name).step()) return std::nullopt;
  return q.text(0);
}

void SqliteStatus::set_sync_token(Side side, const std::optional<std::string>& token) {
  if (sync_token(side) == token) return;
  Connection& db = connection();
  const std::string name(side_name(side));
  if (!token) {
    Query(db, DELETE_TOKEN_SQL, "write").bind(name).run();
    return;
  }
  db.exec(CREATE_SYNC_TOKENS, "write");
  Query(db, STORE_TOKEN_SQL, "write").bind(name).bind(*token).run();
}

// --- Writes without an answer -----------------------------------------------

namespace {

// The table's statements run once per sync at most, so they are prepared
// when used rather than kept.
constexpr const char* CREATE_PENDING_WRITES =
    "CREATE TABLE IF NOT EXISTS pending_writes (ident TEXT NOT NULL, side TEXT NOT NULL, "
    "href TEXT, hash TEXT NOT NULL, PRIMARY KEY (ident, side))";

}  // namespace

void SqliteStatus::run_sql(const char* sql, const RowTexts& params, std::string_view verb,
                           const std::function<void(const RowTexts&)>& row) {
  detail::run_sql(connection(), sql, params, verb, row);
}

std::vector<PendingWrite> SqliteStatus::pending_writes() {
  std::vector<PendingWrite> writes;
  bool exists = false;
  run_sql("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'pending_writes'", {},
          "read", [&](const RowTexts&) { exists = true; });
  if (!exists) return writes;
  run_sql("SELECT ident, side, href, hash FROM pending_writes", {}, "read",
          [&](const RowTexts& row) {
            writes.push_back(PendingWrite{.ident = row[0].value_or(""),
                                          .side = row[1] == "b" ? Side::b : Side::a,
                                          .href = row[2],
                                          .hash = row[3].value_or("")});
          });
  return writes;
}

void SqliteStatus::set_pending_writes(const std::vector<PendingWrite>& writes) {
  std::vector<PendingWrite> stored = pending_writes();
  auto order = [](const PendingWrite& x, const PendingWrite& y) {
    return std::tie(x.ident, x.side) < std::tie(y.ident, y.side);
  };
  std::vector<PendingWrite> wanted;
  for (auto it = writes.rbegin(); it != writes.rend(); ++it) {  // a later one wins
    auto same = [&](const PendingWrite& w) { return w.ident == it->ident && w.side == it->side; };
    if (std::none_of(wanted.begin(), wanted.end(), same)) wanted.push_back(*it);
  }
  std::sort(stored.begin(), stored.end(), order);
  std::sort(wanted.begin(), wanted.end(), order);
  if (stored == wanted) return;
  run_sql(CREATE_PENDING_WRITES, {}, "write");
  run_sql("DELETE FROM pending_writes", {}, "write");
  for (const PendingWrite& w : wanted) {
    run_sql("INSERT INTO pending_writes (ident, side, href, hash) VALUES (?, ?, ?, ?)",
            {w.ident, std::string(side_name(w.side)), w.href, w.hash}, "write");
  }
}

namespace {

// Puts the database's first page into the open transaction's journal now,
// as "COMMIT" would when it counts the change in the file's header: so the
// journal is complete before the barrier that precedes the commit, and the
// commit need not sync it again (see the file layer above). Rewrites the
// header's user version with its own value, which changes nothing else.
void journal_first_page(Connection& db) {
  std::int64_t version = 0;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.db, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK)
    db.fail("commit to");
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) version = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) db.fail("commit to");
  db.exec(fmt::format("PRAGMA user_version = {}", version).c_str(), "commit to");
}

}  // namespace

// --- Transaction ---------------------------------------------------------

SqliteStatus::Transaction::Transaction(SqliteStatus* status, Commit mode)
    : status_(status), mode_(mode) {}

SqliteStatus::Transaction::Transaction(Transaction&& other) noexcept
    : status_(std::exchange(other.status_, nullptr)), mode_(other.mode_) {}

SqliteStatus::Transaction::~Transaction() { rollback(); }

void SqliteStatus::Transaction::commit() {
  if (!status_) throw InternalError("Commit of a status transaction that is no longer active");
  try {
    Connection& db = status_->connection();
    if (mode_ == Commit::copy_new_status) {
      Query(db, DELETE_STATUS_SQL, "commit to").run();
      Query(db, COPY_NEW_STATUS_SQL, "commit to").run();
      Query(db, DELETE_NEW_STATUS_SQL, "commit to").run();
    } else if (mode_ == Commit::apply_changes && db.changes_recorded) {
      Query(db, DELETE_CHANGED_SQL, "commit to").run();
      Query(db, INSERT_CHANGED_SQL, "commit to").run();
      Query(db, DELETE_NEW_STATUS_SQL, "commit to").run();
    }
    // A sync that changed nothing records nothing new and needs no barrier.
    const bool changed = mode_ == Commit::copy_new_status ||
                         (mode_ == Commit::apply_changes &&
                          sqlite3_total_changes64(db.db) != db.changes_at_begin);
    if (changed) journal_first_page(db);
    if (StatusCommitGroup* group = status_->commits_;
        changed && mode_ == Commit::apply_changes && group) {
      // The barrier and the "COMMIT" are the store's group's: it makes the
      // item files of all its syncs durable at once before it commits any
      // of them. Until then the transaction stays open and keeps its lock.
      status_ = nullptr;
      group->defer(db);
      return;
    }
    // The item files the status records must survive a power cut first.
    if (changed) fs::barrier();
    commit_connection(db);
  } catch (...) {
    rollback();
    throw;
  }
  status_ = nullptr;
}

void SqliteStatus::Transaction::checkpoint() {
  if (!status_ || mode_ != Commit::apply_changes)
    throw InternalError("Checkpoint of a status transaction that is not a sync's");
  Connection& db = status_->connection();
  if (sqlite3_total_changes64(db.db) == db.changes_at_begin) return;
  try {
    if (!db.lock_kept) {
      db.exec("PRAGMA locking_mode=EXCLUSIVE", "commit to");
      db.lock_kept = true;
    }
    if (db.changes_recorded) {
      Query(db, DELETE_CHANGED_SQL, "commit to").run();
      Query(db, INSERT_CHANGED_SQL, "commit to").run();
      Query(db, DELETE_NEW_STATUS_SQL, "commit to").run();
    }
    fs::barrier();
    Query(db, detail::COMMIT, "commit to").run();
    Query(db, detail::BEGIN, "begin a transaction on").run();
    db.changes_recorded = false;
    db.changes_at_begin = sqlite3_total_changes64(db.db);
  } catch (...) {
    rollback();
    throw;
  }
  // The other syncs' commits that wait need not wait longer than this one.
  if (StatusCommitGroup* group = status_->commits_) group->flush();
}

void SqliteStatus::Transaction::rollback() noexcept {
  SqliteStatus* status = std::exchange(status_, nullptr);
  // A closed connection, or one whose transaction the database already
  // ended after a failure, has nothing left to roll back.
  if (status && status->is_open()) status->connection_->scratch_ready = false;
  if (!status || !status->is_open()) return;
  rollback_connection(*status->connection_);
}

}  // namespace kithsail
