// Incremental listing against real servers, through the built binary: a
// sync that finds nothing to do asks the server one sync-collection REPORT
// and writes nothing, a token the server no longer knows falls back to the
// whole listing, and a random sequence of edits on both sides ends in the
// same items and the same status whether the DAV side is listed
// incrementally or in full (KITHSAIL_DAV_FULL_LISTING=1).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/workspace.h"
#include "support/servers.h"

namespace kithsail::testing {
namespace {

struct ServerKind {
  std::string name;
  std::function<std::unique_ptr<ServerProcess>()> start;
  std::string calendar_home;  // path of the calendar home set
  std::function<int(const ServerProcess&)> request_count;
  std::string report_line;  // in the server's log once per REPORT
};

void PrintTo(const ServerKind& kind, std::ostream* os) { *os << kind.name; }

const ServerKind kRadicale{"Radicale", [] { return std::make_unique<Radicale>(); }, "/user/",
                           [](const ServerProcess& s) {
                             return dynamic_cast<const Radicale&>(s).request_count();
                           },
                           "REPORT request for"};
const ServerKind kXandikos{"Xandikos", [] { return std::make_unique<Xandikos>(); },
                           std::string(Xandikos::calendar_home_path),
                           [](const ServerProcess& s) {
                             return dynamic_cast<const Xandikos&>(s).request_count();
                           },
                           "\"REPORT "};

const std::vector<std::pair<std::string, std::optional<std::string>>> kIncremental = {
    {"KITHSAIL_ALWAYS_YES", "1"}};
const std::vector<std::pair<std::string, std::optional<std::string>>> kFull = {
    {"KITHSAIL_ALWAYS_YES", "1"}, {"KITHSAIL_DAV_FULL_LISTING", "1"}};

// The rows of a status database, one text per row, sorted: ident, the file
// names of both hrefs and both hashes (etags and the collection paths
// differ between two collections holding the same items).
std::vector<std::string> status_rows(const std::filesystem::path& file) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << file;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT ident, href_a, href_b, hash_a, hash_b FROM status", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  auto column = [&](int i) {
    const unsigned char* text = sqlite3_column_text(stmt, i);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string("NULL");
  };
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    rows.push_back(column(0) + " " + std::filesystem::path(column(1)).filename().string() + " " +
                   std::filesystem::path(column(2)).filename().string() + " " + column(3) + " " +
                   column(4));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The number of listing tokens a status database holds.
int token_count(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int count = -1;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << file;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sync_tokens", -1, &stmt, nullptr) != SQLITE_OK)
    count = 0;  // no table: no token
  else if (sqlite3_step(stmt) == SQLITE_ROW)
    count = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

void set_tokens(const std::filesystem::path& file, const std::string& token) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string sql = "UPDATE sync_tokens SET token = '" + token + "'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
}

class SyncCollection : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override { server_ = GetParam().start(); }

  std::string origin() const { return server_->url(""); }
  std::string collection_url(const std::string& name) const {
    return server_->url(GetParam().calendar_home + name + "/");
  }
  int requests() const { return GetParam().request_count(*server_); }

  // A pair `name` between the directory `name` and the calendar `name` on
  // the server, discovered (and created) from the account URL.
  std::string pair(const std::string& name, const std::string& options = "") const {
    return "[storage " + name + "_local]\ntype = \"filesystem\"\npath = \"" + name +
           "\"\nfileext = \".ics\"\n\n[storage " + name + "_remote]\ntype = \"caldav\"\nurl = \"" +
           server_->url("/user/") + "\"\nusername = \"user\"\npassword = \"pw\"\n\n[pair " + name +
           "]\na = \"" + name + "_local\"\nb = \"" + name + "_remote\"\ncollections = [\"" + name +
           "\"]\n" + options + "\n";
  }
  std::filesystem::path status_file(const std::string& name) const {
    return w_.path("status/" + name + "/" + name + ".items");
  }

  RunResult run(std::vector<std::string> args,
                const std::vector<std::pair<std::string, std::optional<std::string>>>& env =
                    kIncremental) const {
    return w_.run(std::move(args), std::nullopt, env);
  }

