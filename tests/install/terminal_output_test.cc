// Log lines on standard error: coloured only on a terminal and only while
// NO_COLOR is unset or empty; control characters from a message never reach
// the terminal or a file.
#include <gtest/gtest.h>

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
  RunOptions options;
  options.args = {"-c", config_path, "showconfig"};
  options.env = {{"NO_COLOR", std::move(no_color)}};
  return terminal_stderr_of(options);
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
