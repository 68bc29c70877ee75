/*
 * Supplies the behaviour that storage types share: construction from an argument map, guarded
 * writes, and defaults a type may override. The constructor settles the flags and names once, and
 * later calls only read them. Public writes are coroutines that test the read-only flag and then
 * hand over to a do_* method, whose default refuses the operation. The bulk, existence and
 * optional lookups are built on the virtual get(), so a type's own get() serves them too. The free
 * functions towards the end interpret argument and metadata values.
 */
#include "storage/base.h"

#include <algorithm>
#include <cctype>

#include "async/signals.h"
#include "util/sequences.h"

namespace kithsail {

namespace {

// Returns a reference into `args` or to the static null, so the result must not outlive `args`. A
// missing key, an explicit null and arguments that are not an object all look the same to the
// caller.
const nlohmann::ordered_json& argument(const Args& args, const char* name) {
  static const nlohmann::ordered_json null;
  if (!args.is_object()) return null;
  auto it = args.find(name);
  return it == args.end() ? null : *it;
}

// A type-level flag cannot be lowered by the argument: UserError `refusal`
// for a given (not null) value that is not truthy.
void refuse_lowered(const Args& args, const char* name, bool type_flag, const char* refusal) {
  const auto& value = argument(args, name);
  // With the type flag set, an explicit false, 0 or "" is refused, while an absent or null
  // argument passes and leaves the type's flag in force.
  if (type_flag && !value.is_null() && !is_truthy(value)) throw UserError(refusal);
}

const char* const kNoMetadata = "This storage does not support metadata.";

}  // namespace

StorageFlags resolved_flags(const StorageTypeBasics& type, const Args& args) {
  auto truthy = [&args](const char* name) {
    if (!args.is_object()) return false;
    auto it = args.find(name);
    return it != args.end() && is_truthy(*it);
  };
  // Each flag is an OR, so an argument can raise it but not lower it: a read-only type given false
  // still resolves to read-only.
  return {type.read_only || truthy("read_only"), type.no_delete || truthy("no_delete")};
}

Storage::Storage(const StorageTypeBasics& type, const Args& args) : type_(type) {
  // resolved_flags() would silently absorb a false given against a type-level true; these two
  // checks turn that conflict into an error.
  refuse_lowered(args, "read_only", type.read_only, "This storage can only be read-only.");
  refuse_lowered(args, "no_delete", type.no_delete, "Nothing can be deleted in this storage.");
  const StorageFlags flags = resolved_flags(type, args);
  read_only_ = flags.read_only;
  no_delete_ = flags.no_delete;
  instance_name_ = text_argument("instance_name", argument(args, "instance_name"));
  collection_ = text_argument("collection", argument(args, "collection"));
  // Joins "cal" and "work" into "cal/work". collection_ keeps the bare name, and an empty or
  // absent part leaves the instance name as given.
  if (instance_name_ && !instance_name_->empty() && collection_ && !collection_->empty())
    *instance_name_ += "/" + *collection_;
}

Storage::~Storage() = default;

std::string_view Storage::storage_name() const { return type_.name; }

std::string Storage::display() const {
  if (instance_name_ && !instance_name_->empty()) return *instance_name_;
  std::string out = "<" + type_.class_name + "(**{";
  bool first = true;
  for (const auto& [name, value] : repr_attributes()) {
    if (!first) out += ", ";
    first = false;
    out += kithsail::quoted(name) + ": " + (value ? kithsail::quoted(*value) : std::string("None"));
  }
  return out + "})>";
}

async::Task<std::vector<FetchedHref>> Storage::get_multi(std::vector<std::string> hrefs) {
  std::vector<FetchedHref> out;
  // Fetches one href at a time; the first get() that fails ends the whole call and drops what was
  // gathered so far.
  for (auto& href : uniq(hrefs)) {
    Fetched f = co_await get(href);
    // get() took its own copy of the href, so this one can be moved from now, but not before the
    // call.
    out.push_back({std::move(href), std::move(f.item), std::move(f.etag)});
  }
  co_return out;
}

async::Task<bool> Storage::has(std::string href) {
  // Fetches the whole item just to learn that it exists, so a type with a cheaper test gains by
  // overriding this.
  try {
    co_await get(std::move(href));
    co_return true;
  } catch (const PreconditionFailed&) {
  }
  co_return false;
}

async::Task<std::optional<Fetched>> Storage::get_if_present(std::optional<std::string> href) {
  if (!href) co_return std::nullopt;
  try {
    // The await has to sit inside the try, or NotFoundError would escape. Any other
    // PreconditionFailed still propagates, unlike in has().
    co_return co_await get(std::move(*href));
  } catch (const NotFoundError&) {
  }
  co_return std::nullopt;
}

async::Task<Uploaded> Storage::upload(Item item) {
  // Tested first, so a refused write reaches neither the interruption point nor do_upload().
  if (read_only_) throw ReadOnlyError();
  co_await async::interruption_point();
  co_return co_await do_upload(std::move(item));
}

async::Task<std::optional<std::string>> Storage::update(std::string href, Item item,
                                                        std::optional<std::string> etag) {
  if (read_only_) throw ReadOnlyError();
  co_await async::interruption_point();
  co_return co_await do_update(std::move(href), std::move(item), std::move(etag));
}

async::Task<void> Storage::delete_(std::string href, std::optional<std::string> etag) {
  // no_delete_ plays no part in this check; callers can read it through no_delete().
  if (read_only_) throw ReadOnlyError();
  co_await async::interruption_point();
  co_await do_delete(std::move(href), std::move(etag));
}

async::Task<void> Storage::set_meta(std::string key, std::optional<std::string> value) {
  if (read_only_) throw ReadOnlyError();
  co_await do_set_meta(std::move(key), std::move(value));
}

async::Task<void> Storage::at_once(std::function<async::Task<void>()> body) {
  // `body` is a by-value parameter and so lives in this coroutine's frame, which keeps its
  // captures alive while the awaited task is suspended.
  co_await body();
}

std::string Storage::describe_item_failure(const std::exception& e) const { return e.what(); }

async::Task<std::optional<std::string>> Storage::get_meta(std::string) {
  // The co_return below is never reached, but its presence makes this function a coroutine. The
  // do_* defaults have the same shape.
  throw NotSupportedError(kNoMetadata);
  co_return std::nullopt;
}

async::Task<Uploaded> Storage::do_upload(Item) {
  throw NotSupportedError();
  co_return Uploaded{};
}

async::Task<std::optional<std::string>> Storage::do_update(std::string, Item,
                                                           std::optional<std::string>) {
  throw NotSupportedError();
  co_return std::nullopt;
}

async::Task<void> Storage::do_delete(std::string, std::optional<std::string>) {
  throw NotSupportedError();
  co_return;
}

async::Task<void> Storage::do_set_meta(std::string, std::optional<std::string>) {
  throw NotSupportedError(kNoMetadata);
  co_return;
}

std::optional<std::string> normalize_meta_value(const std::optional<std::string>& value) {
  if (!value || *value == "None") return std::nullopt;
  return std::string(trim(*value));
}

bool is_truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
      return false;
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::ordered_json::value_t::string:
      // Only the length counts, so the texts "false" and "0" are truthy.
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
      return !value.empty();
    case nlohmann::ordered_json::value_t::binary:
      return !value.get_binary().empty();
    default:
      return false;
  }
}

