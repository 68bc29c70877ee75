// Carrying out a sync's plan: the actions' own work, and running them a
// window at a time, with the items they copy fetched again where needed.
#include "sync/actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "async/window.h"
#include "http/request.h"
#include "sync/equivalence.h"
#include "sync/exceptions.h"
#include "sync/pending_writes.h"

namespace kithsail::item_sync {

namespace {

// Actions run together after one fetch of the items they copy.
constexpr std::size_t ACTION_WINDOW = 256;
// Actions of one window in flight at once. Each ident has one action, so
// actions in flight never touch the same item; the count matches the
// connections the pool opens to one host, so that uploads to a server
// overlap as far as its connections allow. Local storages finish each
// action without waiting, so for them the actions still run one by one.
constexpr std::size_t ACTIONS_IN_FLIGHT = 16;

FieldValue field_value(const std::optional<std::string>& text) {
  if (text) return *text;
  return std::monostate{};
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

}  // namespace

const Item& SyncRun::item_of(Pending& p, Side side) {
  if (std::optional<Item>* item = p.item(side); item && *item) return **item;
  if (std::exception_ptr error = p.fetch_error(side)) std::rethrow_exception(error);
  throw InternalError(fmt::format("Item {} of {} is needed but was not downloaded",
                                  kithsail::quoted(p.ident()), info(side).storage.display()));
}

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

async::Task<void> Upload::run_impl(SyncRun& sync) {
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

async::Task<void> Update::run_impl(SyncRun& sync) {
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

async::Task<void> Delete::run_impl(SyncRun& sync) {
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
                            .first_seen = std::chrono::system_clock::to_time_t(sync.env.now())};
    const auto earlier = sync.conflicts_before.find(p_.ident());
    const bool again = earlier != sync.conflicts_before.end() &&
                       earlier->second.a.hash == meta_a.hash &&
                       earlier->second.b.hash == meta_b.hash;
    if (again) waiting.first_seen = earlier->second.first_seen;
    sync.conflicts_now.push_back(std::move(waiting));
    Fields fields{{"ident", p_.ident()},
                  {"href_a", field_value(meta_a.href)},
                  {"href_b", field_value(meta_b.href)}};
    if (again) throw ConflictMetAgain({}, std::move(fields));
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

}  // namespace kithsail::item_sync
