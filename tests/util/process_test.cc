/*
 * Runs real programs and checks what comes back: exit status, captured output, and errors for
 * commands that cannot start. Options decide whether output is captured, what is fed to standard
 * input, which variables are added and whether standard error is dropped. The tests rely on common
 * tools such as sh, cat and printf being on the path.
 */
#include "util/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "util/exceptions.h"

namespace kithsail {
namespace {

using testing::TempDir;

TEST(RunProcess, ExitStatusAndCapturedOutput) {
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
  // A program ended by a signal reports the negated signal number, so kill -9 gives -9, apart from
  // ordinary exit codes such as 3.
  for (const auto& c : cases) {
    ProcessResult r = run_process(c.argv, capture);
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.output, c.output) << c.argv.back();
  }
}

TEST(RunProcess, FeedsInputWithoutDeadlock) {
  ProcessOptions opts;
  opts.capture_stdout = true;
  // Three mebibytes exceed a default pipe buffer. Since cat writes while it reads, sending all the
  // input before reading any output would block both sides.
  opts.input = std::string(3 << 20, 'x') + "end";
  ProcessResult r = run_process({"cat"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, *opts.input);

  // A program that never reads its input must not take kithsail down.
  r = run_process({"sh", "-c", "echo done"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunProcess, ExtraEnvironmentAndDiscardedStderr) {
  TempDir dir;
  ProcessOptions opts;
  opts.capture_stdout = true;
  opts.discard_stderr = true;
  // HOME is normally inherited already, so this also shows that an added value wins over it.
  opts.env = {{"KITHSAIL_TEST_VAR", "value"}, {"HOME", "/elsewhere"}};
  // Standard error of this test goes to a file for the call.
  int saved = ::dup(2);
  // If the child's standard error were inherited, "oops" would land in this file; the file staying
  // empty proves it was discarded.
  int file = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
  ::dup2(file, 2);
  ProcessResult r =
      run_process({"sh", "-c", "printf '%s %s' \"$KITHSAIL_TEST_VAR\" \"$HOME\"; echo oops >&2"}, opts);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(r.output, "value /elsewhere");
  EXPECT_EQ(dir.read("stderr"), "");
}

TEST(RunProcess, MissingProgramIsSystemErrorNamingIt) {
  try {
    run_process({"kithsail-no-such-program", "arg"});
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("'kithsail-no-such-program'"), std::string::npos)
        << e.what();
  }
  // An empty command has no program to name and is rejected as an invalid value.
  EXPECT_THROW(run_process({}), InvalidValueError);
}

}  // namespace
}  // namespace kithsail
