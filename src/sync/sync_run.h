// The item sync's engine, shared by the files of its phases: one side's
// listing and bookkeeping (StorageInfo), the planned state of an ident
// (Pending), and the run that plans, carries out and records the actions
// (SyncRun). Private to sync/; the public entry is sync() in sync/sync.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "async/task.h"
#include "item/vobject.h"
#include "storage/base.h"
#include "sync/item_failure.h"
#include "sync/pending_writes.h"
#include "sync/status.h"
#include "sync/sync_options.h"
#include "util/log.h"

namespace kithsail::item_sync {

inline log::Logger& logger() {
  static log::Logger l = log::get("kithsail.sync");
  return l;
}

// What a write due on a read-only side does: the pair's `partial_sync`.
enum class PartialSyncMode { revert, ignore, error };

inline Side other(Side side) { return side == Side::a ? Side::b : Side::a; }

// Call only inside a handler: whether the failure being handled is an
// ordinary one, which an error callback may absorb. A keyboard interrupt or
// an exit request always ends the sync. (Cancellation destroys the task's
// frame and never arrives here.)
inline bool handling_ordinary_failure() {
  try {
    throw;
  } catch (const KeyboardInterrupt&) {
    return false;
  } catch (const ExitRequest&) {
    return false;
  } catch (...) {
    return true;
  }
}

// One side's entry in the new state of a Pending: an ItemMetadata or
// nothing, kept on the heap so that an absent side costs one pointer.
class SideEntry {
 public:
  SideEntry() = default;
  SideEntry& operator=(ItemMetadata meta) {
    meta_ = std::make_unique<ItemMetadata>(std::move(meta));
    return *this;
  }
  SideEntry& operator=(std::optional<ItemMetadata> meta) {
    meta_ = meta ? std::make_unique<ItemMetadata>(std::move(*meta)) : nullptr;
    return *this;
  }
  explicit operator bool() const { return meta_ != nullptr; }
  ItemMetadata& operator*() const { return *meta_; }
  ItemMetadata* operator->() const { return meta_.get(); }
  std::optional<ItemMetadata> get() const {
    return meta_ ? std::optional<ItemMetadata>(*meta_) : std::nullopt;
  }
  void reset() { meta_.reset(); }

 private:
  std::unique_ptr<ItemMetadata> meta_;
};

// The planned action of an ident.
enum class ActionKind : std::uint8_t { upload, update, remove, resolve };

// An ident that needs an action: the action, both sides' entries in the new
// state as the action changes them, and the items it copies while they are
// held. Kept small: a first sync plans one per item of the collection.
struct Pending {
  // The items of both sides while held, and why an item that had to be
  // fetched again is not available.
  struct Held {
    std::optional<Item> item_a, item_b;
    std::exception_ptr error_a, error_b;
  };

  // The ident: the key of its entry in the downloads, or a string of
  // SyncRun::others; never owned here, to keep entries small.
  const std::string* id = nullptr;
  SideEntry a;
  SideEntry b;
  ActionKind kind = ActionKind::resolve;
  Side dest = Side::a;  // the side an upload, update or deletion writes
  std::unique_ptr<Held> held = nullptr;

  SideEntry& entry(Side s) { return s == Side::a ? a : b; }
  Held& hold() {
    if (!held) held = std::make_unique<Held>();
    return *held;
  }
  std::optional<Item>& hold_item(Side s) { return s == Side::a ? hold().item_a : hold().item_b; }
  std::exception_ptr& hold_error(Side s) { return s == Side::a ? hold().error_a : hold().error_b; }
  std::optional<Item>* item(Side s) {
    if (!held) return nullptr;
    return s == Side::a ? &held->item_a : &held->item_b;
  }
  std::exception_ptr fetch_error(Side s) const {
    if (!held) return nullptr;
    return s == Side::a ? held->error_a : held->error_b;
  }
  const std::string& ident() const { return *id; }
  StatusRow row() const { return StatusRow{.ident = ident(), .a = a.get(), .b = b.get()}; }
};

// One side of the sync: its storage and what its listing showed, compared
// with the old state. Listed items whose href the old state knows with the
// same etag are unchanged; they are remembered by row number only and cost
// no download and no write. Everything else was downloaded and hashed.
class StorageInfo {
 public:
  StorageInfo(Storage& storage, SqliteStatus& status, Side side)
      : storage(storage), status(status), side(side) {}
  StorageInfo(const StorageInfo&) = delete;
  StorageInfo& operator=(const StorageInfo&) = delete;

