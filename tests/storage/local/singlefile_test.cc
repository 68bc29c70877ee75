/*
 * Exercises a storage that keeps a whole collection in one calendar or address book file. The
 * items are split out of the file on reading and joined again on writing, so one change rewrites
 * everything and must not lose the rest. Work inside at_once is collected in memory and written
 * when the batch ends, provided that it succeeded and that no other program changed the file
 * meanwhile. Item etags are content hashes here, not file etags. The closing tests use the type
 * descriptor, where "%s" in the path takes the collection's name.
 */
#include "storage/local/singlefile.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "storage/registry.h"
#include "storage/storage_support.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "util/atomic_write.h"
#include "util/file_etag.h"

namespace kithsail::testing {
namespace {

namespace stdfs = std::filesystem;

// The two components with UID a are kept apart by b, so grouping has to gather parts that are not
// neighbours.
const std::string kCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:first\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:second\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20240101T000000Z\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// An empty uid leaves out the UID line, giving a card that can be identified only by its hash.
std::string vcard(const std::string& uid, const std::string& fn) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + (uid.empty() ? "" : "UID:" + uid + "\r\n") +
         "FN:" + fn + "\r\nEND:VCARD\r\n";
}

// A vector rather than a set, because the order of the items in the file is part of what is
// tested.
std::vector<std::string> hrefs(Storage& s) {
  std::vector<std::string> out;
  for (const auto& e : run(s.list())) out.push_back(e.href);
  return out;
}

// A storage on the file "cal.ics" of a temporary directory, with the given
// initial content.
struct Fixture {
  explicit Fixture(const std::string& content = "", Args extra = Args::object()) {
    // The file must exist before the storage is built, as the constructor refuses a missing one.
    dir.write("cal.ics", content);
    Args args{{"path", file()}};
    // Applied last, so extra can add arguments or replace the path.
    args.update(extra);
    storage = std::make_unique<SingleFileStorage>(args);
  }
  std::string file() const { return (dir / "cal.ics").string(); }
  std::string content() const { return dir.read("cal.ics"); }

  // Declared before storage and so destroyed after it: the directory outlives the storage that
  // works in it.
  TempDir dir;
  std::unique_ptr<SingleFileStorage> storage;
};

TEST(SingleFileStorage, EmptyFileAndFirstUpload) {
  Fixture f;
  EXPECT_TRUE(hrefs(*f.storage).empty());
  Uploaded up = run(f.storage->upload(event("x")));
  EXPECT_EQ(up.href, "x");
  // The etag is the hash of the item as it was uploaded, not something taken from the file.
  EXPECT_EQ(up.etag, event("x").hash());
  EXPECT_EQ(f.content(),
            "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nSUMMARY:x\r\nEND:VEVENT\r\n"
            "END:VCALENDAR\r\n");
  // A missing file is an empty collection too.
  stdfs::remove(f.file());
  // Only the constructor insists on the file; once the storage exists, a file that disappears
  // reads as a collection without items.
  EXPECT_TRUE(hrefs(*f.storage).empty());
}

TEST(SingleFileStorage, ListingGroupsByIdent) {
  Fixture cal(kCalendar);
  // Three events make two items, in the order in which their UIDs first appear.
  EXPECT_EQ(hrefs(*cal.storage), (std::vector<std::string>{"a", "b"}));
  Fetched a = run(cal.storage->get("a"));
  // The item holds the event and its recurrence override together, so a change or deletion of "a"
  // affects both.
  EXPECT_NE(a.item.raw().find("RECURRENCE-ID"), std::string::npos);
  EXPECT_EQ(a.etag, a.item.hash());
  EXPECT_THROW(run(cal.storage->get("c")), NotFoundError);

  Fixture cards(vcard("p", "P") + vcard("q", "Q") + vcard("", "no uid"));
  auto listed = hrefs(*cards.storage);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], "p");
  EXPECT_EQ(listed[1], "q");
  // A card without a UID takes its hash as href, so the href changes whenever the card's content
  // does.
  EXPECT_EQ(listed[2], Item(vcard("", "no uid")).hash());
  EXPECT_EQ(listed[2].size(), 64u);
}

