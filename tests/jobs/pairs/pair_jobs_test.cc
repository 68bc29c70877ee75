// The jobs behind the commands, run in-process on directory storages: the
// resolution of partial_sync, the conflict resolution handed to the engines,
// the discovery of a pair and what it logs, the collections prepare_pair
// yields from the cache, and how a sync job succeeds or reports its failure.
#include "jobs/pairs/pair_jobs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "async/loop.h"
#include "config/config.h"
#include "support/tempdir.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

namespace {

using testing::TempDir;

// Parses a configuration from text, with the general section supplied here so that tests write
// only storage and pair sections.
std::unique_ptr<Config> config_of(const std::string& status_path, const std::string& sections) {
  return Config::from_text("[general]\nstatus_path = \"" + status_path + "\"\n\n" + sections,
                           std::nullopt);
}

// `extra` is pasted into the storage's section, so it must be complete lines such as "read_only =
// true\n".
std::string storage(const std::string& name, const std::string& path, const std::string& extra = "") {
  return "[storage " + name + "]\ntype = \"filesystem\"\npath = \"" + path +
         "\"\nfileext = \".ics\"\n" + extra + "\n";
}

// The smallest calendar the tests need, with one event; different uids keep the items apart.
std::string item(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Runs `body` with a connection pool on a fresh event loop.
template <typename Body>
void run_with_pool(Body body) {
  // The loop is declared first and so destroyed last, after the connector that refers to it.
  // Whatever `body` returns must not use the connector later, because the pool ends with this
  // call.
  async::EventLoop loop;
  async::Connector connector(loop);
  loop.run(body(connector));
}

TEST(Tasks, PartialSyncIsResolvedOnlyWithAReadOnlySide) {
  const std::string read_only_text =
      "`partial_sync` is only effective if one storage is read-only. Use `read_only = true` in "
      "exactly one storage section.";
  const std::string invalid_text = "Invalid value for `partial_sync`.";
  struct Case {
    std::string partial_sync;  // JSON, empty for absent
    std::string read_only_a, read_only_b;  // JSON, empty for absent
    std::string result;  // the policy, or the failure's text
  };
  // The rows pin down three rules. An absent or null value gives "revert" without a read-only
  // side. Any other value needs a read-only side first, so "bogus" without one gets the read-only
  // message and not the invalid-value one. read_only counts by truthiness: false, 0, "" and [] are
  // off, while 1, "no" and [0] are on.
  const std::vector<Case> cases = {
      {"", "", "", "revert"},
      {"null", "", "", "revert"},
      {"\"ignore\"", "", "", read_only_text},
      {"\"bogus\"", "", "", read_only_text},
      {"\"revert\"", "false", "0", read_only_text},
      {"\"revert\"", "\"\"", "[]", read_only_text},
      {"\"ignore\"", "", "true", "ignore"},
      {"\"error\"", "1", "", "error"},
      {"\"revert\"", "", "\"no\"", "revert"},
      {"\"ignore\"", "[0]", "", "ignore"},
      {"\"Ignore\"", "", "true", invalid_text},
      {"5", "true", "", invalid_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partial_sync + " / " + c.read_only_a + " / " + c.read_only_b);
    // An absent value yields no line at all, which keeps "not configured" distinct from an
    // explicit null or false.
    auto ro = [](const std::string& v) { return v.empty() ? "" : "read_only = " + v + "\n"; };
    auto config = config_of(
        "/s", storage("a_side", "/a", ro(c.read_only_a)) + storage("b_side", "/b", ro(c.read_only_b)) +
                  "[pair p]\na = \"a_side\"\nb = \"b_side\"\ncollections = null\n" +
                  (c.partial_sync.empty() ? "" : "partial_sync = " + c.partial_sync + "\n"));
    PairConfig& pair = config->get_pair("p");
    AppContext run;
    try {
      // A returned policy and the text of a UserError are both compared with `result`, so a row
      // passes only through the outcome it describes.
      EXPECT_EQ(partial_sync_policy(pair, run), c.result);
    } catch (const UserError& e) {
      EXPECT_EQ(e.text(), c.result);
    }
  }
}

TEST(Tasks, ConflictResolutionIsTheStoredValueOrTheResolver) {
  auto config = config_of("/s", storage("a_side", "/a") + storage("b_side", "/b") +
                                    "[pair none]\na = \"a_side\"\nb = \"b_side\"\ncollections = null\n"
                                    "[pair wins]\na = \"a_side\"\nb = \"b_side\"\ncollections = null\n"
                                    "conflict_resolution = \"b wins\"\n"
                                    "[pair merge]\na = \"a_side\"\nb = \"b_side\"\ncollections = null\n"
                                    "conflict_resolution = [\"command\", \"merge\"]\n");
  // A pair without the setting gives the empty alternative, which differs from a stored string and
  // from a resolver.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(conflict_resolution_of(config->get_pair("none"))));
  ConflictResolution wins = conflict_resolution_of(config->get_pair("wins"));
  ASSERT_TRUE(std::holds_alternative<std::string>(wins));
  EXPECT_EQ(std::get<std::string>(wins), "b wins");
  ConflictResolution merge = conflict_resolution_of(config->get_pair("merge"));
  ASSERT_TRUE(std::holds_alternative<ConflictResolver>(merge));
  // The resolver is only checked for being callable and is not called, so no program named "merge"
  // has to exist.
  EXPECT_TRUE(static_cast<bool>(std::get<ConflictResolver>(merge)));
}

// Pair bob over a/ and b/ with collections work and home, discovered.
class DiscoveredPair : public ::testing::Test {
 protected:
  // Builds both sides and runs discovery once, so that the tests can start from a filled
  // collections cache. Items exist only on side a. The collection directories exist on both sides,
  // so discovery has nothing to create and no question to ask.
  void SetUp() override {
    dir_.write("a/work/w.ics", item("w"));
    dir_.write("a/home/h.ics", item("h"));
    std::filesystem::create_directories(dir_ / "b/work");
    std::filesystem::create_directories(dir_ / "b/home");
    config_ = config_of(status(), storage("a_side", (dir_ / "a").string()) +
                                      storage("b_side", (dir_ / "b").string()) +
                                      "[pair bob]\na = \"a_side\"\nb = \"b_side\"\n"
                                      "collections = [\"work\", \"home\"]\n");
    // The capture covers discovery alone; its info lines are copied out because the tests run
    // after it has gone.
    log::Capture capture;
    run_with_pool([&](async::Connector& c) {
      return refresh_collections_cache(config_->get_pair("bob"), status(), {}, run_, source(c));
    });
    discover_log_ = capture.texts(spdlog::level::info);
  }

  std::string status() const { return (dir_ / "status").string(); }

  // Runs prepare_pair to its end on a loop and pool of its own and returns what it yields. That
  // pool is closed on return, so a test that goes on to sync opens another one with run_with_pool.
  std::vector<PreparedCollection> prepare(std::string pair, std::vector<std::string> names) {
    std::vector<PreparedCollection> out;
    run_with_pool([&](async::Connector& c) -> async::Task<void> {
      out = co_await prepare_pair(pair, names, *config_, run_, source(c));
    });
    return out;
  }

  // The run's storages over the pool `c`.
  StorageSource source(async::Connector& c) { return {&c, run_.env, &run_.prompts}; }

  TempDir dir_;
  std::unique_ptr<Config> config_;
  AppContext run_;
  std::vector<std::string> discover_log_;
};

TEST_F(DiscoveredPair, DiscoveryLogsTheSavedNames) {
  ASSERT_FALSE(discover_log_.empty());
  EXPECT_EQ(discover_log_.back(), "Saved for bob: collections = [\"work\", \"home\"]");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "status/bob.collections"));
}

