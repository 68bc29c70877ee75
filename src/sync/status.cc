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
using detail::Sql;
using detail::Statement;

namespace {

constexpr std::array<const char*, static_cast<std::size_t>(Sql::count_)> SQL_TEXT = {
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'",
    "SELECT version FROM meta WHERE version = ?",
    "INSERT INTO meta (version) VALUES (?)",
    "BEGIN EXCLUSIVE TRANSACTION",
    "COMMIT",
    "ROLLBACK",
    "DELETE FROM status",
    "INSERT INTO status SELECT * FROM new_status",
    "DELETE FROM new_status",
    "INSERT OR REPLACE INTO new_status VALUES(?, ?, ?, ?, ?, ?, ?)",
    "UPDATE new_status SET href_a=?, hash_a=?, etag_a=? WHERE ident=?",
    "UPDATE new_status SET href_b=?, hash_b=?, etag_b=? WHERE ident=?",
    "SELECT ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b FROM status WHERE ident=?",
    "SELECT ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b FROM new_status WHERE ident=?",
    "SELECT ident, hash_a, etag_a FROM status WHERE href_a=?",
    "SELECT ident, hash_b, etag_b FROM status WHERE href_b=?",
    "DELETE FROM new_status WHERE ident=?",
    "SELECT ident FROM status",
    "SELECT ident FROM new_status",
    "SELECT ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b FROM status",
    "SELECT ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b FROM new_status",
    "SELECT rowid, etag_a FROM status WHERE href_a=?",
    "SELECT rowid, etag_b FROM status WHERE href_b=?",
    "SELECT ident, href_a, hash_a, etag_a, href_b, hash_b, etag_b, rowid FROM status "
    "WHERE ident=?",
    "SELECT count(*) FROM status",
    "SELECT rowid, ident FROM status",
    "DELETE FROM status WHERE ident IN (SELECT ident FROM new_status)",
    "INSERT INTO status SELECT * FROM new_status WHERE hash_a IS NOT NULL OR hash_b IS NOT NULL",
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sync_tokens'",
    "SELECT token FROM sync_tokens WHERE side = ?",
    "INSERT OR REPLACE INTO sync_tokens (side, token) VALUES (?, ?)",
    "DELETE FROM sync_tokens WHERE side = ?",
    "SELECT href_a, rowid, etag_a FROM status WHERE href_a IS NOT NULL ORDER BY rowid",
    "SELECT href_b, rowid, etag_b FROM status WHERE href_b IS NOT NULL ORDER BY rowid",
};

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

// Schema version 1, in creation order: meta, its row (Sql::insert_meta),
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

nlohmann::ordered_json json_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

}  // namespace

std::string_view side_name(Side side) { return side == Side::a ? "a" : "b"; }

nlohmann::ordered_json ItemMetadata::to_status() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["href"] = json_text(href);
  out["etag"] = json_text(etag);
  out["hash"] = json_text(hash);
  return out;
}

bool StatusDatabaseError::busy() const noexcept { return (sqlite_code_ & 0xff) == SQLITE_BUSY; }

bool StatusDatabaseError::damaged() const noexcept {
  return (sqlite_code_ & 0xff) == SQLITE_NOTADB || (sqlite_code_ & 0xff) == SQLITE_CORRUPT;
}

// --- The connection and its statement cache ------------------------------

sqlite3_stmt* detail::StatusConnection::statement(Sql id, std::string_view verb) {
  Statement& slot = cache[static_cast<std::size_t>(id)];
  if (!slot.get()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db, SQL_TEXT[static_cast<std::size_t>(id)], -1,
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(verb);
    slot = Statement(stmt);
  }
  return slot.get();
}

void detail::StatusConnection::fail(std::string_view verb) const {
  int code = sqlite3_extended_errcode(db);
  int os_error = sqlite3_system_errno(db);
  if ((code & 0xff) == SQLITE_BUSY) {
    throw StatusDatabaseError(
        fmt::format("Cannot {} status database {}: it is locked by another process and "
                    "stayed locked for the busy timeout of {} ms (is another sync of this "
                    "collection running?)",
                    verb, kithsail::quoted(path), busy_timeout.count()),
        code, os_error);
  }
  throw StatusDatabaseError(fmt::format("Cannot {} status database {}: {}", verb,
                                        kithsail::quoted(path), sqlite3_errmsg(db)),
                            code, os_error);
}

