// Conflicts left to a person, through the built binary, for a local pair
// and for a pair whose side b is a Radicale calendar: reported once in
// full and then in one line per sync, listed, settled by `kithsail
// resolve` (keep a, keep b, keep both, an edit through a scripted editor),
// and never settled over a copy that changed again meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "e2e/workspace.h"
#include "support/servers.h"

namespace kithsail::testing {
namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
const Env kYes = {{"KITHSAIL_ALWAYS_YES", "1"}};

const char* const kFullReport = "One item changed on both sides";

// Pair bob between the directory "a" and, on side b, the directory "b"
// (false) or the calendar home of a Radicale server (true).
class Resolve : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string b;
    if (GetParam()) {
      server_ = std::make_unique<Radicale>();
      b = "type = \"caldav\"\nurl = \"" + server_->user_url() +
          "\"\nusername = \"user\"\npassword = \"pw\"\n";
    } else {
      w_.mkdir("b/cal");
      b = "type = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n";
    }
    w_.mkdir("a/cal");
    w_.configure(
        "[storage bob_a]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
        "[storage bob_b]\n" + b +
        "\n[pair bob]\na = \"bob_a\"\nb = \"bob_b\"\ncollections = [\"cal\"]\n");
    ASSERT_EQ(w_.run({"discover"}, std::nullopt, kYes).status, 0);
  }

  std::string b_url(const std::string& uid) const {
    return server_->user_url() + "cal/" + uid + ".ics";
  }
  void write_b(const std::string& uid, const std::string& text) const {
    if (!server_) return w_.write("b/cal/" + uid + ".ics", text);
    ASSERT_EQ(curl({"--basic", "-u", "user:pw", "-X", "PUT", "-H", "Content-Type: text/calendar",
                    "--data-binary", text, b_url(uid)})
                      .status /
                  100,
              2);
  }
  // The item's text on side b, "" when it is not there.
  std::string read_b(const std::string& uid) const {
    if (!server_) return w_.exists("b/cal/" + uid + ".ics") ? w_.read("b/cal/" + uid + ".ics") : "";
    CurlResult r = curl({"--basic", "-u", "user:pw", b_url(uid)});
    return r.status == 200 ? r.body : "";
  }
  // A shell command that puts the file `path` as item `uid` on side b.
  std::string put_b_command(const std::string& uid, const std::string& path) const {
    if (!server_) return "cp '" + path + "' '" + w_.path("b/cal/" + uid + ".ics").string() + "'";
    return "curl -s -o /dev/null --basic -u user:pw -X PUT -H 'Content-Type: text/calendar' "
           "--data-binary @'" + path + "' '" + b_url(uid) + "'";
  }

  // Item m1 synced, then changed to "On side a" in a and "On side b" in b.
  void make_conflict() {
    w_.write("a/cal/m1.ics", event_item("m1", "Meeting"));
    ASSERT_EQ(w_.run({"sync"}).status, 0);
    w_.write("a/cal/m1.ics", event_item("m1", "On side a"));
    write_b("m1", event_item("m1", "On side b"));
  }

  Workspace w_;
  std::unique_ptr<Radicale> server_;
};

TEST_P(Resolve, AConflictIsReportedOnceInFullThenInOneLinePerSync) {
  ASSERT_NO_FATAL_FAILURE(make_conflict());
  RunResult first = w_.run({"sync"});
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(count_of(first.err, kFullReport), 1u) << first.err;
  EXPECT_TRUE(contains(first.err, "See also the section PAIR SECTIONS of the manual page "
                                  "kithsail-config(5).\n"));
  EXPECT_TRUE(contains(first.err, "Run \"kithsail resolve bob/cal\" to look at it and settle it."));
  for (int i = 0; i < 2; ++i) {
    RunResult again = w_.run({"sync"});
    EXPECT_EQ(again.status, 1);
    EXPECT_FALSE(contains(again.err, kFullReport)) << again.err;
    EXPECT_EQ(count_of(again.err,
                       "bob/cal: 1 conflict waiting (m1): run \"kithsail resolve bob/cal\"\n"),
              1u)
        << again.err;
  }
  // Changed again: decided afresh, so reported in full once more.
  w_.write("a/cal/m1.ics", event_item("m1", "On side a, later"));
  RunResult changed = w_.run({"sync"});
  EXPECT_EQ(count_of(changed.err, kFullReport), 1u) << changed.err;
  EXPECT_EQ(w_.read("a/cal/m1.ics"), event_item("m1", "On side a, later"));
  EXPECT_EQ(title_of(read_b("m1")), "On side b");
}

TEST_P(Resolve, TakeAOrBWritesThatCopyToTheOtherSide) {
  for (const std::string side : {"a", "b"}) {
    SCOPED_TRACE(side);
    ASSERT_NO_FATAL_FAILURE(make_conflict());
    ASSERT_EQ(w_.run({"sync"}).status, 1);
    RunResult r = w_.run({"resolve", "--take", side});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "SUMMARY"));
    EXPECT_TRUE(contains(r.out, "bob/cal: item m1 settled: kept copy " + side + "."));
    const std::string kept = event_item("m1", "On side " + side);
    EXPECT_EQ(title_of(w_.read("a/cal/m1.ics")), title_of(kept));
    EXPECT_EQ(title_of(read_b("m1")), title_of(kept));
    RunResult sync = w_.run({"sync"});
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_FALSE(contains(sync.err, "Copying")) << sync.err;
  }
}

