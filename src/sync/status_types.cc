/*
 * Gives the status values their text and JSON forms and sorts SQLite's result codes into busy and
 * damaged.
 */
#include "sync/status_types.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

namespace kithsail {

namespace {

nlohmann::ordered_json json_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

}  // namespace

std::string_view side_name(Side side) { return side == Side::a ? "a" : "b"; }

nlohmann::ordered_json ItemMetadata::to_status() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["href"] = json_text(href);
  out["etag"] = json_text(etag);
  out["hash"] = json_text(hash);
  return out;
}

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517 or 0x205, masks
// to 5, SQLITE_BUSY.
bool StatusDatabaseError::busy() const noexcept { return (sqlite_code_ & 0xff) == SQLITE_BUSY; }

bool StatusDatabaseError::damaged() const noexcept {
  return (sqlite_code_ & 0xff) == SQLITE_NOTADB || (sqlite_code_ & 0xff) == SQLITE_CORRUPT;
}

}  // namespace kithsail
