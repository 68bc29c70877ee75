// inotify watches of local collections: a change in a watched directory
// names its collection once however many events it made, a single-file
// collection sees only its own name, and a directory that does not exist
// is not watched.
#include "daemon/watches.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>

#include "support/tempdir.h"

namespace kithsail::daemon {
namespace {

Watches::Events events_of(Watches& watches) {
  pollfd p{watches.fd(), POLLIN, 0};
  ::poll(&p, 1, 1000);
  return watches.read();
}

TEST(Watches, NameTheCollectionsWhoseEntriesChanged) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "cal");
  std::filesystem::create_directories(dir / "files");
  Watches watches;
  ASSERT_TRUE(watches.add((dir / "cal").string(), std::nullopt, 0));
  ASSERT_TRUE(watches.add((dir / "files").string(), "work.ics", 1));
  ASSERT_TRUE(watches.add((dir / "files").string(), "home.ics", 2));
  EXPECT_FALSE(watches.add((dir / "nowhere").string(), std::nullopt, 3));
  EXPECT_TRUE(watches.watches(2));
  EXPECT_FALSE(watches.watches(3));

  for (int i = 0; i < 5; ++i) dir.write("cal/e" + std::to_string(i) + ".ics", "x");
  dir.write("files/work.ics", "x");
  dir.write("files/other.ics", "x");
  Watches::Events events = events_of(watches);
  EXPECT_EQ(events.keys, (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(events.overflow);

  std::filesystem::remove(dir / "cal/e0.ics");
  std::filesystem::rename(dir / "files/other.ics", dir / "files/home.ics");
  EXPECT_EQ(events_of(watches).keys, (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(watches.read().keys.empty());  // nothing left queued
}

}  // namespace
}  // namespace kithsail::daemon
