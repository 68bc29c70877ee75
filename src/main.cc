// Start-up of `kithsail`: decides once whether every question is answered
// by itself (the always-yes mode), names the program `kithsail`, runs the
// command group and turns every way the run can end into an exit status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/app.h"
#include "config/context.h"
#include "config/prompt.h"
#include "heap.h"
#include "jobs/pairs/error_reporter.h"
#include "util/env.h"
#include "util/exceptions.h"
#include "util/fs_ops.h"
#include "util/log.h"
#include "util/printable.h"

namespace {

// One line on standard error: the message without trailing white space.
void write_stderr(std::string message) {
  message.erase(message.find_last_not_of(" \t\r\n\f\v") + 1);
  message = kithsail::printable(message) + '\n';
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
}

int kithsail_runner(std::vector<std::string> argv) {
  using namespace kithsail;
  if (argv.empty()) argv.emplace_back("kithsail");
  config::install_interrupt_handler();
  // The run's one context: the system's file operations, the test-only
  // settings of the process environment, read once here.
  config::AppContext ctx(Env(fs::system_ops(), TestSettings::from_process_environment()));
  if (config::always_yes_requested(std::getenv("KITHSAIL_ALWAYS_YES"), argv))
    ctx.prompts.set_always_yes(true);
  argv[0] = "kithsail";
  try {
    return cli::run_app(argv, ctx);
  } catch (const ExitRequest& e) {
    return e.status().value_or(1);
  } catch (const std::exception& e) {
    write_stderr(fmt::format("KITHSAIL_ERROR: {}: {}", jobs::pairs::failure_kind(e), e.what()));
  } catch (...) {
    write_stderr("KITHSAIL_ERROR: unknown: a failure of unknown kind");
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  kithsail::log::buffer_stderr();
  kithsail::prepare_heap();
  return kithsail_runner(std::vector<std::string>(argv, argv + argc));
}
