// The job commands as a user meets them: which collections `sync` selects,
// how failures of preparation and of single jobs end a run, what `metasync`,
// `discover` and `repair` report and leave behind, the pair's partial_sync
// checks, and the bundled example synchronised as the README promises.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "e2e/workspace.h"
#include "support/http_server.h"

namespace kithsail::testing {
namespace {

// Both paths are relative, which puts the sides in a/ and b/ of the workspace. The closing blank
// line lets a pair section follow directly.
const std::string kStorages =
    "[storage local]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
    "[storage remote]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n\n";

// Pair bob: collections work and home of local (a/) and remote (b/), one
// new item in each collection of a, discovered (b's collections created).
struct Bob : Workspace {
  // The pair options are appended right behind the collections line and so belong to [pair bob];
  // they must be complete lines ending in a line break. Replacement storages must still define
  // local and remote.
  explicit Bob(const std::string& pair_options = "", const std::string& storages = kStorages) {
    configure(storages + "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [\"work\", \"home\"]\n" +
              pair_options);
    write("a/work/w1.ics", event_item("w1", "Work one"));
    write("a/home/h1.ics", event_item("h1", "Home one"));
    mkdir("b");
    RunResult r = run({"discover"});
    // An ASSERT macro returns from its function, which a constructor does not allow, so a failed
    // discovery is recorded here and the test body still runs.
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

TEST(Commands, SyncWithoutPairsDoesNothing) {
  Workspace w;
  w.configure("");
  RunResult r = w.run({"sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // With no pair to work on, not even the status directory may appear.
  EXPECT_FALSE(w.exists("status"));
}

TEST(Commands, SyncSelectsCollectionsByArgument) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::set<std::string> synced;
    std::string message;
  };
  // Naming a collection narrows its pair whichever comes first: "bob" with "bob/work" synchronises
  // work alone. "bob/" with nothing behind the slash means the whole pair. An unknown pair or
  // collection stops the run before anything is copied, even when a valid pair precedes it.
  const std::vector<Case> cases = {
      {{}, 0, {"work", "home"}, ""},
      {{"bob", "bob/work"}, 0, {"work"}, ""},
      {{"bob/work", "bob"}, 0, {"work"}, ""},
      {{"bob/"}, 0, {"work", "home"}, ""},
      {{"bob", "nosuch"},
       1,
       {},
       "Pair nosuch does not exist. Please check your configuration file and make sure you've "
       "typed the pair name correctly\n"},
      {{"bob/nosuch"},
       1,
       {},
       "Pair bob: Collection \"nosuch\" not found. These are the configured collections:\n"
       "['work', 'home']\n"},
      {{"bob/work/x"}, 1, {}, "KITHSAIL_ERROR: InvalidValueError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Each case needs its own workspace, because the files and the status left by one sync would
    // change the counts of the next.
    Bob w;
    std::vector<std::string> args = {"sync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = w.run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    for (const std::string collection : {"work", "home"}) {
      bool synced = c.synced.count(collection) > 0;
      EXPECT_EQ(contains(r.err, "Syncing bob/" + collection + "\n"), synced) << r.err;
      // Discovery left b's collections empty and a holds one item in each, so a selected
      // collection ends with exactly one file and an unselected one with none.
      EXPECT_EQ(w.files("b/" + collection).size(), synced ? 1u : 0u) << collection;
    }
  }
}

TEST(Commands, SyncBeforeDiscoverAsksForDiscovery) {
  Workspace w;
  // Even collections = null, which names nothing to look for, has to be discovered before the
  // first sync.
  w.configure(kStorages + "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = null\n");
  RunResult r = w.run({"sync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Please run `kithsail discover bob`  before synchronization.")) << r.err;
}

TEST(Commands, TheFirstFailingJobEndsTheRunAndTheOthersReportNothing) {
  Bob w;
  // This first sync brings both sides level and records them. The edits below are then changes
  // against a known state, and differing edits of w1 become a conflict.
  ASSERT_EQ(w.run({"sync"}).status, 0);
  // work: one item changed on both sides; home: a new item waiting.
  w.write("a/work/w1.ics", event_item("w1", "Changed on a"));
  // The file's name on side b is looked up, not assumed, so that the write below replaces the
  // copied item instead of adding a second one.
  auto b_work = w.files("b/work");
  ASSERT_EQ(b_work.size(), 1u);
  w.write("b/work/" + b_work.begin()->first, event_item("w1", "Changed on b"));
  w.write("a/work/w2.ics", event_item("w2", "Work two"));
  w.write("a/home/h2.ics", event_item("h2", "Home two"));

  RunResult r = w.run({"sync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "bob/work: One item changed on both sides.")) << r.err;
  EXPECT_TRUE(contains(r.err, "Item ID: w1\n")) << r.err;
  // The conflict does not stop the rest of the collection...
  EXPECT_EQ(w.files("b/work").size(), 2u);
  // ...but the job fails, and the job still to come is cancelled unreported.
  EXPECT_FALSE(contains(r.err, "bob/home")) << r.err;
  // The one file is h1 from the first sync; h2 was not copied.
  EXPECT_EQ(w.files("b/home").size(), 1u);
}

// With --keep-going a failing collection (and a pair that cannot even be
// prepared) stops nothing else: every collection is attempted, the failed
// ones are named at the end and the exit status is 1.
TEST(Commands, KeepGoingAttemptsEveryCollection) {
  for (const std::string command : {"sync", "metasync"}) {
    SCOPED_TRACE(command);
    // The metadata option gives metasync something to do, so both commands can run against the
    // same prepared conflicts.
    Bob w("metadata = [\"color\"]\n");
    ASSERT_EQ(w.run({"sync"}).status, 0);
    // work: a conflict of items and of metadata; home: a new item and colour.
    w.write("a/work/w1.ics", event_item("w1", "Changed on a"));
    auto b_work = w.files("b/work");
    ASSERT_EQ(b_work.size(), 1u);
    w.write("b/work/" + b_work.begin()->first, event_item("w1", "Changed on b"));
    w.write("a/work/color", "red");
    w.write("b/work/color", "green");
    w.write("a/home/h2.ics", event_item("h2", "Home two"));
    w.write("a/home/color", "blue");

    // The failing collection and the unknown pair both stand before bob/home, so home is reached
    // only if neither of them stops the run.
    RunResult r = w.run({command, "--keep-going", "bob/work", "nosuch", "bob/home"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "bob/work: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "Pair nosuch does not exist.")) << r.err;
    // sync prepares every pair first; metasync goes pair by pair.
    const std::string failed =
        command == "sync" ? "['nosuch', 'bob/work']" : "['bob/work', 'nosuch']";
    // The unknown pair counts as one failure beside bob/work, and bob/home is the third of the
    // three attempted.
    EXPECT_TRUE(contains(r.err, "2 of 3 collections failed: " + failed + "\n")) << r.err;
    if (command == "sync") {
      EXPECT_TRUE(contains(r.err, "Syncing bob/home\n")) << r.err;
      // One file is h1 from the first sync, the other the new h2.
      EXPECT_EQ(w.files("b/home").size(), 2u);
    } else {
      EXPECT_TRUE(contains(r.err, "Metasyncing bob/home\n")) << r.err;
      EXPECT_EQ(w.read("b/home/color"), "blue");
    }

    // Without it the first failure ends the run and names nothing else.
    RunResult stop = w.run({command, "nosuch", "bob/home"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_FALSE(contains(stop.err, "collections failed")) << stop.err;
    // The shortened text matches both "Syncing bob/home" and "Metasyncing bob/home".
    EXPECT_FALSE(contains(stop.err, "ing bob/home")) << stop.err;
  }
}

TEST(Commands, AnEmptiedSideIsDeletedOnTheOtherOnlyWithForceDelete) {
  Bob w;
  // The item has to be recorded as synchronised first; otherwise its absence from a would look
  // like a new item on b and not like a deletion.
  ASSERT_EQ(w.run({"sync", "bob/work"}).status, 0);
  // w1 is the only item of the collection, so removing it empties the side completely and brings
  // the guard into play.
  std::filesystem::remove(w.path("a/work/w1.ics"));

  RunResult guarded = w.run({"sync", "bob/work"});
  EXPECT_EQ(guarded.status, 1);
  EXPECT_TRUE(contains(guarded.err, "bob/work: Storage \"local/work\" was completely emptied."))
      << guarded.err;
  // The refused run must leave the other side's copy in place, which also gives the forced run
  // something to delete.
  EXPECT_EQ(w.files("b/work").size(), 1u);

  RunResult forced = w.run({"sync", "--force-delete", "bob/work"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(w.files("b/work").empty());
}

TEST(Commands, MetasyncWritesTheStatusOfSucceededCollectionsOnly) {
  Bob w("metadata = [\"color\"]\n");
  // Only side a has a colour for work, so it can be copied to b without a conflict.
  w.write("a/work/color", "red");
  w.write("a/home/color", "blue");
  w.write("b/home/color", "green");  // differs on both sides: a conflict
  RunResult r = w.run({"metasync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Metasyncing bob/work\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "bob/home: The metadata \"color\" differs between both sides"))
      << r.err;
  EXPECT_EQ(w.read("b/work/color"), "red");
  EXPECT_EQ(w.read("status/bob/work.metadata"), "{\"color\": \"red\"}");
  // The conflicting collection gets no status file, so no colour is recorded as agreed between its
  // sides.
  EXPECT_FALSE(w.exists("status/bob/home.metadata"));
}

// A colour the server refuses, in six digits and again with full opacity,
// is reported with the collection, the key and the server's own reason.
TEST(Commands, AMetadataValueTheServerRefusesIsReportedInItsWords) {
  HttpServer server;
  // Every request except PROPPATCH gets the same answer, a collection without any colour property.
  // That is enough for discovery to succeed, and it makes the local colour a new value that has to
  // be written to the server.
  server.fallback([](const HttpServer::Request& r) {
    if (r.method == "PROPPATCH")
      return HttpServer::Response(400, "Bad color format (should be '#XXXXXXXX').",
                                  {{"Content-Type", "text/plain"}});
    return HttpServer::Response(
        207,
        "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/cal/</d:href><d:propstat>"
        "<d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
        "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>",
        {{"Content-Type", "application/xml"}});
  });
  Workspace w;
  w.configure("[storage local]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
              "[storage remote]\ntype = \"caldav\"\nurl = \"" +
              server.url("/cal/") +
              "\"\n\n[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = null\n"
              "metadata = [\"color\"]\n");
  w.write("a/color", "#ff8000");
  ASSERT_EQ(w.run({"discover"}).status, 0);
  RunResult r = w.run({"metasync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Could not write the metadata \"color\" to remote: the server "
                              "refused it (400 Bad Request: Bad color format (should be "
                              "'#XXXXXXXX').)"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "Unknown error")) << r.err;
  // Gathers the colour of each PROPPATCH in the order of arrival, which shows what was tried and
  // how often: "#ff8000" first, then the same colour with "ff" added for the opacity. Two entries
  // mean that there was no third attempt.
  std::vector<std::string> colours;
  for (const auto& request : server.requests()) {
    if (request.method != "PROPPATCH") continue;
    std::smatch colour;
    if (std::regex_search(request.body, colour, std::regex("#[0-9A-Fa-f]+")))
      colours.push_back(colour.str());
  }
  ASSERT_EQ(colours.size(), 2u);
  EXPECT_EQ(colours[0], "#ff8000");
  // The added digits may be in either case, as both spell the same value.
  EXPECT_TRUE(colours[1] == "#ff8000ff" || colours[1] == "#ff8000FF") << colours[1];
}

TEST(Commands, DiscoverSavesAndNamesTheCollections) {
  Workspace w;
  w.configure(kStorages +
              "[storage whole_a]\ntype = \"filesystem\"\npath = \"x\"\nfileext = \".ics\"\n\n"
              "[storage whole_b]\ntype = \"filesystem\"\npath = \"y\"\nfileext = \".ics\"\n\n"
              "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [\"work\", \"home\"]\n\n"
              "[pair solo]\na = \"whole_a\"\nb = \"whole_b\"\ncollections = null\n");
  w.mkdir("a/work");
  w.mkdir("a/home");
  // Only the directory b exists beforehand; its collections work and home are left for discover to
  // create.
  w.mkdir("b");
  RunResult r = w.run({"discover"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Saved for bob: collections = [\"work\", \"home\"]\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Saved for solo: collections = null\n")) << r.err;
  EXPECT_TRUE(w.exists("status/bob.collections"));
  EXPECT_TRUE(w.exists("b/home"));
  EXPECT_TRUE(w.exists("y"));
  EXPECT_TRUE(contains(r.err, "\nlocal:\n  - \"")) << r.err;

  // --no-list drops the listing of each storage's collections, but the line about what was saved
  // stays.
  RunResult quiet = w.run({"discover", "--no-list", "bob"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_FALSE(contains(quiet.err, "local:")) << quiet.err;
  EXPECT_TRUE(contains(quiet.err, "Saved for bob:")) << quiet.err;

  // Pairs are handled in the order given: bob is saved before the unknown name ends the run, and
  // solo behind it is not reached.
  RunResult unknown = w.run({"discover", "bob", "nosuch", "solo"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(contains(unknown.err, "Saved for bob:")) << unknown.err;
  EXPECT_TRUE(contains(unknown.err, "Pair nosuch does not exist.")) << unknown.err;
  EXPECT_FALSE(contains(unknown.err, "Saved for solo:")) << unknown.err;
}

TEST(Commands, PartialSyncNeedsAReadOnlySideAndAKnownValue) {
  const std::string read_only_b =
      "[storage local]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
      "[storage remote]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n"
      "read_only = \"no\"\n\n";
  struct Case {
    std::string partial_sync;
    std::string storages;
    int status;
    std::string message;
  };
  // The first row has no read-only side, and the second differs from the accepted value only in
  // its capital letter, so the value is compared with regard to case.
  const std::vector<Case> cases = {
      {"\"ignore\"", kStorages, 1,
       "`partial_sync` is only effective if one storage is read-only. Use `read_only = true` in "
       "exactly one storage section.\n"},
      {"\"Ignore\"", read_only_b, 1, "Invalid value for `partial_sync`.\n"},
      // A non-empty text counts as true: b is read-only and keeps nothing.
      {"\"ignore\"", read_only_b, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partial_sync + " " + c.storages);
    // Bob's constructor expects discover to succeed with these same options, so the bad settings
    // may be reported only by the sync that follows.
    Bob w("partial_sync = " + c.partial_sync + "\n", c.storages);
    RunResult r = w.run({"sync", "bob/work"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    // Empty in every row, but for different reasons: the first two runs fail before copying, while
    // the third succeeds and leaves out the item that the read-only side lacks.
    EXPECT_TRUE(w.files("b/work").empty());
  }
}

TEST(Commands, RepairAsksFirstAndFixesTheUidsOfOneCollection) {
  Workspace w;
  w.configure(kStorages);
  // One item without a UID and two sharing one cover both defects that repair has to remove.
  w.write("a/work/none.ics", event_item("", "Without UID"));
  w.write("a/work/one.ics", event_item("same", "First"));
  w.write("a/work/two.ics", event_item("same", "Second"));
  // The names and contents before any repair; the runs that are declined or fail must leave the
  // collection equal to this.
  const auto before = w.files("a/work");
  const std::string question = "Do you want to continue? [y/N]: ";

  RunResult declined = w.run({"repair", "local/work"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_TRUE(contains(declined.err, "This operation will take a very long time.")) << declined.err;
  EXPECT_TRUE(declined.err.ends_with(question)) << declined.err;
  EXPECT_EQ(w.files("a/work"), before);

  // The question is answered with yes, so the failure comes from the lookup of the collection and
  // not from a refusal.
  RunResult missing = w.run({"repair", "local/nosuch"}, "y\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.err, "Couldn't find collection nosuch for storage local.\n"))
      << missing.err;

  // Two slashes end in the general error line here, whereas sync reports the same kind of argument
  // as an InvalidValueError.
  RunResult two_slashes = w.run({"repair", "local/work/x"}, "y\n");
  EXPECT_EQ(two_slashes.status, 1);
  EXPECT_TRUE(contains(two_slashes.err, "Unknown error occurred: ")) << two_slashes.err;
  EXPECT_EQ(w.files("a/work"), before);

  RunResult repaired = w.run({"repair", "local/work"}, "y\n");
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_TRUE(contains(repaired.err, "Repairing local/work\n")) << repaired.err;
  std::vector<std::string> uids = w.uids("a/work");
  ASSERT_EQ(uids.size(), 3u);
  // Three items with three different UIDs mean that the shared one was replaced in at least one of
  // them. The check below rules out that an empty UID is one of the three.
  EXPECT_EQ(std::set<std::string>(uids.begin(), uids.end()).size(), 3u);
  EXPECT_EQ(std::count(uids.begin(), uids.end(), ""), 0);
}

// The README's promise: the bundled example, discovered and synchronised,
// ends with both sides of every pair holding everything.
TEST(Commands, TheBundledExampleSynchronisesBothWays) {
  Workspace w;
  std::filesystem::copy(std::string(KITHSAIL_SOURCE_DIR) + "/example", w.dir().path(),
                        std::filesystem::copy_options::recursive);
  // The copy takes along any status that an earlier use of the example left in its directory, and
  // the sync would then compare against that instead of starting afresh.
  std::filesystem::remove_all(w.path("status"));

  RunResult discover = w.run({"discover"});
  ASSERT_EQ(discover.status, 0) << discover.err;
  RunResult sync = w.run({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;

  for (const std::string collection : {"calendars/work", "calendars/home", "calendars/travel",
                                       "contacts/friends"}) {
    SCOPED_TRACE(collection);
    // Two empty lists would also be equal, so the comparison below proves something only if the
    // collection holds items.
    EXPECT_FALSE(w.uids(collection).empty());
    EXPECT_EQ(w.uids(collection), w.uids("backup/" + collection));
  }
  EXPECT_EQ(w.uids("calendars/home").size(), 3u);
  EXPECT_EQ(w.files("backup/holidays").size(), 3u);

  // A second run right after the first must find both sides level. Any "Copying" would mean that
  // the recorded status does not match what was just written.
  RunResult again = w.run({"sync"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(contains(again.err, "Copying")) << again.err;
}

}  // namespace
}  // namespace kithsail::testing
