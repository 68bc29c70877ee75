// The sync status store: for one collection of one pair, what each side held
// after the last successful sync (ident -> href, hash, etag on side a and b),
// kept in one SQLite database so that a sync can compare against it and
// replace it atomically.
//
// Two tables carry the design: `status` is the state of the last successful
// sync and is only read while a sync runs; `new_status` is written during
// the transaction and turned into the new `status` set-wise when it
// commits. It holds either the whole new state (transaction(), used by the
// per-item operations and the legacy migration) or only the rows that
// changed (changes_transaction(), used by the item sync, so that the work
// of a sync follows what changed and a sync without changes writes
// nothing). A failed or cancelled transaction leaves `status` untouched.
//
// On-disk format, schema version 1 (column order matters: rows are written
// with positional seven-value inserts and copied by position):
//   meta(version INTEGER PRIMARY KEY)                 -- the single row 1
//   status(ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, href_b TEXT,
//          hash_a TEXT NOT NULL, hash_b TEXT NOT NULL, etag_a TEXT, etag_b TEXT)
//   UNIQUE INDEX by_href_a ON status(href_a), by_href_b ON status(href_b)
//   new_status(ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, href_b TEXT,
//              hash_a TEXT, hash_b TEXT, etag_a TEXT, etag_b TEXT)
//   sync_tokens(side TEXT PRIMARY KEY NOT NULL, token TEXT NOT NULL)
//                                                     -- optional, see below
// A side "has" an item exactly when its hash is non-null; a side without a
// hash has null href and etag too. Every `status` row has both sides; outside
// a running sync `new_status` is empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "sync/status_types.h"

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
// views and transaction guards refer to it and it must outlive them.
class SqliteStatus {
 public:
  class Transaction;
  // The texts of one row's columns, nullopt for null.
  using RowTexts = std::vector<std::optional<std::string>>;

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
  // made at once.
  explicit SqliteStatus(std::string path = ":memory:",
                        std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT,
                        StatusCommitGroup* commits = nullptr);
  // The same with the default busy timeout.
  SqliteStatus(std::string path, StatusCommitGroup* commits)
      : SqliteStatus(std::move(path), DEFAULT_BUSY_TIMEOUT, commits) {}
  ~SqliteStatus();
  SqliteStatus(const SqliteStatus&) = delete;
  SqliteStatus& operator=(const SqliteStatus&) = delete;

  const std::string& path() const noexcept { return path_; }
  bool is_open() const noexcept;
  // The group this store's commits are deferred to; nullptr when none.
  StatusCommitGroup* commit_group() const noexcept { return commits_; }

  // Closes the connection; further calls do nothing. An open transaction is
  // rolled back by the database. Any other operation after close() fails
  // with InternalError.
  void close() noexcept;

  // Begins "BEGIN EXCLUSIVE TRANSACTION" and returns its guard. Every write
  // operation below is meant to run inside one. Fails with
  // StatusDatabaseError (busy() true) when another connection holds the
  // database past the busy timeout, and when a transaction is already open
  // on this store.
  [[nodiscard]] Transaction transaction();

  // --- One side at a time; the _a/_b forms are shorthands -------------

  // Records `meta` as side `side` of `ident` in `new_status`, keeping the
  // other side's values. Fails with IdentAlreadyExists(old_href, new_href)
  // when `new_status` already has this side for the ident. `meta.hash` must
  // be set here and in update_ident (InternalError otherwise).
  void insert_ident(Side side, const std::string& ident, const ItemMetadata& meta);
  // Overwrites side `side` of the ident's `new_status` row; the row must
  // exist (InternalError otherwise).
  void update_ident(Side side, const std::string& ident, const ItemMetadata& meta);
  // Side `side` of the ident in `status` (old state); nullopt when there is
  // no row or the side's hash is null.
  std::optional<ItemMetadata> get(Side side, const std::string& ident);
  // The same from `new_status` (state being built).
  std::optional<ItemMetadata> get_new(Side side, const std::string& ident);
  // The `status` row whose href on `side` is `href`: its ident and that
  // side's metadata (carrying `href`); nullopt when no row has it.
  std::optional<IdentMetadata> get_by_href(Side side, const std::string& href);

