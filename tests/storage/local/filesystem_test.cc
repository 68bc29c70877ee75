/*
 * Exercises a storage that keeps one item per file in a directory, working on real temporary
 * directories. Storage calls return tasks, and `run` drives each one to its result, so the tests
 * read as sequential code. Files are also planted, replaced and read behind the storage's back, to
 * compare its answers with what is on disk. Etags link the steps: the one returned by an upload or
 * update is the precondition for the next update or deletion. The closing tests work through the
 * type descriptor instead, which constructs storages, discovers collections and creates them.
 */
#include "storage/local/filesystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "async/gather.h"
#include "async/loop.h"
#include "storage/registry.h"
#include "storage/storage_support.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "util/log.h"
#include "util/atomic_write.h"
#include "util/file_etag.h"

namespace kithsail::testing {
namespace {

namespace stdfs = std::filesystem;

// Holds just the two arguments the storage cannot be built without; tests add optional keys to the
// result before constructing.
Args args_for(const TempDir& dir, std::string fileext = ".ics") {
  return Args{{"path", dir.str()}, {"fileext", std::move(fileext)}};
}

// A set, because the order in which a directory is listed does not matter to these tests.
std::set<std::string> listed(Storage& s) {
  std::set<std::string> out;
  for (const auto& e : run(s.list())) out.insert(e.href);
  return out;
}

// The temporary stream is closed at the end of its statement, so the script is complete and no
// longer open for writing when it is run; Linux refuses to execute a file that is open for
// writing.
void write_executable(const stdfs::path& path, const std::string& script) {
  std::ofstream(path) << script;
  stdfs::permissions(path, stdfs::perms::owner_all);
}

TEST(FilesystemStorage, ListingFilters) {
  TempDir dir;
  for (const char* name : {"a.ics", "b.ics.tmp", "notes.txt", "color"}) dir.write(name, "x");
  stdfs::create_directory(dir / "c.ics");
  stdfs::create_symlink(dir / "a.ics", dir / "link.ics");
  // The target is never created, so this link leads to nothing, while link.ics leads to a regular
  // file and counts as an item.
  stdfs::create_symlink(dir / "gone", dir / "dangling.ics");

  struct Case {
    std::string fileext;
    std::optional<std::string> fileignoreext;  // nullopt: the default
    std::set<std::string> expected;
  };
  // The directory c.ics and the link dangling.ics appear in no row although their names end in
  // .ics: the file type is checked as well as the name. The first two rows run with the default
  // ignore filter, which hides b.ics.tmp.
  const Case cases[] = {
      {".ics", std::nullopt, {"a.ics", "link.ics"}},
      {"", std::nullopt, {"a.ics", "link.ics", "notes.txt", "color"}},
      // An empty fileignoreext switches the filter off instead of hiding
      // every item.
      {"", "", {"a.ics", "link.ics", "notes.txt", "color", "b.ics.tmp"}},
      {".ics", "", {"a.ics", "link.ics"}},
      {".tmp", "", {"b.ics.tmp"}},
      {"", ".txt", {"a.ics", "link.ics", "color", "b.ics.tmp"}},
  };
  for (const Case& c : cases) {
    Args args = args_for(dir, c.fileext);
    // For nullopt the key is left out altogether, since an empty value is a setting of its own:
    // the second and third rows differ in just this and in whether b.ics.tmp is listed.
    if (c.fileignoreext) args["fileignoreext"] = *c.fileignoreext;
    FilesystemStorage s(args);
    EXPECT_EQ(listed(s), c.expected) << "fileext " << c.fileext;
  }
}

// An etag from a listing must equal the one computed directly from the file, or a caller could not
// compare the two.
TEST(FilesystemStorage, ListingEtagsAreFileEtags) {
  TempDir dir;
  dir.write("a.ics", event("a").raw());
  FilesystemStorage s(args_for(dir));
  auto entries = run(s.list());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].etag, get_etag_from_file(kithsail::fs::system_ops(), dir / "a.ics"));
}

