#include "sync/item_failure.h"

#include <fmt/format.h>

#include "storage/base.h"

namespace kithsail {

std::exception_ptr item_action_failure(ItemAction action, const std::string& ident,
                                       const std::string& href, const Storage& dest) {
  try {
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
    const std::string item = href.empty() ? ident : fmt::format("{} ({})", ident, href);
    std::string reason = dest.describe_item_failure(e);
    std::string text;
    switch (action) {
      case ItemAction::upload:
        text = fmt::format("Could not upload item {} to {}: {}", item, dest.display(), reason);
        break;
      case ItemAction::update:
        text = fmt::format("Could not update item {} on {}: {}", item, dest.display(), reason);
        break;
      case ItemAction::remove:
        text = fmt::format("Could not delete item {} from {}: {}", item, dest.display(), reason);
        break;
    }
    return std::make_exception_ptr(ItemActionFailed(std::move(text)));
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace kithsail
