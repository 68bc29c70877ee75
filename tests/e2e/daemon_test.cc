// `kithsail daemon` and `kithsail check` through the built binary, with
// Radicale and Xandikos started by the fixture: readiness on both channels,
// local changes reaching the server, server changes found by the poll, a
// conflict resolved as the pair says, no echo of the daemon's own writes,
// a server that goes away and comes back, SIGTERM in the middle of a sync,
// SIGHUP adding a pair, and the verdicts of `check`. Intervals, debounces
// and pauses are short, set through the options.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "e2e/workspace.h"
#include "support/servers.h"

namespace kithsail::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  return wait_until(condition, limit, 50ms);
}

// `kithsail -c config daemon {args}` in the background in a workspace, its
// output in "daemon.err", announcing readiness on descriptor 3 (a pipe the
// test reads).
class DaemonProcess {
 public:
  DaemonProcess(const Workspace& w, std::vector<std::string> args, const Env& env = {})
      : w_(w) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"daemon", "--ready-fd", "3"};
    argv.insert(argv.end(), args.begin(), args.end());
    Env all = {{"NOTIFY_SOCKET", std::nullopt}};
    all.insert(all.end(), env.begin(), env.end());
    RunOptions options = w.options_for(argv, all);
    options.fds = {{3, ready[1]}};
    run_ = std::make_unique<BackgroundRun>(options, w.path("daemon.err").string());
    ::close(ready[1]);
    ready_fd_ = ready[0];
  }
  ~DaemonProcess() {
    if (ready_fd_ >= 0) ::close(ready_fd_);
  }

  // What arrived on the readiness descriptor until it was closed (or the
  // limit passed).
  std::string ready_text(std::chrono::milliseconds limit = 60s) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{ready_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[64];
      ssize_t n = ::read(ready_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  bool ready() { return ready_text() == "READY=1\n"; }

  void signal(int signo) const { run_->signal(signo); }
  // The exit status (128 + signal number), or -1 when it did not end within
  // `limit` (it is then killed).
  int wait(std::chrono::milliseconds limit = 10s) { return run_->wait(limit); }
  std::string errors() const { return w_.exists("daemon.err") ? w_.read("daemon.err") : ""; }

 private:
  const Workspace& w_;
  std::unique_ptr<BackgroundRun> run_;
  int ready_fd_ = -1;
};

std::string read_or_empty(const Workspace& w, const std::string& rel) {
  return w.exists(rel) ? w.read(rel) : "";
}

std::string filesystem_storage(const std::string& name, const std::string& path) {
  return "[storage " + name + "]\ntype = \"filesystem\"\npath = \"" + path +
         "\"\nfileext = \".ics\"\n\n";
}

std::string local_pair(const std::string& name, const std::string& options = "") {
  return filesystem_storage(name + "_a", name + "_a") + filesystem_storage(name + "_b", name + "_b") +
         "[pair " + name + "]\na = \"" + name + "_a\"\nb = \"" + name + "_b\"\ncollections = [\"cal\"]\n" +
         options + "\n";
}

// --- without a server --------------------------------------------------------

// A datagram socket bound to `address` (abstract when it begins with "@").
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address) : address_(address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, address.data(), address.size());
    if (address[0] == '@') a.sun_path[0] = '\0';
    socklen_t length = offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '@' ? 0 : 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0)
      throw std::runtime_error("bind " + address);
  }
  ~NotifySocket() { ::close(fd_); }
  // The datagrams received within `limit`, each followed by "|".
  std::string received(std::chrono::milliseconds limit) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[256];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) text += std::string(buffer, static_cast<size_t>(n)) + "|";
    }
    return text;
  }

 private:
  std::string address_;
  int fd_ = -1;
};