// Listings and batches large enough to be split between two threads give
// what one thread gives: every item with its etag, the items of the batch
// in order, and the first missing href (in the batch's order) as the error.
TEST(FilesystemStorage, LargeListingsAndBatchesAsOneThreadGivesThem) {
  TempDir dir;
  std::vector<std::string> hrefs;
  // Item i gets the UID "uid-i" and sits at position i of hrefs, which lets the loop further down
  // check the order of the batch from the index alone.
  for (int i = 0; i < 300; ++i) {
    hrefs.push_back("e" + std::to_string(i) + ".ics");
    dir.write(hrefs.back(), event("uid-" + std::to_string(i)).raw());
  }
  stdfs::create_directory(dir / "sub.ics");      // not an item
  stdfs::create_symlink(dir / "gone", dir / "dangling.ics");  // nor this
  FilesystemStorage s(args_for(dir));

  std::vector<ListEntry> entries = run(s.list());
  // Exactly 300 entries also proves that neither sub.ics nor dangling.ics was counted.
  ASSERT_EQ(entries.size(), hrefs.size());
  for (const auto& e : entries) EXPECT_EQ(e.etag, get_etag_from_file(kithsail::fs::system_ops(), dir / e.href)) << e.href;

  std::vector<FetchedHref> got = run(s.get_multi(hrefs));
  // Must stop the test on a mismatch, because the loop below indexes hrefs by the size of got.
  ASSERT_EQ(got.size(), hrefs.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].href, hrefs[i]);
    EXPECT_EQ(got[i].item.ident(), "uid-" + std::to_string(i));
  }

  // The halves of 300 hrefs meet at 150, so positions 10 and 250 fall on different sides. The
  // error has to name position 10 even if the other half fails sooner.
  std::vector<std::string> with_missing = hrefs;
  with_missing[250] = "missing-late.ics";   // in the second half
  with_missing[10] = "missing-early.ics";   // in the first half
  try {
    run(s.get_multi(with_missing));
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("missing-early.ics"), std::string::npos) << e.what();
  }
}

// The href is the UID plus the extension where that works as a file name: "abc-1" becomes
// "abc-1.ics". A UID with a slash would point into another directory, so a random name replaces
// it, and an item without a UID is named by its hash.
TEST(FilesystemStorage, UploadHrefs) {
  // Matches a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.ics)");
  TempDir dir;
  FilesystemStorage s(args_for(dir));

  EXPECT_EQ(run(s.upload(event("abc-1"))).href, "abc-1.ics");
  EXPECT_TRUE(std::regex_match(run(s.upload(event("abc/1"))).href, uuid));
  Item no_uid("BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n");
  EXPECT_EQ(run(s.upload(no_uid)).href, no_uid.hash() + ".ics");
  EXPECT_EQ(dir.read("abc-1.ics"), event("abc-1").raw());  // written unchanged

  // Too long for the file system: retried once under a random name.
  log::Capture capture;
  // The level is lowered to debug for this one upload and put back right after it, so that later
  // tests log as before.
  auto threshold = log::threshold();
  log::set_threshold(spdlog::level::debug);
  // With ".ics" the name would have 264 characters, more than the 255 bytes common file systems
  // allow for one name.
  Uploaded up = run(s.upload(event(std::string(260, 'u'))));
  log::set_threshold(threshold);
  EXPECT_TRUE(std::regex_match(up.href, uuid)) << up.href;
  // Only the file name is random; the item inside keeps its long UID.
  EXPECT_EQ(dir.read(up.href), event(std::string(260, 'u')).raw());
  auto texts = capture.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "UID as filename rejected, trying with random one."),
            texts.end());
}

