/*
 * Reads a file in chunks through the given FileOps, turning failures into result fields.
 */
#include "util/whole_file.h"

#include <fcntl.h>

#include <cerrno>

#include "util/fs_ops.h"

namespace kithsail {

WholeFile read_whole_file(fs::FileOps& files, const std::string& path) {
  WholeFile out;
  int fd = files.open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  out.opened = true;
  char buf[65536];
  for (;;) {
    ssize_t n = files.read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      // Drops chunks already read, so an error never comes with partial text.
      out.text.clear();
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  // Also reached after a failed read, whose errno is already saved.
  files.close(fd);
  return out;
}

}  // namespace kithsail
