// Shell completion: the bash script, driven as bash drives it (COMP_WORDS,
// COMP_CWORD), offers commands, options and the configured pair, collection
// and storage names; the names come from the hidden `complete` command,
// which stays silent on a missing or broken configuration. The zsh script
// parses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs.h"
#include "support/tempdir.h"

namespace kithsail::testing {
namespace {

// Two pairs, one with a collection listed in the configuration and one
// whose collections come from its collections cache.
class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("config", R"([general]
status_path = "status"

[storage cal_local]
type = "filesystem"
path = "cal"
fileext = ".ics"

[storage cal_server]
type = "filesystem"
path = "server"
fileext = ".ics"

[pair calendars]
a = "cal_local"
b = "cal_server"
collections = ["from a", "from b"]

[pair holidays]
a = "cal_local"
b = "cal_server"
collections = ["feiertage", ["trips", "reisen", "travel"]]
)");
    dir_.write("status/calendars.collections",
               R"({"collections": [["work", [{"collection": "work"}, {"collection": "job"}]]],)"
               R"( "cache_key": "0"})");
  }

  // The words bash would offer for the command line `words` (the last word
  // is the one being completed), with the built kithsail as the program.
  std::vector<std::string> offers(std::vector<std::string> words) {
    auto bash = find_program("bash");
    EXPECT_TRUE(bash);
    if (!bash) return {};
    std::vector<std::string> args = {
        "-c",
        "source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kithsail; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"",
        (source_dir() / "completion/kithsail.bash").string(), KITHSAIL_BINARY};
    args.insert(args.end(), words.begin(), words.end());
    RunResult r = run_program(*bash, args, {{"KITHSAIL_CONFIG", config()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
      if (end > start) out.push_back(r.out.substr(start, end - start));
    return out;
  }

  std::string config() const { return (dir_ / "config").string(); }

  TempDir dir_;
};

using Words = std::vector<std::string>;

TEST_F(Completion, BashOffersWhatFitsThePosition) {
  struct Case {
    Words words;
    Words expected;
  };
  const Case cases[] = {
      {{""}, {"sync", "metasync", "discover", "repair", "showconfig", "daemon", "check", "init", "resolve"}},
      {{"resolve", "--t"}, {"--take"}},
      {{"daemon", "--re"}, {"--retry-pause", "--ready-fd"}},
      {{"check", ""}, {"calendars", "holidays"}},
      {{"--v"}, {"--verbosity", "--version"}},
      {{"-v", "d"}, {"debug"}},
      {{"sync", ""},
       {"calendars", "holidays", "calendars/work", "holidays/feiertage", "holidays/trips"}},
      {{"sync", "cal"}, {"calendars", "calendars/work"}},
      {{"sync", "--no"}, {"--no-force-delete"}},
      {{"metasync", "holidays/"}, {"holidays/feiertage", "holidays/trips"}},
      {{"metasync", "--d"}, {"--dry-run"}},
      {{"sync", "--k"}, {"--keep-going"}},
      {{"metasync", "--k"}, {"--keep-going"}},
      {{"discover", ""}, {"calendars", "holidays"}},
      {{"repair", ""}, {"cal_local", "cal_server", "cal_local/work", "cal_server/job"}},
      {{"repair", "cal_server/"}, {"cal_server/job"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(offers(c.words), c.expected) << ::testing::PrintToString(c.words);
}

TEST_F(Completion, BashReadsTheConfigurationNamedOnTheCommandLine) {
  TempDir other;
  other.write("config", "[general]\nstatus_path = \"s\"\n[pair elsewhere]\na = \"x\"\nb = \"y\"\n"
                        "collections = null\n");
  std::string path = (other / "config").string();
  EXPECT_EQ(offers({"-c", path, "sync", ""}), Words{"elsewhere"});
  EXPECT_EQ(offers({"--config", "=", path, "sync", ""}), Words{"elsewhere"});
  EXPECT_EQ(offers({"-c", (other / "missing").string(), "sync", ""}), Words{});
}

TEST_F(Completion, HiddenCommandIsSilentOnABadConfiguration) {
  dir_.write("broken", "[general\nstatus_path = 1\n");
  for (const auto& path : {(dir_ / "broken").string(), (dir_ / "missing").string()}) {
    RunOptions options;
    options.args = {"-c", path, "complete", "pairs"};
    RunResult r = run_kithsail(options);
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out + r.err, "") << path;
  }
  RunOptions help;
  help.args = {"--help"};
  EXPECT_EQ(run_kithsail(help).out.find("complete"), std::string::npos);
}

TEST(ZshCompletion, ScriptParses) {
  auto zsh = find_program("zsh");
  if (!zsh) GTEST_SKIP() << "zsh is not installed; the zsh completion was not checked";
  RunResult r = run_program(*zsh, {"-n", (source_dir() / "completion/_kithsail").string()});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace kithsail::testing
