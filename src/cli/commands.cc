#include "cli/commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/prompt.h"
#include "exceptions.h"
#include "log.h"

namespace kithsail::cli {

Selection collections_arg_callback(const Config& config, const std::vector<std::string>& args) {
  const std::vector<std::string> names = args.empty() ? config.pair_names() : args;
  Selection selection;
  for (const auto& arg : names) {
    std::string pair = arg, collection;
    if (size_t slash = arg.find('/'); slash != std::string::npos) {
      if (arg.find('/', slash + 1) != std::string::npos)
        throw InvalidValueError(fmt::format(
            "Invalid argument {}: expected \"pair\" or \"pair/collection\".", kithsail::quoted(arg)));
      pair = arg.substr(0, slash);
      collection = arg.substr(slash + 1);
    }
    auto it = std::find_if(selection.begin(), selection.end(),
                           [&](const PairSelection& s) { return s.pair == pair; });
    if (it == selection.end()) it = selection.insert(selection.end(), {pair, {}});
    auto& collections = it->collections;
    if (!collection.empty() &&
        std::find(collections.begin(), collections.end(), collection) == collections.end())
      collections.push_back(collection);
  }
  return selection;
}

// --- the commands' work --------------------------------------------------
// Not available in this build yet; each stub is replaced by its command.

namespace {
[[noreturn]] void not_built(std::string_view command) {
  throw UserError(fmt::format("The `{}` command is not available in this build yet.", command));
}
}  // namespace

void sync_command(AppContext&, const Selection&, bool) { not_built("sync"); }

void metasync_command(AppContext&, const Selection&) { not_built("metasync"); }

void discover_command(AppContext&, const std::vector<std::string>&, bool) { not_built("discover"); }

void repair_command(AppContext&, const std::string&, bool) {
  auto logger = log::get("kithsail.cli");
  logger->warn("This operation will take a very long time.");
  logger->warn("It's recommended to make a backup and turn off other client's synchronization features.");
  confirm("Do you want to continue?", false, true);
  not_built("repair");
}

}  // namespace kithsail::cli