// The existing file holds no calendar data, so the taken name alone has to cause the conflict. The
// exception hands the caller the href that is in the way.
TEST(FilesystemStorage, UploadOntoExistingFileKeepsIt) {
  TempDir dir;
  dir.write("x.ics", "other program");
  FilesystemStorage s(args_for(dir));
  try {
    run(s.upload(event("x")));
    FAIL();
  } catch (const AlreadyExistingError& e) {
    EXPECT_EQ(e.existing_href(), "x.ics");
  }
  EXPECT_EQ(dir.read("x.ics"), "other program");
  EXPECT_EQ(listed(s), std::set<std::string>{"x.ics"});  // no temporary left
}

TEST(FilesystemStorage, ChangeByAnotherProgramIsCaught) {
  TempDir dir;
  FilesystemStorage s(args_for(dir));
  Uploaded up = run(s.upload(event("x")));
  // The etag returned by an upload is the one a listing reports, so a caller can go on with it
  // without listing again.
  ASSERT_EQ(run(s.list())[0].etag, *up.etag);

  // Another program replaces the file after our listing.
  atomic_write(kithsail::fs::system_ops(), dir / "x.ics", event("x", "theirs").raw(), /*overwrite=*/true);
  // up.etag describes the file as it was before the replacement. Both calls must compare it with
  // the file's present etag and refuse, or the other program's version would be lost.
  EXPECT_THROW(run(s.update("x.ics", event("x", "ours"), up.etag)), WrongEtagError);
  EXPECT_THROW(run(s.delete_("x.ics", up.etag)), WrongEtagError);
  EXPECT_EQ(dir.read("x.ics"), event("x", "theirs").raw());

  // An update that finds nothing names the item's UID.
  try {
    run(s.update("gone.ics", event("uid-7"), up.etag));
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.text(), "uid-7");
  }
  // A deletion of something that is not a regular file finds no item.
  stdfs::create_directory(dir / "d.ics");
  // The etag passed is the directory's current one, so a mismatch cannot be the reason for the
  // failure; the file type has to be.
  EXPECT_THROW(run(s.delete_("d.ics", get_etag_from_file(kithsail::fs::system_ops(), dir / "d.ics"))), NotFoundError);
  EXPECT_TRUE(stdfs::is_directory(dir / "d.ics"));
}

TEST(FilesystemStorage, Hooks) {
  TempDir dir;
  // The script and its record live outside the storage's directory, which then holds nothing but
  // items.
  TempDir work;
  // Each hook records its argument and whether the file existed then.
  std::string script = "#!/bin/sh\n[ -f \"$1\" ] && echo \"$1\" >> " + (work / "calls").string() + "\n";
  write_executable(work / "hook", script);
  Args args = args_for(dir);
  args["post_hook"] = (work / "hook").string();
  args["pre_deletion_hook"] = (work / "hook").string();
  FilesystemStorage s(args);

  log::Capture capture;
  Uploaded up = run(s.upload(event("h")));
  // The update changes the file, so the deletion needs the new etag rather than the one from the
  // upload.
  auto etag = run(s.update(up.href, event("h", "new"), up.etag));
  run(s.delete_(up.href, etag));
  std::string file = (dir / "h.ics").string();
  // One line per operation: the upload and the update run post_hook, the deletion runs
  // pre_deletion_hook. The script writes a line only if the file exists, so three lines show that
  // post_hook runs after the write and pre_deletion_hook before the removal.
  EXPECT_EQ(work.read("calls"), file + "\n" + file + "\n" + file + "\n");
  auto texts = capture.texts(spdlog::level::info);
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Calling post_hook=" + (work / "hook").string() + " with argument=" + file),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Calling pre_deletion_hook=" + (work / "hook").string() +
                          " with argument=" + file),
            texts.end());
}

