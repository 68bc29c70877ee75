// The table of storage types: for each, its configuration name, its class
// name (for printable forms), its construction parameters along its chain of
// base types, whether it receives the connection pool, and its constructor,
// discover and create_collection operations.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/task.h"
#include "storage/base.h"

namespace kithsail {

// One declared construction parameter: required when it has no default.
struct StorageParam {
  std::string name;
  std::optional<nlohmann::ordered_json> default_value;
};

struct StorageType {
  std::string name;        // "filesystem": the `type` value in a storage section
  std::string class_name;  // "FilesystemStorage": used in printable forms
  std::vector<StorageParam> params;  // this type's own parameters, in order
  // Where the parameter chain continues; nullptr means the base Storage
  // (instance_name, read_only, no_delete, collection).
  const StorageType* params_continue_at = nullptr;
  bool takes_connector = false;
  bool read_only = false;  // type-level defaults
  bool no_delete = false;

  // Builds an instance from named arguments (never containing "type").
  // Undeclared or missing arguments fail with ArgumentError.
  std::function<std::unique_ptr<Storage>(const Args& args, async::Connector* connector)> construct;
  // Argument maps of the collections below the given location, each with
  // "collection". Unset: NotSupportedError.
  std::function<async::Task<std::vector<Args>>(const Args& args, async::Connector* connector)> discover;
  // Creates args["collection"] and returns the new argument map. Unset:
  // NotSupportedError.
  std::function<async::Task<Args>(const Args& args, async::Connector* connector)> create_collection;
};

// The configurable types (not the memory storage), by `type` name.
const StorageType* find_storage_type(std::string_view name);
std::vector<const StorageType*> storage_types();

// All parameter names and the required ones, along the type's chain.
std::pair<std::set<std::string>, std::set<std::string>> get_storage_init_args(const StorageType& type);

// Validates named arguments against a type's declared parameters and hands
// out their values, defaults filled in. ArgumentError on an undeclared or a
// missing required argument.
class StorageArgs {
 public:
  StorageArgs(const StorageType& type, const Args& args);
  const nlohmann::ordered_json& operator[](std::string_view name) const;
  const Args& all() const { return args_; }

 private:
  Args args_;
};

}  // namespace kithsail
