#include "config/prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "async/signals.h"
#include "util/exceptions.h"
#include "util/status_line.h"

namespace kithsail::config {
namespace {

// The interrupt key is the process's: while any question waits for its
// answer, the key makes that read fail instead of ending the process.
volatile sig_atomic_t g_waiting_for_answer = 0;
volatile sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) {
  if (g_waiting_for_answer) {
    g_interrupted = 1;  // the pending read fails with EINTR
    return;
  }
  _exit(1);
}

void write(std::FILE* out, std::string_view text) {
  if (out == stderr) status_line::before_output();  // a question starts at the left edge
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Turns the terminal's echo off for its lifetime (no-op when the input is
// not a terminal).
class NoEcho {
 public:
  NoEcho(bool active, std::FILE* in, std::FILE* out) : out_(out) {
    int fd = fileno(in);
    if (!active || fd < 0 || !isatty(fd) || tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    fd_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0 ? fd : -1;
  }
  ~NoEcho() {
    if (fd_ < 0) return;
    tcsetattr(fd_, TCSAFLUSH, &saved_);
    write(out_, "\n");  // the newline the user typed was not echoed
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  std::FILE* out_;
  termios saved_{};
  int fd_ = -1;
};

// One line of input without its line end. Abort at the end of input,
// KeyboardInterrupt when the interrupt key was pressed meanwhile.
std::string read_answer(std::FILE* in, std::FILE* out, bool hidden) {
  NoEcho no_echo(hidden, in, out);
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
    int c = std::fgetc(in);
    if (c == EOF) {
      bool interrupted = g_interrupted || (std::ferror(in) && errno == EINTR);
      std::clearerr(in);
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

}  // namespace

bool always_yes_requested(const char* env_value, const std::vector<std::string>& argv) {
  if (std::string_view(env_value ? env_value : "1") != "1") return false;
  for (const auto& arg : argv)
    if (arg == "discover") return true;
  return false;
}

Prompts::Prompts(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

void Prompts::write(std::string_view text) const { config::write(out_, text); }

std::string Prompts::read_answer(bool hidden) const {
  return config::read_answer(in_, out_, hidden);
}

bool Prompts::ask_yes_no(std::string_view text, std::optional<bool> default_value) const {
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

bool Prompts::confirm(std::string_view text, bool default_value, bool abort) const {
  if (always_yes_) return true;
  bool yes = ask_yes_no(text, default_value);
  if (!yes && abort) throw Abort();
  return yes;
}

std::string Prompts::prompt(std::string_view text, const PromptOptions& options) const {
  if (always_yes_) return options.default_value.value_or("");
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

void Prompts::tell(std::string_view text) const { write(text); }

bool Prompts::prompt_bool(std::string_view text, std::optional<bool> default_value) const {
  if (always_yes_) return default_value.value_or(true);
  return ask_yes_no(text, default_value);
}

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting read must return
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace kithsail::config
