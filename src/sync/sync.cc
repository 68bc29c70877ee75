#include "sync/sync.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log.h"
#include "sync/exceptions.h"
#include "utils.h"

namespace kithsail {

namespace {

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

// One side of the sync: its storage, its view of the status store, and the
// items downloaded for it during preparation.
class StorageInfo {
 public:
  StorageInfo(Storage& storage, SqliteStatus& status, Side side)
      : storage(storage), status(status, side) {}
  StorageInfo(const StorageInfo&) = delete;
  StorageInfo& operator=(const StorageInfo&) = delete;

  // Records the side's current items as its new state: items whose href the
  // old state knows with the same etag are taken from it without a
  // download; all others are fetched with one get_multi and cached. Fails
  // with IdentConflict when two hrefs carry one ident. Returns whether the
  // storage listed anything.
  async::Task<bool> prepare_new_status();

  // Whether the side's item, recorded as `now`, counts as changed since the
  // last sync: new to the side, or both its etag and its hash moved.
  bool is_changed(const std::string& ident, const ItemMetadata& now) const;

  // The item downloaded under `ident`; it must carry the hash `recorded`.
  const Item& cached_item(const std::string& ident, const ItemMetadata& recorded) const;

  // The side's entry for `ident` in the new state, which must exist.
  ItemMetadata new_entry(const std::string& ident) const;

  Storage& storage;
  const SubStatus status;

 private:
  void record(const std::string& ident, const ItemMetadata& meta);

  std::unordered_map<std::string, Item> cache_;
};

async::Task<bool> StorageInfo::prepare_new_status() {
  std::vector<ListEntry> listed = co_await storage.list();
  std::vector<std::string> download;
  for (ListEntry& entry : listed) {
    std::optional<IdentMetadata> known = status.get_by_href(entry.href);
    if (known && known->second.etag == entry.etag)
      record(known->first, known->second);
    else
      download.push_back(std::move(entry.href));
  }
  if (!download.empty()) {
    // Duplicated hrefs are fetched once.
    std::vector<FetchedHref> fetched = co_await storage.get_multi(uniq(download));
    for (FetchedHref& f : fetched) {
      const std::string ident = f.item.ident();
      record(ident,
             ItemMetadata{
                 .href = std::move(f.href), .hash = f.item.hash(), .etag = std::move(f.etag)});
      cache_.insert_or_assign(ident, std::move(f.item));
    }
  }
  co_return !listed.empty();
}

void StorageInfo::record(const std::string& ident, const ItemMetadata& meta) {
  try {
    status.insert_ident(ident, meta);
  } catch (const IdentAlreadyExists& e) {
    throw e.to_ident_conflict(storage.ref());
  }
}

bool StorageInfo::is_changed(const std::string& ident, const ItemMetadata& now) const {
  // An item that was not downloaded was recorded from its own old entry
  // with the same etag, so it is unchanged; only downloads need the old
  // entry, which keeps the lookups of a quiet sync at one per listed href.
  if (cache_.empty() || !cache_.count(ident)) return false;
  std::optional<ItemMetadata> old = status.get(ident);
  return !old || (now.etag != old->etag && now.hash != old->hash);
}

const Item& StorageInfo::cached_item(const std::string& ident, const ItemMetadata& recorded) const {
  auto it = cache_.find(ident);
  if (it == cache_.end()) {
    throw InternalError(fmt::format("Item {} of {} is needed but was not downloaded",
                                    kithsail::quoted(ident), storage.display()));
  }
  if (recorded.hash != it->second.hash()) {
    throw InternalError(fmt::format("Item {} of {} was downloaded with another hash than recorded",
                                    kithsail::quoted(ident), storage.display()));
  }
  return it->second;
}

ItemMetadata StorageInfo::new_entry(const std::string& ident) const {
  std::optional<ItemMetadata> meta = status.get_new(ident);
  if (!meta) {
    throw InternalError(
        fmt::format("Item {} has no new status on {}", kithsail::quoted(ident), storage.display()));
  }
  return std::move(*meta);
}

class Action;

// Everything one sync shares between its steps.
struct SyncRun {
  SyncRun(SqliteStatus& status, Storage& a, Storage& b, ConflictResolution resolution,
          PartialSyncMode partial_sync, ErrorCallback error_callback)
      : status(status),
        a(a, status, Side::a),
        b(b, status, Side::b),
        resolution(std::move(resolution)),
        partial_sync(partial_sync),
        error_callback(std::move(error_callback)) {}

