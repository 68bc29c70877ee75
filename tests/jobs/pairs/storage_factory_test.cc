/*
 * Checks how a storage is built from its configuration map and what happens when its collection is
 * missing. The type key selects the storage class, the remaining keys become its arguments, and a
 * missing collection is created, asked about or reported, depending on the MissingCollection mode.
 * The fixture runs these steps on an event loop with scripted answers in place of a terminal. An
 * answer must be set before the build that asks for it, and asked() then shows what was written.
 * Since creation works on real directories, the tests look in the temporary directory to see what
 * was or was not made.
 */
#include "jobs/pairs/storage_factory.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "async/loop.h"
#include "config/prompt.h"
#include "storage/local/filesystem.h"
#include "storage/local/singlefile.h"
#include "support/frontend_test.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

namespace {

// Builds storages on a fresh event loop and answers questions from a text.
class Factory : public ::testing::Test {
 protected:
  // Answers the questions with `input`; what they write goes to asked().
  void answer(std::string input) { prompts_.answer(std::move(input)); }
  std::string asked() { return prompts_.asked(); }

  // `create` chooses between asking and failing; creating without a question is tested separately.
  // The loop lives only for this call, so the returned storage is used just for calls that need no
  // loop.
  std::unique_ptr<Storage> build(Json config, bool create = true) {
    async::EventLoop loop;
    return loop.run(storage_instance_from_config(
        std::move(config), create ? MissingCollection::ask : MissingCollection::fail, source()));
  }
  // The storages' source: no connection pool, the system's files, the
  // scripted questions.
  StorageSource source() { return {nullptr, Env(), &prompts_.prompts()}; }
  void set_always_yes(bool on) { prompts_.prompts().set_always_yes(on); }

  // A collection of nullptr becomes JSON null and stands for the configured location itself, not
  // for a collection named "null".
  Json local(const std::string& path, Json collection = "work") {
    return Json{{"type", "filesystem"}, {"path", path}, {"fileext", ".ics"},
                {"collection", collection}, {"instance_name", "local"}};
  }

