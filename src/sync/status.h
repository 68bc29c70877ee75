// The sync status store: for one collection of one pair, what each side held
// after the last successful sync, kept in one SQLite database so that a sync
// can compare against it and replace it atomically. The store opens the
// file, ensures its schema, runs the transactions and hands their commits to
// a commit group; each table is read and written through a small type of its
// own, reached through the store and sharing its connection.
//
// The tables of a status file, schema version 1; each format is written
// down with the type that reads the table:
//   meta(version INTEGER PRIMARY KEY)  this store's own: the single row 1
//   status, new_status                 item rows (StatusItems, status_items.h)
//   sync_tokens                        listing tokens (StatusTokens, status_tokens.h)
//   pending_writes                     writes without an answer
//                                      (StatusPendingWrites, status_pending.h)
//   conflicts                          waiting conflicts
//                                      (StatusConflicts, status_conflicts.h)
// meta, status (with its unique indexes by_href_a and by_href_b) and
// new_status are made with the file; the other three by their first row,
// so that older status files stay readable and a sync that has none to
// record writes nothing.
//
// `status` is the state of the last successful sync and is only read while
// a sync runs; `new_status` is written during the transaction and turned
// into the new `status` set-wise when it commits. It holds either the whole
// new state (transaction(), used by the per-item operations and the legacy
// migration) or only the rows that changed (changes_transaction(), used by
// the item sync, so that the work of a sync follows what changed and a sync
// without changes writes nothing). A failed or cancelled transaction leaves
// every table untouched.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "sync/status_conflicts.h"
#include "sync/status_items.h"
#include "sync/status_pending.h"
#include "sync/status_tokens.h"
#include "sync/status_types.h"
#include "util/fs_ops.h"

namespace kithsail {

inline constexpr int SCHEMA_VERSION = 1;

// Hash recorded for items migrated from a legacy status that had none.
inline constexpr std::string_view UNDEFINED_HASH = "UNDEFINED";

// How long a connection waits for a lock held by another connection before
// failing with SQLite's busy error.
inline constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{5000};

class StatusCommitGroup;

// The store on one database connection. Belongs to one task at a time; the
// connection is never shared between threads. Neither copyable nor movable:
// its tables, their views and the transaction guards refer to it and it
// must outlive them.
class SqliteStatus {
 public:
  class Transaction;

  // Opens (creating when needed) the database at `path` in autocommit mode
  // and ensures schema version 1. ":memory:" is a private in-memory
  // database. Fails with StatusDatabaseError when the file cannot be opened,
  // is not a database, is locked past `busy_timeout`, or holds a `meta`
  // table without version 1 (there is no upgrade path).
  //
  // With `commits`, the store leaves the final commit of its
  // changes_transaction()s to that group (see Transaction::commit and
  // StatusCommitGroup), and a commit of the same file that still waits in
  // the group is made before the file is opened, since it holds the file's
  // lock. The group must outlive the store. Without one, every commit is
  // made at once. `files` (which must outlive the store) serves the store's
  // own file checks and the barrier before a commit.
  explicit SqliteStatus(std::string path = ":memory:",
                        std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT,
                        StatusCommitGroup* commits = nullptr,
                        fs::FileOps& files = fs::system_ops());
  // The same with the default busy timeout.
  SqliteStatus(std::string path, StatusCommitGroup* commits)
      : SqliteStatus(std::move(path), DEFAULT_BUSY_TIMEOUT, commits) {}
  ~SqliteStatus();
  SqliteStatus(const SqliteStatus&) = delete;
  SqliteStatus& operator=(const SqliteStatus&) = delete;

  const std::string& path() const noexcept { return store_.path; }
  bool is_open() const noexcept;
  // The group this store's commits are deferred to; nullptr when none.
  StatusCommitGroup* commit_group() const noexcept { return commits_; }

  // Closes the connection; further calls do nothing. An open transaction is
  // rolled back by the database. Any other operation after close() fails
  // with InternalError.
  void close() noexcept;

  // Begins "BEGIN EXCLUSIVE TRANSACTION" and returns its guard. Every write
  // to a table is meant to run inside one. Fails with
  // StatusDatabaseError (busy() true) when another connection holds the
  // database past the busy timeout, and when a transaction is already open
  // on this store.
  [[nodiscard]] Transaction transaction();

