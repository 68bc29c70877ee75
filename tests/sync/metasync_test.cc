/*
 * Checks how metasync brings metadata values of two storages into agreement, using a status that
 * records the value of the last sync. Most of the work is one table of single-key cases: the
 * values are set directly in two memory storages, metasync runs through the proxies over them, and
 * then the values, the status and the log lines are compared. The tests after the table cover what
 * one key cannot show, such as stale status keys, a failure half way and a side without metadata.
 * Nothing carries over between two calls except what the storages and the status hold, since each
 * task gets an event loop of its own.
 */
#include "sync/metasync.h"

#include <gtest/gtest.h>

#include "async/loop.h"
#include "storage/memory.h"
#include "support/proxy_storage.h"
#include "util/log.h"

namespace kithsail {
namespace {

using testing::ProxyStorage;
using Value = std::optional<std::string>;

// Drives one task to its end on a loop made for this call and returns its result. An exception
// from the task comes out here, which the handlers in run_metasync and the EXPECT_THROW checks
// rely on.
template <typename T>
T run(async::Task<T> task) {
  async::EventLoop loop;
  return loop.run(std::move(task));
}

// The table holds these names, and resolution() builds the setting itself when the case runs.
enum class Resolution { None, AWins, BWins, Invalid, Command };
// Ok stands for a normal return and each other value for one exception type, so that a table row
// can state a failure as plain data.
enum class Outcome { Ok, Conflict, InvalidSetting, ReadOnly, BadStatus };

// None gives the default-constructed setting, which the cases treat as "no resolution given": a
// conflict is then an error.
ConflictResolution resolution(Resolution r) {
  switch (r) {
    case Resolution::None: return {};
    case Resolution::AWins: return std::string("a wins");
    case Resolution::BWins: return std::string("b wins");
    // A text that is neither of the two accepted ones. The cases expect it to be refused, but just
    // when a conflict makes metasync look at the setting.
    case Resolution::Invalid: return std::string("c wins");
    // This callable would pick A, yet the command_resolution case expects both values unchanged, a
    // conflict and a warning, so its answer must not be used.
    case Resolution::Command: return ConflictResolver([](const Item& a, const Item&) { return a; });
  }
  // No enumerator gets here; the line gives the function a value on the path behind the switch.
  return {};
}

// Two named storages, either of which can be shown read-only, over memory
// storages whose metadata the test sets and inspects.
struct Pair {
  // The memory storages must stay declared before the proxies, because members are built in this
  // order and the proxies are constructed from them.
  MemoryStorage mem_a, mem_b;
  ProxyStorage a, b;
  // The instance names matter to the tests: they are what the log lines show, as in "Copying color
  // to B".
  Pair(bool a_read_only, bool b_read_only)
      : a(mem_a, Args{{"instance_name", "A"}, {"read_only", a_read_only}}),
        b(mem_b, Args{{"instance_name", "B"}, {"read_only", b_read_only}}) {}

  // Goes to the memory storages and not through the proxies, so a side can be given its start
  // value even when its proxy is read-only.
  void set(const std::string& key, const Value& va, const Value& vb) {
    run(mem_a.set_meta(key, va));
    run(mem_b.set_meta(key, vb));
  }
  // Reads behind the proxy as well, so the check sees what was really stored.
  Value get_a(const std::string& key) { return run(mem_a.get_meta(key)); }
  Value get_b(const std::string& key) { return run(mem_b.get_meta(key)); }
};

// Runs metasync and names the kind of failure, if any.
Outcome run_metasync(Pair& p, MetaStatus& status, std::vector<std::string> keys,
                     ConflictResolution r) {
  // An exception of a type not listed below leaves this function and fails the test.
  try {
    // The keys and the setting are handed over, while the caller keeps the status and can inspect
    // it after a failure too.
    run(metasync(p.a, p.b, status, std::move(keys), std::move(r)));
    return Outcome::Ok;
  } catch (const MetaSyncConflict& e) {
    // A conflict carries its key twice, as key() and as the whole message.
    EXPECT_EQ(e.key(), std::string(e.what()));
    return Outcome::Conflict;
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "Invalid conflict resolution setting.");
    return Outcome::InvalidSetting;
  } catch (const ReadOnlyError&) {
    return Outcome::ReadOnly;
  } catch (const InvalidValueError&) {
    return Outcome::BadStatus;
  }
}

// Lines of the metasync logger at info level and above.
std::vector<std::string> lines(const log::Capture& capture) {
  // The level filter keeps the debug lines about each key out of the comparison, so an empty
  // expected list means that nothing was copied and no warning was given.
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.logger == "kithsail.metasync" && r.level >= spdlog::level::info) out.push_back(r.text);
  return out;
}

