#include "sync/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "async/window.h"
#include "http/request.h"
#include "sync/equivalence.h"
#include "sync/exceptions.h"
#include "sync/item_failure.h"
#include "sync/pending_writes.h"
#include "util/log.h"
#include "util/env.h"
#include "util/sequences.h"

namespace kithsail {

namespace {

// Hrefs fetched by one get_multi, while preparing a side and while fetching
// the items of a window of actions again.
constexpr std::size_t DOWNLOAD_BATCH = 256;
// Actions run together after one fetch of the items they copy.
constexpr std::size_t ACTION_WINDOW = 256;
// Actions of one window in flight at once. Each ident has one action, so
// actions in flight never touch the same item; the count matches the
// connections the pool opens to one host, so that uploads to a server
// overlap as far as its connections allow. Local storages finish each
// action without waiting, so for them the actions still run one by one.
constexpr std::size_t ACTIONS_IN_FLIGHT = 16;
// Raw bytes of downloaded items kept from preparation until their action
// runs. Items beyond this are dropped once hashed and fetched again, a
// window at a time, when an action copies them: memory stays bounded by
// this budget and one window, not by the size of the collection.
constexpr std::size_t KEPT_ITEM_BYTES = std::size_t{12} << 20;
// How often a long sync makes the record of its finished actions durable,
// so that an interrupted or killed run loses at most this much of it.
constexpr std::chrono::milliseconds CHECKPOINT_INTERVAL{3000};

// CHECKPOINT_INTERVAL, or the milliseconds (0 to 60000) given in
// KITHSAIL_CHECKPOINT_MS. Like KITHSAIL_HTTP_RETRIES, the variable exists for
// tests only (of interrupted syncs, which must not hang on the clock) and is
// not documented for users.
std::chrono::milliseconds checkpoint_interval() {
  static const std::chrono::milliseconds interval =
      std::chrono::milliseconds(env_number("KITHSAIL_CHECKPOINT_MS", 0, 60000)
                                    .value_or(CHECKPOINT_INTERVAL.count()));
  return interval;
}

log::Logger& logger() {
  static log::Logger l = log::get("kithsail.sync");
  return l;
}

enum class PartialSyncMode { revert, ignore, error };

PartialSyncMode partial_sync_mode(std::string_view value) {
  if (value == "revert") return PartialSyncMode::revert;
  if (value == "ignore") return PartialSyncMode::ignore;
  if (value == "error") return PartialSyncMode::error;
  throw UserError("Invalid value for `partial_sync`.");
}

// How the run report names a conflict settled by `resolution`: the text
// itself ("a wins", "b wins", or an invalid one), "merge command" for a
// resolver, "unresolved" when there is none.
std::string resolution_label(const ConflictResolution& resolution) {
  if (const auto* text = std::get_if<std::string>(&resolution)) return *text;
  if (std::holds_alternative<ConflictResolver>(resolution)) return "merge command";
  return "unresolved";
}

// "a wins" and "b wins" become resolvers; everything else stays as given.
ConflictResolution with_resolvers(ConflictResolution resolution) {
  if (const auto* text = std::get_if<std::string>(&resolution)) {
    if (*text == "a wins") return ConflictResolver([](const Item& a, const Item&) { return a; });
    if (*text == "b wins") return ConflictResolver([](const Item&, const Item& b) { return b; });
  }
  return resolution;
}

FieldValue field_value(const std::optional<std::string>& text) {
  if (text) return *text;
  return std::monostate{};
}

Side other(Side side) { return side == Side::a ? Side::b : Side::a; }

// Call only inside a handler: whether the failure being handled is an
// ordinary one, which an error callback may absorb. A keyboard interrupt or
// an exit request always ends the sync. (Cancellation destroys the task's
// frame and never arrives here.)
bool handling_ordinary_failure() {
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

[[noreturn]] void throw_ident_conflict(const Storage& storage, const std::string& first_href,
                                       const std::string& second_href) {
  throw IdentAlreadyExists({}, {{"old_href", first_href}, {"new_href", second_href}})
      .to_ident_conflict(storage.ref());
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

void StorageInfo::note_write(const std::optional<std::string>& href_before,
                             const SideEntry& after) {
  if (after && after->href) {
    deleted_.erase(*after->href);
    written_[*after->href] = after->etag;
  } else if (href_before) {
    written_.erase(*href_before);
    deleted_.insert(*href_before);
  }
}

async::Task<void> StorageInfo::renew_token() {
  if (!token_ || !status_exact || (written_.empty() && deleted_.empty())) co_return;
  if (is_state_token(*token_)) {
    // A state lists no changes to check the writes against: the state
    // after them is taken as it is. A change behind an etag that someone
    // else made while this sync ran then goes unseen until the state moves
    // again.
    std::optional<ChangeCheck> after;
    try {
      after = co_await storage.check_changed(std::nullopt);
    } catch (...) {
      if (!handling_ordinary_failure()) throw;
    }
    if (after && is_state_token(after->state))
      token_ = std::move(after->state);
    else
      token_.reset();
    co_return;
  }
  std::optional<IncrementalListing> changes;
  try {
    changes = co_await storage.list_changes(token_);
  } catch (...) {
    if (!handling_ordinary_failure()) throw;
    changes.reset();  // the writes are done; only the token is lost
  }
  bool own = changes && !changes->complete;
  if (own) {
    for (const ListEntry& entry : changes->changed) {
      auto it = written_.find(entry.href);
      own = own && it != written_.end() && (!it->second || *it->second == entry.etag);
    }
    for (const std::string& href : changes->removed) own = own && deleted_.count(href) > 0;
  }
  if (own)
    token_ = std::move(changes->token);
  else
    token_.reset();
}

async::Task<bool> StorageInfo::prepare(std::size_t& kept_bytes) {
  std::vector<std::string> download;  // duplicates are fetched once
  bool listed_any = false;
  {
    std::vector<ListEntry> listed = co_await list_storage();
    listed_any = !listed.empty();
    // Row numbers with the listing position that matched them, to name the
    // href of a row matched twice.
    std::vector<std::pair<std::int64_t, std::size_t>> matched;
    const std::unordered_map<std::string, HrefMatch> known_hrefs = status.items().href_matches(side);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      auto known = known_hrefs.find(listed[i].href);
      if (known != known_hrefs.end() && known->second.etag == listed[i].etag &&
          !reported_changed(listed[i].href))
        matched.emplace_back(known->second.rowid, i);
      else
        download.push_back(std::move(listed[i].href));
    }
    std::sort(matched.begin(), matched.end());
    for (std::size_t i = 1; i < matched.size(); ++i)
      if (matched[i].first == matched[i - 1].first) {
        // One href listed twice, both times with its old etag.
        const auto& [first, second] = std::minmax(matched[i].second, matched[i - 1].second);
        throw_ident_conflict(storage, listed[first].href, listed[second].href);
      }
    if (moved_ && download.empty() && matched.size() == known_hrefs.size() && !matched.empty()) {
      // The collection changed, yet every member shows its recorded etag
      // and none came or went: an etag was handed out again for other
      // content. Every member is compared by content, once.
      logger()->info("{} changed though none of its items' etags did; comparing its items by "
                     "content.",
                     storage.display());
      for (ListEntry& entry : listed) {
        reported_.insert(entry.href);
        download.push_back(std::move(entry.href));
      }
      matched.clear();
    }
    unchanged_.reserve(matched.size());
    for (const auto& m : matched) unchanged_.push_back(m.first);
  }
  if (!download.empty()) {
    // One at_once around all batches, so that a storage that reads whole
    // collections (a single file) reads once and, changing nothing, writes
    // nothing.
    async::Task<void> downloading = storage.at_once(
        [this, &download, &kept_bytes] { return download_all(uniq(download), kept_bytes); });
    co_await std::move(downloading);
  }
  co_return listed_any;
}

async::Task<std::vector<ListEntry>> StorageInfo::list_storage() {
  std::optional<IncrementalListing> changes =
      co_await storage.list_changes(status.tokens().get(side));
  if (!changes) co_return co_await storage.list();
  token_ = std::move(changes->token);
  moved_ = changes->moved;
  if (changes->complete) co_return std::move(changes->changed);
  // The old state of the side, without what was removed or changed, then
  // the changes. Rows without an href (recorded for a read-only side) are
  // not on the storage; a row without an etag is listed with an empty one,
  // which matches no row, so its item is downloaded.
  std::unordered_set<std::string> replaced(changes->removed.begin(), changes->removed.end());
  for (const ListEntry& entry : changes->changed) replaced.insert(entry.href);
  std::vector<ListEntry> listed;
  for (StatusRow& row : status.items().old_rows()) {
    std::optional<ItemMetadata>& meta = row.side(side);
    if (!meta || !meta->href || replaced.count(*meta->href)) continue;
    listed.push_back(ListEntry{std::move(*meta->href), meta->etag.value_or("")});
  }
  for (ListEntry& entry : changes->changed) {
    reported_.insert(entry.href);
    listed.push_back(std::move(entry));
  }
  co_return listed;
}

async::Task<void> StorageInfo::download_all(std::vector<std::string> hrefs,
                                            std::size_t& kept_bytes) {
  for (std::size_t start = 0; start < hrefs.size(); start += DOWNLOAD_BATCH) {
    const std::size_t end = std::min(hrefs.size(), start + DOWNLOAD_BATCH);
    std::vector<std::string> batch(std::make_move_iterator(hrefs.begin() + start),
                                   std::make_move_iterator(hrefs.begin() + end));
    bool vanished = false;
    std::vector<FetchedHref> fetched;
    try {
      fetched = co_await storage.get_multi(batch);
    } catch (const NotFoundError&) {
      vanished = true;
    }
    // An item listed and gone when fetched was deleted meanwhile: the
    // batch is fetched again one by one, and what is gone counts as
    // deleted on this side.
    for (std::size_t i = 0; vanished && i < batch.size(); ++i) {
      std::optional<Fetched> one = co_await storage.get_if_present(batch[i]);
      if (one)
        fetched.push_back(FetchedHref{std::move(batch[i]), std::move(one->item),
                                      std::move(one->etag)});
      else
        logger()->warn("Item {} of {} was deleted while it was being synchronised",
                       kithsail::quoted(batch[i]), storage.display());
    }
    for (FetchedHref& f : fetched) record_download(std::move(f), kept_bytes);
  }
}

void StorageInfo::record_download(FetchedHref f, std::size_t& kept_bytes) {
  std::string ident = f.item.ident();
  if (std::optional<OldRow> old = status.items().old_row(ident)) {
    if (unchanged(old->rowid)) {
      const std::optional<ItemMetadata>& listed = old->row.side(side);
      throw_ident_conflict(storage, listed && listed->href ? *listed->href : std::string(),
                           f.href);
    }
    ++downloaded_known_;
  }
  if (auto it = downloaded.find(ident); it != downloaded.end())
    throw_ident_conflict(storage, it->second.entry(side)->href.value_or(""), f.href);
  Pending p;
  p.entry(side) = ItemMetadata{.href = std::move(f.href), .hash = f.item.hash(),
                               .etag = std::move(f.etag)};
  if (kept_bytes + f.item.raw().size() <= KEPT_ITEM_BYTES) {
    kept_bytes += f.item.raw().size();
    p.hold_item(side) = std::move(f.item);
  }
  auto placed = downloaded.emplace(std::move(ident), std::move(p)).first;
  placed->second.id = &placed->first;
}

class Action;

// Everything one sync shares between its steps.
struct SyncRun {
  SyncRun(SqliteStatus& status, Storage& a, Storage& b, ConflictResolution resolution,
          PartialSyncMode partial_sync, ErrorCallback error_callback, SyncTally* tally)
      : status(status),
        a(a, status, Side::a),
        b(b, status, Side::b),
        resolution_label(kithsail::resolution_label(resolution)),
        resolution(with_resolvers(std::move(resolution))),
        partial_sync(partial_sync),
        error_callback(std::move(error_callback)),
        tally(tally),
        writes(status.pending().all()) {
    for (WaitingConflict& c : status.conflicts().all())
      conflicts_before.emplace(c.ident, std::move(c));
  }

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
  // The sync's transaction, checkpointed every CHECKPOINT_INTERVAL while
  // actions run; null in tests of the plan alone.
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

void SyncRun::reset(Pending& p) {
  if (auto taken = taken_writes.find(p.ident()); taken != taken_writes.end()) {
    a.status_exact = b.status_exact = false;
    if (taken->second.left) {
      p.a = taken->second.left->a;
      p.b = taken->second.left->b;
      status.items().record_change(p.row());
    } else {
      p.a = std::nullopt;
      p.b = std::nullopt;
      status.items().forget_change(p.ident());
      writes.begin(taken->second.write).keep();
    }
    return;
  }
  std::optional<OldRow> old = status.items().old_row(p.ident());
  if (old && (!old->row.a || !old->row.b)) {
    throw InternalError(fmt::format("Status database {}: ident {} has only one side",
                                    kithsail::quoted(status.path()), kithsail::quoted(p.ident())));
  }
  p.a = old ? old->row.a : std::nullopt;
  p.b = old ? old->row.b : std::nullopt;
  status.items().forget_change(p.ident());
  a.status_exact = b.status_exact = false;
}

const Item& SyncRun::item_of(Pending& p, Side side) {
  if (std::optional<Item>* item = p.item(side); item && *item) return **item;
  if (std::exception_ptr error = p.fetch_error(side)) std::rethrow_exception(error);
  throw InternalError(fmt::format("Item {} of {} is needed but was not downloaded",
                                  kithsail::quoted(p.ident()), info(side).storage.display()));
}

// Resets the ident's new state to its old state when it goes out of scope
// undismissed: an action that fails, or whose task is cancelled, leaves the
// status as if it had never been tried.
class AutoRollback {
 public:
  AutoRollback(SyncRun& sync, Pending& p) : sync_(sync), p_(p) {}
  AutoRollback(const AutoRollback&) = delete;
  AutoRollback& operator=(const AutoRollback&) = delete;
  ~AutoRollback() {
    if (!armed_) return;
    try {
      sync_.reset(p_);
    } catch (const std::exception& e) {
      sync_.rollback_failed = true;
      logger()->error("Cannot reset the status of item {}: {}", p_.ident(), e.what());
    } catch (...) {
      sync_.rollback_failed = true;
      logger()->error("Cannot reset the status of item {}", p_.ident());
    }
  }
  void dismiss() { armed_ = false; }

 private:
  SyncRun& sync_;
  Pending& p_;
  bool armed_ = true;
};

// Awaits a write to a storage and settles `pending` when it succeeds; when
// the connection broke, so that the write may or may not have been stored,
// it is kept for the next sync to recognise.
template <typename T>
async::Task<T> unless_lost(async::Task<T> write, PendingWrites::Write& pending) {
  try {
    T result = co_await std::move(write);
    pending.settle();
    co_return result;
  } catch (const http::NetworkError&) {
    pending.keep();
    throw;
  }
}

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

async::Task<void> WriteAction::run(SyncRun& sync) {
  AutoRollback guard(sync, p_);
  if (dest_.storage.read_only()) {
    dest_.status_exact = false;
    if (sync.partial_sync == PartialSyncMode::error)
      throw PartialSync({}, {{"storage", dest_.storage.ref()}});
    if (sync.partial_sync == PartialSyncMode::ignore) {
      sync.reset(p_);
      guard.dismiss();
      co_return;
    }
  }
  const std::optional<std::string> href_before = dest_entry() ? dest_entry()->href : std::nullopt;
  // A failure names the item by its href on the side it came from (for a
  // deletion, the href deleted).
  const SideEntry& named = action() == ItemAction::remove ? dest_entry() : p_.entry(other(dest_.side));
  const std::string named_href = named && named->href ? *named->href : std::string();
  try {
    async::Task<void> work = run_impl(sync);
    co_await std::move(work);
  } catch (...) {
    sync.failed_write = SyncRun::FailedWrite{action(), p_.ident(), named_href, &dest_.storage};
    throw;
  }
  if (!dest_.storage.read_only()) dest_.note_write(href_before, dest_entry());
  sync.record(p_);
  guard.dismiss();
}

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
// inside a resolution); anything else lets the refusal stand.
async::Task<void> take_found_copy(SyncRun& sync, Pending& p, StorageInfo& dest, std::string href,
                                  const Item& sent, std::exception_ptr refusal, bool may_resolve);

// Copies a new item to `dest`. On a read-only side (policy "revert") the
// copy is only recorded, so the next sync undoes the item's creation.
class Upload : public CopyAction {
 public:
  Upload(Pending& p, StorageInfo& dest) : CopyAction(p, dest, std::nullopt) {}

 protected:
  ItemAction action() const override { return ItemAction::upload; }
  async::Task<void> run_impl(SyncRun& sync) override {
    const Item& copied = item(sync);
    Storage& storage = dest_.storage;
    if (storage.read_only()) {
      dest_entry() = ItemMetadata{.href = {}, .hash = copied.hash(), .etag = {}};
      co_return;
    }
    logger()->info("Copying (uploading) item {} to {}", p_.ident(), storage.display());
    PendingWrites::Write pending = sync.writes.begin(
        {.ident = p_.ident(), .side = dest_.side, .href = std::nullopt, .hash = copied.hash()});
    Uploaded uploaded;
    std::optional<std::string> taken_href;
    std::exception_ptr refusal;
    try {
      uploaded = co_await unless_lost(storage.upload(copied), pending);
    } catch (const AlreadyExistingError& e) {
      taken_href = e.existing_href();
      refusal = std::current_exception();
    }
    if (taken_href) {
      async::Task<void> taking =
          take_found_copy(sync, p_, dest_, std::move(*taken_href), copied, refusal, true);
      co_await std::move(taking);
      co_return;
    }
    if (uploaded.href.empty()) {
      throw InternalError(fmt::format("Upload of item {} to {} returned no href",
                                      kithsail::quoted(p_.ident()), storage.display()));
    }
    dest_entry() = ItemMetadata{
        .href = std::move(uploaded.href), .hash = copied.hash(), .etag = std::move(uploaded.etag)};
    sync.count(&SyncTally::uploads, dest_.side);
  }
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
  async::Task<void> run_impl(SyncRun& sync) override {
    const Item& copied = item(sync);
    Storage& storage = dest_.storage;
    if (!dest_entry()) {
      throw InternalError(fmt::format("Item {} has no new status on {}",
                                      kithsail::quoted(p_.ident()), storage.display()));
    }
    if (storage.read_only()) {
      dest_entry() = ItemMetadata{.href = {}, .hash = copied.hash(), .etag = {}};
      co_return;
    }
    logger()->info("Copying (updating) item {} to {}", p_.ident(), storage.display());
    ItemMetadata meta = *dest_entry();
    if (!meta.href) {
      throw InternalError(fmt::format("Item {} on {} has no href to update",
                                      kithsail::quoted(p_.ident()), storage.display()));
    }
    PendingWrites::Write pending = sync.writes.begin(
        {.ident = p_.ident(), .side = dest_.side, .href = meta.href, .hash = copied.hash()});
    std::optional<std::string> etag;
    std::exception_ptr refusal;
    try {
      etag = co_await unless_lost(storage.update(*meta.href, copied, meta.etag), pending);
    } catch (const NotFoundError&) {
      throw;
    } catch (const PreconditionFailed&) {
      refusal = std::current_exception();
    }
    if (refusal) {
      // A resolution's own write (a given item) lets a refusal stand.
      async::Task<void> taking =
          take_found_copy(sync, p_, dest_, *meta.href, copied, refusal, !merged_);
      co_await std::move(taking);
      co_return;
    }
    dest_entry() =
        ItemMetadata{.href = std::move(meta.href), .hash = copied.hash(), .etag = std::move(etag)};
    sync.count(&SyncTally::updates, dest_.side);
  }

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
  async::Task<void> run_impl(SyncRun& sync) override {
    Storage& storage = dest_.storage;
    if (!dest_entry()) {
      throw InternalError(fmt::format("Item {} has no new status on {}",
                                      kithsail::quoted(p_.ident()), storage.display()));
    }
    const ItemMetadata meta = *dest_entry();
    if (storage.read_only() || storage.no_delete()) {
      logger()->debug("Skipping deletion of item {} from {}", p_.ident(), storage.display());
      dest_.status_exact = false;
    } else {
      logger()->info("Deleting item {} from {}", p_.ident(), storage.display());
      if (!meta.href) {
        throw InternalError(fmt::format("Item {} on {} has no href to delete",
                                        kithsail::quoted(p_.ident()), storage.display()));
      }
      bool gone = false;
      std::exception_ptr refusal;
      try {
        co_await storage.delete_(*meta.href, meta.etag);
      } catch (const NotFoundError&) {
        gone = true;  // an earlier attempt, or someone else, deleted it
      } catch (const PreconditionFailed&) {
        refusal = std::current_exception();
      }
      if (refusal) {
        async::Task<bool> deleting = delete_found_copy(sync, meta, refusal);
        if (!co_await std::move(deleting)) co_return;
      } else if (gone) {
        logger()->info("Item {} was gone from {} already", p_.ident(), storage.display());
      } else {
        sync.count(&SyncTally::deletions, dest_.side);
      }
    }
    p_.a.reset();
    p_.b.reset();
  }

 private:
  // After `dest` refused to delete the copy described by `meta` because
  // its etag moved (`refusal`): reads the copy there. Gone, or the same
  // content under a new etag: deleted now; true. Another version of the
  // item: a change on that side, which wins over the deletion and goes
  // back to the other side; false.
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

async::Task<void> ResolveConflict::run(SyncRun& sync) {
  AutoRollback guard(sync, p_);
  logger()->info("Doing conflict resolution for item {}...", p_.ident());
  if (!p_.a || !p_.b) {
    throw InternalError(
        fmt::format("Item {} has no new status on both sides", kithsail::quoted(p_.ident())));
  }
  const ItemMetadata meta_a = *p_.a;
  const ItemMetadata meta_b = *p_.b;
  if (meta_a.hash == meta_b.hash) {
    logger()->info("...same content on both sides.");
    sync.record(p_);
    sync.note_conflict(p_, "same content");
    guard.dismiss();
    co_return;
  }
  // A server stores items in its own spelling: copies that differ only in
  // that are in agreement, each side with its own hash.
  if (const Item *item_a = sync.held_item(p_, Side::a), *item_b = sync.held_item(p_, Side::b);
      item_a && item_b && equivalent_items(*item_a, *item_b)) {
    logger()->info("...same content on both sides, written differently.");
    sync.record(p_);
    sync.note_conflict(p_, "same content");
    guard.dismiss();
    co_return;
  }
  if (std::holds_alternative<std::monostate>(sync.resolution)) {
    sync.note_conflict(p_, "unresolved");
    // The conflict waits in the status for a person; met again with the
    // same two copies, it is reported as waiting rather than anew.
    WaitingConflict waiting{.ident = p_.ident(), .a = meta_a, .b = meta_b,
                            .first_seen = static_cast<std::int64_t>(std::time(nullptr))};
    const auto earlier = sync.conflicts_before.find(p_.ident());
    const bool again = earlier != sync.conflicts_before.end() &&
                       earlier->second.a.hash == meta_a.hash &&
                       earlier->second.b.hash == meta_b.hash;
    if (again) waiting.first_seen = earlier->second.first_seen;
    sync.conflicts_now.push_back(std::move(waiting));
    Fields fields{{"ident", p_.ident()},
                  {"href_a", field_value(meta_a.href)},
                  {"href_b", field_value(meta_b.href)}};
    if (again) throw ConflictWaiting({}, std::move(fields));
    throw SyncConflict({}, std::move(fields));
  }
  if (const auto* text = std::get_if<std::string>(&sync.resolution)) {
    sync.note_conflict(p_, "failed");
    throw UserError("Invalid conflict resolution mode: " + kithsail::quoted(*text));
  }
  // Noted as failed unless the resolution completes.
  struct Outcome {
    SyncRun& sync;
    const Pending& p;
    std::string resolution = "failed";
    ~Outcome() { sync.note_conflict(p, std::move(resolution)); }
  } outcome{sync, p_};

  const auto& resolver = std::get<ConflictResolver>(sync.resolution);
  Item merged = resolver(sync.item_of(p_, Side::a), sync.item_of(p_, Side::b));
  if (merged.ident() != p_.ident()) {
    const auto& uid = merged.uid();
    throw UserError(fmt::format(
        "The conflict resolution of item {} returned an item {}; the resolved item must keep "
        "the UID of the two versions.",
        kithsail::quoted(p_.ident()),
        uid ? "with the UID " + kithsail::quoted(*uid) : std::string("without a UID")));
  }
  if (merged.hash() != meta_a.hash) {
    Update update(p_, sync.a, merged);
    async::Task<void> step = update.run(sync);
    co_await std::move(step);
  }
  if (merged.hash() != meta_b.hash) {
    Update update(p_, sync.b, merged);
    async::Task<void> step = update.run(sync);
    co_await std::move(step);
  }
  sync.record(p_);
  outcome.resolution = sync.resolution_label;
  guard.dismiss();
}

async::Task<void> take_found_copy(SyncRun& sync, Pending& p, StorageInfo& dest, std::string href,
                                  const Item& sent, std::exception_ptr refusal, bool may_resolve) {
  std::optional<Fetched> found = co_await dest.storage.get_if_present(href);
  if (!found || found->item.ident() != p.ident()) std::rethrow_exception(refusal);
  ItemMetadata now{.href = std::move(href), .hash = found->item.hash(), .etag = found->etag};
  if (found->item.hash() == sent.hash() || equivalent_items(found->item, sent)) {
    logger()->info("Item {} on {} is already the copy being written; it is recorded as written",
                   p.ident(), dest.storage.display());
    p.entry(dest.side) = std::move(now);
    co_return;
  }
  if (!may_resolve) std::rethrow_exception(refusal);
  logger()->info("Item {} on {} was changed there meanwhile", p.ident(), dest.storage.display());
  p.entry(dest.side) = std::move(now);
  p.hold_item(dest.side) = std::move(found->item);
  ResolveConflict resolve(p);
  async::Task<void> resolving = resolve.run(sync);
  co_await std::move(resolving);
}

async::Task<bool> Delete::delete_found_copy(SyncRun& sync, const ItemMetadata& meta,
                                            std::exception_ptr refusal) {
  Storage& storage = dest_.storage;
  std::optional<Fetched> found = co_await storage.get_if_present(meta.href);
  if (!found) {
    logger()->info("Item {} was gone from {} already", p_.ident(), storage.display());
    co_return true;
  }
  if (found->item.ident() != p_.ident()) std::rethrow_exception(refusal);
  if (found->item.hash() == meta.hash) {
    co_await storage.delete_(*meta.href, found->etag);
    sync.count(&SyncTally::deletions, dest_.side);
    co_return true;
  }
  logger()->info("Item {} on {} was changed there meanwhile; it is copied back instead of deleted",
                 p_.ident(), storage.display());
  dest_entry() = ItemMetadata{.href = meta.href, .hash = found->item.hash(), .etag = found->etag};
  p_.hold_item(dest_.side) = std::move(found->item);
  Upload upload(p_, sync.info(other(dest_.side)));
  async::Task<void> copying = upload.run(sync);
  co_await std::move(copying);
  co_return false;
}

void SyncRun::plan(std::int64_t old_rows) {
  // Old rows that are present on both sides without a download need no
  // look at all. Only when some old row is missing from a side are the old
  // idents read, to find the rows absent there.
  std::vector<std::string> absent_somewhere;
  if (static_cast<std::int64_t>(a.old_rows_present()) < old_rows ||
      static_cast<std::int64_t>(b.old_rows_present()) < old_rows) {
    status.items().for_each_old_ident([&](std::int64_t rowid, const std::string& ident) {
      if (a.unchanged(rowid) && b.unchanged(rowid)) return;
      if (a.downloaded.count(ident) || b.downloaded.count(ident)) return;
      absent_somewhere.push_back(ident);
    });
  }
  // Each ident once: A's downloads (taking B's download of the same ident
  // along), B's other downloads, then the old idents absent somewhere.
  // Entries without an action leave the downloads at once.
  pending.reserve(a.downloaded.size() + b.downloaded.size() + absent_somewhere.size());
  for (StorageInfo* side : {&a, &b}) {
    for (auto it = side->downloaded.begin(); it != side->downloaded.end();) {
      if (plan_ident(it->second, side))
        ++it;
      else
        it = side->downloaded.erase(it);
    }
  }
  for (std::string& ident : absent_somewhere) {
    Pending& p = others.emplace_back();
    p.id = &other_idents.emplace_back(std::move(ident));
    if (!plan_ident(p, nullptr)) {
      others.pop_back();
      other_idents.pop_back();
    }
  }
}

bool SyncRun::plan_ident(Pending& p, const StorageInfo* first) {
  const std::optional<OldRow> old = status.items().old_row(p.ident());
  bool changed_a = false, changed_b = false;
  for (StorageInfo* side : {&a, &b}) {
    bool& changed = side == &a ? changed_a : changed_b;
    const std::optional<ItemMetadata> old_entry =
        old ? old->row.side(side->side) : std::optional<ItemMetadata>();
    bool downloaded = side == first;
    if (!downloaded && first == &a && side == &b) {
      // B's download of the same ident joins A's entry.
      if (auto it = b.downloaded.find(p.ident()); it != b.downloaded.end()) {
        p.b = std::move(it->second.b);
        if (std::optional<Item>* item = it->second.item(Side::b); item && *item)
          p.hold_item(Side::b) = std::move(*item);
        b.downloaded.erase(it);
        downloaded = true;
      }
    }
    if (downloaded) {
      // New to the side, or both its etag and its hash moved.
      const ItemMetadata& now = *p.entry(side->side);
      changed = !old_entry || (now.hash != old_entry->hash &&
                               (now.etag != old_entry->etag || side->reported_changed(*now.href)));
    } else if (old && side->unchanged(old->rowid)) {
      p.entry(side->side) = old_entry;
    }
  }

  auto act = [&](ActionKind kind, Side dest) {
    p.kind = kind;
    p.dest = dest;
    pending.push_back(&p);
    return true;
  };
  take_earlier_writes(p, changed_a, changed_b);
  if (p.a && p.b) {
    if (changed_a && changed_b) return act(ActionKind::resolve, Side::a);
    if (changed_a) return act(ActionKind::update, Side::b);
    if (changed_b) return act(ActionKind::update, Side::a);
    if (!old || p.row() != old->row)
      status.items().record_change(p.row());  // an etag or href moved; the content did not
  } else if (p.a) {
    return act(changed_a ? ActionKind::upload : ActionKind::remove, changed_a ? Side::b : Side::a);
  } else if (p.b) {
    return act(changed_b ? ActionKind::upload : ActionKind::remove, changed_b ? Side::a : Side::b);
  } else if (old) {
    status.items().record_change(p.row());  // gone from both sides: leaves the status
  }
  return false;
}

void SyncRun::take_earlier_writes(const Pending& p, bool& changed_a, bool& changed_b) {
  if (!writes.has_earlier()) return;
  for (Side dest : {Side::a, Side::b}) {
    const SideEntry& now = dest == Side::a ? p.a : p.b;
    const SideEntry& source = dest == Side::a ? p.b : p.a;
    bool& changed_dest = dest == Side::a ? changed_a : changed_b;
    bool& changed_source = dest == Side::a ? changed_b : changed_a;
    if (!now || !changed_dest) continue;
    const PendingWrite* earlier = writes.earlier_write(p.ident(), dest, *now);
    if (!earlier) continue;
    changed_dest = false;
    changed_source = source && source->hash != earlier->hash;
    // Should the action that follows fail, what was learnt here stays: the
    // state the earlier write left, with the source as it was sent (its
    // etag unknown, so that its change since is seen again), or for a
    // deleted source the earlier write itself.
    if (changed_source) {
      StatusRow left{.ident = p.ident()};
      left.side(dest) = *now;
      left.side(other(dest)) = ItemMetadata{.href = source->href, .hash = earlier->hash};
      taken_writes.insert_or_assign(p.ident(), TakenWrite{*earlier, std::move(left)});
    } else if (!source) {
      taken_writes.insert_or_assign(p.ident(), TakenWrite{*earlier, std::nullopt});
    }
    if (source && !changed_source) {
      logger()->info(
          "Item {} on {} is the copy an earlier sync wrote without learning the outcome; it is "
          "recorded as in agreement.",
          p.ident(), info(dest).storage.display());
    } else {
      logger()->info(
          "Item {} on {} is the copy an earlier sync wrote without learning the outcome; it was "
          "{} on {} since then.",
          p.ident(), info(dest).storage.display(), source ? "changed" : "deleted",
          info(other(dest)).storage.display());
    }
    return;
  }
}

void SyncRun::checkpoint_if_due() {
  // A buffering storage writes when the actions end: until then nothing of
  // what it was given may be recorded as done.
  if (!transaction || a.storage.buffers_writes() || b.storage.buffers_writes()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_checkpoint < checkpoint_interval()) return;
  status.pending().replace(writes.unsettled());
  transaction->checkpoint();
  last_checkpoint = now;
}

void SyncRun::commit() {
  status.pending().replace(writes.unsettled());
  status.conflicts().replace(conflicts_now);
  transaction->commit();
}

std::vector<Side> SyncRun::sources(const Pending& p) const {
  switch (p.kind) {
    case ActionKind::upload:
    case ActionKind::update:
      return {other(p.dest)};
    case ActionKind::remove:
      return {};
    case ActionKind::resolve:
      // Both versions are compared for meaning, and a resolver merges them.
      if (p.a && p.b && p.a->hash == p.b->hash) return {};
      return {Side::a, Side::b};
  }
  return {};
}

std::unique_ptr<Action> SyncRun::make_action(Pending& p) {
  switch (p.kind) {
    case ActionKind::upload: return std::make_unique<Upload>(p, info(p.dest));
    case ActionKind::update: return std::make_unique<Update>(p, info(p.dest));
    case ActionKind::remove: return std::make_unique<Delete>(p, info(p.dest));
    case ActionKind::resolve: return std::make_unique<ResolveConflict>(p);
  }
  throw InternalError("Unknown action");
}

async::Task<void> SyncRun::fetch_items(std::size_t first, std::size_t last) {
  for (StorageInfo* side : {&a, &b}) {
    std::vector<Pending*> wanted;
    for (std::size_t i = first; i < last; ++i) {
      Pending& p = *pending[i];
      for (Side s : sources(p)) {
        std::optional<Item>* held = p.item(s);
        if (s == side->side && !(held && *held) && p.entry(s) && p.entry(s)->href)
          wanted.push_back(&p);
      }
    }
    if (wanted.empty()) continue;
    async::Task<void> fetching = fetch_side(*side, std::move(wanted));
    co_await std::move(fetching);
  }
}

async::Task<void> SyncRun::fetch_side(StorageInfo& side, std::vector<Pending*> wanted) {
  std::unordered_map<std::string, Pending*> by_href;
  std::vector<std::string> hrefs;
  for (Pending* p : wanted) {
    hrefs.push_back(*p->entry(side.side)->href);
    by_href.emplace(hrefs.back(), p);
  }
  std::vector<FetchedHref> fetched;
  std::exception_ptr failure;
  try {
    fetched = co_await side.storage.get_multi(hrefs);
  } catch (...) {
    if (!handling_ordinary_failure()) throw;
    failure = std::current_exception();
  }
  for (FetchedHref& f : fetched) {
    auto it = by_href.find(f.href);
    if (it == by_href.end()) continue;
    Pending& p = *it->second;
    if (f.item.hash() == p.entry(side.side)->hash) {
      p.hold_item(side.side) = std::move(f.item);
    } else {
      p.hold_error(side.side) = std::make_exception_ptr(PreconditionFailed({fmt::format(
          "Item {} of {} changed while it was being synchronised; it is synchronised at the "
          "next run.",
          kithsail::quoted(p.ident()), side.storage.display())}));
    }
    by_href.erase(it);
  }
  // What was not delivered fails its action with the batch's failure, or as
  // missing.
  for (auto& [href, p] : by_href) {
    p->hold_error(side.side) =
        failure ? failure : std::make_exception_ptr(NotFoundError({href}));
  }
}

std::string SyncRun::describe_write(ActionKind kind, Side dest, const std::string& ident) {
  const Storage& storage = info(dest).storage;
  const std::string what =
      kind == ActionKind::remove
          ? fmt::format("delete item {} from {}", ident, storage.display())
          : fmt::format("copy ({}) item {} to {}", kind == ActionKind::upload ? "uploading" : "updating",
                        ident, storage.display());
  if (storage.read_only() && partial_sync != PartialSyncMode::revert) {
    return fmt::format("Would not {}: it is read-only and partial_sync is \"{}\"{}", what,
                       partial_sync == PartialSyncMode::error ? "error" : "ignore",
                       partial_sync == PartialSyncMode::error ? ", so the change would be reported"
                                                              : "");
  }
  if (kind == ActionKind::remove && (storage.read_only() || storage.no_delete()))
    return fmt::format("Would skip deletion of item {} from {}", ident, storage.display());
  if (storage.read_only()) {
    return fmt::format(
        "Would not {}: it is read-only, and with partial_sync \"revert\" the next sync reverts "
        "the change on the other side",
        what);
  }
  count(kind == ActionKind::upload   ? &SyncTally::uploads
        : kind == ActionKind::update ? &SyncTally::updates
                                     : &SyncTally::deletions,
        dest);
  return "Would " + what;
}

void SyncRun::describe(const PlanPrinter& print) {
  for (const Pending* p : pending) {
    if (p->kind != ActionKind::resolve) {
      print(describe_write(p->kind, p->dest, p->ident()));
      continue;
    }
    const std::string head = fmt::format("Would resolve conflict for item {}: ", p->ident());
    if (p->a && p->b && p->a->hash == p->b->hash) {
      note_conflict(*p, "same content");
      print(head + "same content on both sides.");
    } else if (std::holds_alternative<std::monostate>(resolution)) {
      note_conflict(*p, "unresolved");
      print(head + "no conflict_resolution is set, so it would be reported as a conflict.");
    } else if (const auto* text = std::get_if<std::string>(&resolution)) {
      note_conflict(*p, "failed");
      print(head + "it would fail with \"Invalid conflict resolution mode: " +
            kithsail::quoted(*text) + "\"");
    } else if (resolution_label == "a wins" || resolution_label == "b wins") {
      // The winner's version goes to the other side only.
      note_conflict(*p, resolution_label);
      print(head + resolution_label + ".");
      print(describe_write(ActionKind::update, resolution_label == "a wins" ? Side::b : Side::a,
                           p->ident()));
    } else {
      note_conflict(*p, resolution_label);
      print(head + "the merge command would merge both versions and its result would be "
                   "copied to each side whose version differs from it.");
    }
  }
}

async::Task<void> SyncRun::run_in_b() {
  async::Task<void> body = b.storage.at_once([this] { return run_actions(); });
  co_await std::move(body);
}

// The actions of a window overlap, at most ACTIONS_IN_FLIGHT at a time,
// started in plan order (their log lines follow that order; they end in
// the order their storages answer). Actions that never wait (local
// storages) run one after another without yielding to the other jobs of
// the command. Each records its ident's new state as it completes.
// Without an error callback the first failure cancels the actions in
// flight, whose guards reset their idents, and ends the sync.
async::Task<void> SyncRun::run_actions() {
  if (progress) progress(0, pending.size());
  for (std::size_t first = 0; first < pending.size(); first += ACTION_WINDOW) {
    const std::size_t last = std::min(pending.size(), first + ACTION_WINDOW);
    async::Task<void> fetching = fetch_items(first, last);
    co_await std::move(fetching);
    async::Task<void> acting = async::run_windowed(
        last - first, ACTIONS_IN_FLIGHT, [this, first](std::size_t k) { return run_action(first + k); });
    co_await std::move(acting);
  }
}

async::Task<void> SyncRun::run_action(std::size_t i) {
  Pending& p = *pending[i];
  try {
    std::unique_ptr<Action> action = make_action(p);
    async::Task<void> step = action->run(*this);
    co_await std::move(step);
  } catch (...) {
    if (!error_callback || rollback_failed || !handling_ordinary_failure()) throw;
    // A failed write is noted and its failure reaches this handler without
    // any other action running in between, so the note is this action's.
    std::exception_ptr failure = std::current_exception();
    if (failed_write && failed_write->ident == p.ident())
      failure = item_action_failure(failed_write->action, failed_write->ident,
                                    failed_write->href, *failed_write->dest);
    failed_write.reset();
    error_callback(failure);
  }
  // Recorded (or reset): the entry is no longer needed.
  p.held.reset();
  p.a.reset();
  p.b.reset();
  ++actions_done;
  if (progress) progress(actions_done, pending.size());
  // Between two awaits no other action is half-recorded: a checkpoint keeps
  // exactly the actions finished so far.
  checkpoint_if_due();
}

}  // namespace

async::Task<void> sync(Storage& storage_a, Storage& storage_b, SqliteStatus& status,
                       ConflictResolution conflict_resolution, bool force_delete,
                       ErrorCallback error_callback, std::string partial_sync,
                       SyncExtras extras) {
  const PartialSyncMode mode = partial_sync_mode(partial_sync);
  if (storage_a.read_only() && storage_b.read_only()) throw BothReadOnly();

  // Declared before everything that may touch the status while being
  // destroyed, so that on failure or cancellation the per-item resets
  // happen inside the transaction and its rollback comes last.
  SqliteStatus::Transaction transaction = status.changes_transaction();
  const std::int64_t old_rows = status.items().count_old();
  SyncRun run(status, storage_a, storage_b, std::move(conflict_resolution), mode,
              std::move(error_callback), extras.tally);
  run.transaction = &transaction;

  std::size_t kept_bytes = 0;
  const bool a_nonempty = co_await run.a.prepare(kept_bytes);
  const bool b_nonempty = co_await run.b.prepare(kept_bytes);
  if (old_rows > 0 && !force_delete) {
    if (a_nonempty && !b_nonempty) throw StorageEmpty({}, {{"empty_storage", storage_b.ref()}});
    if (!a_nonempty && b_nonempty) throw StorageEmpty({}, {{"empty_storage", storage_a.ref()}});
  }

  run.plan(old_rows);
  if (extras.dry_run) {
    run.describe(extras.dry_run);
    co_return;  // the transaction rolls back
  }
  run.progress = std::move(extras.progress);
  if (!run.pending.empty()) {
    async::Task<void> acting = storage_a.at_once([&run] { return run.run_in_b(); });
    co_await std::move(acting);
  }
  co_await run.a.renew_token();
  co_await run.b.renew_token();
  run.a.store_token();
  run.b.store_token();
  run.commit();
}

}  // namespace kithsail
