// Writes whose answer was lost: an earlier sync's write found on its side
// and taken as this sync's own, and a creation, update or deletion refused
// because the copy it meets is not the one it expected, read and compared.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "sync/actions.h"
#include "sync/equivalence.h"
#include "sync/pending_writes.h"

namespace kithsail::item_sync {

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

}  // namespace kithsail::item_sync
