/*
 * Exercises atomic_write() and the AtomicWrite class on real files, each case in its own temporary
 * directory. An AtomicWrite is built for a destination, takes data through write() and puts it in
 * place with commit(); atomic_write() does the job in one call and returns the etag. Many cases
 * end by comparing the complete set of names in the directory, so a leftover temporary file fails
 * them just as wrong content does. Errors come from the real file system or are injected through
 * FaultyFs.
 */
#include "util/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/faulty_fs.h"
#include "support/file_test.h"
#include "support/tempdir.h"
#include "util/exceptions.h"
#include "util/file_etag.h"
#include "util/fs_ops.h"

namespace kithsail::testing {
namespace {

namespace stdfs = std::filesystem;

// Lists one level only, subdirectories included. The set makes comparisons independent of the
// order in which the directory is read.
std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(AtomicWrite, WritesNewFileWithOwnerOnlyPermissions) {
  // The mode must not depend on the umask: a file created with 0666 under 022 would end up as 0644
  // and fail the check for 0600.
  for (mode_t mask : {022, 002, 077}) {
    ScopedUmask umask(mask);
    TempDir dir;
    std::string etag = atomic_write(kithsail::fs::system_ops(), dir / "item.ics", "BEGIN");
    EXPECT_EQ(dir.read("item.ics"), "BEGIN");
    EXPECT_EQ(permissions_of(dir / "item.ics"), 0600u) << "umask " << mask;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"item.ics"});
    EXPECT_EQ(etag, get_etag_from_file(kithsail::fs::system_ops(), dir / "item.ics"));
  }
}

TEST(AtomicWrite, TemporaryFileSitsBesideDest) {
  TempDir dir;
  AtomicWrite w(kithsail::fs::system_ops(), dir / "x.vcf");
  auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  // The temporary name is the destination's name plus exactly eight characters, so "x.vcfab12_x9z"
  // would match.
  EXPECT_TRUE(std::regex_match(*names.begin(), std::regex("x\\.vcf[a-z0-9_]{8}")))
      << *names.begin();
  // A rename cannot cross file systems, so the temporary file has to share the destination's
  // directory.
  EXPECT_EQ(w.temp_path().parent_path(), dir.path());
  EXPECT_EQ(permissions_of(w.temp_path()) & 077, 0u);
}

