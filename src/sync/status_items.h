// The item rows of a collection's status: for every item, what each side
// held after the last successful sync (href, hash, etag), and the new state
// a running sync records. One of the tables of a status store (status.h),
// reached through SqliteStatus::items().
//
// Tables, schema version 1 (column order matters: rows are written with
// positional seven-value inserts and copied by position):
//   status(ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, href_b TEXT,
//          hash_a TEXT NOT NULL, hash_b TEXT NOT NULL, etag_a TEXT, etag_b TEXT)
//   UNIQUE INDEX by_href_a ON status(href_a), by_href_b ON status(href_b)
//   new_status(ident TEXT PRIMARY KEY NOT NULL, href_a TEXT, href_b TEXT,
//              hash_a TEXT, hash_b TEXT, etag_a TEXT, etag_b TEXT)
// `status` is the state of the last successful sync and is only read while
// a sync runs; `new_status` is written during a transaction and turned into
// `status` when it commits (see SqliteStatus::Transaction). A side "has" an
// item exactly when its hash is non-null; a side without a hash has null
// href and etag too. Every `status` row has both sides; outside a running
// sync `new_status` is empty.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/status_types.h"

namespace kithsail {

// The rows of one store, on the store's connection; the store creates it
// and it lives as long as the store. Every write is meant to run inside a
// transaction of the store.
class StatusItems {
 public:
  explicit StatusItems(detail::StatusHandle& store) : store_(store) {}
  StatusItems(const StatusItems&) = delete;
  StatusItems& operator=(const StatusItems&) = delete;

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
  // state, inside SqliteStatus::changes_transaction(): `status` is only
  // read, and `new_status` receives one row per ident whose state differs
  // from `status` -- the new row, or a row with no side at all for an ident
  // that leaves the status. Committing applies these rows to `status`, so
  // the cost of a sync grows with what changed, and a sync that changed
  // nothing writes nothing.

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

 private:
  detail::StatusConnection& connection();

  detail::StatusHandle& store_;
};

// A view of a store's rows for one side, as each side's bookkeeping in a
// sync uses it. Cheap to copy; the rows must outlive it.
class SubStatus {
 public:
  SubStatus(StatusItems& parent, Side side) : parent_(&parent), side_(side) {}

  StatusItems& parent() const { return *parent_; }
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
  StatusItems* parent_;
  Side side_;
};

}  // namespace kithsail
