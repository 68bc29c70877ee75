// The migration from the legacy JSON status: the members of SqliteStatus
// that read and write it.
#include "sync/status.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/exceptions.h"

namespace kithsail {

namespace {

// `value` as JSON text for an error message; text that is not valid UTF-8
// is shown with replacement characters instead of failing.
template <typename Json>
std::string shown(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Numbers, booleans and nested values are refused, not converted, so a malformed entry stops the
// migration.
template <typename Json>
std::optional<std::string> legacy_text(const Json& value, const std::string& ident) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.template get<std::string>();
  throw InvalidValueError(
      fmt::format("Invalid legacy status entry for ident {}: {} is neither a text nor null",
                  kithsail::quoted(ident), shown(value)));
}

// One side of a two-element entry: a map with some of href, etag, hash.
template <typename Json>
ItemMetadata legacy_side(const Json& map, const std::string& ident) {
  if (!map.is_object()) {
    throw InvalidValueError(fmt::format("Invalid legacy status entry for ident {}: {} is not a map",
                                        kithsail::quoted(ident), shown(map)));
  }
  // A key missing from the map leaves its field null, so an empty map gives a side with neither
  // href nor etag.
  ItemMetadata m;
  for (const auto& [key, value] : map.items()) {
    if (key == "href") {
      m.href = legacy_text(value, ident);
    } else if (key == "etag") {
      m.etag = legacy_text(value, ident);
    } else if (key == "hash") {
      m.hash = legacy_text(value, ident);
    } else {
      throw InvalidValueError(
          fmt::format("Invalid legacy status entry for ident {}: unknown key {}",
                      kithsail::quoted(ident), kithsail::quoted(key)));
    }
  }
  // Covers a missing hash and an explicit null alike. insert_ident refuses a side without a hash,
  // since that would mean the side lacks the item.
  if (!m.hash) m.hash = std::string(UNDEFINED_HASH);
  return m;
}

// Tells the two entry forms apart by length alone; an array of three, for example, is an error.
template <typename Json>
std::pair<ItemMetadata, ItemMetadata> legacy_entry(const Json& entry, const std::string& ident) {
  if (entry.is_array() && entry.size() == 4) {
    // This form carries no hashes. side(0) takes elements 0 and 1 as href and etag of a, side(2)
    // takes 2 and 3 for b.
    auto side = [&](std::size_t first) {
      return ItemMetadata{.href = legacy_text(entry[first], ident),
                          .hash = std::string(UNDEFINED_HASH),
                          .etag = legacy_text(entry[first + 1], ident)};
    };
    return {side(0), side(2)};
  }
  if (entry.is_array() && entry.size() == 2)
    return {legacy_side(entry[0], ident), legacy_side(entry[1], ident)};
  throw InvalidValueError(fmt::format(
      "Invalid legacy status entry for ident {}: expected [href_a, etag_a, href_b, etag_b] or "
      "[map of side a, map of side b], got {}",
      kithsail::quoted(ident), shown(entry)));
}

}  // namespace

template <typename Json>
void SqliteStatus::load_legacy(const Json& legacy) {
  // Checked before the transaction begins, so a wrong root value does not start one.
  if (!legacy.is_object()) {
    throw InvalidValueError(
        fmt::format("Invalid legacy status: expected a map of idents, got {}", shown(legacy)));
  }
  // One transaction spans the whole map: an invalid entry throws out of the loop and the commit is
  // not reached.
  Transaction guard = transaction();
  for (const auto& [ident, entry] : legacy.items()) {
    auto [a, b] = legacy_entry(entry, ident);
    items_.insert_ident(Side::a, ident, a);
    // Finds the row just written for side a and completes it, as a `status` row needs both sides.
    items_.insert_ident(Side::b, ident, b);
  }
  guard.commit();
}

// Both overloads run the same template. Entries are taken in insertion order here, and in sorted
// key order with nlohmann::json.
void SqliteStatus::load_legacy_status(const nlohmann::ordered_json& legacy) { load_legacy(legacy); }
void SqliteStatus::load_legacy_status(const nlohmann::json& legacy) { load_legacy(legacy); }

nlohmann::ordered_json SqliteStatus::to_legacy_status() {
  // Made an object at once, so an empty status gives {} and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Reads `status`, so what a running transaction has recorded in `new_status` does not appear.
  for (const StatusRow& row : items_.old_rows()) {
    const ItemMetadata none;
    // array() fixes the type, because the library may take a plain braced list of pairs that begin
    // with a text for an object.
    out[row.ident] = nlohmann::ordered_json::array(
        {row.a.value_or(none).to_status(), row.b.value_or(none).to_status()});
  }
  return out;
}

}  // namespace kithsail
