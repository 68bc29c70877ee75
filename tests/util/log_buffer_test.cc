// Standard error made fully buffered for a run that is not on a terminal:
// the log lines still leave by themselves a moment after they are written,
// all of them and in order, while the process goes on (no flush, no exit).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "util/log.h"

namespace kithsail {
namespace {

TEST(LogBuffer, GatheredLinesLeaveByThemselvesInOrder) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_GE(::dup2(pipe_fds[1], STDERR_FILENO), 0);  // not a terminal: buffered
  ::close(pipe_fds[1]);
  log::buffer_stderr();

  constexpr int kLines = 500;
  std::string expected;
  for (int i = 0; i < kLines; ++i) {
    log::get("kithsail.test")->info("line {}", i);
    expected += "line " + std::to_string(i) + "\n";
  }
  // Read without flushing; the helper must write everything within moments.
  std::string got;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < give_up) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace kithsail
