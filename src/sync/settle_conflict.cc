/*
 * Carries out the chosen settlement of one conflict on two storages and in the status database.
 * The copies are read first, can be checked against the recorded hashes or turned into a dry run's
 * lines, and are then handed to the settling step. Their etags tie the steps together: they are
 * compared with a fresh read and then passed to the updates, so a choice applies only to the
 * contents it was made for. The status is committed last, after the storage writes.
 */
#include "sync/settle_conflict.h"

#include <fmt/format.h>

#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail {

namespace {

log::Logger& logger() {
  static log::Logger l = log::get("kithsail.sync");
  return l;
}

Storage& storage_of(Side side, Storage& a, Storage& b) { return side == Side::a ? a : b; }

const std::optional<Item>& content_of(const Settlement& s, Side side) {
  return side == Side::a ? s.a : s.b;
}

// Whether `side` must be written: the settlement gives it a content that
// differs from the copy it holds.
bool writes_side(const Settlement& s, const ConflictCopies& copies, Side side) {
  // Unset content, an absent copy and equal hashes all mean no write. If both sides are to hold
  // content with hash h1 and side a already has h1 while side b has h2, only side b is written.
  const std::optional<Item>& content = content_of(s, side);
  return content && copies.side(side) && content->hash() != copies.side(side)->item.hash();
}

// Thrown inside settle_conflict to leave its nested loops, and caught at that function's end,
// where it becomes an unsettled result naming this side.
struct ChangedMeanwhile {
  Side side;
};

}  // namespace

async::Task<ConflictCopies> fetch_conflict_copies(Storage& storage_a, Storage& storage_b,
                                                  const WaitingConflict& conflict) {
  ConflictCopies copies;
  copies.a = co_await storage_a.get_if_present(conflict.a.href);
  copies.b = co_await storage_b.get_if_present(conflict.b.href);
  co_return copies;
}

std::optional<std::string> conflict_gone(const WaitingConflict& conflict,
                                         const ConflictCopies& copies) {
  for (Side side : {Side::a, Side::b}) {
    const std::optional<Fetched>& copy = copies.side(side);
    if (!copy) return fmt::format("the copy on side {} was deleted", side_name(side));
    // Hashes decide here, not etags: a copy whose etag moved while its content hash stayed the
    // same still counts as the recorded one. Side a is looked at first, so it alone is named when
    // both sides differ.
    if (copy->item.hash() != conflict.side(side).hash)
      return fmt::format("the copy on side {} changed since", side_name(side));
  }
  return std::nullopt;
}

std::vector<std::string> settlement_writes(Storage& storage_a, Storage& storage_b,
                                           const WaitingConflict& conflict,
                                           const ConflictCopies& copies,
                                           const Settlement& settlement) {
  std::vector<std::string> lines;
  if (settlement.kept_copy)
    for (Storage* storage : {&storage_a, &storage_b})
      lines.push_back(fmt::format("Would copy (uploading) item {} to {}",
                                  settlement.kept_copy->ident(), storage->display()));
  for (Side side : {Side::a, Side::b})
    if (writes_side(settlement, copies, side))
      lines.push_back(fmt::format("Would copy (updating) item {} to {}", conflict.ident,
                                  storage_of(side, storage_a, storage_b).display()));
  return lines;
}

async::Task<SettleResult> settle_conflict(Storage& storage_a, Storage& storage_b,
                                          SqliteStatus& status, const WaitingConflict& conflict,
                                          const ConflictCopies& copies,
                                          const Settlement& settlement) {
  if (!copies.a || !copies.b) throw InternalError("A conflict is settled without both copies");
  // Opened before the conflict is looked up, so that the record cannot change between the check
  // and the commit. An exit without commit(), by co_return or by exception, rolls back in the
  // transaction's destructor.
  SqliteStatus::Transaction transaction = status.changes_transaction();
  const std::optional<WaitingConflict> recorded = status.conflicts().find(conflict.ident);
  if (!recorded || recorded->a.hash != conflict.a.hash || recorded->b.hash != conflict.b.hash)
    co_return SettleResult{false, "a sync looked at the item meanwhile"};

  StatusRow row{.ident = conflict.ident};
  try {
    // Both copies still the ones shown? Then nothing is written at all
    // when one changed since; the conditional writes below cover the
    // moments in between.
    for (Side side : {Side::a, Side::b}) {
      std::optional<Fetched> now =
          co_await storage_of(side, storage_a, storage_b).get_if_present(conflict.side(side).href);
      if (!now || now->etag != copies.side(side)->etag) throw ChangedMeanwhile{side};
    }
    if (settlement.kept_copy) {
      // Uploaded first: whatever happens next, the copy kept is on both
      // sides before anything is overwritten.
      StatusRow kept{.ident = settlement.kept_copy->ident()};
      for (Side side : {Side::a, Side::b}) {
        Storage& storage = storage_of(side, storage_a, storage_b);
        logger()->info("Copying (uploading) item {} to {}", kept.ident, storage.display());
        Uploaded uploaded = co_await storage.upload(*settlement.kept_copy);
        kept.side(side) = ItemMetadata{.href = std::move(uploaded.href),
                                       .hash = settlement.kept_copy->hash(),
                                       .etag = std::move(uploaded.etag)};
      }
      // Recorded once both sides are filled in, but within the open transaction, so a later
      // ChangedMeanwhile discards this row too.
      status.items().record_change(kept);
    }
    for (Side side : {Side::a, Side::b}) {
      Storage& storage = storage_of(side, storage_a, storage_b);
      const Fetched& copy = *copies.side(side);
      const std::string& href = *conflict.side(side).href;
      if (!writes_side(settlement, copies, side)) {
        // The row needs both sides even when only one is written, so an untouched side is recorded
        // from the copy that was read.
        row.side(side) = ItemMetadata{.href = href, .hash = copy.item.hash(), .etag = copy.etag};
        continue;
      }
      const Item& content = *content_of(settlement, side);
      logger()->info("Copying (updating) item {} to {}", conflict.ident, storage.display());
      std::optional<std::string> etag;
      try {
        etag = co_await storage.update(href, content, copy.etag);
      } catch (const PreconditionFailed&) {
        // Only a refused update becomes an unsettled result; a PreconditionFailed from the uploads
        // above would pass to the caller.
        throw ChangedMeanwhile{side};
      }
      row.side(side) = ItemMetadata{.href = href, .hash = content.hash(), .etag = std::move(etag)};
    }
  } catch (const ChangedMeanwhile& changed) {
    co_return SettleResult{
        false, fmt::format("the copy on side {} changed again meanwhile", side_name(changed.side))};
  }
  // The agreed row and the end of the conflict go into one commit, so the status cannot show the
  // item as settled and still waiting.
  status.items().record_change(row);
  status.conflicts().drop(conflict.ident);
  transaction.commit();
  co_return SettleResult{true, ""};
}

}  // namespace kithsail
