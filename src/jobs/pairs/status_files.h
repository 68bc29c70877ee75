// Status files: what a pair or collection remembers between runs, kept under
// the configured status_path. This module fixes their names and places, reads
// and writes the JSON ones with safe permissions, and opens the item status
// database of one collection, migrating the formats older versions left.
//
// Layout, for status_path S, pair P and collection C:
//   S/P/C.items        item status database (SqliteStatus); P.items without C
//   S/P/C.metadata     JSON object: metadata key -> last synchronised value
//   S/P.collections    JSON object: the pair's collections cache
// JSON status files are written compactly, atomically, with permissions 0600;
// a status directory created here gets 0700.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/status.h"
#include "util/fs_ops.h"

namespace kithsail::jobs::pairs {

// Every function here works through the file operations `files`: the
// system's calls unless the run's environment (or a test) gives others.

inline constexpr mode_t STATUS_PERMISSIONS = 0600;
inline constexpr mode_t STATUS_DIR_PERMISSIONS = 0700;

// The pair's name, or "{pair}/{collection}" when a collection is given. It
// names the status files and the job in messages.
std::string get_status_name(std::string_view pair, const std::optional<std::string>& collection);

// The path of a status file: expand_path(base_path + "/" + status name) +
// "." + data_type. A status name that could lead outside base_path, or onto
// another status file (a component that is empty, "." or ".."), or that
// holds a NUL character, is refused with UserError naming it before any
// file is touched. For "items" only, a regular file left at the path
// without suffix by an older version is first renamed to the ".items" path
// (warning "Migrating statuses: Renaming {path} to {new_path}"); when a file
// exists under the new name already, the old one is left alone with a
// warning instead of replacing the newer status.
std::string get_status_path(std::string_view base_path, std::string_view pair,
                            const std::optional<std::string>& collection,
                            std::string_view data_type, fs::FileOps& files = fs::system_ops());

// The content of a JSON status file as an object; the empty object when the
// file does not exist or does not hold a JSON object. Permissions above 0600
// are corrected first (assert_permissions). A file that exists but cannot be
// read is a SystemError.
nlohmann::ordered_json load_status(std::string_view base_path, std::string_view pair,
                                   const std::optional<std::string>& collection,
                                   std::string_view data_type, fs::FileOps& files = fs::system_ops());

// Writes `data` as compact JSON (", ", ": ", non-ASCII as \u escapes) to the
// status file, creating its directory (prepare_status_path). The write is
// atomic: on failure the old file stays untouched. The file ends with
// permissions 0600.
void save_status(std::string_view base_path, std::string_view pair, std::string_view data_type,
                 const nlohmann::ordered_json& data,
                 const std::optional<std::string>& collection = std::nullopt,
                 fs::FileOps& files = fs::system_ops());

// Creates the directory that will hold `path`, with every missing parent;
// the last one with STATUS_DIR_PERMISSIONS (less the umask), parents with
// the default. An existing directory is fine; anything else in the way, or a
// failed creation, is a SystemError naming the directory.
void prepare_status_path(const std::string& path, fs::FileOps& files = fs::system_ops());

// Sets the file's permissions to `wanted` when its permission bits, compared
// as a number, are greater (0640 is corrected to 0600, 0500 is not), with
// the warning "Correcting permissions of {path} from {current} to {wanted}"
// (octal digits). SystemError when the file cannot be examined or changed.
void assert_permissions(const std::string& path, mode_t wanted, fs::FileOps& files = fs::system_ops());

// The item status database of one collection, open for the life of this
// guard and closed when it ends (normally, by a failure, or by cancellation
// of the task holding it).
class ManagedSyncStatus {
 public:
  explicit ManagedSyncStatus(std::unique_ptr<SqliteStatus> status);
  ManagedSyncStatus(ManagedSyncStatus&&) noexcept = default;
  ManagedSyncStatus& operator=(ManagedSyncStatus&&) = delete;
  ~ManagedSyncStatus();

  SqliteStatus& get() const { return *status_; }
  SqliteStatus& operator*() const { return *status_; }
  SqliteStatus* operator->() const { return status_.get(); }

 private:
  std::unique_ptr<SqliteStatus> status_;
};

// Opens the item status of one collection (get_status_path with "items",
// which may rename a suffix-less file). A file there that begins with "{"
// and is a JSON object is a legacy status: it is migrated into a new
// database at the same path (warning "Migrating legacy status to sqlite").
// Should the migration fail, the legacy file is put back as it was and the
// failure passes on. Otherwise the directory is prepared and the database
// opened (created when missing); a file that is not a database fails here
// with StatusDatabaseError. With `commits`, the store defers its commits to
// that group (see SqliteStatus), which must outlive it; without, each
// commit is made at once.
ManagedSyncStatus manage_sync_status(std::string_view base_path, std::string_view pair_name,
                                     const std::optional<std::string>& collection_name,
                                     StatusCommitGroup* commits = nullptr,
                                     fs::FileOps& files = fs::system_ops());

// The item status of one collection as manage_sync_status would find it, but
// as a private copy in memory, for a dry run: nothing under base_path is
// created, renamed, migrated or written. The database file (or the
// suffix-less file of an older version) is only read, through a read-only
// connection; a legacy JSON status is loaded as it would be migrated; no
// file, or an empty one, gives an empty status. Fails like
// manage_sync_status for a file that is not a database.
ManagedSyncStatus preview_sync_status(std::string_view base_path, std::string_view pair_name,
                                      const std::optional<std::string>& collection_name,
                                      fs::FileOps& files = fs::system_ops());

}  // namespace kithsail::jobs::pairs
