// Readiness announcements: the systemd datagram reaches path and abstract
// sockets exactly as given, an unset NOTIFY_SOCKET sends nothing, an
// unusable one is an error, and the ready descriptor receives "READY=1\n"
// and is closed.
#include "daemon/notify.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/tempdir.h"
#include "util/exceptions.h"

namespace kithsail::daemon {
namespace {

// A datagram socket bound to `address` ("@..." abstract); returns its fd.
int bound_socket(const std::string& address) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, address.data(), address.size());
  if (address[0] == '@') a.sun_path[0] = '\0';
  // The length tells the two kinds of address apart. An abstract name is every byte counted, so
  // "@ab" gives 3 and a further zero byte would make it a different name. A path counts its
  // terminating zero, so "/ab" gives 4.
  socklen_t length = offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '@' ? 0 : 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0) << address;
  return fd;
}

std::string receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A datagram that never comes ends as "<nothing>" after two seconds and fails the comparison
  // instead of hanging the test.
  if (::poll(&p, 1, 2000) != 1) return "<nothing>";
  char buffer[128];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
}

// Sets a variable for the enclosing scope, or unsets it when the value is null. The name is kept
// as a pointer and must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv may invalidate the text that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_.empty() ? ::unsetenv(name_) : ::setenv(name_, old_.c_str(), 1); }

 private:
  const char* name_;
  std::string old_;
};

TEST(NotifySystemd, SendsOneDatagramToPathAndAbstractSockets) {
  testing::TempDir dir;
  for (const std::string& address :
       {(dir / "notify").string(), "@kithsail-notify-test-" + std::to_string(::getpid())}) {
    int fd = bound_socket(address);
    ScopedEnv env("NOTIFY_SOCKET", address.c_str());
    EXPECT_TRUE(notify_systemd("READY=1"));
    EXPECT_EQ(receive(fd), "READY=1") << address;
    ::close(fd);
  }
}

TEST(NotifySystemd, DoesNothingWithoutASocketAndFailsForAnUnusableOne) {
  {
    ScopedEnv env("NOTIFY_SOCKET", nullptr);
    EXPECT_FALSE(notify_systemd("READY=1"));
  }
  {
    ScopedEnv env("NOTIFY_SOCKET", "");
    EXPECT_FALSE(notify_systemd("READY=1"));
  }
  // The first is neither absolute nor marked with "@"; the second is well formed but its directory
  // is missing. Both must throw, not return false as for an unset variable.
  for (const char* bad : {"relative/path", "/nonexistent/dir/notify"}) {
    ScopedEnv env("NOTIFY_SOCKET", bad);
    EXPECT_THROW(notify_systemd("READY=1"), SystemError) << bad;
  }
}

TEST(NotifyReadyFd, WritesReadyAndClosesTheDescriptor) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  notify_ready_fd(p[1]);
  char buffer[32];
  ssize_t n = ::read(p[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "READY=1\n");
  EXPECT_EQ(::read(p[0], buffer, sizeof buffer), 0);  // the writing end is closed
  // The end of file above shows that no writer is left; this shows that the number itself is no
  // longer open. Nothing is opened afterwards, so it is still invalid for the last call.
  EXPECT_EQ(::fcntl(p[1], F_GETFD), -1);
  ::close(p[0]);
  EXPECT_THROW(notify_ready_fd(p[1]), SystemError);  // closed already
}

}  // namespace
}  // namespace kithsail::daemon
