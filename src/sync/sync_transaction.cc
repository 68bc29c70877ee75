// What a sync records in its status transaction beyond each action's own
// record: an ident reset to its old state, the checkpoints of a long sync,
// and the commit with the writes left without an answer.
#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "sync/sync_run.h"
#include "util/env.h"

namespace kithsail::item_sync {

namespace {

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

}  // namespace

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

}  // namespace kithsail::item_sync
