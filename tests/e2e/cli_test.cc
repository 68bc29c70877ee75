// The command line as a user meets it: help without configuration, the
// configuration's errors, showconfig's output, exit statuses, the always-yes
// mode and the line for an error that escapes every handler.
#include <gtest/gtest.h>

#include "support/run.h"
#include "support/tempdir.h"

namespace kithsail::testing {
namespace {

// Ends with a line end, so the tests can append further sections directly.
const std::string kGeneral = "[general]\nstatus_path = \"status\"\n";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A home directory of its own, without configuration unless written.
class Cli : public ::testing::Test {
 protected:
  // Runs the program inside the temporary home. HOME points there and the two variables that could
  // lead to another configuration are passed without a value, so the tester's own settings play no
  // part. The working directory is the same one, which is where relative names such as "nowhere"
  // are looked up.
  RunResult run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt,
                std::optional<std::string> always_yes = std::nullopt,
                std::string argv0 = "kithsail") {
    RunOptions options;
    options.args = std::move(args);
    options.stdin_text = std::move(stdin_text);
    options.argv0 = std::move(argv0);
    options.cwd = home_.str();
    options.env = {{"HOME", home_.str()},
                   {"KITHSAIL_CONFIG", std::nullopt},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"KITHSAIL_ALWAYS_YES", always_yes}};
    return run_kithsail(options);
  }
  // Writes the configuration where the program looks for it by default.
  void configure(const std::string& text) { home_.write(".config/kithsail/config", text); }
  // Has to name the same file that configure() writes, since the error messages are compared with
  // this absolute path.
  std::string config_path() const { return home_.str() + "/.config/kithsail/config"; }

  TempDir home_;
};

TEST_F(Cli, HelpAndVersionNeedNoConfiguration) {
  // No configure() call precedes these runs. The last row puts -h behind a global option, a
  // command and a pair name, and help still wins.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"sync", "--help"}, {"metasync", "-h"},
        {"discover", "--help"}, {"repair", "-h"}, {"showconfig", "--help"}, {"-vDEBUG", "sync", "bob", "-h"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << r.err;
    EXPECT_TRUE(r.out.starts_with("Usage: kithsail")) << r.out;
    EXPECT_EQ(r.err, "");
  }
  RunResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kithsail, version 0.20.0\n");

  // The line break and two spaces before a command's name tie it to the start of a line in the
  // command list, so a mention inside a sentence would not satisfy the check.
  RunResult group = run({"--help"});
  for (const char* part : {"Synchronize calendars and contacts", "-c, --config FILE",
                           "Config file to use.", "\n  sync ", "\n  showconfig ", "\n  repair "})
    EXPECT_TRUE(contains(group.out, part)) << part;
  RunResult sync = run({"sync", "--help"});
  EXPECT_TRUE(contains(sync.out,
                       "  Examples:\n"
                       "  # Sync everything configured\n"
                       "  kithsail sync\n"
                       "  # Sync the pairs \"bob\" and \"frank\"\n"
                       "  kithsail sync bob frank\n"
                       "  # Sync only \"first_collection\" from the pair \"bob\"\n"
                       "  kithsail sync bob/first_collection\n"))
      << sync.out;
  EXPECT_TRUE(contains(sync.out, "--force-delete / --no-force-delete")) << sync.out;
}

