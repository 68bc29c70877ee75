/*
 * Starts real programs from tasks, through run_process, and from plain code, through block_on and
 * run_process_blocking, and compares exit status, captured streams and errors. Small shell scripts
 * produce much of the behaviour needed. Some tests also look for what a run may leave behind: open
 * descriptors, a child that was not reaped, or a file that a refused program would have made.
 */
#include "async/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "async/gather.h"
#include "async/loop.h"
#include "support/tempdir.h"
#include "util/exceptions.h"

namespace kithsail::async {
namespace {

using namespace std::chrono_literals;
using kithsail::testing::TempDir;

// The shell is itself the program started, so $$ in a script is the pid of the child, which the
// signal and cancellation cases rely on.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Reading the directory takes a descriptor too, so each count includes that one; comparing two
// counts cancels it out.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(RunProcess, FeedsInputAndCapturesBothStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ProcessOptions options;
    ProcessResult expected;
  };
  // More than a pipe holds in each direction: input and output must flow
  // at the same time.
  const std::string big(1 << 20, 'x');
  ProcessOptions piped;
  piped.input = big;
  piped.capture_stdout = true;
  ProcessOptions both;
  both.capture_stdout = true;
  both.capture_stderr = true;
  ProcessOptions early;
  early.input = big;
  ProcessOptions env;
  env.capture_stdout = true;
  env.env = {{"KITHSAIL_TEST_VALUE", "v"}};
  // Expected values are status, output, errors. A normal exit gives its code as status, death by a
  // signal the negated signal number.
  std::vector<Case> cases{
      {"cat", {"cat"}, piped, {0, big, ""}},
      {"streams", sh("echo out; echo err >&2; exit 3"), both, {3, "out\n", "err\n"}},
      {"signal", sh("kill -TERM $$"), both, {-SIGTERM, "", ""}},
      // Closes its input at once: the rest of the input is dropped quietly.
      {"early_close", {"true"}, early, {0, "", ""}},
      {"environment", sh("printf %s \"$KITHSAIL_TEST_VALUE\""), env, {0, "v", ""}},
  };
  std::size_t before = open_descriptors();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    ProcessResult r = loop.run(run_process(c.argv, c.options));
    EXPECT_EQ(r.status, c.expected.status);
    EXPECT_EQ(r.output, c.expected.output);
    EXPECT_EQ(r.errors, c.expected.errors);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(RunProcess, ProgramThatCannotStart) {
  EventLoop loop;
  try {
    loop.run(run_process({"/nonexistent/kithsail-test-program"}));
    FAIL() << "started";
  } catch (const SystemError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot run '/nonexistent/kithsail-test-program': No such file or directory");
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_THROW(loop.run(run_process({})), InvalidValueError);
}

TEST(RunProcess, OtherTasksRunWhileTheProgramDoes) {
  EventLoop loop;
  bool ended = false;
  int ticks_meanwhile = 0;
  auto program = [&]() -> Task<void> {
    ProcessOptions options;
    options.input = "ping";
    options.capture_stdout = true;
    // cat ends only at end of input, so the sleep begins only after "ping" has been written and
    // the pipe closed.
    ProcessResult r = co_await run_process(sh("cat; sleep 0.2"), options);
    EXPECT_EQ(r.output, "ping");
    ended = true;
  };
  auto ticker = [&]() -> Task<void> {
    while (!ended && ticks_meanwhile < 1000) {
      co_await sleep_for(5ms);
      if (!ended) ++ticks_meanwhile;
    }
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(program());
  tasks.push_back(ticker());
  loop.run(gather(std::move(tasks)));
  EXPECT_TRUE(ended);
  EXPECT_GT(ticks_meanwhile, 0);
}

// The program is cancelled while it runs: it is ended and reaped (a zombie
// would still answer kill(pid, 0)), and no descriptor is left open. One
// program ends on SIGTERM, the other ignores it and needs SIGKILL.
TEST(RunProcess, CancellationEndsAndReapsTheProgram) {
  // In the first script exec puts sleep in the shell's place, so the pid in the file is that of
  // sleep. The second sets its trap before it writes the pid: the canceller waits for the file, so
  // SIGTERM cannot arrive before it is ignored.
  const char* scripts[] = {
      "echo $$ > pid; exec sleep 30",
      "trap '' TERM; echo $$ > pid; while :; do sleep 0.05; done",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    TempDir dir;
    std::size_t before = open_descriptors();
    EventLoop loop;
    pid_t pid = 0;
    auto program = [&]() -> Task<void> {
      ProcessOptions options;
      options.capture_stdout = true;
      options.input = "";
      co_await run_process(sh("cd '" + dir.str() + "' && " + script), options);
      ADD_FAILURE() << "the program ended by itself";
    };
    auto canceller = [&]() -> Task<void> {
      for (int i = 0; i < 1000 && pid == 0; ++i) {
        co_await sleep_for(5ms);
        // The shell creates the file before echo writes to it, so it can exist and still be empty,
        // and stoi would throw on that. The final newline shows that the number is complete.
        std::string text = std::filesystem::exists(dir / "pid") ? dir.read("pid") : "";
        if (text.ends_with('\n')) pid = std::stoi(text);
      }
      throw InvalidValueError("stop");
    };
    std::vector<Task<void>> tasks;
    tasks.push_back(program());
    tasks.push_back(canceller());
    EXPECT_THROW(loop.run(gather(std::move(tasks))), InvalidValueError);
    // If the file never came, pid is still 0, and kill would then ask about the test's own process
    // group. The assertion leaves the test before that.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(loop.has_parked_descriptors());
  }
}

TEST(RunProcess, OutsideALoopFails) {
  Task<ProcessResult> t = run_process({"true"});
  // Resumed by hand, the body runs with no loop current. Its exception stays in the finished task
  // until take_result throws it.
  t.handle().resume();
  ASSERT_TRUE(t.done());
  EXPECT_THROW(t.take_result(), InternalError);
}

TEST(BlockOn, RunsAProgramForACallerThatIsNoCoroutine) {
  ProcessOptions options;
  options.capture_stdout = true;
  EXPECT_EQ(block_on(run_process({"echo", "hi"}, options)).output, "hi\n");
}

// run_process_blocking, for callers without an event loop: the same
// program runs and results as run_process gives a task.
TEST(RunProcessBlocking, ExitStatusAndCapturedOutput) {
  ProcessOptions capture;
  capture.capture_stdout = true;
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string output;
  } cases[] = {
      {{"true"}, 0, ""},
      {{"sh", "-c", "exit 3"}, 3, ""},
      {{"sh", "-c", "printf out; exit 1"}, 1, "out"},
      {{"sh", "-c", "kill -9 $$"}, -9, ""},
      {{"printf", "%s|", "a b", "c"}, 0, "a b|c|"},
      // No shell: metacharacters reach the program as they are.
      {{"echo", "$HOME; echo hi > x", "*", "`id`"}, 0, "$HOME; echo hi > x * `id`\n"},
  };
  // printf repeats its format while arguments are left, so "a b|c|" shows that "a b" arrived as
  // one argument.
  for (const auto& c : cases) {
    ProcessResult r = run_process_blocking(c.argv, capture);
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.output, c.output) << c.argv.back();
  }
}

TEST(RunProcessBlocking, FeedsInputWithoutDeadlock) {
  ProcessOptions opts;
  opts.capture_stdout = true;
  // 3 MiB is far more than a pipe holds. Writing it all before reading would hang: cat stops
  // reading once its own output pipe is full. The "end" shows that the tail arrived too.
  opts.input = std::string(3 << 20, 'x') + "end";
  ProcessResult r = run_process_blocking({"cat"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, *opts.input);

  // A program that never reads its input must not take kithsail down.
  r = run_process_blocking({"sh", "-c", "echo done"}, opts);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the writing process;
  // reaching this line shows that it did not.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunProcessBlocking, ExtraEnvironmentAndDiscardedStderr) {
  TempDir dir;
  ProcessOptions opts;
  opts.capture_stdout = true;
  opts.discard_stderr = true;
  opts.env = {{"KITHSAIL_TEST_VAR", "value"}, {"HOME", "/elsewhere"}};
  // Standard error of this test goes to a file for the call.
  int saved = ::dup(2);
  int file = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
  ::dup2(file, 2);
  // Descriptor 2 is the file while the child runs, so an "oops" written to an inherited standard
  // error would be found there.
  ProcessResult r = run_process_blocking(
      {"sh", "-c", "printf '%s %s' \"$KITHSAIL_TEST_VAR\" \"$HOME\"; echo oops >&2"}, opts);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(r.output, "value /elsewhere");
  EXPECT_EQ(dir.read("stderr"), "");
}

TEST(RunProcessBlocking, MissingProgramIsSystemErrorNamingIt) {
  try {
    run_process_blocking({"kithsail-no-such-program", "arg"});
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("'kithsail-no-such-program'"), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(run_process_blocking({}), InvalidValueError);
}

// From a task it would stall the loop: it refuses before starting anything.
TEST(RunProcessBlocking, RefusesToRunInsideALoop) {
  TempDir dir;
  EventLoop loop;
  auto task = [&]() -> Task<void> {
    // The exception alone would not show when the refusal came; a program started first would
    // leave this file behind.
    run_process_blocking({"touch", (dir / "ran").string()});
    co_return;
  };
  EXPECT_THROW(loop.run(task()), InternalError);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

}  // namespace
}  // namespace kithsail::async
