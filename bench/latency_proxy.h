// A TCP proxy on 127.0.0.1 that adds network latency, for benchmarks of
// what a sync costs against a distant server: every byte reaches the other
// side half a round trip after it was sent, and a new connection carries
// data only one round trip after it was opened (the handshake of a real
// network). It relays to one backend port on 127.0.0.1 and runs on a thread
// of its own for as long as the object lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace kithsail::bench {

class LatencyProxy {
 public:
  // Listens on a free loopback port and relays to `backend_port` with the
  // round trip `rtt`. Throws std::runtime_error when it cannot listen.
  LatencyProxy(std::uint16_t backend_port, std::chrono::milliseconds rtt);
  ~LatencyProxy();
  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;

  std::uint16_t port() const;
  // Connections accepted so far.
  int connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kithsail::bench