  // Begins "BEGIN EXCLUSIVE TRANSACTION" like transaction(), whose commit
  // applies the changes recorded through StatusItems::record_change instead
  // of copying `new_status` whole:
  //   "DELETE FROM status WHERE ident IN (SELECT ident FROM new_status)",
  //   "INSERT INTO status SELECT * FROM new_status WHERE hash_a IS NOT NULL
  //    OR hash_b IS NOT NULL", "DELETE FROM new_status", "COMMIT".
  // The rows of `status` are thus replaced or removed only as a whole set,
  // so the unique hrefs are checked against the final state (two items that
  // swap their hrefs are fine). With no change recorded, the commit runs
  // "COMMIT" alone, which writes nothing to the file and syncs nothing.
  // Failure and cancellation roll back as for transaction().
  [[nodiscard]] Transaction changes_transaction();
  // `told` is called with the failure when the store's StatusCommitGroup
  // fails to commit a transaction of this store that it took over (the barrier
  // before it, the "COMMIT" itself, or the barrier after it failed): the
  // sync had ended and its caller already counted it done. Called on the
  // thread that runs the group, at most once per deferred commit.
  void on_late_commit_failure(std::function<void(std::exception_ptr)> told);

  // --- The tables ---------------------------------------------------------
  //
  // Each on this store's connection and as long-lived as the store; used
  // after close() they fail with InternalError.

  StatusItems& items() noexcept { return items_; }
  StatusTokens& tokens() noexcept { return tokens_; }
  StatusPendingWrites& pending() noexcept { return pending_; }
  StatusConflicts& conflicts() noexcept { return conflicts_; }

  // --- Legacy JSON statuses -------------------------------------------

  // (Defined in status_legacy.cc.)
  //
  // Fills `status` from a legacy JSON status, an object of ident -> entry,
  // inside its own transaction. An entry is either
  //   [href_a, etag_a, href_b, etag_b]          (hashes become UNDEFINED_HASH)
  // or
  //   [{"href":..., "etag":..., "hash":...}, {...}]   (side a, side b;
  //   missing href/etag are null, a missing hash is UNDEFINED_HASH).
  // Any other shape, a value that is neither text nor null, or a key other
  // than the three fails with InvalidValueError and stores nothing.
  void load_legacy_status(const nlohmann::ordered_json& legacy);
  void load_legacy_status(const nlohmann::json& legacy);
  // The `status` table in the two-element legacy form:
  // {ident: [a.to_status(), b.to_status()], ...}.
  nlohmann::ordered_json to_legacy_status();

 private:
  // Opens the connection with its settings, reading a `large` file through
  // a memory map as well; fails with StatusDatabaseError.
  void open_connection(bool large);
  // False when table meta is missing; fails when it lacks SCHEMA_VERSION.
  bool schema_is_current();
  template <typename Json>
  void load_legacy(const Json& legacy);
  detail::StatusConnection& connection();

  detail::StatusHandle store_;
  StatusCommitGroup* commits_;
  // The file operations of the store's own file checks and of the
  // durability barrier before a commit (SQLite's reads and writes go
  // through its file layer, status_vfs).
  fs::FileOps& files_;
  StatusItems items_{store_};
  StatusTokens tokens_{store_};
  StatusPendingWrites pending_{store_};
  StatusConflicts conflicts_{store_};
};

// Scoped guard of one exclusive transaction (one sync, one legacy load).
// commit() makes the new state the old one: "DELETE FROM status",
// "INSERT INTO status SELECT * FROM new_status", "DELETE FROM new_status",
// "COMMIT"; if any of these fails the transaction is rolled back and the
// failure propagates. Destroying an uncommitted guard (a failure, or the
// cancellation of the task whose frame holds it) rolls back, leaving every
// table exactly as before. The store must outlive the guard.
class SqliteStatus::Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Copies `new_status` to `status` (or applies the recorded changes) and
  // commits. The commit of a changes_transaction() that changed anything
  // is left to the store's StatusCommitGroup, if it was given one: the
  // guard ends, and the transaction stays open, with its lock, until the
  // group commits it. Calling it on a guard that is no longer active fails with
  // InternalError.
  void commit();
  // Only for a changes_transaction(): makes what is recorded so far
  // durable, as commit() does (the durability barrier first), and goes on
  // in a new transaction on the same guard, so that a sync killed later
  // keeps the record of the work it finished. The commits that wait in the
  // store's group are made with it. The connection keeps its
  // exclusive lock from here until the guard ends (SQLite's exclusive
  // locking mode), so no other process gets in between. With nothing
  // recorded since the last commit it does nothing. Row numbers of
  // `status` read before may change. Fails like commit(), after which the
  // guard is no longer active.
  void checkpoint();
  // True until commit() or a rollback ended the transaction.
  bool active() const noexcept { return status_ != nullptr; }

 private:
  friend class SqliteStatus;
  // How commit() turns `new_status` into the new `status`.
  enum class Commit { plain, copy_new_status, apply_changes };
  Transaction(SqliteStatus* status, Commit mode);
  void rollback() noexcept;

  SqliteStatus* status_;
  Commit mode_;
};

}  // namespace kithsail
