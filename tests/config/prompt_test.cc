/*
 * Checks how questions are put and answered: when the always-yes mode counts as requested, how
 * confirmations and values are read, and what the end of input does. The first test is a plain
 * table over an environment value and an argument list. The others script the input first, then
 * ask, and compare the answer and often the exact text shown.
 */
#include "config/prompt.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/scripted_prompts.h"
#include "util/exceptions.h"

namespace kithsail::config {
namespace {

TEST(AlwaysYesRequested, NeedsDiscoverAndTheValueOne) {
  struct Case {
    const char* env;
    std::vector<std::string> argv;
    bool on;
  };
  // A null value passes like "1", while the other set values tried here, even "" and " 1", refuse
  // the mode although discover is present. The word has to be a whole argument, so "discovery" and
  // "xdiscover" do not count.
  const Case cases[] = {
      {nullptr, {"kithsail", "discover"}, true},
      {"1", {"kithsail", "sync", "discover"}, true},
      {nullptr, {"discover", "sync"}, true},  // the program's own name counts
      {nullptr, {"kithsail", "sync"}, false},
      {nullptr, {"kithsail", "sync", "discovery", "xdiscover"}, false},
      {"0", {"kithsail", "discover"}, false},
      {"yes", {"kithsail", "discover"}, false},
      {"true", {"kithsail", "discover"}, false},
      {"", {"kithsail", "discover"}, false},
      {" 1", {"kithsail", "discover"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(always_yes_requested(c.env, c.argv), c.on) << (c.env ? c.env : "(unset)");
}

// Without a default an empty line is no answer, so the question is put again.
const PromptOptions kHidden{std::nullopt, true};

// Answers come from `input`; what the questions write is kept in output().
class Questions : public ::testing::Test {
 protected:
  void answer(const std::string& input) { prompts_.answer(input); }
  std::string output() { return prompts_.asked(); }
  const config::Prompts& ask() const { return prompts_.prompts(); }

  testing::ScriptedPrompts prompts_;
};

TEST_F(Questions, ConfirmReadsYesNoAndDefault) {
  struct Case {
    std::string input;
    bool default_value;
    bool result;
    std::string shown;
  };
  const Case cases[] = {
      {"y\n", false, true, "Go? [y/N]: "},
      {"YES\n", false, true, "Go? [y/N]: "},
      {"\n", false, false, "Go? [y/N]: "},
      {"\n", true, true, "Go? [Y/n]: "},
      {" No \r\n", true, false, "Go? [Y/n]: "},
      {"maybe\ny\n", false, true, "Go? [y/N]: Error: invalid input\nGo? [y/N]: "},
  };
  for (const auto& c : cases) {
    // The shown text is compared whole, so no case may see another's questions.
    testing::ScriptedPrompts fresh;
    fresh.answer(c.input);
    EXPECT_EQ(fresh.prompts().confirm("Go?", c.default_value), c.result) << c.input;
    EXPECT_EQ(fresh.asked(), c.shown) << c.input;
  }
}

TEST_F(Questions, DeclinedAbortingConfirmationAndEndOfInputAbort) {
  answer("n\n");
  EXPECT_THROW(ask().confirm("Do you want to continue?", false, true), Abort);
  answer("");
  EXPECT_THROW(ask().confirm("Go?"), Abort);
  answer("");
  EXPECT_THROW(ask().prompt("Password", kHidden), Abort);
}

TEST_F(Questions, ValueRequests) {
  answer("\n\nsecret\n");
  EXPECT_EQ(ask().prompt("Password", kHidden), "secret");
  // Two empty lines and then "secret" make three askings, with no error text between them.
  EXPECT_EQ(output(), "Password: Password: Password: ");
  answer("\n");
  EXPECT_EQ(ask().prompt("Name", {.default_value = "bob"}), "bob");
  answer("x");  // a last line without its line end still counts
  EXPECT_EQ(ask().prompt("Name"), "x");
  answer("\n");
  EXPECT_FALSE(ask().prompt_bool("Really", false));
}

TEST_F(Questions, AlwaysYesAnswersWithoutAsking) {
  // Any of these answers, if read, would turn a confirmation below false or make the aborting one
  // throw.
  answer("n\nn\nn\n");
  prompts_.prompts().set_always_yes(true);
  EXPECT_TRUE(ask().confirm("Should kithsail attempt to create it?"));
  EXPECT_TRUE(ask().confirm("Do you want to continue?", false, true));
  // With no default to fall back on, the unasked value is empty.
  EXPECT_EQ(ask().prompt("Password", kHidden), "");
  EXPECT_EQ(ask().prompt("Name", {.default_value = "bob"}), "bob");
  EXPECT_TRUE(ask().prompt_bool("Really"));
  EXPECT_FALSE(ask().prompt_bool("Really", false));
  EXPECT_EQ(output(), "");
  EXPECT_EQ(std::fgetc(prompts_.input()), 'n');  // nothing was read
}

}  // namespace
}  // namespace kithsail::config
