/*
 * Each override describes its call as text and hands it, with its kind, to fail(). True means the
 * override returns the error value with errno set; false means the arguments go on unchanged to
 * FileOps. The count, the fired flag and the record live in the object, so one object covers one
 * planned failure.
 */
#include "support/faulty_fs.h"

#include <cerrno>

namespace kithsail::testing {
namespace {

std::string on_fd(int fd) { return "#" + std::to_string(fd); }

}  // namespace

// The call is recorded before anything is decided, so calls() also lists those that do not count.
// With kind write and n = 2, the first write raises seen_ to 1 and passes, an open leaves seen_
// alone, and the second write raises it to 2 and fails.
bool FaultyFs::fail(FsCall kind, const std::string& what) {
  calls_.push_back(what);
  // Once fired_ is set, a retry of the failed call goes through to the system.
  if (n_ <= 0 || fired_ || (kind_ != FsCall::any && kind_ != kind)) return false;
  if (++seen_ != n_) return false;
  fired_ = true;
  failed_ = what;
  // failed_ was copied before this, so it stays without the mark.
  calls_.back() += " FAILED";
  errno = error_;
  return true;
}

int FaultyFs::open(const char* path, int flags, mode_t mode) {
  if (fail(FsCall::open, std::string("open ") + path)) return -1;
  return FileOps::open(path, flags, mode);
}

ssize_t FaultyFs::read(int fd, void* buf, size_t count) {
  if (fail(FsCall::read, "read " + on_fd(fd))) return -1;
  return FileOps::read(fd, buf, count);
}

ssize_t FaultyFs::write(int fd, const void* buf, size_t count) {
  if (fail(FsCall::write, "write " + on_fd(fd))) return -1;
  return FileOps::write(fd, buf, count);
}

int FaultyFs::close(int fd) {
  // A failed close still releases the descriptor, as the system's does.
  bool failing = fail(FsCall::close, "close " + on_fd(fd));
  int rc = FileOps::close(fd);
  // The real close may have changed errno since fail() set it, so the chosen error is put back.
  if (failing) {
    errno = error_;
    return -1;
  }
  return rc;
}

int FaultyFs::rename(const char* from, const char* to) {
  if (fail(FsCall::rename, std::string("rename ") + to)) return -1;
  return FileOps::rename(from, to);
}

int FaultyFs::renameat2(int from_dir, const char* from, int to_dir, const char* to,
                        unsigned flags) {
  if (fail(FsCall::rename, std::string("rename ") + to)) return -1;
  return FileOps::renameat2(from_dir, from, to_dir, to, flags);
}

int FaultyFs::link(const char* from, const char* to) {
  if (fail(FsCall::link, std::string("link ") + to)) return -1;
  return FileOps::link(from, to);
}

int FaultyFs::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (fail(FsCall::link, std::string("link ") + to)) return -1;
  return FileOps::linkat(from_dir, from, to_dir, to, flags);
}

int FaultyFs::unlink(const char* path) {
  if (fail(FsCall::unlink, std::string("unlink ") + path)) return -1;
  return FileOps::unlink(path);
}

int FaultyFs::stat(const char* path, struct stat* st) {
  if (fail(FsCall::stat, std::string("stat ") + path)) return -1;
  return FileOps::stat(path, st);
}

int FaultyFs::fstat(int fd, struct stat* st) {
  if (fail(FsCall::stat, "fstat " + on_fd(fd))) return -1;
  return FileOps::fstat(fd, st);
}

int FaultyFs::fstatat(int dir_fd, const char* name, struct stat* st, int flags) {
  if (fail(FsCall::stat, "fstatat " + on_fd(dir_fd) + " " + name)) return -1;
  return FileOps::fstatat(dir_fd, name, st, flags);
}

int FaultyFs::mkdir(const char* path, mode_t mode) {
  if (fail(FsCall::mkdir, std::string("mkdir ") + path)) return -1;
  return FileOps::mkdir(path, mode);
}

int FaultyFs::chmod(const char* path, mode_t mode) {
  if (fail(FsCall::chmod, std::string("chmod ") + path)) return -1;
  return FileOps::chmod(path, mode);
}

int FaultyFs::access(const char* path, int how) {
  if (fail(FsCall::stat, std::string("access ") + path)) return -1;
  return FileOps::access(path, how);
}

int FaultyFs::fsync(int fd) {
  if (fail(FsCall::sync, "fsync " + on_fd(fd))) return -1;
  // fail() has already run, so a flush skipped here is still recorded and can still be the one to
  // fail.
  return flush_ ? FileOps::fsync(fd) : 0;
}

int FaultyFs::syncfs(int fd) {
  if (fail(FsCall::sync, "syncfs " + on_fd(fd))) return -1;
  return flush_ ? FileOps::syncfs(fd) : 0;
}

DIR* FaultyFs::fdopendir(int fd) {
  if (fail(FsCall::dir, "fdopendir " + on_fd(fd))) return nullptr;
  return FileOps::fdopendir(fd);
}

dirent* FaultyFs::readdir(DIR* dir) {
  // Null also marks the end of a directory; callers tell the two apart by errno, which fail() has
  // set.
  if (fail(FsCall::dir, "readdir")) return nullptr;
  return FileOps::readdir(dir);
}

int FaultyFs::closedir(DIR* dir) {
  bool failing = fail(FsCall::dir, "closedir");
  int rc = FileOps::closedir(dir);
  if (failing) {
    errno = error_;
    return -1;
  }
  return rc;
}

}  // namespace kithsail::testing
