// A TCP proxy on loopback that breaks connections on purpose, for tests of
// what a flaky network does to a sync: it forwards the bytes between a
// client and a server on another loopback port and, where its policy says
// so, cuts a connection after a number of bytes in one direction (by FIN or
// by RST) or holds the server's answer back for a while. Seeded policies
// make every run cut at the same places. It can also show the server's
// etags as small per-href counters, so that an etag comes back at an href
// where the item was deleted and created anew.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kithsail::testing {

class FaultProxy {
 public:
  // What happens to one connection once armed.
  struct Fault {
    enum class Direction { up, down };  // up: client to server; down: server to client
    Direction direction = Direction::down;
    // Bytes still forwarded in `direction` before the connection is cut.
    std::size_t after_bytes = 0;
    // Cut with a reset (RST) instead of an orderly close (FIN).
    bool reset = false;
    // How long the server's next bytes are held back before the cut counts.
    std::chrono::milliseconds delay{0};
    // When set, the cut falls inside the exchange that armed the connection,
    // at this share (0 to 1, below 1) of its length, and `after_bytes` is
    // ignored: of the request that armed it (up), or of the answer to it
    // (down; the answer is held until it is complete, so the cut lands
    // before its last byte even where the server closes the connection
    // right after it).
    std::optional<double> share = std::nullopt;
  };
  // Called for every chunk the client sends on a connection that is not
  // armed yet: `connection` counts connections from 0, `first` marks the
  // connection's first chunk. A fault it returns arms the connection from
  // that chunk on (the chunk itself counts towards an upward cut).
  using Policy =
      std::function<std::optional<Fault>(std::size_t connection, bool first, std::string_view chunk)>;

  // Listens on a free loopback port and forwards to 127.0.0.1:`target_port`.
  FaultProxy(std::uint16_t target_port, Policy policy);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path = "/") const;
  // Replaces the policy for the chunks to come.
  void set_policy(Policy policy);
  // Connections cut so far.
  std::size_t cuts() const { return cuts_.load(); }

  // From the next connection on, shows each item's etag as the count of
  // the versions the proxy has seen at its href: "1" for the first, "2"
  // for the next, and so on, in ETag headers and in the getetag of
  // multistatus answers; the If-Match of requests is mapped back to the
  // server's own etag. A deletion through the proxy starts its href's
  // count over, so an item deleted and created anew is "1" again. Answers
  // on such connections are not cut.
  void count_etags();
  // From the next connection on, sends each sync-collection REPORT on to
  // the server as a REPORT of a kind it does not know, so that the server
  // refuses it as one that offers no such report would.
  void refuse_sync_collection();
  // Starts the count of `href` (a path) over, for an item deleted and
  // created anew behind the proxy's back.
  void restart_etags(const std::string& href);

  // Each request (a chunk that starts with a method word) arms its
  // connection with `probability`: it is cut in a random direction, at a
  // random share of that request or of its answer, by FIN or RST at
  // random. So a cut lands in the exchange it was drawn for, whether the
  // server keeps connections alive or closes each after one answer. The
  // same seed and the same requests give the same cuts.
  static Policy random_cuts(std::uint32_t seed, double probability);
  // The answer to every request whose first line starts with `method`
  // followed by a blank is cut before its first byte, after the server has
  // received the whole request (and so has done what it asks).
  static Policy lose_answers_to(std::string method);

 private:
  void run();

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  Policy policy_;
  std::atomic<std::size_t> cuts_{0};
  struct Etags;
  std::unique_ptr<Etags> etags_;  // set by count_etags()
  std::atomic<bool> counting_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kithsail::testing
