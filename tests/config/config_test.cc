/*
 * Exercises the path from configuration text to a Config, and from a file name or environment to
 * that text. The first tests pass strings to Config::from_text and look at the resulting sections,
 * pairs and status path, or at the exact error text. The ConfigLocation tests call load_config on
 * real files in a temporary home directory. They change the process environment and working
 * directory, so the fixture saves both before a test body runs and puts them back afterwards.
 */
#include "config/config.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "util/exceptions.h"
#include "util/fs_ops.h"
#include "util/version.h"

namespace kithsail::config {
namespace {

using Json = nlohmann::ordered_json;
using kithsail::testing::TempDir;

const std::string kGeneral = "[general]\nstatus_path = \"status\"\n";

// Returns the member names in stored order, so that a comparison checks the order of options as
// well as their presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// One text covers both the normal form and the rewriting done while loading: option names are
// lowercased, values are parsed as JSON, and each storage is given its section name as
// instance_name.
TEST(ConfigFromText, BuildsStoragesAndPairs) {
  auto config = Config::from_text(kGeneral +
                                      "[storage local]\n"
                                      "instance_name = \"mine\"\n"
                                      "type = \"filesystem\"\n"
                                      "Path = \"~/cal\"\n"
                                      "password.fetch = [\"command\", \"pass\"]\n"
                                      "[storage remote]\n"
                                      "type = \"caldav\"\n"
                                      "[pair bob]\n"
                                      "a = \"local\"\n"
                                      "b = \"remote\"\n"
                                      "collections = [\n"
                                      "    \"from a\",\n"
                                      "    [\"work\", null, \"arbeit\"]]\n"
                                      "conflict_resolution = [\"command\", \"vimdiff\", \"-d\"]\n"
                                      "partial_sync = \"ignore\"\n"
                                      "[pair alice]\n"
                                      "b = \"local\"\n"
                                      "a = \"remote\"\n"
                                      "collections = null\n"
                                      "metadata = [\"color\"]\n"
                                      "conflict_resolution = \"a wins\"\n",
                                  "/etc/k/config");
  // The relative "status" is resolved against the directory of the file name passed in, /etc/k,
  // and not against the working directory. The file itself need not exist, since the text is given
  // directly.
  EXPECT_EQ(config->status_path(), "/etc/k/status");
  EXPECT_EQ(keys(config->general), (std::vector<std::string>{"status_path"}));
  EXPECT_EQ(keys(config->storages), (std::vector<std::string>{"local", "remote"}));
  // "Path" has become "path", and "password.fetch" stays one flat key; the dot does not create a
  // nested object.
  EXPECT_EQ(keys(config->storages["local"]),
            (std::vector<std::string>{"instance_name", "type", "path", "password.fetch"}));
  // The configured "mine" is overwritten by the section name but keeps its place as the first key.
  // For the storage remote, which sets no instance_name, the key is appended after type.
  EXPECT_EQ(config->storages["local"]["instance_name"], "local");
  // Storage options are stored as written: the "~" is not expanded at this stage, unlike the one
  // in status_path.
  EXPECT_EQ(config->storages["local"]["path"], "~/cal");
  EXPECT_EQ(keys(config->storages["remote"]), (std::vector<std::string>{"type", "instance_name"}));

  // Pairs keep the order of the file, bob before alice, rather than being sorted by name.
  EXPECT_EQ(config->pair_names(), (std::vector<std::string>{"bob", "alice"}));
  PairConfig& bob = config->get_pair("bob");
  // The pair points back to the Config that owns it, so a PairConfig reference must not be used
  // after that Config is gone.
  EXPECT_EQ(bob.config, config.get());
  EXPECT_EQ(bob.name_a, "local");
  EXPECT_EQ(bob.name_b, "remote");
  EXPECT_EQ(bob.collections, Json::parse(R"(["from a", ["work", null, "arbeit"]])"));
  EXPECT_TRUE(bob.conflict_resolution_is_command());
  // The leading "command" only selects the kind of resolution and is dropped: ["command",
  // "vimdiff", "-d"] leaves the words to run, ["vimdiff", "-d"].
  EXPECT_EQ(bob.conflict_resolution, Json::parse(R"(["vimdiff", "-d"])"));
  EXPECT_EQ(bob.partial_sync_raw, "ignore");
  // An omitted metadata becomes an empty array, while an omitted partial_sync, as for alice below,
  // stays null.
  EXPECT_EQ(bob.metadata, Json::array());
  PairConfig& alice = config->get_pair("alice");
  EXPECT_EQ(alice.name_a, "remote");
  EXPECT_TRUE(alice.collections.is_null());
  EXPECT_TRUE(alice.partial_sync_raw.is_null());
  EXPECT_EQ(alice.conflict_resolution, "a wins");
  EXPECT_EQ(alice.metadata, Json::parse(R"(["color"])"));

  // The try block is used instead of EXPECT_THROW because the exception's pair_name() has to be
  // read as well.
  try {
    config->get_pair("carol");
    FAIL();
  } catch (const PairNotFound& e) {
    EXPECT_EQ(e.pair_name(), "carol");
  }
}

TEST(ConfigFromText, StatusPathIsAnchoredAtTheFile) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  struct Case {
    const char* value;
    std::optional<std::string> file;
    std::string expected;
  };
  // With a file name, "~/" is expanded, a relative value is joined to the file's directory and the
  // result is tidied: "./a//b/" next to "rel/dir//config" gives "rel/dir/a/b". A file name without
  // a directory adds no prefix, and an absolute value ignores the file's place. Without a file
  // name the value is kept unchanged, "~" and final slash included.
  const Case cases[] = {
      {"\"~/.kithsail/status/\"", "/etc/k/config", std::string(home) + "/.kithsail/status"},
      {"\"status\"", "/etc/k/config", "/etc/k/status"},
      {"\"./a//b/\"", "rel/dir//config", "rel/dir/a/b"},
      {"\"status\"", "config", "status"},
      {"\"/abs/./x\"", "/etc/k/config", "/abs/x"},
      {"\"~/as/written/\"", std::nullopt, "~/as/written/"},
  };
  for (const auto& c : cases) {
    auto config = Config::from_text(std::string("[general]\nstatus_path = ") + c.value, c.file);
    EXPECT_EQ(config->status_path(), c.expected) << c.value;
  }
}

// Compares whole messages, since the prefix tells the user which section or pair to correct.
// Storages, pairs and the word "general" share one set of names, so a pair may not reuse a
// storage's name.
TEST(ConfigFromText, FailuresNameTheirSection) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string invalid_chars =
      "The storage-section \"my-cal\" contains invalid characters. Only the following characters "
      "are allowed for storage and pair names:\n"
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  const std::string pair = "[pair p]\na = \"x\"\nb = \"y\"\n";
  // Each text is meant to break one rule that decides the message. The pairs refer to storages x
  // and y that are not configured, yet other errors are reported, so from_text does not check
  // those references. Duplicate collections are judged by their configured name: "a" and ["a",
  // "x", "y"] clash at position 1. An option foo in [DEFAULT] is merged into the general section
  // and refused there.
  const Case cases[] = {
      {kGeneral + "[pairs p]\n", "Section \"pairs p\": Unknown section type."},
      {kGeneral + "[Storage s]\n", "Section \"Storage s\": Unknown section type."},
      {kGeneral + "[storage foo]\npath = /home/me\n",
       "Section \"storage foo\": Section \"storage foo\", option \"path\": Expecting value: line "
       "1 column 1 (char 0)"},
      {kGeneral + "[storage my-cal]\n", "Section \"storage my-cal\": " + invalid_chars},
      {kGeneral + "[storage foo]\n[pair foo]\n", "Section \"pair foo\": Name \"foo\" already used."},
      {kGeneral + "[storage general]\n",
       "Section \"storage general\": Name \"general\" already used."},
      {"[general]\n[general other]\n", "Section \"general other\": More than one general section."},
      {kGeneral + pair + "collections = null\nconflict_resolution = [\"command\"]\n",
       "Pair p: Invalid value for `conflict_resolution`."},
      {kGeneral + pair + "collections = null\nconflict_resolution = \"A wins\"\n",
       "Pair p: Invalid value for `conflict_resolution`."},
      {kGeneral + pair + "collections = [\"a\", [\"a\", \"x\", \"y\"]]\n",
       "Pair p: `collections` parameter, position 1: Duplicate value."},
      {kGeneral + pair + "collections = [\"from a\", \"from a\"]\n",
       "Pair p: `collections` parameter, position 1: Duplicate value."},
      {kGeneral + pair + "collections = \"from a\"\n",
       "Pair p: `collections` parameter must be a list or `null`."},
      {kGeneral + pair + "collections = [\"a\", 1]\n",
       "Pair p: `collections` parameter, position 1: Expected string or list of three strings."},
      {kGeneral + pair + "collections = [[\"a\", 1, null]]\n",
       "Pair p: `collections` parameter, position 0: Expected list of format [\"config_name\", "
       "\"storage_a_name\", \"storage_b_name\"]"},
      {kGeneral + pair + "collections = [[\"a\", null]]\n",
       "Pair p: `collections` parameter, position 0: Expected list of format [\"config_name\", "
       "\"storage_a_name\", \"storage_b_name\"]"},
      {kGeneral + pair,
       "Pair p: collections parameter missing.\n\nAs of 0.9.0 this parameter has no default "
       "anymore. Set `collections = null` explicitly in your pair config."},
      {kGeneral + pair + "collections = null\nzeta = 1\nalpha = 2\n",
       "Pair p: Unknown options: zeta, alpha"},
      {kGeneral + "[pair p]\nb = \"y\"\ncollections = null\n", "'a'"},
      {kGeneral + "[pair p]\na = \"y\"\n", "'b'"},
      {"[storage s]\n",
       "Invalid general section. Copy an example config from /usr/share/doc/kithsail/examples/ "
       "and edit it; kithsail-config(5) describes every option."
       "\n  - general section is missing the parameters: status_path"},
      {"[DEFAULT]\nfoo = 1\n" + kGeneral + pair + "collections = null\n",
       "Invalid general section. Copy an example config from /usr/share/doc/kithsail/examples/ "
       "and edit it; kithsail-config(5) describes every option."
       "\n  - general section doesn't take the parameters: foo"},
      {"[general]\nstatus_path = 5\n",
       "The value of `status_path` must be a JSON string, not 5."},
      {kGeneral + "[general]\n", "Syntax errors in the file\n  - line 3: section 'general' already exists"},
  };
  for (const auto& c : cases) {
    try {
      // The file name only serves to resolve status_path; it does not appear in these messages.
      // load_config is what adds the "Error during reading config" prefix.
      Config::from_text(c.text, "/etc/k/config");
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const Exception& e) {
      // The message is compared through the common base class, because the cases end in different
      // kinds of exception.
      EXPECT_EQ(e.text(), c.error) << c.text;
    }
  }
}

