// What a caller hands an item sync besides its storages and status, and
// what the sync tells it back: the pair's conflict resolution, the callback
// for failed items, the tally for the run report, a dry run's plan and the
// progress of the actions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "item/vobject.h"
#include "sync/status.h"
#include "util/env.h"

namespace kithsail {

// A pair's conflict resolution: null (report conflicts), the text "a wins" or
// "b wins", or a resolver. A resolver receives A's and B's version of an item
// changed on both sides and returns the merged item, which must keep their
// UID. It runs on the event loop's thread and may block it. Any other text
// is rejected with UserError when the first real conflict meets it.
// (The same aliases are declared, identically, by the metadata sync.)
using ConflictResolver = std::function<Item(const Item& a, const Item& b)>;
using ConflictResolution = std::variant<std::monostate, std::string, ConflictResolver>;

// Receives the failure of one item action; the sync then goes on with the
// next action. An empty function means "no callback": the first failure
// ends the sync. A callback that throws ends the sync with its failure.
using ErrorCallback = std::function<void(std::exception_ptr)>;

// What one sync wrote, or in a dry run would write, for the run report.
// Writes only recorded (a read-only side under "revert") and skipped
// deletions are not counted.
struct SyncTally {
  struct PerSide {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t& operator[](Side side) { return side == Side::a ? a : b; }
  };
  // An item changed on both sides and how it ended: "same content",
  // "a wins", "b wins", "merge command", "unresolved" (reported as a
  // conflict) or "failed" (the resolution or its writes failed).
  struct Conflict {
    std::string ident;
    std::string resolution;
  };
  PerSide uploads;
  PerSide updates;
  PerSide deletions;
  std::vector<Conflict> conflicts;
};

// Receives the lines of a dry run's plan, one action per line.
using PlanPrinter = std::function<void(const std::string& line)>;

// Receives how many of the planned actions (uploads, updates, deletions,
// conflict resolutions) are done: (0, total) before the first, then after
// each one, done or failed. Not called when there is nothing to do.
using SyncProgress = std::function<void(std::size_t done, std::size_t total)>;

// The optional parts of a sync.
struct SyncExtras {
  // Counted into when set; must outlive the sync.
  SyncTally* tally = nullptr;
  // When set, the sync is a dry run: it reads both storages and plans
  // exactly as a real sync, then hands each planned action to this printer
  // in the sync's own words prefixed by "Would" ("Would copy (uploading)
  // item {ident} to {storage}", "Would delete item {ident} from {storage}",
  // "Would resolve conflict for item {ident}: ..."), and ends without
  // writing to either storage, without running a merge command and without
  // committing the status transaction. (A storage's at_once around the
  // downloads still runs; it writes nothing when nothing changed.)
  PlanPrinter dry_run;
  // Told the progress of the actions when set (never in a dry run).
  SyncProgress progress;
  // The run's environment: the clock that dates a conflict left to a
  // person, and the interval of checkpoints when its test settings give one.
  Env env;
};

}  // namespace kithsail
