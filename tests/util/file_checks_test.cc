/*
 * Runs the directory and file checks against real temporary directories. Each check either passes
 * quietly, throws CollectionNotFound for a missing path, or throws SystemError when the path is of
 * the wrong type. With create set, missing paths are made instead, so the tests also look at the
 * resulting modes and contents.
 */
#include "util/file_checks.h"

#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/file_test.h"
#include "support/tempdir.h"
#include "util/exceptions.h"

namespace kithsail::testing {
namespace {

namespace stdfs = std::filesystem;

TEST(CheckDir, ExistingMissingAndCreated) {
  // The modes expected below depend on this umask: parents made with 0777 become 0755.
  ScopedUmask umask(022);
  TempDir dir;
  EXPECT_NO_THROW(checkdir(kithsail::fs::system_ops(), dir.path()));
  std::string missing = (dir / "x").string();
  EXPECT_EQ(text_of<CollectionNotFound>([&] { checkdir(kithsail::fs::system_ops(), missing); }),
            "Directory " + missing + " does not exist.");
  EXPECT_FALSE(stdfs::exists(missing));

  checkdir(kithsail::fs::system_ops(), dir / "p" / "q" / "c", true);
  // Only the last directory gets the default mode 0750; the parents keep the ordinary one.
  EXPECT_EQ(permissions_of(dir / "p" / "q" / "c"), 0750u);
  EXPECT_EQ(permissions_of(dir / "p"), 0755u);
  checkdir(kithsail::fs::system_ops(), dir / "m", true, 0700);
  EXPECT_EQ(permissions_of(dir / "m"), 0700u);
  // The trailing slash must not turn t into a mere parent, which would give it 0755.
  checkdir(kithsail::fs::system_ops(), dir / "t/", true);
  EXPECT_EQ(permissions_of(dir / "t"), 0750u);
}

TEST(CheckDir, RegularFileIsNotADirectoryEvenWithCreate) {
  TempDir dir;
  dir.write("f", "");
  std::string f = (dir / "f").string();
  for (bool create : {false, true})
    EXPECT_EQ(text_of<SystemError>([&] { checkdir(kithsail::fs::system_ops(), f, create); }), f + " is not a directory.");
}

TEST(CheckFile, CreatesParentsAndEmptyFile) {
  TempDir dir;
  auto f = dir / "a" / "b" / "cal.ics";
  checkfile(kithsail::fs::system_ops(), f, true);
  EXPECT_TRUE(stdfs::is_regular_file(f));
  EXPECT_EQ(stdfs::file_size(f), 0u);
  // A second call with create must leave existing contents alone, not truncate them.
  dir.write("a/b/cal.ics", "keep");
  checkfile(kithsail::fs::system_ops(), f, true);
  EXPECT_EQ(dir.read("a/b/cal.ics"), "keep");
}

TEST(CheckFile, Failures) {
  TempDir dir;
  std::string parent = (dir / "nodir").string();
  // The directory is checked before the file, so the message names the immediate parent and not
  // f.ics.
  EXPECT_EQ(text_of<CollectionNotFound>([&] { checkfile(kithsail::fs::system_ops(), parent + "/deeper/f.ics"); }),
            "Directory " + parent + "/deeper does not exist.");
  std::string missing = (dir / "f.ics").string();
  EXPECT_EQ(text_of<CollectionNotFound>([&] { checkfile(kithsail::fs::system_ops(), missing); }),
            "File " + missing + " does not exist.");
  std::string d = dir.str();
  for (bool create : {false, true})
    EXPECT_EQ(text_of<SystemError>([&] { checkfile(kithsail::fs::system_ops(), d, create); }), d + " is not a file.");
}

}  // namespace
}  // namespace kithsail::testing
