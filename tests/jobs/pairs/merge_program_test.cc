/*
 * Checks how two versions of a conflicting item are given to an external merge program and how its
 * result is read back. The fixture makes a temporary directory the HOME and fills its bin
 * directory with shell scripts that stand for merge programs, so a configured "~/bin/..." command
 * reaches them. Tests then run a script through a resolver built from a pair's configuration,
 * through run_merge_program or through its async form. What happened is read from outside: the
 * arguments from args.log, the merged text from the returned item, and the cleanup from the
 * conflict directories left under TMPDIR.
 */
#include "jobs/pairs/merge_program.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "async/gather.h"
#include "async/loop.h"
#include "support/frontend_test.h"
#include "support/tempdir.h"
#include "sync/sync.h"
#include "util/exceptions.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

namespace {


// Merge programs written as shell scripts under $HOME/bin; each records its
// arguments, one per line, in args.log. TMPDIR points to a directory of our
// own so that leftover conflict directories can be counted.
class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old values have to be saved before the setenv calls below replace them, or TearDown
    // would restore the temporary paths.
    save_env("HOME");
    save_env("TMPDIR");
    ::setenv("HOME", tmp_.str().c_str(), 1);
    // leftovers() iterates over this directory, and a directory_iterator throws if its directory
    // does not exist.
    stdfs::create_directories(tmp_ / "tmp");
    ::setenv("TMPDIR", (tmp_ / "tmp").c_str(), 1);
    // The single ">" truncates the log, so args.log describes the last program run and not a sum
    // of runs.
    const std::string record = "printf '%s\\n' \"$@\" > '" + tmp_.str() + "/args.log'\n";
    // $a and $b: the last two arguments, the files of side a and side b.
    const std::string files = R"(eval a=\"\${$(($# - 1))}\"; eval b=\"\${$#}\")" "\n";
    // Copying a over b makes the two files equal, which counts as a resolved conflict; the result
    // is then side a's text.
    script("take-a", record + files + R"(cp "$a" "$b")");
    script("merge", record + files +
                        R"(printf 'BEGIN:VCARD\r\nUID:1\r\nEND:VCARD\r\n' > "$a"; cp "$a" "$b")");
    // Exits with success but leaves the files as they were, so they still differ and the conflict
    // stays unresolved.
    script("differ", record + "exit 0");
    script("fail", record + "exit 7");
  }
  void TearDown() override {
    // A variable that was unset before the test is unset again; setting it to an empty string
    // would not be the same state.
    for (auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  void save_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // The value is copied into a string because a later setenv may invalidate the pointer that
    // getenv returned.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  void script(const std::string& name, const std::string& body) {
    tmp_.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    stdfs::permissions(tmp_ / ("bin/" + name), stdfs::perms(0700));
  }
  // Splits args.log at newlines. A line counts once its newline is seen, which printf writes after
  // each argument, so an empty argument comes back as an empty string.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::string log = tmp_.read("args.log"), line;
    for (char c : log) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
  // The comparison yields a bool that adds 0 or 1. Other entries under TMPDIR are ignored, since
  // programs may put files of their own there.
  int leftovers() const {
    int n = 0;
    for (const auto& e : stdfs::directory_iterator(tmp_ / "tmp"))
      n += e.path().filename().string().starts_with("kithsail-conflict.");
    return n;
  }

  TempDir tmp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  const Item a_{"BEGIN:VCARD\nUID:1\nFN:A\nEND:VCARD\n"};
  const Item b_{"BEGIN:VCARD\nUID:1\nFN:B\nEND:VCARD\n"};
};

TEST_F(Merge, PairMergeProgramRunsTheExpandedProgramOnFilesNamedAfterTheStorages) {
  auto config = Config::from_text(
      "[general]\nstatus_path = \"/s\"\n"
      "[storage local]\ntype = \"filesystem\"\npath = \"/l\"\nfileext = \".vcf\"\n"
      "[storage remote]\ntype = \"filesystem\"\npath = \"/r\"\nfileext = \".vcf\"\n"
      "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = null\n"
      "conflict_resolution = [\"command\", \"~/bin/take-a\", \"--auto\", \"~/x//y\"]\n",
      std::nullopt);
  PairConfig& pair = config->get_pair("bob");
  ConflictResolver resolver = merge_program_of(pair);
  Item merged = resolver(a_, b_);
  EXPECT_EQ(merged.raw(), a_.raw());
  auto seen = args();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "--auto");
  EXPECT_EQ(seen[1], "~/x//y");  // arguments are passed as configured
  // The directory name is not predictable, so it is taken from the logged path of side a; side b
  // must then lie in the same directory.
  stdfs::path dir = stdfs::path(seen[2]).parent_path();
  EXPECT_EQ(seen[2], (dir / "local").string());
  EXPECT_EQ(seen[3], (dir / "remote").string());
  EXPECT_EQ(dir.parent_path(), tmp_ / "tmp");
  EXPECT_TRUE(dir.filename().string().starts_with("kithsail-conflict."));
  // The path was valid while the program ran, but the directory is gone by the time the resolver
  // returns.
  EXPECT_FALSE(stdfs::exists(dir));
  // A second conflict starts from the configured command again.
  resolver(b_, a_);
  // Index 1 is still the configured argument: the first call did not leave its file paths or an
  // expanded program path in the stored command.
  EXPECT_EQ(args()[1], "~/x//y");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(Merge, OutcomesAndTheDirectoryIsAlwaysRemoved) {
  struct Case {
    const char* program;
    std::string failure;  // empty: resolved
  };
  const Case cases[] = {
      {"merge", ""},
      {"differ", "The two files are not completely equal."},
      {"fail", "Command '" + tmp_.str() + "/bin/fail' returned non-zero exit status 7."},
      {"missing", "Cannot run '" + tmp_.str() + "/bin/missing': No such file or directory"},
  };
  // The command is spelled "~//bin/./fail", yet the expected message names "<tmp>/bin/fail", so
  // the program path is both expanded and normalised before it is run and reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // Stays empty unless an exception is caught, so comparing it with the case's text also catches
    // a failure that was expected but did not happen.
    std::string failure;
    try {
      Item merged = run_merge_program(
          a_, b_, Json{std::string("~//bin/./") + c.program}, "local", "remote");
      // Taken exactly as the program left it, line endings included.
      EXPECT_EQ(merged.raw(), "BEGIN:VCARD\r\nUID:1\r\nEND:VCARD\r\n");
    } catch (const UserError& e) {
      failure = e.what();
    } catch (const SystemError& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(leftovers(), 0);
  }
}

