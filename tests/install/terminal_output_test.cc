// Log lines on standard error: coloured only on a terminal and only while
// NO_COLOR is unset or empty; control characters from a message never reach
// the terminal or a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/tempdir.h"

namespace kithsail::testing {
namespace {

// The config path whose error message carries an escape sequence and a bell.
const std::string kHostilePath = "/nonexistent/\x1b[2Jcfg\x07";

// Runs `kithsail -c PATH showconfig` (which fails with a critical line naming
// PATH) with standard error on a pseudo-terminal; returns what the terminal
// received.
std::string stderr_on_terminal(const std::string& config_path,
                               std::optional<std::string> no_color) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, STDERR_FILENO);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(master);
    close(slave);
    no_color ? setenv("NO_COLOR", no_color->c_str(), 1) : unsetenv("NO_COLOR");
    execl(KITHSAIL_BINARY, "kithsail", "-c", config_path.c_str(), "showconfig",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  std::string out;
  char buf[4096];
  for (;;) {  // ends with EIO once the child has exited and the slave is closed
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) out.append(buf, n);
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(TerminalOutput, ColourFollowsNoColor) {
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"1", false}}) {
    std::string out = stderr_on_terminal("/nonexistent/config", c.no_color);
    EXPECT_NE(out.find("critical"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured)
        << "NO_COLOR=" << c.no_color.value_or("(unset)") << ": " << out;
  }
}

bool has_control_character(const std::string& text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\r' && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

TEST(TerminalOutput, ControlCharactersOfAMessageAreEscaped) {
  std::string on_terminal = stderr_on_terminal(kHostilePath, "1");
  EXPECT_NE(on_terminal.find("/nonexistent/\\x1b[2Jcfg\\x07"), std::string::npos) << on_terminal;
  EXPECT_FALSE(has_control_character(on_terminal)) << on_terminal;

  // In a pipe: a log line, the parser's usage errors, our own usage error.
  TempDir dir;
  dir.write("config", "[general]\nstatus_path = \"status\"\n");
  const std::vector<std::string> cases[] = {
      {"-c", kHostilePath, "showconfig"},
      {"-c", (dir / "config").string(), "sync", "--bo\x1bgus"},
      {"--x\x1b"},
      {"cmd\x1b"},
  };
  for (const auto& args : cases) {
    RunOptions options;
    options.args = args;
    RunResult r = run_kithsail(options);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("\\x1b"), std::string::npos) << r.err;
    EXPECT_FALSE(has_control_character(r.err)) << r.err;
  }
}

}  // namespace
}  // namespace kithsail::testing
