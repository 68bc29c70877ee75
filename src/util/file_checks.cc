/*
 * Looks at what is at a path and, when nothing is there and creation is wanted, makes it. The file
 * check runs the directory check on the parent first, so the file is opened only in a directory
 * that was found or just made.
 */
#include "util/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "util/exceptions.h"
#include "util/fs_ops.h"

namespace kithsail {
namespace {

// True when something is at `path` (following symbolic links), with its
// status in `st`; false when nothing is. Other failures are SystemErrors.
bool status_of(fs::FileOps& files, const std::filesystem::path& path, struct stat& st) {
  if (files.stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a leading part of the path is not a directory, so nothing can exist at the
  // path itself.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw SystemError::from_errno(fmt::format("Cannot access {}", path.string()));
}

// mkdir -p: parents with the default mode, the last directory with `mode`.
void make_dirs(fs::FileOps& files, const std::filesystem::path& path, mode_t mode) {
  // Tries the last directory first and climbs only on ENOENT: for "a/b/c" with only "a" present,
  // "c" fails, "b" is made, then "c" is tried again.
  if (files.mkdir(path.c_str(), mode) == 0) return;
  if (errno == ENOENT) {
    std::filesystem::path parent = path.parent_path();
    // Ends the recursion at the root, which is its own parent, and at a relative path's first
    // part, whose parent is empty.
    if (!parent.empty() && parent != path) {
      make_dirs(files, parent, 0777);
      if (files.mkdir(path.c_str(), mode) == 0) return;
    }
  }
  if (errno == EEXIST) {
    struct stat st;
    if (files.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;  // made meanwhile
    // The stat call may have changed errno, and the message below should give the reason mkdir
    // failed.
    errno = EEXIST;
  }
  throw SystemError::from_errno(fmt::format("Cannot create directory {}", path.string()));
}

// `path` without trailing separators (the root stays "/").
std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

void checkdir(fs::FileOps& files, const std::filesystem::path& path, bool create, mode_t mode) {
  struct stat st;
  if (status_of(files, path, st)) {
    if (S_ISDIR(st.st_mode)) return;
    throw SystemError(fmt::format("{} is not a directory.", path.string()));
  }
  if (!create)
    throw CollectionNotFound({fmt::format("Directory {} does not exist.", path.string())});
  // The parent_path of "a/b/" is "a/b", so with the slash left on, the last directory would be
  // made as a parent, with 0777 instead of `mode`.
  make_dirs(files, without_trailing_separators(path), mode);
}

void checkfile(fs::FileOps& files, const std::filesystem::path& path, bool create) {
  std::filesystem::path dir = path.parent_path();
  checkdir(files, dir.empty() ? std::filesystem::path(".") : dir, create);
  struct stat st;
  if (status_of(files, path, st)) {
    if (S_ISREG(st.st_mode)) return;
    throw SystemError(fmt::format("{} is not a file.", path.string()));
  }
  if (!create) throw CollectionNotFound({fmt::format("File {} does not exist.", path.string())});
  // Without O_TRUNC or O_EXCL, a file that appeared since the check is opened and keeps its
  // content.
  int fd = files.open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw SystemError::from_errno(fmt::format("Cannot create {}", path.string()));
  if (files.close(fd) != 0)
    throw SystemError::from_errno(fmt::format("Cannot create {}", path.string()));
}

}  // namespace kithsail
