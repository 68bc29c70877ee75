/*
 * Gathers the names for shell completion from the configuration and the collections caches and
 * prints them one per line. Both collectors feed a single NameList, which drops repeats, and
 * output starts only after the list is complete. A failure on the way therefore gives status 1
 * without a partial list.
 */
#include "cli/complete.h"

#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "jobs/pairs/collections.h"
#include "util/log.h"

namespace kithsail::cli {

using namespace kithsail::config;
using namespace kithsail::jobs::pairs;

namespace {

using Json = nlohmann::ordered_json;

// Keeps names in first-seen order, each once.
class NameList {
 public:
  void add(std::string name) {
    // The set receives a copy, which leaves `name` free to be moved into the list when it was new.
    if (seen_.insert(name).second) names_.push_back(std::move(name));
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> names_;
};

void pair_names(const Config& config, NameList& out, fs::FileOps& files) {
  for (const auto& pair : config.pairs) out.add(pair->name);
  // A second pass, so that all plain pair names precede the "pair/collection" ones.
  for (const auto& pair : config.pairs) {
    if (pair->collections.is_array())
      for (const auto& entry : pair->collections) {
        // An entry is either a name or a list that starts with one: for the pair bob, both "work"
        // and ["work", "x", "y"] give "bob/work". The words "from a" and "from b" are no
        // collection names and are left out.
        const Json& name = entry.is_array() && !entry.empty() ? entry[0] : entry;
        if (name.is_string() && name != "from a" && name != "from b")
          out.add(pair->name + "/" + name.get<std::string>());
      }
    for (const auto& entry : peek_cached_collections(config.status_path(), pair->name, files))
      if (entry.is_array() && !entry.empty() && entry[0].is_string())
        out.add(pair->name + "/" + entry[0].get<std::string>());
  }
}

void storage_names(const Config& config, NameList& out, fs::FileOps& files) {
  for (const auto& [name, options] : config.storages.items()) out.add(name);
  for (const auto& pair : config.pairs) {
    for (const auto& entry : peek_cached_collections(config.status_path(), pair->name, files)) {
      // Expects [name, [options for a, options for b]]. With name_a "laptop", the entry ["work",
      // [{"collection": "w1"}, {}]] gives "laptop/w1" and nothing for the other side.
      if (!entry.is_array() || entry.size() < 2 || !entry[1].is_array()) continue;
      const std::string* sides[] = {&pair->name_a, &pair->name_b};
      for (size_t i = 0; i < 2 && i < entry[1].size(); ++i) {
        const Json& delta = entry[1][i];
        if (!delta.is_object() || !config.storages.contains(*sides[i])) continue;
        auto collection = delta.find("collection");
        if (collection != delta.end() && collection->is_string())
          out.add(*sides[i] + "/" + collection->get<std::string>());
      }
    }
  }
}

}  // namespace

int complete_command(const std::optional<std::string>& config_file, std::string_view what,
                     std::ostream& out, fs::FileOps& files) {
  if (what != "pairs" && what != "storages") return 1;
  log::Capture silence;  // a completion must never print a log line
  NameList names;
  try {
    std::unique_ptr<Config> config = Config::from_filename_or_environment(config_file, files);
    if (what == "pairs")
      pair_names(*config, names, files);
    else
      storage_names(*config, names, files);
  } catch (...) {
    return 1;
  }
  for (const auto& name : names.names()) out << name << '\n';
  out.flush();
  return 0;
}

}  // namespace kithsail::cli
