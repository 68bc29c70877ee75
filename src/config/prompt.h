// Questions to the user: yes/no confirmations and requests for values, with
// the always-yes mode that answers all of them at once for unattended runs,
// and the handling of the interrupt key while the program waits for input.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kithsail::config {

// Whether a run should answer every question by itself: `env_value` is
// KITHSAIL_ALWAYS_YES (nullptr when unset, which counts as "1"). True only
// when that value is exactly "1" and some element of `argv` (element zero
// included) is exactly "discover".
bool always_yes_requested(const char* env_value, const std::vector<std::string>& argv);

struct PromptOptions {
  std::optional<std::string> default_value;  // shown unless input is hidden
  bool hide_input = false;                   // no echo on a terminal
};

// Where a run's questions are written and its answers read (standard error
// and standard input in a real run, other streams in tests), and whether
// the run answers every question itself (the always-yes mode). One belongs
// to each run's context; the streams must outlive it.
class Prompts {
 public:
  explicit Prompts(std::FILE* in = stdin, std::FILE* out = stderr);

  // Switches the always-yes mode.
  void set_always_yes(bool on) { always_yes_ = on; }
  bool always_yes() const { return always_yes_; }

  // Asks a yes/no question ("{text} [y/N]: " or "[Y/n]: "); y/yes and n/no
  // in any letter case, an empty answer takes `default_value`, anything else
  // asks again. With `abort`, a "no" throws Abort instead of returning
  // false. In the always-yes mode: true at once, with no output and no
  // input. The end of input throws Abort; the interrupt key throws
  // KeyboardInterrupt.
  bool confirm(std::string_view text, bool default_value = false, bool abort = false) const;

  // Asks for a text ("{text} [{default}]: " or "{text}: "). An empty answer
  // takes the default, or asks again when there is none. In the always-yes
  // mode: the default, else the empty text, with no output and no input.
  // End of input and interrupt as for confirm().
  std::string prompt(std::string_view text, const PromptOptions& options = {}) const;

  // Writes `text` as it is where the questions go, for what a series of
  // questions shows between them (also in the always-yes mode).
  void tell(std::string_view text) const;

  // Asks for a yes/no value. In the always-yes mode: the default when given,
  // else true. Otherwise as confirm() without abort.
  bool prompt_bool(std::string_view text, std::optional<bool> default_value = std::nullopt) const;

 private:
  void write(std::string_view text) const;
  std::string read_answer(bool hidden) const;
  bool ask_yes_no(std::string_view text, std::optional<bool> default_value) const;

  std::FILE* in_;
  std::FILE* out_;
  bool always_yes_ = false;
};

// Makes the interrupt key (SIGINT) end the run with exit status 1: while a
// question waits for its answer, the question throws KeyboardInterrupt; at
// any other moment the process ends at once, writing nothing. Signal
// dispositions are the process's, so this is process-wide.
void install_interrupt_handler();

}  // namespace kithsail::config
