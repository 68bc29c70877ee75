// `kithsail sync` between a directory and a real server (Radicale, Xandikos)
// through a loopback proxy that breaks connections: answers to uploads lost
// after the server stored them, a first sync (or a daemon's) interrupted
// by SIGTERM or killed, and random cuts while both sides are edited; and,
// with the proxy showing etags as per-href counts, an etag that comes back
// for other content. Whatever broke, once
// the network is sound again one sync brings both sides into agreement:
// no conflict the sync made itself, nothing lost, duplicated or
// resurrected, no stray file.
//
// The measurement behind the retry policy (DISABLED_ below, run it with
// --gtest_also_run_disabled_tests) prints how many syncs fail with and
// without retries on the same seeded cuts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "e2e/workspace.h"
#include "support/fault_proxy.h"
#include "support/servers.h"

namespace kithsail::testing {
namespace {

using namespace std::chrono_literals;

// An event whose attendee line has several parameters and whose RRULE and
// summary servers like to respell.
std::string rich_event(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kithsail//tests//EN\r\nBEGIN:VEVENT\r\nUID:" +
         uid + "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nDURATION:PT1H\r\n"
               "SUMMARY:" + summary + "\r\nRRULE:BYDAY=MO,WE;FREQ=WEEKLY;COUNT=5\r\n"
               "ATTENDEE;RSVP=TRUE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;CN=John Doe:mailto:"
               "john@example.com\r\nORGANIZER;CN=\"Boss\":mailto:boss@example.com\r\n"
               "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string summary_of(const std::string& item) {
  size_t pos = item.find("\nSUMMARY:");
  if (pos == std::string::npos) return "";
  pos += 9;
  return item.substr(pos, item.find_first_of("\r\n", pos) - pos);
}

struct ServerKind {
  std::string name;
  std::function<std::unique_ptr<ServerProcess>()> start;
  std::string collection;  // path of the calendar the test syncs
  bool create;             // whether the test makes it first (MKCOL)
};
void PrintTo(const ServerKind& kind, std::ostream* os) { *os << kind.name; }

const ServerKind kRadicale{"Radicale", [] { return std::make_unique<Radicale>(); }, "/user/cal/",
                           true};
const ServerKind kXandikos{"Xandikos", [] { return std::make_unique<Xandikos>(); },
                           std::string(Xandikos::calendar_home_path) + "calendar/", false};

// Rounds of edits on both sides, each side editing only the items it made
// (so that no real conflict arises), each round followed by a sync through
// random cuts.
struct Rounds {
  int items = 40;
  int steps = 5;
  double probability = 0.2;
  std::uint32_t seed = 1;
};
struct Tally {
  int syncs = 0;
  int failed = 0;
  std::uint64_t retries = 0;  // as the run reports count them
};

// A directory "cal" paired (collections = null) with the server's calendar
// seen through a fault proxy.
class FlakyNetwork : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    workspace_ = std::make_unique<Workspace>();
    server_ = GetParam().start();
    if (GetParam().create) {
      CurlResult made = curl(
          {"-u", "user:pw", "-X", "MKCOL", "-H", "Content-Type: application/xml", "--data-binary",
           "<mkcol xmlns=\"DAV:\"><set><prop><resourcetype><collection/><c:calendar "
           "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"/></resourcetype></prop></set></mkcol>",
           server_->url(GetParam().collection)});
      ASSERT_EQ(made.status, 201) << made.body;
    }
    proxy_ = std::make_unique<FaultProxy>(server_->port(), nullptr);
    w().mkdir("cal");
    w().configure("[storage local]\ntype = \"filesystem\"\npath = \"cal\"\nfileext = \".ics\"\n\n"
                 "[storage remote]\ntype = \"caldav\"\nurl = \"" +
                 proxy_->url(GetParam().collection) +
                 "\"\nusername = \"user\"\npassword = \"pw\"\n\n"
                 "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = null\n");
    RunResult d = w().run({"discover"});
    ASSERT_EQ(d.status, 0) << d.err;
  }