TEST(Daemon, AnnouncesReadinessOnBothChannelsAfterTheFirstSyncAndStopsOnSigterm) {
  for (bool abstract : {true, false}) {
    SCOPED_TRACE(abstract ? "abstract address" : "path");
    Workspace w;
    w.configure(local_pair("bob"));
    w.write("bob_a/cal/one.ics", event_item("one", "One"));
    ASSERT_EQ(w.run({"discover"}).status, 0);
    const std::string address =
        abstract ? "@kithsail-test-" + std::to_string(::getpid()) : w.path("notify").string();
    NotifySocket socket(address);
    DaemonProcess daemon(w, {"--debounce", "0.1"}, {{"NOTIFY_SOCKET", address}});
    ASSERT_TRUE(daemon.ready()) << daemon.errors();
    // Ready only once the first sync has copied the item.
    EXPECT_EQ(w.uids("bob_b/cal"), std::vector<std::string>{"one"});
    EXPECT_EQ(socket.received(500ms), "READY=1|");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(2500ms), 0) << daemon.errors();
    EXPECT_EQ(socket.received(200ms), "STOPPING=1|");
  }
}

TEST(Daemon, SigtermDuringASyncEndsCleanlyAndTheNextSyncHasNothingToDo) {
  Workspace w;
  w.configure(local_pair("bob"));
  w.mkdir("bob_b/cal");
  for (int i = 0; i < 200; ++i)
    w.write("bob_a/cal/e" + std::to_string(i) + ".ics", event_item("e" + std::to_string(i), "x"));
  ASSERT_EQ(w.run({"discover"}).status, 0);
  DaemonProcess daemon(w, {});
  ASSERT_TRUE(wait_for([&] { return contains(daemon.errors(), "Syncing bob/cal"); }, 30s));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(2500ms), 0) << daemon.errors();
  const std::regex item(R"(e[0-9]+\.ics)");
  for (const char* side : {"bob_a/cal", "bob_b/cal"})
    for (const auto& [name, text] : w.files(side))
      EXPECT_TRUE(std::regex_match(name, item)) << side << "/" << name;
  RunResult next = w.run({"sync"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(contains(next.err, "Copying")) << next.err;
  EXPECT_EQ(w.uids("bob_b/cal").size(), 200u);
}

TEST(Daemon, SighupStartsFollowingANewPair) {
  Workspace w;
  w.configure(local_pair("bob"));
  ASSERT_EQ(w.run({"discover"}).status, 0);
  DaemonProcess daemon(w, {"--debounce", "0.1"});
  ASSERT_TRUE(daemon.ready()) << daemon.errors();
  w.configure(local_pair("bob") + local_pair("eve"));
  w.write("eve_a/cal/first.ics", event_item("first", "Before the reload"));
  ASSERT_EQ(w.run({"discover", "eve"}).status, 0);
  daemon.signal(SIGHUP);
  // The new pair is synced once, then watched.
  EXPECT_TRUE(wait_for([&] { return w.uids("eve_b/cal").size() == 1; }, 10s)) << daemon.errors();
  w.write("eve_a/cal/second.ics", event_item("second", "After the reload"));
  EXPECT_TRUE(wait_for([&] { return w.uids("eve_b/cal").size() == 2; }, 10s)) << daemon.errors();
  // The old pair is still watched.
  w.write("bob_a/cal/b.ics", event_item("b", "Bob"));
  EXPECT_TRUE(wait_for([&] { return w.uids("bob_b/cal").size() == 1; }, 10s)) << daemon.errors();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

// A conflict left to a person is reported once and is no failure to retry:
// other changes still sync at once, and `resolve` settles it while the
// daemon runs.
TEST(Daemon, AConflictIsReportedOnceAndNotRetried) {
  Workspace w;
  w.configure(local_pair("bob"));
  w.write("bob_a/cal/both.ics", event_item("both", "Original"));
  ASSERT_EQ(w.run({"discover"}).status, 0);
  ASSERT_EQ(w.run({"sync"}).status, 0);
  DaemonProcess daemon(w, {"--debounce", "0.1", "--retry-pause", "0.2"});
  ASSERT_TRUE(daemon.ready()) << daemon.errors();
  w.write("bob_a/cal/both.ics", event_item("both", "Side a"));
  w.write("bob_b/cal/both.ics", event_item("both", "Side b"));
  ASSERT_TRUE(wait_for([&] { return contains(daemon.errors(), "One item changed on both sides"); },
                       10s))
      << daemon.errors();
  // Time for retries, were there any; then another change still syncs.
  std::this_thread::sleep_for(1500ms);
  w.write("bob_a/cal/other.ics", event_item("other", "Other"));
  EXPECT_TRUE(wait_for([&] { return w.exists("bob_b/cal/other.ics"); }, 10s)) << daemon.errors();
  RunResult settled = w.run({"resolve", "--take", "b"});
  EXPECT_EQ(settled.status, 0) << settled.out << settled.err;
  std::this_thread::sleep_for(1000ms);
  const std::string log = daemon.errors();
  EXPECT_EQ(count_of(log, "One item changed on both sides"), 1u) << log;
  EXPECT_FALSE(contains(log, "trying again")) << log;
  EXPECT_LE(count_of(log, "conflict waiting"), 1u) << log;
  EXPECT_EQ(title_of(w.read("bob_a/cal/both.ics")), "Side b");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << log;
  RunResult next = w.run({"sync"});
  EXPECT_EQ(next.status, 0) << next.err;
}

// --- against a server -----------------------------------------------------

struct ServerKind {
  std::string name;
  std::function<std::unique_ptr<ServerProcess>()> start;
  std::string home;  // the calendar home set
  std::function<int(const ServerProcess&)> requests;
};

void PrintTo(const ServerKind& kind, std::ostream* os) { *os << kind.name; }

const ServerKind kRadicale{"Radicale", [] { return std::make_unique<Radicale>(); }, "/user/",
                           [](const ServerProcess& s) {
                             return dynamic_cast<const Radicale&>(s).request_count();
                           }};
const ServerKind kXandikos{"Xandikos", [] { return std::make_unique<Xandikos>(); },
                           std::string(Xandikos::calendar_home_path),
                           [](const ServerProcess& s) {
                             return dynamic_cast<const Xandikos&>(s).request_count();
                           }};

class DaemonWithServer : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_ = GetParam().start();
    configure();
    ASSERT_EQ(w_.run({"discover"}).status, 0);
  }

  // Pair bob between the directory "a" and the calendar "cal" on the server.
  void configure(const std::string& pair_options = "") const {
    w_.configure(filesystem_storage("bob_a", "a") + "[storage bob_b]\ntype = \"caldav\"\nurl = \"" +
                 server_->url(GetParam().home) +
                 "\"\nusername = \"user\"\npassword = \"pw\"\n\n[pair bob]\na = \"bob_a\"\nb = "
                 "\"bob_b\"\ncollections = [\"cal\"]\n" +
                 pair_options + "\n");
  }
  std::string item_url(const std::string& uid) const {
    return server_->url(GetParam().home + "cal/" + uid + ".ics");
  }
  CurlResult request(const std::string& method, const std::string& url,
                     const std::string& body = "") const {
    std::vector<std::string> args = {"--basic", "-u", "user:pw", "-X", method};
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: text/calendar", "--data-binary", body});
    args.push_back(url);
    return curl(args);
  }
  // The item's text on the server, "" when it is not there.
  std::string on_server(const std::string& uid) const {
    CurlResult r = request("GET", item_url(uid));
    return r.status == 200 ? r.body : "";
  }
  int requests() const { return GetParam().requests(*server_); }

  Workspace w_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_P(DaemonWithServer, LocalAddChangeAndDeleteReachTheServer) {
  // A second item, so that the deletion does not empty the collection
  // (which a sync refuses without --force-delete).
  w_.write("a/cal/stays.ics", event_item("stays", "Stays"));
  ASSERT_EQ(w_.run({"sync"}).status, 0);
  DaemonProcess daemon(w_, {"--interval", "3600", "--debounce", "0.2"});
  ASSERT_TRUE(daemon.ready()) << daemon.errors();
  w_.write("a/cal/local.ics", event_item("local", "Added"));
  EXPECT_TRUE(wait_for([&] { return contains(on_server("local"), "Added"); }, 10s))
      << daemon.errors();
  w_.write("a/cal/local.ics", event_item("local", "Changed"));
  EXPECT_TRUE(wait_for([&] { return contains(on_server("local"), "Changed"); }, 10s))
      << daemon.errors();
  std::filesystem::remove(w_.path("a/cal/local.ics"));
  EXPECT_TRUE(wait_for([&] { return on_server("local").empty(); }, 10s)) << daemon.errors();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.errors();
}

TEST_P(DaemonWithServer, AServerChangeFoundByThePollReachesTheDirectory) {
  DaemonProcess daemon(w_, {"--interval", "1", "--debounce", "0.2"});
  ASSERT_TRUE(daemon.ready()) << daemon.errors();
  ASSERT_EQ(request("PUT", item_url("remote"), event_item("remote", "From the phone")).status / 100,
            2);
  EXPECT_TRUE(wait_for([&] { return contains(read_or_empty(w_, "a/cal/remote.ics"), "From the phone"); },
                       10s))
      << daemon.errors();
  ASSERT_EQ(request("PUT", item_url("remote"), event_item("remote", "Edited on the phone")).status /
                100,
            2);
  EXPECT_TRUE(wait_for(
      [&] { return contains(read_or_empty(w_, "a/cal/remote.ics"), "Edited on the phone"); }, 10s))
      << daemon.errors();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.errors();
}

// Without listing tokens the poll compares the collection's getctag and
// sync-token (one Depth 0 PROPFIND) with the last look.
TEST_P(DaemonWithServer, APollWithoutTokensLooksAtTheCollectionTag) {
  DaemonProcess daemon(w_, {"--interval", "1", "--debounce", "0.2"},
                       {{"KITHSAIL_DAV_FULL_LISTING", "1"}});
  ASSERT_TRUE(daemon.ready()) << daemon.errors();
  std::this_thread::sleep_for(1500ms);  // the first look, which knows nothing yet
  ASSERT_EQ(request("PUT", item_url("tagged"), event_item("tagged", "Seen by the tag")).status / 100,
            2);
  EXPECT_TRUE(wait_for(
      [&] { return contains(read_or_empty(w_, "a/cal/tagged.ics"), "Seen by the tag"); }, 10s))
      << daemon.errors();
  // Quiet again: the looks that follow find nothing and sync nothing.
  std::this_thread::sleep_for(1500ms);
  const size_t syncs = count_of(daemon.errors(), "Syncing bob/cal");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count_of(daemon.errors(), "Syncing bob/cal"), syncs) << daemon.errors();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.errors();
}

