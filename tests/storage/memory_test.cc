/*
 * Checks the in-memory storage through its public operations: construction, item reads and writes,
 * etag conflicts, metadata and the read-only mode. The operations return tasks, so run() drives
 * each one to its end on a new event loop, and a failure inside the task surfaces as an ordinary
 * exception. What carries over between calls is the storage object itself, and each test builds
 * its own, so the tests do not depend on one another.
 */
#include "storage/memory.h"

#include <regex>

#include <gtest/gtest.h>

#include "storage/storage_support.h"

namespace kithsail {
namespace {

using testing::event;
using testing::run;

// The hrefs stay in listing order, so a comparison with the result checks order as well as
// membership.
std::vector<std::string> hrefs(MemoryStorage& s) {
  std::vector<std::string> out;
  for (const auto& e : run(s.list())) out.push_back(e.href);
  return out;
}

TEST(MemoryStorageType, DescriptorAndConstruction) {
  const StorageType& t = memory_storage_type();
  EXPECT_EQ(t.name, "memory");
  EXPECT_EQ(t.class_name, "MemoryStorage");
  EXPECT_FALSE(t.read_only);
  EXPECT_FALSE(t.takes_connector);
  // No parameter is required, which agrees with the default construction of MemoryStorage()
  // further down.
  auto [all, required] = get_storage_init_args(t);
  EXPECT_TRUE(all.count("fileext"));
  EXPECT_TRUE(required.empty());

  auto s = t.construct(Args{{"fileext", ".ics"}, {"instance_name", "mem"}}, StorageContext{});
  EXPECT_EQ(s->storage_name(), "memory");
  EXPECT_EQ(s->fileext(), ".ics");
  EXPECT_EQ(s->display(), "mem");
  // Without an instance_name the display text falls back to the class name and the arguments
  // given, here none.
  EXPECT_EQ(MemoryStorage().display(), "<MemoryStorage(**{})>");
  EXPECT_EQ(MemoryStorage().fileext(), "");
}

TEST(MemoryStorageType, RefusedConstructions) {
  try {
    MemoryStorage s(Args{{"collection", "home"}, {"instance_name", "mem"}});
    FAIL();
  } catch (const UserError& e) {
    EXPECT_EQ(e.text(), "MemoryStorage does not support collections.");
  }
  // A declared argument with a value of the wrong type is a UserError, while an undeclared name is
  // an ArgumentError.
  EXPECT_THROW(MemoryStorage(Args{{"fileext", 3}}), UserError);
  EXPECT_THROW(MemoryStorage(Args{{"path", "/x"}}), ArgumentError);
  MemoryStorage null_collection(Args{{"collection", nullptr}});  // accepted
  EXPECT_EQ(null_collection.collection(), std::nullopt);
}

TEST(MemoryStorage, UploadListGetInInsertionOrder) {
  // The href is the UID plus the extension, so "zeta" becomes "zeta" or "zeta.ics". The UIDs are
  // deliberately unsorted: a listing sorted by name would give alpha, mid, zeta and fail.
  for (std::string ext : {"", ".ics"}) {
    MemoryStorage s(Args{{"fileext", ext}});
    std::vector<std::string> expected;
    for (std::string uid : {"zeta", "alpha", "mid"}) {
      Uploaded up = run(s.upload(event(uid)));
      EXPECT_EQ(up.href, uid + ext);
      // The etag is optional and is dereferenced below, so an empty one has to end the test here.
      ASSERT_TRUE(up.etag);
      EXPECT_TRUE(std::regex_match(*up.etag, std::regex(R"(0\.[0-9]{9})"))) << *up.etag;
      Fetched f = run(s.get(up.href));
      EXPECT_EQ(f.etag, *up.etag);
      EXPECT_EQ(f.item.raw(), event(uid).raw());
      expected.push_back(uid + ext);
    }
    EXPECT_EQ(hrefs(s), expected);
    auto listed = run(s.list());
    EXPECT_EQ(listed[1].etag, run(s.get(listed[1].href)).etag);
  }
}

// Both items have the UID "a" and so the same href "a.ics"; they differ in summary, which shows
// whose content survived.
TEST(MemoryStorage, DuplicateUploadKeepsTheFirst) {
  MemoryStorage s(Args{{"fileext", ".ics"}});
  Uploaded first = run(s.upload(event("a", "one")));
  try {
    run(s.upload(event("a", "two")));
    FAIL();
  } catch (const AlreadyExistingError& e) {
    EXPECT_EQ(e.existing_href(), "a.ics");
  }
  Fetched f = run(s.get("a.ics"));
  EXPECT_EQ(f.etag, *first.etag);
  EXPECT_EQ(f.item.raw(), event("a", "one").raw());
  EXPECT_EQ(hrefs(s).size(), 1u);
}

TEST(MemoryStorage, UpdateKeepsHrefAndPlace) {
  MemoryStorage s;
  Uploaded a = run(s.upload(event("a")));
  run(s.upload(event("b")));
  // The href comes from the argument, not from the new item's UID, so the changed item is still
  // found under "a" and nothing appears under "other-uid".
  auto etag = run(s.update("a", event("other-uid", "new"), a.etag));
  ASSERT_TRUE(etag);
  // The etag has to change with the content, or a writer still holding the old one would not be
  // noticed as stale.
  EXPECT_NE(*etag, *a.etag);
  EXPECT_EQ(hrefs(s), (std::vector<std::string>{"a", "b"}));
  Fetched f = run(s.get("a"));
  EXPECT_EQ(f.etag, *etag);
  EXPECT_EQ(f.item.raw(), event("other-uid", "new").raw());
  EXPECT_FALSE(run(s.has("other-uid")));
}

TEST(MemoryStorage, FailedWritesLeaveTheState) {
  MemoryStorage s;
  Uploaded a = run(s.upload(event("a", "kept")));
  // Each operation is kept as a function, so its task is created only when its turn comes in the
  // loop.
  struct Case {
    const char* name;
    std::function<async::Task<void>()> op;
    std::string error_text;
    bool not_found;
  };
  // The returned lambda is a coroutine, and its captures live in the lambda object rather than in
  // the coroutine frame. It must therefore outlive the task, which holds because the cases array
  // keeps it until the loop is over.
  auto update = [&](std::string href, std::optional<std::string> etag) {
    return [&s, href, etag]() -> async::Task<void> {
      co_await s.update(href, event("a", "changed"), etag);
    };
  };
  auto remove = [&](std::string href, std::optional<std::string> etag) {
    return [&s, href, etag]() -> async::Task<void> { co_await s.delete_(href, etag); };
  };
  // A refused update names both the given and the stored etag, with a missing one shown as 'None'.
  // A refused delete names only the given etag, and a missing item is named by its href.
  const Case cases[] = {
      {"stale update", update("a", "0.000000001"), "('0.000000001', '" + *a.etag + "')", false},
      {"null-etag update", update("a", std::nullopt), "('None', '" + *a.etag + "')", false},
      {"update of missing", update("gone", a.etag), "gone", true},
      {"stale delete", remove("a", "0.000000001"), "0.000000001", false},
      {"delete of missing", remove("gone", a.etag), "gone", true},
  };
  for (const auto& c : cases) {
    try {
      run(c.op());
      ADD_FAILURE() << c.name << " succeeded";
    } catch (const NotFoundError& e) {
      EXPECT_TRUE(c.not_found) << c.name;
      EXPECT_EQ(e.text(), c.error_text) << c.name;
    } catch (const WrongEtagError& e) {
      EXPECT_FALSE(c.not_found) << c.name;
      EXPECT_EQ(e.text(), c.error_text) << c.name;
    }
    // The cases share one storage, so each also relies on the earlier failures having changed
    // nothing.
    Fetched f = run(s.get("a"));
    EXPECT_EQ(f.etag, *a.etag) << c.name;
    EXPECT_EQ(f.item.raw(), event("a", "kept").raw()) << c.name;
    EXPECT_EQ(hrefs(s), std::vector<std::string>{"a"}) << c.name;
  }
}

TEST(MemoryStorage, DeleteRemovesAndReuploadGoesLast) {
  MemoryStorage s;
  Uploaded a = run(s.upload(event("a")));
  run(s.upload(event("b")));
  run(s.delete_("a", a.etag));
  EXPECT_FALSE(run(s.has("a")));
  EXPECT_TRUE(run(s.has("b")));
  try {
    run(s.get("a"));
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.text(), "a");
  }
  // A deleted item does not get its old place back: a, b becomes b after the delete and b, a after
  // the new upload.
  run(s.upload(event("a")));
  EXPECT_EQ(hrefs(s), (std::vector<std::string>{"b", "a"}));
  // A repeated href is fetched once, so three requested names give two results.
  EXPECT_EQ(run(s.get_multi({"a", "b", "a"})).size(), 2u);
}

TEST(MemoryStorage, Metadata) {
  MemoryStorage s;
  EXPECT_EQ(run(s.get_meta("color")), std::nullopt);
  run(s.set_meta("color", std::nullopt));  // removing an absent key is fine
  run(s.set_meta("color", "  blue \n"));
  EXPECT_EQ(run(s.get_meta("color")), "blue");
  // Surrounding whitespace is stripped, so a blank value is stored as an empty text, which is
  // distinct from an absent key.
  run(s.set_meta("displayname", "   "));
  EXPECT_EQ(run(s.get_meta("displayname")), "");
  // The text "None" reads back as no value at all.
  run(s.set_meta("displayname", "None"));
  EXPECT_EQ(run(s.get_meta("displayname")), std::nullopt);
  run(s.set_meta("color", std::nullopt));
  EXPECT_EQ(run(s.get_meta("color")), std::nullopt);
}

TEST(MemoryStorage, ReadOnlyRefusesWritesButReads) {
  MemoryStorage s(Args{{"read_only", true}});
  EXPECT_TRUE(s.read_only());
  EXPECT_THROW(run(s.upload(event("a"))), ReadOnlyError);
  // There is no item "a" here, yet the error is ReadOnlyError and not NotFoundError: the read-only
  // refusal takes precedence over the lookup.
  EXPECT_THROW(run(s.update("a", event("a"), "e")), ReadOnlyError);
  EXPECT_THROW(run(s.delete_("a", "e")), ReadOnlyError);
  EXPECT_THROW(run(s.set_meta("color", "red")), ReadOnlyError);
  EXPECT_TRUE(run(s.list()).empty());
  EXPECT_THROW(run(s.get("a")), NotFoundError);
  EXPECT_EQ(run(s.get_meta("color")), std::nullopt);
}

TEST(RandomEtag, FormatAndVariety) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string e = random_etag();
    EXPECT_TRUE(std::regex_match(e, std::regex(R"(0\.[0-9]{9})"))) << e;
    seen.insert(e);
  }
  // The etags are random, so a repeat among the 50 is possible; at least 46 distinct values are
  // enough to pass.
  EXPECT_GT(seen.size(), 45u);
}

}  // namespace
}  // namespace kithsail