TEST_F(Merge, EqualStorageNamesKeepBothVersions) {
  // With one name for both storages the two files would collide, so they get the suffixes -a and
  // -b. The program leaves them unequal, hence the error, but its arguments were logged before
  // that.
  EXPECT_THROW(run_merge_program(a_, b_, Json{"~/bin/differ"}, "same", "same"),
               UserError);
  auto seen = args();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].ends_with("/same-a"));
  EXPECT_TRUE(seen[1].ends_with("/same-b"));
}

TEST_F(Merge, BadCommandsAndFileNamesFailBeforeAnythingIsCreated) {
  // In order: an empty list, a number as the program, a number among the arguments, and a plain
  // string in place of a list.
  for (const Json& command : {Json::array(), Json{5}, Json{"~/bin/merge", 1}, Json("x")})
    EXPECT_THROW(run_merge_program(a_, b_, command, "a", "b"), UserError)
        << command.dump();
  // A storage name becomes a file name in the conflict directory, so names that are empty, refer
  // to a directory or contain a slash are refused.
  for (const char* name : {"", ".", "..", "../x", "a/b"})
    EXPECT_THROW(run_merge_program(a_, b_, Json{"~/bin/merge"}, name, "b"), UserError)
        << name;
  EXPECT_EQ(leftovers(), 0);
  // Each script writes this log first, so its absence shows that no program was started.
  EXPECT_FALSE(stdfs::exists(tmp_ / "args.log"));
}

// Merge programs share the terminal: conflicts of concurrent tasks are
// merged one after the other. A cancelled resolution ends its program and
// leaves no directory behind.
TEST_F(Merge, TasksMergeOneAtATimeAndCancellationCleansUp) {
  // The script appends to order.log and sleeps between its two lines, so overlapping runs would
  // log "start start end end" instead of alternating.
  script("slow-merge", "echo start >> '" + tmp_.str() + "/order.log'; sleep 0.1; " +
                           R"(eval a=\"\${$(($# - 1))}\"; eval b=\"\${$#}\"; cp "$a" "$b"; )" +
                           "echo end >> '" + tmp_.str() + "/order.log'");
  // With exec the sleep replaces the shell, so ending the started process ends the sleep too and
  // leaves no child behind.
  script("hang", "exec sleep 30");
  async::EventLoop loop;
  // The coroutine reaches its captures through this lambda object, so the lambda must outlive the
  // tasks; it does, as loop.run finishes within the test body.
  auto merge = [&](const char* program) -> async::Task<Item> {
    Json command{std::string("~/bin/") + program};
    co_return co_await run_merge_program_async(a_, b_, command, "local", "remote");
  };
  std::vector<async::Task<Item>> merges;
  merges.push_back(merge("slow-merge"));
  merges.push_back(merge("slow-merge"));
  auto merged = loop.run(async::gather(std::move(merges)));
  EXPECT_EQ(merged[1].raw(), a_.raw());
  EXPECT_EQ(tmp_.read("order.log"), "start\nend\nstart\nend\n");

  // Waits up to 1000 * 5 ms = 5 s for the hanging merge to create its directory, then fails so
  // that gather cancels that merge. Throwing at once could cancel it before there was anything to
  // clean up.
  auto stop = [&]() -> async::Task<Item> {
    for (int i = 0; i < 1000 && leftovers() == 0; ++i)
      co_await async::sleep_for(std::chrono::milliseconds(5));
    // The directory may appear a little before the program is started; the pause makes it likely
    // that the cancellation meets a running program.
    co_await async::sleep_for(std::chrono::milliseconds(20));
    throw InvalidValueError("stop");
  };
  std::vector<async::Task<Item>> cancelled;
  cancelled.push_back(merge("hang"));
  cancelled.push_back(stop());
  EXPECT_THROW(loop.run(async::gather(std::move(cancelled))), InvalidValueError);
  EXPECT_EQ(leftovers(), 0);
}

}  // namespace
}  // namespace kithsail::jobs::pairs
