/*
 * Turns environment variables into checked optional settings and bundles them with the file
 * operations and the clock. Copies of an Env share one constant settings object, so replacing the
 * files or the clock in a copy leaves the source Env unchanged.
 */
#include "util/env.h"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace kithsail {

namespace {

// The variable's value when set and not empty.
std::optional<std::string> text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The variable's value when it is a whole decimal number from `min` to `max`.
std::optional<long> number(const char* name, long min, long max) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  // Rejects text without digits, trailing characters ("5x") and values out of range. A number too
  // large for long is clamped by strtol to the largest long, which lies above each maximum used
  // here, so it is rejected too.
  if (end == value || *end != '\0' || n < min || n > max) return std::nullopt;
  return n;
}

}  // namespace

TestSettings TestSettings::from_process_environment() {
  TestSettings s;
  if (auto n = number("KITHSAIL_HTTP_RETRIES", 0, 10)) s.http_retries = static_cast<int>(*n);
  if (auto n = number("KITHSAIL_HTTP_STALL_TIMEOUT", 1, 1L << 30)) s.http_stall_timeout = *n;
  if (auto n = number("KITHSAIL_CHECKPOINT_MS", 0, 60000))
    s.checkpoint_interval = std::chrono::milliseconds(*n);
  // An unset variable yields nullopt, which differs from "1"; other values such as "true" leave
  // the flag false as well.
  s.dav_full_listing = text("KITHSAIL_DAV_FULL_LISTING") == std::optional<std::string>("1");
  s.dns_server = text("KITHSAIL_TEST_DNS_SERVER");
  s.well_known_origin = text("KITHSAIL_TEST_WELL_KNOWN_ORIGIN");
  s.google_auth_url = text("KITHSAIL_GOOGLE_AUTH_URL");
  s.google_token_url = text("KITHSAIL_GOOGLE_TOKEN_URL");
  s.google_caldav_url = text("KITHSAIL_GOOGLE_CALDAV_URL");
  s.google_carddav_url = text("KITHSAIL_GOOGLE_CARDDAV_URL");
  return s;
}

Env::Env() : Env(fs::system_ops()) {}

Env::Env(fs::FileOps& files, TestSettings settings)
    : files_(&files), settings_(std::make_shared<const TestSettings>(std::move(settings))) {}

std::chrono::system_clock::time_point Env::now() const {
  // An empty clock_ means that no replacement was given.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

Env Env::with_files(fs::FileOps& files) const {
  Env copy = *this;
  copy.files_ = &files;
  return copy;
}

Env Env::with_clock(WallClock clock) const {
  Env copy = *this;
  copy.clock_ = std::move(clock);
  return copy;
}

}  // namespace kithsail
