/*
 * Checks how a pair's `collections` setting becomes a list of entries, each an optional name with
 * one storage config per side, and how that list is kept as a record in the status directory. The
 * first two tests feed the key and the compression with hand-made JSON. Most of the others go
 * through a fixture with two filesystem storages below a temporary directory: `configure` builds
 * the config, then `run` either discovers and writes the record or, with `from_cache`, reads it
 * back. `configure` has to come before `run`, which dereferences the config. Creating a missing
 * collection asks a question, so tests that reach that point answer it beforehand.
 */
#include "jobs/pairs/collections.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "async/loop.h"
#include "config/prompt.h"
#include "support/frontend_test.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

namespace {

TEST(CacheKey, HashesTheCanonicalJsonText) {
  // sha256 of the text
  // [1, ["from a", ["c", "x", null]], {"b": true, "f": 1.5, "g": 1e-05, "h": 1.0, "i": 1e+16,
  //  "instance_name": "local", "n": -7, "path": "/a/b", "type": "filesystem",
  //  "u": "K\u00fcche \ud83d\ude00 \"q\" \\ \n"}, {"a": {"y": [], "z": {}}, "type": "singlefile"}]
  // (on one line): keys sorted, ", " and ": ", \u escapes with surrogate pairs, the solidus
  // as it is, integers apart from doubles, doubles in their shortest form.
  Json a{{"type", "filesystem"}, {"path", "/a/b"}, {"instance_name", "local"}, {"n", -7},
         {"f", 1.5}, {"g", 0.00001}, {"h", 1.0}, {"i", 1e16},
         {"u", "K\u00fcche \U0001F600 \"q\" \\ \n"}, {"b", true}};
  // Members stand out of order at both levels here ("type" before "a", "z" before "y"), so the
  // hash matches only if sorting reaches nested objects too.
  Json b{{"type", "singlefile"}, {"a", {{"z", Json::object()}, {"y", Json::array()}}}};
  Json collections = Json::array({"from a", Json::array({"c", "x", nullptr})});
  EXPECT_EQ(cache_key(collections, a, b),
            "34780ffa8e7c264a300b068afb500d3f05ccc9b8869055df27d68796e55f77d4");
  EXPECT_EQ(cache_key(nullptr, Json::object(), Json::object()),
            "38162500d1718722c456eced51df2559ddcbe7ceb59fa0a57cc97a5b63a65930");
  // Any change of the parameter or of a value changes the key; order of members does not.
  Json reordered = Json::object();
  // Json keeps members in insertion order, so copying from last to first gives equal content in
  // the opposite order. The key must not notice.
  for (auto it = a.rbegin(); it != a.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(cache_key(collections, reordered, b), cache_key(collections, a, b));
  Json changed = a;
  // 1.0 becomes the integer 1. The two are equal as numbers, but the hashed text changes from
  // `1.0` to `1`, and so does the key.
  changed["h"] = 1;
  EXPECT_NE(cache_key(collections, changed, b), cache_key(collections, a, b));
  EXPECT_NE(cache_key(Json::array({"from a"}), a, b), cache_key(collections, a, b));
}

TEST(CacheRecord, DeltasHoldOnlyWhatDiffersAndExpandBack) {
  Json config_a{{"type", "filesystem"}, {"path", "/a"}, {"fileext", ".ics"},
                {"instance_name", "local"}};
  Json config_b{{"type", "singlefile"}, {"path", "/b/%s.ics"}, {"instance_name", "file"}};
  // The entry without a name uses both base configs with an explicit null `collection`. A null
  // member is not the same as an absent one, so it has to survive in the delta.
  Json null_a = config_a, null_b = config_b;
  null_a["collection"] = nullptr;
  null_b["collection"] = nullptr;
  std::vector<CollectionEntry> entries{
      {"work",
       Json{{"type", "filesystem"}, {"path", "/a/work"}, {"fileext", ".ics"},
            {"instance_name", "local"}, {"collection", "work"}},
       Json{{"type", "singlefile"}, {"path", "/b/work.ics"}, {"instance_name", "file"},
            {"collection", "work"}}},
      {std::nullopt, null_a, null_b},
  };
  // Each side is compared with its own base config. For "work" on side a, `type`, `fileext` and
  // `instance_name` equal the base and drop out, while `path` ("/a/work" against "/a") and the
  // added `collection` stay.
  Json compressed = compress_collections(entries, config_a, config_b);
  // Comparing dumped text also fixes the order of the members, `path` before `collection`.
  EXPECT_EQ(compressed.dump(),
            Json::parse(R"([["work", [{"path": "/a/work", "collection": "work"},
                                      {"path": "/b/work.ics", "collection": "work"}]],
                            [null, [{"collection": null}, {"collection": null}]]])")
                .dump());
  // Expanding needs the same base configs that were used for compressing, since the members left
  // out are taken from them again.
  EXPECT_EQ(expand_cached_collections(compressed, config_a, config_b, "bob"), entries);
  // The damaged records are, in turn, a string instead of a list, an entry without its sides, a
  // number as name, and a number where a side's object belongs. Each must end in a UserError
  // rather than in a half-read list.
  for (const Json& damaged : {Json("x"), Json::parse(R"([["w"]])"), Json::parse(R"([[1, [{}, {}]]])"),
                              Json::parse(R"([["w", [{}, 2]]])")})
    EXPECT_THROW(expand_cached_collections(damaged, config_a, config_b, "bob"), UserError);
}