  // Lists the storage and downloads, in batches, every item not known
  // unchanged. Fails with IdentConflict when two hrefs carry one ident.
  // `kept_bytes` counts the raw bytes of the items kept in memory, across
  // both sides. Returns whether the storage listed anything.
  async::Task<bool> prepare(std::size_t& kept_bytes);

  // Whether the old row `rowid` was listed on this side with its old etag.
  bool unchanged(std::int64_t rowid) const {
    return std::binary_search(unchanged_.begin(), unchanged_.end(), rowid);
  }
  // Old rows present on this side: unchanged ones and downloaded idents
  // that the old state knows. Each row counts once (a second appearance is
  // an IdentConflict).
  std::size_t old_rows_present() const { return unchanged_.size() + downloaded_known_; }

  // Whether the storage's changes since its token list `href` as changed,
  // or the collection moved since its state token with no member showing
  // it: then it is fetched and compared by content even when its etag is
  // the recorded one (a server may hand out an etag again once an item was
  // deleted and made anew at the same href).
  bool reported_changed(const std::string& href) const { return reported_.count(href) > 0; }

  // Notes a write the sync made to the storage: the href's entry before
  // and after it (null after a deletion).
  void note_write(const std::optional<std::string>& href_before, const SideEntry& after);
  // After the sync wrote to the storage, the token of the listed state no
  // longer describes the rows: a change the sync made and someone else
  // undid would not show in the changes since then. Asks the storage for
  // the changes since the listing and takes the new token only when they
  // are exactly the sync's own writes; otherwise no token is kept. A state
  // token is replaced by the state after the writes.
  async::Task<void> renew_token();
  // Stores, in the open transaction, the listing token that describes the
  // rows this sync leaves for the side, or drops the stored one when there
  // is no such token (see status_exact).
  void store_token() { status.tokens().set(side, status_exact ? token_ : std::nullopt); }

  Storage& storage;
  SqliteStatus& status;
  const Side side;
  // The downloaded items by ident, each the entry that planning completes
  // with the other side and the action: an ident downloaded on both sides
  // is planned in A's entry and leaves B's.
  std::unordered_map<std::string, Pending> downloaded;
  // Whether the rows the sync leaves for this side are exactly what the
  // listing showed plus the sync's own writes. False once the sync records
  // something the storage does not hold (a write skipped on a read-only or
  // no_delete side) or resets an ident to its old state: a listing built
  // from the status and the changes since the token would then differ from
  // a full listing, so the token is not kept.
  bool status_exact = true;

 private:
  // The storage's listing: built from the old state and the changes since
  // the side's stored token when the storage lists incrementally, else its
  // full listing. Keeps the token of the listed state in token_.
  async::Task<std::vector<ListEntry>> list_storage();

  // Fetches `hrefs` (distinct) in batches and records what they hold.
  async::Task<void> download_all(std::vector<std::string> hrefs, std::size_t& kept_bytes);
  void record_download(FetchedHref fetched, std::size_t& kept_bytes);

  std::vector<std::int64_t> unchanged_;  // sorted row numbers
  std::unordered_set<std::string> reported_;
  // The storage said its collection changed since the stored state token.
  bool moved_ = false;
  std::size_t downloaded_known_ = 0;
  std::optional<std::string> token_;  // of the listed state, when there is one
  // The sync's writes to the storage: href -> recorded etag (null when the
  // storage did not tell), and the hrefs it deleted.
  std::unordered_map<std::string, std::optional<std::string>> written_;
  std::unordered_set<std::string> deleted_;
};

class Action;

// Everything one sync shares between its steps. Its members are defined in
// the files of their phases: plan.cc, actions.cc, lost_writes.cc,
// sync_transaction.cc, and the constructor in sync.cc.
struct SyncRun {
  SyncRun(SqliteStatus& status, Storage& a, Storage& b, ConflictResolution resolution,
          PartialSyncMode partial_sync, ErrorCallback error_callback, SyncTally* tally);

  StorageInfo& info(Side side) { return side == Side::a ? a : b; }

  // Fills `pending` from both sides' preparation and the old state of
  // `old_rows` rows, and records the new state of idents that change
  // without an action. No storage is written.
  void plan(std::int64_t old_rows);
  // Runs the actions inside B's at_once (the caller holds A's).
  async::Task<void> run_in_b();
  async::Task<void> run_actions();
  // Runs the action of pending[i]; an ordinary failure goes to the error
  // callback when there is one. Drops the entry's state afterwards.
  async::Task<void> run_action(std::size_t i);

