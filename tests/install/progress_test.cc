// The status line of a long sync: on a terminal, one line at the bottom shows
// each running collection's actions done of its total, cleared before every
// log line and drawn again after it, and gone at the end. Nothing of it
// appears in a pipe, with KITHSAIL_NO_PROGRESS, at -v warning or with
// --report.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/tempdir.h"
#include "util/status_line.h"

namespace kithsail::testing {
namespace {

constexpr int kItems = 40;
const std::string kClear = "\r\x1b[K";

// A pair p of two directories with one collection c of kItems new events on
// side a, discovered and never synced.
struct Collection {
  Collection() {
    dir.write("config",
              "[general]\nstatus_path = \"status\"\n\n"
              "[storage a]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
              "[storage b]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n\n"
              "[pair p]\na = \"a\"\nb = \"b\"\ncollections = [\"c\"]\n");
    for (int i = 0; i < kItems; ++i)
      dir.write("a/c/e" + std::to_string(i) + ".ics",
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:e" + std::to_string(i) +
                    "\r\nSUMMARY:Event\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    std::filesystem::create_directories(dir / "b/c");
    RunOptions discover;
    discover.args = {"-c", "config", "discover"};
    discover.cwd = dir.str();
    RunResult r = run_kithsail(discover);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  TempDir dir;
};

// Runs kithsail with `args` in `cwd`, standard error on a pseudo-terminal;
// returns what the terminal received.
std::string stderr_on_terminal(const std::string& cwd, const std::vector<std::string>& args,
                               const char* no_progress) {
  RunOptions options;
  options.args = args;
  options.cwd = cwd;
  options.env = {{"NO_COLOR", "1"},
                 {status_line::NO_PROGRESS_ENV,
                  no_progress ? std::optional<std::string>(no_progress) : std::nullopt}};
  return terminal_stderr_of(options);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Progress, ALineBelowTheLogShowsDoneOfTotal) {
  Collection c;
  const std::string out =
      stderr_on_terminal(c.dir.str(), {"-c", "config", "sync"}, nullptr);
  EXPECT_EQ(count_of(out, "Copying (uploading) item"), size_t(kItems)) << out;
  EXPECT_NE(out.find("\rp/c 0/40\x1b[K"), std::string::npos) << out;
  EXPECT_NE(out.find("\rp/c 39/40"), std::string::npos) << out;
  // Every log line starts at the left edge: after a line break, or after
  // the status line was cleared.
  for (size_t at = out.find("Copying"); at != std::string::npos; at = out.find("Copying", at + 1))
    EXPECT_TRUE(out.compare(at - 1, 1, "\n") == 0 ||
                (at >= kClear.size() && out.compare(at - kClear.size(), kClear.size(), kClear) == 0))
        << out.substr(at > 20 ? at - 20 : 0, 40);
  // At the end the line is gone: the last thing drawn is cleared.
  size_t last_draw = out.rfind("\rp/c ");
  ASSERT_NE(last_draw, std::string::npos);
  EXPECT_NE(out.find(kClear, last_draw), std::string::npos) << out.substr(last_draw);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(c.dir / "b/c"),
                          std::filesystem::directory_iterator()),
            kItems);
}

TEST(Progress, NothingChangesWhereTheLineIsNotWanted) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* no_progress;
  };
  const Case cases[] = {
      {"KITHSAIL_NO_PROGRESS", {"-c", "config", "sync"}, "1"},
      {"-v warning", {"-c", "config", "-v", "warning", "sync"}, nullptr},
      {"--report", {"-c", "config", "sync", "--report", "report.json"}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Collection c;
    const std::string out = stderr_on_terminal(c.dir.str(), k.args, k.no_progress);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r') == std::string::npos ||
                  out.find("\r\n") == out.find('\r'),  // only the terminal's line ends
              true)
        << out;
    EXPECT_EQ(std::filesystem::exists(c.dir / "b/c/e0.ics"), true);
  }
  // In a pipe: the plain log lines alone.
  Collection c;
  RunOptions sync;
  sync.args = {"-c", "config", "sync"};
  sync.cwd = c.dir.str();
  RunResult r = run_kithsail(sync);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.err, "Copying (uploading) item"), size_t(kItems)) << r.err;
}

TEST(Progress, RenderFitsTheWidthAndSaysTheTimeLeft) {
  using status_line::Entry;
  EXPECT_EQ(status_line::render({{"bob/work", 120, 3000, 125}, {"bob/home", 3, 10, -1}}, 200),
            "bob/work 120/3000, 2 min left | bob/home 3/10");
  EXPECT_EQ(status_line::render({{"p/c", 1, 2, 7200}}, 200), "p/c 1/2, 2 h 0 min left");
  EXPECT_EQ(status_line::render({{"p/c", 5, 10, 30}}, 200), "p/c 5/10, 30 s left");
  EXPECT_EQ(status_line::render({{"bob/work", 120, 3000, 125}}, 8), "bob/work");
  // A name's control characters never reach the terminal.
  EXPECT_EQ(status_line::render({{"p/\x1b[2J", 0, 1, -1}}, 80), "p/\\x1b[2J 0/1");
}

}  // namespace
}  // namespace kithsail::testing
