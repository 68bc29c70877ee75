// Coroutines parked on file descriptors: pipes and loopback sockets, with the
// loop polling by itself, with an idle connection pool as the reactor, and
// with a transfer running in the pool all the while.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "async/connector.h"
#include "async/gather.h"
#include "async/loop.h"
#include "support/http_server.h"
#include "util/exceptions.h"

namespace kithsail::async {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;

// Owns one descriptor, with -1 for none. Declaring the moves rules out copying, so a descriptor
// has one owner at a time.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    // The member becomes -1 before the system call, so a repeated close, or the destructor after
    // it, does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    // Both ends are non-blocking: a read too early or a write to a full pipe fails with EAGAIN
    // instead of stalling the thread that runs the loop.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw SystemError::from_errno("pipe2");
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
};

// A connected pair of TCP sockets on 127.0.0.1, the accepting side found
// through a readable wait on the listening socket.
Task<std::pair<Fd, Fd>> loopback_pair() {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The coroutines here check with EXPECT because gtest's fatal ASSERT macros contain a plain
  // return, which a coroutine may not have.
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  // The bind asked for port 0, so the port the kernel chose is read back into addr for the connect
  // below.
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int rc = ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len);
  EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
  EXPECT_TRUE(co_await readable(listener.get(), EventLoop::Clock::now() + 10s));
  Fd server(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  EXPECT_GE(server.get(), 0);
  // A non-blocking connect has finished once its socket turns writable, so the client is usable
  // only after this wait.
  EXPECT_TRUE(co_await writable(client.get(), EventLoop::Clock::now() + 10s));
  co_return std::pair<Fd, Fd>(std::move(client), std::move(server));
}

// transfer requires connector, since the fixture's run dereferences the pool to start the
// transfer.
struct Setting {
  const char* name;
  bool connector;  // a connection pool is the loop's reactor
  bool transfer;   // and a transfer runs in it while the test body runs
};

void PrintTo(const Setting& setting, std::ostream* os) { *os << setting.name; }

class Descriptors : public ::testing::TestWithParam<Setting> {
 protected:
  // Runs `body` on the loop in the setting of the test. With a transfer
  // running, the body must end while the transfer is still held back by the
  // server: its descriptors were watched in the pool's own poll.
  void run(Task<void> body) {
    std::optional<Connector> connector;
    if (GetParam().connector) connector.emplace(loop_);
    bool body_ended = false;
    // The coroutine reaches body_ended through this closure, so the closure must stay a local that
    // lives until loop_.run returns. The flag is set only if the body ends without an exception.
    auto watched = [&](Task<void> t) -> Task<void> {
      co_await std::move(t);
      body_ended = true;
    };
    std::vector<Task<void>> tasks;
    tasks.push_back(watched(std::move(body)));
    if (GetParam().transfer) tasks.push_back(transfer(*connector, body_ended));
    loop_.run(gather(std::move(tasks)));
    EXPECT_TRUE(body_ended);
    // Finished, timed-out and cancelled waits alike must leave no descriptor registration and no
    // deadline timer behind.
    EXPECT_FALSE(loop_.has_parked_descriptors());
    EXPECT_EQ(loop_.pending_timers(), 0u);
  }

  Task<void> transfer(Connector& connector, const bool& body_ended) {
    // 400 ms leaves ample room for the test bodies, whose own sleeps and expiring deadlines add up
    // to about 20 ms at most.
    server_.route("/slow", HttpServer::Response(200, "late").held(400ms));
    CURL* easy = curl_easy_init();
    std::string url = server_.url("/slow");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // The unary plus turns the lambda into a plain function pointer, which libcurl expects from
    // this variadic call; without it the closure object would be passed.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    CURLcode code = co_await connector.perform(easy);
    curl_easy_cleanup(easy);
    EXPECT_EQ(code, CURLE_OK);
    // The flag is read through the reference only now, after the transfer. Had the pool's poll
    // left out the descriptors, the body would still be parked and the flag false.
    EXPECT_TRUE(body_ended) << "the descriptors waited for the transfer to end";
  }

  EventLoop loop_;
  HttpServer server_;
};

