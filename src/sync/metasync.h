// Metadata synchronisation: brings the configured collection-level metadata
// keys (display name, colour, ...) of the two storages of one collection pair
// into agreement, by a three-way comparison of each side's value with the
// value both sides agreed on after the previous metadata sync.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "item/vobject.h"
#include "storage/base.h"
#include "util/exceptions.h"

namespace kithsail {

// Failures of metadata synchronisation.
class MetaSyncError : public Error {
 public:
  explicit MetaSyncError(Message message = {}) : Error(std::move(message)) {}
  KITHSAIL_KIND(MetaSyncError)
};

// A key whose values differ on both sides (or on a read-only pair of sides)
// and that the pair's conflict resolution cannot settle. The text is the key.
class MetaSyncConflict : public MetaSyncError {
 public:
  explicit MetaSyncConflict(std::string key) : MetaSyncError(Message{std::move(key)}) {}
  KITHSAIL_KIND(MetaSyncConflict)
  const std::string& key() const noexcept { return text(); }
};

// A pair's conflict resolution as the engine receives it: null, the text
// "a wins" or "b wins" (any other text is an invalid setting), or a resolver
// made from a merge command, which takes A's and B's item and returns the
// merged item. (The item synchronisation declares the same aliases,
// identically, so both headers can meet in one translation unit.)
using ConflictResolver = std::function<Item(const Item& a, const Item& b)>;
using ConflictResolution = std::variant<std::monostate, std::string, ConflictResolver>;
// Receives the lines of a dry run's plan (declared identically by the item
// synchronisation).
using PlanPrinter = std::function<void(const std::string& line)>;

// Metadata status of one collection: a JSON object of key to text value, the
// values both sides agreed on last time; an absent key stands for null.
using MetaStatus = nlohmann::ordered_json;

// A null value removes `key` (nothing happens when it is absent); any other
// value is stored under it.
void status_set_key(MetaStatus& status, const std::string& key,
                    const std::optional<std::string>& value);

// Synchronises `keys`, in order, between the storages, writing to a storage
// (set_meta) and to `status` key by key as each one is settled. After the
// last key, the keys of `status` that are not in `keys` are removed.
//
// Any failure ends the call at once and passes through: failures of get_meta
// and set_meta (ReadOnlyError included), UserError "Invalid conflict
// resolution setting." and MetaSyncConflict. Writes made for earlier keys
// stay, so the caller persists `status` only after a normal return. A status
// value that is neither a text nor null fails with InvalidValueError.
//
// With `dry_run` set nothing is written to the storages: each copy is handed
// to it as "Would copy {key} to {storage}" instead (and applied to `status`
// only, which the caller then must not persist), and what would fail is
// described ("Would fail: ...") instead of ending the call, which goes on
// with the next key.
//
// The storages and `status` must outlive the returned task.
async::Task<void> metasync(Storage& storage_a, Storage& storage_b, MetaStatus& status,
                           std::vector<std::string> keys,
                           ConflictResolution conflict_resolution = {},
                           PlanPrinter dry_run = {});

}  // namespace kithsail