namespace {


// One use of a cached statement: binds parameters in order, steps, and
// resets the statement when it goes, so no read cursor stays open between
// calls. Bound texts must outlive the Query.
class Query {
 public:
  Query(Connection& db, Sql id, std::string_view verb)
      : db_(db), stmt_(db.statement(id, verb)), verb_(verb) {}
  ~Query() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(const std::string& text) {
    check(sqlite3_bind_text(stmt_, next_++, text.data(), static_cast<int>(text.size()),
                            SQLITE_STATIC));
    return *this;
  }
  Query& bind(const std::optional<std::string>& text) {
    if (text) return bind(*text);
    check(sqlite3_bind_null(stmt_, next_++));
    return *this;
  }
  Query& bind(int value) {
    check(sqlite3_bind_int(stmt_, next_++, value));
    return *this;
  }

  // True when a row is available, false when the statement is done.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_.fail(verb_);
  }
  // Runs a statement that produces no rows.
  void run() {
    while (step()) {
    }
  }

  std::optional<std::string> text(int column) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p) return std::nullopt;
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::string ident(int column) const { return text(column).value_or(std::string()); }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) db_.fail(verb_);
  }

  Connection& db_;
  sqlite3_stmt* stmt_;
  std::string_view verb_;
  int next_ = 1;
};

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

std::optional<StatusRow> find_row(Connection& db, Sql which, const std::string& ident) {
  Query q(db, which, "read");
  q.bind(ident);
  if (!q.step()) return std::nullopt;
  return read_row(q, db.path);
}

std::vector<StatusRow> all_rows(Connection& db, Sql which) {
  std::vector<StatusRow> rows;
  Query q(db, which, "read");
  while (q.step()) rows.push_back(read_row(q, db.path));
  return rows;
}

