/*
 * Compares what the last sync recorded for the two sides of a collection with what the sides hold
 * now. The hook from recorder() fills each side's memory with hrefs, etags and a listing token.
 * After that, local_changed() lists the local sides afresh, while remote_changed() goes through a
 * kept storage and side_changed(), which lists changes from the token or falls back to a cheap
 * check. Until a sync or restore() has filled the memory, any item listed on a local side counts
 * as a change.
 */
#include "jobs/watch/change_tracker.h"

#include <utility>

#include "http/request.h"
#include "jobs/pairs/storage_factory.h"
#include "storage/base.h"
#include "sync/status.h"
#include "util/exceptions.h"

namespace kithsail::jobs::watch {

using namespace kithsail::config;
using namespace kithsail::jobs::pairs;

ChangeTracker::ChangeTracker(const CollectionConfig& collection, StorageSource source)
    : source_(std::move(source)) {
  a_.config = &collection.config_a;
  b_.config = &collection.config_b;
  for (SideState* side : {&a_, &b_}) {
    const StorageType* type = storage_class_from_config(*side->config).first;
    side->local = is_local(*type);
    if (!side->local) continue;
    if (std::optional<LocalWatch> watch = type->local_watch(*side->config))
      watches_.push_back(std::move(*watch));
  }
}

// Defined here, with storage/base.h included, because destroying the pollers needs the complete
// Storage type.
ChangeTracker::~ChangeTracker() = default;

namespace {

// Keeps a listing token where the next poll starts from: a state token is
// the state of the cheap look, any other the token to list changes from.
void keep_token(ChangeTracker::Memory::SideMemory& memory, std::optional<std::string> token) {
  if (token && is_state_token(*token)) {
    // side_changed() tries poll_token first, so a leftover one would keep the new state from being
    // used.
    memory.poll_token.reset();
    memory.check_state = std::move(token);
  } else {
    memory.poll_token = std::move(token);
  }
}

}  // namespace

pairs::AfterSync ChangeTracker::recorder() {
  // The hook holds a bare `this`, so the tracker must still exist whenever a sync calls it.
  return [this](SqliteStatus& status) { remember(status); };
}

void ChangeTracker::remember(SqliteStatus& status) {
  // Starting empty drops the hrefs of items that are gone; one left behind would make the size
  // comparisons report a change.
  a_.memory.recorded.clear();
  b_.memory.recorded.clear();
  // A conflict that waits for a person is no change to sync for: its
  // copies count as recorded where the sync met them.
  std::map<std::string, WaitingConflict> waiting;
  for (WaitingConflict& c : status.conflicts().all()) waiting.emplace(c.ident, std::move(c));
  for (const StatusRow& row : status.items().old_rows()) {
    if (waiting.count(row.ident)) continue;
    // A missing etag is recorded as an empty string, so it matches only a listing that gives an
    // empty etag too.
    if (row.a && row.a->href) a_.memory.recorded[*row.a->href] = row.a->etag.value_or("");
    if (row.b && row.b->href) b_.memory.recorded[*row.b->href] = row.b->etag.value_or("");
  }
  for (const auto& [ident, c] : waiting) {
    if (c.a.href) a_.memory.recorded[*c.a.href] = c.a.etag.value_or("");
    if (c.b.href) b_.memory.recorded[*c.b.href] = c.b.etag.value_or("");
  }
  keep_token(a_.memory, status.tokens().get(Side::a));
  keep_token(b_.memory, status.tokens().get(Side::b));
}

async::Task<bool> ChangeTracker::local_changed() {
  for (SideState* side : {&a_, &b_}) {
    if (!side->local) continue;
    std::unique_ptr<Storage> storage;
    // Only a missing collection is turned into an answer; other failures, and those of list()
    // below, reach the caller.
    try {
      storage = co_await storage_instance_from_config(*side->config, MissingCollection::fail,
                                                      source_);
    } catch (const CollectionNotFound&) {
      co_return true;
    }
    const auto& recorded = side->memory.recorded;
    std::vector<ListEntry> entries = co_await storage->list();
    // With equal sizes, finding each entry below is enough. If x and y are recorded and x and z
    // are listed, both sizes are 2, but the lookup of z fails.
    if (entries.size() != recorded.size()) co_return true;
    for (const auto& entry : entries) {
      auto it = recorded.find(entry.href);
      if (it == recorded.end() || it->second != entry.etag) co_return true;
    }
  }
  co_return false;
}

async::Task<bool> ChangeTracker::remote_changed() {
  for (SideState* side : {&a_, &b_}) {
    if (side->local) continue;
    Storage* storage = co_await poller(*side);
    if (co_await side_changed(*side, *storage)) co_return true;
  }
  co_return false;
}

async::Task<void> ChangeTracker::reachable() {
  for (SideState* side : {&a_, &b_}) {
    if (side->local) continue;
    std::unique_ptr<Storage> storage =
        co_await storage_instance_from_config(*side->config, MissingCollection::fail, source_,
                                              nullptr, nullptr, /*quiet_retries=*/true);
    co_await side_changed(*side, *storage);
  }
}

void ChangeTracker::forget_pollers() {
  a_.poller.reset();
  b_.poller.reset();
}

ChangeTracker::Memory ChangeTracker::memory() const { return Memory{a_.memory, b_.memory}; }

void ChangeTracker::restore(const Memory& memory) {
  a_.memory = memory.a;
  b_.memory = memory.b;
}

async::Task<Storage*> ChangeTracker::poller(SideState& side) {
  // If building the storage throws, the poller stays empty and the next call tries again. The
  // pointer returned is owned by the side and ends with forget_pollers().
  if (!side.poller)
    side.poller =
        co_await storage_instance_from_config(*side.config, MissingCollection::fail, source_);
  co_return side.poller.get();
}

async::Task<bool> ChangeTracker::side_changed(SideState& side, Storage& storage) {
  Memory::SideMemory& memory = side.memory;
  if (memory.poll_token) {
    std::optional<IncrementalListing> changes = co_await storage.list_changes(memory.poll_token);
    if (changes) {
      // A complete listing shows a deletion only by its size: 3 recorded and 2 listed is a change
      // even if both etags match.
      bool differs = changes->moved ||
                     (changes->complete && changes->changed.size() != memory.recorded.size());
      for (const auto& entry : changes->changed) {
        auto it = memory.recorded.find(entry.href);
        // A member listed among the changes changed, whatever its etag: a
        // server may hand out an etag again for an item made anew.
        if (it == memory.recorded.end() || it->second != entry.etag || !changes->complete)
          differs = true;
      }
      for (const auto& href : changes->removed)
        if (memory.recorded.count(href)) differs = true;
      // Returning before the token moves on lets the next poll start from the same token and meet
      // the change again.
      if (differs) co_return true;
      // A state token once the server no longer lists changes.
      keep_token(memory, std::move(changes->token));
      co_return false;
    }
  }
  // Reached without a poll token, or when list_changes() gave no listing for it.
  std::optional<ChangeCheck> check = co_await storage.check_changed(memory.check_state);
  if (!check) co_return true;
  memory.check_state = check->state;
  co_return check->changed;
}

bool credentials_refused(const std::exception_ptr& error) {
  try {
    // `error` must hold an exception, since rethrowing a null pointer is undefined.
    std::rethrow_exception(error);
  } catch (const http::HttpStatusError& x) {
    return x.credentials_refused();
  } catch (...) {
    return false;
  }
}

}  // namespace kithsail::jobs::watch
