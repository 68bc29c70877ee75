/*
 * Checks how a storage type's declared parameters are collected along its chain, how StorageArgs
 * validates given arguments against them and supplies defaults, and what the registry lists. Three
 * hand-made types form the chains, so the expected names do not depend on real storages.
 * get_storage_init_args yields the accepted and required names, and StorageArgs refuses bad
 * arguments in its constructor, before a value can be read. The last test walks the registered
 * types themselves.
 */
#include "storage/registry.h"

#include <gtest/gtest.h>

namespace kithsail {
namespace {

using Json = nlohmann::ordered_json;
using Names = std::set<std::string>;

// A small chain: child -> dav-like parent -> base; and a type that skips its
// parent and continues directly at the base.
const StorageType& parent_type() {
  // A function-local static keeps one object at a fixed address, which matters because the child
  // type points to it and a test compares type addresses.
  static const StorageType t = [] {
    StorageType s;
    s.name = "parent";
    s.class_name = "ParentStorage";
    // A parameter with std::nullopt as its default is required. Json() is a real default, namely
    // null, so "username" may be left out.
    s.params = {{"url", std::nullopt}, {"username", Json()}, {"verify", Json(true)}};
    return s;
  }();
  return t;
}

const StorageType& child_type() {
  static const StorageType t = [] {
    StorageType s;
    s.name = "child";
    s.class_name = "ChildStorage";
    // "verify" is declared here and in the parent with opposite defaults, which shows which
    // declaration wins.
    s.params = {{"path", std::nullopt}, {"fileext", Json(".ics")}, {"verify", Json(false)}};
    s.params_continue_at = &parent_type();
    return s;
  }();
  return t;
}

const StorageType& skipping_type() {
  static const StorageType t = [] {
    StorageType s;
    s.name = "skipping";
    s.class_name = "SkippingStorage";
    s.params = {{"token_file", std::nullopt}};
    s.params_continue_at = nullptr;  // not the parent's parameters
    return s;
  }();
  return t;
}

// These names are accepted for a type that declares no parameters of its own, as the bare case
// shows.
const Names kBase = {"instance_name", "read_only", "no_delete", "collection"};

Names with_base(Names names) {
  names.insert(kBase.begin(), kBase.end());
  return names;
}

// For the child, "path" is required by its own declaration and "url" by the parent's, so
// requirements add up along the chain while the doubly declared "verify" counts once.
TEST(GetStorageInitArgs, WalksTheChain) {
  struct Case {
    const StorageType* type;
    Names all, required;
  };
  StorageType bare;
  const Case cases[] = {
      {&bare, kBase, {}},
      {&parent_type(), with_base({"url", "username", "verify"}), {"url"}},
      {&child_type(), with_base({"path", "fileext", "verify", "url", "username"}), {"path", "url"}},
      {&skipping_type(), with_base({"token_file"}), {"token_file"}},
  };
  for (const auto& c : cases) {
    auto [all, required] = get_storage_init_args(*c.type);
    EXPECT_EQ(all, c.all) << c.type->name;
    EXPECT_EQ(required, c.required) << c.type->name;
  }
}

TEST(StorageArgs, RefusesUndeclaredAndMissingArguments) {
  struct Case {
    const StorageType* type;
    Args args;
    std::string error;
  };
  // The messages are compared word for word, including the plural used from two names on. Null
  // arguments count as an empty map, so they fail only for what is missing, while an array is
  // refused outright.
  const Case cases[] = {
      {&child_type(), Args{{"pth", "/x"}, {"url", "u"}}, "unexpected argument 'pth'"},
      // Undeclared names are reported before missing ones.
      {&child_type(), Args{{"pth", "/x"}}, "unexpected argument 'pth'"},
      {&child_type(), Args{{"path", "/x"}, {"a", 1}, {"b", 2}}, "unexpected arguments 'a', 'b'"},
      {&child_type(), Args{{"url", "u"}}, "missing required argument 'path'"},
      {&child_type(), Args::object(), "missing required arguments 'path', 'url'"},
      {&child_type(), Json(), "missing required arguments 'path', 'url'"},
      // The parameters of a skipped ancestor are not accepted.
      {&skipping_type(), Args{{"token_file", "t"}, {"url", "u"}}, "unexpected argument 'url'"},
      {&child_type(), Json::array(), "storage arguments must be a map, not []"},
  };
  for (const auto& c : cases) {
    try {
      StorageArgs a(*c.type, c.args);
      // ADD_FAILURE records the problem and goes on, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << c.args.dump();
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.text(), c.error) << c.args.dump();
    }
  }
}

TEST(StorageArgs, HandsOutValuesAndDefaults) {
  Args given{
      {"path", "/cal"}, {"url", "http://h/"}, {"instance_name", "work"}, {"read_only", true}};
  StorageArgs a(child_type(), given);
  EXPECT_EQ(a["path"], "/cal");
  EXPECT_EQ(a["url"], "http://h/");
  EXPECT_EQ(a["fileext"], ".ics");
  EXPECT_EQ(a["username"], Json());
  EXPECT_EQ(a["verify"], false);  // the nearest declaration's default
  EXPECT_EQ(a["instance_name"], "work");
  EXPECT_EQ(a["collection"], Json());
  EXPECT_EQ(a["no_delete"], Json());
  // all() returns just what was given; defaults such as ".ics" are not merged into it.
  EXPECT_EQ(a.all(), given);
  EXPECT_EQ(&a.type(), &child_type());
  // Reading a name that the type never declared is an InternalError, unlike the ArgumentError for
  // undeclared names in the given map.
  EXPECT_THROW(a["nonsense"], InternalError);

  EXPECT_EQ(a.text("path"), "/cal");
  EXPECT_EQ(a.optional_text("username"), std::nullopt);
  EXPECT_THROW(a.text("username"), UserError);  // null is not a text
  EXPECT_TRUE(a.flag("read_only"));
  // The default of "no_delete" is null, which a flag reads as false.
  EXPECT_FALSE(a.flag("no_delete"));
}

TEST(StorageArgs, GivenNullIsKeptOverADefault) {
  // A default stands in for an absent key only, so an explicit null is not replaced by ".ics".
  StorageArgs a(child_type(), Args{{"path", "/p"}, {"url", "u"}, {"fileext", nullptr}});
  EXPECT_EQ(a["fileext"], Json());
}

TEST(StorageTypes, OnlyConfigurableTypesAreListed) {
  // The memory type can be constructed through its own descriptor but cannot be looked up by name.
  EXPECT_EQ(find_storage_type("memory"), nullptr);
  EXPECT_EQ(find_storage_type(""), nullptr);
  Names seen;
  for (const StorageType* t : storage_types()) {
    EXPECT_NE(t->name, "memory");
    EXPECT_FALSE(t->class_name.empty()) << t->name;
    EXPECT_TRUE(t->construct) << t->name;
    EXPECT_TRUE(seen.insert(t->name).second) << "listed twice: " << t->name;
    EXPECT_EQ(find_storage_type(t->name), t);
    // Type names are compared exactly.
    std::string upper = t->name;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // This works only while each registered name contains a lowercase letter; otherwise the
    // upper-case form would equal the name and be found.
    EXPECT_EQ(find_storage_type(upper), nullptr);
  }
}

}  // namespace
}  // namespace kithsail
