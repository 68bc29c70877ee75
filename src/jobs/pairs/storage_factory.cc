/*
 * Turns an argument map into a live storage, creating the collection on the way when it is absent
 * and the caller permits that. The map is split into its type and the remaining arguments, and the
 * type's construct gets those arguments with the context. A CollectionNotFound leads to the
 * creation step, whose resulting map goes through the same build once more; other failures go to
 * the error analysis, which compares the map's keys with those the type declares. Functions share
 * no state: maps and the source are handed on by value or const reference.
 */
#include "jobs/pairs/storage_factory.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "config/json_text.h"
#include "storage/registry.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

namespace {

log::Logger logger() { return log::get("kithsail.cli"); }

// A map value as plain text: a string as it is, anything else as JSON.
std::string plain(const Args& config, const char* key) {
  // An absent key and an explicit null both give "null", so messages can be built from an
  // incomplete map.
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return "null";
  return it->is_string() ? it->get<std::string>() : to_compact_json(*it);
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

bool is_safe_collection_name(const std::string& name) {
  // The view's length of 2 is given explicitly because the literal holds a NUL, which would
  // otherwise end it after "/". So "a/b" is refused, while "..." passes.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

void check_collection_name(const std::string& name) {
  if (!is_safe_collection_name(name))
    throw UserError(fmt::format(
        "Refusing the collection name {}: it must not be empty, \".\" or \"..\", nor contain "
        "\"/\".",
        to_compact_json(Args(name))));
}

std::pair<const StorageType*, Args> storage_class_from_config(const Args& config) {
  Args copy = config;
  auto type = copy.find("type");
  if (type == copy.end()) throw LookupFailure("type");
  // A type that is no string is looked up by its JSON text, so 5 becomes "5" and the error can
  // still name it. The name is copied out before the erase, which invalidates the iterator.
  std::string name = type->is_string() ? type->get<std::string>() : to_compact_json(*type);
  copy.erase(type);
  const StorageType* cls = find_storage_type(name);
  if (!cls) throw UserError("Unknown storage type: " + name);
  return {cls, std::move(copy)};
}

async::Task<std::unique_ptr<Storage>> storage_instance_from_config(Args config,
                                                                   MissingCollection missing,
                                                                   StorageSource source,
                                                                   std::uint64_t* request_count,
                                                                   std::uint64_t* retry_count,
                                                                   bool quiet_retries) {
  // `args` lacks "type" while `config` keeps it; the creation step below needs the full map.
  auto [cls, args] = storage_class_from_config(config);
  if (cls->takes_connector && !source.connector)
    throw InternalError(
        fmt::format("The {} storage needs the connection pool, and none was given.", cls->name));

  // A coroutine cannot co_await inside a catch handler, so the message is carried out of it and
  // the creation runs after the try block.
  std::optional<std::string> not_found;
  try {
    co_return cls->construct(args, StorageContext{source.connector, request_count, retry_count,
                                                  quiet_retries, source.env});
  } catch (const CollectionNotFound& e) {
    if (missing == MissingCollection::fail) throw;
    not_found = e.text();
  } catch (...) {
    // Must be called inside the handler: its default argument picks up the exception being
    // handled. It never returns, so only a missing collection reaches the code below.
    handle_storage_init_error(*cls, args);
  }

  auto collection_it = config.find("collection");
  std::optional<std::string> collection;
  if (collection_it != config.end() && collection_it->is_string())
    collection = collection_it->get<std::string>();
  Args created = co_await handle_collection_not_found(config, collection, not_found, source,
                                                      missing == MissingCollection::ask);
  // Passing `fail` bounds the recursion to one extra build: if the created collection is still not
  // found, that failure goes to the caller.
  co_return co_await storage_instance_from_config(std::move(created), MissingCollection::fail,
                                                  std::move(source), request_count, retry_count,
                                                  quiet_retries);
}

void handle_storage_init_error(const StorageType& cls, const Args& config,
                               std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ArgumentError&) {
    // analysed below; every other failure leaves here unchanged
  }

  auto [all, required] = get_storage_init_args(cls);
  std::set<std::string> given;
  for (const auto& [name, value] : config.items()) given.insert(name);
  std::set<std::string> missing, invalid;
  for (const auto& name : required)
    if (!given.count(name)) missing.insert(name);
  // For declared names url and path, both required, a map with url and pth reports path as missing
  // and pth as not taken, both in one error.
  for (const auto& name : given)
    if (name != "connector" && !all.count(name)) invalid.insert(name);

  std::vector<std::string> problems;
  if (!missing.empty())
    problems.push_back(
        fmt::format("{} storage requires the parameters: {}", cls.name, joined(missing)));
  if (!invalid.empty())
    problems.push_back(
        fmt::format("{} storage doesn't take the parameters: {}", cls.name, joined(invalid)));
  // The keys fit the declaration, so the map explains nothing and the original ArgumentError is
  // passed on.
  if (problems.empty()) std::rethrow_exception(failure);
  throw UserError("Failed to initialize " + plain(config, "instance_name"), std::move(problems));
}

async::Task<Args> handle_collection_not_found(Args config, std::optional<std::string> collection,
                                              std::optional<std::string> e,
                                              StorageSource source, bool ask) {
  std::string storage_name = plain(config, "instance_name");
  std::string shown = collection ? to_compact_json(Args(*collection)) : "null";
  logger()->warn("{}No collection {} found for storage {}.", e ? *e + "\n" : "", shown,
                 storage_name);
  if (collection) check_collection_name(*collection);

  // With `ask` false the prompts are not consulted at all; with `ask` true and null prompts the
  // condition is false and control falls to the final error.
  if (!ask ||
      (source.prompts && source.prompts->confirm("Should kithsail attempt to create it?", false))) {
    Args type = config.value("type", Args());
    auto [cls, args] = storage_class_from_config(config);
    // A map that already names the missing collection is that collection's
    // own map (from discovery or the collections cache): it points at the
    // collection's location, which is created as it is (a null collection)
    // instead of one level below it, and the result is named again.
    const bool own_map = collection && config.value("collection", Args()) == Args(*collection);
    // With collection "work", a map without "collection" yields "work" here, and one already
    // holding "work" yields null.
    args["collection"] = collection && !own_map ? Args(*collection) : Args();
    bool supported = true;
    Args created;
    try {
      const StorageContext context = source.context();
      created = co_await create_collection(*cls, args, context);
    } catch (const NotSupportedError& unsupported) {
      logger()->error("{}", unsupported.what());
      supported = false;
    }
    if (supported) {
      created["type"] = type;
      if (own_map) created["collection"] = *collection;
      co_return created;
    }
  }
  // Reached after a refusal and after a NotSupportedError; other creation failures have already
  // left through the try block.
  throw UserError(fmt::format(
      "Unable to find or create collection \"{}\" for storage \"{}\". Please create the "
      "collection yourself.",
      collection.value_or("null"), storage_name));
}

}  // namespace kithsail::jobs::pairs
