// What `kithsail resolve` shows of a waiting conflict: the screen before
// the question (where each copy is and what differs, property by
// property), the one line per conflict of --list, and the object per
// conflict of --list --json.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/base.h"
#include "sync/item_diff.h"
#include "sync/status.h"

namespace kithsail::jobs::settle {

// Prints on standard output "{status_name}: item {ident} changed on both
// sides (first seen {local time})", where each copy is (the storage and
// the href), and one indented line per difference (or that the copies
// differ only in how they are written).
void show_conflict(const std::string& status_name, const WaitingConflict& conflict,
                   const Storage& storage_a, const Storage& storage_b,
                   const ItemDifference& difference);

// Prints the --list line of a conflict: its collection, UID, both hrefs,
// when it was first seen, and what differs, or why it is gone (`gone`).
void print_conflict_line(const std::string& status_name, const WaitingConflict& conflict,
                         const std::optional<std::string>& gone,
                         const ItemDifference& difference);

// The --list --json object of a conflict: "collection", "ident", "href_a",
// "href_b", "first_seen" (UTC), "gone" (null while it waits) and
// "differences" (one object per difference).
nlohmann::ordered_json conflict_json(const std::string& status_name,
                                     const WaitingConflict& conflict,
                                     const std::optional<std::string>& gone,
                                     const ItemDifference& difference);

}  // namespace kithsail::jobs::settle
