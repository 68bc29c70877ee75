// `kithsail sync` interrupted by SIGINT or SIGTERM at known points: while a
// fetch command runs, while a subscription is being listed, between uploads
// and inside a merge command. Each run ends silently with status 1, leaves no
// temporary file in the storages or the status directory, no conflict
// directory and no program behind, and the next run completes the sync.
//
// The run is held at each point by a program or a server that waits: the
// test waits until it is there, sends the signal, and then lets it go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "e2e/workspace.h"
#include "support/http_server.h"

namespace kithsail::testing {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  return wait_until(condition, limit);
}

// `kithsail -c config sync` started in the background in workspace `w`, with
// its output in the file "stderr" beside the storages and its temporary
// files in "tmp".
class BackgroundSync {
 public:
  explicit BackgroundSync(const Workspace& w)
      : w_(w),
        run_(w.options_for({"sync"}, {{"TMPDIR", w.path("tmp").string()}}),
             w.path("stderr").string()) {}

  void signal(int signo) const { run_.signal(signo); }

  // The exit status (128 + signal number when a signal ended it); -1 when
  // it hung (it is then killed after a generous limit).
  int wait() { return run_.wait(30s); }
  std::string errors() const { return w_.read("stderr"); }

 private:
  const Workspace& w_;
  BackgroundRun run_;
};

// Pair bob between the filesystem storages "a" and "b" with the collection
// "cal" (or an http subscription as side a); writes the programs the points
// use: "hold" (marks "held" with its pid, then waits for "release").
struct InterruptWorkspace : Workspace {
  InterruptWorkspace() {
    mkdir("tmp");
    write("hold",
          "#!/bin/sh\n"
          "dir=" + dir().str() + "\n"
          "echo $$ > \"$dir/held\"\n"
          "i=0\n"
          "while [ ! -e \"$dir/release\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n");
    chmod(path("hold").c_str(), 0755);
  }

  void make_executable(const std::string& rel) const { chmod(path(rel).c_str(), 0755); }

  // Every file in the storages "a" and "b" is an item or metadata file of
  // the collection, every file of the status directory a status file, and
  // the directory for temporary files is empty.
  void expect_clean() const {
    const std::regex item(R"([A-Za-z0-9_.@-]+\.ics)");
    for (const char* side : {"a/cal", "b/cal", "cal"})
      for (const auto& [name, text] : files(side))
        EXPECT_TRUE(std::regex_match(name, item)) << side << "/" << name;
    const std::regex status(R"([A-Za-z0-9_]+(\.[a-z]+)?)");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path("status"))) {
      if (entry.is_regular_file()) {
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(), status)) << entry.path();
      }
    }
    EXPECT_TRUE(std::filesystem::is_empty(path("tmp")));
  }

  // The program that marked "held" has ended and been reaped.
  void expect_program_gone() const {
    if (!exists("held")) return;
    pid_t pid = std::atoi(read("held").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0; }, 5s)) << "program " << pid;
  }
};

std::string filesystem_storage(const std::string& name, const std::string& path,
                               const std::string& extra = "") {
  return "[storage " + name + "]\ntype = \"filesystem\"\npath = \"" + path +
         "\"\nfileext = \".ics\"\n" + extra + "\n";
}

constexpr int kItems = 20;

void write_items(const Workspace& w, const std::string& dir, const std::string& prefix) {
  for (int i = 0; i < kItems; ++i)
    w.write(dir + "/" + prefix + std::to_string(i) + ".ics",
            event_item(prefix + std::to_string(i), "From " + prefix));
}

void expect_same_items(const Workspace& w) {
  EXPECT_EQ(w.uids("a/cal"), w.uids("b/cal"));
  std::set<std::string> a, b;
  for (const auto& [name, text] : w.files("a/cal")) a.insert(text);
  for (const auto& [name, text] : w.files("b/cal")) b.insert(text);
  EXPECT_EQ(a, b);
}

struct Point {
  const char* name;
  int signo;
};

class Interrupt : public ::testing::TestWithParam<Point> {};

// Sends the signal once `held` holds, lets the holder go, and checks the
// interrupted run's end and what it left.
void interrupt_when(InterruptWorkspace& w, const std::function<bool()>& held, int signo) {
  BackgroundSync run(w);
  ASSERT_TRUE(wait_for(held)) << run.errors();
  run.signal(signo);
  std::this_thread::sleep_for(100ms);
  w.write("release", "");
  EXPECT_EQ(run.wait(), 1) << run.errors();
  EXPECT_EQ(w.read("stderr").find("error"), std::string::npos) << run.errors();
  w.expect_program_gone();
  w.expect_clean();
  std::filesystem::remove(w.path("release"));
  std::filesystem::remove(w.path("held"));
}

