/*
 * Pins that an ident conflict reports its hrefs sorted and without repeats, and rejects a list
 * that names one href twice.
 */
#include "sync/exceptions.h"

#include <gtest/gtest.h>

namespace kithsail {
namespace {

TEST(IdentConflictTest, NeedsTwoDistinctHrefs) {
  StorageRef s{"foo/bar", "foo/bar"};
  IdentConflict c({}, {{"storage", s}, {"hrefs", std::vector<std::string>{"b", "a", "b"}}});
  EXPECT_EQ(c.hrefs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_THROW(IdentConflict({}, {{"storage", s}, {"hrefs", std::vector<std::string>{"a", "a"}}}),
               InternalError);
  // The old and new href become the two hrefs of the conflict.
  IdentAlreadyExists dup({}, {{"old_href", std::string("x")}, {"new_href", std::string("y")}});
  EXPECT_EQ(dup.to_ident_conflict(s).hrefs(), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace kithsail