  // Fills `actions` from the new and old state (nothing is written).
  void plan();
  // Runs the actions inside B's at_once (the caller holds A's).
  async::Task<void> run_in_b();
  async::Task<void> run_actions();

  SqliteStatus& status;
  StorageInfo a;
  StorageInfo b;
  const ConflictResolution resolution;
  const PartialSyncMode partial_sync;
  const ErrorCallback error_callback;
  std::vector<std::unique_ptr<Action>> actions;
  // Set when resetting an ident failed: the new state can no longer be
  // trusted, so no later failure may be absorbed by the error callback.
  bool rollback_failed = false;
};

// Resets the ident's new state to its old state when it goes out of scope
// undismissed: an action that fails, or whose task is cancelled, leaves the
// status as if it had never been tried.
class AutoRollback {
 public:
  AutoRollback(SyncRun& sync, const std::string& ident) : sync_(sync), ident_(ident) {}
  AutoRollback(const AutoRollback&) = delete;
  AutoRollback& operator=(const AutoRollback&) = delete;
  ~AutoRollback() {
    if (!armed_) return;
    try {
      sync_.status.rollback(ident_);
    } catch (const std::exception& e) {
      sync_.rollback_failed = true;
      logger()->error("Cannot reset the status of item {}: {}", ident_, e.what());
    } catch (...) {
      sync_.rollback_failed = true;
      logger()->error("Cannot reset the status of item {}", ident_);
    }
  }
  void dismiss() { armed_ = false; }

 private:
  SyncRun& sync_;
  const std::string& ident_;
  bool armed_ = true;
};

class Action {
 public:
  explicit Action(std::string ident) : ident_(std::move(ident)) {}
  virtual ~Action() = default;
  virtual async::Task<void> run(SyncRun& sync) = 0;

 protected:
  const std::string ident_;
};

// An action that writes to one side (`dest`). Its run is the common
// driver: the read-only policy first, then the kind's own work, all under
// an AutoRollback.
class WriteAction : public Action {
 public:
  WriteAction(std::string ident, StorageInfo& dest) : Action(std::move(ident)), dest_(dest) {}
  async::Task<void> run(SyncRun& sync) override;

 protected:
  virtual async::Task<void> run_impl(SyncRun& sync) = 0;

  StorageInfo& dest_;
};

async::Task<void> WriteAction::run(SyncRun& sync) {
  AutoRollback guard(sync, ident_);
  if (dest_.storage.read_only()) {
    if (sync.partial_sync == PartialSyncMode::error)
      throw PartialSync({}, {{"storage", dest_.storage.ref()}});
    if (sync.partial_sync == PartialSyncMode::ignore) {
      sync.status.rollback(ident_);
      guard.dismiss();
      co_return;
    }
  }
  async::Task<void> work = run_impl(sync);
  co_await std::move(work);
  guard.dismiss();
}

// Copies a new item to `dest`. On a read-only side (policy "revert") the
// copy is only recorded, so the next sync undoes the item's creation.
class Upload : public WriteAction {
 public:
  Upload(Item item, StorageInfo& dest) : WriteAction(item.ident(), dest), item_(std::move(item)) {}

