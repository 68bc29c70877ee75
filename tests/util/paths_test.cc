/*
 * Checks path expansion as pure text work: the inputs need not exist, and symbolic links play no
 * part.
 */
#include "util/paths.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace kithsail {
namespace {

TEST(ExpandPath, NormalisesLexically) {
  // Fixes the home directory so that the tilde cases do not depend on who runs the test.
  testing::ScopedEnv home("HOME", "/home/tester");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"~/cal//work/", "/home/tester/cal/work"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"../a/../../b", "../../b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"rel/dir/", "rel/dir"},
      {"./x", "x"},
      {"a~/b", "a~/b"},
      {"~no-such-user-kithsail/x//y", "~no-such-user-kithsail/x/y"},
  };
  // Leading ".." parts survive in relative paths but vanish at the root, and an unknown user's
  // tilde stays as written.
  for (const auto& c : cases) EXPECT_EQ(expand_path(c.in), c.out) << "input " << c.in;
}

TEST(ExpandPath, TildeUserUsesThatUsersHome) {
  EXPECT_EQ(expand_path("~root/x/"), "/root/x");
}

}  // namespace
}  // namespace kithsail
