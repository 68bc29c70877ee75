/*
 * Works out which collections a pair covers and keeps the result as a status record.
 * collections_for_pair drives it: from the cache it compares keys and rebuilds the entries from
 * stored deltas; otherwise it makes a DiscoverResult per side, lets expand_collections match names
 * against them, fills gaps through create_with_metadata, opens the storages and saves the record
 * last. Listing and matching share the two DiscoverResult objects, so a side discovered
 * successfully is not asked again. The configured argument maps are the base of both the key and
 * the deltas, so entries are rebuilt only under a matching key.
 */
#include "jobs/pairs/collections.h"

#include <algorithm>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "async/gather.h"
#include "config/fetchparams.h"
#include "config/json_text.h"
#include "jobs/pairs/error_reporter.h"
#include "jobs/pairs/status_files.h"
#include "jobs/pairs/storage_factory.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/digest.h"
#include "util/whole_file.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

namespace {

using Json = nlohmann::ordered_json;

log::Logger logger() { return log::get("kithsail.cli.discover"); }

// The text of a failure, for info lines.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a failure of unknown kind";
  }
}

// The failure of an operation of `storage`, in the storage's words (for a
// server: its status and its stated reason).
std::string storage_failure_text(const Storage& storage, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return storage.describe_item_failure(e);
  } catch (...) {
    return "a failure of unknown kind";
  }
}

// The storage section's name, as messages show it.
std::string instance_of(const Args& arguments) {
  auto it = arguments.find("instance_name");
  if (it == arguments.end() || it->is_null()) return "None";
  return it->is_string() ? it->get<std::string>() : to_compact_json(*it);
}

// The members of `args` that `configured` lacks or holds with another value.
Json delta(const Args& args, const Args& configured) {
  // For configured {"type": "t", "path": "/cal"} and args {"type": "t", "path": "/cal/work",
  // "collection": "work"} the result holds path and collection. A configured key that args lacks
  // is not recorded, so overlay rebuilds args exactly only when args keeps every configured key.
  Json out = Json::object();
  for (const auto& [key, value] : args.items()) {
    auto it = configured.find(key);
    if (it == configured.end() || *it != value) out[key] = value;
  }
  return out;
}

// A copy of `configured` with the members of `delta` laid over it.
Args overlay(const Args& configured, const Json& delta) {
  Args out = configured;
  for (const auto& [key, value] : delta.items()) out[key] = value;
  return out;
}

// A collection name as a pair or side uses it: null or a usable text.
std::optional<std::string> usable_name(const Json& name) {
  if (name.is_null()) return std::nullopt;
  if (!name.is_string())
    throw UserError(fmt::format("Invalid collection name {}.", to_compact_json(name)));
  check_collection_name(name.get<std::string>());
  return name.get<std::string>();
}

// A side's arguments for one collection name when it has them (see
// expand_collections); null when the collection is missing there.
async::Task<std::optional<Args>> found_arguments(const Args& configured, DiscoverResult& side,
                                                 std::optional<std::string> name) {
  // Null stands for the storage as configured and is answered without discovery, so a pair with
  // `collections = null` does not depend on the type being able to discover.
  if (!name) {
    Args out = configured;
    out["collection"] = nullptr;
    co_return out;
  }
  const DiscoveredCollections* found = co_await side.discovered();
  for (const auto& [discovered_name, args] : *found)
    if (discovered_name == name) co_return args;
  co_return std::nullopt;
}

// Opens the storage and drops it at once; what counts is whether opening fails or, depending on
// `missing`, creates the collection. The parameters are taken by value, so each task owns its
// arguments while it waits in the list given to gather.
async::Task<void> open_storage(Args config, StorageSource source, MissingCollection missing) {
  co_await storage_instance_from_config(std::move(config), missing, std::move(source));
}