// One row of the table: the start values, the setup and what must hold afterwards. The values of
// both sides and the log are checked for failures too. The field status_after counts for
// Outcome::Ok alone; for a failure the test compares the status with its start state.
struct KeyCase {
  const char* name;
  Value a, b;
  nlohmann::ordered_json stored;  // the status value of the key; null: absent
  bool a_read_only, b_read_only;
  Resolution resolution;
  Outcome outcome;
  Value a_after, b_after, status_after;  // status_after null: key absent
  std::vector<std::string> log;
};

// Lets gtest show a failing case by its name; without it the struct would be printed as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// A default-constructed JSON value is null, and the test turns null into a key that is missing
// from the status.
const nlohmann::ordered_json kAbsent;

class MetasyncKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MetasyncKey, SettlesOneKey) {
  const KeyCase& c = GetParam();
  Pair p(c.a_read_only, c.b_read_only);
  p.set("color", c.a, c.b);
  MetaStatus status = MetaStatus::object();
  // Null is not written as a value, so the case starts like a first sync of this key.
  if (!c.stored.is_null()) status["color"] = c.stored;
  // Copied before the run, to show afterwards that a failure changed nothing in it.
  const MetaStatus before = status;

  // Capturing starts after the setup, so the records come from metasync's run.
  log::Capture capture;
  Outcome outcome = run_metasync(p, status, {"color"}, resolution(c.resolution));

  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(p.get_a("color"), c.a_after);
  EXPECT_EQ(p.get_b("color"), c.b_after);
  if (c.outcome == Outcome::Ok) {
    // The whole object is compared, so a key that should not be there fails the case as well.
    MetaStatus expected = MetaStatus::object();
    if (c.status_after) expected["color"] = *c.status_after;
    EXPECT_EQ(status, expected);
  } else {
    EXPECT_EQ(status, before) << "a failed key must leave its status as it was";
  }
  EXPECT_EQ(lines(capture), c.log);
}

// A removal is logged in the same words as a copy: removed_on_a expects kToB although B loses its
// value.
const std::string kToA = "Copying color to A";
const std::string kToB = "Copying color to B";
const std::string kWarn = "Custom commands don't work on metasync.";
// Means "no value", on a side as well as in the expected status.
const auto N = std::nullopt;
using R = Resolution;
using O = Outcome;

