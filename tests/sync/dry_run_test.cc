// The sync's dry run: the plan names what the read-only policy, no_delete
// and the conflict resolution would make of each action, and neither the
// storages nor the status change, nor does a resolver run.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "async/loop.h"
#include "storage/memory.h"
#include "sync/sync.h"

namespace kithsail {
namespace {

Item event(const std::string& uid, const std::string& summary) {
  return Item("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + summary +
              "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

// Drives one task to its end on an event loop of its own, so that setup and checks can call the
// coroutine-based storages and the sync like plain functions. The loop is gone when the call
// returns, so nothing may be left running on it.
template <typename T>
T run(async::Task<T> task) {
  async::EventLoop loop;
  return loop.run(std::move(task));
}

// href -> raw text of every item.
std::map<std::string, std::string> contents(Storage& s) {
  // Lists first and then fetches each item. Keying by href makes two snapshots comparable whatever
  // order the storage lists in.
  std::map<std::string, std::string> out;
  for (const ListEntry& e : run(s.list())) out[e.href] = run(s.get(e.href)).item.raw();
  return out;
}

// One policy and the plan it must lead to. `b_args` configures storage B, `partial_sync` goes to
// the sync as it stands, and `plan` holds the expected lines in order.
struct Case {
  std::string name;
  Args b_args;
  std::string partial_sync;
  // Puts items on both sides and may sync them once before the dry run.
  std::function<void(Storage& a, Storage& b, SqliteStatus& status)> setup;
  std::vector<std::string> plan;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case by its
// name instead of dumping the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DryRun : public ::testing::TestWithParam<Case> {};

TEST_P(DryRun, PrintsThePlanAndChangesNothing) {
  const Case& c = GetParam();
  MemoryStorage a(Args{{"instance_name", "a"}});
  MemoryStorage b(c.b_args);
  SqliteStatus status;
  c.setup(a, b, status);

  // Taken after setup, which may itself upload, delete and sync; only what the dry run does from
  // here on may count as a change.
  const auto before_a = contents(a), before_b = contents(b);
  const auto before_status = status.items().old_rows();
  bool resolver_ran = false;
  // A working resolver is passed so that the conflict case has something to announce. The flag
  // tells whether it was called, which the unchanged storages alone would not prove.
  ConflictResolver resolver = [&](const Item& x, const Item&) {
    resolver_ran = true;
    return x;
  };
  std::vector<std::string> plan;
  SyncTally tally;
  run(sync(a, b, status, resolver, false, {}, c.partial_sync,
           SyncExtras{.tally = &tally,
                      .dry_run = [&](const std::string& line) { plan.push_back(line); },
                      .progress = {}}));

  // Compares the number and order of the lines as well as their text, so an extra message fails
  // the case too.
  EXPECT_EQ(plan, c.plan);
  EXPECT_FALSE(resolver_ran);
  EXPECT_EQ(contents(a), before_a);
  EXPECT_EQ(contents(b), before_b);
  EXPECT_EQ(status.items().old_rows(), before_status);
  EXPECT_EQ(tally.uploads.a + tally.uploads.b + tally.updates.a + tally.updates.b +
                tally.deletions.a + tally.deletions.b,
            0u);  // none of these plans reaches a storage
}

// A holds a new item; B is read-only and empty.
void new_on_a(Storage& a, Storage&, SqliteStatus&) { run(a.upload(event("n", "New"))); }

// Shared by the three read-only cases, which use the same setup and differ only in partial_sync,
// so the different wording comes from that setting alone.
const Args kReadOnlyB{{"instance_name", "b"}, {"read_only", true}};

// The function at the end turns each case's name into the last part of the test name, as in
// Policies/DryRun.PrintsThePlanAndChangesNothing/NoDelete. Names must therefore be unique and hold
// only characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Policies, DryRun,
    ::testing::Values(
        Case{"ReadOnlyRevert", kReadOnlyB, "revert", new_on_a,
             {"Would not copy (uploading) item n to b: it is read-only, and with partial_sync "
              "\"revert\" the next sync reverts the change on the other side"}},
        Case{"ReadOnlyIgnore", kReadOnlyB, "ignore", new_on_a,
             {"Would not copy (uploading) item n to b: it is read-only and partial_sync is "
              "\"ignore\""}},
        Case{"ReadOnlyError", kReadOnlyB, "error", new_on_a,
             {"Would not copy (uploading) item n to b: it is read-only and partial_sync is "
              "\"error\", so the change would be reported"}},
        Case{"NoDelete", Args{{"instance_name", "b"}, {"no_delete", true}}, "revert",
             [](Storage& a, Storage& b, SqliteStatus& status) {
               Uploaded up = run(a.upload(event("x", "X")));
               run(a.upload(event("keep", "Keeps A from counting as emptied")));
               // A real sync that brings both items to B and records them in the status. Without
               // that record, x missing from A would look like a new item on B instead of a
               // deletion to carry over.
               run(sync(a, b, status));
               run(a.delete_(up.href, up.etag));
             },
             {"Would skip deletion of item x from b"}},
        Case{"MergeCommand", Args{{"instance_name", "b"}}, "revert",
             [](Storage& a, Storage& b, SqliteStatus&) {
               // The same UID with different summaries and no earlier sync: neither side can be
               // taken as the unchanged one, so the pair is a conflict.
               run(a.upload(event("x", "On A")));
               run(b.upload(event("x", "On B")));
             },
             {"Would resolve conflict for item x: the merge command would merge both versions "
              "and its result would be copied to each side whose version differs from it."}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kithsail
