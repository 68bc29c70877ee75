/*
 * Turns the exception being handled into an exception_ptr whose message names the item or metadata
 * key, the storage and the reason. Both public functions pass a message builder to named_failure,
 * which rethrows the current exception to sort it by type and runs the builder just for a
 * std::exception that no earlier handler took.
 */
#include "sync/item_failure.h"

#include <functional>

#include <fmt/format.h>

#include "storage/base.h"

namespace kithsail {

namespace {

// The failure being handled, named by `text` (given the reason `dest`
// states for it) unless it speaks for itself. Call only inside a handler.
std::exception_ptr named_failure(const Storage& dest,
                                 const std::function<std::string(const std::string&)>& text) {
  try {
    // With no exception being handled, this bare throw would call std::terminate.
    throw;
  } catch (const SyncError&) {
    return std::current_exception();
  } catch (const UserError&) {
    return std::current_exception();
  } catch (const KeyboardInterrupt&) {
    return std::current_exception();
  } catch (const ExitRequest&) {
    return std::current_exception();
  } catch (const Abort&) {
    return std::current_exception();
  } catch (const std::exception& e) {
    // The std::nested_exception base captures the current exception on construction, so building
    // this inside the handler is what keeps the original failure as its cause.
    return std::make_exception_ptr(ItemActionFailed(text(dest.describe_item_failure(e))));
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

std::exception_ptr item_action_failure(ItemAction action, const std::string& ident,
                                       const std::string& href, const Storage& dest) {
  const std::string item = href.empty() ? ident : fmt::format("{} ({})", ident, href);
  return named_failure(dest, [&](const std::string& reason) {
    switch (action) {
      case ItemAction::upload:
        return fmt::format("Could not upload item {} to {}: {}", item, dest.display(), reason);
      case ItemAction::update:
        return fmt::format("Could not update item {} on {}: {}", item, dest.display(), reason);
      case ItemAction::remove:
        // Leaves the switch for the deletion text below, which also gives the lambda a return on
        // every path.
        break;
    }
    return fmt::format("Could not delete item {} from {}: {}", item, dest.display(), reason);
  });
}

std::exception_ptr metadata_write_failure(const std::string& key, const Storage& dest) {
  return named_failure(dest, [&](const std::string& reason) {
    return fmt::format("Could not write the metadata \"{}\" to {}: {}", key, dest.display(),
                       reason);
  });
}

}  // namespace kithsail
