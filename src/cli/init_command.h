// The `init` command: the questions and checks of jobs/setup/init.h, then the
// first `discover` and `sync` of the new pairs in the same run, on the
// command's one event loop and with the values init fetched, and how to
// keep them in sync from then on. Runs without a loaded configuration.
#pragma once

#include <optional>
#include <string>

#include "config/context.h"

namespace kithsail::cli {

using namespace kithsail::config;

struct InitArgs {
  std::optional<std::string> url;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> password_command;
  std::optional<std::string> local;
  bool yes = false;
  bool append = false;
  bool google = false;
};

// Asks only when standard input is a terminal and --yes is not given;
// otherwise takes the options and defaults and runs discover and sync
// without asking. The configuration goes where ctx.config_file (the -c
// value) or the usual search names it.
void init_command(AppContext& ctx, const InitArgs& args);

}  // namespace kithsail::cli
