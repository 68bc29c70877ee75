// The constructors and accessors of the synchronisation errors that check
// or decode their fields.
#include "sync/exceptions.h"

#include <set>

namespace kithsail {

namespace {
// Puts the list through a std::set, so {"b", "a", "b"} is stored as {"a", "b"}; a value of another
// type counts as an empty list and throws.
Fields distinct_hrefs(Fields fields) {
  for (auto& [name, value] : fields) {
    if (name != "hrefs") continue;
    auto* list = std::get_if<std::vector<std::string>>(&value);
    std::vector<std::string> given = list ? *list : std::vector<std::string>{};
    std::set<std::string> unique(given.begin(), given.end());
    // Counted after duplicates are dropped, so {"a", "a"} throws too, and the message shows the
    // list as given.
    if (unique.size() < 2)
      throw InternalError("IdentConflict needs at least two distinct hrefs, got " +
                          quoted_list(given));
    value = std::vector<std::string>(unique.begin(), unique.end());
  }
  return fields;
}
}  // namespace

IdentConflict::IdentConflict(Message message, Fields fields)
    : SyncError(std::move(message), distinct_hrefs(std::move(fields)),
                {"storage", "hrefs"}) {}

// The fallback is static because a reference is returned and must outlive the call.
const StorageRef& IdentConflict::storage() const {
  static const StorageRef none;
  auto* s = std::get_if<StorageRef>(&field("storage"));
  return s ? *s : none;
}

std::vector<std::string> IdentConflict::hrefs() const {
  auto* l = std::get_if<std::vector<std::string>>(&field("hrefs"));
  return l ? *l : std::vector<std::string>{};
}

IdentConflict IdentAlreadyExists::to_ident_conflict(const StorageRef& storage) const {
  // Throws InternalError instead of returning when the old and new href are equal, since one
  // distinct href is left.
  return IdentConflict({}, {{"storage", storage},
                            {"hrefs", std::vector<std::string>{old_href(), new_href()}}});
}

}  // namespace kithsail