  RunResult sync(const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
    return w().run({"sync"}, std::nullopt, env);
  }

  // curl against the server itself, never through the proxy.
  CurlResult server_request(const std::string& method, const std::string& path,
                            const std::string& body = "") const {
    std::vector<std::string> args = {"-u", "user:pw", "-X", method};
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: text/calendar", "--data-binary", body});
    args.push_back(server_->url(path));
    return curl(args);
  }
  // Deletes the item at `path` on the server and writes `text` there
  // anew; the proxy then shows it with the etag the old copy had.
  void make_anew_behind_its_etag(const std::string& path, const std::string& text) {
    ASSERT_EQ(server_request("DELETE", path).status / 100, 2);
    ASSERT_EQ(server_request("PUT", path, text).status / 100, 2);
    proxy_->restart_etags(path);
    CurlResult listed = curl({"-u", "user:pw", "-X", "PROPFIND", "-H", "Depth: 0", "-H",
                              "Content-Type: application/xml", "--data-binary",
                              "<propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                              proxy_->url(path)});
    ASSERT_TRUE(std::regex_search(listed.body, std::regex("getetag>(\"|&quot;)1(\"|&quot;)<")))
        << listed.body;
  }
  // UID -> summary of every item on the server, from one calendar-query;
  // the number of items it holds in `count`.
  std::map<std::string, std::string> server_items(std::size_t* count = nullptr) const {
    CurlResult r = curl(
        {"-u", "user:pw", "-X", "REPORT", "-H", "Depth: 1", "-H", "Content-Type: application/xml",
         "--data-binary",
         "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop>"
         "<c:calendar-data/></d:prop><c:filter><c:comp-filter name=\"VCALENDAR\"/></c:filter>"
         "</c:calendar-query>",
         server_->url(GetParam().collection)});
    std::map<std::string, std::string> out;
    std::size_t n = 0;
    for (std::size_t at = r.body.find("BEGIN:VEVENT"); at != std::string::npos;
         at = r.body.find("BEGIN:VEVENT", at + 1)) {
      std::string event = r.body.substr(at, r.body.find("END:VEVENT", at) - at);
      event = "\n" + std::regex_replace(event, std::regex("\r|&#13;|&#xD;"), "");
      out[uid_of(event)] = summary_of(event);
      ++n;
    }
    if (count) *count = n;
    return out;
  }
  std::size_t server_count() const {
    CurlResult r = curl({"-u", "user:pw", "-X", "PROPFIND", "-H", "Depth: 1", "-H",
                         "Content-Type: application/xml", "--data-binary",
                         "<propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                         server_->url(GetParam().collection)});
    return count_of(r.body, ".ics</");
  }
  // The rows of the pair's status file as a reader sees them from outside
  // while a sync holds it: a copy of the file taken between two commits
  // (a copy torn by a commit under way reads as none).
  std::size_t recorded_rows() const {
    std::filesystem::path file = w().path("status/bob.items");
    std::filesystem::path copy = w().path("status-copy");
    std::error_code ec;
    if (!std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing,
                                    ec))
      return 0;
    std::size_t rows = 0;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM status", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW)
        rows = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    std::filesystem::remove(copy, ec);
    return rows;
  }
  // UID -> summary of the local items; every file must be an item.
  std::map<std::string, std::string> local_items() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, text] : w().files("cal")) {
      EXPECT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".ics") << "stray " << name;
      EXPECT_TRUE(out.emplace(uid_of(text), summary_of(text)).second) << "duplicate " << name;
    }
    return out;
  }
  // Both sides hold exactly `expected` (UID -> summary), and another sync
  // writes nothing.
  void expect_converged(const std::map<std::string, std::string>& expected) {
    std::size_t hrefs = 0;
    EXPECT_EQ(local_items(), expected);
    EXPECT_EQ(server_items(&hrefs), expected);
    EXPECT_EQ(hrefs, expected.size()) << "duplicates on the server";
    RunResult again = sync();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(contains(again.err, "Copying")) << again.err;
    EXPECT_FALSE(contains(again.err, "Deleting")) << again.err;
    std::vector<std::string> status_files;
    for (const auto& [name, text] : w().files("status")) status_files.push_back(name);
    for (const std::string& name : status_files)
      EXPECT_FALSE(contains(name, "journal") || contains(name, ".tmp")) << "stray " << name;
  }

  // Runs `r` with the environment changes `env`; `expected` becomes what
  // both sides must hold in the end (UID -> summary).
  Tally edit_and_sync(const Rounds& r,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                      std::map<std::string, std::string>& expected) {
    std::mt19937 random(r.seed);
    std::vector<std::string> local, remote;  // the live items each side made
    int made = 0;
    auto add = [&](bool on_server, int step) {
      std::string uid = (on_server ? "s" : "l") + std::to_string(made++);
      std::string summary = (on_server ? "S" : "L") + std::to_string(step);
      if (on_server)
        server_request("PUT", GetParam().collection + uid + ".ics", rich_event(uid, summary));
      else
        w().write("cal/" + uid + ".ics", rich_event(uid, summary));
      (on_server ? remote : local).push_back(uid);
      expected[uid] = summary;
    };
    auto pick = [&](std::vector<std::string>& uids) {
      return std::uniform_int_distribution<std::size_t>(0, uids.size() - 1)(random);
    };
    for (int i = 0; i < r.items / 2; ++i) {
      add(false, 0);
      add(true, 0);
    }
    proxy_->set_policy(FaultProxy::random_cuts(r.seed, r.probability));
    Tally tally;
    for (int step = 0; step < r.steps; ++step) {
      for (int i = 0; step > 0 && i < 3; ++i) {
        const std::string& uid = local[pick(local)];
        expected[uid] = "L" + std::to_string(step);
        w().write("cal/" + uid + ".ics", rich_event(uid, expected[uid]));
        const std::string& other = remote[pick(remote)];
        expected[other] = "S" + std::to_string(step);
        server_request("PUT", GetParam().collection + other + ".ics",
                       rich_event(other, expected[other]));
      }
      if (step > 0) {
        std::size_t at = pick(local);
        std::filesystem::remove(w().path("cal/" + local[at] + ".ics"));
        expected.erase(local[at]);
        local.erase(local.begin() + static_cast<long>(at));
        at = pick(remote);
        server_request("DELETE", GetParam().collection + remote[at] + ".ics");
        expected.erase(remote[at]);
        remote.erase(remote.begin() + static_cast<long>(at));
        add(false, step);
        add(true, step);
      }
      RunResult result = w().run({"sync", "--report", "report.json"}, std::nullopt, env);
      ++tally.syncs;
      if (result.status != 0) ++tally.failed;
      if (w().exists("report.json")) {
        nlohmann::json report = nlohmann::json::parse(w().read("report.json"), nullptr, false);
        if (report.is_object() && !report["pairs"].empty())
          tally.retries += report["pairs"][0]["retries"]["b"].get<std::uint64_t>();
      }
    }
    return tally;
  }

  Workspace& w() const { return *workspace_; }

  // Writes `count` events ev0, ev1, ... into the local collection and
  // returns their summaries by UID.
  std::map<std::string, std::string> write_events(std::size_t count) const {
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
      std::string uid = "ev" + std::to_string(i);
      w().write("cal/" + uid + ".ics", rich_event(uid, "Meeting " + std::to_string(i)));
      expected[uid] = "Meeting " + std::to_string(i);
    }
    return expected;
  }

  // The proxy answers the first `answered` uploads and holds back the
  // answers of all later ones, so a run is sure to be in the middle of its
  // uploads when it is stopped.
  void hold_answers_after(std::size_t answered) const {
    auto uploads = std::make_shared<std::size_t>(0);
    proxy_->set_policy([uploads, answered](std::size_t, bool, std::string_view chunk)
                           -> std::optional<FaultProxy::Fault> {
      if (chunk.substr(0, 4) != "PUT " || ++*uploads <= answered) return std::nullopt;
      return FaultProxy::Fault{.direction = FaultProxy::Fault::Direction::down,
                               .after_bytes = SIZE_MAX,
                               .delay = std::chrono::hours(1)};
    });
  }

  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<FaultProxy> proxy_;
};