 protected:
  async::Task<void> run_impl(SyncRun&) override {
    Storage& storage = dest_.storage;
    if (storage.read_only()) {
      dest_.status.insert_ident(ident_, ItemMetadata{.href = {}, .hash = item_.hash(), .etag = {}});
      co_return;
    }
    logger()->info("Copying (uploading) item {} to {}", ident_, storage.display());
    Uploaded uploaded = co_await storage.upload(item_);
    if (uploaded.href.empty()) {
      throw InternalError(fmt::format("Upload of item {} to {} returned no href",
                                      kithsail::quoted(ident_), storage.display()));
    }
    dest_.status.insert_ident(ident_, ItemMetadata{.href = std::move(uploaded.href),
                                                   .hash = item_.hash(),
                                                   .etag = std::move(uploaded.etag)});
  }

 private:
  const Item item_;
};

// Overwrites `dest`'s copy of the item. On a read-only side (policy
// "revert") the write is only recorded, so the next sync undoes the change.
class Update : public WriteAction {
 public:
  Update(std::string ident, Item item, StorageInfo& dest)
      : WriteAction(std::move(ident), dest), item_(std::move(item)) {}

 protected:
  async::Task<void> run_impl(SyncRun&) override {
    Storage& storage = dest_.storage;
    if (storage.read_only()) {
      dest_.status.update_ident(ident_, ItemMetadata{.href = {}, .hash = item_.hash(), .etag = {}});
      co_return;
    }
    logger()->info("Copying (updating) item {} to {}", ident_, storage.display());
    ItemMetadata meta = dest_.new_entry(ident_);
    if (!meta.href) {
      throw InternalError(fmt::format("Item {} on {} has no href to update",
                                      kithsail::quoted(ident_), storage.display()));
    }
    std::optional<std::string> etag = co_await storage.update(*meta.href, item_, meta.etag);
    dest_.status.update_ident(
        ident_,
        ItemMetadata{.href = std::move(meta.href), .hash = item_.hash(), .etag = std::move(etag)});
  }

 private:
  const Item item_;
};

// Removes `dest`'s copy of the item; a read-only or no_delete side keeps it.
// Either way the item leaves the status, so a kept copy comes back to the
// other side at the next sync.
class Delete : public WriteAction {
 public:
  Delete(std::string ident, StorageInfo& dest) : WriteAction(std::move(ident), dest) {}

 protected:
  async::Task<void> run_impl(SyncRun&) override {
    Storage& storage = dest_.storage;
    ItemMetadata meta = dest_.new_entry(ident_);
    if (storage.read_only() || storage.no_delete()) {
      logger()->debug("Skipping deletion of item {} from {}", ident_, storage.display());
    } else {
      logger()->info("Deleting item {} from {}", ident_, storage.display());
      if (!meta.href) {
        throw InternalError(fmt::format("Item {} on {} has no href to delete",
                                        kithsail::quoted(ident_), storage.display()));
      }
      co_await storage.delete_(*meta.href, meta.etag);
    }
    dest_.status.remove_ident(ident_);
  }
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
  AutoRollback guard(sync, ident_);
  logger()->info("Doing conflict resolution for item {}...", ident_);
  const ItemMetadata meta_a = sync.a.new_entry(ident_);
  const ItemMetadata meta_b = sync.b.new_entry(ident_);
  if (meta_a.hash == meta_b.hash) {
    logger()->info("...same content on both sides.");
    guard.dismiss();
    co_return;
  }
  if (std::holds_alternative<std::monostate>(sync.resolution)) {
    throw SyncConflict({}, {{"ident", ident_},
                            {"href_a", field_value(meta_a.href)},
                            {"href_b", field_value(meta_b.href)}});
  }
  if (const auto* text = std::get_if<std::string>(&sync.resolution))
    throw UserError("Invalid conflict resolution mode: " + kithsail::quoted(*text));

