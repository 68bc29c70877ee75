/*
 * Gives one verdict per storage in two passes. The first walks the pairs, reads each pair's cached
 * collections and gathers their distinct URLs under the storage's name. The second takes the
 * storages in order of first mention, fetches their arguments, looks up their type and hands
 * arguments and URLs to the type's probe. A storage whose arguments or type cannot be had gets a
 * line with the failure's text, and the loop moves on to the next.
 */
#include "jobs/check/check.h"

#include <algorithm>
#include <map>
#include <exception>

#include <fmt/format.h>

#include "config/fetchparams.h"
#include "jobs/pairs/collections.h"
#include "jobs/pairs/storage_factory.h"
#include "storage/http_account.h"
#include "util/exceptions.h"
#include "util/paths.h"

namespace kithsail::jobs::check {

using namespace kithsail::config;
using namespace kithsail::jobs::pairs;

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

async::Task<std::vector<StorageCheck>> check_storages(Config& config,
                                                      std::vector<std::string> pairs,
                                                      AppContext& run, StorageSource source) {
  if (pairs.empty()) pairs = config.pair_names();
  // Storage name -> the collection URLs the caches know for it.
  std::vector<std::string> order;
  // The map iterates by name, so `order` is what keeps the order of first mention. A storage used
  // by two pairs is listed once, and its URLs from both pairs collect in one entry here.
  std::map<std::string, std::vector<std::string>> urls;
  for (const auto& pair_name : pairs) {
    // Outside the try below, so the error for an unknown pair reaches the caller instead of being
    // taken for a missing cache.
    PairConfig& pair = config.get_pair(pair_name);
    std::vector<CollectionEntry> entries;
    try {
      entries = co_await collections_for_pair(config.status_path(), pair, run, source, true, {});
    } catch (const UserError&) {
      // No usable cache yet: the storages are checked without collections.
    }
    for (const auto& [side, storage] : {std::pair{0, pair.name_a}, std::pair{1, pair.name_b}}) {
      if (std::find(order.begin(), order.end(), storage) == order.end()) order.push_back(storage);
      auto& known = urls[storage];
      for (const auto& entry : entries) {
        const Json& args = side == 0 ? entry.config_a : entry.config_b;
        if (args.contains("url") && args["url"].is_string()) {
          std::string url = args["url"].get<std::string>();
          if (std::find(known.begin(), known.end(), url) == known.end()) known.push_back(url);
        }
      }
    }
  }
  std::vector<StorageCheck> out;
  for (const auto& name : order) {
    Json args;
    try {
      args = co_await get_storage_args_async(config, name, run);
    } catch (...) {
      out.push_back({name, false, plain_failure_text(std::current_exception())});
      continue;
    }
    const StorageType* type = nullptr;
    try {
      type = storage_class_from_config(args).first;
    } catch (...) {
      out.push_back({name, false, plain_failure_text(std::current_exception())});
      continue;
    }
    // A type without a probe is reported as usable, with a text saying that it was not checked.
    if (!type->probe) {
      out.push_back({name, true, fmt::format("type {} is not checked here; `kithsail discover` "
                                             "tries it", type->name)});
      continue;
    }
    const StorageContext context = source.context();
    StorageProbe probe = co_await type->probe(args, urls[name], context);
    out.push_back({name, probe.usable, std::move(probe.text)});
  }
  co_return out;
}

}  // namespace kithsail::jobs::check
