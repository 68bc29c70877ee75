// Helpers for tests of the front end: the program's questions answered from
// a fixed text with what they write kept for the test, and the text of the
// failure a step throws.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "config/prompt.h"

namespace kithsail::testing {

// A run's questions (a config::Prompts) reading their answers from the text
// given to answer() (before any, or for the empty text: end of input) and
// writing into asked(). It drives its own Prompts, or the one it is given
// (a test's AppContext::prompts, which must outlive it); answer() keeps the
// always-yes mode as it is.
class ScriptedPrompts {
 public:
  ScriptedPrompts() : ScriptedPrompts(own_) {}
  explicit ScriptedPrompts(config::Prompts& target) : target_(&target) {
    out_ = open_memstream(&out_buf_, &out_size_);
    answer("");
  }
  ~ScriptedPrompts() {
    *target_ = config::Prompts();
    if (in_) std::fclose(in_);
    std::fclose(out_);
    std::free(out_buf_);
  }
  ScriptedPrompts(const ScriptedPrompts&) = delete;
  ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

  // The questions this drives.
  config::Prompts& prompts() { return *target_; }
  const config::Prompts& prompts() const { return *target_; }

  // Later questions read `input` from its start.
  void answer(std::string input) {
    if (in_) std::fclose(in_);
    input_ = std::move(input);
    in_ = input_.empty() ? std::fopen("/dev/null", "r")
                         : fmemopen(input_.data(), input_.size(), "r");
    bool always_yes = target_->always_yes();
    *target_ = config::Prompts(in_, out_);
    target_->set_always_yes(always_yes);
  }
  // Everything the questions wrote so far.
  std::string asked() {
    std::fflush(out_);
    return std::string(out_buf_, out_size_);
  }
  // The answer stream.
  std::FILE* input() const { return in_; }

 private:
  config::Prompts own_;
  config::Prompts* target_;
  std::string input_;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  char* out_buf_ = nullptr;
  size_t out_size_ = 0;
};

// The text of what `f` throws, or "(no failure)" when it returns.
inline std::string failure_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace kithsail::testing
