// The values a collection's status store reads and writes: one side's
// metadata of an item, a row of both sides, the records of the tables kept
// beside the rows, and the store's error. Shared by the store (status.h)
// and its tables, so that a table's header needs no more than this one.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The general error tree; a plain "exceptions.h" here would name the
// synchronisation errors beside this file.
#include "util/exceptions.h"

namespace kithsail {

enum class Side { a, b };

// "a" or "b".
std::string_view side_name(Side side);

// What one side holds for one item. Any subset of the fields may be set by
// name: ItemMetadata{.href = "x.ics", .hash = h}.
struct ItemMetadata {
  std::optional<std::string> href = std::nullopt;
  std::optional<std::string> hash = std::nullopt;
  std::optional<std::string> etag = std::nullopt;

  // {"href": ..., "etag": ..., "hash": ...} in that order, null for unset.
  nlohmann::ordered_json to_status() const;

  bool operator==(const ItemMetadata&) const = default;
};

// An ident with one side's metadata, as found by an href.
using IdentMetadata = std::pair<std::string, ItemMetadata>;

// A `status` row found by one side's href: its row number (stable for the
// length of a transaction that does not write `status`) and that side's
// etag.
struct HrefMatch {
  std::int64_t rowid = 0;
  std::optional<std::string> etag = std::nullopt;
};

// A write sent to one side whose outcome the sync did not learn: the
// connection broke before the answer came, or the sync was interrupted
// while it was under way. `href` is the item's href on that side when the
// sync knew it before sending (an update), else nullopt (an upload, whose
// href the storage picks); `hash` is the hash of the item sent.
struct PendingWrite {
  std::string ident;
  Side side = Side::a;
  std::optional<std::string> href = std::nullopt;
  std::string hash;
  bool operator==(const PendingWrite&) const = default;
};

// One ident with both sides' metadata; a side is absent (nullopt) when its
// hash is null. Rows of `status` always have both sides.
struct StatusRow {
  std::string ident;
  std::optional<ItemMetadata> a = std::nullopt;
  std::optional<ItemMetadata> b = std::nullopt;

  std::optional<ItemMetadata>& side(Side s) { return s == Side::a ? a : b; }
  const std::optional<ItemMetadata>& side(Side s) const { return s == Side::a ? a : b; }
  bool operator==(const StatusRow&) const = default;
};

// An item changed differently on both sides that the pair's conflict
// resolution did not settle, as the sync met it: both copies' hrefs, etags
// and hashes, and when the conflict was first seen (seconds since the
// epoch). It waits until a person settles it or either copy changes.
struct WaitingConflict {
  std::string ident;
  ItemMetadata a;
  ItemMetadata b;
  std::int64_t first_seen = 0;

  const ItemMetadata& side(Side s) const { return s == Side::a ? a : b; }
  bool operator==(const WaitingConflict&) const = default;
};

// A row of `status` with its row number.
struct OldRow {
  std::int64_t rowid = 0;
  StatusRow row;
};

// A failure of the status database (locked by another process beyond the
// busy timeout, an I/O error, a file that is not a database, a violated
// constraint). The text names the file and the situation; error_number() is
// the operating system's errno where SQLite reports one, else 0.
class StatusDatabaseError : public SystemError {
 public:
  StatusDatabaseError(std::string text, int sqlite_code, int error_number)
      : SystemError(std::move(text), error_number), sqlite_code_(sqlite_code) {}
  KITHSAIL_KIND(StatusDatabaseError)
  // SQLite's extended result code (SQLITE_BUSY, SQLITE_NOTADB, ...).
  int sqlite_code() const noexcept { return sqlite_code_; }
  // True when another connection held the lock past the busy timeout.
  bool busy() const noexcept;
  // True when the file is no database or a damaged one.
  bool damaged() const noexcept;

 private:
  int sqlite_code_;
};

namespace detail {

struct StatusConnection;  // the connection and its statements (status_connection.h)

// What a store shares with its tables: the database's name and its
// connection. The store owns the connection until it is closed, when it
// may hand it to its commit group; a table used after that fails with
// InternalError.
struct StatusHandle {
  explicit StatusHandle(std::string name);
  ~StatusHandle();
  StatusHandle(const StatusHandle&) = delete;
  StatusHandle& operator=(const StatusHandle&) = delete;

  bool is_open() const noexcept;
  // The open connection; InternalError once the store is closed.
  StatusConnection& live() const;

  std::string path;
  std::unique_ptr<StatusConnection> connection;
};

}  // namespace detail

}  // namespace kithsail
