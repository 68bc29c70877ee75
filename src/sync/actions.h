// The actions that carry out a sync's plan, one per ident: copies of an
// item to a side (Upload, Update), deletions (Delete) and items changed on
// both sides (ResolveConflict). Each records its ident's new state when it
// succeeds and leaves the status as before when it fails or is cancelled.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "async/task.h"
#include "item/vobject.h"
#include "sync/item_failure.h"
#include "sync/status.h"
#include "sync/sync_run.h"

namespace kithsail::item_sync {

// The action of one ident, made when it runs (SyncRun::make_action).
class Action {
 public:
  explicit Action(Pending& p) : p_(p) {}
  virtual ~Action() = default;
  virtual async::Task<void> run(SyncRun& sync) = 0;

 protected:
  Pending& p_;
};

// An action that writes to one side (`dest`). Its run is the common
// driver: the read-only policy first, then the kind's own work, all under
// an AutoRollback; the ident's new state is recorded when it succeeds.
class WriteAction : public Action {
 public:
  WriteAction(Pending& p, StorageInfo& dest) : Action(p), dest_(dest) {}
  async::Task<void> run(SyncRun& sync) override;

 protected:
  virtual async::Task<void> run_impl(SyncRun& sync) = 0;
  virtual ItemAction action() const = 0;
  SideEntry& dest_entry() { return p_.entry(dest_.side); }

  StorageInfo& dest_;
};

// Copies the item of the other side, or a given item, to `dest`: the
// common part of Upload and Update.
class CopyAction : public WriteAction {
 public:
  CopyAction(Pending& p, StorageInfo& dest, std::optional<Item> given)
      : WriteAction(p, dest), given_(std::move(given)) {}

 protected:
  const Item& item(SyncRun& sync) {
    return given_ ? *given_ : sync.item_of(p_, other(dest_.side));
  }
  bool item_given() const { return given_.has_value(); }

 private:
  const std::optional<Item> given_;
};

// After `dest` refused a write because the copy at `href` is not the one
// the write expected (`refusal`; the href taken, or its etag moved): that
// copy may be the one an attempt whose answer was lost left there, or a
// change made on that side meanwhile. Reads it: when it is the item `sent`
// (the same text, or the same meaning in the server's spelling) the write
// counts as done and the copy becomes `dest`'s entry; when it is another
// version of the item, the change on that side meets the other side's
// under the pair's conflict resolution (unless `may_resolve` is false,
// inside a resolution); anything else lets the refusal stand. (With the
// other answers to lost writes, in lost_writes.cc.)
async::Task<void> take_found_copy(SyncRun& sync, Pending& p, StorageInfo& dest, std::string href,
                                  const Item& sent, std::exception_ptr refusal, bool may_resolve);

// Copies a new item to `dest`. On a read-only side (policy "revert") the
// copy is only recorded, so the next sync undoes the item's creation.
class Upload : public CopyAction {
 public:
  Upload(Pending& p, StorageInfo& dest) : CopyAction(p, dest, std::nullopt) {}

 protected:
  ItemAction action() const override { return ItemAction::upload; }
  async::Task<void> run_impl(SyncRun& sync) override;
};

// Overwrites `dest`'s copy of the item with the other side's version (or a
// merged one). On a read-only side (policy "revert") the write is only
// recorded, so the next sync undoes the change.
class Update : public CopyAction {
 public:
  Update(Pending& p, StorageInfo& dest, std::optional<Item> merged = std::nullopt)
      : CopyAction(p, dest, std::move(merged)), merged_(item_given()) {}

 protected:
  ItemAction action() const override { return ItemAction::update; }
  async::Task<void> run_impl(SyncRun& sync) override;

 private:
  const bool merged_;
};

// Removes `dest`'s copy of the item; a read-only or no_delete side keeps it.
// Either way the item leaves the status, so a kept copy comes back to the
// other side at the next sync.
class Delete : public WriteAction {
 public:
  using WriteAction::WriteAction;

 protected:
  ItemAction action() const override { return ItemAction::remove; }
  async::Task<void> run_impl(SyncRun& sync) override;

 private:
  // After `dest` refused to delete the copy described by `meta` because
  // its etag moved (`refusal`): reads the copy there. Gone, or the same
  // content under a new etag: deleted now; true. Another version of the
  // item: a change on that side, which wins over the deletion and goes
  // back to the other side; false. (In lost_writes.cc.)
  async::Task<bool> delete_found_copy(SyncRun& sync, const ItemMetadata& meta,
                                      std::exception_ptr refusal);
};

// An item changed on both sides. Equal contents are simply agreed on;
// otherwise the resolution decides, and its result is written through
// Updates to each side whose version differs from it.
class ResolveConflict : public Action {
 public:
  using Action::Action;
  async::Task<void> run(SyncRun& sync) override;
};

}  // namespace kithsail::item_sync
