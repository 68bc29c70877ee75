// A file-system seam for tests that fails one chosen call, as a full disk
// (ENOSPC), a broken one (EIO), a forbidden file (EACCES) or a read-only
// file system (EROFS) would, and records every call in order. All other
// calls go to the system.
#pragma once

#include <string>
#include <vector>

#include "util/fs_ops.h"

namespace kithsail::testing {

// Kinds of calls, for choosing the one to fail.
enum class FsCall {
  any,
  open,
  read,
  write,
  close,
  rename,  // rename and renameat2
  link,    // link and linkat
  unlink,
  stat,  // stat, fstat, fstatat, access
  mkdir,
  chmod,
  sync,  // fsync and syncfs
  dir,   // fdopendir, readdir, closedir
};

class FaultyFs : public fs::FileOps {
 public:
  // Fails the `n`-th (from 1) call of kind `kind` with `error`; n = 0 fails
  // nothing and only records.
  FaultyFs(FsCall kind = FsCall::any, int n = 0, int error = 0)
      : kind_(kind), n_(n), error_(error) {}

  // With false, fsync and syncfs succeed without waiting for the disk
  // (for tests that do not cut the power and must not wait).
  void flush_to_disk(bool flush) { flush_ = flush; }

  // Whether the chosen call came and was failed.
  bool fired() const { return fired_; }
  // Every call so far, "{name} {path}" ("{name} #{fd}" for calls on an open
  // file), in order; the failed one is followed by " FAILED".
  const std::vector<std::string>& calls() const { return calls_; }
  // The failed call as recorded (without the mark), once it came.
  const std::string& failed_call() const { return failed_; }

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buf, size_t count) override;
  ssize_t write(int fd, const void* buf, size_t count) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override;
  int link(const char* from, const char* to) override;
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override;
  int unlink(const char* path) override;
  int stat(const char* path, struct stat* st) override;
  int fstat(int fd, struct stat* st) override;
  int fstatat(int dir_fd, const char* name, struct stat* st, int flags) override;
  int mkdir(const char* path, mode_t mode) override;
  int chmod(const char* path, mode_t mode) override;
  int access(const char* path, int how) override;
  int fsync(int fd) override;
  int syncfs(int fd) override;
  DIR* fdopendir(int fd) override;
  dirent* readdir(DIR* dir) override;
  int closedir(DIR* dir) override;

 private:
  // Records the call; true (with errno set) when it is the one to fail.
  bool fail(FsCall kind, const std::string& what);

  FsCall kind_;
  int n_;
  int error_;
  int seen_ = 0;
  bool fired_ = false;
  bool flush_ = true;
  std::vector<std::string> calls_;
  std::string failed_;
};

}  // namespace kithsail::testing
