// The logger tree rooted at "kithsail": one named child per module
// ("kithsail.sync", "kithsail.storage.filesystem", ...), all writing to one
// sink on standard error and all sharing one threshold, set by -v.
//
// Lines are decorated like a careful command-line tool's: info lines plain,
// other levels behind their level word ("warning: ..."), in colour only when
// standard error is a terminal and NO_COLOR is unset or empty. Control
// characters in a message (other than line feed and tab) are written as
// "\xHH" (util/printable.h), so no terminal sequence reaches the screen or
// a log file. On a terminal the status line (util/status_line.h) stays
// below the log lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace kithsail::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of one module, created on first use. `name` is the full dotted
// name, e.g. "kithsail.cli". Returns the same logger for the same name.
Logger get(std::string_view name);

// Makes standard error fully buffered when it is not a terminal, so that the
// lines of a long run leave in a few large writes instead of one write each.
// Nothing waits long: a helper thread writes out what was gathered a tenth
// of a second after the first line of it, flush() writes it at once, and so
// does the end of the process (exit or return from main). Everything written
// to standard error through stdio or std::cerr shares the one buffer, so
// the order of lines holds. On a terminal nothing changes. Call once at
// start-up, before anything is written to standard error.
void buffer_stderr();

// Writes out what standard error has gathered. Needed before another
// program is started on the same standard error, so that its lines come
// after ours.
void flush();

// Sets the threshold of every logger, present and future, and tells the
// status line whether info lines show.
void set_threshold(spdlog::level::level_enum level);
spdlog::level::level_enum threshold();

// Parses a level name in any letter case (critical, error, warning, info,
// debug); nullopt-like false when the name is unknown.
bool parse_level(std::string_view name, spdlog::level::level_enum& out);

// One captured log line, for tests.
struct Record {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
};

// While alive, every log line is also kept in memory (in addition to going
// to standard error unless `quiet`). Not reentrant: one capture at a time.
class Capture {
 public:
  explicit Capture(bool quiet = true);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const std::vector<Record>& records() const;
  // The texts of all lines at `level` or above, in order.
  std::vector<std::string> texts(spdlog::level::level_enum at_least = spdlog::level::trace) const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kithsail::log
