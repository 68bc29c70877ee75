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

// While alive, the questions read their answers from the text given to
// answer() (nothing: end of input) and write into asked(). Its end gives the
// questions the terminal back and turns the always-yes mode off.
class ScriptedPrompts {
 public:
  ScriptedPrompts() { out_ = open_memstream(&out_buf_, &out_size_); }
  ~ScriptedPrompts() {
    config::set_prompt_streams(nullptr, nullptr);
    config::set_always_yes(false);
    if (in_) std::fclose(in_);
    std::fclose(out_);
    std::free(out_buf_);
  }
  ScriptedPrompts(const ScriptedPrompts&) = delete;
  ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

  // Later questions read `input` from its start.
  void answer(std::string input) {
    if (in_) std::fclose(in_);
    input_ = std::move(input);
    in_ = input_.empty() ? std::fopen("/dev/null", "r")
                         : fmemopen(input_.data(), input_.size(), "r");
    config::set_prompt_streams(in_, out_);
  }
  // Everything the questions wrote so far.
  std::string asked() {
    std::fflush(out_);
    return std::string(out_buf_, out_size_);
  }
  // The answer stream (null before answer()).
  std::FILE* input() const { return in_; }

 private:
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