// A hook runs on the event loop: while it runs, the loop goes on with its
// other tasks.
TEST(FilesystemStorage, HookLetsOtherTasksRun) {
  TempDir dir;
  TempDir work;
  write_executable(work / "hook",
                   "#!/bin/sh\nsleep 0.3\necho \"$1\" >> " + (work / "calls").string() + "\n");
  Args args = args_for(dir);
  args["post_hook"] = (work / "hook").string();
  FilesystemStorage s(args);
  bool uploaded = false;
  int ticks_meanwhile = 0;
  // The coroutines reach the captured variables through their lambda objects, so upload and ticker
  // are named locals that outlive the call to run. A lambda created and called in one expression
  // would be gone when its coroutine resumes.
  auto upload = [&]() -> async::Task<void> {
    co_await s.upload(event("t"));
    uploaded = true;
  };
  auto ticker = [&]() -> async::Task<void> {
    // The limit of 1000 rounds of 5 ms ends the ticker after some five seconds even if the upload
    // fails and never sets the flag.
    while (!uploaded && ticks_meanwhile < 1000) {
      co_await async::sleep_for(std::chrono::milliseconds(5));
      // Checked again after the sleep, so that a tick counts only while the upload is still
      // waiting.
      if (!uploaded) ++ticks_meanwhile;
    }
  };
  std::vector<async::Task<void>> tasks;
  tasks.push_back(upload());
  tasks.push_back(ticker());
  run(async::gather(std::move(tasks)));
  EXPECT_TRUE(uploaded);
  // The hook's 0.3 s leave room for up to about 60 ticks. Asking for just one keeps the test
  // steady on a slow machine, and a hook that blocked the loop would still leave the count at 0.
  EXPECT_GT(ticks_meanwhile, 0);
  // The script writes this line after its sleep, so finding it here shows that the hook had run to
  // its end.
  EXPECT_EQ(work.read("calls"), (dir / "t.ics").string() + "\n");
}

TEST(FilesystemStorage, HookThatCannotStartOnlyWarns) {
  TempDir work;
  write_executable(work / "not-executable", "#!/bin/sh\n");
  // Replaces the mode set by write_executable, so no execute bit is left and starting the file
  // fails.
  stdfs::permissions(work / "not-executable", stdfs::perms::owner_read);
  // Started without a shell: a command line with a blank names no program.
  for (std::string hook : {(work / "not-executable").string(), "touch " + (work / "made").string()}) {
    TempDir dir;
    Args args = args_for(dir);
    args["post_hook"] = hook;
    FilesystemStorage s(args);
    log::Capture capture;
    Uploaded up = run(s.upload(event("w")));
    // A hook runs after the item is stored, so its failure must not undo or hide the upload: the
    // etag is returned and the listing agrees with it.
    ASSERT_TRUE(up.etag);
    EXPECT_EQ(run(s.list())[0].etag, *up.etag);
    bool warned = false;
    // rfind with position 0 tests for a prefix; the rest of the message depends on the hook and
    // the system error.
    for (const auto& r : capture.records())
      warned |= r.level == spdlog::level::warn &&
                r.text.rfind("Error executing external hook: ", 0) == 0;
    EXPECT_TRUE(warned) << hook;
  }
  // A shell would have run touch and created this file.
  EXPECT_FALSE(stdfs::exists(work / "made"));
}

// A metadata key is a file of that name in the collection's directory, holding the value as text.
// Setting nullopt removes the file, and a key without a file reads as nullopt.
TEST(FilesystemStorage, Metadata) {
  TempDir dir;
  FilesystemStorage s(args_for(dir));
  run(s.set_meta("color", std::nullopt));  // no file: nothing to remove
  EXPECT_EQ(run(s.get_meta("color")), std::nullopt);

  run(s.set_meta("displayname", "  Work  "));
  EXPECT_EQ(dir.read("displayname"), "Work");
  EXPECT_EQ(run(s.get_meta("displayname")), "Work");
  run(s.set_meta("displayname", std::nullopt));
  EXPECT_FALSE(stdfs::exists(dir / "displayname"));

  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  // The files are written directly, as another program might leave them, because set_meta trims
  // the value itself. Reading has to trim too, and the text "None" stands for no value.
  for (const Case& c : {Case{"None", std::nullopt}, Case{"  Work  \n", "Work"}, Case{"", ""}}) {
    dir.write("color", c.content);
    EXPECT_EQ(run(s.get_meta("color")), c.expected) << c.content;
  }
}

