// Collection discovery: which collections a pair covers, with the complete
// storage arguments of both sides for each. The discover command asks both
// storage types for their collections, matches them by name (offering to
// create what one side lacks), checks that every storage opens and caches
// the result in the status directory; sync and metasync read only that
// cache, and trust it exactly when it was made from the current
// configuration.
//
// The cache record, "{status_path}/{pair}.collections", a JSON object:
//   {"collections": [[name, [delta A, delta B]], ...], "cache_key": key}
// name is the pair-level collection name (null for `collections = null`);
// delta A holds exactly the members of the entry's arguments A whose key is
// absent from the configured arguments A or whose value differs there (so
// {"collection": "work", "path": "/cal/work"} for a directory storage);
// likewise delta B. key is cache_key() of the configuration it was made
// from.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/connector.h"
#include "async/task.h"
#include "config/config.h"
#include "config/context.h"
#include "jobs/pairs/storage_factory.h"
#include "storage/base.h"
#include "storage/storage_type.h"
#include "util/fs_ops.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

inline constexpr int DISCOVERY_CACHE_VERSION = 1;

// One collection of a pair: its pair-level name (none for `collections =
// null`) and the complete argument maps of side a and side b, ready for
// storage_instance_from_config.
struct CollectionEntry {
  std::optional<std::string> name;
  Args config_a;
  Args config_b;
  bool operator==(const CollectionEntry&) const = default;
};

// The collections one side discovered, in discovery order: the collection
// name (as the type reported it) and the collection's argument map, with
// "type" set to the side's configured type. A later map of the same name
// replaced an earlier one in its place.
using DiscoveredCollections = std::vector<std::pair<std::optional<std::string>, Args>>;

// Discovery of one side for one discovery run. The side's type is looked up
// at construction (storage_class_from_config: LookupFailure, UserError).
// Collections are discovered on first request and remembered; a failed
// discovery is not remembered. Collections whose names would leave the
// storage's location (check_collection_name) are left out with a warning.
class DiscoverResult {
 public:
  // `arguments`: the side's configured argument map (with "type" and
  // "instance_name"). What `source` points to must outlive this object.
  DiscoverResult(Args arguments, StorageSource source);
  DiscoverResult(const DiscoverResult&) = delete;
  DiscoverResult& operator=(const DiscoverResult&) = delete;

  // The discovered collections. A type without discovery gives none; any
  // other failure goes through handle_storage_init_error.
  async::Task<DiscoveredCollections> get_self();
  // The same, without copying; the result lives as long as this object.
  async::Task<const DiscoveredCollections*> discovered();

  const StorageType& type() const { return *type_; }
  const Args& arguments() const { return arguments_; }

 private:
  const StorageType* type_;
  std::string type_name_;
  Args arguments_;
  StorageSource source_;
  std::optional<DiscoveredCollections> discovered_;
};

// Called for a collection that a side lacks: the side's configured argument
// map, the collection name and, when the other side has the collection,
// the arguments of the collection there (the one the new one mirrors);
// returns the arguments of the created collection or fails
// (handle_collection_not_found).
using NotFoundHandler = std::function<async::Task<Args>(
    Args config, std::optional<std::string> collection, std::optional<Args> mirrored)>;

// The matching step. `collections` is the pair's parameter: null counts as
// [null]; "from a" / "from b" stand for the names side a / b discovered, in
// order; [name, name_a, name_b] uses different names on the sides (either
// may be null); any other text is its own name on both sides. Each
// pair-level name is used once, at its first appearance. A side's arguments
// for null are its configured map with "collection" null (no discovery);
// for a name, the discovered map of that name, else the handler's result
// (given the other side's map when that side has the collection). Sides
// are discovered only when a name must be looked up, a before b for each
// entry, and both are looked up before either is created. Pair-level and side names that check_collection_name refuses
// fail with UserError.
async::Task<std::vector<CollectionEntry>> expand_collections(
    nlohmann::ordered_json collections, Args config_a, Args config_b, DiscoverResult& discover_a,
    DiscoverResult& discover_b, NotFoundHandler not_found);

// Lowercase hex SHA-256 of the canonical JSON text (to_canonical_json) of
// [DISCOVERY_CACHE_VERSION, collections, config_a, config_b].
std::string cache_key(const nlohmann::ordered_json& collections, const Args& config_a,
                      const Args& config_b);

// The record's "collections" member for `entries`, and the entries rebuilt
// from it (each delta laid over a copy of the configured map). Expanding a
// member of the wrong shape fails with UserError advising `kithsail
// discover {pair}`.
nlohmann::ordered_json compress_collections(const std::vector<CollectionEntry>& entries,
                                            const Args& config_a, const Args& config_b);
std::vector<CollectionEntry> expand_cached_collections(const nlohmann::ordered_json& cached,
                                                       const Args& config_a, const Args& config_b,
                                                       const std::string& pair_name);

// The `collections` list of the pair's cache record as it is stored,
// without checking its key (which could run fetch commands or prompts): for
// shell completion. Empty when the record is missing or unreadable
// (through `files`).
nlohmann::ordered_json peek_cached_collections(const std::string& status_path,
                                               const std::string& pair, fs::FileOps& files);

// How a discovery goes beyond finding and matching the collections.
struct DiscoverOptions {
  // Lists both sides' collections first (print_collections), as --list.
  bool list_collections = false;
  // Creates a collection that one side lacks without asking: for `init`,
  // whose person chose the collections already.
  bool create_unasked = false;
};

// The collections of `pair`. From the cache (`from_cache`): the record's
// entries when its key matches the current configuration, else UserError
// "Detected change in config file, please run `kithsail discover {pair}`."
// (a record with another or no key) or "Please run `kithsail discover
// {pair}`  before synchronization." (none, empty or not JSON). Otherwise
// discovers (listing both sides first when `discover.list_collections`),
// matches, opens every storage of every entry concurrently (offering
// creation, or creating unasked with `discover.create_unasked`), and only
// then saves the record. A collection created to mirror one on the
// other side gets that side's values of the pair's `metadata` keys
// (create_with_metadata), so that the first metasync finds them equal.
// Computing the key takes the pair's storage arguments, which may fetch
// values (with `run`). The storages and the record go through `source`.
// `pair`, `run` and what `source` points to must outlive the task.
async::Task<std::vector<CollectionEntry>> collections_for_pair(std::string status_path,
                                                               PairConfig& pair, AppContext& run,
                                                               StorageSource source,
                                                               bool from_cache = true,
                                                               DiscoverOptions discover = {});

// Offers to create the missing `collection` of the storage described by
// `config` (handle_collection_not_found; creates it unasked when `ask` is
// false) and, when it is created and
// `mirrored` describes the collection it mirrors, copies the values of
// `keys` that the mirrored collection has to it. Metadata that cannot be
// read or written (a key the type does not support, a server that refuses
// the property) is logged at info level and left out.
async::Task<Args> create_with_metadata(Args config, std::optional<std::string> collection,
                                       std::optional<Args> mirrored,
                                       std::vector<std::string> keys, StorageSource source,
                                       bool ask = true);

// The --list output for one side, at info level: "{instance}:" and then, as
// the display names arrive, one line per named collection:
// '  - "{name}"' plus ' ("{displayname}")' when that is non-empty and
// differs from the name. The name is in JSON form. A UserError of discovery
// passes on; any other discovery failure is logged (trace at debug, then
// the warning "Failed to discover collections for {instance}, use `-vdebug`
// to see the full traceback.") and ends the listing of this side.
async::Task<void> print_collections(DiscoverResult& side, StorageSource source);

}  // namespace kithsail::jobs::pairs