// Items that share one ident all stay addressable and all survive a write.
TEST(SingleFileStorage, SharedIdentsLoseNothing) {
  Fixture f(vcard("dup", "first") + vcard("dup~2", "taken") + vcard("dup", "second") +
            vcard("dup", "third"));
  // Cards with the same UID are not merged as events are; later ones get a number. The first "dup"
  // keeps its name. The second would be "dup~2", but a card has that as its own UID, so it becomes
  // "dup~3" and the third "dup~4".
  EXPECT_EQ(hrefs(*f.storage), (std::vector<std::string>{"dup", "dup~2", "dup~3", "dup~4"}));
  EXPECT_NE(run(f.storage->get("dup~3")).item.raw().find("FN:second"), std::string::npos);

  run(f.storage->upload(Item(vcard("new", "N"))));
  // The upload rewrites the whole file from the items that were read, so a card dropped because of
  // a clashing href would be missing here.
  for (const char* fn : {"FN:first", "FN:taken", "FN:second", "FN:third", "FN:N"})
    EXPECT_NE(f.content().find(fn), std::string::npos) << fn;

  // A later duplicate can be changed or removed on its own.
  Fetched third = run(f.storage->get("dup~4"));
  // The numbered href reaches just the one card, and its etag is that card's own hash.
  run(f.storage->delete_("dup~4", third.etag));
  EXPECT_EQ(f.content().find("FN:third"), std::string::npos);
  EXPECT_NE(f.content().find("FN:second"), std::string::npos);
}

TEST(SingleFileStorage, WritesAndTheirChecks) {
  Fixture f(kCalendar);
  Fetched b = run(f.storage->get("b"));
  EXPECT_THROW(run(f.storage->update("b", event("b", "x"), "wrong")), WrongEtagError);
  // The etag belongs to an item that exists, but an unknown href is reported as not found whatever
  // etag comes with it.
  EXPECT_THROW(run(f.storage->delete_("zzz", b.etag)), NotFoundError);
  try {
    run(f.storage->upload(event("a")));
    FAIL();
  } catch (const AlreadyExistingError& e) {
    EXPECT_EQ(e.existing_href(), "a");
  }
  EXPECT_EQ(f.content(), kCalendar);  // failed checks write nothing

  // An update keeps the item's place and href even under a new ident; the
  // next reading finds it under the new ident.
  auto etag = run(f.storage->update("b", event("renamed", "x"), b.etag));
  EXPECT_EQ(etag, event("renamed", "x").hash());
  EXPECT_THROW(run(f.storage->get("b")), NotFoundError);
  // The new ident stands second, where b was: an update replaces in place instead of removing and
  // appending.
  EXPECT_EQ(hrefs(*f.storage), (std::vector<std::string>{"a", "renamed"}));
}

// Another program writes the file between our reading and our write: the
// write is refused and the other program's content stays.
TEST(SingleFileStorage, ChangeByAnotherProgramDuringABatch) {
  Fixture f(kCalendar);
  std::string theirs = kCalendar;
  // rfind finds the last END:VCALENDAR, so the extra event lands inside the calendar and the file
  // stays valid.
  theirs.insert(theirs.rfind("END:VCALENDAR"),
                "BEGIN:VEVENT\r\nUID:theirs\r\nEND:VEVENT\r\n");
  try {
    // The batch uploads "ours" and deletes "a" in memory. The direct write then changes the file
    // before the batch ends, so the comparison made ahead of writing has to notice it.
    run(f.storage->at_once([&]() -> async::Task<void> {
      co_await f.storage->upload(event("ours"));
      Fetched a = co_await f.storage->get("a");
      co_await f.storage->delete_("a", a.etag);
      atomic_write(kithsail::fs::system_ops(), f.file(), theirs, /*overwrite=*/true);
    }));
    FAIL();
  } catch (const PreconditionFailed& e) {
    EXPECT_EQ(e.text(), "Some other program modified the file " + kithsail::quoted(f.file()) +
                            ". Re-run the synchronization and make sure absolutely no other "
                            "program is writing into the same file.");
  }
  EXPECT_EQ(f.content(), theirs);
  // Rerunning reads the other program's version.
  EXPECT_EQ(hrefs(*f.storage), (std::vector<std::string>{"a", "b", "theirs"}));

  // A file that appears after a reading that found none is not replaced.
  stdfs::remove(f.file());
  // Finding no file is remembered as a state too. The batch starts without a file, one appears
  // before it ends, and that counts as a change by another program.
  EXPECT_THROW(run(f.storage->at_once([&]() -> async::Task<void> {
                 co_await f.storage->upload(event("ours"));
                 atomic_write(kithsail::fs::system_ops(), f.file(), theirs, /*overwrite=*/true);
               })),
               PreconditionFailed);
  EXPECT_EQ(f.content(), theirs);
}