TEST(FilesystemStorage, Encodings) {
  TempDir dir;
  Args args = args_for(dir);
  args["encoding"] = "latin-1";
  FilesystemStorage latin(args);
  // Items are UTF-8 in memory, where the last letter takes the two bytes c3 a9; the latin-1 file
  // holds it as the single byte e9, and reading turns it back.
  Uploaded up = run(latin.upload(event("e", "caf\xc3\xa9")));
  EXPECT_NE(dir.read(up.href).find("caf\xe9\r\n"), std::string::npos);
  EXPECT_EQ(run(latin.get(up.href)).item.raw(), event("e", "caf\xc3\xa9").raw());

  // The same file is not UTF-8: the failure names the file.
  FilesystemStorage utf8(args_for(dir));
  try {
    run(utf8.get(up.href));
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_NE(e.text().find((dir / up.href).string()), std::string::npos) << e.text();
  }
  // A character latin-1 cannot hold is refused and nothing is written.
  EXPECT_THROW(run(latin.upload(event("f", "\xe2\x82\xac"))), InvalidValueError);
  // The euro sign is U+20AC, beyond latin-1's last character U+00FF. The text has to be converted
  // before the file appears under its name for nothing to be left behind.
  EXPECT_FALSE(stdfs::exists(dir / "f.ics"));

  args["encoding"] = "no-such-encoding";
  // An unknown encoding is reported by the constructor, not by the first read or write. The braces
  // matter: with parentheses the statement would declare a new variable called args.
  EXPECT_THROW(FilesystemStorage{args}, InvalidValueError);
}

TEST(FilesystemStorage, ConstructionChecksTheDirectory) {
  TempDir dir;
  try {
    FilesystemStorage s(Args{{"path", (dir / "missing").string()}, {"fileext", ".ics"}});
    FAIL();
  } catch (const CollectionNotFound& e) {
    EXPECT_EQ(e.text(), "Directory " + (dir / "missing").string() + " does not exist.");
  }
  // The constructor only checks; making the directory is left to create_collection.
  EXPECT_FALSE(stdfs::exists(dir / "missing"));
  dir.write("file", "");
  try {
    FilesystemStorage s(Args{{"path", (dir / "file").string()}, {"fileext", ".ics"}});
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.text(), (dir / "file").string() + " is not a directory.");
  }
  // fileext has no default, so leaving it out is an error even for a valid directory.
  EXPECT_THROW(FilesystemStorage(Args{{"path", dir.str()}}), ArgumentError);

  // The path is normalized: the trailing "//./" disappears, and the storage reports the plain
  // directory.
  FilesystemStorage s(Args{{"path", dir.str() + "//./"}, {"fileext", ".ics"}});
  EXPECT_EQ(s.path(), dir.str());
  EXPECT_EQ(s.fileext(), ".ics");
  // Without an instance name, display() falls back to the class name and the path, leaving out the
  // other arguments.
  EXPECT_EQ(s.display(), "<FilesystemStorage(**{'path': " + kithsail::quoted(dir.str()) + "})>");
  EXPECT_EQ(s.storage_name(), "filesystem");
}

TEST(FilesystemStorageType, Descriptor) {
  const StorageType& type = filesystem_storage_type();
  expect_registered_as(type, "filesystem", "FilesystemStorage");
  EXPECT_FALSE(type.takes_connector);
  // Both sets are compared in full, so adding, renaming or dropping a constructor argument has to
  // be matched here.
  auto [all, required] = get_storage_init_args(type);
  EXPECT_EQ(required, (std::set<std::string>{"path", "fileext"}));
  EXPECT_EQ(all, (std::set<std::string>{"path", "fileext", "encoding", "post_hook",
                                        "pre_deletion_hook", "fileignoreext", "instance_name",
                                        "read_only", "no_delete", "collection"}));
  TempDir dir;
  auto s = type.construct(Args{{"path", dir.str()}, {"fileext", ".vcf"},
                               {"instance_name", "local"}, {"collection", "work"}},
                          StorageContext{});
  // An instance name and a collection replace the class name and path seen in display() above.
  EXPECT_EQ(s->display(), "local/work");
  EXPECT_EQ(s->fileext(), ".vcf");
  EXPECT_THROW(type.construct(Args{{"pth", dir.str()}, {"fileext", ".ics"}}, StorageContext{}),
               ArgumentError);
}