TEST_P(FlakyNetwork, UploadsWhoseAnswersWereLostAreNotConflicts) {
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 12; ++i) {
    std::string uid = "ev" + std::to_string(i);
    w().write("cal/" + uid + ".ics", rich_event(uid, "Meeting " + std::to_string(i)));
    expected[uid] = "Meeting " + std::to_string(i);
  }
  proxy_->set_policy(FaultProxy::lose_answers_to("PUT"));
  RunResult lost = sync();
  EXPECT_EQ(lost.status, 1) << lost.err;
  // (curl sends a request once more when a reused connection dies before any
  // answer; a repeated upload then meets the first and fails with 412.)
  EXPECT_GE(proxy_->cuts(), 12u);
  EXPECT_EQ(server_count(), 12u);  // all stored, none recorded

  proxy_->set_policy(nullptr);
  RunResult next = sync();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(contains(next.err, "Copying")) << next.err;
  EXPECT_FALSE(contains(next.err, "changed on both sides")) << next.err;
  expect_converged(expected);
}

// A first sync interrupted with SIGTERM or killed: the next one finishes
// the work without a conflict or a duplicate. The sync is stopped where it
// has recorded some of its uploads and not others: the proxy lets the
// answers to the first uploads through and holds back all later ones, so
// the sync waits there however fast the build runs, and the signal comes
// once a checkpoint has recorded those first uploads in the status. The
// next sync then compares fewer copies than the server holds.
TEST_P(FlakyNetwork, AnInterruptedFirstSyncConverges) {
  constexpr std::size_t kItems = 100, kAnswered = 40;
  for (int signo : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signo);
    if (signo != SIGTERM) SetUp();
    std::map<std::string, std::string> expected = write_events(kItems);
    hold_answers_after(kAnswered);
    BackgroundRun run(w().options_for({"sync"}, {{"KITHSAIL_CHECKPOINT_MS", "0"}}),
                      w().path("sync.err").string());
    // Until the status records every answered upload (bounded, in case the
    // sync never gets there).
    ASSERT_TRUE(wait_until([&] { return run.ended() || recorded_rows() >= kAnswered; }, 120s, 50ms))
        << "the status never recorded the first uploads";
    ASSERT_FALSE(run.ended()) << "the sync ended before the signal: " << w().read("sync.err");
    run.signal(signo);
    ASSERT_NE(run.wait(30s), -1) << "the sync did not end after the signal";
    proxy_->set_policy(nullptr);
    const std::size_t stored = server_count();
    ASSERT_GT(stored, kAnswered);  // some whose answers were held back
    ASSERT_LT(stored, kItems);

    RunResult next = sync();
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_FALSE(contains(next.err, "changed on both sides")) << next.err;
    EXPECT_LT(count_of(next.err, "Doing conflict resolution"), stored) << next.err;
    expect_converged(expected);
  }
}