// A pair "bob" of two filesystem storages, local (a) and remote (b), below a
// temporary directory; the status directory is "status" there.
class Discover : public ::testing::Test {
 protected:
  // `collections` is pasted into the config text as it stands, so callers pass the value in config
  // syntax, quotes and brackets included. The paths are relative to the temporary directory. A
  // second call replaces the config but leaves the files and the record on disk, which is how a
  // config edited after discovery is imitated.
  void configure(const std::string& collections, const std::string& path_a = "a",
                 const std::string& path_b = "b") {
    config_ = Config::from_text(
        "[general]\nstatus_path = \"" + tmp_.str() + "/status\"\n"
        "[storage local]\ntype = \"filesystem\"\npath = \"" + tmp_.str() + "/" + path_a +
            "\"\nfileext = \".ics\"\n"
        "[storage remote]\ntype = \"filesystem\"\npath = \"" + tmp_.str() + "/" + path_b +
            "\"\nfileext = \".ics\"\n"
        "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = " + collections + "\n",
        std::nullopt);
  }
  void answer(const char* text) { prompts_.answer(text); }
  // Each call has an event loop of its own, so what one call leaves for the next is on disk or in
  // `run_`.
  std::vector<CollectionEntry> run(bool from_cache, bool list = false) {
    async::EventLoop loop;
    return loop.run(collections_for_pair(config_->status_path(), config_->get_pair("bob"), run_,
                                         source(), from_cache, {.list_collections = list}));
  }
  // The run's storages: no connection pool, the run's files and questions.
  StorageSource source() { return {nullptr, run_.env, &run_.prompts}; }
  void set_always_yes(bool on) { run_.prompts.set_always_yes(on); }
  // Entries with their maps compared regardless of member order.
  static std::vector<std::pair<std::optional<std::string>, std::pair<nlohmann::json, nlohmann::json>>>
  unordered(const std::vector<CollectionEntry>& entries) {
    // Json remembers insertion order while nlohmann::json sorts its keys. Going through text into
    // the latter makes two maps with the same members compare equal.
    std::vector<std::pair<std::optional<std::string>, std::pair<nlohmann::json, nlohmann::json>>> out;
    for (const auto& e : entries)
      out.push_back({e.name, {nlohmann::json::parse(e.config_a.dump()),
                              nlohmann::json::parse(e.config_b.dump())}});
    return out;
  }
  std::vector<std::optional<std::string>> names(const std::vector<CollectionEntry>& entries) {
    std::vector<std::optional<std::string>> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
  // Subdirectory names of `dir` in the order discovery meets them.
  std::vector<std::optional<std::string>> listed(const std::string& dir) {
    std::vector<std::optional<std::string>> out;
    // The iteration order of a directory is unspecified, so tests take the expected order from
    // here instead of writing it down.
    for (const auto& e : stdfs::directory_iterator(tmp_ / dir)) out.push_back(e.path().filename());
    return out;
  }
  TempDir tmp_;
  std::unique_ptr<Config> config_;
  AppContext run_;
  // Built from `run_.prompts`, so it must be declared after `run_`: members are initialized in
  // declaration order.
  testing::ScriptedPrompts prompts_{run_.prompts};
};

TEST_F(Discover, FromBothSidesCreatesWhatOneSideLacksAndCachesTheResult) {
  for (const char* dir : {"a/home", "a/work", "b/work", "b/shared"}) stdfs::create_directories(tmp_ / dir);
  // Taken before the run, because the run itself adds a/shared. The result is home and work in
  // either order, then shared from side b; work exists on both sides but is expected once.
  std::vector<std::optional<std::string>> expected = listed("a");
  expected.push_back("shared");
  configure(R"(["from a", "from b"])");
  // home is missing on b and shared on a, so the run has two collections to create and needs
  // consent for them.
  set_always_yes(true);
  log::Capture capture;
  auto entries = run(/*from_cache=*/false);
  EXPECT_EQ(names(entries), expected);
  EXPECT_TRUE(stdfs::is_directory(tmp_ / "b/home"));
  EXPECT_TRUE(stdfs::is_directory(tmp_ / "a/shared"));
  EXPECT_EQ(capture.texts(spdlog::level::info)[0], "Discovering collections for pair bob");

  // home is the first or the second entry, depending on the order in which the directory was read.
  const auto& home = entries[expected[0] == "home" ? 0 : 1];
  EXPECT_EQ(home.config_a["path"], tmp_.str() + "/a/home");
  EXPECT_EQ(home.config_a["collection"], "home");
  EXPECT_EQ(home.config_a["type"], "filesystem");
  EXPECT_EQ(home.config_b["instance_name"], "remote");

  // The record: compressed entries and the key, compact JSON.
  Json record = Json::parse(tmp_.read("status/bob.collections"));
  EXPECT_EQ(record.begin().key(), "collections");
  Json config_a = config_->storages["local"], config_b = config_->storages["remote"];
  // The key covers the setting as written and both complete storage sections, not the entries
  // found.
  EXPECT_EQ(record["cache_key"], cache_key(Json::array({"from a", "from b"}), config_a, config_b));
  // The indices select the first entry, its pair of sides, and side a. Only the path and the
  // collection name differ from the storage section, so nothing else is stored.
  EXPECT_EQ(record["collections"][0][1][0],
            Json({{"path", tmp_.str() + "/a/" + *expected[0]}, {"collection", *expected[0]}}));
  EXPECT_EQ(tmp_.read("status/bob.collections").find("\n"), std::string::npos);

  // sync and metasync read the same entries from the cache, discovering nothing.
  stdfs::remove_all(tmp_ / "a/home");
  // With home gone from side a, a new discovery would meet it only on b. Getting the same entries
  // as before shows that they come from the record.
  EXPECT_EQ(unordered(run(/*from_cache=*/true)), unordered(entries));
}

// With `null` there is a single entry without a name, and both sides keep the path of their
// storage section.
TEST_F(Discover, NullCollectionsUseTheConfiguredLocationsWithoutDiscovery) {
  stdfs::create_directories(tmp_ / "a");
  stdfs::create_directories(tmp_ / "b");
  configure("null");
  auto entries = run(false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, std::nullopt);
  EXPECT_EQ(entries[0].config_a["collection"], nullptr);
  EXPECT_EQ(entries[0].config_a["path"], tmp_.str() + "/a");
  // 72 is the length of the expected text. What follows is the key, which changes with the
  // temporary path.
  EXPECT_EQ(tmp_.read("status/bob.collections").substr(0, 72),
            R"({"collections": [[null, [{"collection": null}, {"collection": null}]]], )");
}

TEST_F(Discover, TriplesNameEachSideAndMayUseTheLocationItself) {
  for (const char* dir : {"a/x", "b/y"}) stdfs::create_directories(tmp_ / dir);
  // A triple gives the entry's name, then the collection on a, then the one on b. "c" pairs a/x
  // with b/y; "d" has null for a and therefore uses directory a itself. Both entries may point at
  // the same b/y.
  configure(R"([["c", "x", "y"], ["d", null, "y"]])");
  auto entries = run(false);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "c");
  EXPECT_EQ(entries[0].config_a["path"], tmp_.str() + "/a/x");
  EXPECT_EQ(entries[0].config_b["path"], tmp_.str() + "/b/y");
  EXPECT_EQ(entries[1].name, "d");
  EXPECT_EQ(entries[1].config_a["collection"], nullptr);
  EXPECT_EQ(entries[1].config_a["path"], tmp_.str() + "/a");
  EXPECT_EQ(entries[1].config_b["collection"], "y");
}