// A row lists the value on A, on B and in the status, then the two read-only flags, the setting
// and the expectations. Take only_a_changed: A is red, B and the status are blue. B still has the
// recorded value, so A is the side that changed; red goes to B, the status becomes red and kToB is
// logged. In both_changed_no_resolution neither red nor green equals blue, so the run ends in a
// conflict.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetasyncKey,
    ::testing::Values(
        // First sync, value only on A: B gets it, the status records it.
        KeyCase{"first_sync_a_only", "blue", N, kAbsent, false, false, R::None, O::Ok,
                "blue", "blue", "blue", {kToB}},
        KeyCase{"first_sync_b_only", N, "blue", kAbsent, false, false, R::None, O::Ok,
                "blue", "blue", "blue", {kToA}},
        KeyCase{"first_sync_same_value", "blue", "blue", kAbsent, false, false, R::None,
                O::Ok, "blue", "blue", "blue", {}},
        KeyCase{"only_a_changed", "red", "blue", "blue", false, false, R::None, O::Ok,
                "red", "red", "red", {kToB}},
        KeyCase{"only_b_changed", "blue", "red", "blue", false, false, R::None, O::Ok,
                "red", "red", "red", {kToA}},
        // A removed the value B still has from last time: B loses it too.
        KeyCase{"removed_on_a", N, "blue", "blue", false, false, R::None, O::Ok, N, N, N,
                {kToB}},
        KeyCase{"unchanged", "blue", "blue", "blue", false, false, R::None, O::Ok, "blue",
                "blue", "blue", {}},
        // Empty is a value of its own, distinct from null.
        KeyCase{"empty_is_not_null", "", N, kAbsent, false, false, R::None, O::Ok, "", "",
                "", {kToB}},
        KeyCase{"both_changed_alike", "red", "red", "blue", false, false, R::None, O::Ok,
                "red", "red", "red", {}},
        KeyCase{"both_changed_no_resolution", "red", "green", "blue", false, false, R::None,
                O::Conflict, "red", "green", N, {}},
        KeyCase{"both_changed_a_wins", "red", "green", "blue", false, false, R::AWins, O::Ok,
                "red", "red", "red", {kToB}},
        KeyCase{"both_changed_b_wins", "red", "green", "blue", false, false, R::BWins, O::Ok,
                "green", "green", "green", {kToA}},
        KeyCase{"a_wins_removes_on_b", N, "green", "blue", false, false, R::AWins, O::Ok, N,
                N, N, {kToB}},
        KeyCase{"invalid_resolution", "red", "green", "blue", false, false, R::Invalid,
                O::InvalidSetting, "red", "green", N, {}},
        KeyCase{"command_resolution", "red", "green", "blue", false, false, R::Command,
                O::Conflict, "red", "green", N, {kWarn}},
        // A setting that is never needed is never judged.
        KeyCase{"invalid_resolution_unused", "red", "blue", "blue", false, false, R::Invalid,
                O::Ok, "red", "red", "red", {kToB}},
        // A read-only side sends every key through conflict resolution.
        KeyCase{"b_read_only_b_wins", "red", "green", "blue", false, true, R::BWins, O::Ok,
                "green", "green", "green", {kToA}},
        KeyCase{"b_read_only_a_wins", "red", "green", "blue", false, true, R::AWins,
                O::ReadOnly, "red", "green", N, {kToB}},
        KeyCase{"b_read_only_no_resolution", "red", "green", "blue", false, true, R::None,
                O::Conflict, "red", "green", N, {}},
        KeyCase{"b_read_only_equal", "blue", "blue", kAbsent, false, true, R::None, O::Ok,
                "blue", "blue", "blue", {}},
        KeyCase{"a_read_only_only_a_changed", "red", "blue", "blue", true, false, R::None,
                O::Conflict, "red", "blue", N, {}},
        KeyCase{"a_read_only_only_b_changed_b_wins", "blue", "red", "blue", true, false,
                R::BWins, O::ReadOnly, "blue", "red", N, {kToA}},
        // A stored "None" is null, so only A holds a new value.
        KeyCase{"stored_none_is_null", "blue", N, "None", false, false, R::None, O::Ok,
                "blue", "blue", "blue", {kToB}},
        // Stored values are trimmed like the storages' values.
        KeyCase{"stored_value_trimmed", "blue", "blue", " blue ", false, false, R::None,
                O::Ok, "blue", "blue", " blue ", {}},
        KeyCase{"stored_value_not_text", "blue", "blue", 5, false, false, R::None,
                O::BadStatus, "blue", "blue", N, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Metasync, LogsTheThreeValuesOfEveryKey) {
  Pair p(false, false);
  p.set("color", "red", N);
  MetaStatus status = {{"color", "red"}};
  // Saved so that it can be put back after the run; the setting is not tied to this test's objects
  // and would outlast it.
  const auto threshold = log::threshold();
  log::set_threshold(spdlog::level::debug);
  log::Capture capture;
  run(metasync(p.a, p.b, status, {"color"}));
  log::set_threshold(threshold);
  std::vector<std::string> debug;
  for (const auto& r : capture.records())
    if (r.logger == "kithsail.metasync" && r.level == spdlog::level::debug)
      debug.push_back(r.text);
  // A missing value is shown as None. The list is compared in full and in order, so an extra debug
  // line would fail too.
  EXPECT_EQ(debug, (std::vector<std::string>{"Key: color", "A: red", "B: None", "S: red"}));
}

// The key "gone" is in the status but not in the list of keys, so it is dropped; color is copied
// to B and added.
TEST(Metasync, DropsKeysNoLongerConfiguredAfterAllKeys) {
  Pair p(false, false);
  p.set("color", "red", N);
  p.set("displayname", "Work", "Work");
  MetaStatus status = {{"gone", "x"}, {"displayname", "Work"}};
  run(metasync(p.a, p.b, status, {"color", "displayname"}));
  EXPECT_EQ(status, (MetaStatus{{"displayname", "Work"}, {"color", "red"}}));
}

TEST(Metasync, FailureKeepsEarlierKeysAndStaleKeys) {
  Pair p(false, false);
  p.set("color", "red", N);            // copied to B
  p.set("displayname", "X", "Y");      // conflict
  p.set("description", "new", "old");  // never reached
  // For description, B still has the recorded value, so A's "new" would be copied if the key were
  // reached. B keeping "old" shows that the run stopped at displayname.
  MetaStatus status = {{"gone", "x"}, {"description", "old"}};
  EXPECT_THROW(run(metasync(p.a, p.b, status, {"color", "displayname", "description"})),
               MetaSyncConflict);
  EXPECT_EQ(p.get_b("color"), "red") << "writes of earlier keys stay";
  EXPECT_EQ(p.get_b("description"), "old") << "later keys are not touched";
  // The key color is recorded although the run failed, and "gone" is still there because stale
  // keys are dropped after the last key.
  EXPECT_EQ(status, (MetaStatus{{"gone", "x"}, {"description", "old"}, {"color", "red"}}));
}

TEST(Metasync, StorageWithoutMetadataFails) {
  Pair p(false, false);
  MemoryStorage plain;
  // Overrides listing and fetching alone, so calls for metadata end in the base class.
  class NoMetadata : public Storage {
   public:
    NoMetadata() : Storage(testing::kProxyStorageType, Args::object()) {}
    async::Task<std::vector<ListEntry>> list() override { co_return std::vector<ListEntry>{}; }
    async::Task<Fetched> get(std::string href) override { throw NotFoundError({href}); }
  } none;
  MetaStatus status = MetaStatus::object();
  try {
    // One side without metadata is enough to fail: the memory storage does support it.
    run(metasync(plain, none, status, {"color"}));
    FAIL() << "expected a not-supported error";
  } catch (const NotSupportedError& e) {
    EXPECT_STREQ(e.what(), "This storage does not support metadata.");
  }
}

TEST(StatusSetKey, NullRemovesOtherwiseStores) {
  MetaStatus status = MetaStatus::object();
  status_set_key(status, "k", std::nullopt);  // absent: no failure
  EXPECT_EQ(status, MetaStatus::object());
  // An empty text is stored like other values and is not taken for a removal.
  status_set_key(status, "k", "");
  EXPECT_EQ(status, (MetaStatus{{"k", ""}}));
  status_set_key(status, "k", std::nullopt);
  EXPECT_EQ(status, MetaStatus::object());
}

// A colour that one side holds with full opacity ("#RRGGBBFF", as some
// servers write it back) is the same colour: no conflict, no rewrite.
TEST(Metasync, AColourWithFullOpacityIsTheSameColour) {
  // Runs once with the colour recorded by an earlier sync and once as a first sync, with nothing
  // recorded.
  for (const Value& recorded : {Value("#3a6ea5"), Value()}) {
    Pair p(false, false);
    p.set("color", "#3a6ea5", "#3A6EA5FF");
    MetaStatus status = MetaStatus::object();
    if (recorded) status["color"] = *recorded;
    EXPECT_EQ(run_metasync(p, status, {"color"}, {}), Outcome::Ok);
    // The two texts differ in letter case and in the trailing FF, and each side must still keep
    // its own spelling.
    EXPECT_EQ(p.get_a("color"), "#3a6ea5");
    EXPECT_EQ(p.get_b("color"), "#3A6EA5FF");
  }
}

}  // namespace
}  // namespace kithsail
