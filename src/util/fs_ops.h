// The file-system calls of the local storages and the status files, behind
// one replaceable object, so that tests can make any call fail as a full,
// broken, read-only or forbidden disk would. Also the power-cut barrier:
// the directories changed since the last barrier are made durable at once,
// one syncfs per file system, before a sync's status records them.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kithsail::fs {

// The calls, with the POSIX contracts: -1 (or nullptr) and errno on failure.
// The default implementation makes the system calls; the calls that change
// a directory's entries (rename, renameat2, link, linkat, unlink, mkdir, and
// open with O_CREAT) also note that directory for the next barrier(). Overrides
// that end in these defaults keep that bookkeeping.
class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual int open(const char* path, int flags, mode_t mode = 0);
  virtual ssize_t read(int fd, void* buf, size_t count);
  virtual ssize_t write(int fd, const void* buf, size_t count);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                        unsigned flags);
  virtual int link(const char* from, const char* to);
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
  virtual int unlink(const char* path);
  virtual int stat(const char* path, struct stat* st);
  virtual int fstat(int fd, struct stat* st);
  virtual int fstatat(int dir_fd, const char* name, struct stat* st, int flags);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int chmod(const char* path, mode_t mode);
  virtual int access(const char* path, int how);
  virtual int fsync(int fd);
  virtual int syncfs(int fd);
  // Takes ownership of `fd` on success only.
  virtual DIR* fdopendir(int fd);
  // nullptr at the end (errno unchanged) or on failure (errno set).
  virtual dirent* readdir(DIR* dir);
  virtual int closedir(DIR* dir);

  // True for the system's own implementation, whose calls may be made from
  // several threads at once (a replacement is used from one thread only).
  bool makes_system_calls() const noexcept { return typeid(*this) == typeid(FileOps); }
};

// The system's own implementation: the calls made as they are. It holds no
// state of its own (the directories noted for the barrier are kept below,
// for the whole process, as the kernel keeps what they refer to).
FileOps& system_ops();

// The directory part of `path`: "." for a bare name, "/" for "/name".
std::string dir_of(std::string_view path);

// Notes that the entries of directory `dir` changed (made by callers that
// change a directory other than through the calls above).
void note_changed_dir(std::string dir);

// Makes every directory noted since the last barrier durable, together with
// the files written into it: one syncfs per file system they are on (done
// through `files`, opening the first noted directory of each). Nothing noted,
// no call. A failure is a SystemError naming the directory; the noted
// directories of file systems not yet synced stay noted.
void barrier(FileOps& files);

// Barriers are numbered from 1 as they start. barriers_started() is the
// number of the latest one to start (0 before any); barriers_completed()
// the number of the latest that succeeded. A file written (and its
// directory noted) while barriers_started() was n is durable, with its
// directory entry, once barriers_completed() exceeds n. A barrier with
// nothing noted completes at once.
std::uint64_t barriers_started();
std::uint64_t barriers_completed();

}  // namespace kithsail::fs
