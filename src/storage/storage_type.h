// What a storage type is: its configuration name, its class name (for
// printable forms), its construction parameters along its chain of base
// types, whether it receives the connection pool, and its constructor,
// discover and create_collection operations. Every storage family describes
// its types with this header; the table of all of them is registry.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "async/task.h"
#include "storage/base.h"

namespace kithsail {

// Where a local storage's changes show on disk: the directory to watch and,
// for a storage that is one file, that file's name in it (nullopt: every
// entry of the directory).
struct LocalWatch {
  std::string dir;
  std::optional<std::string> name;
};

// What probing a storage for `kithsail check` found.
struct StorageProbe {
  bool usable = false;
  std::string text;
};

// One declared construction parameter: required when it has no default.
struct StorageParam {
  std::string name;
  std::optional<nlohmann::ordered_json> default_value;
};

// A storage type: its names and type-level read_only/no_delete defaults
// (StorageTypeBasics), its parameters and its operations.
struct StorageType : StorageTypeBasics {
  std::vector<StorageParam> params;  // this type's own parameters, in order
  // Where the parameter chain continues; nullptr means the base Storage
  // (instance_name, read_only, no_delete, collection).
  const StorageType* params_continue_at = nullptr;
  bool takes_connector = false;

  // Builds an instance from named arguments (never containing "type").
  // Undeclared or missing arguments fail with ArgumentError.
  std::function<std::unique_ptr<Storage>(const Args& args, const StorageContext& context)> construct;
  // Argument maps of the collections below the given location, each with
  // "collection". Unset: NotSupportedError.
  std::function<async::Task<std::vector<Args>>(const Args& args, const StorageContext& context)> discover;
  // Creates args["collection"] and returns the new argument map. Unset:
  // NotSupportedError.
  std::function<async::Task<Args>(const Args& args, const StorageContext& context)> create_collection;

  // Local types: what to watch for changes made by others, from the
  // complete argument map (with or without "type"); nullopt when the map
  // names no usable path. Unset for types whose changes are found by asking
  // a server.
  std::function<std::optional<LocalWatch>(const Args& args)> local_watch;
  // How `kithsail check` probes a storage: args is the storage section's
  // complete argument map (values fetched, with "type"), known_collections
  // the collection URLs the collections cache knows for it (may be empty).
  // Never throws for a failure of the storage: it becomes usable=false with
  // a plain-words text. Unset: the type is not probed.
  std::function<async::Task<StorageProbe>(const Args& args,
                                          std::vector<std::string> known_collections,
                                          const StorageContext& context)>
      probe;
};

// Whether the type is local: its changes are found on disk (local_watch is
// set).
bool is_local(const StorageType& type);

// The description of a storage type that needs no connection pool: built by
// `T(const Args&, const Env&)` (or `T(const Args&)` for a type that touches
// no files), and with the type-level `discover` and `create_collection` when
// given (each taking the argument map and the run's environment).
template <typename T>
StorageType plain_storage_type(std::string name, std::string class_name,
                               std::vector<StorageParam> params,
                               async::Task<std::vector<Args>> (*discover)(Args, Env) = nullptr,
                               async::Task<Args> (*create)(Args, Env) = nullptr) {
  StorageType t;
  t.name = std::move(name);
  t.class_name = std::move(class_name);
  t.params = std::move(params);
  t.construct = [](const Args& args, const StorageContext& context) -> std::unique_ptr<Storage> {
    if constexpr (std::is_constructible_v<T, const Args&, const Env&>)
      return std::make_unique<T>(args, context.env);
    else
      return std::make_unique<T>(args);
  };
  if (discover)
    t.discover = [discover](const Args& args, const StorageContext& context) {
      return discover(args, context.env);
    };
  if (create)
    t.create_collection = [create](const Args& args, const StorageContext& context) {
      return create(args, context.env);
    };
  return t;
}

// The type-level operations, for any type: NotSupportedError without a
// message when the type does not offer the operation. Failures surface when
// the task is awaited.
async::Task<std::vector<Args>> discover_collections(const StorageType& type, const Args& args,
                                                    const StorageContext& context);
async::Task<Args> create_collection(const StorageType& type, const Args& args,
                                    const StorageContext& context);

// All parameter names and the required ones, along the type's chain (the
// type itself, then params_continue_at, ..., then the base Storage with its
// four optional parameters). A parameter counts as required when any type on
// the chain declares it without a default.
std::pair<std::set<std::string>, std::set<std::string>> get_storage_init_args(
    const StorageType& type);

// Validates named arguments against a type's declared parameters and hands
// out their values, defaults filled in. ArgumentError "unexpected argument
// 'pth'" on undeclared names (checked first), "missing required argument
// 'path'" on absent required ones (several names: "arguments 'a', 'b'").
// A null `args` counts as no arguments; a non-map fails with ArgumentError.
class StorageArgs {
 public:
  StorageArgs(const StorageType& type, const Args& args);

  // The given value, else the nearest declared default along the chain
  // (null for an absent base parameter). InternalError for a name the
  // chain does not declare.
  const nlohmann::ordered_json& operator[](std::string_view name) const;
  // Readers of operator[]'s value. text: a JSON string (UserError otherwise,
  // null included); optional_text: a string or null; flag: truthiness.
  std::string text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  bool flag(std::string_view name) const;

  // The arguments exactly as given (validated, no defaults added).
  const Args& all() const { return args_; }
  const StorageType& type() const { return type_; }

 private:
  const StorageType& type_;
  Args args_;
  Args values_;  // every parameter of the chain: given value or default
};

}  // namespace kithsail