std::vector<std::string> all_idents(Connection& db, Sql which) {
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
  Query q(db, Sql::insert_new, "write");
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
  Query(*connection_, Sql::begin, "begin a transaction on").run();
  Transaction guard(this, Transaction::Commit::plain);
  if (!schema_is_current()) {
    logger()->debug("Creating the status database {}", path_);
    connection_->exec(CREATE_META, "create the schema of");
    Query(*connection_, Sql::insert_meta, "create the schema of").bind(SCHEMA_VERSION).run();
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
    has_meta = Query(*connection_, Sql::meta_exists, "open").step();
    has_version =
        has_meta && Query(*connection_, Sql::select_version, "open").bind(SCHEMA_VERSION).step();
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
  Query(connection(), Sql::begin, "begin a transaction on").run();
  return Transaction(this, Transaction::Commit::copy_new_status);
}

SqliteStatus::Transaction SqliteStatus::changes_transaction() {
  if (is_open() && connection_->deferred_in) connection_->deferred_in->flush();
  Connection& db = connection();
  Query(db, Sql::begin, "begin a transaction on").run();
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
  Query(db, Sql::remove_new, "write").bind(ident).run();
  if (sqlite3_changes(db.db) > 0) db.changes_recorded = true;
}

std::optional<HrefMatch> SqliteStatus::match_href(Side side, const std::string& href) {
  Query q(connection(), side == Side::a ? Sql::match_href_a : Sql::match_href_b, "read");
  if (!q.bind(href).step()) return std::nullopt;
  return HrefMatch{.rowid = q.integer(0), .etag = q.text(1)};
}

std::unordered_map<std::string, HrefMatch> SqliteStatus::href_matches(Side side) {
  Query q(connection(), side == Side::a ? Sql::hrefs_a : Sql::hrefs_b, "read");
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
  Query q(db, Sql::old_row_with_rowid, "read");
  if (!q.bind(ident).step()) return std::nullopt;
  return OldRow{.rowid = q.integer(7), .row = read_row(q, db.path)};
}

std::int64_t SqliteStatus::count_old() {
  Query q(connection(), Sql::count_old, "read");
  return q.step() ? q.integer(0) : 0;
}

void SqliteStatus::for_each_old_ident(
    const std::function<void(std::int64_t, const std::string&)>& each) {
  Query q(connection(), Sql::old_idents_with_rowid, "read");
  while (q.step()) each(q.integer(0), q.ident(1));
}

void SqliteStatus::insert_ident(Side side, const std::string& ident, const ItemMetadata& meta) {
  require_hash(meta, ident, side);
  StatusRow row = find_row(connection(), Sql::new_row, ident).value_or(StatusRow{.ident = ident});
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
    Query q(db, side == Side::a ? Sql::update_new_a : Sql::update_new_b, "write");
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
  auto row = find_row(connection(), Sql::old_row, ident);
  return row ? row->side(side) : std::nullopt;
}

std::optional<ItemMetadata> SqliteStatus::get_new(Side side, const std::string& ident) {
  auto row = find_row(connection(), Sql::new_row, ident);
  return row ? row->side(side) : std::nullopt;
}

std::optional<IdentMetadata> SqliteStatus::get_by_href(Side side, const std::string& href) {
  Query q(connection(), side == Side::a ? Sql::by_href_a : Sql::by_href_b, "read");
  if (!q.bind(href).step()) return std::nullopt;
  return std::pair{q.ident(0), ItemMetadata{.href = href, .hash = q.text(1), .etag = q.text(2)}};
}

void SqliteStatus::remove_ident(const std::string& ident) {
  Query(connection(), Sql::remove_new, "write").bind(ident).run();
}

std::vector<std::string> SqliteStatus::iter_old() {
  return all_idents(connection(), Sql::old_idents);
}
std::vector<std::string> SqliteStatus::iter_new() {
  return all_idents(connection(), Sql::new_idents);
}
std::vector<StatusRow> SqliteStatus::old_rows() { return all_rows(connection(), Sql::old_rows); }
std::vector<StatusRow> SqliteStatus::new_rows() { return all_rows(connection(), Sql::new_rows); }

void SqliteStatus::rollback(const std::string& ident) {
  auto old = find_row(connection(), Sql::old_row, ident);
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
  if (!Query(db, Sql::tokens_exist, "read").step()) return std::nullopt;
  const std::string name(side_name(side));
  Query q(db, Sql::select_token, "read");
  if (!q.bind(name).step()) return std::nullopt;
  return q.text(0);
}

void SqliteStatus::set_sync_token(Side side, const std::optional<std::string>& token) {
  if (sync_token(side) == token) return;
  Connection& db = connection();
  const std::string name(side_name(side));
  if (!token) {
    Query(db, Sql::delete_token, "write").bind(name).run();
    return;
  }
  db.exec(CREATE_SYNC_TOKENS, "write");
  Query(db, Sql::store_token, "write").bind(name).bind(*token).run();
}

// --- Writes without an answer -----------------------------------------------

namespace {

// The table's statements run once per sync at most, so they are prepared
// when used rather than kept.
constexpr const char* CREATE_PENDING_WRITES =
    "CREATE TABLE IF NOT EXISTS pending_writes (ident TEXT NOT NULL, side TEXT NOT NULL, "
    "href TEXT, hash TEXT NOT NULL, PRIMARY KEY (ident, side))";

Statement prepare_once(Connection& db, const char* sql, std::string_view verb) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.db, sql, -1, &stmt, nullptr) != SQLITE_OK) db.fail(verb);
  return Statement(stmt);
}

bool step_once(Connection& db, const Statement& stmt, std::string_view verb) {
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) db.fail(verb);
  return false;
}

// Binds a copy of `text`, so that a temporary may be passed.
void bind_text(Connection& db, const Statement& stmt, int index,
               const std::optional<std::string>& text, std::string_view verb) {
  int rc = text ? sqlite3_bind_text(stmt.get(), index, text->data(),
                                    static_cast<int>(text->size()), SQLITE_TRANSIENT)
                : sqlite3_bind_null(stmt.get(), index);
  if (rc != SQLITE_OK) db.fail(verb);
}

}  // namespace