TEST_F(Discover, PairLevelNamesAreUsedOnce) {
  for (const char* dir : {"a/work", "b/work"}) stdfs::create_directories(tmp_ / dir);
  // work is named directly and would be found again on both sides, yet it yields one entry.
  configure(R"(["work", "from a", "from b"])");
  EXPECT_EQ(names(run(false)), (std::vector<std::optional<std::string>>{"work"}));
}

TEST_F(Discover, CacheMessages) {
  configure(R"(["from a"])");
  const std::string before = "Please run `kithsail discover bob`  before synchronization.";
  const std::string changed = "Detected change in config file, please run `kithsail discover bob`.";
  // There is no record at all yet, which gives the same message as an unreadable one.
  EXPECT_EQ(failure_text([&] { run(true); }), before);
  struct Case {
    const char* record;
    std::string text;
  };
  // A record that is not JSON or has no `collections` counts as never discovered. One that has the
  // list but no key, or a key that does not match, counts as made for another config.
  const Case cases[] = {
      {"not json", before},
      {"{}", before},
      {R"({"collections": []})", changed},
      {R"({"collections": [], "cache_key": "0123"})", changed},
  };
  for (const auto& c : cases) {
    tmp_.write("status/bob.collections", c.record);
    stdfs::permissions(tmp_ / "status/bob.collections", stdfs::perms(0600));
    EXPECT_EQ(failure_text([&] { run(true); }), c.text) << c.record;
  }

  // A discovered pair whose storage section changes afterwards.
  stdfs::create_directories(tmp_ / "a/work");
  stdfs::create_directories(tmp_ / "b");
  // b lacks work, so the discovery below has to create it.
  set_always_yes(true);
  run(false);
  EXPECT_EQ(run(true).size(), 1u);
  // The key is made from the path's text, not from the directory it leads to, so "b/." no longer
  // matches "b".
  configure(R"(["from a"])", "a", "b/.");  // the same place, written differently
  EXPECT_EQ(failure_text([&] { run(true); }), changed);
  EXPECT_THROW(run(true), UserError);
}

