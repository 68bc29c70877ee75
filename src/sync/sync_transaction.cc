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

// CHECKPOINT_INTERVAL, unless the environment's test settings give another
// (tests of interrupted syncs, which must not hang on the clock).
std::chrono::milliseconds checkpoint_interval(const Env& env) {
  return env.settings().checkpoint_interval.value_or(CHECKPOINT_INTERVAL);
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
  if (now - last_checkpoint < checkpoint_interval(env)) return;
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