  // The ident's current state becomes its recorded new state.
  void record(const Pending& p) { status.items().record_change(p.row()); }
  // The ident's new state is reset to its old state: nothing is recorded
  // for it.
  void reset(Pending& p);
  // The item of `side` that an action copies; fails with the reason it
  // could not be fetched again.
  const Item& item_of(Pending& p, Side side);
  // The same, or null when it is not available.
  const Item* held_item(Pending& p, Side side) {
    std::optional<Item>* item = p.item(side);
    return item && *item ? &**item : nullptr;
  }

  // Counts one write of `kind` to `side` in the tally, if there is one.
  void count(SyncTally::PerSide SyncTally::*kind, Side side) {
    if (tally) ++(tally->*kind)[side];
  }
  // Notes how the conflict of `p` ended in the tally, if there is one.
  void note_conflict(const Pending& p, std::string resolution) {
    if (tally) tally->conflicts.push_back({p.ident(), std::move(resolution)});
  }
  // A dry run's end: hands every planned action to `print` in the sync's
  // words prefixed by "Would", counting what would be written. Writes
  // nothing and runs no resolver.
  void describe(const PlanPrinter& print);

  SqliteStatus& status;
  StorageInfo a;
  StorageInfo b;
  const std::string resolution_label;  // as the conflict resolution was given
  const ConflictResolution resolution;
  const PartialSyncMode partial_sync;
  const ErrorCallback error_callback;
  // Told the actions done of the planned total, before the first and after each.
  SyncProgress progress;
  // The run's environment (SyncExtras::env).
  Env env;
  SyncTally* const tally;
  // The idents with an action, in the order the actions run: entries of
  // the downloads, or of `others`. Their Action objects are made one at a
  // time when they run.
  std::vector<Pending*> pending;
  // Old idents that were not downloaded, and their entries.
  std::deque<std::string> other_idents;
  std::deque<Pending> others;
  // Set when resetting an ident failed: the new state can no longer be
  // trusted, so no later failure may be absorbed by the error callback.
  bool rollback_failed = false;
  // The last write that failed, so that the error callback hears which
  // item it was (item_action_failure).
  struct FailedWrite {
    ItemAction action;
    std::string ident;
    std::string href;
    const Storage* dest;
  };
  std::optional<FailedWrite> failed_write;
  // Writes whose outcome is not known, those of the last sync and this one's.
  PendingWrites writes;
  // The conflicts left waiting by the last sync, and those this sync
  // leaves: the status keeps only the latter.
  std::map<std::string, WaitingConflict> conflicts_before;
  std::vector<WaitingConflict> conflicts_now;
  // The sync's transaction, checkpointed every few seconds while actions
  // run (checkpoint_if_due); null in tests of the plan alone.
  SqliteStatus::Transaction* transaction = nullptr;
  std::chrono::steady_clock::time_point last_checkpoint = std::chrono::steady_clock::now();
  // Makes the finished actions durable when checkpoint_interval() has passed.
  void checkpoint_if_due();
  // Records the writes without an answer and ends the transaction.
  void commit();
  // Actions ended so far (they may end out of plan order).
  std::size_t actions_done = 0;

 private:
  // Completes `p` (the entry of a download on `first`, or of an ident not
  // downloaded at all) with the old state and the other side, and plans
  // its action. Returns whether it has one.
  bool plan_ident(Pending& p, const StorageInfo* first);
  // The sides whose downloaded item the action of `p` copies.
  std::vector<Side> sources(const Pending& p) const;
  // Where a side of `p` changed because a write of the last sync reached it
  // without an answer, takes that change as the sync's own: the side counts
  // as unchanged, and the other as changed only if it no longer holds what
  // was sent (edited or deleted since). So a lost write becomes neither a
  // conflict nor a resurrection.
  void take_earlier_writes(const Pending& p, bool& changed_a, bool& changed_b);
  // The earlier writes taken as the sync's own whose source has changed
  // since, by ident: the write, and the state it left (none when the source
  // was deleted). A failed action of such an ident is reset to that state,
  // or keeps the write for the next sync.
  struct TakenWrite {
    PendingWrite write;
    std::optional<StatusRow> left;
  };
  std::unordered_map<std::string, TakenWrite> taken_writes;
  std::unique_ptr<Action> make_action(Pending& p);
  // The plan line of a write of `kind` to `dest`, counted when it would
  // reach the storage.
  std::string describe_write(ActionKind kind, Side dest, const std::string& ident);
  // Fetches again, per side in batches, the items that the actions of
  // pending[first, last) copy and that were not kept from preparation.
  async::Task<void> fetch_items(std::size_t first, std::size_t last);
  async::Task<void> fetch_side(StorageInfo& side, std::vector<Pending*> wanted);
};

}  // namespace kithsail::item_sync
