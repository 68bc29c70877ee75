// Shared pieces of the fuzzing harnesses: which failures count as a parser
// keeping its contract, and quiet logging. A harness lets every other
// exception escape, so it ends the run and is reported as a finding.
#pragma once

#include <string_view>
#include <utility>

#include <spdlog/common.h>

#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::fuzz {

// Runs `body`, swallowing the failures a parser announces for bad input:
// the error tree's Error (UserError, InvalidResponse, ...),
// InvalidValueError, LookupFailure and ArgumentError. InternalError, a JSON
// library exception, std::bad_alloc and the like propagate.
template <typename Body>
void allow_declared_failures(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const Error&) {
  } catch (const InvalidValueError&) {
  } catch (const LookupFailure&) {
  } catch (const ArgumentError&) {
  }
}

// While alive, log lines of every level are built (so their formatting runs
// on the hostile text too) and kept in memory instead of being printed.
class QuietLogs {
 public:
  QuietLogs() { log::set_threshold(spdlog::level::trace); }

 private:
  log::Capture capture_{true};
};

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kithsail::fuzz