TEST_P(Interrupt, UnwindsAndTheNextRunConverges) {
  const Point point = GetParam();
  InterruptWorkspace w;
  std::optional<HttpServer> server;
  std::string point_name = point.name;

  if (point_name == "fetch") {
    // A fetch command of side b's file extension holds the run when armed.
    w.write("fetch", "#!/bin/sh\n[ -e " + w.path("arm").string() + " ] && " +
                         w.path("hold").string() + "\necho .ics\n");
    w.make_executable("fetch");
    w.configure(filesystem_storage("local", "a") + "[storage remote]\ntype = \"filesystem\"\n"
                "path = \"b\"\nfileext.fetch = [\"command\", \"" + w.path("fetch").string() +
                "\"]\n\n[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [\"cal\"]\n");
  } else if (point_name == "listing") {
    // Side a is a subscription whose first answer is held back.
    server.emplace();
    std::string feed = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:feed1\r\n"
                       "SUMMARY:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    w.write("feed", feed);
    server->route("/feed.ics", HttpServer::Response(200, feed));
    w.configure("[storage feed]\ntype = \"http\"\nurl = \"" + server->url("/feed.ics") + "\"\n\n" +
                filesystem_storage("local", "cal") +
                "[pair bob]\na = \"feed\"\nb = \"local\"\ncollections = null\n");
    w.mkdir("cal");
  } else if (point_name == "uploads") {
    // The hook after every written item holds the run at the fifth.
    w.write("hook", "#!/bin/sh\nn=0\n[ -e " + w.path("count").string() + " ] && read n < " +
                        w.path("count").string() + "\nn=$((n + 1)); echo $n > " +
                        w.path("count").string() + "\n[ $n = 5 ] && [ -e " +
                        w.path("arm").string() + " ] && exec " + w.path("hold").string() +
                        "\nexit 0\n");
    w.make_executable("hook");
    std::string hook = "post_hook = \"" + w.path("hook").string() + "\"\n";
    w.configure(filesystem_storage("local", "a", hook) + filesystem_storage("remote", "b", hook) +
                "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [\"cal\"]\n");
  } else {
    // A merge command that holds the run, for a conflict made after a
    // first complete sync.
    w.write("merge", "#!/bin/sh\n[ -e " + w.path("arm").string() + " ] && " +
                         w.path("hold").string() + "\ncp \"$1\" \"$2\"\n");
    w.make_executable("merge");
    w.configure(filesystem_storage("local", "a") + filesystem_storage("remote", "b") +
                "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [\"cal\"]\n"
                "conflict_resolution = [\"command\", \"" + w.path("merge").string() + "\"]\n");
  }
  if (point_name != "listing") {
    write_items(w, "a/cal", "a");
    write_items(w, "b/cal", "b");
  }

  RunResult r = w.run({"discover"});
  ASSERT_EQ(r.status, 0) << r.err;

  if (point_name == "merge") {
    r = w.run({"sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [name, text] : w.files("a/cal"))
      if (uid_of(text) == "a3") {
        w.write("a/cal/" + name, event_item("a3", "Changed in a"));
        w.write("b/cal/" + name, event_item("a3", "Changed in b"));
      }
  }
  w.write("arm", "");
  if (point_name == "listing")
    server->route("/feed.ics", {HttpServer::Response(200, w.read("feed")).held(10s),
                                HttpServer::Response(200, w.read("feed"))});

  if (point_name == "listing")
    interrupt_when(w, [&] { return server->stats().held == 1; }, point.signo);
  else
    interrupt_when(w, [&] { return w.exists("held"); }, point.signo);

  std::filesystem::remove(w.path("arm"));
  r = w.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  w.expect_clean();
  if (point_name == "listing") {
    EXPECT_EQ(w.files("cal").size(), 1u);  // the subscription's one event
  } else {
    expect_same_items(w);
    EXPECT_EQ(w.uids("a/cal").size(), 2u * kItems);
  }
  r = w.run({"sync"});
  EXPECT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Points, Interrupt,
    ::testing::Values(Point{"fetch", SIGINT}, Point{"fetch", SIGTERM}, Point{"listing", SIGINT},
                      Point{"listing", SIGTERM}, Point{"uploads", SIGINT},
                      Point{"uploads", SIGTERM}, Point{"merge", SIGINT}, Point{"merge", SIGTERM}),
    [](const ::testing::TestParamInfo<Point>& info) {
      return std::string(info.param.name) + (info.param.signo == SIGINT ? "Int" : "Term");
    });

// A second signal while the first one's unwinding waits for a program that
// ignores SIGTERM ends the run at once.
TEST(Interrupt, ASecondSignalEndsTheRunAtOnce) {
  InterruptWorkspace w;
  w.write("stubborn", "#!/bin/sh\ntrap '' TERM\necho $$ > " + w.path("held").string() +
                          "\n[ -e " + w.path("arm").string() +
                          " ] && { i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done; }"
                          "\necho .ics\n");
  w.make_executable("stubborn");
  w.configure(filesystem_storage("local", "a") + "[storage remote]\ntype = \"filesystem\"\n"
              "path = \"b\"\nfileext.fetch = [\"command\", \"" + w.path("stubborn").string() +
              "\"]\n\n[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = [\"cal\"]\n");
  write_items(w, "a/cal", "a");
  RunResult r = w.run({"discover"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::filesystem::remove(w.path("held"));
  w.write("arm", "");
  BackgroundSync run(w);
  ASSERT_TRUE(wait_for([&] { return w.exists("held"); })) << run.errors();
  run.signal(SIGINT);
  std::this_thread::sleep_for(100ms);  // the program is being asked to end
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 128 + SIGINT) << run.errors();
  ::kill(std::atoi(w.read("held").c_str()), SIGKILL);
}

}  // namespace
}  // namespace kithsail::testing