TEST_F(DiscoveredPair, PrepareYieldsTheRequestedOrEveryCachedCollection) {
  // Besides collecting the names, checks that each prepared collection carries its pair and the
  // general section, which sync_collection needs later.
  auto names = [this](const std::vector<PreparedCollection>& prepared) {
    std::vector<std::string> out;
    for (const auto& p : prepared) {
      out.push_back(p.collection.name.value_or("<null>"));
      EXPECT_EQ(p.collection.pair->name, "bob");
      EXPECT_EQ(p.general.at("status_path"), status());
    }
    return out;
  };
  // An empty request means every cached collection, in the order of the configuration: work before
  // home, not sorted.
  EXPECT_EQ(names(prepare("bob", {})), (std::vector<std::string>{"work", "home"}));
  EXPECT_EQ(names(prepare("bob", {"home"})), (std::vector<std::string>{"home"}));
  auto home = prepare("bob", {"home"});
  // The prepared configuration points at the collection's own directory, not at the storage's base
  // path b/.
  EXPECT_EQ(home[0].collection.config_b.at("path"), (dir_ / "b/home").string());

  try {
    // One unknown name fails the request although "work" is valid; the message lists the names
    // that could have been used.
    prepare("bob", {"work", "nosuch"});
    ADD_FAILURE() << "no failure";
  } catch (const UserError& e) {
    EXPECT_EQ(e.text(),
              "Pair bob: Collection \"nosuch\" not found. These are the configured collections:\n"
              "['work', 'home']");
  }
  EXPECT_THROW(prepare("nosuch", {}), PairNotFound);
}

TEST_F(DiscoveredPair, ASyncJobCopiesItemsIntoTheOtherSide) {
  // a/work holds one item and b/work none, so one copied file on side b is the expected result.
  auto prepared = prepare("bob", {"work"});
  log::Capture capture;
  run_with_pool([&](async::Connector& c) {
    return sync_collection(prepared[0].collection, prepared[0].general, false, run_, source(c));
  });
  EXPECT_EQ(capture.texts(spdlog::level::info).front(), "Syncing bob/work");
  // The sync state is kept under the pair's directory with the suffix .items, apart from the
  // discovery cache in bob.collections.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "status/bob/work.items"));
  int files = 0;
  // is_regular_file gives 0 or 1, so the sum counts files and would exceed 1 if a temporary file
  // were left beside the item.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "b/work")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(DiscoveredPair, AFailingSyncJobReportsWithItsStatusNameAndFails) {
  auto prepared = prepare("bob", {"home"});
  // Both sides read-only: the sync refuses to start.
  prepared[0].collection.config_a["read_only"] = true;
  // The flags are set on the prepared copy, after discovery and preparation have succeeded, so
  // that the failure comes from the sync job itself.
  prepared[0].collection.config_b["read_only"] = true;
  log::Capture capture;
  // The caller gets only JobFailed; the cause has already been logged by the job, under the name
  // bob/home.
  EXPECT_THROW(run_with_pool([&](async::Connector& c) {
                 return sync_collection(prepared[0].collection, prepared[0].general, false, run_,
                                        source(c));
               }),
               JobFailed);
  auto errors = capture.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  // Nothing stands between the colon and the line break because the refusal carries no text of its
  // own.
  EXPECT_EQ(errors[0], "Unknown error occurred for bob/home: \nUse `-vdebug` to see the full traceback.");
}

}  // namespace
}  // namespace kithsail::jobs::pairs
