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
#include <memory>

#include <fmt/format.h>
#include <sqlite3.h>

#include "sync/status_vfs.h"
#include "util/atomic_write.h"
#include "util/exceptions.h"
#include "util/fs_ops.h"
#include "util/log.h"

namespace kithsail {

using Connection = detail::StatusConnection;
using detail::Query;

namespace {

// The statements of the schema and of the commits, each kept by the
// connection once used.
constexpr const char* META_EXISTS_SQL =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'";
constexpr const char* SELECT_VERSION_SQL = "SELECT version FROM meta WHERE version = ?";
constexpr const char* INSERT_META_SQL = "INSERT INTO meta (version) VALUES (?)";
constexpr const char* DELETE_STATUS_SQL = "DELETE FROM status";
constexpr const char* COPY_NEW_STATUS_SQL = "INSERT INTO status SELECT * FROM new_status";
constexpr const char* DELETE_NEW_STATUS_SQL = "DELETE FROM new_status";
constexpr const char* DELETE_CHANGED_SQL =
    "DELETE FROM status WHERE ident IN (SELECT ident FROM new_status)";
constexpr const char* INSERT_CHANGED_SQL =
    "INSERT INTO status SELECT * FROM new_status WHERE hash_a IS NOT NULL OR hash_b IS NOT NULL";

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
// then the tables of the item rows (their format: status_items.h). The
// other tables are made by their first row.
constexpr const char* CREATE_META = "CREATE TABLE meta (version INTEGER PRIMARY KEY)";
constexpr std::array<const char*, 4> CREATE_TABLES = {
    "CREATE TABLE status (ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, href_b TEXT, "
    "hash_a TEXT NOT NULL, hash_b TEXT NOT NULL, etag_a TEXT, etag_b TEXT)",
    "CREATE UNIQUE INDEX by_href_a ON status(href_a)",
    "CREATE UNIQUE INDEX by_href_b ON status(href_b)",
    "CREATE TABLE new_status (ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, href_b TEXT, "
    "hash_a TEXT, hash_b TEXT, etag_a TEXT, etag_b TEXT)",
};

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
void create_status_file(fs::FileOps& files, const std::string& path) {
  const std::string& image = empty_status_image();
  AtomicWrite file(files, path, /*overwrite=*/false, AtomicWrite::Temp::unnamed);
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
bool only_zero_bytes(fs::FileOps& files, const std::string& path) {
  const int fd = files.open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1 << 14];
  bool any = false, zeros = true;
  for (;;) {
    const ssize_t n = files.read(fd, buffer, sizeof buffer);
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
  files.close(fd);
  return any && zeros;
}

}  // namespace

SqliteStatus::SqliteStatus(std::string path, std::chrono::milliseconds busy_timeout,
                           StatusCommitGroup* commits, fs::FileOps& files)
    : store_(std::move(path)), commits_(commits), files_(files) {
  const std::string& name = store_.path;
  store_.connection = std::make_unique<Connection>(name, busy_timeout);
  // A commit of this file that waits in the group holds its lock: made
  // first, it lets this opening through instead of waiting for it.
  if (commits_ && commits_->holds(name)) commits_->flush();
  struct stat st;
  bool large = false;  // a file to be read through a memory map as well
  const bool file = name != ":memory:" && !name.empty() && name.rfind("file:", 0) != 0;
  if (file && files_.stat(name.c_str(), &st) == 0) {
    large = st.st_size > CACHE_BYTES;
  } else if (file && errno == ENOENT) {
    try {
      logger()->debug("Creating the status database {}", name);
      create_status_file(files_, name);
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
    if ((e.sqlite_code() & 0xff) != SQLITE_NOTADB || !only_zero_bytes(files_, name)) throw;
    logger()->debug("Creating the status database {} anew: it holds only zero bytes", name);
    store_.connection->close();
    if (files_.unlink(name.c_str()) != 0 && errno != ENOENT)
      throw SystemError::from_errno(fmt::format("Cannot remove {}", name));
    create_status_file(files_, name);
    open_connection(/*large=*/false);
    current = schema_is_current();
  }
  if (current) return;
  Connection& db = *store_.connection;
  Query(db, detail::BEGIN, "begin a transaction on").run();
  Transaction guard(this, Transaction::Commit::plain);
  if (!schema_is_current()) {
    logger()->debug("Creating the status database {}", name);
    db.exec(CREATE_META, "create the schema of");
    Query(db, INSERT_META_SQL, "create the schema of").bind(SCHEMA_VERSION).run();
    for (const char* sql : CREATE_TABLES) db.exec(sql, "create the schema of");
  }
  guard.commit();
}

void SqliteStatus::open_connection(bool large) {
  Connection& db = *store_.connection;
  int rc = sqlite3_open_v2(store_.path.c_str(), &db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           status_vfs_name());
  if (rc != SQLITE_OK) {
    if (!db.db) {
      throw StatusDatabaseError(fmt::format("Cannot open status database {}: {}",
                                            kithsail::quoted(store_.path), sqlite3_errstr(rc)),
                                rc, 0);
    }
    db.fail("open");
  }
  sqlite3_extended_result_codes(db.db, 1);
  sqlite3_busy_timeout(db.db, static_cast<int>(db.busy_timeout.count()));
  // (A negative cache size counts KiB.)
  db.exec(fmt::format(CONNECTION_SETTINGS, -(CACHE_BYTES >> 10)).c_str(), "open");
  if (large) db.exec(MAPPED_STATUS, "open");
}

bool SqliteStatus::schema_is_current() {
  // Outside a transaction, both queries share one read transaction, so the
  // file is locked and checked once instead of twice.
  Connection& db = *store_.connection;
  const bool own_transaction = sqlite3_get_autocommit(db.db) != 0;
  if (own_transaction) db.exec("BEGIN", "open");
  bool has_meta = false, has_version = false;
  try {
    has_meta = Query(db, META_EXISTS_SQL, "open").step();
    has_version = has_meta && Query(db, SELECT_VERSION_SQL, "open").bind(SCHEMA_VERSION).step();
  } catch (...) {
    if (own_transaction) sqlite3_exec(db.db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  if (own_transaction) db.exec("COMMIT", "open");
  if (has_meta && !has_version) {
    throw StatusDatabaseError(
        fmt::format("Cannot open status database {}: its table meta does not hold the schema "
                    "version {}",
                    kithsail::quoted(store_.path), SCHEMA_VERSION),
        SQLITE_ERROR, 0);
  }
  return has_meta;
}

SqliteStatus::~SqliteStatus() { close(); }

bool SqliteStatus::is_open() const noexcept { return store_.is_open(); }

void SqliteStatus::close() noexcept {
  if (!store_.connection) return;
  // A transaction whose commit waits in a group outlives the store there.
  if (StatusCommitGroup* group = store_.connection->deferred_in) {
    group->adopt(std::move(store_.connection));
    return;
  }
  store_.connection->close();
}

Connection& SqliteStatus::connection() { return store_.live(); }

SqliteStatus::Transaction SqliteStatus::transaction() {
  if (is_open() && store_.connection->deferred_in) store_.connection->deferred_in->flush();
  Query(connection(), detail::BEGIN, "begin a transaction on").run();
  return Transaction(this, Transaction::Commit::copy_new_status);
}

SqliteStatus::Transaction SqliteStatus::changes_transaction() {
  if (is_open() && store_.connection->deferred_in) store_.connection->deferred_in->flush();
  Connection& db = connection();
  Query(db, detail::BEGIN, "begin a transaction on").run();
  db.changes_recorded = false;
  db.changes_at_begin = sqlite3_total_changes64(db.db);
  return Transaction(this, Transaction::Commit::apply_changes);
}

void SqliteStatus::on_late_commit_failure(std::function<void(std::exception_ptr)> told) {
  connection().on_late_failure = std::move(told);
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
    if (changed) fs::barrier(status_->files_);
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
    fs::barrier(status_->files_);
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
  if (!status || !status->is_open()) return;
  status->store_.connection->scratch_ready = false;
  rollback_connection(*status->store_.connection);
}

}  // namespace kithsail
