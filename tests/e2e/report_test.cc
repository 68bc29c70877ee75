// `kithsail sync --report FILE`: the JSON run report keeps its documented
// shape (keys and types checked here by hand), counts what the run wrote on
// each side, lists conflicts and errors, is written also when the run
// fails, and counts the HTTP requests each side sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/workspace.h"
#include "support/servers.h"

namespace kithsail::testing {
namespace {

using Json = nlohmann::json;

// Environment for the discover runs here, where collections exist on one side only and would
// otherwise need an answer before they are created. The sync runs leave it out: two of them have
// to answer no.
const std::vector<std::pair<std::string, std::optional<std::string>>> kYes = {
    {"KITHSAIL_ALWAYS_YES", "1"}};

// Comparing whole key sets makes the schema checks exact in both directions: a missing key fails,
// and so does an added one. The order of the keys plays no part.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// A failed ASSERT in this helper returns from the helper alone, so the calling test goes on;
// `what` names the member in the failure text. The parser stores a non-negative integer as
// unsigned, so 0 passes, while -1 or 1.0 fails.
void expect_per_side(const Json& value, const std::string& what) {
  ASSERT_TRUE(value.is_object()) << what;
  EXPECT_EQ(keys_of(value), (std::set<std::string>{"a", "b"})) << what;
  EXPECT_TRUE(value["a"].is_number_unsigned() && value["b"].is_number_unsigned()) << what;
}

// An empty array passes, so tests that expect an error also check the array's size.
void expect_messages(const Json& value, const std::string& what) {
  ASSERT_TRUE(value.is_array()) << what;
  for (const Json& error : value) {
    EXPECT_EQ(keys_of(error), (std::set<std::string>{"message"})) << what;
    EXPECT_TRUE(error["message"].is_string()) << what;
  }
}

// Checks the document against the schema written down with the report.
void expect_report_schema(const Json& report) {
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(keys_of(report), (std::set<std::string>{"version", "started", "duration_seconds",
                                                     "dry_run", "status", "errors", "pairs"}));
  EXPECT_EQ(report["version"], 1);
  ASSERT_TRUE(report["started"].is_string());
  // Only the length is compared, because the start time differs from run to run.
  EXPECT_EQ(report["started"].get<std::string>().size(), 20u) << report["started"];
  EXPECT_TRUE(report["duration_seconds"].is_number() && report["duration_seconds"] >= 0);
  EXPECT_TRUE(report["dry_run"].is_boolean());
  // A run has two outcomes; a collection, further down, may also be "cancelled".
  EXPECT_TRUE(report["status"] == "ok" || report["status"] == "failed");
  expect_messages(report["errors"], "errors");
  ASSERT_TRUE(report["pairs"].is_array());
  for (const Json& c : report["pairs"]) {
    EXPECT_EQ(keys_of(c), (std::set<std::string>{"pair", "collection", "status", "uploads",
                                                  "updates", "deletions", "conflicts", "errors",
                                                  "requests", "retries",
                                                  "duration_seconds"}));
    EXPECT_TRUE(c["pair"].is_string());
    // Null is accepted beside a string because a pair can be configured with `collections = null`.
    EXPECT_TRUE(c["collection"].is_string() || c["collection"].is_null());
    EXPECT_TRUE(c["status"] == "ok" || c["status"] == "failed" || c["status"] == "cancelled");
    for (const char* side_count : {"uploads", "updates", "deletions", "requests", "retries"})
      expect_per_side(c[side_count], side_count);
    ASSERT_TRUE(c["conflicts"].is_array());
    for (const Json& conflict : c["conflicts"]) {
      EXPECT_EQ(keys_of(conflict), (std::set<std::string>{"ident", "resolution"}));
      EXPECT_TRUE(conflict["ident"].is_string());
      static const std::set<std::string> resolutions = {
          "same content", "a wins", "b wins", "merge command", "unresolved", "failed"};
      // A resolution that is not a string makes get throw, which fails the test as well.
      EXPECT_TRUE(resolutions.count(conflict["resolution"].get<std::string>()))
          << conflict["resolution"];
    }
    expect_messages(c["errors"], "collection errors");
    EXPECT_TRUE(c["duration_seconds"].is_number() && c["duration_seconds"] >= 0);
  }
}

// Both inner lists are pairs starting with a string, so the JSON library builds an object, {"a":
// 1, "b": 0} for (1, 0), and not an array.
Json side_counts(std::uint64_t a, std::uint64_t b) { return Json{{"a", a}, {"b", b}}; }

// The parameter is the argument of --report: a file name, or "-" for standard output.
class MixedRunReport : public ::testing::TestWithParam<std::string> {};

// Two collections of one pair: "good" synchronises changes in all
// directions and a conflict; "bad" lost its directory on side A and fails.
TEST_P(MixedRunReport, ValidatesCountsRightAndSaysFailed) {
  Workspace w;
  w.configure(
      "[pair p]\na = \"sa\"\nb = \"sb\"\ncollections = [\"good\", \"bad\"]\n"
      "conflict_resolution = \"a wins\"\n\n"
      "[storage sa]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
      "[storage sb]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n");
  for (const char* uid : {"changed", "deleted", "both"})
    w.write(std::string("a/good/") + uid + ".ics", event_item(uid, "First"));
  w.write("a/bad/x.ics", event_item("x", "First"));
  ASSERT_EQ(w.run({"discover"}, std::nullopt, kYes).status, 0);
  // This sync records the common starting state. Without it, "deleted" would look like an item new
  // on A and be uploaded, not deleted, and "both" would have no earlier version to differ from.
  ASSERT_EQ(w.run({"sync"}).status, 0);

  w.write("a/good/new.ics", event_item("new", "New on A"));
  w.write("b/good/changed.ics", event_item("changed", "Changed on B"));
  std::filesystem::remove(w.path("b/good/deleted.ics"));
  w.write("a/good/both.ics", event_item("both", "Changed on A"));
  w.write("b/good/both.ics", event_item("both", "Changed on B"));
  // The directory goes only after the first sync, so discovery still knows the collection and the
  // next sync has to ask about creating it.
  std::filesystem::remove_all(w.path("a/bad"));

  const std::string target = GetParam();
  RunResult r = w.run({"sync", "--report", target}, "n\n");  // do not create a/bad
  EXPECT_EQ(r.status, 1) << r.err;
  // With "-" the whole of standard output must be one JSON document; a stray line there would make
  // the parser throw.
  const Json report = Json::parse(target == "-" ? r.out : w.read(target));
  expect_report_schema(report);

  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["dry_run"], false);
  // The failure of "bad" belongs to its own entry, so the top list stays empty although the run's
  // status is "failed".
  EXPECT_EQ(report["errors"], Json::array());
  // Stops the test before the two entries are indexed; they are expected in the order the
  // configuration lists them.
  ASSERT_EQ(report["pairs"].size(), 2u) << report.dump(2);
  const Json& good = report["pairs"][0];
  EXPECT_EQ(good["pair"], "p");
  EXPECT_EQ(good["collection"], "good");
  EXPECT_EQ(good["status"], "ok");
  // Counts belong to the side that is written: "new" exists on A only, so its upload counts for B.
  EXPECT_EQ(good["uploads"], side_counts(0, 1));
  EXPECT_EQ(good["updates"], side_counts(1, 1));  // "changed" to A, "both" (a wins) to B
  // "deleted" was removed from B, so the deletion is carried out on A.
  EXPECT_EQ(good["deletions"], side_counts(1, 0));
  // The comparison covers the whole array, so "both" must be the sole conflict; its write to B is
  // counted among the updates too.
  EXPECT_EQ(good["conflicts"], Json::parse(R"([{"ident": "both", "resolution": "a wins"}])"));
  EXPECT_EQ(good["errors"], Json::array());
  // Both storages are directories, so no HTTP request is sent.
  EXPECT_EQ(good["requests"], side_counts(0, 0));

