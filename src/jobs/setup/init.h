// `kithsail init`: from nothing to a configuration that has been shown to
// work. Asks for (or takes) the server's address or the user's e-mail
// address, the user name, how to get the password and where local copies
// go; finds the CalDAV and CardDAV services and tries them with the
// credentials; shows the calendars and address books found and asks which
// to keep; then writes the configuration, never over an existing file.
// With Google, writes the Google storages instead of looking for a server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "async/connector.h"
#include "async/task.h"
#include "config/context.h"

namespace kithsail::jobs::setup {

struct InitOptions {
  std::optional<std::string> address;           // a server's address or an e-mail address
  std::optional<std::string> username;          // default: the e-mail address
  std::optional<std::string> password_command;  // words separated by spaces
  std::optional<std::string> local_dir;         // default ~/.local/share/kithsail
  std::string config_path;                      // where the configuration goes
  // False: ask nothing; what is missing or fails ends the command with
  // UserError instead of a new question.
  bool ask = true;
  bool append = false;  // add the new sections to an existing file
  bool google = false;  // the Google storages instead of a DAV server
};

struct InitResult {
  std::string config_path;         // the file written (or appended to)
  std::vector<std::string> pairs;  // the pairs it received
};

// Runs the questions and checks and writes the configuration, trying the
// server through `connector` (the command's pool, which must outlive the
// task). Nothing is written before the server answered with the
// credentials. Every text shown (on standard output, the questions on the
// prompt layer's stream) is free of the password and of fetched values.
// The output of the password command is kept in the run's fetched values
// (run.fetched_params), so that the first discover and sync of the same
// run do not run it again; a command given again after a refusal runs
// again. Questions go through run.prompts. UserError for what cannot go on
// without a question when `ask` is false. `run` must outlive the task.
async::Task<InitResult> run_init(InitOptions options, config::AppContext& run,
                                 async::Connector& connector);

// The lines that say how to keep the pairs in sync from now on.
std::string keep_running_text();

}  // namespace kithsail::jobs::setup
