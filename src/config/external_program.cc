/*
 * Turns the status of a finished program into a plain return for 0 or a SystemError, so that -9
 * reads as signal 9 and 2 as exit status 2.
 */
#include "config/external_program.h"

#include <fmt/format.h>

#include "util/exceptions.h"

namespace kithsail::config {

void check_exit_status(std::string_view command, int status) {
  if (status == 0) return;
  if (status < 0)
    throw SystemError(
        fmt::format("Command {} died with signal {}.", kithsail::quoted(command), -status));
  throw SystemError(fmt::format("Command {} returned non-zero exit status {}.",
                                kithsail::quoted(command), status));
}

}  // namespace kithsail::config