// A policy that acts once, on the first request whose line starts with
// `method` and a blank, and lets everything else through: `act` gets the
// request's path and returns the fault for its connection, if any.
FaultProxy::Policy on_first(std::string method,
                            std::function<std::optional<FaultProxy::Fault>(std::string)> act) {
  auto done = std::make_shared<bool>(false);
  return [method = method + " ", act, done](std::size_t, bool, std::string_view chunk)
             -> std::optional<FaultProxy::Fault> {
    if (*done || chunk.substr(0, method.size()) != method) return std::nullopt;
    *done = true;
    const std::size_t end = chunk.find(' ', method.size());
    return act(std::string(chunk.substr(method.size(), end - method.size())));
  };
}

// A write whose answer the network lost is sent again, safe by its
// condition; the repetition meets the first attempt's result (412 for a
// creation or an update, 404 for a deletion), which is recognised and
// recorded: the sync succeeds and leaves nothing to do.
TEST_P(FlakyNetwork, CutWritesAreSentAgainAndRecorded) {
  std::map<std::string, std::string> expected;
  for (std::string uid : {"ev0", "ev1"}) {
    w().write("cal/" + uid + ".ics", rich_event(uid, "Meeting"));
    expected[uid] = "Meeting";
  }
  ASSERT_EQ(sync().status, 0);
  struct Case {
    std::string name, method;
    std::function<void()> edit;
    std::string recognised;  // how the sync tells it met its own write
  } cases[] = {
      {"create", "PUT",
       [&] {
         w().write("cal/ev2.ics", rich_event("ev2", "New"));
         expected["ev2"] = "New";
       },
       "Item ev2 on remote is already the copy being written"},
      {"update", "PUT",
       [&] {
         w().write("cal/ev0.ics", rich_event("ev0", "Changed"));
         expected["ev0"] = "Changed";
       },
       "Item ev0 on remote is already the copy being written"},
      {"delete", "DELETE",
       [&] {
         std::filesystem::remove(w().path("cal/ev1.ics"));
         expected.erase("ev1");
       },
       "Item ev1 was gone from remote already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    const std::size_t cuts = proxy_->cuts();
    proxy_->set_policy(on_first(c.method, [](std::string) {
      return FaultProxy::Fault{.direction = FaultProxy::Fault::Direction::down, .after_bytes = 0};
    }));
    RunResult cut = sync();
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(proxy_->cuts(), cuts + 1);
    // (Sent again by the retry policy, or by curl itself when a reused
    // connection dies before any answer.)
    EXPECT_TRUE(contains(cut.err, c.recognised)) << cut.err;
    proxy_->set_policy(nullptr);
    expect_converged(expected);
  }
}

// A creation refused because the href holds the very copy being written
// (the server finished an earlier attempt after it was listed) is recorded
// as written.
TEST_P(FlakyNetwork, ACreationMeetingItsOwnCopyIsRecorded) {
  std::map<std::string, std::string> expected{{"ev0", "Meeting"}};
  w().write("cal/ev0.ics", rich_event("ev0", "Meeting"));
  proxy_->set_policy(on_first("PUT", [this](std::string path) {
    server_request("PUT", path, rich_event("ev0", "Meeting"));
    return std::optional<FaultProxy::Fault>();
  }));
  RunResult met = sync();
  EXPECT_EQ(met.status, 0) << met.err;
  EXPECT_TRUE(contains(met.err, "already the copy being written")) << met.err;
  proxy_->set_policy(nullptr);
  expect_converged(expected);
}

// An item listed by the server and deleted there before it is fetched
// counts as deleted on that side: the sync ends well and the next one has
// nothing to do.
TEST_P(FlakyNetwork, AnItemGoneWhenFetchedCountsAsDeleted) {
  std::map<std::string, std::string> expected{{"ev0", "Meeting"}, {"ev1", "Meeting"}};
  for (const auto& [uid, summary] : expected) w().write("cal/" + uid + ".ics", rich_event(uid, summary));
  ASSERT_EQ(sync().status, 0);
  const std::string path = GetParam().collection + "ev0.ics";
  server_request("PUT", path, rich_event("ev0", "Changed"));
  proxy_->set_policy(on_first("REPORT", [&](std::string) {
    server_request("DELETE", path);
    return std::optional<FaultProxy::Fault>();
  }));
  // The first REPORT lists (sync-collection); the multiget comes after it.
  RunResult gone = sync({{"KITHSAIL_DAV_FULL_LISTING", "1"}});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_TRUE(contains(gone.err, "was deleted while it was being synchronised")) << gone.err;
  EXPECT_FALSE(contains(gone.err, "Unknown error")) << gone.err;
  proxy_->set_policy(nullptr);
  expected.erase("ev0");
  expect_converged(expected);
}

// An item deleted on the server and written anew at its href, where its
// etag happens to be the one recorded for the old copy (the proxy shows
// etags as per-href version counts), with sync-collection reports (the
// listing names it as changed) and without them (the collection's ctag
// moved while no member's etag did): its content is compared and the new
// copy reaches the directory.
TEST_P(FlakyNetwork, AnEtagUsedAgainForOtherContentIsNotTakenForTheOldCopy) {
  for (const bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "with sync-collection" : "without sync-collection");
    if (!reports) SetUp();  // a new server, proxy and directory
    proxy_->count_etags();
    if (!reports) proxy_->refuse_sync_collection();
    const std::string path = GetParam().collection + "ev0.ics";
    ASSERT_EQ(server_request("PUT", path, rich_event("ev0", "First")).status / 100, 2);
    ASSERT_EQ(sync().status, 0);
    ASSERT_EQ(local_items(), (std::map<std::string, std::string>{{"ev0", "First"}}));
    ASSERT_NO_FATAL_FAILURE(make_anew_behind_its_etag(path, rich_event("ev0", "Second")));
    RunResult next = sync();
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(contains(next.err, "comparing its items by content"), !reports) << next.err;
    expect_converged({{"ev0", "Second"}});
    // Compared once: the next sync takes the etags at their word again.
    RunResult again = sync();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(contains(again.err, "comparing")) << again.err;
    // A sync that uploads keeps what it knows of the server past its own
    // writes: a change behind an etag right after it is found, and a sync
    // after it with nothing new compares nothing.
    w().write("cal/ev1.ics", rich_event("ev1", "Local"));
    ASSERT_EQ(sync().status, 0);
    ASSERT_NO_FATAL_FAILURE(make_anew_behind_its_etag(path, rich_event("ev0", "Third")));
    RunResult third = sync();
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(local_items(), (std::map<std::string, std::string>{{"ev0", "Third"}, {"ev1", "Local"}}));
    w().write("cal/ev2.ics", rich_event("ev2", "Local"));
    ASSERT_EQ(sync().status, 0);
    RunResult quiet = sync();
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_FALSE(contains(quiet.err, "comparing")) << quiet.err;
    expect_converged({{"ev0", "Third"}, {"ev1", "Local"}, {"ev2", "Local"}});
  }
}

