/*
 * Checks named arguments against the parameters a storage type declares, hands out their values,
 * and runs the type's optional operations. One walk, from the type along its chain to the base
 * parameters, serves both the listing of names and the validation. StorageArgs does its checking
 * in the constructor, so its readers work from a complete table of values. Discovery and creation
 * forward to the functions held in the descriptor.
 */
#include "storage/storage_type.h"

#include <string>


namespace kithsail {

namespace {

// The base Storage's parameters, which end every chain.
const std::vector<StorageParam>& base_params() {
  // A null default is still a default, so these parameters are optional; only a parameter with no
  // default at all is required.
  static const std::vector<StorageParam> params = {
      {"instance_name", nlohmann::ordered_json()},
      {"read_only", nlohmann::ordered_json()},
      {"no_delete", nlohmann::ordered_json()},
      {"collection", nlohmann::ordered_json()},
  };
  return params;
}

// Calls `visit` for every parameter along the chain, most derived first,
// ending with the base parameters.
template <typename Visit>
void for_each_param(const StorageType& type, Visit visit) {
  // The chain must end in nullptr, and a name declared at several levels is visited once for each.
  for (const StorageType* t = &type; t; t = t->params_continue_at)
    for (const auto& p : t->params) visit(p);
  for (const auto& p : base_params()) visit(p);
}

// "argument 'a'" or "arguments 'a', 'b'".
std::string argument_names(const std::vector<std::string>& names) {
  std::string out = names.size() == 1 ? "argument " : "arguments ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += kithsail::quoted(names[i]);
  }
  return out;
}

}  // namespace

bool is_local(const StorageType& type) { return static_cast<bool>(type.local_watch); }

async::Task<std::vector<Args>> discover_collections(const StorageType& type, const Args& args,
                                                    const StorageContext& context) {
  if (!type.discover) throw NotSupportedError();
  co_return co_await type.discover(args, context);
}

async::Task<Args> create_collection(const StorageType& type, const Args& args,
                                    const StorageContext& context) {
  if (!type.create_collection) throw NotSupportedError();
  co_return co_await type.create_collection(args, context);
}

std::pair<std::set<std::string>, std::set<std::string>> get_storage_init_args(
    const StorageType& type) {
  std::set<std::string> all, required;
  for_each_param(type, [&](const StorageParam& p) {
    all.insert(p.name);
    // Every level counts here: if a type gives "url" a default and the next type declares it
    // without one, "url" is listed as required, though StorageArgs accepts its absence.
    if (!p.default_value) required.insert(p.name);
  });
  return {std::move(all), std::move(required)};
}

StorageArgs::StorageArgs(const StorageType& type, const Args& args)
    : type_(type), args_(args.is_null() ? Args::object() : args), values_(Args::object()) {
  if (!args_.is_object())
    throw ArgumentError("storage arguments must be a map, not " + args_.dump());

  // The nearest declaration of each name decides whether it is required.
  std::set<std::string> seen;
  // Collected now but reported last, so "pth" given for "path" is named as unexpected instead of
  // "path" as missing.
  std::vector<std::string> missing;
  for_each_param(type, [&](const StorageParam& p) {
    if (!seen.insert(p.name).second) return;
    auto given = args_.find(p.name);
    // An explicit null counts as given, so {"path": null} stores null and not the default.
    if (given != args_.end())
      values_[p.name] = *given;
    else if (p.default_value)
      values_[p.name] = *p.default_value;
    else
      missing.push_back(p.name);
  });

  std::vector<std::string> unexpected;
  for (const auto& [name, value] : args_.items())
    if (!seen.count(name)) unexpected.push_back(name);
  if (!unexpected.empty()) throw ArgumentError("unexpected " + argument_names(unexpected));
  if (!missing.empty()) throw ArgumentError("missing required " + argument_names(missing));
}

const nlohmann::ordered_json& StorageArgs::operator[](std::string_view name) const {
  auto it = values_.find(name);
  // The constructor filled in every declared name, so a miss is a mistake in the calling code, not
  // in the user's arguments.
  if (it == values_.end())
    throw InternalError("storage type " + kithsail::quoted(type_.name) + " declares no argument " +
                        kithsail::quoted(name));
  return *it;
}

std::string StorageArgs::text(std::string_view name) const {
  return *text_argument(name, (*this)[name], false);
}

std::optional<std::string> StorageArgs::optional_text(std::string_view name) const {
  return text_argument(name, (*this)[name]);
}

bool StorageArgs::flag(std::string_view name) const { return is_truthy((*this)[name]); }

}  // namespace kithsail