  TempDir tmp_;
  testing::ScriptedPrompts prompts_;
};

TEST_F(Factory, ClassFromConfig) {
  // "type" is consumed by the lookup and must not reach the class as an argument; the other keys
  // keep their order, which comparing the dumps also checks.
  auto [cls, args] = storage_class_from_config(
      Json{{"path", "/p"}, {"type", "filesystem"}, {"instance_name", "local"}});
  EXPECT_EQ(cls, &filesystem_storage_type());
  EXPECT_EQ(args.dump(), Json({{"path", "/p"}, {"instance_name", "local"}}).dump());
  EXPECT_EQ(storage_class_from_config(Json{{"type", "singlefile"}}).first,
            &singlefile_storage_type());

  // For a missing key the error text is just the quoted key name.
  EXPECT_EQ(failure_text([] { storage_class_from_config(Json{{"path", "/p"}}); }), "'type'");
  EXPECT_THROW(storage_class_from_config(Json{{"path", "/p"}}), LookupFailure);
  // Types match exactly: a capital letter or a trailing space already makes the name unknown.
  for (const char* type : {"memory", "Filesystem", "filesystem "}) {
    EXPECT_EQ(failure_text([&] { storage_class_from_config(Json{{"type", type}}); }),
              std::string("Unknown storage type: ") + type);
    EXPECT_THROW(storage_class_from_config(Json{{"type", type}}), UserError);
  }
}

TEST_F(Factory, BuildsAnExistingCollection) {
  stdfs::create_directories(tmp_ / "cal/work");
  auto storage = build(local(tmp_.str() + "/cal/work"));
  EXPECT_EQ(storage->storage_name(), "filesystem");
  // The instance name joins the configured name and the collection, which is how messages tell
  // collections of one storage apart.
  EXPECT_EQ(storage->instance_name(), "local/work");
  EXPECT_EQ(storage->collection(), "work");
}

TEST_F(Factory, ArgumentMismatchNamesTheProblems) {
  Json config{{"type", "filesystem"}, {"pth", "/p"}, {"fileext", ".ics"},
              {"instance_name", "local"}};
  // The misspelt "pth" shows up twice, as the missing "path" and as an unknown parameter, so one
  // message gives the user both halves of the mistake.
  std::string text = failure_text([&] { build(config); });
  EXPECT_EQ(text,
            "Failed to initialize local\n"
            "  - filesystem storage requires the parameters: path\n"
            "  - filesystem storage doesn't take the parameters: pth");
  EXPECT_THROW(build(config), UserError);
  // Several names, sorted and joined.
  config = Json{{"type", "filesystem"}, {"x", 1}, {"b", 2}, {"instance_name", "l"}};
  EXPECT_EQ(failure_text([&] { build(config); }),
            "Failed to initialize l\n"
            "  - filesystem storage requires the parameters: fileext, path\n"
            "  - filesystem storage doesn't take the parameters: b, x");
}

TEST_F(Factory, OtherConstructionFailuresPassUnchanged) {
  tmp_.write("file", "x");
  // A file stands where the collection's directory should be. That is neither an argument mismatch
  // nor a missing collection, so the error passes through and no question is asked.
  EXPECT_THROW(build(local(tmp_.str() + "/file")), SystemError);
  EXPECT_THROW(build(Json{{"type", "filesystem"}, {"path", 5}, {"fileext", ".ics"}}), UserError);
}

TEST_F(Factory, MissingCollectionAnsweredNo) {
  answer("n\n");
  log::Capture capture;
  std::string dir = tmp_.str() + "/cal/work";
  EXPECT_EQ(failure_text([&] { build(local(dir)); }),
            "Unable to find or create collection \"work\" for storage \"local\". Please create "
            "the collection yourself.");
  // The warning puts the storage's own reason first and then names the collection and the storage;
  // it is logged before the question.
  EXPECT_EQ(capture.texts(spdlog::level::warn),
            std::vector<std::string>{"Directory " + dir +
                                     " does not exist.\nNo collection \"work\" found for storage "
                                     "local."});
  EXPECT_NE(asked().find("Should kithsail attempt to create it?"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(tmp_ / "cal"));
}

TEST_F(Factory, WithoutPromptsTheQuestionCountsAsNo) {
  // This answer would create the collection if it were read; asked() staying empty shows that it
  // was not.
  answer("y\n");
  StorageSource unattended = source();
  unattended.prompts = nullptr;
  async::EventLoop loop;
  EXPECT_EQ(failure_text([&] {
              loop.run(storage_instance_from_config(local(tmp_.str() + "/cal/work"),
                                                    MissingCollection::ask, unattended));
            }),
            "Unable to find or create collection \"work\" for storage \"local\". Please create "
            "the collection yourself.");
  EXPECT_EQ(asked(), "");
  EXPECT_FALSE(stdfs::exists(tmp_ / "cal"));
  // Creating unasked needs no one to ask.
  loop.run(storage_instance_from_config(local(tmp_.str() + "/cal/work"),
                                        MissingCollection::create, unattended));
  EXPECT_TRUE(stdfs::is_directory(tmp_ / "cal/work"));
}

TEST_F(Factory, MissingCollectionCreatedOnYesAndInAlwaysYesMode) {
  // The configured location itself (collection null) is created on "y".
  answer("y\n");
  // Without a collection the instance name has no "/work" part.
  auto storage = build(local(tmp_.str() + "/a", nullptr));
  EXPECT_TRUE(stdfs::is_directory(tmp_ / "a"));
  EXPECT_EQ(storage->instance_name(), "local");

  // A named collection below a base directory, without a question.
  set_always_yes(true);
  // This is the storage's base configuration; the collection name is passed separately, so "home"
  // is appended to the path and gives cal/home.
  Json base = local(tmp_.str() + "/cal", nullptr);
  async::EventLoop loop;
  Json created =
      loop.run(handle_collection_not_found(base, std::string("home"), std::nullopt, source()));
  EXPECT_TRUE(stdfs::is_directory(tmp_ / "cal/home"));
  // The returned map is complete enough to build the new collection's storage from: the type is
  // put back, and path and collection are filled in.
  EXPECT_EQ(created["type"], "filesystem");
  EXPECT_EQ(created["collection"], "home");
  EXPECT_EQ(created["path"], tmp_.str() + "/cal/home");

  // A single file.
  Json single{{"type", "singlefile"}, {"path", tmp_.str() + "/one/work.ics"},
              {"instance_name", "file"}};
  // Always-yes mode is still on from above. The parent directory "one" does not exist either, so
  // it is created along with the file.
  auto file_storage = build(single);
  EXPECT_TRUE(stdfs::is_regular_file(tmp_ / "one/work.ics"));
  EXPECT_EQ(file_storage->storage_name(), "singlefile");
}

// A collection's own map (as discovery and the collections cache hold it)
// names its location: a collection removed since is created there again,
// not below it.
TEST_F(Factory, VanishedCollectionIsCreatedWhereItsMapPoints) {
  set_always_yes(true);
  // The path already ends in the collection's name. Appending the name once more would create
  // cal/work/work.
  auto storage = build(local(tmp_.str() + "/cal/work"));
  EXPECT_TRUE(stdfs::is_directory(tmp_ / "cal/work"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "cal/work/work"));
  EXPECT_EQ(storage->instance_name(), "local/work");
  // The cast holds because the map's type is "filesystem".
  EXPECT_EQ(static_cast<FilesystemStorage&>(*storage).path(), tmp_.str() + "/cal/work");

  Json single{{"type", "singlefile"}, {"path", tmp_.str() + "/one/work.ics"},
              {"collection", "work"}, {"instance_name", "file"}};
  auto file_storage = build(single);
  EXPECT_TRUE(stdfs::is_regular_file(tmp_ / "one/work.ics"));
  EXPECT_EQ(file_storage->instance_name(), "file/work");
}

TEST_F(Factory, WithoutCreationTheCollectionNotFoundPasses) {
  set_always_yes(true);
  // MissingCollection::fail takes precedence over always-yes mode, which only answers questions
  // that are asked.
  EXPECT_THROW(build(local(tmp_.str() + "/nope"), /*create=*/false), CollectionNotFound);
  EXPECT_FALSE(stdfs::exists(tmp_ / "nope"));
}

TEST_F(Factory, CollectionNamesLeadingElsewhereAreNeverCreated) {
  set_always_yes(true);
  // The base lies one level down so that the escaping names still land inside cal: "../x" would be
  // cal/x and ".." cal itself. Checking that cal is absent therefore covers them all.
  Json base = local(tmp_.str() + "/cal/base", nullptr);
  for (const char* name : {"../x", "..", ".", "", "a/b"}) {
    async::EventLoop loop;
    EXPECT_THROW(
        loop.run(handle_collection_not_found(base, std::string(name), std::nullopt, source())),
        UserError)
        << name;
  }
  EXPECT_FALSE(stdfs::exists(tmp_ / "cal"));
}

}  // namespace
}  // namespace kithsail::jobs::pairs