  CurlResult curl_request(const std::string& method, const std::string& url,
                          const std::string& body = "", std::vector<std::string> headers = {}) {
    std::vector<std::string> args = {"--basic", "-u", "user:pw", "-X", method};
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back(url);
    return curl(args);
  }
  // UID -> (href, text) of the items in the calendar `name`.
  std::map<std::string, std::pair<std::string, std::string>> server_items(
      const std::string& name) {
    CurlResult r = curl_request("PROPFIND", collection_url(name),
                                "<propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                                {"Depth: 1", "Content-Type: application/xml"});
    EXPECT_EQ(r.status, 207) << r.body;
    static const std::regex href("<(?:[A-Za-z0-9]+:)?href>([^<]*)</");
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), href), end; it != end; ++it) {
      std::string h = (*it)[1];
      if (h.empty() || h.back() == '/') continue;
      CurlResult item = curl_request("GET", origin() + h);
      EXPECT_EQ(item.status, 200) << h;
      out[uid_of(item.body)] = {h, item.body};
    }
    return out;
  }
  // UID -> text of the items of the directory `name/name`.
  std::map<std::string, std::string> local_items(const std::string& name) const {
    std::map<std::string, std::string> out;
    for (const auto& [file, text] : w_.files(name + "/" + name)) out[uid_of(text)] = text;
    return out;
  }

  Workspace w_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_P(SyncCollection, ANoOpSyncIsOneReportAndWritesNothing) {
  w_.configure(pair("cal"));
  w_.mkdir("cal/cal");
  w_.write("cal/cal/w1.ics", event_item("w1", "Local one"));
  ASSERT_EQ(run({"discover"}).status, 0);
  CurlResult put = curl_request("PUT", collection_url("cal") + "s1.ics",
                                event_item("s1", "Server one"), {"Content-Type: text/calendar"});
  ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status;
  // The first sync uploads, and learns the token of the state after its
  // upload.
  ASSERT_EQ(run({"sync"}).status, 0) << server_->log();
  EXPECT_EQ(local_items("cal").size(), 2u);

  const std::string before = w_.read("status/cal/cal.items");
  const int count = requests();
  const size_t reports = count_of(server_->log(), GetParam().report_line);
  RunResult quiet = run({"sync"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(requests() - count, 1);
  EXPECT_EQ(count_of(server_->log(), GetParam().report_line) - reports, 1u);
  EXPECT_EQ(w_.read("status/cal/cal.items"), before);

  // A change on the server is found from the token.
  put = curl_request("PUT", collection_url("cal") + "s1.ics", event_item("s1", "Changed"),
                     {"Content-Type: text/calendar"});
  ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status;
  ASSERT_EQ(run({"sync"}).status, 0);
  EXPECT_NE(local_items("cal")["s1"].find("SUMMARY:Changed"), std::string::npos);

  // A token the server does not know: one info line, then the whole listing.
  set_tokens(status_file("cal"), "http://example.invalid/sync/unknown");
  RunResult refused = run({"sync"});
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(count_of(refused.err, "no longer accepts the sync token"), 1u) << refused.err;
  EXPECT_FALSE(contains(refused.err, "Copying")) << refused.err;
  EXPECT_FALSE(contains(refused.err, "Deleting")) << refused.err;
}

// One random edit of one world: a pair `name` whose directory and calendar
// get the same edits as the other world's.
struct Edit {
  enum Kind { add, change, remove } kind;
  bool on_server;
  std::string uid;
  std::string summary;
};

TEST_P(SyncCollection, RandomEditsEndAsWithTheFullListing) {
  struct Case {
    unsigned seed;
    std::string options;
    bool ends_with_token;  // every conflict is resolved: nothing resets an item
  } cases[] = {{7, "conflict_resolution = \"a wins\"\n", true}, {11, "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const std::string inc = "inc" + std::to_string(c.seed);
    const std::string full = "full" + std::to_string(c.seed);
    w_.configure(pair(inc, c.options) + pair(full, c.options));
    w_.mkdir(inc + "/" + inc);
    w_.mkdir(full + "/" + full);
    ASSERT_EQ(run({"discover"}).status, 0);

    std::mt19937 random(c.seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::set<std::string> known;  // UIDs ever made, to change or delete
    int next_uid = 0;
    for (int step = 0; step < 30; ++step) {
      std::vector<Edit> edits;
      for (int n = 1 + pick(3); n > 0; --n) {
        Edit e{static_cast<Edit::Kind>(pick(3)), pick(2) == 1, "", "s" + std::to_string(step)};
        if (e.kind == Edit::add || known.empty()) {
          e.kind = Edit::add;
          e.uid = "u" + std::to_string(next_uid++);
          known.insert(e.uid);
        } else {
          e.uid = *std::next(known.begin(), pick(static_cast<int>(known.size())));
        }
        edits.push_back(e);
      }
      for (const std::string& name : {inc, full}) {
        auto remote = server_items(name);
        for (const Edit& e : edits) {
          std::string summary = e.summary + (e.on_server ? " server" : " local");
          if (e.on_server) {
            auto it = remote.find(e.uid);
            if (e.kind == Edit::remove) {
              if (it != remote.end()) curl_request("DELETE", origin() + it->second.first);
              continue;
            }
            std::string url = it != remote.end() ? origin() + it->second.first
                                                  : collection_url(name) + e.uid + ".ics";
            curl_request("PUT", url, event_item(e.uid, summary), {"Content-Type: text/calendar"});
          } else {
            std::string file;
            for (const auto& [f, text] : w_.files(name + "/" + name))
              if (uid_of(text) == e.uid) file = f;
            if (e.kind == Edit::remove) {
              if (!file.empty()) std::filesystem::remove(w_.path(name + "/" + name + "/" + file));
              continue;
            }
            if (file.empty()) file = e.uid + ".ics";
            w_.write(name + "/" + name + "/" + file, event_item(e.uid, summary));
          }
        }
      }
      RunResult incremental = run({"sync", inc});
      RunResult listed = run({"sync", full}, kFull);
      ASSERT_EQ(incremental.status, listed.status)
          << "step " << step << "\n" << incremental.err << "\n---\n" << listed.err;
      ASSERT_EQ(status_rows(status_file(inc)), status_rows(status_file(full)))
          << "step " << step << "\n" << incremental.err << "\n---\n" << listed.err;
    }
    auto texts = [](const std::map<std::string, std::pair<std::string, std::string>>& items) {
      std::map<std::string, std::string> out;
      for (const auto& [uid, item] : items) out[uid] = item.second;
      return out;
    };
    EXPECT_EQ(local_items(inc), local_items(full));
    EXPECT_EQ(texts(server_items(inc)), texts(server_items(full)));
    EXPECT_FALSE(status_rows(status_file(inc)).empty());
    // The server side of the incremental world was listed from a token, the
    // other world's was not.
    if (c.ends_with_token) EXPECT_EQ(token_count(status_file(inc)), 1);
    EXPECT_EQ(token_count(status_file(full)), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncCollection, ::testing::Values(kRadicale, kXandikos),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kithsail::testing
