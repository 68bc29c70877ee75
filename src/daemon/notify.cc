/*
 * Tells a supervisor about the process's state through two channels that share nothing: a datagram
 * to a Unix socket, or a line on a descriptor handed in by the caller. Each function closes the
 * descriptor it uses before it reports a failure, carrying the error number across the close.
 */
#include "daemon/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "util/exceptions.h"

namespace kithsail::daemon {

bool notify_systemd(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || !*name) return false;
  const std::string path = name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, so the terminating zero of a file path
  // fits. The empty name was ruled out above, so path[0] exists.
  if (path.size() >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@'))
    throw SystemError("NOTIFY_SOCKET does not name a usable socket: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  // An abstract address starts with a zero byte and is exactly as long as
  // given: no terminating zero belongs to it.
  if (path[0] == '@') address.sun_path[0] = '\0';
  // "/run/x" counts 7 bytes after the offset, its zero included; "@abc" counts 4.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                            (path[0] == '@' ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SystemError::from_errno("Cannot open a socket to notify systemd");
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), length);
  // close() may overwrite errno, so the result of sendto is kept first.
  int err = errno;
  ::close(fd);
  if (sent < 0) {
    errno = err;
    throw SystemError::from_errno("Cannot notify systemd through " + path);
  }
  return true;
}

void notify_ready_fd(int fd) {
  static constexpr char kReady[] = "READY=1\n";
  size_t done = 0;
  int err = 0;
  while (done < sizeof kReady - 1) {
    ssize_t n = ::write(fd, kReady + done, sizeof kReady - 1 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno; EIO makes it count as a failure below.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err) {
    errno = err;
    throw SystemError::from_errno("Cannot announce readiness on descriptor " + std::to_string(fd));
  }
}

}  // namespace kithsail::daemon