std::optional<std::string> text_argument(std::string_view name,
                                         const nlohmann::ordered_json& value, bool nullable) {
  if (nullable && value.is_null()) return std::nullopt;
  // Nothing is converted: the number 5 given for "collection" fails, and its JSON form appears in
  // the message.
  if (!value.is_string())
    throw UserError("Argument " + kithsail::quoted(name) + " must be a text, not " +
                    value.dump() + ".");
  return value.get<std::string>();
}

namespace {

bool hex_digits(std::string_view text) {
  // Empty text passes, so callers check the length themselves. The cast is needed because isxdigit
  // is undefined for negative char values.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::optional<std::string> color_with_alpha(std::string_view value) {
  // The size test comes first so that value[0] and substr(1) are in range. The given digits keep
  // their case: "#3a6ea5" becomes "#3a6ea5FF".
  if (value.size() != 7 || value[0] != '#' || !hex_digits(value.substr(1))) return std::nullopt;
  return std::string(value) + "FF";
}

bool same_meta_value(std::string_view key, const std::optional<std::string>& a,
                     const std::optional<std::string>& b) {
  if (a == b) return true;
  if (key != "color" || !a || !b) return false;
  auto opaque = [](const std::string& value) -> std::optional<std::string> {
    // "#3a6ea5" gains FF and is then upper-cased to "#3A6EA5FF". "#3a6ea580" already has nine
    // characters and keeps its 80, so it remains a different colour.
    std::string full = color_with_alpha(value).value_or(value);
    if (full.size() != 9 || full[0] != '#' || !hex_digits(full.substr(1))) return std::nullopt;
    for (char& c : full) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return full;
  };
  const std::optional<std::string> ca = opaque(*a), cb = opaque(*b);
  // Two values that are not colours both give null; testing `ca` first keeps "red" and "Red" from
  // counting as equal.
  return ca && ca == cb;
}

}  // namespace kithsail
