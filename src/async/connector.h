// The command's HTTP connection pool: one curl multi handle shared by every
// transfer of the command. It keeps at most `max_host_connections`
// connections open to any one host, queues the transfers beyond that, and
// reuses idle connections across transfers. New connections are opened
// gradually, so that a burst of requests does not overflow a small server's
// queue of waiting connections (dropped connection attempts are retried by
// the kernel only after a second): at first at most
// INITIAL_HOST_CONNECTIONS per host, one more for every transfer that
// succeeds, up to the limit. A transfer whose new connection took
// SLOW_CONNECT_US or longer to open (the sign of a dropped attempt) sets the
// limit back to the initial one, from where it grows again; so a server
// that closes every connection after its answer (each transfer opens one)
// gets as many connections at once as it accepts promptly, not one or two.
// It is also the event loop's
// reactor: a coroutine awaiting a transfer is parked here and resumed by the
// loop when the transfer ends; its one poll also covers the descriptors that
// coroutines of the loop are parked on.
//
// Cancellation: destroying a coroutine parked on a transfer removes the
// transfer from the pool (closing its connection when it was half done), so
// a cancelled task holds no connection and is never resumed.
#pragma once

#include <coroutine>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <curl/curl.h>

#include "async/loop.h"

namespace kithsail::async {

class Connector final : public EventLoop::Reactor {
 public:
  static constexpr long DEFAULT_MAX_HOST_CONNECTIONS = 16;
  static constexpr long INITIAL_HOST_CONNECTIONS = 4;
  static constexpr curl_off_t SLOW_CONNECT_US = 900'000;

  // Creates the pool and installs it as `loop`'s reactor. `loop` must
  // outlive the connector. curl itself is started by the first transfer, so
  // that a run without one never loads it (see util/lazy_library.h).
  explicit Connector(EventLoop& loop, long max_host_connections = DEFAULT_MAX_HOST_CONNECTIONS);
  // Closes the pool (see close()) and uninstalls it from the loop.
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  class Transfer;
  // Awaitable: `CURLcode rc = co_await connector.perform(easy);` runs the
  // transfer that `easy` describes and yields curl's result for it. The
  // caller owns `easy`: it sets every option before, reads the results
  // after, and keeps the handle alive until the co_await has ended or the
  // awaiting coroutine is destroyed. One transfer per handle at a time.
  // Awaiting it on a closed pool fails with InternalError.
  Transfer perform(CURL* easy) noexcept;

  // Ends the pool: its connections are closed, transfers still in progress
  // are removed and their coroutines resumed with InternalError "connection
  // pool closed". Idempotent; afterwards every perform() fails that way.
  void close() noexcept;
  bool closed() const noexcept { return closed_; }

  // Transfers in the pool that have not ended.
  std::size_t transfers() const noexcept { return active_.size(); }

  // What the clients of the pool learnt about the servers behind it and
  // keep for the pool's life (a run, or a daemon's process), whatever
  // objects they build in between: notes by a key of their choosing.
  void note(std::string key) { notes_.insert(std::move(key)); }
  bool noted(const std::string& key) const { return notes_.count(key) > 0; }

  // The reactor: drives the transfers, scheduling the coroutines of those
  // that ended, and the loop's parked descriptors while transfers run.
  // Fails with InternalError when curl's multi interface fails.
  bool wait(std::optional<EventLoop::Clock::duration> timeout) override;

 private:
  friend class Transfer;
  // Starts curl and its multi handle, at the first transfer.
  void open();
  void add(Transfer& transfer);
  void remove(Transfer& transfer) noexcept;
  // Performs pending work and schedules finished transfers; returns whether
  // any transfer ended.
  bool collect();
  // After a successful transfer on `easy`: widens the limit, or narrows it
  // when the transfer's new connection was slow to open.
  void adapt(CURL* easy) noexcept;
  // Allows one more connection per host, up to max_host_connections_.
  void widen() noexcept;
  // Back to the initial limit.
  void narrow() noexcept;

  EventLoop& loop_;
  CURLM* multi_ = nullptr;  // null until the first transfer and after close()
  bool closed_ = false;
  long max_host_connections_;
  long host_connections_;  // the limit in force now
  std::unordered_map<CURL*, Transfer*> active_;
  std::unordered_set<std::string> notes_;
};

class Connector::Transfer {
 public:
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Removes a transfer still in progress from the pool.
  ~Transfer();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  CURLcode await_resume() const;

 private:
  friend class Connector;
  Transfer(Connector& connector, CURL* easy) noexcept : connector_(connector), easy_(easy) {}

  enum class State { idle, running, ended, closed };
  Connector& connector_;
  CURL* easy_;
  State state_ = State::idle;
  CURLcode result_ = CURLE_OK;
  std::coroutine_handle<> waiter_;
  Wakeup wakeup_;
};

}  // namespace kithsail::async
