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

#include <chrono>
#include <csignal>
#include <set>
#include <thread>

#include "e2e/workspace.h"

namespace kithsail::testing {
namespace {

constexpr int kItemsPerSide = 150;

// Pair bob with the one collection "cal": kItemsPerSide new items on each
// side, so that the first sync uploads in both directions. Every write runs
// the hook script "hook", which counts the writes in "count" and acts when
// the count equals the number in "trigger": "kill" kills kithsail,
// "block" makes the hook wait until the file "release" exists.
struct KillableSync : Workspace {
  explicit KillableSync(const std::string& action) {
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
    const std::string hook = "post_hook = \"" + path("hook").string() + "\"\n";
    configure("[storage local]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n" + hook +
              "\n[storage remote]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n" +
              hook + "\n[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [\"cal\"]\n");
    for (int i = 0; i < kItemsPerSide; ++i) {
      write("a/cal/a" + std::to_string(i) + ".ics", event_item("a" + std::to_string(i), "From a"));
      write("b/cal/b" + std::to_string(i) + ".ics", event_item("b" + std::to_string(i), "From b"));
    }
    RunResult r = run({"discover"});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  void trigger_at(int count) const { write("trigger", std::to_string(count) + "\n"); }
  void disarm() const { std::filesystem::remove(path("trigger")); }
  int writes() const { return exists("count") ? std::stoi(read("count")) : 0; }

  // Every UID of both sides, once, and on both sides the same items.
  void expect_complete() const {
    std::vector<std::string> expected;
    for (int i = 0; i < kItemsPerSide; ++i) {
      expected.push_back("a" + std::to_string(i));
      expected.push_back("b" + std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(uids("a/cal"), expected);
    EXPECT_EQ(uids("b/cal"), expected);
    auto a = files("a/cal"), b = files("b/cal");
    std::set<std::string> contents_a, contents_b;
    for (const auto& [name, text] : a) contents_a.insert(text);
    for (const auto& [name, text] : b) contents_b.insert(text);
    EXPECT_EQ(contents_a, contents_b);
  }
};

TEST(Reliability, AKilledSyncIsCompletedByTheNextRun) {
  const int total = 2 * kItemsPerSide;
  // The first write, writes in either direction, and the last write, after
  // which only the status commit was left.
  for (int kill_at : {1, kItemsPerSide / 2, kItemsPerSide + kItemsPerSide / 2, total}) {
    SCOPED_TRACE(kill_at);
    KillableSync w("kill");
    w.trigger_at(kill_at);
    RunResult killed = w.run({"sync"});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(w.writes(), kill_at);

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