TEST_P(Resolve, TakeBothKeepsBothCopiesOnBothSides) {
  ASSERT_NO_FATAL_FAILURE(make_conflict());
  ASSERT_EQ(w_.run({"sync"}).status, 1);
  RunResult dry = w_.run({"resolve", "--take", "both", "--dry-run"});
  EXPECT_TRUE(contains(dry.out, "Would copy (updating) item m1 to bob_b/cal")) << dry.out;
  EXPECT_EQ(w_.uids("a/cal").size(), 1u);
  RunResult r = w_.run({"resolve", "--take", "both"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> uids = w_.uids("a/cal");
  ASSERT_EQ(uids.size(), 2u);
  const std::string copy = uids[0] == "m1" ? uids[1] : uids[0];
  EXPECT_TRUE(contains(r.out, "copy b as the new item " + copy)) << r.out;
  for (const auto& [name, text] : w_.files("a/cal"))
    EXPECT_EQ(title_of(text), uid_of(text) == "m1" ? "On side a" : "On side b");
  EXPECT_EQ(title_of(read_b("m1")), "On side a");
  RunResult sync = w_.run({"sync"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_FALSE(contains(sync.err, "Copying")) << sync.err;
  if (!server_) {
    EXPECT_EQ(w_.uids("b/cal"), w_.uids("a/cal"));
  }
}

TEST_P(Resolve, ListJsonNamesBothHrefsAndWhatDiffers) {
  ASSERT_NO_FATAL_FAILURE(make_conflict());
  ASSERT_EQ(w_.run({"sync"}).status, 1);
  RunResult line = w_.run({"resolve", "--list"});
  EXPECT_EQ(line.status, 0);
  EXPECT_TRUE(contains(line.out, "bob/cal m1  a: m1.ics  b: ")) << line.out;
  EXPECT_TRUE(contains(line.out, "m1.ics  first seen ")) << line.out;
  RunResult r = w_.run({"resolve", "--list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["conflicts"].size(), 1u) << r.out;
  const auto& c = doc["conflicts"][0];
  EXPECT_EQ(c["collection"], "bob/cal");
  EXPECT_EQ(c["ident"], "m1");
  EXPECT_EQ(c["href_a"], "m1.ics");
  EXPECT_TRUE(c["href_b"].get<std::string>().ends_with("m1.ics")) << r.out;
  ASSERT_EQ(c["differences"].size(), 1u) << r.out;
  EXPECT_EQ(c["differences"][0]["property"], "SUMMARY");
  EXPECT_EQ(c["differences"][0]["a"][0], "On side a");
  EXPECT_EQ(c["differences"][0]["b"][0], "On side b");
}

TEST_P(Resolve, AnEditThroughTheEditorIsWrittenToBothSides) {
  ASSERT_NO_FATAL_FAILURE(make_conflict());
  ASSERT_EQ(w_.run({"sync"}).status, 1);
  w_.write("editor", "#!/bin/sh\nsed -i 's/^SUMMARY:.*/SUMMARY:Merged/' \"$1\"\n");
  std::filesystem::permissions(w_.path("editor"), std::filesystem::perms::owner_all);
  RunResult r = w_.run({"resolve", "--ask"}, "e\n",
                       {{"VISUAL", std::nullopt}, {"EDITOR", w_.path("editor").string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(title_of(w_.read("a/cal/m1.ics")), "Merged");
  EXPECT_EQ(title_of(read_b("m1")), "Merged");
  EXPECT_EQ(w_.run({"sync"}).status, 0);
}

TEST_P(Resolve, ACopyChangedAgainBeforeTheChoiceIsNotOverwritten) {
  ASSERT_NO_FATAL_FAILURE(make_conflict());
  ASSERT_EQ(w_.run({"sync"}).status, 1);
  // The editor runs after both copies were read and shown: meanwhile side b
  // changes again.
  w_.write("later.ics", event_item("m1", "Later on side b"));
  w_.write("editor", "#!/bin/sh\n" + put_b_command("m1", w_.path("later.ics").string()) +
                         "\nsed -i 's/^SUMMARY:.*/SUMMARY:Merged/' \"$1\"\n");
  std::filesystem::permissions(w_.path("editor"), std::filesystem::perms::owner_all);
  RunResult r = w_.run({"resolve", "--ask"}, "e\n",
                       {{"VISUAL", std::nullopt}, {"EDITOR", w_.path("editor").string()}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "item m1 not settled: the copy on side b changed again meanwhile"))
      << r.out;
  EXPECT_EQ(title_of(read_b("m1")), "Later on side b");
  EXPECT_EQ(title_of(w_.read("a/cal/m1.ics")), "On side a");
  // Still a conflict, now of the newer copy: reported in full again.
  EXPECT_EQ(count_of(w_.run({"sync"}).err, kFullReport), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sides, Resolve, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Radicale" : "Local"; });

}  // namespace
}  // namespace kithsail::testing
