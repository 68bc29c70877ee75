// Standard output: the channel of results (a dry run's plan, the listing
// of waiting conflicts), as opposed to the log on standard error.
#pragma once

#include <cstdio>
#include <string_view>

namespace kithsail {

// Writes `line` and a line break to standard output and flushes them, so
// that the line shows at once among the log's lines.
inline void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kithsail
