/*
 * Passes each call on to the system and, when one has changed a directory's entries, puts that
 * directory's name into a process-wide set guarded by a mutex. barrier() empties the set into a
 * list of its own, then works through the list without the mutex, so other threads can go on
 * noting directories during a slow syncfs. Two atomic counters sit beside the set: one numbers the
 * barriers as they start, the other keeps the highest number that succeeded. A barrier that fails
 * puts its unfinished directories back and leaves the second counter alone.
 */
#include "util/fs_ops.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "util/exceptions.h"

namespace kithsail::fs {
namespace {

FileOps system_calls;

std::mutex changed_lock;
// Directories whose entries changed since the last barrier, as named by the
// callers (relative names are relative to the current directory).
std::unordered_set<std::string>& changed_dirs() {
  // Built on first use, so noting a directory works even while other files' static objects are
  // being set up. Callers hold changed_lock for as long as they use the reference.
  static std::unordered_set<std::string> dirs;
  return dirs;
}

void note_dir_of(const char* path) { note_changed_dir(dir_of(path)); }

std::atomic<std::uint64_t> started_barriers{0};
std::atomic<std::uint64_t> completed_barriers{0};

// Records that barrier `number` succeeded (numbers only grow).
void complete_barrier(std::uint64_t number) {
  std::uint64_t seen = completed_barriers.load();
  // A failed exchange reloads `seen`, so the loop ends as soon as an equal or higher number is
  // stored: with 5 recorded, completing 4 leaves 5.
  while (seen < number && !completed_barriers.compare_exchange_weak(seen, number)) {
  }
}

}  // namespace

int FileOps::open(const char* path, int flags, mode_t mode) {
  int fd = ::open(path, flags, mode);
  // A successful open does not tell whether O_CREAT made the file or found it, so the directory is
  // noted in both cases.
  if (fd >= 0 && (flags & O_CREAT)) note_dir_of(path);
  return fd;
}

ssize_t FileOps::read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }

ssize_t FileOps::write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }

int FileOps::close(int fd) { return ::close(fd); }

int FileOps::rename(const char* from, const char* to) {
  int rc = ::rename(from, to);
  // Noting the target's directory is enough: a rename cannot cross file systems, and syncfs covers
  // the source directory on the same one.
  if (rc == 0) note_dir_of(to);
  return rc;
}

int FileOps::renameat2(int from_dir, const char* from, int to_dir, const char* to,
                       unsigned flags) {
  int rc = ::renameat2(from_dir, from, to_dir, to, flags);
  // Callers name their files by paths (AT_FDCWD), which is all noted here.
  if (rc == 0 && to_dir == AT_FDCWD) note_dir_of(to);
  return rc;
}

int FileOps::link(const char* from, const char* to) {
  int rc = ::link(from, to);
  if (rc == 0) note_dir_of(to);
  return rc;
}

int FileOps::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  int rc = ::linkat(from_dir, from, to_dir, to, flags);
  if (rc == 0 && to_dir == AT_FDCWD) note_dir_of(to);
  return rc;
}

int FileOps::unlink(const char* path) {
  int rc = ::unlink(path);
  if (rc == 0) note_dir_of(path);
  return rc;
}

int FileOps::stat(const char* path, struct stat* st) { return ::stat(path, st); }

int FileOps::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int FileOps::fstatat(int dir_fd, const char* name, struct stat* st, int flags) {
  return ::fstatat(dir_fd, name, st, flags);
}

int FileOps::mkdir(const char* path, mode_t mode) {
  int rc = ::mkdir(path, mode);
  if (rc == 0) note_dir_of(path);
  return rc;
}

int FileOps::chmod(const char* path, mode_t mode) { return ::chmod(path, mode); }

int FileOps::access(const char* path, int how) { return ::access(path, how); }

int FileOps::fsync(int fd) { return ::fsync(fd); }

int FileOps::syncfs(int fd) { return ::syncfs(fd); }

DIR* FileOps::fdopendir(int fd) { return ::fdopendir(fd); }

dirent* FileOps::readdir(DIR* dir) { return ::readdir(dir); }

int FileOps::closedir(DIR* dir) { return ::closedir(dir); }

FileOps& system_ops() { return system_calls; }

std::string dir_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

void note_changed_dir(std::string dir) {
  std::lock_guard<std::mutex> guard(changed_lock);
  changed_dirs().insert(std::move(dir));
}

std::uint64_t barriers_started() { return started_barriers.load(); }

std::uint64_t barriers_completed() { return completed_barriers.load(); }

void barrier(FileOps& files) {
  std::vector<std::string> dirs;
  std::uint64_t number = 0;
  {
    // The number is taken and the set emptied under one lock, so each noted name goes to exactly
    // one barrier, even when several run at once.
    std::lock_guard<std::mutex> guard(changed_lock);
    // Writes noted from here on belong to the next barrier.
    number = ++started_barriers;
    if (changed_dirs().empty()) {
      complete_barrier(number);
      return;
    }
    dirs.assign(changed_dirs().begin(), changed_dirs().end());
    changed_dirs().clear();
  }
  // On failure the directories not yet made durable are noted again, so
  // that a later barrier still covers them.
  std::set<dev_t> synced;
  size_t i = 0;
  try {
    for (; i < dirs.size(); ++i) {
      const std::string& dir = dirs[i];
      struct stat st;
      if (files.stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;  // gone: nothing to keep
        throw SystemError::from_errno(fmt::format("Cannot access {}", dir));
      }
      // syncfs writes out a whole file system, so one directory per device will do: /a and /b on
      // one device and /mnt/c on another need two calls.
      if (synced.count(st.st_dev)) continue;
      int fd = files.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        throw SystemError::from_errno(fmt::format("Cannot open {}", dir));
      }
      int rc = files.syncfs(fd);
      // close() may overwrite errno, and the error to report is that of syncfs.
      int saved = errno;
      files.close(fd);
      if (rc != 0) {
        errno = saved;
        throw SystemError::from_errno(
            fmt::format("Cannot make the files in {} durable", dir));
      }
      synced.insert(st.st_dev);
    }
  } catch (...) {
    std::lock_guard<std::mutex> guard(changed_lock);
    // Entries before `i` are synced or gone; entry `i` is the one that failed. With five
    // directories and a failure at index 2, those at 2, 3 and 4 go back.
    for (; i < dirs.size(); ++i) changed_dirs().insert(dirs[i]);
    throw;
  }
  complete_barrier(number);
}

}  // namespace kithsail::fs
