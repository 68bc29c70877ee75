// The type-level answers of the storage types: what a local type watches,
// read_only/no_delete as configured, and the probe of a local type.
#include "storage/storage_type.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/dav/caldav.h"
#include "storage/http_subscription.h"
#include "storage/local/filesystem.h"
#include "storage/local/singlefile.h"
#include "storage/storage_support.h"
#include "support/tempdir.h"
#include "util/paths.h"

namespace kithsail {
namespace {

using testing::run;
using testing::TempDir;

// An empty result means that the type has nothing to watch for these arguments.
std::optional<LocalWatch> watch(const StorageType& type, Args args) {
  return type.local_watch(args);
}

TEST(LocalWatch, FilesystemWatchesItsWholeDirectory) {
  auto w = watch(filesystem_storage_type(), Args{{"type", "filesystem"}, {"path", "/x/cal"}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->dir, "/x/cal");
  // No name means that the directory as a whole is watched, not one entry in it.
  EXPECT_EQ(w->name, std::nullopt);
  // "~" is expanded, with or without "type" in the map.
  w = watch(filesystem_storage_type(), Args{{"path", "~/cal"}, {"fileext", ".ics"}});
  ASSERT_TRUE(w);
  // The expected value goes through expand_path too, so the test does not depend on whose home
  // directory it runs in.
  EXPECT_EQ(w->dir, expand_path("~/cal"));
}

// The path is split at its last slash: "/x/cal/work.ics" gives "/x/cal" and "work.ics". The two
// other cases are the edges, where a file in the root keeps "/" and a bare file name gets ".", so
// the directory is never empty.
TEST(LocalWatch, SinglefileWatchesItsFileInItsDirectory) {
  struct Case {
    std::string path, dir, name;
  };
  for (const Case& c : std::vector<Case>{{"/x/cal/work.ics", "/x/cal", "work.ics"},
                                         {"/work.ics", "/", "work.ics"},
                                         {"work.ics", ".", "work.ics"}}) {
    auto w = watch(singlefile_storage_type(), Args{{"type", "singlefile"}, {"path", c.path}});
    ASSERT_TRUE(w) << c.path;
    EXPECT_EQ(w->dir, c.dir) << c.path;
    EXPECT_EQ(w->name, c.name) << c.path;
  }
}

// A missing path, or one that is not a text such as 3, gives no watch instead of an exception.
// is_local takes no arguments, so it answers for the type regardless of configuration.
TEST(LocalWatch, OnlyLocalTypesWithAPathHaveOne) {
  EXPECT_EQ(watch(filesystem_storage_type(), Args{{"type", "filesystem"}}), std::nullopt);
  EXPECT_EQ(watch(singlefile_storage_type(), Args{{"path", 3}}), std::nullopt);
  EXPECT_TRUE(is_local(filesystem_storage_type()));
  EXPECT_TRUE(is_local(singlefile_storage_type()));
  EXPECT_FALSE(is_local(caldav_storage_type()));
  EXPECT_FALSE(is_local(http_storage_type()));
}

// Each flag is the type's own value or the truth of the argument. Arguments can therefore add a
// restriction but not lift one: the locked type stays locked when given false. The text "yes"
// counts as true, null and an empty text as false, and null arguments as an empty map.
TEST(ResolvedFlags, TypeLevelFlagOrTruthyArgument) {
  StorageType plain;
  StorageType locked;
  locked.read_only = true;
  locked.no_delete = true;
  struct Case {
    const StorageType* type;
    Args args;
    bool read_only, no_delete;
  };
  const std::vector<Case> cases = {
      {&plain, Args::object(), false, false},
      {&plain, Args{{"type", "x"}, {"read_only", true}}, true, false},
      {&plain, Args{{"no_delete", "yes"}, {"read_only", false}}, false, true},
      {&plain, Args{{"read_only", nullptr}, {"no_delete", ""}}, false, false},
      {&plain, Args(), false, false},
      {&locked, Args::object(), true, true},
      {&locked, Args{{"read_only", false}, {"no_delete", false}}, true, true},
  };
  for (const Case& c : cases) {
    StorageFlags flags = resolved_flags(*c.type, c.args);
    EXPECT_EQ(flags.read_only, c.read_only) << c.args.dump();
    EXPECT_EQ(flags.no_delete, c.no_delete) << c.args.dump();
  }
  // The HTTP type is read-only by itself, without an argument asking for it.
  EXPECT_TRUE(resolved_flags(http_storage_type(), Args::object()).read_only);
}

// The task is run to its end inside this one expression, so the arguments and the temporary
// context outlive it.
StorageProbe probe(const StorageType& type, Args args) {
  return run(type.probe(args, {}, StorageContext{}));
}

TEST(LocalProbe, SaysWhetherTheDirectoryIsThereAndWritable) {
  TempDir dir;
  // A regular file stands where a directory is expected, to tell "exists but is of the wrong kind"
  // from "missing".
  dir.write("file", "");
  const std::string missing = (dir / "missing").string();
  const std::string file = (dir / "file").string();

  StorageProbe p = probe(filesystem_storage_type(), Args{{"type", "filesystem"}, {"path", missing}});
  EXPECT_FALSE(p.usable);
  // The text repeats the path inside a command that the user can copy.
  EXPECT_EQ(p.text, missing + " does not exist; create it (mkdir -p " + missing + ")");

  p = probe(filesystem_storage_type(), Args{{"type", "filesystem"}, {"path", file}});
  EXPECT_FALSE(p.usable);
  EXPECT_EQ(p.text, file + " is not a directory");

  p = probe(filesystem_storage_type(), Args{{"type", "filesystem"}, {"path", dir.str()}});
  EXPECT_TRUE(p.usable);
  EXPECT_EQ(p.text, dir.str() + " exists and is writable");

  // Without a path the probe still returns an answer that says so, rather than throwing.
  p = probe(filesystem_storage_type(), Args{{"type", "filesystem"}});
  EXPECT_FALSE(p.usable);
  EXPECT_EQ(p.text, "no path configured");
}

// The first path lies directly in the temporary directory, which exists, so the probe is usable.
// The second lies in "cals", which was never created, so it is not, and the text must name "cals"
// rather than the pattern file.
TEST(LocalProbe, SinglefileProbesTheDirectoryItsFilesGoInto) {
  TempDir dir;
  // Neither file exists yet: the directory is what must.
  for (const std::string& path : {dir.str() + "/work.ics", dir.str() + "/cals/%s.ics"}) {
    StorageProbe p = probe(singlefile_storage_type(), Args{{"type", "singlefile"}, {"path", path}});
    const std::string expected = path.find("%s") == std::string::npos ? dir.str()
                                                                       : dir.str() + "/cals";
    // Only the temporary directory itself exists, so usable must be true exactly when it is the
    // expected one.
    EXPECT_EQ(p.usable, expected == dir.str()) << path;
    // The trailing space marks the end of the path, so a longer path that merely begins with the
    // expected directory does not match.
    EXPECT_EQ(p.text.substr(0, expected.size() + 1), expected + " ") << p.text;
  }
}

}  // namespace
}  // namespace kithsail
