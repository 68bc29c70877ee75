// The status line: one line at the bottom of a terminal that shows how far
// the running collections are, redrawn in place while log lines scroll above
// it (the log's sink clears it before each line and draws it again after).
// It exists only when standard error is a terminal, the log shows info lines
// (set_info_lines_shown), and KITHSAIL_NO_PROGRESS is unset or empty;
// otherwise every call here does nothing and the output is exactly what it
// would be without.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kithsail::status_line {

// The name of the environment variable that switches the line off.
inline constexpr const char* NO_PROGRESS_ENV = "KITHSAIL_NO_PROGRESS";

// Records that the collection `name` has done `done` of `total` actions and
// redraws the line, at most a few times a second (the last state is drawn
// when the next log line or end comes).
void update(std::string_view name, std::size_t done, std::size_t total);

// The collection `name` is finished: it leaves the line, and with the last
// one the line is cleared from the screen.
void finish(std::string_view name);

// Whether the log shows info lines; log::set_threshold says so at every
// change. Until then they count as shown, as the log's first threshold is
// info.
void set_info_lines_shown(bool shown);

// For the log's sink: call before writing a line to standard error (clears
// the line if it is drawn) and after (draws it again).
void before_output();
void after_output();

// The text of the line for collections (name, done, total, seconds left or
// a negative number when not known yet), at most `width` columns: for
// example "bob/work 120/3000, 2 min left | bob/home 3/10". Exposed for tests.
struct Entry {
  std::string name;
  std::size_t done;
  std::size_t total;
  double seconds_left;
};
std::string render(const std::vector<Entry>& entries, std::size_t width);

}  // namespace kithsail::status_line
