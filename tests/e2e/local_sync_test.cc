// `kithsail sync` of local storages as the files on disk see it: a sync that
// finds nothing to do writes nothing at all (no item file, no single file,
// no status database, no directory entry changes), a changed event rewrites
// only the single file that receives it, and a collection directory removed
// after discovery is created again where it belongs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "e2e/workspace.h"

namespace kithsail::testing {
namespace {

namespace stdfs = std::filesystem;

// What a write would change: inode, size and modification time.
struct Stamp {
  ino_t inode;
  off_t size;
  std::int64_t mtime_ns;
  bool operator==(const Stamp&) const = default;
};

void PrintTo(const Stamp& s, std::ostream* os) {
  *os << "inode " << s.inode << ", size " << s.size << ", mtime " << s.mtime_ns;
}

// Pair bob between the directories "a" (storage local) and "b" (storage
// remote, with `remote_options` added to its section), collection "work".
std::string bob_pair(const std::string& remote_options = "") {
  return "[storage local]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
         "[storage remote]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n" +
         remote_options +
         "\n[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [\"work\"]\n";
}

Stamp stamp_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Every file and directory below the workspace's `dirs`, with its stamp.
std::map<std::string, Stamp> stamps(const Workspace& w, const std::vector<std::string>& dirs) {
  std::map<std::string, Stamp> out;
  for (const std::string& dir : dirs) {
    out[dir] = stamp_of(w.path(dir));
    for (const auto& entry : stdfs::recursive_directory_iterator(w.path(dir)))
      out[stdfs::relative(entry.path(), w.dir().path()).string()] = stamp_of(entry.path());
  }
  return out;
}

// Lets the clock move past the last write, so that a later write shows in
// the modification times even on file systems with coarse timestamps.
void let_the_clock_move() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(LocalSync, ANoOpSyncOfDirectoriesWritesNothing) {
  Workspace w;
  w.configure(
      "[storage local]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
      "[storage remote]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n\n"
      "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [\"work\", \"home\"]\n");
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    w.write(fmt::format("a/work/w{}.ics", n), event_item("w" + n, "Work"));
    w.write(fmt::format("b/home/h{}.ics", n), event_item("h" + n, "Home"));
  }
  ASSERT_EQ(w.run({"discover"}).status, 0);
  RunResult first = w.run({"sync"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(w.files("b/work").size(), 20u);

  const auto before = stamps(w, {"a", "b", "status"});
  ASSERT_TRUE(before.count("status/bob/work.items"));
  let_the_clock_move();
  RunResult noop = w.run({"sync"});
  EXPECT_EQ(noop.status, 0) << noop.err;
  EXPECT_FALSE(contains(noop.err, "Copying")) << noop.err;
  EXPECT_EQ(stamps(w, {"a", "b", "status"}), before);

  // One changed item: only its copy and the collection's status are written.
  w.write("a/work/w3.ics", event_item("w3", "Changed"));
  const auto changed = stamps(w, {"a", "b", "status"});
  let_the_clock_move();
  RunResult one = w.run({"sync"});
  EXPECT_EQ(one.status, 0) << one.err;
  auto after = stamps(w, {"a", "b", "status"});
  std::vector<std::string> written;
  for (const auto& [name, s] : after)
    if (!changed.count(name) || !(changed.at(name) == s)) written.push_back(name);
  EXPECT_EQ(written, (std::vector<std::string>{"b/work", "b/work/w3.ics", "status/bob",
                                               "status/bob/work.items"}));
}

// The network's libraries (libcurl with its TLS and Kerberos chain, libxml2
// with ICU) cost more to load than a small local sync takes: a run that
// never uses the network never loads them. The dynamic loader's own account
// of the files it opens (LD_DEBUG=files) is the witness.
TEST(LocalSync, ALocalSyncLoadsNoNetworkLibrary) {
  Workspace w;
  w.configure(bob_pair());
  w.write("a/work/w1.ics", event_item("w1", "Work"));
  ASSERT_EQ(w.run({"discover"}).status, 0);
  RunResult run = w.run({"sync"}, {}, {{"LD_DEBUG", "files"}});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(w.files("b/work").size(), 1u);
  EXPECT_TRUE(contains(run.err, "libsqlite3")) << "the loader's account is missing";
  for (const char* library : {"libcurl", "libxml2", "libgnutls", "libicu"})
    EXPECT_FALSE(contains(run.err, library)) << library;
}

// Standard error gathers the log lines of a run that is not on a terminal
// and writes them in batches: every line is still there once, in order, and
// a program the run starts (a hook) writes after the lines that came before.
TEST(LocalSync, BatchedLogLinesStayCompleteAndInOrderWithAHooksOutput) {
  Workspace w;
  w.write("hook", "#!/bin/sh\necho \"hook ran for $1\" >&2\n");
  ASSERT_EQ(chmod(w.path("hook").c_str(), 0755), 0);
  w.configure(bob_pair("post_hook = \"" + w.path("hook").string() + "\"\n"));
  constexpr int kItems = 40;
  for (int i = 0; i < kItems; ++i)
    w.write(fmt::format("a/work/w{}.ics", i), event_item(fmt::format("w{}", i), "Work"));
  ASSERT_EQ(w.run({"discover"}).status, 0);
  RunResult run = w.run({"sync"});
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<std::string> lines;
  std::istringstream in(run.err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (int i = 0; i < kItems; ++i)
    EXPECT_EQ(count_of(run.err, fmt::format("Copying (uploading) item w{} to", i)), 1u) << i;
  int hooks = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t at = lines[i].find("with argument=");
    if (lines[i].rfind("Calling post_hook=", 0) != 0 || at == std::string::npos) continue;
    ++hooks;
    const std::string file = lines[i].substr(at + 14);
    ASSERT_LT(i + 1, lines.size()) << run.err;
    EXPECT_EQ(lines[i + 1], "hook ran for " + file) << run.err;
  }
  EXPECT_EQ(hooks, kItems) << run.err;
}

TEST(LocalSync, SingleFilesAreWrittenOnlyWhenTheyReceiveAChange) {
  Workspace w;
  w.configure(
      "[storage local]\ntype = \"singlefile\"\npath = \"a/%s.ics\"\n\n"
      "[storage remote]\ntype = \"singlefile\"\npath = \"b/%s.ics\"\n\n"
      "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [\"from a\"]\n");
  std::string calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kithsail//tests//EN\r\n";
  for (int i = 0; i < 30; ++i)
    calendar += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) +
                "\r\nDTSTART:20240102T100000Z\r\nSUMMARY:Event\r\nEND:VEVENT\r\n";
  w.write("a/cal.ics", calendar + "END:VCALENDAR\r\n");
  w.mkdir("b");
  ASSERT_EQ(w.run({"discover"}).status, 0);
  RunResult first = w.run({"sync"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(count_of(w.read("b/cal.ics"), "BEGIN:VEVENT"), 30u);

  const auto before = stamps(w, {"a", "b", "status"});
  let_the_clock_move();
  RunResult noop = w.run({"sync"});
  EXPECT_EQ(noop.status, 0) << noop.err;
  EXPECT_EQ(stamps(w, {"a", "b", "status"}), before);

  // Another program changes one event of a: b is rewritten once, a never.
  std::string text = w.read("a/cal.ics");
  text.replace(text.find("SUMMARY:Event"), 13, "SUMMARY:Moved");
  w.write("a/cal.ics", text);
  const Stamp a_before = stamp_of(w.path("a/cal.ics"));
  const Stamp b_before = stamp_of(w.path("b/cal.ics"));
  let_the_clock_move();
  RunResult one = w.run({"sync"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(stamp_of(w.path("a/cal.ics")), a_before);
  EXPECT_NE(stamp_of(w.path("b/cal.ics")).inode, b_before.inode);
  EXPECT_EQ(count_of(w.read("b/cal.ics"), "SUMMARY:Moved"), 1u);
}

// Items exported by different programs (other PRODIDs, CALSCALE on one, a
// calendar-wide X- property on another, a repeated entry) go from a
// directory into one file and back: the file carries each once-only
// calendar property once, and the second sync, with nothing changed, copies
// nothing in either direction and writes nothing.
TEST(LocalSync, ADirectoryAndASingleFileAgreeAfterOneSync) {
  Workspace w;
  w.configure(
      "[storage dir]\ntype = \"filesystem\"\npath = \"d\"\nfileext = \".ics\"\n\n"
      "[storage file]\ntype = \"singlefile\"\npath = \"f/%s.ics\"\n\n"
      "[pair p]\na = \"dir\"\nb = \"file\"\ncollections = [\"c\"]\n");
  const std::string event = "BEGIN:VEVENT\r\nUID:{}\r\nDTSTART:20240102T100000Z\r\nSUMMARY:{}\r\nEND:VEVENT\r\n";
  w.write("d/c/one.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//First//EN\r\n" +
                             fmt::format(fmt::runtime(event), "one", "One") + "END:VCALENDAR\r\n");
  w.write("d/c/two.ics", "BEGIN:VCALENDAR\r\nPRODID:-//Second//EN\r\nVERSION:2.0\r\n"
                         "CALSCALE:GREGORIAN\r\nX-WR-TIMEZONE:Europe/Berlin\r\n" +
                             fmt::format(fmt::runtime(event), "two", "Two") + "END:VCALENDAR\r\n");
  w.write("d/c/three.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Third//EN\r\n"
                           "METHOD:PUBLISH\r\n" +
                               fmt::format(fmt::runtime(event), "three", "Three") +
                               fmt::format(fmt::runtime(event), "three", "Three") +
                               "END:VCALENDAR\r\n");
  w.mkdir("f");
  ASSERT_EQ(w.run({"discover"}, std::nullopt, {{"KITHSAIL_ALWAYS_YES", "1"}}).status, 0);
  RunResult first = w.run({"sync"});
  ASSERT_EQ(first.status, 0) << first.err;

  const std::string file = w.read("f/c.ics");
  for (const char* once : {"PRODID:", "VERSION:", "CALSCALE:", "METHOD:"})
    EXPECT_EQ(count_of(file, std::string("\n") + once), 1u) << once << "\n" << file;
  EXPECT_EQ(count_of(file, "UID:three"), 2u) << file;

  const auto before = stamps(w, {"d", "f", "status"});
  let_the_clock_move();
  RunResult second = w.run({"sync"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_FALSE(contains(second.err, "Copying")) << second.err;
  EXPECT_EQ(stamps(w, {"d", "f", "status"}), before);
}

// The collection of one side is removed between discovery and the first
// sync; the sync asks, creates it where discovery found it and fills it.
TEST(LocalSync, AVanishedCollectionIsCreatedAgainWhereItBelongs) {
  for (const std::string side : {"a", "b"}) {
    SCOPED_TRACE(side);
    const std::string full = side == "a" ? "b" : "a";
    Workspace w;
    w.configure(
        "[storage local]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
        "[storage remote]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n\n"
        "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [\"from " + full + "\"]\n");
    w.write(full + "/cal/x.ics", event_item("x", "Kept"));
    w.mkdir(side);
    ASSERT_EQ(w.run({"discover"}).status, 0);
    ASSERT_TRUE(stdfs::is_directory(w.path(side + "/cal")));
    stdfs::remove_all(w.path(side + "/cal"));

    RunResult r = w.run({"sync"}, std::string("y\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "No collection \"cal\" found")) << r.err;
    EXPECT_FALSE(stdfs::exists(w.path(side + "/cal/cal")));
    EXPECT_EQ(w.uids(side + "/cal"), std::vector<std::string>{"x"});
  }
}

TEST(LocalSync, ADamagedStatusFileIsNamedWithItsRemedy) {
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"legacy JSON with bytes that are not UTF-8",
       "{\"w1\": \"\xf8\"}"},
      {"legacy JSON of the wrong shape", "{\"w1\": 5}"},
      {"neither JSON nor a database", "{ this is not what kithsail wrote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.configure(bob_pair());
    w.write("a/work/w1.ics", event_item("w1", "Work"));
    w.mkdir("b/work");
    ASSERT_EQ(w.run({"discover"}).status, 0);
    w.write("status/bob/work.items", c.content);

    RunResult r = w.run({"sync"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "The status file")) << r.err;
    EXPECT_TRUE(contains(r.err, "status/bob/work.items")) << r.err;
    EXPECT_TRUE(contains(r.err, "Move it aside")) << r.err;
    EXPECT_FALSE(contains(r.err, "Unknown error")) << r.err;

    // The remedy works: the next sync starts afresh and loses nothing.
    stdfs::rename(w.path("status/bob/work.items"), w.path("status/bob/work.items.damaged"));
    RunResult again = w.run({"sync"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(w.uids("b/work"), (std::vector<std::string>{"w1"}));
  }
}

}  // namespace
}  // namespace kithsail::testing