TEST_P(DaemonWithServer, AConflictIsResolvedAsThePairSays) {
  configure("conflict_resolution = \"a wins\"\n");
  w_.write("a/cal/both.ics", event_item("both", "Original"));
  ASSERT_EQ(w_.run({"sync"}).status, 0);
  ASSERT_TRUE(contains(on_server("both"), "Original"));
  DaemonProcess daemon(w_, {"--interval", "3600", "--debounce", "1"});
  ASSERT_TRUE(daemon.ready()) << daemon.errors();
  ASSERT_EQ(request("PUT", item_url("both"), event_item("both", "Server side")).status / 100, 2);
  w_.write("a/cal/both.ics", event_item("both", "Local side"));
  EXPECT_TRUE(wait_for([&] { return contains(on_server("both"), "Local side"); }, 10s))
      << daemon.errors();
  EXPECT_TRUE(contains(w_.read("a/cal/both.ics"), "Local side"));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.errors();
}

TEST_P(DaemonWithServer, ItsOwnDownloadsStartNothing) {
  for (int i = 0; i < 50; ++i) {
    std::string uid = "d" + std::to_string(i);
    ASSERT_EQ(request("PUT", item_url(uid), event_item(uid, "Downloaded")).status / 100, 2);
  }
  DaemonProcess daemon(w_, {"--interval", "3600", "--debounce", "0.2"});
  ASSERT_TRUE(daemon.ready()) << daemon.errors();
  ASSERT_EQ(w_.uids("a/cal").size(), 50u);
  auto snapshot = [&] {
    std::map<std::string, std::filesystem::file_time_type> out;
    for (const char* dir : {"a/cal", "status/bob"})
      for (const auto& entry : std::filesystem::directory_iterator(w_.path(dir)))
        out[entry.path().string()] = entry.last_write_time();
    return out;
  };
  std::this_thread::sleep_for(500ms);  // the watch has seen the downloads
  const int before = requests();
  const auto files = snapshot();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(snapshot(), files);
  EXPECT_EQ(count_of(daemon.errors(), "Syncing bob/cal"), 1u) << daemon.errors();
  // The watch does work: a change of the user's is synced.
  w_.write("a/cal/d0.ics", event_item("d0", "Edited"));
  EXPECT_TRUE(wait_for([&] { return contains(on_server("d0"), "Edited"); }, 10s));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.errors();
}

