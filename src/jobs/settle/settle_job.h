// The settle job of one collection, behind `kithsail resolve`: the
// conflicts a sync left waiting for a person, each checked against both
// sides, shown as what differs (conflict_screens), and settled as chosen
// (keep a, keep b, keep both, an edited version) by a sync of that one
// item (settle_conflict).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "async/connector.h"
#include "async/task.h"
#include "config/config.h"
#include "jobs/pairs/storage_factory.h"

namespace kithsail::jobs::settle {

using namespace kithsail::config;

struct SettleOptions {
  // "a", "b" or "both": settles every selected conflict so, unasked.
  std::optional<std::string> take;
  // Only the conflict of this item.
  std::optional<std::string> ident;
  // Only list the waiting conflicts, one line each, or, with `json`, into
  // SettleRun::listed.
  bool list = false;
  bool json = false;
  // Say what each choice would write, and write nothing.
  bool dry_run = false;
  // Ask a question per conflict (standard input is a terminal, or the
  // answers come line by line from it).
  bool ask = false;
};

// What the settle jobs of one run share.
struct SettleRun {
  // Set when the person chose to quit: the jobs after it do nothing.
  bool quit = false;
  // Conflicts looked at that still wait (skipped, not settled, or no way
  // to ask).
  std::size_t left = 0;
  // With --list --json: one object per conflict.
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
};

// Settles the waiting conflicts of one collection as `options` say,
// printing on standard output. Each conflict is read again from both sides
// first; one whose copies are gone or changed since is dropped (not by
// --list or --dry-run), with a line saying so, and the next sync decides
// the item afresh. Questions go through `source.prompts` ("Keep [a], keep
// [b], keep [2] both, [e]dit, [s]kip or [q]uit?"; without prompts there is
// no one to ask, as without a terminal); the edit uses the
// pair's merge command when it has one, else the person's editor on a text
// that starts as copy a, and takes the result only when it parses as one
// item with the conflict's UID. A collection without a status file has no
// conflicts. The storages and the status go through `source`.
// `collection.pair` and what `source` points to must outlive the task.
async::Task<void> settle_waiting_conflicts(CollectionConfig collection,
                                           nlohmann::ordered_json general,
                                           pairs::StorageSource source,
                                           const SettleOptions& options, SettleRun& run);

}  // namespace kithsail::jobs::settle
