// The environment a run works in: what changes the program's behaviour
// without being its data -- the file operations, the wall clock and the
// settings that exist for tests and measurements only. One is made by main
// (or by a test) and handed down, so that two runs could share a process and
// a test changes what it needs without touching anything process-wide.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/fs_ops.h"

namespace kithsail {

// The settings that exist for tests and measurements only. None is
// documented for users; main reads them once from the process environment.
struct TestSettings {
  // KITHSAIL_HTTP_RETRIES (0 to 10): how often a request is tried again
  // after a failure of the network; none: the request layer's own number.
  std::optional<int> http_retries;
  // KITHSAIL_HTTP_STALL_TIMEOUT (seconds, above 0): how long a transfer
  // may go without a byte before it counts as broken; none: 300.
  std::optional<long> http_stall_timeout;
  // KITHSAIL_CHECKPOINT_MS (0 to 60000): the interval of a long sync's
  // checkpoints; none: the engine's own.
  std::optional<std::chrono::milliseconds> checkpoint_interval;
  // KITHSAIL_DAV_FULL_LISTING=1: DAV storages list in full, never
  // incrementally, so both can be compared in one build.
  bool dav_full_listing = false;
  // KITHSAIL_TEST_DNS_SERVER ("ip:port"): the DNS server asked for the
  // service records of a domain instead of the system's.
  std::optional<std::string> dns_server;
  // KITHSAIL_TEST_WELL_KNOWN_ORIGIN ("domain=origin"): the origin that
  // stands in for https://domain when a server is searched for.
  std::optional<std::string> well_known_origin;
  // KITHSAIL_GOOGLE_{AUTH,TOKEN,CALDAV,CARDDAV}_URL: Google's endpoints.
  std::optional<std::string> google_auth_url;
  std::optional<std::string> google_token_url;
  std::optional<std::string> google_caldav_url;
  std::optional<std::string> google_carddav_url;

  // The settings the process environment gives; a value that is not well
  // formed counts as unset.
  static TestSettings from_process_environment();
};

// Cheap to copy; what it refers to (the file operations) must outlive every
// copy. A default Env makes the system calls, reads the system clock and
// has no test settings.
class Env {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  Env();
  explicit Env(fs::FileOps& files, TestSettings settings = {});

  // The file operations of the local storages and the status files.
  fs::FileOps& files() const { return *files_; }
  const TestSettings& settings() const { return *settings_; }
  // The wall clock: the system's unless with_clock() replaced it.
  std::chrono::system_clock::time_point now() const;

  // A copy that uses `files` / `clock` instead.
  Env with_files(fs::FileOps& files) const;
  Env with_clock(WallClock clock) const;

 private:
  fs::FileOps* files_;
  std::shared_ptr<const TestSettings> settings_;
  WallClock clock_;
};

}  // namespace kithsail
