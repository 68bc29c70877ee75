/*
 * Checks what the Storage base class does on its own: how it reads flags and names at
 * construction, how it guards writes, which defaults it gives for optional operations and how it
 * prints itself, plus the free helpers for metadata values, truth and text arguments. Probe
 * supplies only list() and get(), so what it answers elsewhere comes from the base; Writer adds
 * the protected do_ hooks and counts the calls that arrive there. Tests go through the public
 * coroutines, drive them with run(), and then read Probe::gets or Writer::writes to see what got
 * past the base.
 */
#include "storage/base.h"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "storage/storage_type.h"
#include "storage/storage_support.h"

namespace kithsail {
namespace {

using testing::event;
using testing::run;
using Json = nlohmann::ordered_json;
using Attributes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The two flags become the defaults of the type; the instance's own arguments are weighed against
// them later. The discover and create_collection hooks are not set here, which
// TypeLevelOperationsAreNotSupportedUnlessDefined relies on.
StorageType probe_type(bool read_only = false, bool no_delete = false,
                       std::string class_name = "ProbeStorage") {
  StorageType t;
  t.name = "probe";
  t.class_name = std::move(class_name);
  t.read_only = read_only;
  t.no_delete = no_delete;
  return t;
}

// A storage that reads from a fixed map, records its get() calls and
// defines no writing operation of its own.
class Probe : public Storage {
 public:
  // The attributes do not influence behaviour; they are what repr_attributes() hands back for the
  // printable form.
  Probe(const StorageType& type, const Args& args, Attributes attributes = {})
      : Storage(type, args), attributes_(std::move(attributes)) {}

  // Keyed by href and filled directly by the tests after construction.
  std::map<std::string, Fetched> items;
  // Hrefs in call order. An entry is added before the lookup and before get_failure runs, so
  // failed reads are recorded as well.
  std::vector<std::string> gets;
  // A function that returns normally has no effect: get() then goes on to the lookup in items.
  std::function<void()> get_failure;  // throws instead of reading when set

  async::Task<std::vector<ListEntry>> list() override { co_return std::vector<ListEntry>{}; }
  async::Task<Fetched> get(std::string href) override {
    gets.push_back(href);
    if (get_failure) get_failure();
    auto it = items.find(href);
    if (it == items.end()) throw NotFoundError({href});
    co_return it->second;
  }

 protected:
  Attributes repr_attributes() const override { return attributes_; }

 private:
  Attributes attributes_;
};

// A storage that defines every writing operation and counts the calls that
// reach them.
class Writer : public Probe {
 public:
  using Probe::Probe;
  // Shared by all four hooks, so 0 after a refused call shows that the base stopped it before any
  // hook ran.
  int writes = 0;