  void insert_ident_a(const std::string& ident, const ItemMetadata& m) {
    insert_ident(Side::a, ident, m);
  }
  void insert_ident_b(const std::string& ident, const ItemMetadata& m) {
    insert_ident(Side::b, ident, m);
  }
  void update_ident_a(const std::string& ident, const ItemMetadata& m) {
    update_ident(Side::a, ident, m);
  }
  void update_ident_b(const std::string& ident, const ItemMetadata& m) {
    update_ident(Side::b, ident, m);
  }
  std::optional<ItemMetadata> get_a(const std::string& ident) { return get(Side::a, ident); }
  std::optional<ItemMetadata> get_b(const std::string& ident) { return get(Side::b, ident); }
  std::optional<ItemMetadata> get_new_a(const std::string& ident) {
    return get_new(Side::a, ident);
  }
  std::optional<ItemMetadata> get_new_b(const std::string& ident) {
    return get_new(Side::b, ident);
  }
  std::optional<IdentMetadata> get_by_href_a(const std::string& href) {
    return get_by_href(Side::a, href);
  }
  std::optional<IdentMetadata> get_by_href_b(const std::string& href) {
    return get_by_href(Side::b, href);
  }

  // --- Both sides at once ---------------------------------------------

  // Deletes the ident's `new_status` row (both sides); absent is fine.
  void remove_ident(const std::string& ident);
  // All idents of `status` / `new_status`, read in one query each, in the
  // database's own order.
  std::vector<std::string> iter_old();
  std::vector<std::string> iter_new();
  // All rows of `status` / `new_status` with both sides' metadata, in one
  // query each, in the database's own order. Lets a caller take the whole
  // state into memory instead of looking up ident by ident.
  std::vector<StatusRow> old_rows();
  std::vector<StatusRow> new_rows();
  // Resets the ident's `new_status` row to its `status` row, or removes it
  // when `status` has none.
  void rollback(const std::string& ident);

  // --- Changes only ---------------------------------------------------
  //
  // What one sync uses instead of filling `new_status` with the whole new
  // state: `status` is only read, and `new_status` receives one row per
  // ident whose state differs from `status` -- the new row, or a row with
  // no side at all for an ident that leaves the status. Committing applies
  // these rows to `status` (see changes_transaction), so the cost of a sync
  // grows with what changed, and a sync that changed nothing writes nothing.

  // Begins "BEGIN EXCLUSIVE TRANSACTION" like transaction(), whose commit
  // applies the recorded changes instead of copying `new_status` whole:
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
  // Records `row` as the ident's new state (replacing an earlier record);
  // a row with neither side means the ident leaves the status. A row with
  // one side only makes the commit fail, as a one-sided row of `status`
  // would.
  void record_change(const StatusRow& row);
  // Drops the ident's recorded change: its `status` row stays as it is.
  void forget_change(const std::string& ident);

  // The `status` row whose href on `side` is `href`; nullopt when none.
  std::optional<HrefMatch> match_href(Side side, const std::string& href);
  // What match_href gives for every href recorded on `side`, from one
  // query: for matching a whole listing, which costs a fraction of one
  // lookup per listed href.
  std::unordered_map<std::string, HrefMatch> href_matches(Side side);
  // The `status` row of `ident` with its row number; nullopt when none.
  std::optional<OldRow> old_row(const std::string& ident);
  // The number of rows of `status`.
  std::int64_t count_old();
  // Calls `each` with the row number and ident of every row of `status`,
  // in the database's own order, from one query. `each` must not use the
  // store.
  void for_each_old_ident(const std::function<void(std::int64_t, const std::string&)>& each);

  // --- Listing tokens ---------------------------------------------------
  //
  // A storage that lists incrementally names the state it listed with a
  // token; the next sync asks it only for the changes since then. A token
  // describes the rows of its side, so it is written in the transaction
  // that commits them and is rolled back with them. Kept in a table of its
  // own, created with the first token, so older status files stay readable
  // and a file without the table simply has no tokens:
  //   sync_tokens(side TEXT PRIMARY KEY NOT NULL, token TEXT NOT NULL)
  // with side "a" or "b".

  // The token stored for `side`; nullopt when there is none.
  std::optional<std::string> sync_token(Side side);
  // Stores `token` for `side`, or removes the side's token when it is
  // nullopt. Writes only when the stored value differs, so a sync whose
  // token did not move writes nothing. Meant to run inside a transaction.
  void set_sync_token(Side side, const std::optional<std::string>& token);