// A daemon against a server without sync-collection reports polls from the
// collection state its syncs stored: quiet, it starts no sync; an item
// deleted and written anew behind its recorded etag moves the state, and
// the sync that follows brings the new copy.
TEST_P(FlakyNetwork, ADaemonWithoutSyncReportsPollsTheStoredState) {
  proxy_->count_etags();
  proxy_->refuse_sync_collection();
  const std::string path = GetParam().collection + "ev0.ics";
  ASSERT_EQ(server_request("PUT", path, rich_event("ev0", "First")).status / 100, 2);
  ASSERT_EQ(sync().status, 0);
  BackgroundRun daemon(w().options_for({"daemon", "--interval", "1", "--debounce", "0.2"},
                                       {{"NOTIFY_SOCKET", std::nullopt}}),
                       w().path("daemon.err").string());
  auto log = [&] { return w().exists("daemon.err") ? w().read("daemon.err") : ""; };
  std::this_thread::sleep_for(3s);  // its first sync, then polls that find nothing
  const std::size_t syncs = count_of(log(), "Syncing");
  EXPECT_LE(syncs, 1u) << log();
  ASSERT_EQ(server_request("DELETE", path).status / 100, 2);
  ASSERT_EQ(server_request("PUT", path, rich_event("ev0", "Second")).status / 100, 2);
  proxy_->restart_etags(path);
  EXPECT_TRUE(wait_until([&] { return local_items() == std::map<std::string, std::string>{{"ev0", "Second"}}; },
                         15s, 100ms))
      << log();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(30s), 0) << log();
  EXPECT_EQ(count_of(log(), "Syncing"), syncs + 1) << log();
}