TEST(AtomicWrite, NoOverwriteOntoExistingFileFailsWithFileExists) {
  TempDir dir;
  dir.write("a", "old");
  try {
    atomic_write(kithsail::fs::system_ops(), dir / "a", "new");
    // FAIL() records the failure and returns from the test, so a write that wrongly succeeds is
    // not mistaken for the expected exception.
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
  }
  EXPECT_EQ(dir.read("a"), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
}

TEST(AtomicWrite, OverwriteReplacesAndChangesEtagForSameContent) {
  TempDir dir;
  std::string first = atomic_write(kithsail::fs::system_ops(), dir / "a", "same");
  std::string second = atomic_write(kithsail::fs::system_ops(), dir / "a", "same", /*overwrite=*/true);
  // Both writes store the same bytes, so an etag computed from the content alone would fail here.
  EXPECT_NE(first, second);
  EXPECT_EQ(second, get_etag_from_file(kithsail::fs::system_ops(), dir / "a"));
  atomic_write(kithsail::fs::system_ops(), dir / "a", "changed", true);
  EXPECT_EQ(dir.read("a"), "changed");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
}

TEST(AtomicWrite, EtagBeforeCommitMatchesDest) {
  TempDir dir;
  AtomicWrite w(kithsail::fs::system_ops(), dir / "a");
  w.write("content");
  // Taken while the data is still in the temporary file; moving it into place must not alter
  // anything the etag depends on.
  std::string before = w.etag();
  w.commit();
  EXPECT_EQ(before, get_etag_from_file(kithsail::fs::system_ops(), dir / "a"));
  EXPECT_EQ(w.etag(), before);
}

TEST(AtomicWrite, FailureOrAbandonLeavesNothing) {
  for (bool existing : {false, true}) {
    TempDir dir;
    if (existing) dir.write("a", "old");
    try {
      // Stack unwinding destroys w before the handler is entered, so cleanup rests on the
      // destructor alone.
      AtomicWrite w(kithsail::fs::system_ops(), dir / "a", /*overwrite=*/true);
      w.write("partial");
      throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
    }
    {
      AtomicWrite abandoned(kithsail::fs::system_ops(), dir / "a", true);  // e.g. a cancelled task's frame
      abandoned.write("partial");
    }
    {
      AtomicWrite moved_from(kithsail::fs::system_ops(), dir / "a", true);
      // Two objects are destroyed here but there is one temporary file: owner goes first and
      // removes it, then moved_from must have nothing left to do.
      AtomicWrite owner(std::move(moved_from));
      owner.write("partial");
    }
    if (existing) {
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
      EXPECT_EQ(dir.read("a"), "old");
    } else {
      EXPECT_TRUE(names_in(dir.path()).empty());
    }
  }
}

TEST(AtomicWrite, FailedRenameRemovesTemporaryFile) {
  TempDir dir;
  dir.write("a/inside", "x");  // "a" is a non-empty directory: rename onto it fails
  AtomicWrite w(kithsail::fs::system_ops(), dir / "a", true);
  w.write("data");
  EXPECT_THROW(w.commit(), SystemError);
  // w is still alive at this point, so commit() itself must have removed the file, not the
  // destructor.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
}

TEST(AtomicWrite, UnnamedTemporaryFileShowsNoNameUntilLinked) {
  TempDir dir;
  dir.write("taken", "old");
  {
    AtomicWrite w(kithsail::fs::system_ops(), dir / "new", false, AtomicWrite::Temp::unnamed);
    w.write("content");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken"});
    w.commit();
    EXPECT_EQ(w.etag(), get_etag_from_file(kithsail::fs::system_ops(), dir / "new"));
  }
  EXPECT_EQ(dir.read("new"), "content");
  EXPECT_EQ(permissions_of(dir / "new") & 077, 0u);
  {
    // Construction stands outside the try block: a taken name may only be reported by commit(),
    // when the file is linked.
    AtomicWrite w(kithsail::fs::system_ops(), dir / "taken", false, AtomicWrite::Temp::unnamed);
    w.write("content");
    try {
      w.commit();
      FAIL();
    } catch (const SystemError& e) {
      EXPECT_EQ(e.error_number(), EEXIST);
    }
  }
  {
    AtomicWrite abandoned(kithsail::fs::system_ops(), dir / "other", false, AtomicWrite::Temp::unnamed);
    abandoned.write("partial");
  }
  EXPECT_EQ(dir.read("taken"), "old");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new", "taken"}));
}

// A file system without unnamed files gets a named temporary file; a kernel
// that refuses to link a file by its descriptor (ENOENT) gets the link
// through /proc; a close that reports a failed write takes the name away
// again.
TEST(AtomicWrite, UnnamedFileFallbacksAndFailedClose) {
  TempDir dir;
  {
    testing::FaultyFs no_unnamed(testing::FsCall::open, 1, EOPNOTSUPP);
    atomic_write(no_unnamed, dir / "named", "content");
    // Without this check the test would also pass if the injected error were never reached.
    EXPECT_TRUE(no_unnamed.fired());
  }
  EXPECT_EQ(dir.read("named"), "content");
  // Cleared away so that the last check can expect "a" alone, which also proves that "b" is gone.
  std::filesystem::remove(dir / "named");
  {
    testing::FaultyFs refusing(testing::FsCall::link, 1, ENOENT);
    atomic_write(refusing, dir / "a", "content");
    EXPECT_TRUE(refusing.fired());
  }
  EXPECT_EQ(dir.read("a"), "content");
  {
    testing::FaultyFs failing_close(testing::FsCall::close, 1, EIO);
    EXPECT_THROW(atomic_write(failing_close, dir / "b", "content"), SystemError);
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
}

TEST(AtomicWrite, MissingDirectoryIsSystemError) {
  TempDir dir;
  try {
    // The constructor already fails, because it creates the temporary file in the destination's
    // directory.
    AtomicWrite w(kithsail::fs::system_ops(), dir / "no" / "a");
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace kithsail::testing
