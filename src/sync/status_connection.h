// The connection of a status store and what runs on it, shared by the
// store (status.cc), its tables (status_items.cc, status_tokens.cc, ...) and
// the group that commits for it (status_commit_group.cc). Private to the
// status store: nothing outside sync/status*.cc includes it.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/status_types.h"

namespace kithsail {

class StatusCommitGroup;

namespace detail {

// Owns one prepared statement.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept {
    std::swap(stmt_, o.stmt_);
    return *this;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

struct StatusConnection {
  StatusConnection(const std::string& p, std::chrono::milliseconds timeout)
      : path(p), busy_timeout(timeout) {}
  ~StatusConnection() { close(); }

  void close() noexcept {
    cache.clear();
    sqlite3_close_v2(db);
    db = nullptr;
  }

  // The statement of `sql`, prepared on its first use and kept for the
  // life of the connection. `sql` names a text of static storage (a
  // constant of the file that runs it), by whose address it is kept.
  sqlite3_stmt* statement(const char* sql, std::string_view verb);

  // Runs a statement that is used once (schema creation).
  void exec(const char* sql, std::string_view verb) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(verb);
  }

  // Throws the connection's last failure as met while trying to `verb` the
  // database ("open", "read", "write", "begin a transaction on", ...).
  [[noreturn]] void fail(std::string_view verb) const;

  std::string path;
  std::chrono::milliseconds busy_timeout;
  sqlite3* db = nullptr;
  std::unordered_map<const char*, Statement> cache;
  // Whether the open transaction has written `new_status` (changes mode).
  bool changes_recorded = false;
  // Whether this connection has its own `new_status` (see
  // status_items.cc).
  bool scratch_ready = false;
  // Whether the connection is in exclusive locking mode, keeping its lock
  // across the commits of Transaction::checkpoint.
  bool lock_kept = false;
  // sqlite3_total_changes64 when the open transaction began.
  sqlite3_int64 changes_at_begin = 0;
  // The group that holds this connection's open transaction for its commit.
  StatusCommitGroup* deferred_in = nullptr;
  // Told when the group's commit of this connection's transaction fails.
  std::function<void(std::exception_ptr)> on_late_failure;
};

// One use of a statement the connection keeps (see statement()): binds
// parameters in order, steps, and resets the statement when it goes, so no
// read cursor stays open between calls. Bound texts must outlive the Query.
class Query {
 public:
  Query(StatusConnection& db, const char* sql, std::string_view verb)
      : db_(db), stmt_(db.statement(sql, verb)), verb_(verb) {}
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

  StatusConnection& db_;
  sqlite3_stmt* stmt_;
  std::string_view verb_;
  int next_ = 1;
};

// The texts of one row's columns, nullopt for null.
using RowTexts = std::vector<std::optional<std::string>>;

// For the tables that a sync reads and writes once at most, whose
// statements are not kept: runs `sql` once with the texts `params` bound in
// order (nullopt as null), calling `row` with the texts of each result row.
// Fails with StatusDatabaseError naming `verb`.
void run_sql(StatusConnection& db, const char* sql, const RowTexts& params,
             std::string_view verb, const std::function<void(const RowTexts&)>& row = {});

// The statements of a transaction, kept by every connection.
inline constexpr const char* BEGIN = "BEGIN EXCLUSIVE TRANSACTION";
inline constexpr const char* COMMIT = "COMMIT";
inline constexpr const char* ROLLBACK = "ROLLBACK";

// Ends the open transaction with "COMMIT", giving up with it a lock kept
// across checkpoints.
void commit_connection(StatusConnection& db);

// Rolls the open transaction back, if there is one; a failure is logged.
void rollback_connection(StatusConnection& db) noexcept;

}  // namespace detail
}  // namespace kithsail
