// The hidden command `kithsail complete pairs|storages`: the names that the
// shell completion scripts offer, read from the configuration and the
// collections caches without fetching a value, asking a question, writing a
// file or printing a log line.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "util/fs_ops.h"

namespace kithsail::cli {

// Writes one name a line to `out`:
// - "pairs": every pair name in file order, then "pair/collection" for the
//   collection names the pair's `collections` list spells out and those its
//   collections cache holds;
// - "storages": every storage name in file order, then "storage/collection"
//   for the collections the caches record on that storage.
// Returns 0; returns 1 and writes nothing when the configuration cannot be
// read or `what` is neither of the above. Unreadable caches are skipped.
// Files are read through `files`.
int complete_command(const std::optional<std::string>& config_file, std::string_view what,
                     std::ostream& out, fs::FileOps& files);

}  // namespace kithsail::cli
