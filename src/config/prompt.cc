#include "config/prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "async/signals.h"
#include "util/exceptions.h"
#include "util/status_line.h"

namespace kithsail::cli {
namespace {

bool g_always_yes = false;
std::FILE* g_in = nullptr;
std::FILE* g_out = nullptr;

volatile sig_atomic_t g_waiting_for_answer = 0;
volatile sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) {
  if (g_waiting_for_answer) {
    g_interrupted = 1;  // the pending read fails with EINTR
    return;
  }
  _exit(1);
}

std::FILE* in() { return g_in ? g_in : stdin; }
std::FILE* out() { return g_out ? g_out : stderr; }

void write(std::string_view text) {
  if (out() == stderr) status_line::before_output();  // a question starts at the left edge
  std::fwrite(text.data(), 1, text.size(), out());
  std::fflush(out());
}

// Turns the terminal's echo off for its lifetime (no-op when the input is
// not a terminal).
class NoEcho {
 public:
  explicit NoEcho(bool active) {
    int fd = fileno(in());
    if (!active || fd < 0 || !isatty(fd) || tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    fd_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0 ? fd : -1;
  }
  ~NoEcho() {
    if (fd_ < 0) return;
    tcsetattr(fd_, TCSAFLUSH, &saved_);
    write("\n");  // the newline the user typed was not echoed
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  int fd_ = -1;
};

// One line of input without its line end. Abort at the end of input,
// KeyboardInterrupt when the interrupt key was pressed meanwhile.
std::string read_answer(bool hidden) {
  NoEcho no_echo(hidden);
  std::string line;
  g_interrupted = 0;
  g_waiting_for_answer = 1;
  struct Done {
    ~Done() { g_waiting_for_answer = 0; }
  } done;
  // A command's loop holds the interrupt signals back for itself; the user
  // must still be able to interrupt a question.
  async::InterruptsDelivered interrupts;
  for (;;) {
    if (g_interrupted) throw KeyboardInterrupt();
    int c = std::fgetc(in());
    if (c == EOF) {
      bool interrupted = g_interrupted || (std::ferror(in()) && errno == EINTR);
      std::clearerr(in());
      if (interrupted) throw KeyboardInterrupt();
      if (line.empty()) throw Abort();
      break;
    }
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string trimmed_lower(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Asks until the answer is yes, no, or empty with a default.
bool ask_yes_no(std::string_view text, std::optional<bool> default_value) {
  std::string_view choices = !default_value ? "y/n" : *default_value ? "Y/n" : "y/N";
  for (;;) {
    write(fmt::format("{} [{}]: ", text, choices));
    std::string answer = trimmed_lower(read_answer(false));
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    if (answer.empty() && default_value) return *default_value;
    write("Error: invalid input\n");
  }
}

}  // namespace

bool always_yes_requested(const char* env_value, const std::vector<std::string>& argv) {
  if (std::string_view(env_value ? env_value : "1") != "1") return false;
  for (const auto& arg : argv)
    if (arg == "discover") return true;
  return false;
}

void set_always_yes(bool on) { g_always_yes = on; }
bool always_yes() { return g_always_yes; }

bool confirm(std::string_view text, bool default_value, bool abort) {
  if (g_always_yes) return true;
  bool yes = ask_yes_no(text, default_value);
  if (!yes && abort) throw Abort();
  return yes;
}

std::string prompt(std::string_view text, const PromptOptions& options) {
  if (g_always_yes) return options.default_value.value_or("");
  std::string question = options.default_value && !options.hide_input
                             ? fmt::format("{} [{}]: ", text, *options.default_value)
                             : fmt::format("{}: ", text);
  for (;;) {
    write(question);
    std::string answer = read_answer(options.hide_input);
    if (!answer.empty()) return answer;
    if (options.default_value) return *options.default_value;
  }
}

void tell(std::string_view text) { write(text); }

bool prompt_bool(std::string_view text, std::optional<bool> default_value) {
  if (g_always_yes) return default_value.value_or(true);
  return ask_yes_no(text, default_value);
}

void set_prompt_streams(std::FILE* in, std::FILE* out) {
  g_in = in;
  g_out = out;
}

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting read must return
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace kithsail::cli