TEST_F(Discover, DeclinedCreationSavesNothing) {
  stdfs::create_directories(tmp_ / "a/work");
  stdfs::create_directories(tmp_ / "b");
  configure(R"(["from a"])");
  // Refuses the creation of b/work, the one collection that b lacks.
  answer("n\n");
  EXPECT_EQ(failure_text([&] { run(false); }),
            "Unable to find or create collection \"work\" for storage \"remote\". Please create "
            "the collection yourself.");
  EXPECT_FALSE(stdfs::exists(tmp_ / "b/work"));
  // Not even the status directory appears: a failed run must not leave a record that a later sync
  // would take for a finished discovery.
  EXPECT_FALSE(stdfs::exists(tmp_ / "status"));
}

TEST_F(Discover, MissingBaseDirectoryGivesNoCollections) {
  configure(R"(["from a"])", "nowhere", "b");
  // A base directory that does not exist counts as empty, not as a failure, and the record is
  // still written, with an empty list.
  EXPECT_TRUE(run(false).empty());
  EXPECT_EQ(Json::parse(tmp_.read("status/bob.collections"))["collections"], Json::array());
}

TEST_F(Discover, NamesLeavingTheLocationAreRefused) {
  stdfs::create_directories(tmp_ / "a");
  stdfs::create_directories(tmp_ / "b");
  // Consent is given in advance, so the refusal must come from the check of the name and not from
  // an unanswered question.
  set_always_yes(true);
  // The names are tried for both sides at once ("../x"), for side a ("..") and for side b ("a/b").
  // The last stays below the location but is still more than a single directory name.
  for (const char* collections : {R"(["../x"])", R"([["c", "..", null]])", R"([["c", null, "a/b"]])"}) {
    configure(collections);
    EXPECT_THROW(run(false), UserError) << collections;
  }
  EXPECT_FALSE(stdfs::exists(tmp_ / "x"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "status"));
}

