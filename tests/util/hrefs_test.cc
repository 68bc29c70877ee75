/*
 * Checks which identifiers can serve as hrefs unchanged and which are replaced by a random version
 * 4 UUID.
 */
#include "util/hrefs.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace kithsail {
namespace {

void expect_uuid4(const std::string& s) {
  static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(s, shape)) << s;
}

TEST(Href, SafeCharacters) {
  EXPECT_EQ(SAFE_UID_CHARS.size(), 66u);
  struct Case {
    std::string ident;
    bool safe;
  } cases[] = {
      {"", true},          {"abc-1.2_X+y", true}, {"a/b", false},   {"a b", false},
      {"caf\xc3\xa9", false}, {"a@b", false},       {"a%20", false}, {std::string("a\0b", 3), false},
  };
  // An empty identifier counts as safe yet still gets a UUID, hence the extra test below. The NUL
  // case is built with an explicit length, or it would shrink to a safe "a".
  for (const auto& c : cases) {
    EXPECT_EQ(href_safe(c.ident), c.safe) << c.ident;
    std::string href = generate_href(c.ident);
    if (c.safe && !c.ident.empty())
      EXPECT_EQ(href, c.ident);
    else
      expect_uuid4(href);
  }
  EXPECT_TRUE(href_safe("abc", "abc"));
  EXPECT_FALSE(href_safe("abcd", "abc"));
  // The slash passes because the given set replaces the default one.
  EXPECT_EQ(generate_href("x/y", "xy/"), "x/y");
}

TEST(Href, FreshUuidsDiffer) {
  std::string a = generate_href(), b = generate_href();
  ASSERT_EQ(a.size(), 36u);
  for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[pos], '-');  // positions 9, 14, 19, 24
  expect_uuid4(a);
  expect_uuid4(b);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kithsail
