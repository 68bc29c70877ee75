// The storage factory: builds a storage from its argument map through the
// table of configurable types, hands the command's connection pool and the
// run's environment to the storages, offers to create a collection that
// does not exist, and turns a constructor's argument mismatch into a
// readable UserError.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/connector.h"
#include "async/task.h"
#include "config/prompt.h"
#include "storage/base.h"
#include "storage/storage_type.h"
#include "util/env.h"

namespace kithsail::jobs::pairs {

// Where the storages of a command come from besides their argument maps:
// the command's connection pool, the run's environment and the run's
// questions. Made once per command from its connection pool and the run's
// AppContext, and copied into the jobs; what it points to must outlive
// every storage built from it.
struct StorageSource {
  // Required by the network types (InternalError without it).
  async::Connector* connector = nullptr;
  Env env;
  // Null: nothing may be asked, and a question counts as answered no.
  const config::Prompts* prompts = nullptr;

  // The context of a storage built from this source, counting nothing.
  StorageContext context() const {
    StorageContext out;
    out.connector = connector;
    out.env = env;
    return out;
  }
};

// The type named by the map's "type" and a copy of the map without "type".
// LookupFailure 'type' when the map has none; UserError "Unknown storage
// type: {type}" when no configurable type has that exact name (the memory
// storage is not configurable).
std::pair<const StorageType*, Args> storage_class_from_config(const Args& config);

// What building a storage does when its collection does not exist.
enum class MissingCollection {
  fail,    // the CollectionNotFound passes on
  ask,     // the person is asked whether to create it
  create,  // it is created unasked: the person chose it already
};

// Builds the storage described by `config` (a complete argument map with
// "type") with the environment of `source`. Types that take the connection
// pool receive `source.connector`, which must then be given (InternalError
// otherwise). When the collection does
// not exist (CollectionNotFound), `missing` decides: unless it is `fail`,
// the collection is created (handle_collection_not_found, asking for `ask`)
// and the created collection is built, once, without asking again. Any
// other failure goes through handle_storage_init_error.
// What `source` points to must outlive the task and the storage. When `request_count`
// is set, the storage counts every HTTP request it sends there, and every
// retry into `retry_count` (StorageContext::request_count, retry_count);
// `quiet_retries` logs its retries at debug level (StorageContext).
async::Task<std::unique_ptr<Storage>> storage_instance_from_config(
    Args config, MissingCollection missing = MissingCollection::ask, StorageSource source = {},
    std::uint64_t* request_count = nullptr, std::uint64_t* retry_count = nullptr,
    bool quiet_retries = false);

// Called with the failure of constructing (or discovering) a storage of type
// `cls` from `config` (without "type"). An ArgumentError whose cause shows
// in the map becomes UserError "Failed to initialize {instance_name}" with
// the problems "{type} storage requires the parameters: {names}" (required
// parameters absent from the map) and "{type} storage doesn't take the
// parameters: {names}" (names the type does not declare), names sorted and
// joined by ", ". Every other failure is thrown again unchanged.
[[noreturn]] void handle_storage_init_error(const StorageType& cls, const Args& config,
                                            std::exception_ptr failure = std::current_exception());

// Offers to create the missing `collection` (null: the configured location
// itself) of the storage described by `config` (with "type"): warns "{e}\n"
// + "No collection {collection as JSON} found for storage {instance_name}.",
// asks "Should kithsail attempt to create it?" through `source.prompts`
// (default no; yes at once in the always-yes mode; no without prompts; not
// asked when `ask` is false) and on yes creates it
// through the type's
// create_collection, returning the new collection's argument map with
// "type". A type that cannot create collections has its NotSupportedError
// logged at error level. Declined or impossible creation ends in UserError
// 'Unable to find or create collection "{collection}" for storage
// "{instance_name}". Please create the collection yourself.' A collection
// name refused by check_collection_name is refused before the question.
async::Task<Args> handle_collection_not_found(Args config, std::optional<std::string> collection,
                                              std::optional<std::string> e = std::nullopt,
                                              StorageSource source = {}, bool ask = true);

// A collection name must be one step below its storage's location: not
// empty, not "." or "..", without "/" and NUL. UserError naming it
// otherwise.
void check_collection_name(const std::string& name);
bool is_safe_collection_name(const std::string& name);

}  // namespace kithsail::jobs::pairs
