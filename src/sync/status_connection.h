// The connection of a status store and what runs on it, shared by the store
// (status.cc) and the group that commits for it (status_commit_group.cc).
// Private to the status store: nothing outside sync/status*.cc includes it.
#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "sync/status.h"

namespace kithsail::detail {

// Every statement the store runs more than once. Each is prepared on first
// use and kept for the life of the connection.
enum class Sql : std::size_t {
  meta_exists,
  select_version,
  insert_meta,
  begin,
  commit,
  rollback,
  delete_status,
  copy_new_status,
  delete_new_status,
  insert_new,
  update_new_a,
  update_new_b,
  old_row,
  new_row,
  by_href_a,
  by_href_b,
  remove_new,
  old_idents,
  new_idents,
  old_rows,
  new_rows,
  match_href_a,
  match_href_b,
  old_row_with_rowid,
  count_old,
  old_idents_with_rowid,
  delete_changed,
  insert_changed,
  tokens_exist,
  select_token,
  store_token,
  delete_token,
  hrefs_a,
  hrefs_b,
  count_
};

// Owns one prepared statement.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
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
    for (auto& s : cache) s = Statement();
    sqlite3_close_v2(db);
    db = nullptr;
  }

  // The cached statement `id`, prepared on first use.
  sqlite3_stmt* statement(Sql id, std::string_view verb);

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
  std::array<Statement, static_cast<std::size_t>(Sql::count_)> cache;
  // Whether the open transaction has written `new_status` (changes mode).
  bool changes_recorded = false;
  // Whether this connection has its own `new_status` (see write_new_row).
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

// Ends the open transaction with "COMMIT", giving up with it a lock kept
// across checkpoints.
void commit_connection(StatusConnection& db);

// Rolls the open transaction back, if there is one; a failure is logged.
void rollback_connection(StatusConnection& db) noexcept;

}  // namespace kithsail::detail