// Logs one line of the --list output once the display name is known.
async::Task<void> show_collection(std::string name, Args args, StorageSource source) {
  std::string display;
  try {
    auto storage = co_await storage_instance_from_config(std::move(args), MissingCollection::fail,
                                                         std::move(source));
    display = (co_await storage->get_meta("displayname")).value_or("");
  } catch (const KeyboardInterrupt&) {
    // Rethrown ahead of the catch-all, which would otherwise turn a request to stop into a missing
    // display name.
    throw;
  } catch (const ExitRequest&) {
    throw;
  } catch (...) {
    display.clear();  // any failure shows no display name
  }
  std::string suffix = !display.empty() && display != name ? " (\"" + display + "\")" : "";
  logger()->info("  - {}{}", to_compact_json(Json(name)), suffix);
}

}  // namespace

// --- DiscoverResult --------------------------------------------------------

DiscoverResult::DiscoverResult(Args arguments, StorageSource source)
    : type_(storage_class_from_config(arguments).first),
      type_name_(arguments.at("type").get<std::string>()),
      arguments_(std::move(arguments)),
      source_(std::move(source)) {}

async::Task<DiscoveredCollections> DiscoverResult::get_self() {
  co_return *co_await discovered();
}

async::Task<const DiscoveredCollections*> DiscoverResult::discovered() {
  // A finished discovery is answered from memory. The pointer refers into the member itself, so it
  // stays good only as long as this object does.
  if (discovered_) co_return &*discovered_;

  std::vector<Args> maps;
  std::exception_ptr failure;
  try {
    const StorageContext context = source_.context();
    maps = co_await discover_collections(*type_, arguments_, context);
  } catch (const NotSupportedError&) {
    maps.clear();  // a type without discovery has no collections to offer
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    Args without_type = arguments_;
    without_type.erase("type");
    handle_storage_init_error(*type_, without_type, failure);
  }

  DiscoveredCollections out;
  for (Args& args : maps) {
    // A collection's map must carry its type to be opened later, so the configured one is put in.
    // Being equal to the configured value, it also stays out of the cached delta.
    args["type"] = type_name_;
    std::optional<std::string> name;
    if (auto it = args.find("collection"); it != args.end() && it->is_string())
      name = it->get<std::string>();
    if (name && !is_safe_collection_name(*name)) {
      logger()->warn("Skipping collection {} of {}: its name would leave the storage's location.",
                     to_compact_json(Json(*name)), instance_of(arguments_));
      continue;
    }
    // Reports of work, home, work leave work, home: the last map wins but takes the first one's
    // position. Unnamed maps compare equal too, so at most one of them remains.
    auto same =
        std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (same != out.end())
      same->second = std::move(args);
    else
      out.emplace_back(std::move(name), std::move(args));
  }
  discovered_ = std::move(out);
  co_return &*discovered_;
}

// --- Matching --------------------------------------------------------------

