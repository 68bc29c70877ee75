/*
 * Runs the sync over pairs of storages and checks what each side then holds, how much was written
 * and downloaded, which failures surfaced and what the status recorded. Most cases are rows in a
 * table of scenarios: one parameterized test brings both storages to the contents of a round, arms
 * faults, syncs once and compares the outcome, with storages and status carried from round to
 * round. The cases after the table check the fields of failures, cancellation, overlapping writes,
 * large items and the in-memory storage. Contents are written as short strings that one helper
 * parses and another prints back, so both sides of a comparison use the same notation.
 */
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/gather.h"
#include "async/loop.h"
#include "storage/memory.h"
#include "support/sync_fake_storage.h"
#include "sync/exceptions.h"
#include "sync/item_failure.h"
#include "util/log.h"

namespace kithsail {
namespace {

using testing::FakeStorage;

// --- Items written compactly --------------------------------------------
//
// An entry "1:x" is an event with UID 1 and summary x at the href "1.ics"
// (where an upload puts it); "h=1:x" places it at the href h; the UID "-"
// means no UID. A trailing "!" gives an unchanged item a fresh etag.

Item make_item(const std::optional<std::string>& uid, const std::string& summary) {
  // Without a uid the whole UID line is left out instead of being written empty. The SUMMARY line
  // ends in CR LF, which summary_of relies on to find its end.
  return Item("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + (uid ? "UID:" + *uid + "\r\n" : "") +
              "SUMMARY:" + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

std::string summary_of(const Item& item) {
  const std::string& raw = item.raw();
  // The 8 is the length of "SUMMARY:", so for "SUMMARY:x\r\n" start lands on the x and the cut
  // ends before the carriage return. The item must have such a line, as those from make_item do.
  auto start = raw.find("SUMMARY:") + 8;
  return raw.substr(start, raw.find('\r', start) - start);
}

// "uid:summary" of an item.
std::string describe(const Item& item) {
  // An item without a UID prints as "-:x", the same form parse_entry reads, so a described item
  // and a written entry can be compared as strings.
  return item.uid().value_or("-") + ":" + summary_of(item);
}

// One parsed entry: where the item lies, the item itself, and whether an unchanged item should
// still get a new etag.
struct Entry {
  std::string href;
  Item item;
  bool touch;
};

// "h=1:x!" gives touch, href h, UID 1 and summary x; "1:x" gives no touch and the href "1.ics".
// The order of the cuts matters: the mark goes first so that it doesn't end up in the summary,
// then the href, then the split at the first colon. A summary can't contain "=", since "1:p=q"
// would be read as the href "1:p".
Entry parse_entry(std::string spec) {
  bool touch = !spec.empty() && spec.back() == '!';
  if (touch) spec.pop_back();
  std::optional<std::string> href;
  if (auto eq = spec.find('='); eq != std::string::npos) {
    href = spec.substr(0, eq);
    spec.erase(0, eq + 1);
  }
  auto colon = spec.find(':');
  std::string uid = spec.substr(0, colon);
  Item item = make_item(uid == "-" ? std::nullopt : std::optional(uid), spec.substr(colon + 1));
  // An explicit href wins; otherwise the href is built from the item's ident, which is why an item
  // uploaded by the sync can be expected under the short form "1:x".
  return {href.value_or(item.ident() + ".ics"), item, touch};
}

using Contents = std::vector<std::string>;
using Lines = std::vector<std::string>;

// href -> "uid:summary"
std::map<std::string, std::string> expected(const Contents& contents) {
  // Keyed by href, so the order of entries doesn't matter, and of two entries with one href the
  // later one counts.
  std::map<std::string, std::string> out;
  for (const auto& spec : contents) {
    Entry e = parse_entry(spec);
    out[e.href] = describe(e.item);
  }
  return out;
}

std::map<std::string, std::string> contents_of(const FakeStorage& s) {
  std::map<std::string, std::string> out;
  // Etags are left out, so an item that was only touched still compares equal.
  for (const auto& [href, item] : s.items()) out[href] = describe(item);
  return out;
}

// Compares the two sides by ident instead of href, since the same item may lie at "h2" on one side
// and at "1.ics" on the other.
std::set<std::string> idents_of(const FakeStorage& s) {
  std::set<std::string> out;
  for (const auto& [href, item] : s.items()) out.insert(item.ident());
  return out;
}

// Makes the storage hold exactly `contents`: new hrefs are added, items
// with another text replaced, missing ones removed; "!" touches an item.
void give(FakeStorage& s, const Contents& contents) {
  std::set<std::string> keep;
  // A copy taken before the first change. The lookups compare against the state before this call,
  // and the last loop can erase from the storage while walking the copy.
  auto current = s.items();
  for (const auto& spec : contents) {
    Entry e = parse_entry(spec);
    keep.insert(e.href);
    // An entry with the same text and no "!" leaves its item alone, so repeating it in a round is
    // no change. When the text differs the item is put and the mark has no further effect.
    auto it = current.find(e.href);
    if (it == current.end() || it->second.raw() != e.item.raw())
      s.put(e.href, e.item);
    else if (e.touch)
      s.touch(e.href);
  }
  // Whatever was held before and isn't named now goes, so an empty list empties the storage.
  for (const auto& [href, item] : current)
    if (!keep.count(href)) s.erase(href);
}

// --- Running -------------------------------------------------------------

template <typename T>
T run(async::Task<T> task) {
  // Each call has a loop of its own and returns when the task is done. A failure inside the task
  // comes out of this call, which the EXPECT_THROW checks below depend on.
  async::EventLoop loop;
  return loop.run(std::move(task));
}

std::string kind_of(std::exception_ptr e) {
  try {
    // Rethrowing is the way to get at the type behind an exception_ptr. The handler for Exception
    // stands first so that its kind is used; the second takes other standard exceptions, whose
    // text then shows up in the failed comparison.
    std::rethrow_exception(e);
  } catch (const Exception& x) {
    return x.kind();
  } catch (const std::exception& x) {
    return std::string("std::exception: ") + x.what();
  }
}

std::vector<StatusRow> sorted(std::vector<StatusRow> rows) {
  // Puts rows in a fixed order, so that two snapshots of the status can be compared with ==
  // whatever order the database returns.
  std::sort(rows.begin(), rows.end(),
            [](const StatusRow& x, const StatusRow& y) { return x.ident < y.ident; });
  return rows;
}

std::set<std::string> status_idents(SqliteStatus& status) {
  auto idents = status.items().iter_old();
  return {idents.begin(), idents.end()};
}

// The lines logged on kithsail.sync, sorted (the order of actions is the
// database's); lines below info are prefixed with their level.
std::vector<std::string> sync_lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    // Records of other loggers are dropped, so an expected empty list means that the sync itself
    // logged nothing.
    if (r.logger != "kithsail.sync") continue;
    out.push_back(r.level == spdlog::level::debug ? "debug: " + r.text : r.text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The instance name is what the expected log lines and failure texts show, as in "Copying
// (uploading) item 1 to b".
Args named(const std::string& name, bool read_only = false, bool no_delete = false) {
  return Args{{"instance_name", name}, {"read_only", read_only}, {"no_delete", no_delete}};
}

// Debug lines are part of what the sync promises, so capture them.
class SyncTest : public ::testing::Test {
 protected:
  // The threshold belongs to the whole process, so the old one is kept here and put back in
  // TearDown; otherwise later tests would run with debug logging.
  void SetUp() override {
    saved_ = log::threshold();
    log::set_threshold(spdlog::level::debug);
  }
  void TearDown() override { log::set_threshold(saved_); }

 private:
  spdlog::level::level_enum saved_ = spdlog::level::info;
};

// --- Scenarios: runs of the sync over two storages -----------------------

enum class Resolve { none, a_wins, b_wins, merge, wrong_uid, bogus };

// Covers the forms a resolution can take: empty for none, a string naming a mode, or a function.
// The string "c wins" names no mode and must end in a UserError.
ConflictResolution resolution(Resolve r) {
  switch (r) {
    case Resolve::none: return {};
    case Resolve::a_wins: return std::string("a wins");
    case Resolve::b_wins: return std::string("b wins");
    case Resolve::merge:
      return ConflictResolver([](const Item& a, const Item& b) {
        // Keeps the UID of the first item and joins both summaries, so y on a and z on b give
        // "y+z". The order in the result also shows that the arguments were passed as a, then b.
        return make_item(a.uid(), summary_of(a) + "+" + summary_of(b));
      });
    case Resolve::wrong_uid:
      // Returns an item with another UID than the two it was given. The scenario expects a
      // UserError and no write on either side.
      return ConflictResolver(
          [](const Item& a, const Item&) { return make_item("other", summary_of(a)); });
    case Resolve::bogus: return std::string("c wins");
  }
  // Not reached for the enumerators above; it gives the function a value on the path after the
  // switch.
  return {};
}

// The defaults describe a plain sync between two writable sides, and a scenario names just what
// differs. The tables use designated initializers, which must follow the order of declaration, so
// moving a field here or in Round breaks them.
struct Options {
  Resolve resolve = Resolve::none;
  bool force_delete = false;
  bool callback = false;
  // Governs changes that the read-only side can't take. With "revert" the scenarios expect such a
  // change to be left alone in one sync and undone in the next; "ignore" keeps skipping it, and
  // "error" raises PartialSync.
  const char* partial_sync = "revert";
  bool read_only_b = false;
  bool no_delete_b = false;
};

// One sync: the storages are first given the contents (nullopt leaves a
// side as it is) and armed; then the outcome is checked.
struct Round {
  // An unset side keeps what the last round left there, while an empty list empties it. The two
  // differ sharply: the second can set off StorageEmpty.
  std::optional<Contents> a = std::nullopt, b = std::nullopt;
  std::function<void(FakeStorage& a, FakeStorage& b)> arm = nullptr;
  // Unset means not checked, whereas an empty list demands an empty storage.
  std::optional<Contents> want_a = std::nullopt, want_b = std::nullopt;
  // Compared in every round, so the default demands that the sync ends without a failure. The list
  // of reported kinds below is compared every time as well.
  std::string error = "";                  // kind of the failure ending the sync
  std::vector<std::string> reported = {};  // kinds handed to the error callback
  int writes_a = -1, writes_b = -1;        // -1: not checked
  int downloads_a = -1, downloads_b = -1;
  // Unset skips the check; an empty list demands that nothing was logged.
  std::optional<Lines> logs = std::nullopt;  // kithsail.sync lines, any order
};

// Rounds run in order on the same storages and status, so the first is often just the setup for
// the second. Scenarios that leave a conflict or a refused item behind set settles to false,
// because a further sync would meet it again.
struct Scenario {
  std::string name;
  Options options;
  std::vector<Round> rounds;
  // After the last round a further sync writes and downloads nothing.
  bool settles = true;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name where it would
// otherwise dump the bytes of the parameter.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Refuses every write to one href on b and lets the others through. The href is captured by value
// in both lambdas, as the hook runs long after this function has returned.
std::function<void(FakeStorage&, FakeStorage&)> fail_b_at(std::string href) {
  return [href](FakeStorage&, FakeStorage& b) {
    b.before_write = [href](const std::string& h) {
      if (h == href) throw SystemError("write refused");
    };
  };
}

// Refuses the nth write only. The counter lives in the mutable hook and starts at 0 each time a
// round is armed. With nth = 3 two writes get through before the failure, hence writes_b = 2 in
// CutOffUploadsHeal; a refused write isn't counted.
std::function<void(FakeStorage&, FakeStorage&)> fail_b_write(int nth) {
  return [nth](FakeStorage&, FakeStorage& b) {
    b.before_write = [nth, count = 0](const std::string&) mutable {
      if (++count == nth) throw SystemError("write refused");
    };
  };
}

// Names the empty list, so that a round reads as emptying a side and not as leaving it unset.
const Contents nothing{};

// The counts show more than the final contents do. In CutOffUploadsHeal b takes 2 writes before
// the failure and 3 in the next round: 5 for 5 items, so none was written twice. In
// UidChangedAtTheSameHref the 2 writes on b are the upload of item 2 and the deletion of item 1.
// In EtagChangeAloneIsNoChange the single download is needed to find out that the text is the
// same.
std::vector<Scenario> scenarios() {
  // Equal changes on both sides still pass through conflict resolution; this line, together with
  // zero writes, shows that they were recognised as equal there.
  const std::string same = "...same content on both sides.";
  return {
      {"FirstSyncCopiesToEmptySide", {}, {{
           .a = Contents{"1:x", "2:y"},
           .want_a = Contents{"1:x", "2:y"}, .want_b = Contents{"1:x", "2:y"},
           .writes_a = 0, .writes_b = 2, .downloads_a = 2, .downloads_b = 0,
           .logs = Lines{"Copying (uploading) item 1 to b", "Copying (uploading) item 2 to b"},
       }}},
      {"ChangePropagates", {}, {
           {.a = Contents{"1:x", "2:y"}},
           {.a = Contents{"1:z", "2:y"}, .want_b = Contents{"1:z", "2:y"},
            .writes_a = 0, .writes_b = 1, .downloads_a = 1, .downloads_b = 0,
            .logs = Lines{"Copying (updating) item 1 to b"}},
       }},
      {"EmptiedSideStopsTheSync", {}, {
           {.a = Contents{"1:x", "2:y"}},
           {.b = nothing, .want_a = Contents{"1:x", "2:y"}, .want_b = nothing,
            .error = "StorageEmpty", .writes_a = 0, .writes_b = 0},
       }, false},
      {"ForceDeleteEmptiesTheOtherSide", {.force_delete = true}, {
           {.a = Contents{"1:x", "2:y", "3:z"}},
           {.a = Contents{"1:x", "2:y2"}, .b = nothing,
            .want_a = Contents{"2:y2"}, .want_b = Contents{"2:y2"}, .writes_a = 1, .writes_b = 1},
       }},
      {"BothEmptiedClearTheStatus", {}, {
           {.a = Contents{"1:x"}},
           {.a = nothing, .b = nothing, .want_a = nothing, .want_b = nothing},
       }},
      {"SameChangeOnBothSidesWritesNothing", {}, {
           {.a = Contents{"1:x"}},
           {.a = Contents{"1:y"}, .b = Contents{"1:y"}, .writes_a = 0, .writes_b = 0,
            .logs = Lines{"Doing conflict resolution for item 1...", same}},
       }},
      {"SameItemOnBothSidesAtFirstSync", {}, {{
           .a = Contents{"1:x"}, .b = Contents{"1:x"}, .writes_a = 0, .writes_b = 0,
           .logs = Lines{"Doing conflict resolution for item 1...", same},
       }}},
      {"ConflictWithoutResolutionFails", {}, {
           {.a = Contents{"1:x"}},
           {.a = Contents{"1:y"}, .b = Contents{"1:z"}, .want_a = Contents{"1:y"},
            .want_b = Contents{"1:z"}, .error = "SyncConflict"},
       }, false},
      {"ConflictIsReportedWhileOthersSync", {.callback = true}, {
           {.a = Contents{"1:x", "2:p"}},
           {.a = Contents{"1:y", "2:p", "3:n"}, .b = Contents{"1:z", "2:q"},
            .want_a = Contents{"1:y", "2:q", "3:n"}, .want_b = Contents{"1:z", "2:q", "3:n"},
            .reported = {"SyncConflict"}},
           // The conflict is met again unchanged: it waits; nothing else happens.
           {.reported = {"ConflictMetAgain"}, .writes_a = 0, .writes_b = 0},
           // A copy changed again: a conflict to report afresh.
           {.a = Contents{"1:w", "2:q", "3:n"}, .reported = {"SyncConflict"}, .writes_a = 0,
            .writes_b = 0},
       }, false},
      {"AWinsWritesOnlyB", {.resolve = Resolve::a_wins}, {
           {.a = Contents{"1:x"}},
           {.a = Contents{"1:y"}, .b = Contents{"1:z"}, .want_a = Contents{"1:y"},
            .want_b = Contents{"1:y"}, .writes_a = 0, .writes_b = 1},
       }},
      {"BWinsWritesOnlyA", {.resolve = Resolve::b_wins}, {
           {.a = Contents{"1:x"}},
           {.a = Contents{"1:y"}, .b = Contents{"1:z"}, .want_a = Contents{"1:z"},
            .want_b = Contents{"1:z"}, .writes_a = 1, .writes_b = 0},
       }},
      {"ResolverResultGoesToBothSides", {.resolve = Resolve::merge}, {
           {.a = Contents{"1:x"}},
           {.a = Contents{"1:y"}, .b = Contents{"1:z"}, .want_a = Contents{"1:y+z"},
            .want_b = Contents{"1:y+z"}, .writes_a = 1, .writes_b = 1},
       }},
      {"ResolverChangingTheUidIsRejected", {.resolve = Resolve::wrong_uid}, {
           {.a = Contents{"1:x"}},
           {.a = Contents{"1:y"}, .b = Contents{"1:z"}, .want_a = Contents{"1:y"},
            .want_b = Contents{"1:z"}, .error = "UserError", .writes_a = 0, .writes_b = 0},
       }, false},
      {"UnknownResolutionModeIsRejected", {.resolve = Resolve::bogus}, {
           {.a = Contents{"1:x"}},
           {.a = Contents{"1:y"}, .b = Contents{"1:z"}, .error = "UserError",
            .writes_a = 0, .writes_b = 0},
       }, false},
      {"DeletionPropagates", {}, {
           {.a = Contents{"1:x", "2:y"}},
           {.a = Contents{"2:y"}, .want_b = Contents{"2:y"}, .writes_b = 1,
            .logs = Lines{"Deleting item 1 from b"}},
       }},
      {"ChangeWinsOverDeletion", {}, {
           {.a = Contents{"1:x", "2:p"}},
           {.a = Contents{"2:p"}, .b = Contents{"1:y", "2:p"}, .want_a = Contents{"1:y", "2:p"},
            .writes_a = 1, .writes_b = 0},
       }},
      {"EtagChangeAloneIsNoChange", {}, {
           {.a = Contents{"1:x"}},
           {.a = Contents{"1:x!"}, .writes_a = 0, .writes_b = 0, .downloads_a = 1,
            .downloads_b = 0},
       }},
      {"MovedItemIsRecordedUnderItsNewHref", {}, {
           {.a = Contents{"1:x"}},
           {.a = Contents{"h2=1:x"}, .want_a = Contents{"h2=1:x"}, .want_b = Contents{"1:x"},
            .writes_a = 0, .writes_b = 0, .downloads_a = 1},
       }},
      {"UidChangedAtTheSameHref", {}, {
           {.a = Contents{"h=1:x"}, .want_b = Contents{"1:x"}},
           {.a = Contents{"h=2:x"}, .want_b = Contents{"2:x"}, .writes_b = 2},
       }},
      {"TwoHrefsWithOneUidConflict", {}, {{
           .a = Contents{"h1=1:x", "h2=1:y"}, .b = Contents{"3:z"}, .error = "IdentConflict",
           .writes_a = 0, .writes_b = 0,
       }}, false},
      {"TwoHrefsWithTheSameContentConflict", {}, {{
           .a = Contents{"h1=-:x", "h2=-:x"}, .error = "IdentConflict", .writes_b = 0,
       }}, false},
      {"ReadOnlySideWithErrorPolicy",
       {.callback = true, .partial_sync = "error", .read_only_b = true}, {
           {.a = Contents{"1:x"}, .b = Contents{"1:x"}},
           {.a = Contents{"1:x", "2:n"}, .b = Contents{"1:y"}, .want_a = Contents{"1:y", "2:n"},
            .want_b = Contents{"1:y"}, .reported = {"PartialSync"}},
       }, false},
      {"ReadOnlySideWithIgnorePolicy", {.partial_sync = "ignore", .read_only_b = true}, {
           {.a = Contents{"1:x"}, .want_a = Contents{"1:x"}, .want_b = nothing, .writes_a = 0,
            .logs = Lines{}},
           // The item stays new: downloaded again, skipped again.
           {.want_a = Contents{"1:x"}, .want_b = nothing, .writes_a = 0, .downloads_a = 1},
       }, false},
      {"RevertUndoesACreation", {.read_only_b = true}, {
           {.a = Contents{"1:x"}, .b = Contents{"1:x"}},
           {.a = Contents{"1:x", "2:n"}, .want_b = Contents{"1:x"}, .writes_a = 0, .logs = Lines{}},
           {.want_a = Contents{"1:x"}, .writes_a = 1, .logs = Lines{"Deleting item 2 from a"}},
       }},
      {"RevertUndoesAChange", {.read_only_b = true}, {
           {.a = Contents{"1:x"}, .b = Contents{"1:x"}},
           {.a = Contents{"1:y"}, .want_b = Contents{"1:x"}, .writes_a = 0},
           {.want_a = Contents{"1:x"}, .writes_a = 1},
       }},
      {"RevertUndoesADeletion", {.read_only_b = true}, {
           {.a = Contents{"1:x", "2:p"}, .b = Contents{"1:x", "2:p"}},
           {.a = Contents{"2:p"}, .want_b = Contents{"1:x", "2:p"}, .writes_a = 0,
            .logs = Lines{"debug: Skipping deletion of item 1 from b"}},
           {.want_a = Contents{"1:x", "2:p"}, .writes_a = 1},
       }},
      {"NoDeleteSideKeepsItemsAndGivesThemBack", {.no_delete_b = true}, {
           {.a = Contents{"1:x", "2:p"}},
           {.a = Contents{"2:p"}, .want_b = Contents{"1:x", "2:p"}, .writes_b = 0,
            .logs = Lines{"debug: Skipping deletion of item 1 from b"}},
           {.want_a = Contents{"1:x", "2:p"}, .writes_a = 1,
            .logs = Lines{"Copying (uploading) item 1 to a"}},
       }},
      {"MissingEtagIsLearnedByOneDownload", {}, {
           {.a = Contents{"1:x"}, .arm = [](FakeStorage&, FakeStorage& b) { b.null_etags = true; },
            .writes_b = 1},
           {.writes_a = 0, .writes_b = 0, .downloads_a = 0, .downloads_b = 1},
       }},
      {"HrefListedTwiceIsFetchedOnce", {}, {{
           .a = Contents{"1:x"}, .arm = [](FakeStorage& a, FakeStorage&) { a.list_twice = true; },
           .want_b = Contents{"1:x"}, .writes_b = 1, .downloads_a = 1,
       }}},
      // Both occurrences match the old state and clash under one ident.
      {"KnownHrefListedTwiceStopsTheSync", {}, {
           {.a = Contents{"1:x"}},
           {.arm = [](FakeStorage& a, FakeStorage&) { a.list_twice = true; },
            .error = "InternalError", .writes_a = 0, .writes_b = 0},
       }},
      {"FailedActionKeepsItsOldStatus", {.callback = true}, {
           {.a = Contents{"1:x", "2:y", "3:z"}, .arm = fail_b_at("2.ics"),
            .want_b = Contents{"1:x", "3:z"}, .reported = {"ItemActionFailed"}, .writes_b = 2},
           {.want_b = Contents{"1:x", "2:y", "3:z"}, .writes_a = 0, .writes_b = 1},
       }},
      {"InterruptIsNotHandedToTheCallback", {.callback = true}, {
           {.a = Contents{"1:x"},
            .arm = [](FakeStorage&, FakeStorage& b) {
              // A callback is set in this scenario, yet the interrupt must end the sync as its
              // error and leave the reported list empty. The next round then makes the upload that
              // was cut off.
              b.before_write = [](const std::string&) { throw KeyboardInterrupt(); };
            },
            .want_b = nothing, .error = "KeyboardInterrupt"},
           {.want_b = Contents{"1:x"}},
       }},
      // Runs cut off by a failure: the writes made stay, the status is as
      // before, and the next run completes without duplicating anything.
      {"CutOffUploadsHeal", {}, {
           {.a = Contents{"1:x", "2:x", "3:x", "4:x", "5:x"}, .arm = fail_b_write(3),
            .error = "SystemError", .writes_b = 2},
           {.want_a = Contents{"1:x", "2:x", "3:x", "4:x", "5:x"},
            .want_b = Contents{"1:x", "2:x", "3:x", "4:x", "5:x"}, .writes_a = 0, .writes_b = 3},
       }},
      {"CutOffUpdatesHeal", {}, {
           {.a = Contents{"1:x", "2:x", "3:x", "4:x"}},
           {.a = Contents{"1:y", "2:y", "3:y", "4:y"}, .arm = fail_b_write(2),
            .error = "SystemError", .writes_b = 1},
           {.want_b = Contents{"1:y", "2:y", "3:y", "4:y"}, .writes_a = 0, .writes_b = 3},
       }},
      {"CutOffDeletionsHeal", {}, {
           {.a = Contents{"1:x", "2:x", "3:x", "4:x"}},
           {.a = Contents{"4:x"}, .arm = fail_b_write(2), .error = "SystemError", .writes_b = 1},
           {.want_b = Contents{"4:x"}, .writes_a = 0, .writes_b = 2},
       }},
      {"InvalidPartialSyncValueIsRejected", {.partial_sync = "Ignore"}, {{
           .a = Contents{"1:x"}, .want_b = nothing, .error = "UserError",
       }}, false},
  };
}

// Takes the log threshold from SyncTest, since some scenarios expect debug lines, and the scenario
// from the parameter.
class SyncScenario : public SyncTest, public ::testing::WithParamInterface<Scenario> {};

// Storages and status are created once and live through all rounds, so each round starts from what
// the last one left, including what a failed sync had already written.
TEST_P(SyncScenario, Runs) {
  const Scenario& s = GetParam();
  const Options& o = s.options;
  FakeStorage a(named("a")), b(named("b", o.read_only_b, o.no_delete_b));
  SqliteStatus status;
  std::vector<std::string> reported;
  // Clears the reported kinds, so a round sees only its own. The error is set only on failure, so
  // callers must pass in an empty string.
  auto once = [&](std::string& error) {
    reported.clear();
    ErrorCallback callback;
    // Without the option the callback stays empty, and a failing item then ends the sync instead
    // of being reported.
    if (o.callback) callback = [&](std::exception_ptr e) { reported.push_back(kind_of(e)); };
    try {
      run(sync(a, b, status, resolution(o.resolve), o.force_delete, callback, o.partial_sync));
    } catch (...) {
      error = kind_of(std::current_exception());
    }
  };

  for (std::size_t i = 0; i < s.rounds.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const Round& r = s.rounds[i];
    // Resetting comes before arming, or it would undo the new faults. The rounds rely on it to
    // clear counters and earlier faults: in FailedActionKeepsItsOldStatus the second round must
    // succeed in writing the "2.ics" that the first one refused.
    a.reset();
    b.reset();
    if (r.a) give(a, *r.a);
    if (r.b) give(b, *r.b);
    if (r.arm) r.arm(a, b);
    // The old state before the sync, kept to check that a failed run hasn't altered it.
    const auto before = sorted(status.items().old_rows());
    std::string error;
    std::vector<std::string> lines;
    {
      // The capture spans just the sync, and its lines are taken out before it ends at the closing
      // brace.
      log::Capture capture;
      once(error);
      lines = sync_lines(capture);
    }
    EXPECT_EQ(error, r.error);
    EXPECT_EQ(reported, r.reported);
    if (r.want_a) {
      EXPECT_EQ(contents_of(a), expected(*r.want_a));
    }
    if (r.want_b) {
      EXPECT_EQ(contents_of(b), expected(*r.want_b));
    }
    if (r.writes_a >= 0) {
      EXPECT_EQ(a.writes, r.writes_a);
    }
    if (r.writes_b >= 0) {
      EXPECT_EQ(b.writes, r.writes_b);
    }
    if (r.downloads_a >= 0) {
      EXPECT_EQ(a.downloads, r.downloads_a);
    }
    if (r.downloads_b >= 0) {
      EXPECT_EQ(b.downloads, r.downloads_b);
    }
    if (r.logs) {
      // A sorted copy, because sync_lines returns its lines sorted and the table may list them in
      // any order.
      auto want = *r.logs;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(lines, want);
    }
    // The state being built never outlives a sync; a failed sync leaves the
    // old state as it was; a complete one records exactly what both hold.
    EXPECT_TRUE(status.items().new_rows().empty());
    if (!error.empty()) {
      EXPECT_EQ(sorted(status.items().old_rows()), before);
    }
    // Both sides and the status need to agree only after a sync with nothing held back: a reported
    // failure leaves items out, and a read-only or no-delete side may keep items that the other
    // lacks.
    if (error.empty() && reported.empty() && !o.read_only_b && !o.no_delete_b) {
      EXPECT_EQ(idents_of(a), idents_of(b));
      EXPECT_EQ(status_idents(status), idents_of(a));
    }
  }

  // Runs once more without giving or arming anything. Zero downloads matter as much as zero
  // writes: they show that the etags were recorded, so unchanged items are recognised from the
  // listing alone.
  if (s.settles) {
    SCOPED_TRACE("settled");
    a.reset();
    b.reset();
    auto want_a = contents_of(a), want_b = contents_of(b);
    std::string error;
    once(error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(a.writes + b.writes, 0);
    EXPECT_EQ(a.downloads + b.downloads, 0);
    EXPECT_EQ(contents_of(a), want_a);
    EXPECT_EQ(contents_of(b), want_b);
  }
}

// GoogleTest puts these names into the test names, so each must be unique and made of letters and
// digits, without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Sync, SyncScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// --- Failures and their fields -------------------------------------------

TEST_F(SyncTest, BothReadOnlyFailsBeforeReadingAnything) {
  FakeStorage a(named("a", true)), b(named("b", true));
  SqliteStatus status;
  EXPECT_THROW(run(sync(a, b, status)), BothReadOnly);
  // Not even a listing may be requested: the check has to come before any access to either
  // storage.
  EXPECT_EQ(a.lists + b.lists, 0);
}

TEST_F(SyncTest, IdentConflictNamesTheStorageAndBothHrefs) {
  FakeStorage a(named("a")), b(named("b"));
  // Two hrefs with one UID on b, while a stays empty, so the failure has to name b. The hrefs are
  // compared as a vector, so their order counts too.
  give(b, {"h1=1:x", "h2=1:y"});
  SqliteStatus status;
  try {
    run(sync(a, b, status));
    FAIL() << "no IdentConflict";
  } catch (const IdentConflict& e) {
    EXPECT_EQ(e.storage().instance_name, "b");
    EXPECT_EQ(e.hrefs(), (std::vector<std::string>{"h1", "h2"}));
  }
}

TEST_F(SyncTest, StorageEmptyNamesTheEmptiedSide) {
  // Runs both ways round, as a mix-up of the sides would go unnoticed if just one were emptied.
  for (bool empty_a : {false, true}) {
    SCOPED_TRACE(empty_a ? "a emptied" : "b emptied");
    FakeStorage a(named("a")), b(named("b"));
    SqliteStatus status;
    give(a, {"1:x"});
    // This sync fills the status. Without it the empty side would look like a new one to be
    // filled, as in FirstSyncCopiesToEmptySide.
    run(sync(a, b, status));
    give(empty_a ? a : b, {});
    try {
      run(sync(a, b, status));
      FAIL() << "no StorageEmpty";
    } catch (const StorageEmpty& e) {
      EXPECT_EQ(e.empty_storage().instance_name, empty_a ? "a" : "b");
    }
  }
}

TEST_F(SyncTest, ReportedConflictNamesBothHrefsAndKeepsTheOldStatus) {
  FakeStorage a(named("a")), b(named("b"));
  SqliteStatus status;
  give(a, {"ha=1:x", "2:p"});
  run(sync(a, b, status));
  const auto before = status.items().get_a("1");
  // Item 1 changes on both sides and conflicts, while item 2 changes on a alone and must still
  // reach b in the same sync.
  give(a, {"ha=1:y", "2:q"});
  give(b, {"1:z", "2:p"});
  std::vector<std::exception_ptr> errors;
  run(sync(a, b, status, {}, false, [&](std::exception_ptr e) { errors.push_back(e); }));
  ASSERT_EQ(errors.size(), 1u);
  try {
    std::rethrow_exception(errors[0]);
  } catch (const SyncConflict& e) {
    EXPECT_EQ(e.ident(), "1");
    EXPECT_EQ(e.href_a(), "ha");
    // The hrefs differ because the first sync uploaded the item to b, where it got its href from
    // the ident and not from a.
    EXPECT_EQ(e.href_b(), "1.ics");
  }
  EXPECT_EQ(status.items().get_a("1"), before);
  EXPECT_EQ(contents_of(b)["2.ics"], "2:q");
}

TEST_F(SyncTest, AFailedWriteNamesTheItemItsHrefAndTheStorage) {
  FakeStorage a(named("a")), b(named("b"));
  SqliteStatus status;
  give(a, {"ha=1:x", "hb=2:y"});
  run(sync(a, b, status));
  // 1 changed (update), 2 deleted (deletion), 3 new (upload): B refuses
  // every write.
  give(a, {"ha=1:z", "hc=3:w"});
  b.before_write = [](const std::string&) { throw SystemError("write refused"); };
  std::vector<std::exception_ptr> errors;
  run(sync(a, b, status, {}, false, [&](std::exception_ptr e) { errors.push_back(e); }));
  // A set, since the order in which the actions fail isn't fixed. The texts for update and upload
  // name the href on a (ha, hc), the one for deletion the href on b (2.ics).
  std::set<std::string> texts;
  for (const auto& error : errors) {
    try {
      std::rethrow_exception(error);
    } catch (const ItemActionFailed& e) {
      texts.insert(e.text());
      try {
        // The original failure travels nested inside ItemActionFailed. If it had another type it
        // would escape these handlers and fail the test.
        e.rethrow_nested();
      } catch (const SystemError& cause) {
        EXPECT_EQ(cause.text(), "write refused");
      }
    }
  }
  EXPECT_EQ(texts, (std::set<std::string>{
                       "Could not update item 1 (ha) on b: write refused",
                       "Could not delete item 2 (2.ics) from b: write refused",
                       "Could not upload item 3 (hc) to b: write refused",
                   }));
}

TEST_F(SyncTest, PartialSyncNamesTheReadOnlySide) {
  FakeStorage a(named("a")), b(named("b", true));
  SqliteStatus status;
  give(a, {"1:x"});
  // The inner handler checks the field and rethrows, so the outer check still sees the type and
  // also fails when nothing is thrown.
  EXPECT_THROW(
      {
        try {
          run(sync(a, b, status, {}, false, {}, "error"));
        } catch (const PartialSync& e) {
          EXPECT_EQ(e.storage().display, "b");
          throw;
        }
      },
      PartialSync);
}

// --- Cancellation --------------------------------------------------------

// Forty items, more than the actions a sync runs at once; "tag" is their
// summary.
Contents forty_items(const std::string& tag = "x") {
  Contents out;
  for (int i = 0; i < 40; ++i) out.push_back(std::to_string(i) + ":" + tag);
  return out;
}


// A type of its own, so that the check for it can't be met by a failure of the sync itself.
struct Stop : std::exception {};

// Gives the other tasks the stated number of turns, then fails. The loop is held by reference
// across the waits, so it must outlive the task.
async::Task<void> stop_after(async::EventLoop& loop, int turns) {
  for (int i = 0; i < turns; ++i) co_await loop.yield();
  throw Stop();
}

TEST_F(SyncTest, CancelledSyncLeavesTheStatusAsBefore) {
  FakeStorage a(named("a")), b(named("b"));
  SqliteStatus status;
  const Contents changed = forty_items("y");
  give(a, forty_items("x"));
  run(sync(a, b, status));
  give(a, changed);
  const auto before = sorted(status.items().old_rows());

  // The sync is destroyed while it waits inside one of its writes.
  b.reset();
  // Makes writes wait partway, which gives the other task a chance to stop the sync between the
  // start of a write and its end.
  b.yield_on_write = true;
  {
    async::EventLoop loop;
    std::vector<async::Task<void>> tasks;
    tasks.push_back(sync(a, b, status));
    // Two turns must be enough for some writes to finish but not for all 40. The bounds on done
    // below check this; if the scheduling of the sync changes, this number may need adjusting.
    tasks.push_back(stop_after(loop, 2));
    EXPECT_THROW(loop.run(async::gather(std::move(tasks))), Stop);
  }
  const int done = b.writes;
  EXPECT_GT(done, 0);
  EXPECT_LT(done, 40);
  EXPECT_EQ(sorted(status.items().old_rows()), before);
  EXPECT_TRUE(status.items().new_rows().empty());

  // The store is usable again, and the next sync finishes the work.
  b.reset();
  run(sync(a, b, status));
  EXPECT_EQ(contents_of(b), expected(changed));
  // Items already written hold the same text on both sides, so they are recorded without another
  // write and just the remaining 40 - done are made.
  EXPECT_EQ(b.writes, 40 - done);
  EXPECT_EQ(a.writes, 0);
}

// --- Actions in flight together -------------------------------------------

// Writes to a storage that waits overlap; each failure goes to the error
// callback while the others complete and are recorded; the failed items are
// left out of the status, so the next sync writes exactly them.
TEST_F(SyncTest, OverlappingWritesReportEachFailureAndRecordTheRest) {
  FakeStorage a(named("a")), b(named("b"));
  SqliteStatus status;
  give(a, forty_items());
  b.yield_on_write = true;
  // Two neighbours and one apart, out of 40, which leaves 37 writes to succeed and 3 for the next
  // sync.
  const std::set<std::string> failing{"3.ics", "17.ics", "18.ics"};
  b.before_write = [&](const std::string& href) {
    if (failing.count(href)) throw PreconditionFailed({"refused " + href});
  };
  std::vector<std::string> reported;
  run(sync(a, b, status, {}, false, [&](std::exception_ptr e) { reported.push_back(kind_of(e)); }));
  // Makes sure that writes really overlapped; if they ran one after another, the rest of the test
  // would say nothing about failures in flight.
  EXPECT_GT(b.most_waiting_writes, 1);
  EXPECT_EQ(reported, std::vector<std::string>(3, "ItemActionFailed"));
  EXPECT_EQ(b.writes, 37);
  EXPECT_EQ(status_idents(status).size(), 37u);
  // The status is keyed by ident, so "17.ics" is cut at the dot to give 17.
  for (const std::string& href : failing)
    EXPECT_EQ(status_idents(status).count(href.substr(0, href.find('.'))), 0u) << href;

  b.reset();
  run(sync(a, b, status));
  EXPECT_EQ(b.writes, 3);
  EXPECT_EQ(contents_of(b), expected(forty_items()));
}

// Without an error callback the first failure ends the sync: the writes in
// flight are cancelled, the status stays as it was, and the next sync
// completes the work without writing anything twice.
TEST_F(SyncTest, WithoutACallbackTheFirstOverlappingFailureEndsTheSync) {
  FakeStorage a(named("a")), b(named("b"));
  SqliteStatus status;
  give(a, forty_items());
  b.yield_on_write = true;
  b.before_write = [&](const std::string& href) {
    if (href == "20.ics") throw PreconditionFailed({"refused"});
  };
  EXPECT_THROW(run(sync(a, b, status)), PreconditionFailed);
  const int done = b.writes;
  EXPECT_GT(done, 0);
  EXPECT_LT(done, 39);  // the writes after the failure never started
  // This was the first sync, so the status as it was before means an empty one, even though some
  // items are already on b.
  EXPECT_TRUE(status.items().old_rows().empty());
  EXPECT_TRUE(status.items().new_rows().empty());

  b.reset();
  run(sync(a, b, status));
  EXPECT_EQ(b.writes, 40 - done);
  EXPECT_EQ(a.writes, 0);
  EXPECT_EQ(contents_of(b), expected(forty_items()));
  EXPECT_EQ(contents_of(a), expected(forty_items()));
}

// --- Items beyond the memory budget ---------------------------------------

// Forty items of half a megabyte: more than a sync keeps in memory between
// downloading an item and copying it, so most are fetched again when copied.
struct BigItems {
  // 40 items of 512 KiB come to 20 MiB. The tests need this to exceed what the sync keeps in
  // memory, so a larger budget calls for more or bigger items here.
  static constexpr int count = 40;
  static std::string summary(int i, const std::string& tag = "") {
    // The tag and number come before the padding: item 39 with the tag "changed " starts with
    // "changed 39", so its text differs from the untagged one.
    return tag + std::to_string(i) + std::string(512 * 1024, 'x');
  }
  static void give(FakeStorage& s, const std::string& tag = "") {
    for (int i = 0; i < count; ++i) {
      const std::string uid = std::to_string(i);
      s.put(std::string(uid).append(".ics"), make_item(uid, summary(i, tag)));
    }
  }
};

TEST_F(SyncTest, ItemsBeyondTheMemoryBudgetAreFetchedAgainWhenCopied) {
  FakeStorage a(named("a")), b(named("b"));
  SqliteStatus status;
  BigItems::give(a);
  run(sync(a, b, status));
  // With one download per item the count would be exactly 40; anything above that shows that some
  // were dropped from memory and read again.
  EXPECT_GT(a.downloads, BigItems::count);  // some items were fetched twice
  EXPECT_EQ(b.writes, BigItems::count);
  auto items_a = a.items(), items_b = b.items();
  ASSERT_EQ(items_b.size(), items_a.size());
  // Looking up by the same href works because the items lie at uid plus ".ics" on a, which is also
  // where an upload puts them on b.
  for (const auto& [href, item] : items_a) EXPECT_EQ(items_b.at(href).raw(), item.raw()) << href;
}

TEST_F(SyncTest, AnItemChangedBeforeItIsFetchedAgainWaitsForTheNextSync) {
  FakeStorage a(named("a")), b(named("b"));
  SqliteStatus status;
  BigItems::give(a);
  // The last item is changed by another program between its first and its
  // second download.
  const std::string last = std::to_string(BigItems::count - 1);
  int downloads_of_last = 0;
  // The counter goes up only for the last item, and the put happens once, as its second download
  // begins. By then the sync has already decided to upload the text that it read the first time.
  a.before_download = [&](const std::string& href) {
    if (href == last + ".ics" && ++downloads_of_last == 2)
      a.put(href, make_item(last, BigItems::summary(BigItems::count - 1, "changed ")));
  };
  std::vector<std::string> reported;
  run(sync(a, b, status, {}, false,
           [&](std::exception_ptr e) { reported.push_back(kind_of(e)); }));
  // Guards the setup: if the last item fits in memory it's never fetched again, the change never
  // happens and the checks below would mislead.
  ASSERT_EQ(downloads_of_last, 2) << "the item was kept in memory";
  // The callback hears of the upload that could not be made.
  EXPECT_EQ(reported, std::vector<std::string>{"ItemActionFailed"});
  EXPECT_EQ(b.items().count(last + ".ics"), 0u);
  EXPECT_EQ(b.writes, BigItems::count - 1);

  a.reset();
  b.reset();
  run(sync(a, b, status));
  // Just the changed item is left to copy, and it arrives with its new text; the other 39 aren't
  // written again.
  EXPECT_EQ(b.writes, 1);
  EXPECT_EQ(b.items().at(last + ".ics").raw(), a.items().at(last + ".ics").raw());
}

// --- The real in-memory storage ------------------------------------------

std::map<std::string, std::string> memory_contents(MemoryStorage& s) {
  // Each value is the described item, an "@" and the etag from the listing, so a comparison of two
  // such maps also notices an item rewritten with the same text.
  std::map<std::string, std::string> out;
  for (const auto& e : run(s.list()))
    out[e.href] = describe(run(s.get(e.href)).item) + "@" + e.etag;
  return out;
}

TEST_F(SyncTest, MemoryStoragesAgreeAfterEverySync) {
  MemoryStorage a(named("a")), b(named("b"));
  SqliteStatus status;
  run(a.upload(make_item("1", "x")));
  run(a.upload(make_item("2", "y")));
  auto three = run(b.upload(make_item("3", "z")));
  run(sync(a, b, status));
  // Cuts each value at its first "@" to leave the etag out, which works because no UID or summary
  // used here contains one. The map is taken by value, so the caller's stays whole.
  auto strip = [](std::map<std::string, std::string> m) {
    for (auto& [href, text] : m) text = text.substr(0, text.find('@'));
    return m;
  };
  // The hrefs expected here are the bare idents, without the ".ics" used with the fake storage.
  const std::map<std::string, std::string> all{{"1", "1:x"}, {"2", "2:y"}, {"3", "3:z"}};
  EXPECT_EQ(strip(memory_contents(a)), all);
  EXPECT_EQ(strip(memory_contents(b)), all);

  // One change on each side before the second sync: an update on b, made with the etag from the
  // first upload, and a deletion on a. Each has to travel in its own direction.
  run(b.update(three.href, make_item("3", "w"), three.etag));
  run(a.delete_("1", run(a.get("1")).etag));
  run(sync(a, b, status));
  const std::map<std::string, std::string> after{{"2", "2:y"}, {"3", "3:w"}};
  EXPECT_EQ(strip(memory_contents(a)), after);
  EXPECT_EQ(strip(memory_contents(b)), after);

  // A quiet sync rewrites nothing: every etag stays.
  auto etags_a = memory_contents(a), etags_b = memory_contents(b);
  run(sync(a, b, status));
  EXPECT_EQ(memory_contents(a), etags_a);
  EXPECT_EQ(memory_contents(b), etags_b);
}

}  // namespace
}  // namespace kithsail