  const auto& resolver = std::get<ConflictResolver>(sync.resolution);
  Item merged = resolver(sync.a.cached_item(ident_, meta_a), sync.b.cached_item(ident_, meta_b));
  if (merged.ident() != ident_) {
    const auto& uid = merged.uid();
    throw UserError(fmt::format(
        "The conflict resolution of item {} returned an item {}; the resolved item must keep "
        "the UID of the two versions.",
        kithsail::quoted(ident_),
        uid ? "with the UID " + kithsail::quoted(*uid) : std::string("without a UID")));
  }
  if (merged.hash() != meta_a.hash) {
    Update update(ident_, merged, sync.a);
    async::Task<void> step = update.run(sync);
    co_await std::move(step);
  }
  if (merged.hash() != meta_b.hash) {
    Update update(ident_, merged, sync.b);
    async::Task<void> step = update.run(sync);
    co_await std::move(step);
  }
  guard.dismiss();
}

void SyncRun::plan() {
  // Every ident of the new state; an ident only in the old state is absent
  // on both sides, needs no action and leaves the status at the commit.
  for (StatusRow& row : status.new_rows()) {
    const std::string& ident = row.ident;
    const bool a_changed = row.a && a.is_changed(ident, *row.a);
    const bool b_changed = row.b && b.is_changed(ident, *row.b);
    if (row.a && row.b) {
      if (a_changed && b_changed)
        actions.push_back(std::make_unique<ResolveConflict>(ident));
      else if (a_changed)
        actions.push_back(std::make_unique<Update>(ident, a.cached_item(ident, *row.a), b));
      else if (b_changed)
        actions.push_back(std::make_unique<Update>(ident, b.cached_item(ident, *row.b), a));
    } else if (row.a) {
      if (a_changed)
        actions.push_back(std::make_unique<Upload>(a.cached_item(ident, *row.a), b));
      else
        actions.push_back(std::make_unique<Delete>(ident, a));
    } else if (row.b) {
      if (b_changed)
        actions.push_back(std::make_unique<Upload>(b.cached_item(ident, *row.b), a));
      else
        actions.push_back(std::make_unique<Delete>(ident, b));
    }
  }
}

async::Task<void> SyncRun::run_in_b() {
  async::Task<void> body = b.storage.at_once([this] { return run_actions(); });
  co_await std::move(body);
}

async::Task<void> SyncRun::run_actions() {
  for (const auto& action : actions) {
    try {
      async::Task<void> step = action->run(*this);
      co_await std::move(step);
    } catch (...) {
      if (!error_callback || rollback_failed || !handling_ordinary_failure()) throw;
      error_callback(std::current_exception());
    }
  }
}

}  // namespace

async::Task<void> sync(Storage& storage_a, Storage& storage_b, SqliteStatus& status,
                       ConflictResolution conflict_resolution, bool force_delete,
                       ErrorCallback error_callback, std::string partial_sync) {
  const PartialSyncMode mode = partial_sync_mode(partial_sync);
  if (storage_a.read_only() && storage_b.read_only()) throw BothReadOnly();
  ConflictResolution resolution = with_resolvers(std::move(conflict_resolution));
  const bool status_nonempty = !status.iter_old().empty();

  // Declared before everything that may touch the status while being
  // destroyed, so that on failure or cancellation the per-item resets
  // happen inside the transaction and its rollback comes last.
  SqliteStatus::Transaction transaction = status.transaction();
  SyncRun run(status, storage_a, storage_b, std::move(resolution), mode, std::move(error_callback));

  const bool a_nonempty = co_await run.a.prepare_new_status();
  const bool b_nonempty = co_await run.b.prepare_new_status();
  if (status_nonempty && !force_delete) {
    if (a_nonempty && !b_nonempty) throw StorageEmpty({}, {{"empty_storage", storage_b.ref()}});
    if (!a_nonempty && b_nonempty) throw StorageEmpty({}, {{"empty_storage", storage_a.ref()}});
  }

  run.plan();
  async::Task<void> acting = storage_a.at_once([&run] { return run.run_in_b(); });
  co_await std::move(acting);
  transaction.commit();
}

}  // namespace kithsail