void SqliteStatus::run_sql(const char* sql, const RowTexts& params, std::string_view verb,
                           const std::function<void(const RowTexts&)>& row) {
  Connection& db = connection();
  Statement stmt = prepare_once(db, sql, verb);
  for (std::size_t i = 0; i < params.size(); ++i)
    bind_text(db, stmt, static_cast<int>(i + 1), params[i], verb);
  while (step_once(db, stmt, verb)) {
    if (!row) continue;
    RowTexts texts;
    for (int c = 0, n = sqlite3_column_count(stmt.get()); c < n; ++c) {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
      texts.push_back(p ? std::optional<std::string>(std::string(
                              p, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c))))
                        : std::nullopt);
    }
    row(texts);
  }
}

std::vector<PendingWrite> SqliteStatus::pending_writes() {
  Connection& db = connection();
  std::vector<PendingWrite> writes;
  {
    Statement exists = prepare_once(
        db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'pending_writes'", "read");
    if (!step_once(db, exists, "read")) return writes;
  }
  Statement all = prepare_once(db, "SELECT ident, side, href, hash FROM pending_writes", "read");
  while (step_once(db, all, "read")) {
    auto text = [&](int column) -> std::optional<std::string> {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(all.get(), column));
      if (!p) return std::nullopt;
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(all.get(), column)));
    };
    writes.push_back(PendingWrite{.ident = text(0).value_or(""),
                                  .side = text(1) == "b" ? Side::b : Side::a,
                                  .href = text(2),
                                  .hash = text(3).value_or("")});
  }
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
  Connection& db = connection();
  db.exec(CREATE_PENDING_WRITES, "write");
  db.exec("DELETE FROM pending_writes", "write");
  Statement insert = prepare_once(
      db, "INSERT INTO pending_writes (ident, side, href, hash) VALUES (?, ?, ?, ?)", "write");
  for (const PendingWrite& w : wanted) {
    sqlite3_reset(insert.get());
    bind_text(db, insert, 1, w.ident, "write");
    bind_text(db, insert, 2, std::string(side_name(w.side)), "write");
    bind_text(db, insert, 3, w.href, "write");
    bind_text(db, insert, 4, w.hash, "write");
    step_once(db, insert, "write");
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

// Ends the open transaction with "COMMIT", giving up with it a lock kept
// across checkpoints.
void detail::commit_connection(Connection& db) {
  if (db.lock_kept) {
    db.exec("PRAGMA locking_mode=NORMAL", "commit to");
    db.lock_kept = false;
  }
  Query(db, Sql::commit, "commit to").run();
}

// Rolls the open transaction back, if there is one; a failure is logged.
void detail::rollback_connection(Connection& db) noexcept {
  if (!db.db) return;
  if (db.lock_kept) {
    // The rollback, or the next use of the connection, gives up the lock.
    sqlite3_exec(db.db, "PRAGMA locking_mode=NORMAL", nullptr, nullptr, nullptr);
    db.lock_kept = false;
  }
  if (sqlite3_get_autocommit(db.db)) return;
  try {
    Query(db, Sql::rollback, "roll back").run();
  } catch (const std::exception& e) {
    logger()->error("{}", e.what());
  }
}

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
      Query(db, Sql::delete_status, "commit to").run();
      Query(db, Sql::copy_new_status, "commit to").run();
      Query(db, Sql::delete_new_status, "commit to").run();
    } else if (mode_ == Commit::apply_changes && db.changes_recorded) {
      Query(db, Sql::delete_changed, "commit to").run();
      Query(db, Sql::insert_changed, "commit to").run();
      Query(db, Sql::delete_new_status, "commit to").run();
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
      Query(db, Sql::delete_changed, "commit to").run();
      Query(db, Sql::insert_changed, "commit to").run();
      Query(db, Sql::delete_new_status, "commit to").run();
    }
    fs::barrier();
    Query(db, Sql::commit, "commit to").run();
    Query(db, Sql::begin, "begin a transaction on").run();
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