// `kithsail daemon` stopped by SIGTERM in its first sync of many uploads
// ends with 0, and `kithsail sync` right after it finishes the work. The
// proxy holds back the answers after the first uploads, so the signal
// comes while the daemon is in the middle of its sync.
TEST_P(FlakyNetwork, ADaemonStoppedInItsFirstSyncLeavesWorkTheNextSyncFinishes) {
  constexpr std::size_t kItems = 200, kAnswered = 40;
  std::map<std::string, std::string> expected = write_events(kItems);
  hold_answers_after(kAnswered);
  BackgroundRun daemon(w().options_for({"daemon"}, {{"NOTIFY_SOCKET", std::nullopt}}),
                       w().path("daemon.err").string());
  auto log = [&] { return w().exists("daemon.err") ? w().read("daemon.err") : ""; };
  ASSERT_TRUE(wait_until([&] { return daemon.ended() || server_count() > kAnswered; }, 120s, 100ms))
      << log();
  ASSERT_FALSE(daemon.ended()) << log();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(30s), 0) << log();
  proxy_->set_policy(nullptr);
  ASSERT_LT(server_count(), kItems);

  RunResult next = sync();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(contains(next.err, "changed on both sides")) << next.err;
  expect_converged(expected);
}

// Edits on both sides, each round synced through seeded random cuts of
// uploads and downloads: whatever the cuts left (writes stored without an
// answer, answers cut inside their head or body), one sync converges once
// the proxy stops cutting.
TEST_P(FlakyNetwork, EditsOnBothSidesThroughRandomCutsConverge) {
  std::map<std::string, std::string> expected;
  Tally tally = edit_and_sync(Rounds{}, {}, expected);
  EXPECT_GT(proxy_->cuts(), 0u);
  proxy_->set_policy(nullptr);
  RunResult last = sync();
  EXPECT_EQ(last.status, 0) << last.err;
  expect_converged(expected);
  std::printf("%s: %d of %d syncs failed through the cuts\n", GetParam().name.c_str(), tally.failed,
              tally.syncs);
}

