/*
 * Runs the setup of a new configuration and, if wanted, the first discover and sync of its pairs.
 * init_command turns the arguments into options, then runs run_init and first_sync one after the
 * other inside a single command loop. Their results land in locals declared before the loop,
 * because the closing messages are printed after it has ended. first_sync also changes the
 * context: it points it at the new file and loads the configuration from there.
 */
#include "cli/init_command.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "cli/command_loop.h"
#include "cli/commands.h"
#include "jobs/setup/init.h"
#include "util/exceptions.h"
#include "util/paths.h"

namespace kithsail::cli {

using namespace kithsail::config;
using namespace kithsail::jobs::pairs;
using namespace kithsail::jobs::setup;

namespace {

// After the configuration is written: the first discover and sync of the
// new pairs, on the command's loop, when the person wants them now; their
// fetched values are those init fetched already. Returns whether they ran.
async::Task<bool> first_sync(AppContext& ctx, const InitOptions& options,
                             const InitResult& result, const std::string& with_config,
                             async::Connector& connector) {
  const Prompts& prompts = ctx.prompts;
  // Without questions the condition is false at once, so discover and sync go ahead; only a
  // declined question prints the commands and stops here.
  if (options.ask && !prompts.confirm("Run `kithsail discover` and the first sync now?", true)) {
    prompts.tell(fmt::format("Then run these when you are ready:\n    kithsail{0} discover\n"
                     "    kithsail{0} sync\n",
                     with_config));
    co_return false;
  }
  ctx.config_file = result.config_path;
  // Loaded only now, since the file did not have to exist when the command started; the calls
  // below dereference ctx.config.
  ctx.config = load_config(result.config_path, ctx.env.files());
  // The collections were chosen already: their local copies are created
  // without a further question.
  const StorageSource source = command_source(ctx, connector);
  co_await discover_pairs(*ctx.config, result.pairs, {.create_unasked = true}, ctx, source);
  Selection selection;
  for (const auto& pair : result.pairs) selection.push_back({pair, {}});
  co_await sync_pairs(*ctx.config, selection, {}, nullptr, ctx, source);
  co_return true;
}

}  // namespace

void init_command(AppContext& ctx, const InitArgs& args) {
  if (args.url && args.email) throw UserError("Give either --url or --email, not both.");
  InitOptions options;
  options.address = args.url ? args.url : args.email;
  options.username = args.username;
  options.password_command = args.password_command;
  options.local_dir = args.local;
  // A relative path is resolved against the current directory, so the stored path does not depend
  // on where it is used later.
  options.config_path =
      std::filesystem::absolute(expand_path(config_file_path(ctx.config_file))).string();
  options.ask = !args.yes && isatty(STDIN_FILENO);
  options.append = args.append;
  options.google = args.google;

  InitResult result;
  std::string with_config;
  bool synced = false;
  run_command_loop([&](async::Connector& connector) -> async::Task<void> {
    result = co_await run_init(options, ctx, connector);
    // Must be worked out before first_sync, which sets ctx.config_file itself; afterwards the -c
    // hint would appear even when no file had been named.
    with_config =
        ctx.config_file ? fmt::format(" -c {}", kithsail::quoted(result.config_path)) : "";
    synced = co_await first_sync(ctx, options, result, with_config, connector);
  });
  const Prompts& prompts = ctx.prompts;
  if (synced) prompts.tell("The first sync is done.\n");
  prompts.tell(keep_running_text());
  // Without a named file, config_file_path reads KITHSAIL_CONFIG, which is why the hint offers
  // that variable.
  if (!with_config.empty())
    prompts.tell(fmt::format("The units read the usual configuration file; for {} set\n"
                     "KITHSAIL_CONFIG={} in their environment.\n",
                     result.config_path, result.config_path));
}

}  // namespace kithsail::cli
