#include "util/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/exceptions.h"
#include "util/file_etag.h"
#include "util/fs_ops.h"
#include "util/log.h"
#include "util/random.h"

namespace kithsail {
namespace {

// The etag of the open file `fd`, which is `path`.
std::string etag_of_open(fs::FileOps& files, int fd, const std::filesystem::path& path) {
  struct stat st;
  if (files.fstat(fd, &st) != 0)
    throw SystemError::from_errno(fmt::format("Cannot access {}", path.string()));
  return get_etag_from_stat(st);
}

// How this process gives an unnamed file its name: through the file's own
// descriptor (kernels from 6.10, or with CAP_DAC_READ_SEARCH), through its
// entry in /proc, or not at all. Learnt from the first link that works.
enum class LinkWay { descriptor, proc_entry, none };
std::atomic<LinkWay> link_way{LinkWay::descriptor};

// Whether `err` from open(O_TMPFILE) means that the file system (or the
// kernel) has no unnamed files, rather than that creating a file failed.
bool no_unnamed_files(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == EISDIR || err == EINVAL;
}

}  // namespace

AtomicWrite::AtomicWrite(fs::FileOps& files, std::filesystem::path dest, bool overwrite, Temp temp)
    : files_(&files), dest_(std::move(dest)), overwrite_(overwrite) {
  if (temp == Temp::unnamed && !overwrite_ && link_way != LinkWay::none) {
    std::filesystem::path dir = dest_.parent_path();
    if (dir.empty()) dir = ".";
    int fd = files_->open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      return;
    }
    if (!no_unnamed_files(errno))
      throw SystemError::from_errno(
          fmt::format("Cannot create a temporary file for {}", dest_.string()));
  }
  open_named();
}

void AtomicWrite::open_named() {
  static constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::filesystem::path dir = dest_.parent_path();
  std::string base = dest_.filename().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = dir / (base + random_chars(8, kNameChars));
    int fd = files_->open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST)
      throw SystemError::from_errno(
          fmt::format("Cannot create a temporary file for {}", dest_.string()));
  }
  throw SystemError(fmt::format("Cannot create a temporary file for {}: {}", dest_.string(),
                                std::strerror(EEXIST)),
                    EEXIST);
}

bool AtomicWrite::link_unnamed() {
  const auto failed = [this] {
    return SystemError::from_errno(fmt::format("Cannot create {}", dest_.string()));
  };
  if (link_way == LinkWay::descriptor) {
    if (files_->linkat(fd_, "", AT_FDCWD, dest_.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Older kernels refuse a descriptor without the capability: ENOENT.
    if (errno != ENOENT && errno != EPERM) throw failed();
  }
  if (link_way != LinkWay::none) {
    const std::string entry = fmt::format("/proc/self/fd/{}", fd_);
    if (files_->linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, dest_.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      link_way = LinkWay::proc_entry;
      return true;
    }
    const int err = errno;
    // ENOENT with /proc in place is the destination's directory missing.
    if ((err != ENOENT && err != EPERM) || files_->access("/proc/self/fd", X_OK) == 0) {
      errno = err;
      throw failed();
    }
    link_way = LinkWay::none;
  }
  return false;
}

void AtomicWrite::name_temporary() {
  const int unnamed = std::exchange(fd_, -1);
  struct Closer {
    fs::FileOps* files;
    int fd;
    ~Closer() { files->close(fd); }  // the unnamed file vanishes with it
  } closer{files_, unnamed};
  open_named();
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(unnamed, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError::from_errno(fmt::format("Cannot write {}", temp_.string()));
    if (n == 0) break;
    write(std::string_view(buf, static_cast<size_t>(n)));
    at += n;
  }
}

AtomicWrite::AtomicWrite(AtomicWrite&& other) noexcept
    : files_(other.files_),
      dest_(std::move(other.dest_)),
      temp_(std::move(other.temp_)),
      overwrite_(other.overwrite_),
      fd_(std::exchange(other.fd_, -1)),
      committed_(std::exchange(other.committed_, true)),
      final_etag_(std::move(other.final_etag_)) {}

AtomicWrite::~AtomicWrite() {
  if (!committed_) discard();
}

void AtomicWrite::discard() noexcept {
  if (fd_ >= 0) files_->close(std::exchange(fd_, -1));
  if (!temp_.empty()) files_->unlink(temp_.c_str());
  committed_ = true;  // nothing left to clean up
}

void AtomicWrite::write(std::string_view data) {
  if (fd_ < 0) throw InternalError("AtomicWrite::write after commit");
  while (!data.empty()) {
    ssize_t w = files_->write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      throw SystemError::from_errno(
          fmt::format("Cannot write {}", (temp_.empty() ? dest_ : temp_).string()));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
}

std::string AtomicWrite::etag() const {
  if (fd_ >= 0) return etag_of_open(*files_, fd_, temp_.empty() ? dest_ : temp_);
  if (!final_etag_.empty()) return final_etag_;
  throw InternalError("AtomicWrite::etag of a discarded write");
}

void AtomicWrite::commit() {
  if (committed_) throw InternalError("AtomicWrite::commit called twice");
  try {
    if (temp_.empty()) {
      if (link_unnamed()) {
        std::string etag = etag_of_open(*files_, fd_, dest_);
        if (files_->close(std::exchange(fd_, -1)) != 0) {
          // What was written may not be whole: the name goes again.
          const int err = errno;
          files_->unlink(dest_.c_str());
          errno = err;
          throw SystemError::from_errno(fmt::format("Cannot write {}", dest_.string()));
        }
        final_etag_ = std::move(etag);
        committed_ = true;
        return;
      }
      name_temporary();
    }
    std::string etag = etag_of_open(*files_, fd_, temp_);
    int fd = std::exchange(fd_, -1);
    if (files_->close(fd) != 0)
      throw SystemError::from_errno(fmt::format("Cannot write {}", temp_.string()));
    if (overwrite_) {
      if (files_->rename(temp_.c_str(), dest_.c_str()) != 0)
        throw SystemError::from_errno(fmt::format("Cannot replace {}", dest_.string()));
    } else if (files_->renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, dest_.c_str(),
                                   RENAME_NOREPLACE) != 0) {
      // One directory change instead of two; a file system without the
      // flag gets a hard link and the removal of the temporary name.
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        throw SystemError::from_errno(fmt::format("Cannot create {}", dest_.string()));
      if (files_->link(temp_.c_str(), dest_.c_str()) != 0)
        throw SystemError::from_errno(fmt::format("Cannot create {}", dest_.string()));
      if (files_->unlink(temp_.c_str()) != 0) {
        // dest is complete and in place; only a stray name remains.
        log::get("kithsail.utils")
            ->warn("Cannot remove temporary file {}: {}", temp_.string(), std::strerror(errno));
      }
    }
    final_etag_ = std::move(etag);
    committed_ = true;
  } catch (...) {
    discard();
    throw;
  }
}

std::string atomic_write(fs::FileOps& files, const std::filesystem::path& dest,
                         std::string_view content, bool overwrite) {
  AtomicWrite w(files, dest, overwrite, AtomicWrite::Temp::unnamed);
  w.write(content);
  w.commit();
  return w.etag();
}

}  // namespace kithsail
