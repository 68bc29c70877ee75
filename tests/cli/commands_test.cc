/*
 * Checks how command-line arguments that name pairs and collections turn into a Selection, using a
 * parsed configuration that holds the pairs bob and alice.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include "util/exceptions.h"

namespace kithsail::cli {

using namespace kithsail::config;
using namespace kithsail::jobs::pairs;

namespace {

TEST(CollectionsArgCallback, ExpandsPairsAndCollections) {
  auto config = Config::from_text(
      "[general]\nstatus_path = \"s\"\n"
      "[pair bob]\na = \"x\"\nb = \"y\"\ncollections = null\n"
      "[pair alice]\na = \"x\"\nb = \"y\"\ncollections = null\n",
      std::nullopt);
  struct Case {
    std::vector<std::string> args;
    Selection selection;
  };
  // With no arguments the configured pairs come back in file order. Repeats merge into one entry:
  // "bob/work", "bob", "bob/home", "bob/work" gives bob with work, home. An unconfigured name such
  // as nosuch is accepted here.
  const Case cases[] = {
      {{}, {{"bob", {}}, {"alice", {}}}},
      {{"alice", "bob"}, {{"alice", {}}, {"bob", {}}}},
      {{"bob", "bob/work"}, {{"bob", {"work"}}}},
      {{"bob/work", "bob", "bob/home", "bob/work"}, {{"bob", {"work", "home"}}}},
      {{"bob/"}, {{"bob", {}}}},
      {{"nosuch", "bob/x"}, {{"nosuch", {}}, {"bob", {"x"}}}},
      {{"/x"}, {{"", {"x"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(collections_arg_callback(*config, c.args), c.selection);
  EXPECT_TRUE(collections_arg_callback(*Config::from_text("[general]\nstatus_path = \"s\"\n", std::nullopt), {}).empty());
  // The valid "bob" does not save the call: a second slash in any argument throws.
  EXPECT_THROW(collections_arg_callback(*config, {"bob", "a/b/c"}), InvalidValueError);
}

}  // namespace
}  // namespace kithsail::cli