TEST(FilesystemStorageType, Discover) {
  TempDir dir;
  const StorageType& type = filesystem_storage_type();
  Args base{{"type", "filesystem"}, {"path", (dir / "base").string()}, {"fileext", ".ics"}};
  // A base directory that does not exist yet simply holds no collections; it is not an error.
  EXPECT_TRUE(run(type.discover(base, StorageContext{})).empty());  // missing base

  for (const char* sub : {"base/work", "base/home", "base/.hidden"}) stdfs::create_directories(dir / sub);
  dir.write("base/file", "");
  stdfs::create_directory(dir / "elsewhere");
  stdfs::create_directory_symlink(dir / "elsewhere", dir / "base/linked");

  std::map<std::string, Args> found;
  // Keyed by collection name, so the order of discovery does not matter.
  for (Args& a : run(type.discover(base, StorageContext{}))) found[a["collection"]] = a;
  // work, home and the link to a directory count; .hidden and the plain file do not.
  ASSERT_EQ(found.size(), 3u);
  for (const char* name : {"work", "home", "linked"}) {
    ASSERT_TRUE(found.count(name)) << name;
    // For "linked" this is the path of the link itself, not of the directory it leads to.
    EXPECT_EQ(found[name]["path"], (dir / "base" / name).string());
    EXPECT_EQ(found[name]["fileext"], ".ics");
    EXPECT_EQ(found[name]["type"], "filesystem");
  }

  expect_discover_refuses_a_collection(type, base);
}

TEST(FilesystemStorageType, CreateCollection) {
  TempDir home;
  // Points "~" at the temporary directory, so the real home directory is not touched.
  ScopedEnv home_env("HOME", home.str().c_str());
  const StorageType& type = filesystem_storage_type();

  Args created = run(type.create_collection(
      Args{{"path", "~/cal"}, {"fileext", ".ics"}, {"collection", "work"}}, StorageContext{}));
  // The returned path keeps its "~", although the directory is created in the expanded place.
  EXPECT_EQ(created["path"], "~/cal/work");
  EXPECT_EQ(created["collection"], "work");
  EXPECT_TRUE(stdfs::is_directory(home / "cal/work"));
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The requested mode is 0750 less the bits of the umask: a umask of 022 leaves 0750, one of 077
  // leaves 0700.
  EXPECT_EQ(stdfs::status(home / "cal/work").permissions() & stdfs::perms::all,
            stdfs::perms(0750 & ~mask));
  // Creating it again is fine.
  run(type.create_collection(Args{{"path", "~/cal"}, {"fileext", ".ics"}, {"collection", "work"}},
                             StorageContext{}));
  // A null collection creates the path itself.
  Args plain = run(type.create_collection(
      Args{{"path", "~/plain"}, {"fileext", ".ics"}, {"collection", nullptr}}, StorageContext{}));
  EXPECT_EQ(plain["path"], "~/plain");
  EXPECT_TRUE(stdfs::is_directory(home / "plain"));

  expect_unsafe_collection_names_refused(type, Args{{"path", "~/cal"}, {"fileext", ".ics"}});
  // A refused name must leave no directory behind, neither beside cal nor inside it.
  EXPECT_FALSE(stdfs::exists(home / "x"));
  EXPECT_FALSE(stdfs::exists(home / "cal/a"));
}

}  // namespace
}  // namespace kithsail::testing
