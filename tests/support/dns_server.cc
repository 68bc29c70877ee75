/*
 * Runs dnsmasq as a child process for as long as a DnsServer object lives. The constructor finds
 * the program, picks a port and launches it, trying another port when the launch reports the
 * chosen one as taken. A launch turns the options into command-line arguments, starts the process,
 * then sends it real UDP queries until one is answered. The process and its log share one
 * temporary directory, and the log is both the evidence for why a start failed and the text quoted
 * in exceptions.
 */
#include "support/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/background_process.h"

namespace kithsail::testing {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long dnsmasq may take to answer after it was started, and to end
// after SIGTERM before it is killed.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(10);
// How many ports are tried when the chosen one is taken before dnsmasq binds it.
constexpr int kPortAttempts = 3;

// A query for the A record of "ready.test": any answer at all shows the
// server is listening.
std::string probe_query() {
  std::string q = {'\x4b', '\x53', '\x01', '\x00', '\x00', '\x01', '\x00', '\x00',
                   '\x00', '\x00', '\x00', '\x00'};
  // Each label follows its length: 5 for "ready", 4 for "test". A label starting with a hex digit
  // would be swallowed by the escape before it, so its literal would have to be split.
  q += "\x05ready\x04test";
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end it at once.
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

}  // namespace

DnsServer::DnsServer(Options options) : options_(std::move(options)) {
  program_ = find_in_path("dnsmasq");
  if (program_.empty())
    throw std::runtime_error(
        "a DNS server is needed by this test but the program 'dnsmasq' was not found: install "
        "the Debian package 'dnsmasq-base' (scripts/setup.sh installs it)");
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    port_ = free_loopback_port(SOCK_DGRAM);
    if (launch()) return;
  }
  throw std::runtime_error("dnsmasq could not bind a free port in " +
                           std::to_string(kPortAttempts) + " attempts; its log:\n" + log());
}

DnsServer::~DnsServer() { stop(); }

std::string DnsServer::log() const {
  std::string text;
  // A log that cannot be opened gives an empty string, so the error messages quoting it can still
  // be built.
  if (FILE* f = fopen((dir_ / "dnsmasq.log").c_str(), "rb")) {
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  return text;
}

std::vector<std::string> DnsServer::arguments() const {
  // Staying in the foreground keeps pid_ the server's own process; the machine's configuration,
  // resolvers and hosts file are shut out, so answers come from options_ alone.
  std::vector<std::string> args = {
      "--no-daemon",      "--log-queries",
      "--conf-file=/dev/null",
      "--no-resolv",      "--no-hosts",
      "--port=" + std::to_string(port_),
      "--listen-address=127.0.0.1",
      "--bind-interfaces",
      "--pid-file=" + (dir_ / "dnsmasq.pid").string(),
  };
  if (geteuid() == 0) args.push_back("--user=root");
  for (const auto& domain : options_.local_domains) args.push_back("--local=/" + domain + "/");
  for (const auto& [domain, ip] : options_.addresses)
    args.push_back("--address=/" + domain + "/" + ip);
  for (const Srv& s : options_.srv) {
    std::string arg = "--srv-host=" + s.name;
    // Target "dav.test", port 443 adds ",dav.test,443,0,0"; an empty target leaves just the name.
    if (!s.target.empty())
      arg += "," + s.target + "," + std::to_string(s.port) + "," + std::to_string(s.priority) +
             "," + std::to_string(s.weight);
    args.push_back(arg);
  }
  for (const Txt& t : options_.txt) {
    std::string arg = "--txt-record=" + t.name;
    for (const auto& s : t.strings) arg += "," + s;
    args.push_back(arg);
  }
  return args;
}

bool DnsServer::launch() {
  pid_ = start_background(program_, arguments(), dir_.path().string(),
                          (dir_ / "dnsmasq.log").string());
  int status = 0;
  switch (wait_until_answering(pid_, [this] { return answers(); }, kStartLimit,
                               std::chrono::milliseconds(50), status)) {
    case Startup::answering:
      return true;
    case Startup::ended: {
      // The child is already reaped, so its pid must not be signalled again.
      pid_ = -1;
      std::string text = log();
      if (text.find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("dnsmasq ended with " + describe_status(status) +
                               " before it answered on port " + std::to_string(port_) +
                               "; its log:\n" + text);
    }
    case Startup::silent:
      break;
  }
  // A constructor that throws never reaches the destructor, so the running child has to be ended
  // here.
  stop();
  throw std::runtime_error("dnsmasq did not answer on port " + std::to_string(port_) +
                           "; its log:\n" + log());
}

bool DnsServer::answers() const {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  bool ok = false;
  const std::string query = probe_query();
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size())) {
    pollfd p{fd, POLLIN, 0};
    char reply[512];
    // A reply counts only if it holds at least the 12-byte DNS header and repeats the query's two
    // ID bytes; its result code is ignored.
    ok = poll(&p, 1, 200) == 1 && recv(fd, reply, sizeof reply, 0) >= 12 &&
         reply[0] == query[0] && reply[1] == query[1];
  }
  close(fd);
  return ok;
}

void DnsServer::stop() {
  stop_background(pid_, kStopLimit);
  pid_ = -1;
}

}  // namespace kithsail::testing
