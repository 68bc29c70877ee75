// `kithsail sync --dry-run`: the plan it prints names what a sync would do,
// a later sync does exactly that, and the dry run itself leaves every file
// (both sides, the status directory) and the server's items as they were.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/workspace.h"
#include "support/servers.h"

namespace kithsail::testing {
namespace {

// Environment for the discover runs, which get no input text. The sync runs are started without
// it, so a question asked there has to be answered through their input.
const std::vector<std::pair<std::string, std::optional<std::string>>> kYes = {
    {"KITHSAIL_ALWAYS_YES", "1"}};

// Relative path -> content of every file below `root` (permissions aside,
// what a byte-for-byte comparison of the trees needs).
std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  // Directories are recorded too, with a trailing slash and empty content, so a run that creates
  // or removes an empty directory also changes the map. Binary mode keeps line endings as they are
  // on disk.
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      out[rel + "/"] = "";
      continue;
    }
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    out[rel] = text.str();
  }
  return out;
}

// The lines of `text` that start with `prefix`, without it.
std::multiset<std::string> lines_after(const std::string& text, const std::string& prefix) {
  // A multiset keeps repeats, so a plan that names the same action twice fails a count of 1 or a
  // comparison with the expected lines.
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.insert(line.substr(prefix.size()));
  return out;
}

// The writes a sync logged, in the words of a dry run's plan. (A log line
// may follow a question on the same line.)
std::multiset<std::string> writes_logged(const std::string& err) {
  std::multiset<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Searched anywhere in the line because of a preceding question. Skipping 8 characters drops
    // "Copying " but keeps the parenthesis: "Copying (uploading) item new to sb/work" becomes
    // "copy (uploading) item new to sb/work". For deletions, 9 characters drop "Deleting " and
    // leave "item ...". The wording must match the plan's exactly, since the tests compare the two
    // sets for equality.
    if (size_t at = line.find("Copying ("); at != std::string::npos)
      out.insert("copy " + line.substr(at + 8));
    else if (size_t at = line.find("Deleting item "); at != std::string::npos)
      out.insert("delete " + line.substr(at + 9));
  }
  return out;
}

// The writes a dry run planned.
std::multiset<std::string> writes_planned(const std::string& out) {
  std::multiset<std::string> planned;
  // Lines such as "create collection" and "resolve conflict" are dropped, because writes_logged
  // collects only copies and deletions and the two results must be comparable.
  for (const auto& rest : lines_after(out, "Would ")) {
    if (rest.rfind("copy ", 0) == 0 || rest.rfind("delete ", 0) == 0) planned.insert(rest);
  }
  return planned;
}

// The run report at the end of standard output (after a dry run's plan),
// keeping of each collection only what the run wrote or would write.
std::map<std::string, nlohmann::json> reported_writes(const std::string& out) {
  // The report's opening brace stands alone on its line; nested ones are indented and do not
  // match, so the last match is the start of the report. Adding 1 steps over the newline to the
  // brace. With no match the output is parsed from its beginning, as when the report is all there
  // is. Nothing but whitespace may follow the report, or parse throws.
  size_t start = out.rfind("\n{\n");
  start = start == std::string::npos ? 0 : start + 1;
  std::map<std::string, nlohmann::json> writes;
  const nlohmann::json report = nlohmann::json::parse(out.substr(start));
  for (const auto& c : report["pairs"])
    writes[c["collection"].get<std::string>()] = {c["uploads"], c["updates"], c["deletions"],
                                                   c["conflicts"]};
  return writes;
}

// The line goes verbatim into the pair section, before the first storage section, so it can hold
// any pair option; the metasync test passes its metadata list here. An empty string just leaves a
// blank line.
std::string pair_config(const std::string& resolution_line) {
  return "[pair p]\na = \"sa\"\nb = \"sb\"\ncollections = [\"from a\", \"from b\"]\n" +
         resolution_line +
         "\n[storage sa]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
         "[storage sb]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n";
}

