/*
 * Checks where the sync state of a pair is kept on disk, how it is written and read, and how older
 * state is taken over. Names are first turned into a path below the status directory. JSON data
 * then goes through save_status and load_status, while manage_sync_status opens a database and
 * migrates a legacy JSON file where it finds one. The tests place files in a temporary directory,
 * call these functions and look at contents, modes and log messages afterwards. Database tests
 * commit and close before they reopen, since only committed entries are there for the next
 * opening.
 */
#include "jobs/pairs/status_files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/frontend_test.h"
#include "support/tempdir.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

namespace {


// Returns just the permission bits; the mask drops the file type that st_mode also holds.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(StatusPath, NamesAndPlaces) {
  struct Case {
    std::optional<std::string> collection;
    const char* data_type;
    const char* path;
  };
  // With a collection the file lies in the pair's directory; without one it lies beside that
  // directory and is named after the pair, as in /s/bob.items.
  const Case cases[] = {
      {"work", "items", "/s/bob/work.items"},
      {"work", "metadata", "/s/bob/work.metadata"},
      {std::nullopt, "collections", "/s/bob.collections"},
      {std::nullopt, "items", "/s/bob.items"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_status_path("/s", "bob", c.collection, c.data_type), c.path) << c.path;
  // The base is normalised, so "/s//x/../" becomes "/s", while the space in the collection name is
  // kept.
  EXPECT_EQ(get_status_path("/s//x/../", "bob", "a b", "items"), "/s/bob/a b.items");
  EXPECT_EQ(get_status_name("bob", std::nullopt), "bob");
  EXPECT_EQ(get_status_name("bob", "work"), "bob/work");
}

TEST(StatusPath, NamesLeadingElsewhereAreRefusedBeforeAnyFileIsTouched) {
  TempDir tmp;
  std::string base = (tmp / "s").string();
  // The last name contains a NUL byte. It needs the explicit length 3, since a plain literal would
  // end at the NUL and give the acceptable name "x".
  const std::vector<std::string> refused = {"..", "../x", "a/../../b", ".", "", "a//b",
                                            std::string("x\0y", 3)};
  for (const std::string& collection : refused) {
    SCOPED_TRACE(collection);
    try {
      save_status(base, "bob", "metadata", Json{{"k", "v"}}, collection);
      ADD_FAILURE() << "accepted";
    } catch (const UserError& e) {
      // The message must quote the whole status name, pair and collection together, so that the
      // user can find the entry.
      EXPECT_NE(std::string(e.what()).find(kithsail::quoted("bob/" + collection)), std::string::npos)
          << e.what();
    }
    EXPECT_THROW(get_status_path(base, "bob", collection, "items"), UserError);
    EXPECT_THROW(manage_sync_status(base, "bob", collection), UserError);
  }
  // Even the base directory is missing, so the names were refused before any directory was made.
  // The pair name is checked as well, as the next line shows.
  EXPECT_FALSE(stdfs::exists(tmp / "s"));
  EXPECT_THROW(get_status_path(base, "..", std::nullopt, "items"), UserError);
}

TEST(StatusFiles, SaveWritesCompactJsonPrivatelyAndLoadReadsItBack) {
  TempDir tmp;
  std::string base = (tmp / "deep/s").string();
  Json data{{"displayname", "K\u00fcche \U0001F600"}, {"color", "#ff0000"}, {"n", nullptr}};
  save_status(base, "bob", "metadata", data, std::string("work"));
  // Characters outside ASCII are written as escapes. U+1F600 lies above U+FFFF and becomes a
  // surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give d83d and lower ten de00.
  // The keys keep their insertion order.
  EXPECT_EQ(tmp.read("deep/s/bob/work.metadata"),
            R"({"displayname": "K\u00fcche \ud83d\ude00", "color": "#ff0000", "n": null})");
  EXPECT_EQ(mode_of(tmp / "deep/s/bob/work.metadata"), 0600u);
  // The process umask may remove bits from a new directory's 0700. It can only be read by setting
  // it, so the lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(mode_of(tmp / "deep/s/bob"), 0700u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_EQ(load_status(base, "bob", std::string("work"), "metadata"), data);

  // Overwriting leaves no temporary file behind.
  save_status(base, "bob", "metadata", Json::object(), std::string("work"));
  EXPECT_EQ(tmp.read("deep/s/bob/work.metadata"), "{}");
  // The directory holds one entry, the status file itself.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp / "deep/s/bob"), stdfs::directory_iterator()), 1);
}

TEST(StatusFiles, MissingInvalidAndNonObjectFilesLoadAsEmpty) {
  TempDir tmp;
  std::string base = tmp.str();
  // No file exists yet, which counts as empty state and not as an error.
  EXPECT_EQ(load_status(base, "bob", std::nullopt, "collections"), Json::object());
  // An empty file, broken JSON, and valid JSON whose top level is a list or a string: callers can
  // rely on getting an object.
  for (const char* text : {"", "{not json", "[1, 2]", "\"text\""}) {
    tmp.write("bob.collections", text);
    // Mode 0600 needs no correction, which keeps the permission handling out of this test.
    stdfs::permissions(tmp / "bob.collections", stdfs::perms(0600));
    EXPECT_EQ(load_status(base, "bob", std::nullopt, "collections"), Json::object()) << text;
  }
}

TEST(StatusFiles, PermissionsAreTightenedOnlyWhenNumericallyGreater) {
  struct Case {
    mode_t before;
    mode_t after;
    bool warned;
  };
  // The modes are compared as whole numbers. 0640 is 416 in decimal and exceeds 0600, which is
  // 384, so it is changed; 0477 is 319 and stays as it is, as do 0400 and 0500.
  const Case cases[] = {
      {0644, 0600, true}, {0640, 0600, true}, {0600, 0600, false},
      {0400, 0400, false}, {0500, 0500, false}, {0477, 0477, false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    tmp.write("s/bob/work.metadata", R"({"color": "red"})");
    stdfs::permissions(tmp / "s/bob/work.metadata", stdfs::perms(c.before));
    log::Capture capture;
    Json loaded = load_status(tmp.str() + "/s", "bob", std::string("work"), "metadata");
    if (c.before & 0400) {
      EXPECT_EQ(loaded, Json({{"color", "red"}}));
    }
    EXPECT_EQ(mode_of(tmp / "s/bob/work.metadata"), c.after) << std::oct << c.before;
    auto warnings = capture.texts(spdlog::level::warn);
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      // Both modes appear in octal without a leading zero, for example "from 644 to 600".
      EXPECT_EQ(warnings[0], "Correcting permissions of " + tmp.str() + "/s/bob/work.metadata from " +
                                 fmt::format("{:o}", c.before) + " to 600");
    } else {
      EXPECT_TRUE(warnings.empty()) << std::oct << c.before;
    }
  }
}

TEST(StatusFiles, StatusDirectoryBlockedByAFileIsASystemErrorNamingIt) {
  TempDir tmp;
  // A regular file occupies the place where the pair's directory has to be created.
  tmp.write("s/bob", "a file in the way");
  try {
    save_status(tmp.str() + "/s", "bob", "metadata", Json::object(), std::string("work"));
    FAIL() << "saved";
  } catch (const SystemError& e) {
    EXPECT_NE(std::string(e.what()).find(tmp.str() + "/s/bob"), std::string::npos) << e.what();
  }
  // Here the obstacle is one level higher: the base itself is a file, so nothing can be created
  // below it.
  tmp.write("t", "a file above");
  EXPECT_THROW(prepare_status_path(tmp.str() + "/t/bob/work.items"), SystemError);
}

TEST(ManageSyncStatus, CreatesTheDatabaseInAPrivateDirectoryAndClosesIt) {
  TempDir tmp;
  std::string base = tmp.str() + "/s";
  {
    auto status = manage_sync_status(base, "bob", std::string("work"));
    EXPECT_TRUE(status->is_open());
    EXPECT_EQ(status->path(), base + "/bob/work.items");
    // Declared after `status`, the guard is destroyed before it, so the transaction is over when
    // the database closes.
    auto guard = status->transaction();
    status->items().insert_ident_a("uid1", {.href = "1.ics", .hash = "h", .etag = "e"});
    status->items().insert_ident_b("uid1", {.href = "1.vcf", .hash = "h", .etag = "f"});
    guard.commit();
  }
  EXPECT_TRUE(stdfs::is_regular_file(tmp / "s/bob/work.items"));
  // The first handle has gone out of scope, so the entry found here was read from the file and not
  // from memory.
  auto again = manage_sync_status(base, "bob", std::string("work"));
  EXPECT_EQ(again->items().iter_old(), std::vector<std::string>{"uid1"});
}

TEST(ManageSyncStatus, MigratesASuffixlessLegacyJsonStatus) {
  TempDir tmp;
  // A legacy entry lists href and etag of side a, then href and etag of side b.
  tmp.write("s/bob/work", R"({"uid1": ["1.ics", "e1", "1.vcf", "f1"]})");
  log::Capture capture;
  auto status = manage_sync_status(tmp.str() + "/s", "bob", std::string("work"));
  // The order matters: the file gets its .items name first and is converted to a database under
  // that name.
  EXPECT_EQ(capture.texts(spdlog::level::warn),
            (std::vector<std::string>{"Migrating statuses: Renaming " + tmp.str() +
                                          "/s/bob/work to " + tmp.str() + "/s/bob/work.items",
                                      "Migrating legacy status to sqlite"}));
  EXPECT_FALSE(stdfs::exists(tmp / "s/bob/work"));
  // Side b comes from the third and fourth values. The legacy format has no hash, so the migrated
  // entry carries the placeholder "UNDEFINED".
  EXPECT_EQ(status->items().get_b("uid1"), (ItemMetadata{.href = "1.vcf", .hash = "UNDEFINED", .etag = "f1"}));
}

TEST(ManageSyncStatus, SuffixlessFileNeverReplacesAnExistingDatabase) {
  TempDir tmp;
  std::string base = tmp.str() + "/s";
  {
    // Without a collection the database is s/bob.items, and the matching suffixless name is s/bob.
    // No pair directory is created for it, so that name is free for the file written below.
    auto status = manage_sync_status(base, "bob", std::nullopt);
    auto guard = status->transaction();
    status->items().insert_ident_a("kept", {.href = "k", .hash = "h"});
    status->items().insert_ident_b("kept", {.href = "k", .hash = "h"});
    guard.commit();
  }
  tmp.write("s/bob", "{}");
  log::Capture capture;
  auto status = manage_sync_status(base, "bob", std::nullopt);
  // The ident stored earlier is still there: renaming the suffixless file over the database would
  // have lost it. The file stays in place, and one warning is logged.
  EXPECT_EQ(status->items().iter_old(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(stdfs::exists(tmp / "s/bob"));
  EXPECT_EQ(capture.texts(spdlog::level::warn).size(), 1u);
}

TEST(ManageSyncStatus, FailedLegacyMigrationPutsTheLegacyFileBack) {
  TempDir tmp;
  // Three values where an entry needs four, so the conversion fails after the file has been
  // recognised as legacy JSON.
  const std::string legacy = R"({"uid1": ["only", "three", "values"]})";
  tmp.write("s/bob/work.items", legacy);
  EXPECT_THROW(manage_sync_status(tmp.str() + "/s", "bob", std::string("work")), InvalidValueError);
  // The bytes are compared, so neither a half-built database nor a rewritten JSON file may take
  // the place of the original.
  EXPECT_EQ(tmp.read("s/bob/work.items"), legacy);
}

// Text that is not UTF-8 in a legacy entry is reported as the damaged
// status it is, naming the file and the remedy, and the file stays for the
// user to look at.
TEST(ManageSyncStatus, LegacyStatusWithInvalidUtf8IsReportedAsDamaged) {
  TempDir tmp;
  // The byte f8 cannot occur in UTF-8, while the braces and quotes around it still look like a
  // legacy status.
  const std::string legacy = "{\"\":\"\xf8\"}";
  tmp.write("s/bob/work.items", legacy);
  try {
    manage_sync_status(tmp.str() + "/s", "bob", std::string("work"));
    ADD_FAILURE() << "no failure";
  } catch (const UserError& e) {
    EXPECT_THAT(e.text(), ::testing::StartsWith("The status file '" + tmp.str() +
                                                "/s/bob/work.items' is damaged"));
    EXPECT_THAT(e.text(), ::testing::HasSubstr("Invalid legacy status entry for ident ''"));
    EXPECT_THAT(e.text(), ::testing::HasSubstr("Move it aside"));
  }
  EXPECT_EQ(tmp.read("s/bob/work.items"), legacy);
}

// A file that is neither a legacy status nor a database is left to the
// database layer, which finds it damaged.
TEST(ManageSyncStatus, BraceFileThatIsNotJsonIsReportedAsDamaged) {
  TempDir tmp;
  tmp.write("s/bob/work.items", "{ not json at all");
  log::Capture capture;
  try {
    manage_sync_status(tmp.str() + "/s", "bob", std::string("work"));
    ADD_FAILURE() << "no failure";
  } catch (const UserError& e) {
    EXPECT_THAT(e.text(), ::testing::HasSubstr("work.items' is damaged"));
    EXPECT_THAT(e.text(), ::testing::HasSubstr("not a database"));
  }
  // No warning means that no migration was begun for this file.
  EXPECT_TRUE(capture.texts(spdlog::level::warn).empty());
  EXPECT_EQ(tmp.read("s/bob/work.items"), "{ not json at all");
}

}  // namespace
}  // namespace kithsail::jobs::pairs