TEST_F(Cli, ShowconfigWritesTheStoragesOnly) {
  configure(kGeneral);
  RunResult empty = run({"showconfig"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\n  \"storages\": []\n}\n");
  EXPECT_EQ(empty.err, "");

  // The literal is split after \xbc because a hex escape takes in every hex digit that follows,
  // and the "c" of "che" is one. The pair stands between the storages to show that it is left out
  // without disturbing their order.
  configure(kGeneral +
            "[storage local]\n"
            "type = \"filesystem\"\n"
            "Path = \"~/K\xc3\xbc" "che\"\n"
            "fileext = \".ics\"\n"
            "password.fetch = [\"command\", \"pass\"]\n"
            "[pair p]\na = \"local\"\nb = \"other\"\ncollections = null\n"
            "[storage other]\n"
            "type = \"http\"\n"
            "url = \"https://example.org/c.ics\"\n"
            "read_only = true\n");
  RunResult full = run({"-vdebug", "showconfig"});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out,
            "{\n"
            "  \"storages\": [\n"
            "    {\n"
            "      \"type\": \"filesystem\",\n"
            "      \"path\": \"~/K\\u00fcche\",\n"
            "      \"fileext\": \".ics\",\n"
            "      \"password.fetch\": [\n"
            "        \"command\",\n"
            "        \"pass\"\n"
            "      ],\n"
            "      \"instance_name\": \"local\"\n"
            "    },\n"
            "    {\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"https://example.org/c.ics\",\n"
            "      \"read_only\": true,\n"
            "      \"instance_name\": \"other\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST_F(Cli, ConfigurationErrorsEndTheRunBeforeTheArguments) {
  configure(kGeneral + "[pairs p]\n");
  // The argument with two "/" is never looked at: the configuration fails first.
  for (std::vector<std::string> args : {std::vector<std::string>{"showconfig"}, {"sync", "a/b/c"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "critical: Error during reading config " + config_path() +
                         ": Section \"pairs p\": Unknown section type.\n");
  }
  // A file given with -c is named in the message just as it was typed, not as an absolute path.
  RunResult missing = run({"-c", "nowhere", "showconfig"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "critical: Error during reading config nowhere: Cannot open the file: No such file "
            "or directory\n");
}

TEST_F(Cli, ExitStatuses) {
  configure(kGeneral + "[storage s]\ntype = \"filesystem\"\npath = \"x\"\nfileext = \"\"\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  // Status 1 stands for a command that was understood but failed, 2 for a command line that could
  // not be accepted: an unknown command or option, a bad level, a surplus or a lacking argument.
  // The level may be attached to -v or follow it as its own argument.
  const Case cases[] = {
      {{"sync", "a/b/c"}, 1, "KITHSAIL_ERROR: InvalidValueError: Invalid argument 'a/b/c'"},
      {{"metasync", "bob", "x//"}, 1, "KITHSAIL_ERROR: InvalidValueError: "},
      {{"bogus"}, 2, "No such command 'bogus'."},
      {{"sync", "--bogus"}, 2, ""},
      {{"-v", "loud", "showconfig"}, 2, ""},
      {{"showconfig", "extra"}, 2, ""},
      {{"repair"}, 2, ""},
      {{"-v", "warning"}, 2, "Missing command."},
      {{"-vWARNING", "showconfig"}, 0, ""},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << "\n" << r.err;
    // An empty err_start matches any text, so those rows check the status alone.
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
}

TEST_F(Cli, AlwaysYesModeAnswersQuestions) {
  // No storage is configured, so a run that gets past the question fails as well. The status is
  // therefore 1 in every row, and only the presence of the question tells the modes apart.
  configure(kGeneral);
  const std::string question = "Do you want to continue? [y/N]: ";
  struct Case {
    std::optional<std::string> env;
    std::string argv0;
    std::string argument;
    bool asked;
  };
  // The word discover is here merely the argument of repair, or the name the program was started
  // under, and still counts. The row with "local" has it nowhere and is asked even though the
  // variable is unset.
  const Case cases[] = {
      {std::nullopt, "kithsail", "discover", false},
      {"1", "kithsail", "discover", false},
      {std::nullopt, "discover", "local", false},
      {std::nullopt, "kithsail", "local", true},
      {"0", "kithsail", "discover", true},
      {"yes", "kithsail", "discover", true},
      {"true", "kithsail", "discover", true},
      {"", "kithsail", "discover", true},
  };
  for (const auto& c : cases) {
    RunResult r = run({"repair", c.argument}, "n\n", c.env, c.argv0);
    std::string label = (c.env ? "'" + *c.env + "'" : "unset") + " " + c.argv0 + " " + c.argument;
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(contains(r.err, question), c.asked) << label << "\n" << r.err;
    // A declined question ends the run without a further word.
    if (c.asked) {
      // The input answers "n", so nothing may follow the question, not even an error line.
      EXPECT_TRUE(r.err.ends_with(question)) << label << "\n" << r.err;
    }
  }
}

}  // namespace
}  // namespace kithsail::testing