TEST(SingleFileStorage, BatchesWriteOnceAndOnlyOnSuccess) {
  Fixture f;
  run(f.storage->at_once([&]() -> async::Task<void> {
    for (const char* uid : {"1", "2", "3"}) co_await f.storage->upload(event(uid));
    EXPECT_EQ(f.content(), "");  // nothing written inside the batch
    // Reads inside a batch see its pending changes, so "2" is found although the file is still
    // empty. The etag it returns is valid for the update that follows.
    Fetched two = co_await f.storage->get("2");
    co_await f.storage->update("2", event("2", "changed"), two.etag);
  }));
  EXPECT_EQ(hrefs(*f.storage), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_NE(f.content().find("SUMMARY:changed"), std::string::npos);

  std::string before = f.content();
  // The exception leaves at_once with its own type, and the pending upload is dropped instead of
  // written.
  EXPECT_THROW(run(f.storage->at_once([&]() -> async::Task<void> {
                 co_await f.storage->upload(event("4"));
                 throw InvalidValueError("boom");
               })),
               InvalidValueError);
  EXPECT_EQ(f.content(), before);
  // The listing is checked besides the file, because "4" could also survive in items kept in
  // memory.
  EXPECT_EQ(hrefs(*f.storage).size(), 3u);
}

// A batch that changes nothing leaves the file alone, and the items of a
// reading serve later batches only while the file is as it was read.
TEST(SingleFileStorage, AMalformedItemIsNamedWhenTheFileCannotBeWritten) {
  Fixture f;
  const std::string bad =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:broken@example.com\r\nEND:VEVENT\r\n"
      "END:VCALENDARD\r\n";
  try {
    run(f.storage->at_once([&]() -> async::Task<void> {
      co_await f.storage->upload(event("fine"));
      // The closing line does not match the opening one. The batch fails as a whole, so the sound
      // item uploaded just before is not written either.
      co_await f.storage->upload(Item(bad));
    }));
    FAIL() << "the write succeeded";
  } catch (const UserError& e) {
    const std::string text = e.text();
    // The faulty item never reaches the file, so the message has to identify it by its UID and
    // quote the line at fault along with the file's name.
    EXPECT_NE(text.find("item broken@example.com"), std::string::npos) << text;
    EXPECT_NE(text.find(f.file()), std::string::npos) << text;
    EXPECT_NE(text.find("Got END:VCALENDARD, expected END:VCALENDAR"), std::string::npos) << text;
  }
  EXPECT_EQ(f.content(), "");  // nothing written
}

TEST(SingleFileStorage, BatchesWithoutChangesWriteNothing) {
  Fixture f(kCalendar);
  // Writing identical text again would leave the content equal but change this etag, so comparing
  // it reveals a needless write that comparing the content would miss.
  const std::string before = get_etag_from_file(kithsail::fs::system_ops(), f.file());  // mtime and inode
  EXPECT_EQ(hrefs(*f.storage), (std::vector<std::string>{"a", "b"}));
  run(f.storage->at_once([&]() -> async::Task<void> {
    std::vector<std::string> wanted{"a", "b"};
    std::vector<FetchedHref> got = co_await f.storage->get_multi(std::move(wanted));
    EXPECT_EQ(got.size(), 2u);
  }));
  EXPECT_EQ(get_etag_from_file(kithsail::fs::system_ops(), f.file()), before);
  EXPECT_EQ(f.content(), kCalendar);

  // Another program replaces the file: the next batch reads its version.
  std::string theirs = kCalendar;
  // "SUMMARY:second" and "SUMMARY:theirs" both have 14 characters, so the file keeps its size. A
  // check for changes that looked at the size alone would go on serving the old items.
  theirs.replace(theirs.find("SUMMARY:second"), 14, "SUMMARY:theirs");
  atomic_write(kithsail::fs::system_ops(), f.file(), theirs, /*overwrite=*/true);
  run(f.storage->at_once([&]() -> async::Task<void> {
    Fetched b = co_await f.storage->get("b");
    // The storage has already read the file in the batch above, so this fails if those items are
    // used again without checking the file.
    EXPECT_NE(b.item.raw().find("SUMMARY:theirs"), std::string::npos);
  }));
  EXPECT_EQ(f.content(), theirs);
}

TEST(SingleFileStorage, GetMultiReadsOnceAndRewritesOnlyWhenWritable) {
  // Not in joined form: METHOD goes, properties are written once.
  std::string raw = "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nVERSION:2.0\r\n"
                    "BEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
                    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
                    "BEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  for (bool read_only : {true, false}) {
    // Both rounds start from the same text and differ only in read_only, which decides whether the
    // file may be brought into joined form.
    Fixture f(raw, Args{{"read_only", read_only}});
    // The repeated "b" is returned once, and the results follow the order of the request rather
    // than that of the file.
    auto got = run(f.storage->get_multi({"b", "a", "b"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].href, "b");
    EXPECT_EQ(got[1].href, "a");
    EXPECT_EQ(got[1].etag, got[1].item.hash());
    if (read_only) {
      // Reading must leave a read-only file exactly as it was, even though its form could be
      // tidied.
      EXPECT_EQ(f.content(), raw);
    } else {
      // Both calendars become one, with VERSION kept once and METHOD dropped; the events keep
      // their order in the file, not the order of the request.
      EXPECT_EQ(f.content(), "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\n"
                             "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\n"
                             "END:VCALENDAR\r\n");
    }
    // One unknown href fails the whole call, even though "a" exists.
    EXPECT_THROW(run(f.storage->get_multi({"a", "missing"})), NotFoundError);
  }
}

// A file that cannot be read as a collection fails with a message naming
// it, and no operation writes or loses anything.
TEST(SingleFileStorage, UnreadableFilesAreLeftAlone) {
  struct Case {
    std::string content;
    std::string encoding;
    std::string message_part;
  };
  // Each file fails in its own way: a component the storage does not know, a byte that is not
  // valid UTF-8, and a file cut off before its END lines.
  const Case cases[] = {
      {"BEGIN:VCALENDAR\r\nBEGIN:VFREEBUSY\r\nEND:VFREEBUSY\r\nEND:VCALENDAR\r\n", "utf-8",
       "Unknown component: VFREEBUSY"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:caf\xe9\r\nEND:VEVENT\r\n"
       "END:VCALENDAR\r\n",
       "utf-8", "0xe9"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\n", "utf-8", ""},
  };
  for (const Case& c : cases) {
    Fixture f(c.content, Args{{"encoding", c.encoding}});
    try {
      run(f.storage->list());
      FAIL() << c.content;
    } catch (const InvalidValueError& e) {
      // The message must name the file as well as the cause, since the user has to repair the file
      // by hand.
      EXPECT_NE(e.text().find(f.file()), std::string::npos) << e.text();
      EXPECT_NE(e.text().find(c.message_part), std::string::npos) << e.text();
    }
    // An upload has to read the present items before it can write them back with the new one. If
    // it treated an unreadable file as empty, it would overwrite everything in it.
    EXPECT_THROW(run(f.storage->upload(event("new"))), InvalidValueError);
    // A batch reads the file even if its body does nothing, so the failure does not wait for the
    // first operation.
    EXPECT_THROW(run(f.storage->at_once([]() -> async::Task<void> { co_return; })),
                 InvalidValueError);
    EXPECT_EQ(f.content(), c.content);
  }
}

TEST(SingleFileStorage, OtherEncodings) {
  Fixture f("", Args{{"encoding", "latin1"}});
  run(f.storage->upload(event("e", "caf\xc3\xa9")));
  // The two UTF-8 bytes c3 a9 of the item are stored as the single latin-1 byte e9.
  EXPECT_NE(f.content().find("SUMMARY:caf\xe9\r\n"), std::string::npos);
  // Reading converts back, so callers see UTF-8 whatever the file's encoding is.
  EXPECT_EQ(run(f.storage->get("e")).item.raw().find("caf\xc3\xa9") != std::string::npos, true);
}

TEST(SingleFileStorage, ConstructionChecksTheFile) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string message;
  };
  dir.write("cal.ics", "");
  stdfs::create_directory(dir / "d.ics");
  // When the directory is missing too, the message names the directory, as that is what has to be
  // created first. The second path has its directory, so there the file is named.
  const Case cases[] = {
      {(dir / "missing/cal.ics").string(),
       "Directory " + (dir / "missing").string() + " does not exist."},
      {(dir / "other.ics").string(), "File " + (dir / "other.ics").string() + " does not exist."},
  };
  for (const Case& c : cases) {
    try {
      SingleFileStorage s(Args{{"path", c.path}});
      FAIL() << c.path;
    } catch (const CollectionNotFound& e) {
      EXPECT_EQ(e.text(), c.message);
    }
  }
  try {
    // Something does exist at this path, so the error is a SystemError and not CollectionNotFound.
    SingleFileStorage s(Args{{"path", (dir / "d.ics").string()}});
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.text(), (dir / "d.ics").string() + " is not a file.");
  }
  // The constructor only reports the missing file; creating it is left to create_collection.
  EXPECT_FALSE(stdfs::exists(dir / "other.ics"));

  // Relative paths are made absolute.
  std::string cwd = stdfs::current_path().string();
  // The working directory belongs to the whole process, so it is saved above and put back at the
  // end for the tests that follow.
  ASSERT_EQ(chdir(dir.str().c_str()), 0);
  // No directory x exists, so "x/.." has to be removed from the text of the path; resolving it on
  // disk would fail.
  SingleFileStorage relative(Args{{"path", "./x/../cal.ics"}});
  // The system reports the working directory with symbolic links resolved, so the expected path is
  // made canonical too. Otherwise the comparison would fail where the temporary directory is
  // reached through a link.
  EXPECT_EQ(relative.path(), (stdfs::canonical(dir.path()) / "cal.ics").string());
  EXPECT_EQ(relative.display(),
            "<SingleFileStorage(**{'path': " + kithsail::quoted(relative.path()) + "})>");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(SingleFileStorageType, Descriptor) {
  const StorageType& type = singlefile_storage_type();
  expect_registered_as(type, "singlefile", "SingleFileStorage");
  auto [all, required] = get_storage_init_args(type);
  EXPECT_EQ(required, std::set<std::string>{"path"});
  EXPECT_TRUE(all.count("encoding"));
  Fixture f;
  auto s = type.construct(Args{{"path", f.file()}, {"instance_name", "one"}}, StorageContext{});
  // With an instance name and no collection, the name stands alone, without a slash.
  EXPECT_EQ(s->display(), "one");
  // fileext is required by the filesystem type but unknown here, and unknown arguments are refused
  // rather than ignored.
  EXPECT_THROW(type.construct(Args{{"path", f.file()}, {"fileext", ".ics"}}, StorageContext{}),
               ArgumentError);
}

