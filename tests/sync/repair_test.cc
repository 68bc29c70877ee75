/*
 * Checks that repairing a storage gives a fresh random UID to items whose UID is missing, already
 * seen or, if asked for, unsafe, and leaves the others untouched. The table stores items under
 * chosen hrefs, runs repair_storage and then sorts the listing into old and new hrefs: old ones
 * must have their etag and text, new ones must be the repaired items. The later tests look at the
 * progress lines, at storages that refuse writes or deletes, and at repair_item on its own.
 */
#include "sync/repair.h"

#include <map>
#include <regex>
#include <type_traits>

#include <gtest/gtest.h>

#include "async/loop.h"
#include "storage/memory.h"
#include "support/proxy_storage.h"
#include "util/log.h"

namespace kithsail {
namespace {

using testing::ProxyStorage;

// Keeps IrreparableItem out of the Error hierarchy at compile time, so a handler for Error does
// not catch it.
static_assert(!std::is_base_of_v<Error, IrreparableItem>);

// Runs one task to its end on a loop of its own; a failure inside the task comes out of this call
// as an exception.
template <typename T>
T run(async::Task<T> task) {
  async::EventLoop loop;
  return loop.run(std::move(task));
}

// Builds a small calendar with one event. A null uid leaves the UID line out altogether, which
// makes the item one without a UID.
std::string event(const std::optional<std::string>& uid, const std::string& summary) {
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n";
  if (uid) s += "UID:" + *uid + "\r\n";
  return s + "SUMMARY:" + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Stores `raw` under exactly `href` (an upload of a stand-in whose ident is
// the href, then an update, which keeps the href).
void put(MemoryStorage& s, const std::string& href, const std::string& raw) {
  // Uploading raw directly would not do: its UID may be missing or differ from the wanted href,
  // and the upload takes the href from the ident.
  Uploaded up = run(s.upload(Item(event(href, "stand-in"))));
  // A failed ASSERT returns from this helper alone; the calling test goes on without the update.
  ASSERT_EQ(up.href, href);
  run(s.update(href, Item(raw), up.etag));
}

// The item's text without any UID, to recognise it under a new UID.
std::string without_uid(const Item& item) { return item.with_uid(std::nullopt).raw(); }

// The whole string must fit the pattern of 8-4-4-4-12 lower-case hex digits; the digits that tell
// the UUID version are not checked.
bool is_uuid(const std::string& s) {
  static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_match(s, re);
}

// Lines of the repair logger at `at_least` and above.
std::vector<std::string> lines(const log::Capture& capture, spdlog::level::level_enum at_least) {
  // The level is a parameter because the table compares warnings, while the progress test also
  // wants the info lines.
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.logger == "kithsail.repair" && r.level >= at_least) out.push_back(r.text);
  return out;
}

// When gets_new_uid is false, the item must keep its href, text and etag; this also goes for items
// that are beyond repair.
struct Entry {
  std::string href;
  std::string raw;
  bool gets_new_uid;
};

// The log is compared in order, so it also fixes the order in which the items are handled.
struct RepairCase {
  const char* name;
  std::vector<Entry> entries;  // in listing order
  bool repair_unsafe_uid;
  std::vector<std::string> log;  // warning level and above
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class RepairStorage : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairStorage, RepairsWhatNeedsIt) {
  const RepairCase& c = GetParam();
  MemoryStorage storage;
  // The etags before the repair serve twice: an equal etag later shows that an item was not
  // written, and an href missing here marks an item as new.
  std::map<std::string, std::string> etags;
  for (const auto& e : c.entries) put(storage, e.href, e.raw);
  for (const auto& le : run(storage.list())) etags[le.href] = le.etag;

  log::Capture capture;
  run(repair_storage(storage, c.repair_unsafe_uid));
  EXPECT_EQ(lines(capture, spdlog::level::warn), c.log);

  // Items left alone are untouched; repaired ones left their old href.
  std::multiset<std::string> expected_new;
  for (const auto& e : c.entries) {
    if (e.gets_new_uid) {
      EXPECT_FALSE(run(storage.has(e.href))) << e.href;
      // The new UID is random, so items are compared without it. A multiset keeps the count right
      // if two of them have the same text.
      expected_new.insert(without_uid(Item(e.raw)));
    } else {
      Fetched f = run(storage.get(e.href));
      EXPECT_EQ(f.item.raw(), e.raw) << e.href;
      EXPECT_EQ(f.etag, etags[e.href]) << "no write to " << e.href;
    }
  }
  // Each repaired item is there once more, under a fresh UUID as UID.
  std::multiset<std::string> found_new;
  std::set<std::string> new_uids;
  for (const auto& le : run(storage.list())) {
    // Hrefs known from before were dealt with in the loop above; what remains was uploaded by the
    // repair.
    if (etags.count(le.href)) continue;
    Item item = run(storage.get(le.href)).item;
    // The lines below read the UID, so the test must stop here if there is none.
    ASSERT_TRUE(item.uid());
    EXPECT_TRUE(is_uuid(*item.uid())) << *item.uid();
    EXPECT_EQ(le.href, *item.uid());
    new_uids.insert(*item.uid());
    found_new.insert(without_uid(item));
  }
  EXPECT_EQ(found_new, expected_new);
  // Fewer distinct UIDs than repaired items would mean that two items got the same one.
  EXPECT_EQ(new_uids.size(), expected_new.size());
}

const std::string kNoUid = "No UID, assigning random UID.";
const std::string kDuplicate = "Duplicate UID, assigning random UID.";
// Logged when an unsafe UID or href is left as it is; kUnsafe is its counterpart when the flag
// asks for the repair.
const std::string kMayCause = "UID may cause problems, add --repair-unsafe-uid to repair.";
const std::string kUnsafe = "UID or href is unsafe, assigning random UID.";
// The href comes with its quotes, as in 'bad'.
std::string malformed(const std::string& quoted_href) {
  return "Item " + quoted_href +
         " is malformed beyond repair. The PRODID property may indicate which software "
         "created this item.";
}
// Parses as a calendar but has no component inside that could take a UID.
const std::string kNoComponent = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";
const std::string kCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n";

// In duplicate_uid, item "one" is listed first and keeps UID "dup", though its href differs from
// it; item "two" then meets a UID already seen, gets a new one and logs kDuplicate. The content of
// a malformed item is logged in single quotes, or in double quotes if the text itself has a single
// quote, and line ends appear as escapes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepairStorage,
    ::testing::Values(
        RepairCase{"nothing_to_fix",
                   {{"one", event("one", "a"), false}, {"two", event("two", "b"), false}},
                   false, {}},
        RepairCase{"missing_uid", {{"h1", event(std::nullopt, "a"), true}}, false, {kNoUid}},
        RepairCase{"missing_uid_card", {{"h1", kCard, true}}, false, {kNoUid}},
        // The first item in listing order keeps a shared UID.
        RepairCase{"duplicate_uid",
                   {{"one", event("dup", "a"), false}, {"two", event("dup", "b"), true}},
                   false, {kDuplicate}},
        RepairCase{"unsafe_uid_without_flag", {{"x", event("a b", "a"), false}}, false,
                   {kMayCause}},
        RepairCase{"unsafe_uid_with_flag", {{"x", event("a b", "a"), true}}, true, {kUnsafe}},
        RepairCase{"unsafe_href_without_flag", {{"dir/x y", event("safe1", "a"), false}},
                   false, {kMayCause}},
        RepairCase{"unsafe_href_with_flag", {{"dir/x y", event("safe1", "a"), true}}, true,
                   {kUnsafe}},
        // Only the last segment of the href counts.
        RepairCase{"unsafe_directory_safe_segment", {{"x y/safe1", event("safe1", "a"), false}},
                   true, {}},
        // An unsafe UID kept for lack of the flag still counts as seen.
        RepairCase{"kept_unsafe_uid_is_seen",
                   {{"first", event("a b", "a"), false}, {"second", event("a b", "b"), true}},
                   false, {kMayCause, kDuplicate}},
        // An unparseable item is reported and the next one still processed.
        RepairCase{"unparseable_then_next",
                   {{"bad", "it's broken", false}, {"h2", event(std::nullopt, "b"), true}},
                   false,
                   {malformed("'bad'"), "Item content: \"it's broken\"", kNoUid}},
        // Nothing to carry a UID: the fresh UID finds no place.
        RepairCase{"no_component_for_uid",
                   {{"cal", kNoComponent, false}},
                   false,
                   {kNoUid, malformed("'cal'"),
                    "Item content: 'BEGIN:VCALENDAR\\r\\nVERSION:2.0\\r\\nEND:VCALENDAR\\r\\n'"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The number counts the items already done, so the last of three lines says 2 and there is none
// with 3/3. The info level includes warnings, so none may occur here.
TEST(Repair, ProgressCountsFromZero) {
  MemoryStorage storage;
  for (const char* h : {"a", "b", "c"}) put(storage, h, event(h, h));
  log::Capture capture;
  run(repair_storage(storage, false));
  EXPECT_EQ(lines(capture, spdlog::level::info),
            (std::vector<std::string>{"[0/3] Processing a", "[1/3] Processing b",
                                      "[2/3] Processing c"}));
}

TEST(Repair, ReadOnlyStorageFailsAtFirstWriteAndKeepsItems) {
  MemoryStorage inner;
  put(inner, "good", event("good", "a"));
  // The first item needs no write; this one does, and there the proxy refuses.
  put(inner, "nouid", event(std::nullopt, "b"));
  const auto before = run(inner.list());
  ProxyStorage storage(inner, Args{{"read_only", true}});
  log::Capture capture;
  EXPECT_THROW(run(repair_storage(storage, false)), ReadOnlyError);
  // The list is taken from the storage behind the proxy, where a write would really show.
  const auto after = run(inner.list());
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].href, before[i].href);
    EXPECT_EQ(after[i].etag, before[i].etag);
  }
}

// Being read-only matters at the first write alone, so a run that finds nothing to repair
// succeeds, even with the flag for unsafe UIDs.
TEST(Repair, ReadOnlyStorageWithNothingToFixSucceeds) {
  MemoryStorage inner;
  put(inner, "good", event("good", "a"));
  ProxyStorage storage(inner, Args{{"read_only", true}});
  log::Capture capture;
  EXPECT_NO_THROW(run(repair_storage(storage, true)));
}

TEST(Repair, UploadsBeforeDeletingSoTheItemIsNeverAbsent) {
  MemoryStorage inner;
  put(inner, "nouid", event(std::nullopt, "a"));
  ProxyStorage storage(inner, Args::object(), /*fail_deletes=*/true);
  log::Capture capture;
  EXPECT_THROW(run(repair_storage(storage, false)), SystemError);
  const auto after = run(inner.list());
  // Two items can be left just if the upload came before the failing delete. In the other order
  // the failure would have left the old item alone.
  ASSERT_EQ(after.size(), 2u) << "old and repaired copy are both kept";
  EXPECT_EQ(after[0].href, "nouid");
  EXPECT_TRUE(is_uuid(after[1].href));
}

TEST(RepairItem, ReturnsTheItemItselfOrAFreshCopy) {
  log::Capture capture;
  const Item item(event("one", "a"));
  // The third argument holds the UIDs already seen. With none seen, the item comes back as it was.
  EXPECT_EQ(repair_item("one", item, {}, true).raw(), item.raw());
  Item fresh = repair_item("one", item, {"one"}, false);
  ASSERT_TRUE(fresh.uid());
  EXPECT_TRUE(is_uuid(*fresh.uid()));
  // A second repair of the same item gives another UID, so the UID is not derived from the
  // content.
  EXPECT_NE(*repair_item("one", item, {"one"}, false).uid(), *fresh.uid());
  // This component is never closed. Here the failure is thrown, while repair_storage logs it and
  // goes on with the next item.
  EXPECT_THROW(repair_item("x", Item("BEGIN:VEVENT\r\n"), {}, false), IrreparableItem);
}

}  // namespace
}  // namespace kithsail
