#include "util/file_etag.h"

#include <fmt/format.h>

#include "util/exceptions.h"
#include "util/fs_ops.h"

namespace kithsail {

std::string format_file_etag(std::int64_t mtime_ns, std::uint64_t inode) {
  const double t = static_cast<double>(mtime_ns);
  // A nanosecond count converted to double is always a whole number, so its
  // fixed-point form is the integer followed by nine zeros; printing the
  // integer is far cheaper than exact decimal formatting of a large double.
  if (t >= 0 && t < 18446744073709551616.0)
    return fmt::format("{}.000000000;{}", static_cast<std::uint64_t>(t), inode);
  return fmt::format("{:.9f};{}", t, inode);
}

std::string get_etag_from_stat(const struct stat& st) {
  std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                    st.st_mtim.tv_nsec;
  return format_file_etag(ns, static_cast<std::uint64_t>(st.st_ino));
}

std::string get_etag_from_file(fs::FileOps& files, const std::filesystem::path& path) {
  struct stat st;
  if (files.stat(path.c_str(), &st) != 0)
    throw SystemError::from_errno(fmt::format("Cannot access {}", path.string()));
  return get_etag_from_stat(st);
}

std::string get_etag_from_fd(fs::FileOps& files, int fd) {
  struct stat st;
  if (files.fstat(fd, &st) != 0)
    throw SystemError::from_errno("Cannot get the status of an open file");
  return get_etag_from_stat(st);
}

}  // namespace kithsail