  const Json& bad = report["pairs"][1];
  EXPECT_EQ(bad["collection"], "bad");
  EXPECT_EQ(bad["status"], "failed");
  ASSERT_EQ(bad["errors"].size(), 1u);
  EXPECT_TRUE(contains(bad["errors"][0]["message"].get<std::string>(), "Unable to find or create collection \"bad\""))
      << bad["errors"][0]["message"];
}

// With --keep-going no collection is "cancelled": each ends with its own
// status, and a pair that could not be prepared is listed among the errors.
TEST(RunReport, KeepGoingGivesEveryCollectionItsOwnStatus) {
  Workspace w;
  w.configure(
      "[pair p]\na = \"sa\"\nb = \"sb\"\ncollections = [\"bad\", \"good\"]\n\n"
      "[storage sa]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
      "[storage sb]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n");
  // The failing collection is listed first in this pair, so "good" is still to be finished or
  // cancelled when "bad" fails.
  w.write("a/good/x.ics", event_item("x", "First"));
  w.write("a/bad/y.ics", event_item("y", "First"));
  ASSERT_EQ(w.run({"discover"}, std::nullopt, kYes).status, 0);
  std::filesystem::remove_all(w.path("a/bad"));

  // "nosuch" is not in the configuration: its error has no collection entry to go to and lands in
  // the top list, while "p" is still synchronised.
  RunResult r = w.run({"sync", "--keep-going", "--report", "-", "p", "nosuch"}, "n\n");
  EXPECT_EQ(r.status, 1) << r.err;
  const Json report = Json::parse(r.out);
  expect_report_schema(report);
  EXPECT_EQ(report["status"], "failed");
  ASSERT_EQ(report["pairs"].size(), 2u) << report.dump(2);
  EXPECT_EQ(report["pairs"][0]["collection"], "bad");
  EXPECT_EQ(report["pairs"][0]["status"], "failed");
  EXPECT_EQ(report["pairs"][1]["collection"], "good");
  EXPECT_EQ(report["pairs"][1]["status"], "ok");
  // No sync ran before this one, so x, present on A only, is one upload to B.
  EXPECT_EQ(report["pairs"][1]["uploads"], side_counts(0, 1));
  ASSERT_EQ(report["errors"].size(), 1u) << report.dump(2);
  EXPECT_TRUE(contains(report["errors"][0]["message"].get<std::string>(), "nosuch"));
}

INSTANTIATE_TEST_SUITE_P(Targets, MixedRunReport, ::testing::Values("report.json", "-"),
                         [](const auto& info) {
                           // Test names may not contain "-" or ".", so the parameter itself cannot
                           // serve as the name.
                           return info.param == "-" ? std::string("Stdout") : "File";
                         });

TEST(RunReport, AFailureBeforeAnyCollectionIsReportedAtTheTop) {
  Workspace w;
  w.configure(
      "[pair p]\na = \"sa\"\nb = \"sb\"\ncollections = null\n\n"
      "[storage sa]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
      "[storage sb]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n");
  RunResult r = w.run({"sync", "--report", "report.json"});  // never discovered
  EXPECT_EQ(r.status, 1);
  const Json report = Json::parse(w.read("report.json"));
  expect_report_schema(report);
  EXPECT_EQ(report["status"], "failed");
  // The run fails before it reaches a collection, so there is no entry to carry the error.
  EXPECT_EQ(report["pairs"], Json::array());
  ASSERT_EQ(report["errors"].size(), 1u);
  EXPECT_TRUE(contains(report["errors"][0]["message"].get<std::string>(), "Please run `kithsail discover p`"));
}

// The requests of the remote side are those the server received; the
// password appears nowhere in the report.
TEST(RunReport, CountsTheHttpRequestsOfEachSide) {
  Radicale server;
  Workspace w;
  w.configure(local_caldav_pair(server.user_url(), "s3cret-pw"));
  w.write("cal/work/one.ics", event_item("one", "One"));
  w.write("cal/work/two.ics", event_item("two", "Two"));
  ASSERT_EQ(w.run({"discover"}, std::nullopt, kYes).status, 0);

  // Discovery has already sent requests to this server; counting from here leaves those of the
  // sync alone.
  const int before = server.request_count();
  RunResult r = w.run({"sync", "--report", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  const int sent = server.request_count() - before;
  const Json report = Json::parse(r.out);
  expect_report_schema(report);
  EXPECT_EQ(report["status"], "ok");
  ASSERT_EQ(report["pairs"].size(), 1u);
  EXPECT_EQ(report["pairs"][0]["uploads"], side_counts(0, 2));
  // Two uploads take at least two requests and the sync must also list the collection. The bound
  // keeps the equality below from passing on a count of uploads alone.
  EXPECT_GT(sent, 2);
  EXPECT_EQ(report["pairs"][0]["requests"], side_counts(0, static_cast<std::uint64_t>(sent)));
  EXPECT_EQ(report["pairs"][0]["retries"], side_counts(0, 0));
  // The search covers the raw output and uses just the start of the password, so a shortened copy
  // in an error message or URL would be found too.
  EXPECT_FALSE(contains(r.out, "s3cret"));
}

}  // namespace
}  // namespace kithsail::testing