async::Task<std::vector<CollectionEntry>> expand_collections(Json collections, Args config_a,
                                                             Args config_b,
                                                             DiscoverResult& discover_a,
                                                             DiscoverResult& discover_b,
                                                             NotFoundHandler not_found) {
  if (collections.is_null()) collections = Json::array({nullptr});
  if (!collections.is_array())
    throw UserError("`collections` parameter must be a list or `null`.");

  std::vector<CollectionEntry> entries;
  // The JSON form keeps the null collection apart from one whose name is the text "null", which
  // has quotes there.
  std::set<std::string> handled;  // pair-level names, in JSON form
  for (const Json& element : collections) {
    std::vector<Json> names;
    // With work and home on side a, and home and misc on side b, the list ["from a", "from b"]
    // yields work, home, misc; the second home is dropped by `handled` below. An unnamed
    // discovered collection turns into null, that is, the storage as configured.
    if (element == "from a" || element == "from b") {
      DiscoverResult& side = element == "from a" ? discover_a : discover_b;
      for (const auto& [name, args] : *co_await side.discovered())
        names.push_back(name ? Json(*name) : Json());
    } else {
      names.push_back(element);
    }

    for (const Json& name : names) {
      // An array of another length is not a triple: it goes to usable_name whole and is refused
      // there as an invalid name.
      bool triple = name.is_array() && name.size() == 3;
      const Json& pair_level = triple ? name[0] : name;
      // The pair-level name alone decides, so after "work" a later ["work", "x", "y"] is skipped
      // along with its side names, before those are even validated.
      if (!handled.insert(to_compact_json(pair_level)).second) continue;
      std::optional<std::string> entry_name = usable_name(pair_level);
      std::optional<std::string> name_a = triple ? usable_name(name[1]) : entry_name;
      std::optional<std::string> name_b = triple ? usable_name(name[2]) : entry_name;
      // Both lookups finish before anything is created, so a handler call gets the other side's
      // map exactly when the lookup there succeeded. When both sides lack the collection, both
      // calls get an empty `mirrored`: side b is not told of the one just created on side a, as
      // there is no older metadata to copy.
      std::optional<Args> found_a = co_await found_arguments(config_a, discover_a, name_a);
      std::optional<Args> found_b = co_await found_arguments(config_b, discover_b, name_b);
      CollectionEntry entry{entry_name, {}, {}};
      // (No co_await inside a conditional expression: GCC 12 gets it wrong.)
      if (found_a)
        entry.config_a = *found_a;
      else
        entry.config_a = co_await not_found(config_a, name_a, found_b);
      if (found_b)
        entry.config_b = *found_b;
      else
        entry.config_b = co_await not_found(config_b, name_b, found_a);
      entries.push_back(std::move(entry));
    }
  }
  co_return entries;
}

// --- Cache -----------------------------------------------------------------

std::string cache_key(const Json& collections, const Args& config_a, const Args& config_b) {
  // The version is part of the hashed text, so raising it makes existing records mismatch. A
  // changed argument value on either side does the same, even when the pair's own section is
  // untouched.
  Json key_material = Json::array({DISCOVERY_CACHE_VERSION, collections, config_a, config_b});
  return sha256_hex(to_canonical_json(key_material));
}

Json compress_collections(const std::vector<CollectionEntry>& entries, const Args& config_a,
                          const Args& config_b) {
  Json out = Json::array();
  for (const auto& entry : entries)
    out.push_back(Json::array({entry.name ? Json(*entry.name) : Json(),
                               Json::array({delta(entry.config_a, config_a),
                                            delta(entry.config_b, config_b)})}));
  return out;
}

std::vector<CollectionEntry> expand_cached_collections(const Json& cached, const Args& config_a,
                                                       const Args& config_b,
                                                       const std::string& pair_name) {
  auto damaged = [&] {
    return UserError(fmt::format(
        "The collections cache of pair {} is damaged, please run `kithsail discover {}`.",
        pair_name, pair_name));
  };
  if (!cached.is_array()) throw damaged();
  std::vector<CollectionEntry> entries;
  for (const Json& element : cached) {
    // The shape is checked down to the two delta objects before they are used, so a bad element
    // ends in the advice to discover again rather than in a JSON type error. One bad element
    // rejects the whole record.
    if (!element.is_array() || element.size() != 2) throw damaged();
    const Json& name = element[0];
    const Json& deltas = element[1];
    if (!(name.is_null() || name.is_string()) || !deltas.is_array() || deltas.size() != 2 ||
        !deltas[0].is_object() || !deltas[1].is_object())
      throw damaged();
    entries.push_back({name.is_string() ? std::optional(name.get<std::string>()) : std::nullopt,
                       overlay(config_a, deltas[0]), overlay(config_b, deltas[1])});
  }
  return entries;
}

// --- The collections of a pair --------------------------------------------

