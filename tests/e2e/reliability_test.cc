// `kithsail sync` when things go wrong between processes: a sync killed at
// any moment (SIGKILL while items are being uploaded, or after the last
// upload just before its status is committed) is completed by the next run
// with nothing lost and nothing duplicated on either side; and a second sync
// of a collection whose status another sync holds fails clearly after the
// busy timeout and changes nothing.
//
// The moments are chosen deterministically through the filesystem storage's
// post_hook, a program run after every item written: the hook counts the
// writes and kills its parent, the kithsail process, at the chosen count.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/workspace.h"
#include "support/servers.h"

namespace kithsail::testing {
namespace {

constexpr int kItemsPerSide = 150;

// Pair bob with the collections `collections` (the one collection "cal"
// unless given): kItemsPerSide new items on each side of each, so that the
// first sync uploads in both directions. Unless `action` is empty, every
// write runs the hook script "hook", which counts the writes in "count" and
// acts when the count equals the number in "trigger": "kill" kills
// kithsail, "block" makes the hook wait until the file "release" exists.
struct KillableSync : Workspace {
  // `remote`: the section of storage "remote", a second directory unless
  // given; a remote without collection "cal" must hold it already.
  explicit KillableSync(const std::string& action, std::optional<std::string> remote = {},
                        std::vector<std::string> collections = {"cal"})
      : collections_(std::move(collections)) {
    write("hook",
          "#!/bin/sh\n"
          "dir=" + dir().str() + "\n"
          "n=0; t=\n"
          "[ -e \"$dir/count\" ] && read n < \"$dir/count\"\n"
          "n=$((n + 1)); echo $n > \"$dir/count\"\n"
          "[ -e \"$dir/trigger\" ] && read t < \"$dir/trigger\"\n"
          "[ \"$n\" = \"$t\" ] || exit 0\n" +
          (action == "kill" ? std::string("kill -KILL $PPID\n")
                            : std::string("touch \"$dir/blocked\"\n"
                                          "i=0\n"
                                          "while [ ! -e \"$dir/release\" ] && [ $i -lt 1200 ]; do\n"
                                          "  sleep 0.05; i=$((i + 1))\n"
                                          "done\n")));
    chmod(path("hook").c_str(), 0755);
    const std::string hook =
        action.empty() ? "" : "post_hook = \"" + path("hook").string() + "\"\n";
    configure("[storage local]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n" + hook +
              "\n[storage remote]\n" +
              remote.value_or("type = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n" + hook) +
              "\n[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [" + names() +
              "]\n");
    for (const std::string& c : collections_)
      for (int i = 0; i < kItemsPerSide; ++i) {
        write("a/" + c + "/a" + std::to_string(i) + ".ics",
              event_item("a" + std::to_string(i), "From a"));
        if (!remote)
          write("b/" + c + "/b" + std::to_string(i) + ".ics",
                event_item("b" + std::to_string(i), "From b"));
      }
    RunResult r = run({"discover"});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  void trigger_at(int count) const { write("trigger", std::to_string(count) + "\n"); }
  void disarm() const { std::filesystem::remove(path("trigger")); }
  int writes() const { return exists("count") ? std::stoi(read("count")) : 0; }

  // In every collection, every UID of both sides, once, and on both sides
  // the same items.
  void expect_complete() const {
    for (const std::string& c : collections_) {
      SCOPED_TRACE(c);
      expect_complete(path("b/" + c), true, c);
    }
  }
  // The same, with the remote side's items in the directory `remote`;
  // a server may store an item in other bytes (`same_bytes` false), so
  // then the items are compared by UID and summary.
  void expect_complete(const std::filesystem::path& remote, bool same_bytes,
                       const std::string& collection = "cal") const {
    std::vector<std::string> expected;
    for (int i = 0; i < kItemsPerSide; ++i) {
      expected.push_back("a" + std::to_string(i));
      expected.push_back("b" + std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(uids("a/" + collection), expected);
    std::vector<std::string> remote_uids;
    std::set<std::string> contents_a, contents_b;
    auto key = [same_bytes](const std::string& text) {
      if (same_bytes) return text;
      const size_t at = text.find("SUMMARY:");
      return uid_of(text) + " " + text.substr(at, text.find_first_of("\r\n", at) - at);
    };
    for (const auto& [name, text] : files("a/" + collection)) contents_a.insert(key(text));
    for (const auto& entry : std::filesystem::directory_iterator(remote)) {
      if (entry.path().extension() != ".ics") continue;
      std::ifstream f(entry.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      remote_uids.push_back(uid_of(text));
      contents_b.insert(key(text));
    }
    std::sort(remote_uids.begin(), remote_uids.end());
    EXPECT_EQ(remote_uids, expected);
    EXPECT_EQ(contents_a, contents_b);
  }

  // The collections as the configuration lists them: "cal", "home".
  std::string names() const {
    std::string out;
    for (const std::string& c : collections_) out += (out.empty() ? "\"" : ", \"") + c + "\"";
    return out;
  }

  std::vector<std::string> collections_;
};

// Killed at a write of one collection, or (several collections in one run,
// whose status commits wait for one durability barrier together) after
// some collections finished and before or while the next one writes: the
// run loses nothing, and the next run writes only what was not written and
// records the rest as it finds it.
TEST(Reliability, AKilledSyncIsCompletedByTheNextRun) {
  const int per_collection = 2 * kItemsPerSide;
  struct Case {
    std::vector<std::string> collections;
    int kill_at;
  };
  const std::vector<std::string> one = {"cal"}, three = {"cal", "home", "work"};
  // The first write, writes in either direction, and the last write, after
  // which only the status commit was left; then the first write after one
  // collection finished, and one in the middle of the third.
  for (const Case& c : {Case{one, 1}, Case{one, kItemsPerSide / 2},
                        Case{one, kItemsPerSide + kItemsPerSide / 2}, Case{one, per_collection},
                        Case{three, per_collection + 1},
                        Case{three, 2 * per_collection + kItemsPerSide}}) {
    SCOPED_TRACE(::testing::Message() << c.collections.size() << " collections, killed at write "
                                      << c.kill_at);
    const int total = static_cast<int>(c.collections.size()) * per_collection;
    KillableSync w("kill", std::nullopt, c.collections);
    w.trigger_at(c.kill_at);
    RunResult killed = w.run({"sync"});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(w.writes(), c.kill_at);

    w.disarm();
    RunResult second = w.run({"sync"});
    EXPECT_EQ(second.status, 0) << second.err;
    // Only what the killed run had not written is written now.
    EXPECT_EQ(w.writes(), total);
    w.expect_complete();

    RunResult third = w.run({"sync"});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(w.writes(), total);
    EXPECT_FALSE(contains(third.err, "Copying")) << third.err;
    EXPECT_FALSE(contains(third.err, "conflict resolution")) << third.err;
  }
}

// A collection that fails after others finished in the same run ends the
// run, and the finished collections' statuses are committed all the same:
// the next run of one of them has nothing to do and nothing to recognise.
// Without hooks the local syncs never wait, so the collections run one
// after another and the last fails after the others finished; every write
// is one "Copying" line.
TEST(Reliability, AFailedCollectionKeepsTheOthersCommitted) {
  auto copies = [](const std::string& err) {
    int n = 0;
    for (size_t at = err.find("Copying ("); at != std::string::npos;
         at = err.find("Copying (", at + 1))
      ++n;
    return n;
  };
  KillableSync w("", std::nullopt, {"cal", "home", "work"});
  // Two items of one UID in the last collection: its sync fails before it
  // writes anything.
  w.write("a/work/twin.ics", event_item("a0", "A twin"));
  RunResult run = w.run({"sync"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "bob/work")) << run.err;
  EXPECT_EQ(copies(run.err), 2 * 2 * kItemsPerSide);

  for (const char* done : {"bob/cal", "bob/home"}) {
    SCOPED_TRACE(done);
    RunResult again = w.run({"sync", done});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(contains(again.err, "Copying")) << again.err;
    EXPECT_FALSE(contains(again.err, "conflict resolution")) << again.err;
  }
}

// The same against a CalDAV server, where the uploads of a sync overlap:
// the kill comes at a local write while uploads to the server are still in
// flight, and the next run finishes the work without duplicating anything
// on the server.
TEST(Reliability, AKilledSyncWithUploadsInFlightIsCompletedByTheNextRun) {
  for (int kill_at : {1, kItemsPerSide / 2}) {
    SCOPED_TRACE(kill_at);
    Radicale server;
    auto made = curl({"-u", "user:pw", "-X", "MKCALENDAR", server.url("/user/cal/")});
    ASSERT_EQ(made.status, 201);
    // The server's items, written straight into its storage.
    const std::filesystem::path stored =
        server.dir().path() / "collections" / "collection-root" / "user" / "cal";
    for (int i = 0; i < kItemsPerSide; ++i) {
      std::ofstream f(stored / ("b" + std::to_string(i) + ".ics"), std::ios::binary);
      f << event_item("b" + std::to_string(i), "From b");
    }
    // Every download is written locally after the uploads were started.
    KillableSync w("kill", "type = \"caldav\"\nurl = \"" + server.user_url() +
                               "\"\nusername = \"user\"\npassword = \"pw\"\n");
    w.trigger_at(kill_at);
    RunResult killed = w.run({"sync"});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_TRUE(contains(killed.err, "Copying (uploading) item a")) << killed.err;

    // The server finishes the uploads it had received whole when the
    // client died; the next run is started once it has (one started
    // earlier may find an item arriving after its listing, and report it).
    auto stored_items = [&] {
      int n = 0;
      for (const auto& entry : std::filesystem::directory_iterator(stored))
        n += entry.path().extension() == ".ics";
      return n;
    };
    for (int last = -1, i = 0; i < 60 && stored_items() != last; ++i) {
      last = stored_items();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    w.disarm();
    RunResult second = w.run({"sync"});
    EXPECT_EQ(second.status, 0) << second.err.substr(second.err.size() > 2000 ? second.err.size() - 2000 : 0);
    EXPECT_EQ(w.writes(), kItemsPerSide);
    w.expect_complete(stored, false);

    RunResult third = w.run({"sync"});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_FALSE(contains(third.err, "Copying")) << third.err;
  }
}

TEST(Reliability, ASecondSyncOfABusyCollectionFailsAndChangesNothing) {
  KillableSync w("block");
  w.trigger_at(1);
  RunResult first;
  std::thread holder([&] { first = w.run({"sync"}); });
  // Bounded wait for the first sync to block inside its transaction.
  for (int i = 0; i < 600 && !w.exists("blocked"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!w.exists("blocked")) {
    w.write("release", "");
    holder.join();
    FAIL() << "the first sync never reached its first write: " << first.err;
  }
  const auto a_before = w.files("a/cal"), b_before = w.files("b/cal");

  RunResult second = w.run({"sync"});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(contains(second.err, "bob/cal")) << second.err;
  EXPECT_TRUE(contains(second.err, "locked by another process")) << second.err;
  EXPECT_EQ(w.files("a/cal"), a_before);
  EXPECT_EQ(w.files("b/cal"), b_before);
  EXPECT_EQ(w.writes(), 1);

  w.write("release", "");
  holder.join();
  EXPECT_EQ(first.status, 0) << first.err;
  w.expect_complete();
}

}  // namespace
}  // namespace kithsail::testing
