/*
 * Settles the configured metadata keys one after another by comparing both sides' values with the
 * agreed one in status. A single changed side is copied across by copy_value; two changed sides,
 * or a read-only storage, lead to resolve_conflict, which may itself end in copy_value. Status is
 * edited in place as keys are settled, so an exception leaves the results of earlier keys in it.
 */
#include "sync/metasync.h"

#include <set>

#include <fmt/format.h>

#include "sync/item_failure.h"
#include "util/log.h"

namespace kithsail {

namespace {

using Value = std::optional<std::string>;

const log::Logger& logger() {
  static const log::Logger l = log::get("kithsail.metasync");
  return l;
}

std::string shown(const Value& v) { return v ? *v : "None"; }

// The agreed value of `key`, normalised like the storages' values.
Value status_value(const MetaStatus& status, const std::string& key) {
  auto it = status.find(key);
  if (it == status.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw InvalidValueError(fmt::format(
        "Invalid metadata status for key {}: expected a text, found {}.", key, it->dump()));
  return normalize_meta_value(it->get<std::string>());
}

async::Task<void> copy_value(const std::string& key, const Value& value, Storage& to,
                             MetaStatus& status, const PlanPrinter& dry_run) {
  if (dry_run) {
    if (to.read_only())
      dry_run(fmt::format("Would fail: {} cannot be copied to {}, which is read-only", key,
                          to.display()));
    else
      dry_run(fmt::format("Would copy {} to {}", key, to.display()));
    // Recorded as if the copy had succeeded, even when the line above announced a failure for a
    // read-only target.
    status_set_key(status, key, value);
    co_return;
  }
  logger()->info("Copying {} to {}", key, to.display());
  std::exception_ptr refused;
  try {
    co_await to.set_meta(key, value);
  } catch (const ReadOnlyError&) {
    throw;  // speaks for itself
  } catch (...) {
    // Has to be called inside this handler, because it rethrows the exception being handled to
    // classify it.
    refused = metadata_write_failure(key, to);
  }
  if (refused) std::rethrow_exception(refused);
  // Reached after set_meta has returned, so a refused write keeps the old agreed value and the
  // next run compares against that again.
  status_set_key(status, key, value);
}

async::Task<void> resolve_conflict(const std::string& key, const Value& a, const Value& b,
                                   Storage& storage_a, Storage& storage_b,
                                   MetaStatus& status,
                                   const ConflictResolution& conflict_resolution,
                                   const PlanPrinter& dry_run) {
  if (same_meta_value(key, a, b)) {
    status_set_key(status, key, a);
    co_return;
  }
  if (const auto* setting = std::get_if<std::string>(&conflict_resolution)) {
    // A null value can win too: set_meta then receives nullopt and the key is dropped from status.
    if (*setting == "a wins") {
      co_await copy_value(key, a, storage_b, status, dry_run);
      co_return;
    }
    if (*setting == "b wins") {
      co_await copy_value(key, b, storage_a, status, dry_run);
      co_return;
    }
    if (dry_run) {
      dry_run(fmt::format("Would fail for {}: Invalid conflict resolution setting.", key));
      co_return;
    }
    throw UserError("Invalid conflict resolution setting.");
  }
  // A resolver merges Items, not metadata values, so it is not called; after the warning the key
  // is handled as if no resolution were set.
  if (std::holds_alternative<ConflictResolver>(conflict_resolution))
    logger()->warn("Custom commands don't work on metasync.");
  if (dry_run) {
    dry_run(fmt::format("Would fail: {} differs on both sides and is not resolved", key));
    co_return;
  }
  throw MetaSyncConflict(key);
}

}  // namespace

void status_set_key(MetaStatus& status, const std::string& key,
                    const std::optional<std::string>& value) {
  // Assigning through operator[] turns a null status into an object, whereas erase by key throws
  // on anything but an object, hence the check.
  if (value)
    status[key] = *value;
  else if (status.is_object())
    status.erase(key);
}

async::Task<void> metasync(Storage& storage_a, Storage& storage_b, MetaStatus& status,
                           std::vector<std::string> keys,
                           ConflictResolution conflict_resolution, PlanPrinter dry_run) {
  if (status.is_null()) status = MetaStatus::object();
  if (!status.is_object())
    throw InvalidValueError(
        fmt::format("Invalid metadata status: expected a JSON object, found {}.", status.dump()));

  for (const std::string& key : keys) {
    const Value a = co_await storage_a.get_meta(key);
    const Value b = co_await storage_b.get_meta(key);
    const Value s = status_value(status, key);
    logger()->debug("Key: {}", key);
    logger()->debug("A: {}", shown(a));
    logger()->debug("B: {}", shown(b));
    logger()->debug("S: {}", shown(s));

    // A value a server wrote back in its own form is the same value.
    const bool a_changed = !same_meta_value(key, a, s), b_changed = !same_meta_value(key, b, s);
    // With a read-only side even a one-sided change needs a setting: if A now has "x" while B and
    // status still have "y", and B is read-only, an unset resolution ends in MetaSyncConflict
    // instead of a copy.
    if ((a_changed && b_changed) || storage_a.read_only() || storage_b.read_only())
      co_await resolve_conflict(key, a, b, storage_a, storage_b, status, conflict_resolution,
                                dry_run);
    else if (a_changed)
      co_await copy_value(key, a, storage_b, status, dry_run);
    else if (b_changed)
      co_await copy_value(key, b, storage_a, status, dry_run);
  }

  const std::set<std::string> configured(keys.begin(), keys.end());
  std::vector<std::string> stale;
  // Stale keys are gathered first because erasing from the object during the loop would invalidate
  // its iterator.
  for (auto it = status.begin(); it != status.end(); ++it)
    if (!configured.count(it.key())) stale.push_back(it.key());
  for (const auto& key : stale) status.erase(key);
}

}  // namespace kithsail