TEST_P(DaemonWithServer, AServerAwayForAWhileIsRetriedQuietlyAndCaughtUpWith) {
  DaemonProcess daemon(w_, {"--interval", "1", "--debounce", "0.2", "--retry-pause", "0.3"});
  ASSERT_TRUE(daemon.ready()) << daemon.errors();
  server_->stop();
  w_.write("a/cal/offline.ics", event_item("offline", "Written while the server was away"));
  std::this_thread::sleep_for(3s);
  server_->restart();
  EXPECT_TRUE(wait_for([&] { return contains(on_server("offline"), "server was away"); }, 20s))
      << daemon.errors();
  // The recovery line comes once the sync has committed.
  EXPECT_TRUE(wait_for([&] { return contains(daemon.errors(), "in sync again"); }, 10s));
  const std::string errors = daemon.errors();
  // One failure line and one recovery line: the attempts after the first
  // failure, and the retries of their requests, log at debug level.
  EXPECT_EQ(count_of(errors, "trying again in"), 1u) << errors;
  EXPECT_LE(count_of(errors, "error: "), 1u) << errors;
  EXPECT_LE(count_of(errors, "Trying "), 2u) << errors;
  EXPECT_EQ(count_of(errors, "in sync again"), 1u) << errors;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << errors;
}