Json peek_cached_collections(const std::string& status_path, const std::string& pair,
                             fs::FileOps& files) {
  WholeFile file;
  try {
    file = read_whole_file(files,
                           get_status_path(status_path, pair, std::nullopt, "collections", files));
  } catch (const UserError&) {
    return Json::array();  // a pair name that cannot name a status file
  }
  if (file.error) return Json::array();
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is not an
  // object and so falls out at the next test.
  Json record = Json::parse(file.text, nullptr, false);
  if (!record.is_object()) return Json::array();
  auto it = record.find("collections");
  return it != record.end() && it->is_array() ? *it : Json::array();
}

async::Task<std::vector<CollectionEntry>> collections_for_pair(std::string status_path,
                                                               PairConfig& pair, AppContext& run,
                                                               StorageSource source,
                                                               bool from_cache,
                                                               DiscoverOptions discover) {
  // Needed for a cache read as well, because the key is computed over both sides' argument maps;
  // even that path may therefore fetch values.
  co_await load_storage_args(pair, run);
  Args config_a = pair_config_a(pair, run);
  Args config_b = pair_config_b(pair, run);
  fs::FileOps& files = source.env.files();
  std::string key = cache_key(pair.collections, config_a, config_b);

  if (from_cache) {
    Json record = load_status(status_path, pair.name, std::nullopt, "collections", files);
    // A matching key means the deltas were taken against these same argument maps, which is what
    // allows them to be laid over config_a and config_b. If the key matches but the collections
    // member is absent, null is passed on and rejected as damaged.
    if (auto it = record.find("cache_key"); it != record.end() && *it == key)
      co_return expand_cached_collections(record.value("collections", Json()), config_a, config_b,
                                          pair.name);
    if (!record.empty())
      throw UserError(fmt::format(
          "Detected change in config file, please run `kithsail discover {}`.", pair.name));
    throw UserError(fmt::format(
        "Please run `kithsail discover {}`  before synchronization.", pair.name));
  }

  logger()->info("Discovering collections for pair {}", pair.name);
  DiscoverResult discover_a(config_a, source);
  DiscoverResult discover_b(config_b, source);
  if (discover.list_collections) {
    // Listing fills the DiscoverResult, so the matching below reuses it. If the listing only
    // warned about a failed discovery, nothing was remembered: the matching tries again when it
    // needs that side, and a repeated failure is then no longer swallowed.
    co_await print_collections(discover_a, source);
    co_await print_collections(discover_b, source);
  }

  // The metadata keys are read only when a collection is created, so that
  // a pair whose `metadata` is wrong still discovers what exists.
  const bool ask = !discover.create_unasked;
  NotFoundHandler not_found = [source, &pair, ask](Args config,
                                                   std::optional<std::string> collection,
                                                   std::optional<Args> mirrored) {
    return create_with_metadata(std::move(config), std::move(collection), std::move(mirrored),
                                pair.metadata_keys(), source, ask);
  };
  std::vector<CollectionEntry> entries = co_await expand_collections(
      pair.collections, config_a, config_b, discover_a, discover_b, not_found);

  // Every storage must open before the cache may claim them.
  const MissingCollection missing = ask ? MissingCollection::ask : MissingCollection::create;
  std::vector<async::Task<void>> checks;
  for (const auto& entry : entries) {
    checks.push_back(open_storage(entry.config_a, source, missing));
    checks.push_back(open_storage(entry.config_b, source, missing));
  }
  co_await async::gather(std::move(checks));

  Json record = Json::object();
  record["collections"] = compress_collections(entries, config_a, config_b);
  record["cache_key"] = key;
  save_status(status_path, pair.name, "collections", record, std::nullopt, files);
  co_return entries;
}

// --- Creation ---------------------------------------------------------------

