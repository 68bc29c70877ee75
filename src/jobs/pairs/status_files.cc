#include "jobs/pairs/status_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "config/json_text.h"
#include "jobs/pairs/storage_factory.h"
#include "util/exceptions.h"
#include "util/fs_ops.h"
#include "util/log.h"
#include "util/atomic_write.h"
#include "util/file_checks.h"
#include "util/paths.h"
#include "util/whole_file.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

namespace {

log::Logger logger() { return log::get("kithsail.cli"); }

// expand_path(base_path + "/" + status_name), after making sure that every
// component of the name stays a proper step below base_path.
std::string status_base(std::string_view base_path, const std::string& status_name) {
  bool safe = true;
  size_t start = 0;
  while (safe) {
    size_t end = status_name.find('/', start);
    safe = is_safe_collection_name(status_name.substr(
        start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!safe)
    throw UserError(fmt::format(
        "Unsafe status name {}: pair and collection names must not be empty, \".\" or \"..\", "
        "so that status files stay inside status_path.",
        kithsail::quoted(status_name)));
  std::string joined(base_path);
  joined += '/';
  joined += status_name;
  return expand_path(joined);
}

// Whether a regular file is at `path` (following symbolic links).
bool is_regular_file(fs::FileOps& files, const std::string& path) {
  struct stat st {};
  return files.stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Renames a status file of an older version, kept without suffix, to its
// ".items" name. An existing ".items" file is newer and is never replaced.
void migrate_suffixless(fs::FileOps& files, const std::string& path, const std::string& new_path) {
  if (!is_regular_file(files, path)) return;
  if (files.access(new_path.c_str(), F_OK) == 0) {
    logger()->warn("Not migrating {}: {} exists already and stays in use.", path, new_path);
    return;
  }
  logger()->warn("Migrating statuses: Renaming {} to {}", path, new_path);
  if (files.rename(path.c_str(), new_path.c_str()) != 0)
    throw SystemError::from_errno(fmt::format("Cannot rename {} to {}", path, new_path));
}

// The whole content of the file, or nullopt when it cannot be opened. A
// failure while reading an opened file is a SystemError.
std::optional<std::string> read_file(fs::FileOps& files, const std::string& path) {
  WholeFile file = read_whole_file(files, path);
  if (!file.error) return std::move(file.text);
  if (!file.opened) return std::nullopt;
  errno = file.error;
  throw SystemError::from_errno(fmt::format("Cannot read {}", path));
}

// The JSON object in `text`, or nullopt for anything else.
std::optional<nlohmann::ordered_json> parse_object(std::string_view text) {
  try {
    auto value = parse_json(text);
    if (value.is_object()) return value;
  } catch (const InvalidValueError&) {
  }
  return std::nullopt;
}

// A legacy JSON status at `path`: a file whose first byte is "{" and whose
// content is a JSON object. Anything else is no legacy status.
std::optional<std::pair<std::string, nlohmann::ordered_json>> read_legacy_status(
    fs::FileOps& files, const std::string& path) {
  // Only the first byte decides; a database (the usual case) is not read.
  {
    int fd = files.open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char first = 0;
    ssize_t n;
    do {
      n = files.read(fd, &first, 1);
    } while (n < 0 && errno == EINTR);
    files.close(fd);
    if (n != 1 || first != '{') return std::nullopt;
  }
  std::optional<std::string> text;
  try {
    text = read_file(files, path);
  } catch (const SystemError&) {
    return std::nullopt;
  }
  if (!text || text->empty() || text->front() != '{') return std::nullopt;
  auto legacy = parse_object(*text);
  if (!legacy) return std::nullopt;
  return std::make_pair(std::move(*text), std::move(*legacy));
}

void remove_quietly(fs::FileOps& files, const std::string& path) noexcept {
  files.unlink(path.c_str());
}

// A status file that cannot be read, named with the remedy.
UserError damaged_status(const std::string& path, const std::string& problem) {
  return UserError(fmt::format(
      "The status file {} is damaged and cannot be read ({}). Move it aside (rename it, for "
      "example to {}.damaged): the next sync then compares both sides afresh, matches the items "
      "that are equal on both sides and copies the others, so nothing is lost.",
      kithsail::quoted(path), problem, path));
}

// The status database at `path`; a file that is no database or a damaged
// one is reported as damaged_status.
std::unique_ptr<SqliteStatus> open_status(fs::FileOps& files, const std::string& path,
                                          StatusCommitGroup* commits) {
  try {
    return std::make_unique<SqliteStatus>(path, DEFAULT_BUSY_TIMEOUT, commits, files);
  } catch (const StatusDatabaseError& e) {
    if (!e.damaged()) throw;
    throw damaged_status(path, e.text());
  }
}

// Replaces the legacy JSON status at `path` by a database holding it. On
// failure the database goes and the legacy file is written back.
std::unique_ptr<SqliteStatus> migrate_legacy_status(fs::FileOps& files, const std::string& path,
                                                    const std::string& text,
                                                    const nlohmann::ordered_json& legacy,
                                                    StatusCommitGroup* commits) {
  logger()->warn("Migrating legacy status to sqlite");
  if (files.unlink(path.c_str()) != 0)
    throw SystemError::from_errno(fmt::format("Cannot remove {}", path));
  std::unique_ptr<SqliteStatus> status;
  try {
    status = std::make_unique<SqliteStatus>(path, DEFAULT_BUSY_TIMEOUT, commits, files);
    try {
      status->load_legacy_status(legacy);
    } catch (const InvalidValueError& e) {
      throw damaged_status(path, e.text());
    }
    return status;
  } catch (...) {
    status.reset();
    remove_quietly(files, path);
    remove_quietly(files, path + "-journal");
    try {
      atomic_write(files, path, text, /*overwrite=*/true);
    } catch (const std::exception& e) {
      logger()->error("Cannot restore the legacy status {}: {}", path, e.what());
    }
    throw;
  }
}

}  // namespace

std::string get_status_name(std::string_view pair, const std::optional<std::string>& collection) {
  std::string name(pair);
  if (collection) {
    name += '/';
    name += *collection;
  }
  return name;
}

std::string get_status_path(std::string_view base_path, std::string_view pair,
                            const std::optional<std::string>& collection,
                            std::string_view data_type, fs::FileOps& files) {
  std::string path = status_base(base_path, get_status_name(pair, collection));
  std::string typed = fmt::format("{}.{}", path, data_type);
  if (data_type == "items") migrate_suffixless(files, path, typed);
  return typed;
}

nlohmann::ordered_json load_status(std::string_view base_path, std::string_view pair,
                                   const std::optional<std::string>& collection,
                                   std::string_view data_type, fs::FileOps& files) {
  std::string path = get_status_path(base_path, pair, collection, data_type, files);
  struct stat st {};
  if (files.stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nlohmann::ordered_json::object();
    throw SystemError::from_errno(fmt::format("Cannot access {}", path));
  }
  assert_permissions(path, STATUS_PERMISSIONS, files);
  auto text = read_file(files, path);
  if (!text) throw SystemError::from_errno(fmt::format("Cannot open {}", path));
  return parse_object(*text).value_or(nlohmann::ordered_json::object());
}

void save_status(std::string_view base_path, std::string_view pair, std::string_view data_type,
                 const nlohmann::ordered_json& data,
                 const std::optional<std::string>& collection, fs::FileOps& files) {
  std::string path = fmt::format("{}.{}", status_base(base_path, get_status_name(pair, collection)),
                                 data_type);
  prepare_status_path(path, files);
  atomic_write(files, path, to_compact_json(data), /*overwrite=*/true);
  if (files.chmod(path.c_str(), STATUS_PERMISSIONS) != 0)
    throw SystemError::from_errno(fmt::format("Cannot set the permissions of {}", path));
}

void prepare_status_path(const std::string& path, fs::FileOps& files) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return;  // the current directory
  checkdir(files, dir, /*create=*/true, STATUS_DIR_PERMISSIONS);
}

void assert_permissions(const std::string& path, mode_t wanted, fs::FileOps& files) {
  struct stat st {};
  if (files.stat(path.c_str(), &st) != 0)
    throw SystemError::from_errno(fmt::format("Cannot access {}", path));
  mode_t current = st.st_mode & 0777;
  if (current <= wanted) return;
  logger()->warn("Correcting permissions of {} from {:o} to {:o}", path, current, wanted);
  if (files.chmod(path.c_str(), wanted) != 0)
    throw SystemError::from_errno(fmt::format("Cannot set the permissions of {}", path));
}

ManagedSyncStatus::ManagedSyncStatus(std::unique_ptr<SqliteStatus> status)
    : status_(std::move(status)) {
  if (!status_) throw InternalError("ManagedSyncStatus without a status");
}

ManagedSyncStatus::~ManagedSyncStatus() {
  if (status_) status_->close();
}

ManagedSyncStatus manage_sync_status(std::string_view base_path, std::string_view pair_name,
                                     const std::optional<std::string>& collection_name,
                                     StatusCommitGroup* commits, fs::FileOps& files) {
  std::string path = get_status_path(base_path, pair_name, collection_name, "items", files);
  if (auto legacy = read_legacy_status(files, path))
    return ManagedSyncStatus(
        migrate_legacy_status(files, path, legacy->first, legacy->second, commits));
  prepare_status_path(path, files);
  return ManagedSyncStatus(open_status(files, path, commits));
}

ManagedSyncStatus preview_sync_status(std::string_view base_path, std::string_view pair_name,
                                      const std::optional<std::string>& collection_name,
                                      fs::FileOps& files) {
  const std::string base = status_base(base_path, get_status_name(pair_name, collection_name));
  std::string path = base + ".items";
  if (::access(path.c_str(), F_OK) != 0 && is_regular_file(files, base)) path = base;  // not migrated yet

  auto status = std::make_unique<SqliteStatus>(":memory:");
  if (auto legacy = read_legacy_status(files, path)) {
    status->load_legacy_status(legacy->second);
    return ManagedSyncStatus(std::move(status));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return ManagedSyncStatus(std::move(status));
  // A read-only connection through an SQLite URI: every character but the
  // unreserved ones and "/" percent-encoded.
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c))
      uri += static_cast<char>(c);
    else
      uri += fmt::format("%{:02X}", c);
  }
  uri += "?mode=ro";
  SqliteStatus file(uri);
  // Copied as recorded changes, which the commit applies set-wise.
  SqliteStatus::Transaction copying = status->changes_transaction();
  for (const StatusRow& row : file.items().old_rows()) status->items().record_change(row);
  copying.commit();
  return ManagedSyncStatus(std::move(status));
}

}  // namespace kithsail::jobs::pairs
