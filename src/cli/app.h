// The command group `kithsail`: its global options, the loading of the
// configuration into the run's AppContext, and the dispatch to one command,
// every handler running inside the error wrapper catch_errors.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/context.h"

namespace kithsail::cli {

using namespace kithsail::config;

// Runs `handler`. If anything escapes it, reports that with
// handle_cli_error() (no status name) and ends the run with exit status 1
// by throwing ExitRequest(1); an ExitRequest from the handler itself passes
// on unchanged.
void catch_errors(const std::function<void()>& handler);

// Runs the command group on `argv` (element zero the program's name) in the
// run's context `ctx` (made by main, or by a test):
// 1. parses the group's options (-c/--config FILE, -v/--verbosity LEVEL,
//    --version, -h/--help) up to the command name; help and version end the
//    run here with status 0, without any configuration;
// 2. unless the command's arguments ask for help, loads the configuration
//    inside catch_errors;
// 3. parses the command's own arguments, then runs the command.
// Returns 0 when the command completed or help/version were shown, and 2
// for a usage error (the parser's message on standard error). Failures of
// the group's handler and of commands end as ExitRequest(1); a failure of
// the expansion of a command's arguments escapes as it is.
int run_app(const std::vector<std::string>& argv, AppContext& ctx);

// `showconfig`: writes {"storages": [each storage section's option map, in
// file order]} to standard output in the indented JSON form, then "\n".
void showconfig(const AppContext& ctx);

}  // namespace kithsail::cli
