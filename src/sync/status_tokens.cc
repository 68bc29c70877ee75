/*
 * Keeps at most one token per side in the sync_tokens table, which is created by the first token
 * stored. Both methods check that table first: set() calls get() and returns early when the value
 * is unchanged.
 */
#include "sync/status_tokens.h"

#include "sync/status_connection.h"

namespace kithsail {

using Connection = detail::StatusConnection;
using detail::Query;

namespace {

constexpr const char* CREATE_SYNC_TOKENS =
    "CREATE TABLE IF NOT EXISTS sync_tokens (side TEXT PRIMARY KEY NOT NULL, token TEXT NOT NULL)";
constexpr const char* TOKENS_EXIST_SQL =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sync_tokens'";
constexpr const char* SELECT_TOKEN_SQL = "SELECT token FROM sync_tokens WHERE side = ?";
constexpr const char* STORE_TOKEN_SQL =
    "INSERT OR REPLACE INTO sync_tokens (side, token) VALUES (?, ?)";
constexpr const char* DELETE_TOKEN_SQL = "DELETE FROM sync_tokens WHERE side = ?";

}  // namespace

std::optional<std::string> StatusTokens::get(Side side) {
  Connection& db = store_.live();
  // Statements on the table are prepared only once it is known to exist.
  if (!Query(db, TOKENS_EXIST_SQL, "read").step()) return std::nullopt;
  const std::string name(side_name(side));
  Query q(db, SELECT_TOKEN_SQL, "read");
  if (!q.bind(name).step()) return std::nullopt;
  return q.text(0);
}

void StatusTokens::set(Side side, const std::optional<std::string>& token) {
  // A missing table also reads as nullopt, so removing a token that is not there ends here and the
  // DELETE below runs only when the table exists.
  if (get(side) == token) return;
  Connection& db = store_.live();
  const std::string name(side_name(side));
  if (!token) {
    Query(db, DELETE_TOKEN_SQL, "write").bind(name).run();
    return;
  }
  // Must precede the insert, which SQLite cannot prepare without the table.
  db.exec(CREATE_SYNC_TOKENS, "write");
  Query(db, STORE_TOKEN_SQL, "write").bind(name).bind(*token).run();
}

}  // namespace kithsail