TEST(SingleFileStorageType, Discover) {
  TempDir dir;
  const StorageType& type = singlefile_storage_type();
  for (const char* name : {"cals/work.ics", "cals/home.ics", "cals/.hidden.ics", "cals/notes.txt",
                           "other/cals/deep.ics"})
    dir.write(name, "");
  // Its name fits the pattern, so only a check of the file type keeps it out of the result.
  stdfs::create_directory(dir / "cals/dir.ics");

  // "%s" marks the place of the collection's name: cals/work.ics gives "work".
  Args args{{"type", "singlefile"}, {"path", (dir / "cals/%s.ics").string()}};
  std::map<std::string, std::string> found;
  for (Args& a : run(type.discover(args, StorageContext{}))) {
    found[a["collection"]] = a["path"];
    EXPECT_EQ(a["type"], "singlefile");
  }
  // The hidden file, the .txt file, the directory dir.ics and the file under other/ are all left
  // out.
  EXPECT_EQ(found, (std::map<std::string, std::string>{
                       {"home", (dir / "cals/home.ics").string()},
                       {"work", (dir / "cals/work.ics").string()}}));

  // Wildcards elsewhere in the path do not bend the collection name.
  Args wild{{"path", (dir / "*/%s.ics").string()}};
  found.clear();
  for (Args& a : run(type.discover(wild, StorageContext{}))) found[a["collection"]] = a["path"];
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(found.count("work") && found.count("home"));

  // The name cannot be read back from these paths: the first has no "%s", the second has two, and
  // the third has another placeholder besides it.
  for (std::string path : {"cal.ics", "%s-%s.ics", "%d/%s.ics"}) {
    EXPECT_THROW(run(type.discover(Args{{"path", (dir / path).string()}}, StorageContext{})),
                 NotSupportedError)
        << path;
  }
  expect_discover_refuses_a_collection(type, args);
}

