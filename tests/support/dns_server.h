// A DNS server for tests: dnsmasq answering from records the test gives it,
// on a free 127.0.0.1 UDP (and TCP) port, with nothing forwarded anywhere.
// It lives as long as its object; point kithsail's service lookup at it
// with KITHSAIL_TEST_DNS_SERVER = address().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace kithsail::testing {

class DnsServer {
 public:
  // An SRV record; an empty `target` is the record that says the service is
  // not offered (target ".").
  struct Srv {
    std::string name;  // "_caldavs._tcp.example.test"
    std::string target;
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
  };
  // A TXT record of one or more strings (none of them holding a comma).
  struct Txt {
    std::string name;
    std::vector<std::string> strings;
  };
  struct Options {
    std::vector<Srv> srv;
    std::vector<Txt> txt;
    // Domain -> IPv4 address: the domain and every name under it have A
    // records with that address.
    std::vector<std::pair<std::string, std::string>> addresses;
    // Domains the server holds itself: names under them that it has no
    // record for are answered "no such name" (NXDOMAIN) at once.
    std::vector<std::string> local_domains = {"test"};
  };

  // Starts dnsmasq and returns once it answers a query. std::runtime_error
  // when dnsmasq is missing (naming the Debian package dnsmasq-base), ends
  // before it answers (quoting its log) or does not answer in time.
  explicit DnsServer(Options options);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}", the value for KITHSAIL_TEST_DNS_SERVER.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What dnsmasq wrote to its standard output and error so far.
  std::string log() const;
  // Stops the server now (SIGTERM, then SIGKILL); later calls do nothing.
  void stop();

 private:
  std::vector<std::string> arguments() const;
  bool launch();
  bool answers() const;

  Options options_;
  std::string program_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kithsail::testing