TEST_F(Discover, ListingShowsQuotedNamesAndDifferingDisplayNames) {
  for (const char* dir : {"a/work", "a/home", "a/K\u00fcche"}) stdfs::create_directories(tmp_ / dir);
  tmp_.write("a/work/displayname", "Work calendar");
  tmp_.write("a/home/displayname", "home");
  // A regular file at b makes discovery fail, unlike a missing directory, which would merely be
  // empty.
  tmp_.write("b", "a file where a directory should be");
  configure(R"([["c", null, null]])");
  Json config_a = config_->storages["local"];
  Json config_b = config_->storages["remote"];
  log::Capture capture;
  async::EventLoop loop;
  DiscoverResult a(config_a, source()), b(config_b, source());
  loop.run(print_collections(a, source()));
  // The failure on b is logged and not thrown, so the loop returns normally.
  loop.run(print_collections(b, source()));
  auto lines = capture.texts(spdlog::level::info);
  // One heading, three collections of a, and one failure line for b.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "local:");
  // Cuts off the heading and the failure line, then sorts the rest because directory order is not
  // fixed.
  std::vector<std::string> shown(lines.begin() + 1, lines.end() - 1);
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"  - \"K\\u00fcche\"", "  - \"home\"",
                                             "  - \"work\" (\"Work calendar\")"}));
  EXPECT_EQ(lines.back(),
            "Failed to discover collections for remote, use `-vdebug` to see the full traceback.");
}

TEST_F(Discover, EachSideIsDiscoveredOnceAndOnlyWhenNeeded) {
  stdfs::create_directories(tmp_ / "a/work");
  Json config_a = Json{{"type", "filesystem"}, {"path", tmp_.str() + "/a"}, {"fileext", ".ics"},
                       {"instance_name", "local"}};
  Json config_b = Json{{"type", "filesystem"}, {"path", tmp_.str() + "/b"}, {"fileext", ".ics"},
                       {"instance_name", "remote"}};
  DiscoverResult a(config_a, source()), b(config_b, source());
  int asked = 0;
  std::optional<Args> mirrored_seen;
  // Stands in for creating a collection: it counts the call and returns the config with the name
  // filled in, touching nothing on disk. `*name` relies on the setting below having no null. The
  // counters are captured by reference and must outlive the loop's run.
  NotFoundHandler handler = [&](Args config, std::optional<std::string> name,
                                std::optional<Args> mirrored) -> async::Task<Args> {
    ++asked;
    mirrored_seen = mirrored;
    config["collection"] = *name;
    co_return config;
  };
  async::EventLoop loop;
  auto entries = loop.run(expand_collections(Json::array({"work"}), config_a, config_b, a, b, handler));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(asked, 1);  // b lacks work
  ASSERT_TRUE(mirrored_seen);  // and mirrors a's
  EXPECT_EQ((*mirrored_seen)["path"], tmp_.str() + "/a/work");
  // Later changes on disk are not seen: the first discovery is remembered.
  stdfs::create_directories(tmp_ / "a/later");
  // A new DiscoverResult would find both work and later; this one answers from its first
  // discovery.
  EXPECT_EQ(loop.run(a.get_self()).size(), 1u);
}

TEST_F(Discover, ACreatedCollectionTakesTheMetadataOfTheOneItMirrors) {
  // a/work has a display name and a colour; b lacks work, and a metadata
  // file that a cannot read is simply not copied.
  stdfs::create_directories(tmp_ / "a/work");
  tmp_.write("a/work/displayname", "Work things");
  tmp_.write("a/work/color", "#ff0000");
  Json config_b = Json{{"type", "filesystem"}, {"path", tmp_.str() + "/b"}, {"fileext", ".ics"},
                       {"instance_name", "remote"}};
  Json mirrored = Json{{"type", "filesystem"}, {"path", tmp_.str() + "/a/work"},
                       {"fileext", ".ics"}, {"instance_name", "local"}, {"collection", "work"}};
  set_always_yes(true);
  async::EventLoop loop;
  // The values are read from a/work, described by `mirrored`, and written to the new b/work. b
  // itself does not exist yet and is created along the way. description is requested too, but
  // a/work has no such file.
  Json created = loop.run(create_with_metadata(config_b, std::string("work"), mirrored,
                                               {"displayname", "color", "description"}, source()));
  set_always_yes(false);
  EXPECT_EQ(created["path"], tmp_.str() + "/b/work");
  EXPECT_EQ(tmp_.read("b/work/displayname"), "Work things");
  EXPECT_EQ(tmp_.read("b/work/color"), "#ff0000");
  EXPECT_FALSE(stdfs::exists(tmp_ / "b/work/description"));
}

}  // namespace
}  // namespace kithsail::jobs::pairs