async::Task<Args> create_with_metadata(Args config, std::optional<std::string> collection,
                                       std::optional<Args> mirrored,
                                       std::vector<std::string> keys, StorageSource source,
                                       bool ask) {
  // Read first: the values come from the collection that exists.
  std::vector<std::pair<std::string, std::string>> values;
  if (mirrored && !keys.empty()) {
    std::exception_ptr unreadable;
    try {
      auto original =
          co_await storage_instance_from_config(*mirrored, MissingCollection::fail, source);
      for (const std::string& key : keys) {
        // This inner handler skips a single unsupported key and goes on with the next; any other
        // failure leaves the loop for the outer handlers.
        try {
          if (auto value = co_await original->get_meta(key); value && !value->empty())
            values.emplace_back(key, std::move(*value));
        } catch (const NotSupportedError&) {
          // a key the type does not have: metasync reports it
        }
      }
    } catch (const KeyboardInterrupt&) {
      throw;
    } catch (const ExitRequest&) {
      throw;
    } catch (...) {
      unreadable = std::current_exception();
    }
    if (unreadable) {
      logger()->info("The metadata of {} could not be read for the new collection: {}",
                     instance_of(*mirrored), failure_text(unreadable));
      // Values read before the failure are dropped too, so a read that breaks off halfway does not
      // leave the new collection with part of the metadata.
      values.clear();
    }
  }

  // Not guarded: a failure to create goes to the caller. Once this returns, the collection has
  // been created, so ordinary failures in the metadata steps below are logged and `created` is
  // still returned.
  Args created = co_await handle_collection_not_found(std::move(config), std::move(collection),
                                                      std::nullopt, source, ask);
  if (values.empty()) co_return created;

  std::unique_ptr<Storage> storage;
  std::exception_ptr unopened;
  try {
    storage = co_await storage_instance_from_config(created, MissingCollection::fail, source);
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const ExitRequest&) {
    throw;
  } catch (...) {
    unopened = std::current_exception();
  }
  if (unopened) {
    // Opening it again in the sanity check reports this in full.
    logger()->info("The new collection of {} could not be opened to set its metadata: {}",
                   instance_of(created), failure_text(unopened));
    co_return created;
  }
  // Each key has its own handler, so a refused key costs only itself: with two keys of which the
  // first is refused, the second is still tried.
  for (const auto& [key, value] : values) {
    std::exception_ptr refused;
    try {
      co_await storage->set_meta(key, value);
    } catch (const KeyboardInterrupt&) {
      throw;
    } catch (const ExitRequest&) {
      throw;
    } catch (...) {
      refused = std::current_exception();
    }
    if (refused)
      logger()->info("{} did not take the metadata \"{}\" at creation: {}", storage->display(),
                     key, storage_failure_text(*storage, refused));
  }
  co_return created;
}

// --- Listing ---------------------------------------------------------------

async::Task<void> print_collections(DiscoverResult& side, StorageSource source) {
  std::string instance = instance_of(side.arguments());
  const DiscoveredCollections* found = nullptr;
  std::exception_ptr failure;
  try {
    found = co_await side.discovered();
  } catch (const UserError&) {
    throw;
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const ExitRequest&) {
    throw;
  } catch (const std::exception& e) {
    logger()->debug("{}: {}", failure_kind(e), e.what());
    failure = std::current_exception();
  }
  if (failure) {
    logger()->warn(
        "Failed to discover collections for {}, use `-vdebug` to see the full traceback.",
        instance);
    co_return;
  }

  logger()->info("{}:", instance);
  std::vector<async::Task<void>> lines;
  for (const auto& [name, args] : *found) {
    if (!name) continue;
    Args copy = args;
    // Set on a copy, so the map remembered by `side` keeps what discovery reported, which the
    // matching uses afterwards.
    copy["instance_name"] = instance;
    lines.push_back(show_collection(*name, std::move(copy), source));
  }
  // show_collection absorbs ordinary failures itself, so one collection whose display name cannot
  // be read does not cut the others short; requests to stop still come through.
  co_await async::gather(std::move(lines));
}

}  // namespace kithsail::jobs::pairs