TEST(ValidateSectionName, AllowsOnlyNameCharacters) {
  EXPECT_NO_THROW(validate_section_name("Abc_09", "pair"));
  EXPECT_THROW(validate_section_name("a b", "pair"), UserError);
  // The two bytes are the UTF-8 form of a letter outside ASCII: accented letters are refused too.
  EXPECT_THROW(validate_section_name("caf\xc3\xa9", "storage"), UserError);
}

// Runs with a private HOME, in it as the working directory (a relative
// configuration path is looked up there), and without the configuration
// variables; restores all of them afterwards.
class ConfigLocation : public ::testing::Test {
 protected:
  // The old values are stored before anything is changed. HOME is unset along with the other two
  // and then set to the temporary directory.
  void SetUp() override {
    for (const char* name : {"HOME", "KITHSAIL_CONFIG", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // An absent variable is stored as nullopt, which keeps it distinct from one set to the empty
      // string; TearDown unsets the first and sets the second.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.str().c_str(), 1);
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(home_.str());
  }
  // Leaves the temporary directory while it still exists: home_ is a member, so it is destroyed
  // only after TearDown has returned.
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    for (auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  // The text of the error that loading fails with.
  static std::string load_error(const std::optional<std::string>& fname) {
    // Only UserError is turned into text. Another kind of exception escapes and fails the test, so
    // the callers also check the kind of the error.
    try {
      load_config(fname, kithsail::fs::system_ops());
    } catch (const UserError& e) {
      return e.text();
    }
    // A marker that matches no expected message, so an unexpected success shows up as a readable
    // mismatch.
    return "(loaded)";
  }
  // The status path of a configuration whose status_path is "s".
  static std::string loaded_status(const std::optional<std::string>& fname) {
    return load_config(fname, kithsail::fs::system_ops())->status_path();
  }

  TempDir home_;
  std::filesystem::path cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The steps build on each other: files written and variables set earlier stay in place, so each
// expectation depends on the state left by those before it.
TEST_F(ConfigLocation, SearchOrder) {
  const std::string body = "[general]\nstatus_path = \"s\"\n";
  std::string home = home_.str();
  // With neither variable set and no file present, the error names the default location under
  // HOME.
  EXPECT_EQ(load_error(std::nullopt),
            "Error during reading config " + home +
                "/.config/kithsail/config: Cannot open the file: No such file or directory");
  home_.write(".config/kithsail/config", body);
  EXPECT_EQ(loaded_status(std::nullopt), home + "/.config/kithsail/s");

  ::setenv("XDG_CONFIG_HOME", (home + "/xdg/").c_str(), 1);
  home_.write("xdg/kithsail/config", body);
  // The file under XDG_CONFIG_HOME is used although the one under .config still exists.
  EXPECT_EQ(loaded_status(std::nullopt), home + "/xdg/kithsail/s");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  // An empty XDG_CONFIG_HOME counts as set: the path becomes the relative kithsail/config, looked
  // up in the working directory, with no return to HOME/.config.
  EXPECT_EQ(load_error(std::nullopt),
            "Error during reading config kithsail/config: Cannot open the file: No such file or "
            "directory");

  home_.write(".kithsail/config", body);
  // XDG_CONFIG_HOME is still empty and its candidate is missing, so the file under .kithsail is
  // found instead of failing as above.
  EXPECT_EQ(loaded_status(std::nullopt), home + "/.kithsail/s");

  ::setenv("KITHSAIL_CONFIG", (home + "/xdg/kithsail/config").c_str(), 1);
  // KITHSAIL_CONFIG is preferred even though .kithsail/config exists.
  EXPECT_EQ(loaded_status(std::nullopt), home + "/xdg/kithsail/s");
  ::setenv("KITHSAIL_CONFIG", "", 1);
  // Set but empty, KITHSAIL_CONFIG still decides the name, hence the gap after "config" in the
  // message.
  EXPECT_EQ(load_error(std::nullopt),
            "Error during reading config : Cannot open the file: No such file or directory");

  // An explicit name wins and is used unchanged.
  EXPECT_EQ(loaded_status(home + "/.kithsail/config"), home + "/.kithsail/s");
  // The file exists under HOME, so the failure shows that "~" in an explicit name is taken
  // literally. Expanding it is normally the shell's work.
  EXPECT_EQ(load_error("~/.kithsail/config"),
            "Error during reading config ~/.kithsail/config: Cannot open the file: No such file "
            "or directory");
}

TEST_F(ConfigLocation, UnreadableFiles) {
  std::string home = home_.str();
  std::filesystem::create_directories(home_ / "dir");
  // A directory can be opened for reading but not read, which is why this message says "read"
  // where a missing file says "open".
  EXPECT_EQ(load_error(home + "/dir"),
            "Error during reading config " + home + "/dir: Cannot read the file: Is a directory");
  // The bad byte sits in a comment, which shows that the whole file is checked for UTF-8 before
  // its contents matter.
  home_.write("latin1", "[general]\nstatus_path = \"s\"\n# caf\xe9\n");
  EXPECT_EQ(load_error(home + "/latin1"),
            "Error during reading config " + home +
                "/latin1: The file is not UTF-8 text: byte 0xe9 on line 3 cannot be decoded");
  home_.write("broken", "[general]\nstatus_path = \"s\"\n[storage x]\ntype = filesystem\n");
  // The error from parsing keeps its own text and gains the file name in front.
  EXPECT_EQ(load_error(home + "/broken"),
            "Error during reading config " + home +
                "/broken: Section \"storage x\": Section \"storage x\", option \"type\": Expecting "
                "value: line 1 column 1 (char 0)");
  // A UTF-8 byte order mark before the first header is skipped; otherwise the first line would not
  // be recognised as a section.
  home_.write("bom", "\xef\xbb\xbf[general]\nstatus_path = \"s\"\n");
  EXPECT_EQ(loaded_status(home + "/bom"), home + "/s");
}

}  // namespace
}  // namespace kithsail::config
