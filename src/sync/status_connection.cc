/*
 * Runs SQL on the SQLite connection a store shares with its tables, and turns SQLite errors into
 * StatusDatabaseError. Callers reach the connection through live(), which refuses a closed one.
 * From there SQL takes one of two paths: statement() prepares a text once and keeps it for Query,
 * while run_sql prepares, binds, steps and finalizes within one call. Commit and rollback use kept
 * statements and first leave exclusive locking mode if lock_kept says it is on.
 */
#include "sync/status_connection.h"

#include <fmt/format.h>

#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::detail {

namespace {

log::Logger& logger() {
  static log::Logger l = log::get("kithsail.sync");
  return l;
}

Statement prepare_once(StatusConnection& db, const char* sql, std::string_view verb) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.db, sql, -1, &stmt, nullptr) != SQLITE_OK) db.fail(verb);
  return Statement(stmt);
}

// Binds a copy of `text`, so that a temporary may be passed.
void bind_text(StatusConnection& db, const Statement& stmt, int index,
               const std::optional<std::string>& text, std::string_view verb) {
  int rc = text ? sqlite3_bind_text(stmt.get(), index, text->data(),
                                    static_cast<int>(text->size()), SQLITE_TRANSIENT)
                : sqlite3_bind_null(stmt.get(), index);
  if (rc != SQLITE_OK) db.fail(verb);
}

}  // namespace

// --- The handle a store shares with its tables ----------------------------

StatusHandle::StatusHandle(std::string name) : path(std::move(name)) {}

StatusHandle::~StatusHandle() = default;

// False both without a connection and after StatusConnection::close(), which leaves the object in
// place with a null `db`.
bool StatusHandle::is_open() const noexcept { return connection && connection->db; }

StatusConnection& StatusHandle::live() const {
  if (!is_open()) {
    throw InternalError(fmt::format("Status database {} used after close", kithsail::quoted(path)));
  }
  return *connection;
}

// --- The connection and its statements ------------------------------------

sqlite3_stmt* StatusConnection::statement(const char* sql, std::string_view verb) {
  // A first use inserts an empty slot here. If preparing then fails, the slot stays empty and the
  // next call tries again.
  Statement& slot = cache[sql];
  if (!slot.get()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(verb);
    // The assignment swaps, so the temporary finalizes the slot's former null, which SQLite
    // ignores.
    slot = Statement(stmt);
  }
  return slot.get();
}

void StatusConnection::fail(std::string_view verb) const {
  int code = sqlite3_extended_errcode(db);
  int os_error = sqlite3_system_errno(db);
  // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
  // & 0xff is 5, SQLITE_BUSY.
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

void run_sql(StatusConnection& db, const char* sql, const RowTexts& params,
             std::string_view verb, const std::function<void(const RowTexts&)>& row) {
  Statement stmt = prepare_once(db, sql, verb);
  // SQLite counts parameters from 1, so params[0] binds to index 1.
  for (std::size_t i = 0; i < params.size(); ++i)
    bind_text(db, stmt, static_cast<int>(i + 1), params[i], verb);
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) db.fail(verb);
    // Without a callback rows are dropped, but stepping goes on so that the statement runs to its
    // end.
    if (!row) continue;
    RowTexts texts;
    for (int c = 0, n = sqlite3_column_count(stmt.get()); c < n; ++c) {
      // The text is fetched before its byte count, because fetching may convert the value to UTF-8
      // and change its length.
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
      texts.push_back(p ? std::optional<std::string>(std::string(
                              p, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c))))
                        : std::nullopt);
    }
    row(texts);
  }
}

// --- Ending a transaction ---------------------------------------------------

void commit_connection(StatusConnection& db) {
  if (db.lock_kept) {
    db.exec("PRAGMA locking_mode=NORMAL", "commit to");
    db.lock_kept = false;
  }
  Query(db, COMMIT, "commit to").run();
}

void rollback_connection(StatusConnection& db) noexcept {
  if (!db.db) return;
  if (db.lock_kept) {
    // The rollback, or the next use of the connection, gives up the lock.
    sqlite3_exec(db.db, "PRAGMA locking_mode=NORMAL", nullptr, nullptr, nullptr);
    db.lock_kept = false;
  }
  // Autocommit is on when no transaction is open, also after SQLite rolled one back itself on an
  // error; a ROLLBACK would then fail.
  if (sqlite3_get_autocommit(db.db)) return;
  try {
    Query(db, ROLLBACK, "roll back").run();
  } catch (const std::exception& e) {
    logger()->error("{}", e.what());
  }
}

}  // namespace kithsail::detail
