// Two small operations on sequences and maps.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kithsail {

// The elements in order of first occurrence, later repeats left out.
std::vector<std::string> uniq(const std::vector<std::string>& items);

// Splits a JSON object into (members whose key passes `test`, all others),
// both in the input's order. A value that is not an object is an
// InvalidValueError.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> split_dict(
    const nlohmann::ordered_json& object,
    const std::function<bool(const std::string&)>& test);

}  // namespace kithsail