  // --- Writes without an answer ---------------------------------------
  //
  // The writes of the last committed sync whose outcome it did not learn,
  // so that the next sync can recognise the copies they left on a server
  // as its own. Kept in a table of their own, created with the first such
  // write, so older status files stay readable and a file without the
  // table simply has none:
  //   pending_writes(ident TEXT NOT NULL, side TEXT NOT NULL, href TEXT,
  //                  hash TEXT NOT NULL, PRIMARY KEY (ident, side))
  // with side "a" or "b".

  // All recorded writes, in the database's own order; empty without the
  // table.
  std::vector<PendingWrite> pending_writes();
  // Replaces the recorded writes by `writes` (at most one per ident and
  // side; a later one wins). Writes nothing when the stored rows already
  // are `writes`, so a sync that had none and leaves none writes nothing.
  // Meant to run inside a transaction.
  void set_pending_writes(const std::vector<PendingWrite>& writes);

  // --- Waiting conflicts (status_conflicts.cc) -------------------------
  //
  // The conflicts that wait for a person, so that a sync meeting the same
  // conflict again can say so in one line. Kept in a table of their own,
  // created with the first conflict, so older status files stay readable
  // and a file without the table simply has none:
  //   conflicts(ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, href_b TEXT,
  //             etag_a TEXT, etag_b TEXT, hash_a TEXT NOT NULL,
  //             hash_b TEXT NOT NULL, first_seen INTEGER NOT NULL)

  // All waiting conflicts, ordered by ident; empty without the table.
  std::vector<WaitingConflict> waiting_conflicts();
  // The waiting conflict of `ident`; nullopt when there is none.
  std::optional<WaitingConflict> waiting_conflict(const std::string& ident);
  // Replaces the waiting conflicts by `conflicts` (one per ident). Writes
  // nothing when the stored rows already are `conflicts`, so a sync that
  // meets the same conflicts again, or none as before, writes nothing.
  // Meant to run inside a transaction.
  void set_waiting_conflicts(const std::vector<WaitingConflict>& conflicts);
  // Removes the waiting conflict of `ident`; absent is fine. Meant to run
  // inside a transaction.
  void drop_waiting_conflict(const std::string& ident);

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
  // For the tables kept in files of their own: runs `sql` once on the
  // connection with the texts `params` bound in order (nullopt as null),
  // calling `row` with the text of each column of each result row (nullopt
  // for null). Fails with StatusDatabaseError naming `verb`.
  void run_sql(const char* sql, const RowTexts& params, std::string_view verb,
               const std::function<void(const RowTexts&)>& row = {});

  std::string path_;
  StatusCommitGroup* commits_;
  std::unique_ptr<detail::StatusConnection> connection_;
};

// Scoped guard of one exclusive transaction (one sync, one legacy load).
// commit() makes the new state the old one: "DELETE FROM status",
// "INSERT INTO status SELECT * FROM new_status", "DELETE FROM new_status",
// "COMMIT"; if any of these fails the transaction is rolled back and the
// failure propagates. Destroying an uncommitted guard (a failure, or the
// cancellation of the task whose frame holds it) rolls back, leaving both
// tables exactly as before. The store must outlive the guard.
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

// A view of a store for one side, as each side's bookkeeping in a sync uses
// it. Cheap to copy; the store must outlive it.
class SubStatus {
 public:
  SubStatus(SqliteStatus& parent, Side side) : parent_(&parent), side_(side) {}

  SqliteStatus& parent() const { return *parent_; }
  Side side() const { return side_; }

  void insert_ident(const std::string& ident, const ItemMetadata& meta) const {
    parent_->insert_ident(side_, ident, meta);
  }
  void update_ident(const std::string& ident, const ItemMetadata& meta) const {
    parent_->update_ident(side_, ident, meta);
  }
  // Removes the whole row, both sides.
  void remove_ident(const std::string& ident) const { parent_->remove_ident(ident); }
  std::optional<ItemMetadata> get(const std::string& ident) const {
    return parent_->get(side_, ident);
  }
  std::optional<ItemMetadata> get_new(const std::string& ident) const {
    return parent_->get_new(side_, ident);
  }
  std::optional<IdentMetadata> get_by_href(const std::string& href) const {
    return parent_->get_by_href(side_, href);
  }

 private:
  SqliteStatus* parent_;
  Side side_;
};

}  // namespace kithsail
