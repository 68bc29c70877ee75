// The verdict on an outside program the front end started (a fetch command,
// a merge command): the one failure text for a program that ended badly, so
// that every caller reports it the same way.
#pragma once

#include <string_view>

namespace kithsail::config {

// Returns when `status` (as async::run_process reports it: the exit status, or
// minus the signal number) is 0. Otherwise fails with SystemError
// "Command '{command}' returned non-zero exit status {n}." or
// "Command '{command}' died with signal {n}.".
void check_exit_status(std::string_view command, int status);

}  // namespace kithsail::config