INSTANTIATE_TEST_SUITE_P(Settings, Descriptors,
                         ::testing::Values(Setting{"plain", false, false}, Setting{"idle_pool", true, false},
                                           Setting{"busy_pool", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Descriptors, ReaderWakesWhenDataArrives) {
  Pipe pipe;
  std::vector<std::string> trace;
  auto reader = [&]() -> Task<void> {
    char buf[8];
    EXPECT_LT(::read(pipe.read.get(), buf, sizeof buf), 0);  // nothing yet
    EXPECT_TRUE(co_await readable(pipe.read.get()));
    ssize_t n = ::read(pipe.read.get(), buf, sizeof buf);
    // n is -1 when the read fails, and the clamp keeps that from turning into a huge length.
    trace.push_back("read " + std::string(buf, n > 0 ? n : 0));
  };
  auto writer = [&]() -> Task<void> {
    co_await sleep_for(10ms);
    trace.push_back("write");
    EXPECT_EQ(::write(pipe.write.get(), "hi", 2), 2);
  };
  auto body = [&]() -> Task<void> {
    std::vector<Task<void>> tasks;
    tasks.push_back(reader());
    tasks.push_back(writer());
    co_await gather(std::move(tasks));
  };
  run(body());
  // The order shows that the reader stayed parked until the write at 10 ms.
  EXPECT_EQ(trace, (std::vector<std::string>{"write", "read hi"}));
}

// End of file shows as readiness even where only a hang-up is reported.
TEST_P(Descriptors, ReaderWakesWhenTheWriterCloses) {
  Pipe pipe;
  auto reader = [&]() -> Task<void> {
    EXPECT_TRUE(co_await readable(pipe.read.get()));
    char buf[8];
    EXPECT_EQ(::read(pipe.read.get(), buf, sizeof buf), 0);
  };
  auto closer = [&]() -> Task<void> {
    co_await sleep_for(10ms);
    // The pipe's only write descriptor goes away here, so the read end reaches end of file without
    // any data.
    pipe.write.close();
  };
  auto body = [&]() -> Task<void> {
    std::vector<Task<void>> tasks;
    tasks.push_back(reader());
    tasks.push_back(closer());
    co_await gather(std::move(tasks));
  };
  run(body());
}

TEST_P(Descriptors, WriterWaitsForRoomInAFullPipe) {
  Pipe pipe;
  std::string chunk(4096, 'x');
  // Linux writes 4096 bytes to a pipe whole or not at all, so this count is exact: a pipe of
  // 65,536 bytes takes 16 chunks before EAGAIN.
  std::size_t filled = 0;
  while (::write(pipe.write.get(), chunk.data(), chunk.size()) > 0) filled += chunk.size();
  ASSERT_EQ(errno, EAGAIN);
  bool drained = false;
  auto writer = [&]() -> Task<void> {
    EXPECT_TRUE(co_await writable(pipe.write.get()));
    EXPECT_TRUE(drained);
    EXPECT_GT(::write(pipe.write.get(), "y", 1), 0);
  };
  auto drainer = [&]() -> Task<void> {
    co_await sleep_for(10ms);
    std::string buf(filled, '\0');
    EXPECT_GT(::read(pipe.read.get(), buf.data(), buf.size()), 0);
    // Nothing suspends between the read and this line, so the writer cannot resume on the loop and
    // still see false.
    drained = true;
  };
  auto body = [&]() -> Task<void> {
    std::vector<Task<void>> tasks;
    tasks.push_back(writer());
    tasks.push_back(drainer());
    co_await gather(std::move(tasks));
  };
  run(body());
}

TEST_P(Descriptors, LoopbackSocketsExchangeData) {
  auto body = [&]() -> Task<void> {
    auto [client, server] = co_await loopback_pair();
    // Nothing has been sent yet, so the 5 ms run out and the answer is false; the same descriptor
    // can be waited on again afterwards.
    EXPECT_FALSE(co_await readable(server.get(), EventLoop::Clock::now() + 5ms));
    EXPECT_EQ(::send(client.get(), "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(co_await readable(server.get()));
    char buf[8];
    EXPECT_EQ(::recv(server.get(), buf, sizeof buf, 0), 4);
    client.close();
    // The peer's close counts as readiness too, and the recv of 0 bytes tells it from data.
    EXPECT_TRUE(co_await readable(server.get()));
    EXPECT_EQ(::recv(server.get(), buf, sizeof buf, 0), 0);
  };
  run(body());
}

TEST_P(Descriptors, DeadlineEndsTheWait) {
  Pipe pipe;
  auto body = [&]() -> Task<void> {
    EXPECT_FALSE(co_await readable(pipe.read.get(), EventLoop::Clock::now() + 20ms));
    // A deadline already passed answers at once, from the descriptor's state.
    EXPECT_FALSE(co_await readable(pipe.read.get(), EventLoop::Clock::now()));
    EXPECT_EQ(::write(pipe.write.get(), "z", 1), 1);
    // This deadline has passed as well, yet the answer is true because a byte is waiting:
    // readiness outranks expiry.
    EXPECT_TRUE(co_await readable(pipe.read.get(), EventLoop::Clock::now()));
  };
  run(body());
}

// As a local of a coroutine, it shows through the count that a suspended frame was destroyed.
struct Counted {
  int* count;
  ~Counted() { ++*count; }
};

TEST_P(Descriptors, CancelledWaiterUnregistersItsDescriptor) {
  Pipe pipe;
  int destroyed = 0;
  bool resumed = false;
  auto parked = [&]() -> Task<void> {
    Counted c{&destroyed};
    // The one-hour deadline cannot expire during the test, so its timer has to go with the
    // cancelled wait; run checks that none is pending.
    co_await readable(pipe.read.get(), EventLoop::Clock::now() + 1h);
    resumed = true;
  };
  auto failer = [&]() -> Task<void> {
    co_await sleep_for(5ms);
    EXPECT_TRUE(loop_.has_parked_descriptors());
    throw InvalidValueError("stop");
  };
  auto body = [&]() -> Task<void> {
    std::vector<Task<void>> tasks;
    tasks.push_back(parked());
    tasks.push_back(failer());
    EXPECT_THROW(co_await gather(std::move(tasks)), InvalidValueError);
    // The descriptor becoming ready now must wake nobody.
    EXPECT_EQ(::write(pipe.write.get(), "z", 1), 1);
    // Gives the loop another turn, in which a leftover registration would show itself by resuming
    // the waiter.
    co_await sleep_for(5ms);
  };
  run(body());
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(resumed);
}

// The call itself throws, with no co_await involved, so a wait can only be created while a loop is
// running.
TEST(DescriptorWait, OutsideALoopFails) { EXPECT_THROW((void)readable(0), InternalError); }

}  // namespace
}  // namespace kithsail::async
