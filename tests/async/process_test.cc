#include "async/process.h"

#include <gtest/gtest.h>

#include <signal.h>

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

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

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
        std::string text = std::filesystem::exists(dir / "pid") ? dir.read("pid") : "";
        if (text.ends_with('\n')) pid = std::stoi(text);
      }
      throw InvalidValueError("stop");
    };
    std::vector<Task<void>> tasks;
    tasks.push_back(program());
    tasks.push_back(canceller());
    EXPECT_THROW(loop.run(gather(std::move(tasks))), InvalidValueError);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(loop.has_parked_descriptors());
  }
}

TEST(RunProcess, OutsideALoopFails) {
  Task<ProcessResult> t = run_process({"true"});
  t.handle().resume();
  ASSERT_TRUE(t.done());
  EXPECT_THROW(t.take_result(), InternalError);
}

TEST(BlockOn, RunsAProgramForACallerThatIsNoCoroutine) {
  ProcessOptions options;
  options.capture_stdout = true;
  EXPECT_EQ(block_on(run_process({"echo", "hi"}, options)).output, "hi\n");
}

}  // namespace
}  // namespace kithsail::async