INSTANTIATE_TEST_SUITE_P(Servers, DaemonWithServer, ::testing::Values(kRadicale, kXandikos),
                         [](const auto& info) { return info.param.name; });

// --- check ----------------------------------------------------------------

TEST(Check, SaysForEachStorageWhetherItIsUsable) {
  Radicale::Options options;
  options.auth = Radicale::Auth::htpasswd;
  Radicale radicale(options);
  ApacheDigestProxy tls(ApacheDigestProxy::Options{.tls = true});
  Workspace w;
  w.mkdir("here");
  auto caldav = [](const std::string& name, const std::string& url, const std::string& password) {
    return "[storage " + name + "]\ntype = \"caldav\"\nurl = \"" + url +
           "\"\nusername = \"user\"\npassword = \"" + password + "\"\n\n";
  };
  auto pair = [](const std::string& name, const std::string& a, const std::string& b) {
    return "[pair " + name + "]\na = \"" + a + "\"\nb = \"" + b + "\"\ncollections = null\n\n";
  };
  w.configure(filesystem_storage("here", "here") + filesystem_storage("missing", "missing") +
              caldav("good", radicale.user_url(), "pw") +
              caldav("wrong", radicale.user_url(), "not the password") +
              caldav("untrusted", tls.user_url(), "pw") + pair("p1", "here", "good") +
              pair("p2", "missing", "wrong") + pair("p3", "here", "untrusted"));
  const int before = radicale.request_count();
  RunResult good = w.run({"check", "p1"});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_TRUE(contains(good.out, "here: usable:")) << good.out;
  EXPECT_TRUE(contains(good.out, "good: usable:")) << good.out;
  EXPECT_TRUE(contains(good.out, "credentials accepted")) << good.out;
  EXPECT_TRUE(contains(good.out, "calendar-access")) << good.out;
  EXPECT_EQ(radicale.request_count() - before, 1);

  RunResult bad = w.run({"check", "p2", "p3"});
  EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
  EXPECT_TRUE(contains(bad.out, "missing: NOT USABLE:")) << bad.out;
  EXPECT_TRUE(contains(bad.out, "does not exist")) << bad.out;
  EXPECT_TRUE(contains(bad.out, "wrong: NOT USABLE: the server refuses the credentials")) << bad.out;
  EXPECT_TRUE(contains(bad.out, "untrusted: NOT USABLE:")) << bad.out;
  EXPECT_TRUE(contains(bad.out, "here: usable:")) << bad.out;
  // Nothing written: no status directory, no collection created.
  EXPECT_FALSE(w.exists("status"));
  EXPECT_FALSE(w.exists("missing"));
}

}  // namespace
}  // namespace kithsail::testing
