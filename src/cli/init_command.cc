#include "cli/init_command.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "cli/commands.h"
#include "config/prompt.h"
#include "jobs/setup/init.h"
#include "util/exceptions.h"
#include "util/paths.h"

namespace kithsail::cli {

using namespace kithsail::config;
using namespace kithsail::jobs::pairs;
using namespace kithsail::jobs::setup;

void init_command(AppContext& ctx, const InitArgs& args) {
  if (args.url && args.email) throw UserError("Give either --url or --email, not both.");
  InitOptions options;
  options.address = args.url ? args.url : args.email;
  options.username = args.username;
  options.password_command = args.password_command;
  options.local_dir = args.local;
  options.config_path =
      std::filesystem::absolute(expand_path(config_file_path(ctx.config_file))).string();
  options.ask = !args.yes && isatty(STDIN_FILENO);
  options.append = args.append;
  options.google = args.google;
  const InitResult result = run_init(options);

  const std::string with_config =
      ctx.config_file ? fmt::format(" -c {}", kithsail::quoted(result.config_path)) : "";
  if (options.ask && !confirm("Run `kithsail discover` and the first sync now?", true)) {
    tell(fmt::format("Then run these when you are ready:\n    kithsail{0} discover\n"
                     "    kithsail{0} sync\n",
                     with_config));
  } else {
    ctx.config_file = result.config_path;
    ctx.config = load_config(result.config_path);
    // The collections were chosen already: creating their local copies
    // needs no further question.
    const bool was_always_yes = always_yes();
    set_always_yes(true);
    try {
      discover_command(ctx, result.pairs, false);
    } catch (...) {
      set_always_yes(was_always_yes);
      throw;
    }
    set_always_yes(was_always_yes);
    Selection selection;
    for (const auto& pair : result.pairs) selection.push_back({pair, {}});
    sync_command(ctx, selection, false);
    tell("The first sync is done.\n");
  }
  tell(keep_running_text());
  if (!with_config.empty())
    tell(fmt::format("The units read the usual configuration file; for {} set\n"
                     "KITHSAIL_CONFIG={} in their environment.\n",
                     result.config_path, result.config_path));
}

}  // namespace kithsail::cli