// 200 events, ten rounds, cut probabilities 0.05 and 0.2, fixed seeds:
// failed syncs with the retry policy and without it (KITHSAIL_HTTP_RETRIES
// set to 0), and whether one sync converges once the cuts stop.
TEST_P(FlakyNetwork, DISABLED_MeasureFailedSyncsWithAndWithoutRetries) {
  for (double probability : {0.05, 0.2}) {
    for (std::uint32_t seed : {7u, 8u, 9u}) {
      for (const char* retries : {"0", "2"}) {
        SetUp();
        std::map<std::string, std::string> expected;
        Tally tally = edit_and_sync(Rounds{200, 10, probability, seed},
                                    {{"KITHSAIL_HTTP_RETRIES", retries}}, expected);
        proxy_->set_policy(nullptr);
        RunResult last = sync();
        const bool converged = last.status == 0 && local_items() == expected;
        std::printf("%s p=%.2f seed=%u retries=%s: %d of %d syncs failed (%llu retries), %s\n",
                    GetParam().name.c_str(), probability, seed, retries, tally.failed, tally.syncs,
                    static_cast<unsigned long long>(tally.retries),
                    converged ? "converged" : "NOT converged");
        std::fflush(stdout);
        server_.reset();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FlakyNetwork, ::testing::Values(kRadicale, kXandikos),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kithsail::testing
