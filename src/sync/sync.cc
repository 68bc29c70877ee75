// The item sync's entry and the order of its phases inside one status
// transaction: both sides listed, the plan, its actions, the tokens, the commit.
#include "sync/sync.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sync/exceptions.h"
#include "sync/sync_run.h"

namespace kithsail {

namespace {

using item_sync::PartialSyncMode;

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

}  // namespace

namespace item_sync {

SyncRun::SyncRun(SqliteStatus& status, Storage& a, Storage& b, ConflictResolution resolution,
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

}  // namespace item_sync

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
  item_sync::SyncRun run(status, storage_a, storage_b, std::move(conflict_resolution), mode,
                         std::move(error_callback), extras.tally);
  run.transaction = &transaction;
  run.env = extras.env;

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