TEST(SingleFileStorageType, CreateCollection) {
  TempDir home;
  // Makes "~" resolve inside the temporary directory, so nothing is created in the real home
  // directory.
  ScopedEnv home_env("HOME", home.str().c_str());
  const StorageType& type = singlefile_storage_type();

  Args created =
      run(type.create_collection(Args{{"path", "~/cal/%s.ics"}, {"collection", "work"}}, StorageContext{}));
  // The returned path is expanded and has the name filled in, whereas the filesystem type keeps
  // the "~".
  EXPECT_EQ(created["path"], (home / "cal/work.ics").string());
  EXPECT_EQ(created["collection"], "work");
  EXPECT_TRUE(stdfs::is_regular_file(home / "cal/work.ics"));
  // The new collection is an empty file, and the missing directory cal was created on the way to
  // it.
  EXPECT_EQ(stdfs::file_size(home / "cal/work.ics"), 0u);

  // An existing file is left as it is.
  std::ofstream(home / "cal/work.ics") << "keep";
  run(type.create_collection(Args{{"path", "~/cal/%s.ics"}, {"collection", "work"}}, StorageContext{}));
  // Four bytes are the length of "keep"; creating the file anew would have cut it to 0.
  EXPECT_EQ(stdfs::file_size(home / "cal/work.ics"), 4u);

  try {
    // Without a "%s" every collection name would lead to the same file, so a named collection is
    // refused.
    run(type.create_collection(Args{{"path", "~/cal/cal.ics"}, {"collection", "work"}}, StorageContext{}));
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.text(), "Exactly one %s required in path if collection is not null.");
  }
  expect_unsafe_collection_names_refused(type, Args{{"path", "~/cal/%s.ics"}});
  // A refused name must not leave a file outside cal.
  EXPECT_FALSE(stdfs::exists(home / "x.ics"));

  // A null collection takes the path literally.
  Args literal = run(
      type.create_collection(Args{{"path", "~/lit/%s.ics"}, {"collection", nullptr}}, StorageContext{}));
  // With no name to fill in, "%s" stays in the path and becomes part of the file's real name.
  EXPECT_TRUE(stdfs::is_regular_file(home / "lit/%s.ics"));
  EXPECT_TRUE(literal["collection"].is_null());
}

}  // namespace
}  // namespace kithsail::testing
