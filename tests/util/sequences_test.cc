/*
 * Checks removal of duplicates and splitting of a JSON object by key, both of which must preserve
 * input order.
 */
#include "util/sequences.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/exceptions.h"

namespace kithsail {
namespace {

TEST(Uniq, KeepsFirstOccurrences) {
  EXPECT_EQ(uniq({"a", "b", "a", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(uniq({}), std::vector<std::string>{});
}

TEST(SplitDict, KeepsOrderOnBothSides) {
  // The ordered JSON type matters: the default one sorts keys, which would put "m" before "z".
  auto in = nlohmann::ordered_json::parse(R"({"z": 1, "a.fetch": 2, "m": 3, "b.fetch": [4]})");
  auto [yes, no] = split_dict(in, [](const std::string& k) { return k.ends_with(".fetch"); });
  EXPECT_EQ(yes.dump(), R"({"a.fetch":2,"b.fetch":[4]})");
  EXPECT_EQ(no.dump(), R"({"z":1,"m":3})");
  // Anything without keys, such as an array, is refused.
  EXPECT_THROW(split_dict(nlohmann::ordered_json::array(), [](const std::string&) { return true; }),
               InvalidValueError);
}

}  // namespace
}  // namespace kithsail