 protected:
  // The overrides are the protected hooks, not the public methods, so a call to upload() still
  // passes through the base first. The returned "h" and "e" are fixed because the tests look at
  // the counter only.
  async::Task<Uploaded> do_upload(Item) override {
    ++writes;
    co_return Uploaded{"h", "e"};
  }
  async::Task<std::optional<std::string>> do_update(std::string, Item,
                                                    std::optional<std::string>) override {
    ++writes;
    co_return "e";
  }
  async::Task<void> do_delete(std::string, std::optional<std::string>) override {
    ++writes;
    co_return;
  }
  async::Task<void> do_set_meta(std::string, std::optional<std::string>) override {
    ++writes;
    co_return;
  }
};

// --- construction -----------------------------------------------------------

struct FlagCase {
  const char* flag;  // "read_only" or "no_delete"
  // Applies to the flag under test; the other flag's default stays false.
  bool type_default;
  // Always passed, even when it is null. A key that is missing altogether is covered by
  // AbsentFlagsTakeTheTypeDefault.
  Json argument;
  std::optional<bool> expected;  // nullopt: construction refused
};

class BaseFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(BaseFlags, TypeDefaultAndArgument) {
  const FlagCase& c = GetParam();
  bool ro = std::string(c.flag) == "read_only";
  // At most one of the two defaults is raised, so a mix-up between the flags shows in the last
  // check of this test.
  StorageType type = probe_type(ro && c.type_default, !ro && c.type_default);
  Args args{{c.flag, c.argument}};
  if (!c.expected) {
    try {
      Probe p(type, args);
      // FAIL() records the failure and returns, so a constructor that wrongly succeeds cannot slip
      // through to the checks below.
      FAIL() << "constructed";
    } catch (const UserError& e) {
      EXPECT_EQ(e.text(), ro ? "This storage can only be read-only."
                             : "Nothing can be deleted in this storage.");
    }
    // Needed because the code below dereferences c.expected, which is empty for these rows.
    return;
  }
  Probe p(type, args);
  EXPECT_EQ(ro ? p.read_only() : p.no_delete(), *c.expected);
  // The flag that was not named must stay false, whatever the tested one became.
  EXPECT_FALSE(ro ? p.no_delete() : p.read_only());
}

// Gives 12 rows for each flag, 24 in all. With a false default the truth of the argument decides:
// 1 gives true, 0 gives false. With a true default the argument may only confirm it.
std::vector<FlagCase> flag_cases() {
  std::vector<FlagCase> out;
  // The rows keep this pointer; it refers to a string literal, so it stays valid after the
  // function returns.
  for (const char* flag : {"read_only", "no_delete"}) {
    // Null counts as not given and yields the type's default: false here, true in the matching row
    // with a true default.
    out.push_back({flag, false, nullptr, false});
    out.push_back({flag, false, true, true});
    out.push_back({flag, false, false, false});
    out.push_back({flag, false, 1, true});
    out.push_back({flag, false, 0, false});
    out.push_back({flag, false, "", false});
    out.push_back({flag, false, "no", true});  // any non-empty text is true
    out.push_back({flag, false, Json::array(), false});
    out.push_back({flag, true, nullptr, true});
    out.push_back({flag, true, true, true});
    // An instance may be stricter than its type but not looser: a false value against a true
    // default makes the constructor throw UserError, and 0 is treated like false.
    out.push_back({flag, true, false, std::nullopt});
    out.push_back({flag, true, 0, std::nullopt});
  }
  return out;
}
INSTANTIATE_TEST_SUITE_P(Cases, BaseFlags, ::testing::ValuesIn(flag_cases()));

TEST(BaseConstruction, AbsentFlagsTakeTheTypeDefault) {
  StorageType type = probe_type(true, true);
  Probe p(type, Args::object());
  EXPECT_TRUE(p.read_only());
  EXPECT_TRUE(p.no_delete());
}

// The collection is appended with a slash only when both parts are non-empty: "work" and "home"
// give "work/home", while "work" with an empty collection stays "work" and an empty name stays
// empty. The stored collection keeps the difference between "" and null.
TEST(BaseConstruction, InstanceNameWithCollection) {
  struct Case {
    Json name, collection;
    std::optional<std::string> instance_name, stored_collection;
  };
  const Case cases[] = {
      {"work", "home", "work/home", "home"},
      {"work", nullptr, "work", std::nullopt},
      {"work", "", "work", ""},
      {"", "home", "", "home"},
      {nullptr, "home", std::nullopt, "home"},
      {nullptr, nullptr, std::nullopt, std::nullopt},
  };
  StorageType type = probe_type();
  for (const auto& c : cases) {
    Probe p(type, Args{{"instance_name", c.name}, {"collection", c.collection}});
    EXPECT_EQ(p.instance_name(), c.instance_name) << c.name << " " << c.collection;
    EXPECT_EQ(p.collection(), c.stored_collection) << c.name << " " << c.collection;
  }
}

// Unlike the flags, which accept any value by its truth, names are not converted: the number 5 and
// an empty array are both refused.
TEST(BaseConstruction, NonTextNameIsRefused) {
  StorageType type = probe_type();
  EXPECT_THROW(Probe(type, Args{{"instance_name", 5}}), UserError);
  EXPECT_THROW(Probe(type, Args{{"collection", Json::array()}}), UserError);
}

// --- the read-only guard ----------------------------------------------------

struct WriteOp {
  // Also the key into expected_text in WritesAreNotSupported, where at() throws for a name that is
  // not listed.
  const char* name;
  // Takes the base type, so the same entry drives a Probe and a Writer through the public
  // interface.
  std::function<async::Task<void>(Storage&)> call;
};

// These four coroutines share their names with Writer's hooks but call the public methods. The
// hrefs and etags need not exist, since Writer's hooks ignore their arguments.
async::Task<void> do_upload(Storage& s) { co_await s.upload(event("a")); }
async::Task<void> do_update(Storage& s) { co_await s.update("a", event("a"), "e"); }
async::Task<void> do_delete(Storage& s) { co_await s.delete_("a", "e"); }
async::Task<void> do_set_meta(Storage& s) { co_await s.set_meta("color", "red"); }

// A further operation here also needs a hook in Writer, an entry in expected_text and a higher
// count than the 4 expected in WritableInstanceReachesTheType.
const std::vector<WriteOp> kWriteOps = {
    {"upload", do_upload}, {"update", do_update}, {"delete", do_delete}, {"set_meta", do_set_meta}};

// The Probe half proves the order of the checks: it has no write hooks, so if missing support were
// noticed first, the error would be NotSupportedError instead of ReadOnlyError.
TEST(ReadOnlyGuard, EveryWriteFailsBeforeReachingTheType) {
  StorageType type = probe_type();
  Args ro{{"read_only", true}};
  for (const auto& op : kWriteOps) {
    Probe without(type, ro);
    Writer with(type, ro);
    // The casts give the braced list one element type; a Probe* and a Writer* together would not
    // let it be deduced.
    for (Storage* s : {static_cast<Storage*>(&without), static_cast<Storage*>(&with)}) {
      try {
        run(op.call(*s));
        FAIL() << op.name << " passed the guard";
      } catch (const ReadOnlyError& e) {
        EXPECT_EQ(e.text(), "This storage is read-only.") << op.name;
      }
    }
    EXPECT_EQ(with.writes, 0) << op.name;
  }
}

// No argument is given here, so the flag comes from the type alone.
TEST(ReadOnlyGuard, TypeDefaultIsGuardedToo) {
  StorageType type = probe_type(true);
  Writer w(type, Args::object());
  for (const auto& op : kWriteOps) EXPECT_THROW(run(op.call(w)), ReadOnlyError) << op.name;
  EXPECT_EQ(w.writes, 0);
}

TEST(ReadOnlyGuard, WritableInstanceReachesTheType) {
  StorageType type = probe_type();
  Writer w(type, Args::object());
  for (const auto& op : kWriteOps) run(op.call(w));
  EXPECT_EQ(w.writes, 4);
}

TEST(ReadOnlyGuard, ReadsAreNotBlocked) {
  StorageType type = probe_type(true);
  Probe p(type, Args::object());
  p.items.emplace("x", Fetched{event("x"), "ex"});
  EXPECT_EQ(run(p.get("x")).etag, "ex");
  EXPECT_TRUE(run(p.has("x")));
  try {
    // Reading metadata is not a write, so even on a read-only storage the answer is missing
    // support, not ReadOnlyError.
    run(p.get_meta("color"));
    FAIL();
  } catch (const NotSupportedError& e) {
    EXPECT_EQ(e.text(), "This storage does not support metadata.");
  }
  // at_once() is not counted as a write itself; its body runs on a read-only storage too.
  bool ran = false;
  run(p.at_once([&]() -> async::Task<void> {
    ran = true;
    co_return;
  }));
  EXPECT_TRUE(ran);
}

// --- defaults of optional operations ----------------------------------------

TEST(DefaultOperations, WritesAreNotSupported) {
  StorageType type = probe_type();
  Probe p(type, Args::object());
  // Only set_meta carries a message; the other three report missing support with an empty text.
  const std::map<std::string, std::string> expected_text = {
      {"upload", ""},
      {"update", ""},
      {"delete", ""},
      {"set_meta", "This storage does not support metadata."}};
  for (const auto& op : kWriteOps) {
    try {
      run(op.call(p));
      FAIL() << op.name;
    } catch (const Error&) {
      // Handlers are tried in order, so a NotSupportedError derived from Error would land here and
      // fail the test. Getting to the next handler shows that code catching Error does not catch
      // missing support.
      FAIL() << op.name << " failed with an Error instead of a not-supported error";
    } catch (const NotSupportedError& e) {
      EXPECT_EQ(e.text(), expected_text.at(op.name)) << op.name;
      EXPECT_STREQ(e.kind(), "NotSupportedError");
    }
  }
}

// Duplicates are dropped at their second appearance: x, y, x leads to two reads and two results, x
// then y.
TEST(DefaultOperations, GetMultiFetchesEachDistinctHrefOnceInOrder) {
  StorageType type = probe_type();
  Probe p(type, Args::object());
  p.items.emplace("x", Fetched{event("x"), "ex"});
  p.items.emplace("y", Fetched{event("y"), "ey"});
  auto got = run(p.get_multi({"x", "y", "x"}));
  EXPECT_EQ(p.gets, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].href, "x");
  EXPECT_EQ(got[0].etag, "ex");
  EXPECT_EQ(got[0].item.raw(), event("x").raw());
  EXPECT_EQ(got[1].href, "y");
  EXPECT_EQ(got[1].etag, "ey");
}

// One missing href fails the whole call, although x could be read; no partial result comes back.
TEST(DefaultOperations, GetMultiFailsOnAMissingHref) {
  StorageType type = probe_type();
  Probe p(type, Args::object());
  p.items.emplace("x", Fetched{event("x"), "ex"});
  EXPECT_THROW(run(p.get_multi({"x", "gone"})), NotFoundError);
}

// The default has() rests on get(): a normal return means true, a failure of the precondition
// family means false, and any other error is passed on.
TEST(DefaultOperations, HasTurnsPreconditionFailuresIntoFalse) {
  StorageType type = probe_type();
  Probe p(type, Args::object());
  p.items.emplace("x", Fetched{event("x"), "ex"});
  EXPECT_TRUE(run(p.has("x")));
  EXPECT_FALSE(run(p.has("missing")));
  // The href x is still in items, so the false answer comes from the thrown error alone.
  p.get_failure = [] { throw WrongEtagError({"a", "b"}); };
  EXPECT_FALSE(run(p.has("x")));
  // If this became false, a caller would take an unreadable storage for one that lacks the item.
  p.get_failure = [] { throw SystemError("disk on fire"); };
  EXPECT_THROW(run(p.has("x")), SystemError);
  p.get_failure = [] { throw ReadOnlyError(); };  // an Error outside the family
  EXPECT_THROW(run(p.has("x")), ReadOnlyError);
}

TEST(DefaultOperations, AtOnceRunsTheBodyAndPassesItsFailureOn) {
  StorageType type = probe_type();
  Probe p(type, Args::object());
  int runs = 0;
  run(p.at_once([&]() -> async::Task<void> {
    ++runs;
    co_return;
  }));
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(run(p.at_once([]() -> async::Task<void> {
                 // The co_return after it is never reached, but it makes this lambda a coroutine;
                 // without it the throw would leave a plain function call rather than a task.
                 throw UserError("inside");
                 co_return;
               })),
               UserError);
}

// Both operations are free functions that take the type, as they work without a storage instance.
TEST(DefaultOperations, TypeLevelOperationsAreNotSupportedUnlessDefined) {
  StorageType type = probe_type();
  try {
    run(discover_collections(type, Args::object(), StorageContext{}));
    FAIL();
  } catch (const NotSupportedError& e) {
    EXPECT_EQ(e.text(), "");
  }
  try {
    run(create_collection(type, Args{{"collection", "c"}}, StorageContext{}));
    FAIL();
  } catch (const NotSupportedError& e) {
    EXPECT_EQ(e.text(), "");
  }

  // The hooks are set on the same type object that was refused above, so nothing but their
  // presence changes the outcome.
  type.discover = [](const Args& args, const StorageContext&) -> async::Task<std::vector<Args>> {
    // Works on a copy, so the given path stays in the result next to the added collection.
    Args found = args;
    found["collection"] = "c1";
    co_return std::vector<Args>{found};
  };
  type.create_collection = [](const Args& args, const StorageContext&) -> async::Task<Args> {
    co_return args;
  };
  auto found = run(discover_collections(type, Args{{"path", "/p"}}, StorageContext{}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Args{{"path", "/p"}, {"collection", "c1"}}));
  EXPECT_EQ(run(create_collection(type, Args{{"collection", "c"}}, StorageContext{})),
            (Args{{"collection", "c"}}));
}

// --- printable form -----------------------------------------------------------

TEST(PrintableForm, NameElseTypeAndAttributes) {
  struct Case {
    Json instance_name;
    Json collection;
    std::string class_name;
    Attributes attributes;
    std::string expected;
  };
  // A non-empty instance name is the whole text. A null or empty name falls back to the class name
  // and its attributes in the given order, where an absent value prints as None and a single quote
  // is escaped with a backslash.
  const Case cases[] = {
      {"work", nullptr, "FilesystemStorage", {{"path", "/tmp/cal"}}, "work"},
      {"work", "home", "ProbeStorage", {}, "work/home"},
      {nullptr, nullptr, "FilesystemStorage", {{"path", "/tmp/cal"}},
       "<FilesystemStorage(**{'path': '/tmp/cal'})>"},
      {"", nullptr, "ProbeStorage", {}, "<ProbeStorage(**{})>"},
      {nullptr, nullptr, "CalDAVStorage", {{"username", std::nullopt}, {"url", "http://h/it's"}},
       "<CalDAVStorage(**{'username': None, 'url': 'http://h/it\\'s'})>"},
  };
  for (const auto& c : cases) {
    StorageType type = probe_type(false, false, c.class_name);
    Probe p(type, Args{{"instance_name", c.instance_name}, {"collection", c.collection}},
            c.attributes);
    EXPECT_EQ(p.display(), c.expected);
    EXPECT_EQ(p.ref().display, c.expected);
    // The name in ref() is a plain string, so an absent name and an empty one look the same there.
    EXPECT_EQ(p.ref().instance_name, p.instance_name().value_or(""));
  }
}

// --- helpers --------------------------------------------------------------------

TEST(NormalizeMetaValue, Table) {
  // The word None is matched exactly and before trimming, so " None " ends up as the text "None"
  // and not as null. Blank text becomes empty, not null. The row with no-break spaces splits its
  // literal because the b of "blue" is a hex digit and would be read as part of the escape.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"None", std::nullopt},
      {" None ", "None"},
      {"none", "none"},
      {"  blue \t\n", "blue"},
      {"", ""},
      {"   ", ""},
      {"a b", "a b"},
      {"\xc2\xa0" "blue" "\xc2\xa0", "blue"},  // no-break spaces are white space too
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(normalize_meta_value(in), out) << in.value_or("<null>");
}

// Only under the key "color" does a six-digit value equal the same value with FF appended, and
// letter case is ignored there. An alpha of 80 makes a different colour, null equals only null,
// and "blue" is no hex colour, so it gets no alpha.
TEST(SameMetaValue, AColourWithFullOpacityIsTheSameColour) {
  struct Case {
    std::string key;
    std::optional<std::string> a, b;
    bool same;
  } cases[] = {
      {"color", "#3a6ea5", "#3A6EA5FF", true},
      {"color", "#3A6EA5FF", "#3a6ea5", true},
      {"color", "#3a6ea5", "#3a6ea5", true},
      {"color", "#3a6ea5", "#3a6ea580", false},
      {"color", "#3a6ea5", "#3a6ea6FF", false},
      {"color", "#3a6ea5", std::nullopt, false},
      {"color", std::nullopt, std::nullopt, true},
      {"color", "blue", "blueFF", false},
      {"displayname", "#3a6ea5", "#3a6ea5FF", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_meta_value(c.key, c.a, c.b), c.same)
        << c.key << " " << c.a.value_or("<null>") << " " << c.b.value_or("<null>");
  // Appends FF without changing the case of the digits. A value that already has eight digits, or
  // one with a bad digit such as Z, gives nullopt.
  EXPECT_EQ(color_with_alpha("#3a6ea5"), "#3a6ea5FF");
  EXPECT_EQ(color_with_alpha("#3a6ea5FF"), std::nullopt);
  EXPECT_EQ(color_with_alpha("#3a6eZ5"), std::nullopt);
}

TEST(IsTruthy, Table) {
  // Text and containers count by being non-empty, not by content, so "false" and [0] are true. The
  // rows 0, 0u and 0.0 differ because JSON values keep signed, unsigned and floating numbers as
  // separate kinds.
  const std::pair<Json, bool> cases[] = {
      {nullptr, false}, {false, false},     {true, true},         {0, false},
      {-1, true},       {0u, false},        {0.0, false},         {0.5, true},
      {"", false},      {"false", true},    {Json::array(), false}, {Json::array({0}), true},
      {Json::object(), false}, {Json{{"a", 1}}, true},
  };
  for (const auto& [value, truth] : cases) EXPECT_EQ(is_truthy(value), truth) << value.dump();
}

TEST(TextArgument, StringNullOrRefused) {
  EXPECT_EQ(text_argument("path", "/x"), "/x");
  EXPECT_EQ(text_argument("path", nullptr), std::nullopt);
  try {
    // The third argument set to false forbids null, which the two-argument call above accepts.
    text_argument("path", nullptr, false);
    FAIL();
  } catch (const UserError& e) {
    EXPECT_EQ(e.text(), "Argument 'path' must be a text, not null.");
  }
  // A number is refused, not turned into the text "3".
  EXPECT_THROW(text_argument("path", 3), UserError);
}

}  // namespace
}  // namespace kithsail
