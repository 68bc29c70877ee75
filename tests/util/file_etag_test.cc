/*
 * Checks that an etag is built from the modification time in nanoseconds and the inode number, and
 * comes out the same by path or by descriptor.
 */
#include "util/file_etag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "util/exceptions.h"

namespace kithsail {
namespace {

using testing::TempDir;

TEST(Etag, FormatGoesThroughADouble) {
  // Doubles near 1.7e18 are 256 apart, so the time ending in 4567 rounds to one ending in 4688.
  // The inode stays exact.
  EXPECT_EQ(format_file_etag(1712345678901234567, 1234567), "1712345678901234688.000000000;1234567");
  EXPECT_EQ(format_file_etag(1, 2), "1.000000000;2");
  EXPECT_EQ(format_file_etag(0, 0), "0.000000000;0");
}

TEST(Etag, PathAndOpenFileAgree) {
  TempDir dir;
  dir.write("f", "data");
  auto path = dir / "f";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Seconds are widened to 64 bits before scaling to nanoseconds.
  std::string expected = format_file_etag(
      std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_ino);
  EXPECT_EQ(get_etag_from_file(kithsail::fs::system_ops(), path), expected);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(get_etag_from_fd(kithsail::fs::system_ops(), fd), expected);
  ::close(fd);
}

TEST(Etag, MissingFileIsSystemErrorNotFound) {
  TempDir dir;
  try {
    get_etag_from_file(kithsail::fs::system_ops(), dir / "missing");
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

}  // namespace
}  // namespace kithsail