struct Case {
  std::string name;
  std::string resolution_line;  // in the pair section
  std::string conflict_line;    // the plan's line for the conflict of "both"
  // 0 where a rule settles the conflict, 1 where it stays unresolved.
  int sync_status;              // of the real sync after the dry run
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FilesystemDryRun : public ::testing::TestWithParam<Case> {};

// Runs once per Case. A first sync sets a common state, both sides are then edited, and the dry
// run's plan is compared with the log and report of the real sync that follows.
TEST_P(FilesystemDryRun, PrintsWhatASyncThenDoesAndWritesNothing) {
  Workspace w;
  w.configure(pair_config(GetParam().resolution_line));
  w.write("a/work/keep.ics", event_item("keep", "Kept"));
  w.write("a/work/gone.ics", event_item("gone", "Deleted on B"));
  w.write("a/work/both.ics", event_item("both", "Original"));
  w.write("b/work/fromb.ics", event_item("fromb", "From B"));
  ASSERT_EQ(w.run({"discover"}, std::nullopt, kYes).status, 0);

  // Before any sync: no status database appears.
  RunResult first = w.run({"sync", "--dry-run"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(w.exists("status/p"));
  // Nothing has been synced yet, so an item found on one side only counts as new: three go from A
  // to sb and "fromb" goes to sa.
  EXPECT_EQ(writes_planned(first.out),
            (std::multiset<std::string>{"copy (uploading) item keep to sb/work",
                                        "copy (uploading) item gone to sb/work",
                                        "copy (uploading) item both to sb/work",
                                        "copy (uploading) item fromb to sa/work"}))
      << first.out;
  // This sync records the state that the edits below are measured against. Without it, "gone"
  // would again look like a new item on A and be uploaded, not deleted.
  ASSERT_EQ(w.run({"sync"}).status, 0);

  // Changes on both sides, a conflict, and a collection missing on B.
  w.write("a/work/new.ics", event_item("new", "New on A"));
  // Expected to become a deletion on A, while the change to "keep" becomes an update of A. "both"
  // differs on each side from what was synced, which makes it the conflict.
  std::filesystem::remove(w.path("b/work/gone.ics"));
  w.write("b/work/keep.ics", event_item("keep", "Changed on B"));
  w.write("a/work/both.ics", event_item("both", "Changed on A"));
  w.write("b/work/both.ics", event_item("both", "Changed on B"));
  w.write("a/extra/x.ics", event_item("x", "In a new collection"));
  ASSERT_EQ(w.run({"discover"}, std::nullopt, kYes).status, 0);
  std::filesystem::remove_all(w.path("b/extra"));  // made by discover; a sync creates it again

  // Taken after the last discover and the removal of b/extra, since both change the tree.
  const auto before = tree(w.dir().path());
  RunResult dry = w.run({"sync", "--dry-run", "--report", "-"});
  // The dry run exits with 0 in both cases, even where the real sync ends with 1 over the
  // unresolved conflict.
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(tree(w.dir().path()), before);

  const std::multiset<std::string> plan = lines_after(dry.out, "Would ");
  EXPECT_EQ(plan.count("create collection \"extra\" for storage sb"), 1u) << dry.out;
  EXPECT_EQ(plan.count("resolve conflict for item both: " + GetParam().conflict_line), 1u)
      << dry.out;

  // The "y" answers the question about creating "extra" on sb, as kYes is not set for this run.
  RunResult real = w.run({"sync", "--report", "-"}, "y\n");
  EXPECT_EQ(real.status, GetParam().sync_status) << real.err;
  // The collections are "work" and "extra". Checking the size first keeps the next comparison from
  // passing on two empty maps.
  EXPECT_EQ(reported_writes(dry.out).size(), 2u) << dry.out;
  EXPECT_EQ(reported_writes(dry.out), reported_writes(real.out));
  EXPECT_TRUE(contains(real.err, "No collection \"extra\" found for storage sb.")) << real.err;
  // Compared as multisets, so the order in which the sync makes its writes does not matter.
  EXPECT_EQ(writes_planned(dry.out), writes_logged(real.err)) << dry.out << "\n" << real.err;
  // Guards against an equality of two empty sets, for example if the log wording changed and
  // nothing matched any more.
  EXPECT_FALSE(writes_logged(real.err).empty());
}

// The lambda turns the case name into the test's suffix, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Resolutions, FilesystemDryRun,
    ::testing::Values(
        Case{"AWins", "conflict_resolution = \"a wins\"", "a wins.", 0},
        Case{"Unresolved", "",
             "no conflict_resolution is set, so it would be reported as a conflict.", 1}),
    [](const auto& info) { return info.param.name; });

TEST(MetasyncDryRun, PrintsTheCopiesAMetasyncThenMakesAndWritesNothing) {
  Workspace w;
  w.configure(pair_config("metadata = [\"displayname\", \"color\"]"));
  w.write("a/work/x.ics", event_item("x", "X"));
  // No item is written on B in this test, so its collection directory is made by hand.
  w.mkdir("b/work");
  ASSERT_EQ(w.run({"discover"}, std::nullopt, kYes).status, 0);
  // Each side holds one value the other lacks, so one copy is due in each direction and neither
  // value competes with another.
  w.write("a/work/displayname", "Work");
  w.write("b/work/color", "#ff0000");

  const auto before = tree(w.dir().path());
  RunResult dry = w.run({"metasync", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(tree(w.dir().path()), before);
  EXPECT_EQ(lines_after(dry.out, "Would "),
            (std::multiset<std::string>{"copy displayname to sb/work", "copy color to sa/work"}))
      << dry.out;

  RunResult real = w.run({"metasync"});
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(lines_after(real.err, "Copying "),
            (std::multiset<std::string>{"displayname to sb/work", "color to sa/work"}))
      << real.err;
}

// --- against Radicale -------------------------------------------------------------

// (href, etag, body) of every item of the collection at `url`, as curl sees it.
std::set<std::vector<std::string>> server_state(const ServerProcess& server,
                                                const std::string& url) {
  const std::vector<std::string> auth = {"--basic", "-u", "user:pw"};
  std::vector<std::string> args = auth;
  // Depth 1 lists the collection together with its direct members; only the etag is requested, and
  // bodies are fetched one by one below.
  args.insert(args.end(), {"-X", "PROPFIND", "-H", "Depth: 1", "-H",
                           "Content-Type: application/xml", "--data-binary",
                           "<propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>", url});
  CurlResult listing = curl(args);
  EXPECT_EQ(listing.status, 207) << listing.body;
  // The optional group accepts any namespace prefix or none, so "<href>" and "<D:href>" both
  // match.
  static const std::regex href("<(?:[A-Za-z0-9]+:)?href>([^<]*)</");
  static const std::regex etag("<(?:[A-Za-z0-9]+:)?getetag>([^<]*)</");
  std::set<std::vector<std::string>> out;
  // One <response> element after the other.
  const std::string& body = listing.body;
  // "response>" occurs in opening and closing tags alike. From an opening tag, the next hit,
  // searched 9 characters on (the length of the text), is its closing tag, and the one after that
  // opens the next element. The chunk runs from one opening to the next; for the last element the
  // search ends at npos and the chunk takes the rest.
  for (size_t start = body.find("response>"); start != std::string::npos;) {
    size_t end = body.find("response>", start + 9);
    end = body.find("response>", end == std::string::npos ? end : end + 9);
    const std::string chunk = body.substr(start, end == std::string::npos ? end : end - start);
    start = end;
    std::smatch h, e;
    // An href ending in a slash is the collection itself, which the listing includes.
    if (!std::regex_search(chunk, h, href) || h[1].str().back() == '/') continue;
    std::regex_search(chunk, e, etag);
    std::vector<std::string> get = auth;
    get.push_back(server.url(h[1].str()));
    out.insert({h[1], e.empty() ? "" : e[1].str(), curl(get).body});
  }
  return out;
}

TEST(RadicaleDryRun, LeavesServerFilesAndStatusAsTheyWereAndASyncDoesThePlan) {
  Radicale server;
  Workspace w;
  w.configure(local_caldav_pair(server.user_url(), "pw", "conflict_resolution = \"b wins\"\n"));
  w.write("cal/work/one.ics", event_item("one", "One"));
  w.write("cal/work/two.ics", event_item("two", "Two"));
  w.write("cal/work/three.ics", event_item("three", "Three"));
  ASSERT_EQ(w.run({"discover"}, std::nullopt, kYes).status, 0);
  // Uploads the three items and records them as synced, so the edits below count as changes.
  ASSERT_EQ(w.run({"sync"}).status, 0);

  const std::string collection = server.url(Radicale::user_path() + "work/");
  const auto hrefs = server_state(server, collection);
  ASSERT_EQ(hrefs.size(), 3u);
  // Item URLs are read back from the server instead of being assumed, matched through the UID in
  // each body.
  std::map<std::string, std::string> href_of;  // uid -> href
  for (const auto& item : hrefs) href_of[uid_of(item[2])] = item[0];
  // Changes an item directly on the server, bypassing the program. The uid must already be in
  // href_of. A failed ASSERT leaves only the lambda, not the test.
  auto put = [&](const std::string& uid, const std::string& summary) {
    CurlResult r = curl({"--basic", "-u", "user:pw", "-X", "PUT", "-H",
                         "Content-Type: text/calendar", "--data-binary",
                         event_item(uid, summary), server.url(href_of[uid])});
    ASSERT_TRUE(r.status == 201 || r.status == 204) << r.status;
  };
  put("two", "Two changed on the server");
  // "three" is changed on both sides and so conflicts; "b wins" means the server's version is to
  // be copied to local. "two" changes on the server only, "one" is deleted locally and "four" is
  // new locally, which gives the four writes expected below.
  put("three", "Three changed on the server");
  w.write("cal/work/three.ics", event_item("three", "Three changed locally"));
  std::filesystem::remove(w.path("cal/work/one.ics"));
  w.write("cal/work/four.ics", event_item("four", "Four"));

  const auto files = tree(w.dir().path());
  const auto items = server_state(server, collection);
  RunResult dry = w.run({"sync", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(tree(w.dir().path()), files);
  // Compares etags as well as bodies, so a rewrite with the same content shows if it changes the
  // etag.
  EXPECT_EQ(server_state(server, collection), items);
  EXPECT_EQ(lines_after(dry.out, "Would resolve conflict for item three: ").count("b wins."), 1u)
      << dry.out;
  EXPECT_EQ(writes_planned(dry.out),
            (std::multiset<std::string>{"copy (uploading) item four to remote/work",
                                        "delete item one from remote/work",
                                        "copy (updating) item two to local/work",
                                        "copy (updating) item three to local/work"}))
      << dry.out;

  RunResult real = w.run({"sync"});
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(writes_planned(dry.out), writes_logged(real.err)) << real.err;
}

}  // namespace
}  // namespace kithsail::testing
