/*
 * Order-preserving filters that build new containers in one pass and leave their input unchanged.
 */
#include "util/sequences.h"

#include <string_view>
#include <unordered_set>

#include "util/exceptions.h"

namespace kithsail {

std::vector<std::string> uniq(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  // The views point into `items`, not `out`, whose strings may move as it grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& item : items)
    if (seen.insert(item).second) out.push_back(item);
  return out;
}

std::pair<nlohmann::ordered_json, nlohmann::ordered_json> split_dict(
    const nlohmann::ordered_json& object,
    const std::function<bool(const std::string&)>& test) {
  if (!object.is_object()) throw InvalidValueError("Expected a map, found " + object.dump());
  // Both start as objects, not null, so a side that gets no key is still an empty map.
  auto yes = nlohmann::ordered_json::object();
  auto no = nlohmann::ordered_json::object();
  for (const auto& [key, value] : object.items()) (test(key) ? yes : no)[key] = value;
  return {std::move(yes), std::move(no)};
}

}  // namespace kithsail
