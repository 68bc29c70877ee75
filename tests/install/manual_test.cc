// The manual pages pass mandoc's lint, and kithsail-config(5) documents
// exactly the parameters, required or with their defaults, of every storage
// type the program registers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "programs.h"
#include "storage/registry.h"

namespace kithsail::testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(Manual, PagesPassMandocLintWithoutWarnings) {
  auto mandoc = find_program("mandoc");
  if (!mandoc) GTEST_SKIP() << "mandoc is not installed (scripts/setup.sh installs it)";
  for (const char* page : {"man/kithsail.1", "man/kithsail-config.5"}) {
    RunResult r = run_program(*mandoc, {"-T", "lint", "-W", "warning",
                                        (source_dir() / page).string()});
    EXPECT_EQ(r.status, 0) << page;
    EXPECT_EQ(r.out + r.err, "") << page;
  }
}

// The option entries of one subsection: name -> what follows it on the
// ".It Cm name" line ("Pq required", "Pq default Li null", ...).
using Entries = std::map<std::string, std::string>;

// The subsections of the page that describe storage options, by heading
// text (".Ss Storage type caldav" -> "Storage type caldav").
std::map<std::string, Entries> storage_subsections() {
  std::ifstream in(source_dir() / "man/kithsail-config.5");
  std::map<std::string, Entries> sections;
  Entries* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".Sh ")) current = nullptr;
    if (line.starts_with(".Ss ")) current = &sections[line.substr(4)];
    if (current && line.starts_with(".It Cm ")) {
      std::string rest = line.substr(7);
      size_t space = rest.find(' ');
      (*current)[rest.substr(0, space)] = space == std::string::npos ? "" : rest.substr(space + 1);
    }
  }
  return sections;
}

// How the page writes a parameter's default: "Pq required" or
// "Pq default Li <JSON>", with the JSON's double quotes written \(dq.
std::string documented_default(const std::optional<Json>& value) {
  if (!value) return "Pq required";
  std::string json = value->dump(), out;
  for (char c : json) out += c == '"' ? std::string("\\(dq") : std::string(1, c);
  return "Pq default Li " + out;
}

TEST(Manual, ConfigPageDocumentsEveryStorageParameterWithItsDefault) {
  auto sections = storage_subsections();
  const Entries common = sections["Options of every storage"];
  ASSERT_TRUE(common.contains("type"));
  std::set<std::string> documented_types;
  for (const auto& [heading, entries] : sections)
    if (heading.starts_with("Storage type ")) documented_types.insert(heading.substr(13));

  std::set<std::string> registered_types;
  for (const StorageType* type : storage_types()) {
    registered_types.insert(type->name);
    SCOPED_TRACE(type->name);
    auto [all, required] = get_storage_init_args(*type);
    // The defaults as the program applies them: every required parameter
    // given, nothing else.
    Json args = Json::object();
    for (const auto& name : required) args[name] = "x";
    StorageArgs values(*type, args);

    const Entries& own = sections["Storage type " + type->name];
    std::set<std::string> documented;
    for (const Entries* entries : {&common, &own})
      for (const auto& [name, text] : *entries) {
        if (name == "type") continue;
        EXPECT_TRUE(all.contains(name)) << "documented but unknown: " << name;
        if (!all.contains(name)) continue;
        documented.insert(name);
        std::optional<Json> value;
        if (!required.contains(name)) value = values[name];
        EXPECT_EQ(text, documented_default(value)) << name;
      }
    for (const auto& name : all) EXPECT_TRUE(documented.contains(name)) << "undocumented: " << name;
    for (const auto& [name, text] : own)
      EXPECT_FALSE(common.contains(name)) << "documented twice: " << name;
  }
  EXPECT_EQ(documented_types, registered_types);
}

}  // namespace
}  // namespace kithsail::testing
