#include "util/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "util/printable.h"

namespace kithsail::status_line {
namespace {

using Clock = std::chrono::steady_clock;

// At most this many redraws a second for progress alone.
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

struct Running {
  std::string name;
  std::size_t done = 0;
  std::size_t total = 0;
  Clock::time_point started;  // when the first update came
};

struct State {
  std::vector<Running> running;  // in order of their first update
  bool drawn = false;            // the line is on the screen now
  Clock::time_point last_draw{};
  // Whether the log shows info lines (set_info_lines_shown); the log's
  // threshold starts at info.
  std::atomic<bool> info_lines_shown{true};
};

State& state() {
  static State* s = new State;  // never destroyed: the sink may use it until exit
  return *s;
}

// Whether the line exists at all; decided on first use, after the command
// line has set the log threshold.
bool enabled() {
  static const bool on = [] {
    const char* off = std::getenv(NO_PROGRESS_ENV);
    if (off && *off) return false;
    const char* term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return false;
    return isatty(STDERR_FILENO) == 1;
  }();
  return on && state().info_lines_shown;
}

std::size_t terminal_width() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void write(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

void clear() {
  State& s = state();
  if (!s.drawn) return;
  write("\r\033[K");
  s.drawn = false;
}

void draw() {
  State& s = state();
  if (s.running.empty()) {
    clear();
    return;
  }
  const Clock::time_point now = Clock::now();
  std::vector<Entry> entries;
  for (const Running& r : s.running) {
    double elapsed = std::chrono::duration<double>(now - r.started).count();
    double left = -1;
    if (r.done > 0 && elapsed >= 1) left = elapsed / double(r.done) * double(r.total - r.done);
    entries.push_back({r.name, r.done, r.total, left});
  }
  // One column less than the terminal, so the cursor never wraps.
  std::string line = "\r";
  line += render(entries, terminal_width() - 1);
  line += "\033[K";
  write(line);
  s.drawn = true;
  s.last_draw = now;
}

std::string duration_text(double seconds) {
  auto s = static_cast<long long>(seconds + 0.5);
  if (s < 60) return fmt::format("{} s left", std::max(s, 1LL));
  if (s < 3600) return fmt::format("{} min left", (s + 30) / 60);
  return fmt::format("{} h {} min left", s / 3600, (s % 3600) / 60);
}

}  // namespace

std::string render(const std::vector<Entry>& entries, std::size_t width) {
  std::string out;
  for (const Entry& e : entries) {
    std::string part = fmt::format("{} {}/{}", e.name, e.done, e.total);
    if (e.seconds_left >= 0 && e.done < e.total) part += ", " + duration_text(e.seconds_left);
    if (!out.empty()) out += " | ";
    out += part;
  }
  // Only the printable form of names reaches the terminal; cut at `width`
  // bytes, never inside a UTF-8 sequence.
  out = printable(out);
  for (char& c : out)
    if (c == '\n' || c == '\t') c = ' ';
  if (out.size() > width) {
    std::size_t cut = width;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

void update(std::string_view name, std::size_t done, std::size_t total) {
  if (!enabled()) return;
  State& s = state();
  Running* r = nullptr;
  for (Running& known : s.running)
    if (known.name == name) r = &known;
  if (!r) {
    s.running.push_back({std::string(name), 0, 0, Clock::now()});
    r = &s.running.back();
  }
  r->done = done;
  r->total = total;
  if (!s.drawn || Clock::now() - s.last_draw >= kRedrawInterval) draw();
}

void finish(std::string_view name) {
  State& s = state();
  std::erase_if(s.running, [&](const Running& r) { return r.name == name; });
  if (s.drawn) draw();
}

void set_info_lines_shown(bool shown) { state().info_lines_shown = shown; }

void before_output() { clear(); }

void after_output() {
  if (!state().running.empty()) draw();
}

}  // namespace kithsail::status_line
