/*
 * Replaces the fetch specifications in a storage's options by the values they produce. A request
 * goes from get_storage_args to expand_fetch_params, which calls fetch_value_async for each
 * matching option; that looks in the run's cache, checks the specification, waits for the
 * process-wide lock, looks in the cache again and only then runs a strategy. The cache is shared
 * by the callers of one run, the lock by all runs of the process. The coroutines do the work, and
 * the plain versions wrap them in async::block_on.
 */
#include "config/fetchparams.h"

#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "async/loop.h"
#include "async/mutex.h"
#include "async/process.h"
#include "config/external_program.h"
#include "config/json_text.h"
#include "config/prompt.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/paths.h"

namespace kithsail::config {
namespace {

using Json = nlohmann::ordered_json;
using Strategy =
    std::function<async::Task<std::string>(std::vector<std::string>, const Prompts& prompts)>;

log::Logger logger() { return log::get("kithsail.cli.fetchparams"); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Runs `argv` (already expanded) on the event loop and returns its standard
// output without line feeds at either end. `shown` is how the command
// appears in messages.
async::Task<std::string> run_for_output(std::vector<std::string> argv, std::string shown) {
  async::ProcessResult result;
  // Only a SystemError thrown by run_process becomes a UserError here; a program that ran and
  // failed is judged by check_exit_status below, whose SystemError passes on.
  try {
    async::ProcessOptions options;
    options.capture_stdout = true;
    result = co_await async::run_process(std::move(argv), std::move(options));
  } catch (const SystemError& e) {
    std::string reason = e.error_number() ? std::strerror(e.error_number()) : e.text();
    throw UserError(fmt::format("Failed to execute command: {}\n{}", shown, reason));
  }
  check_exit_status(shown, result.status);
  std::string& out = result.output;
  // For "\n\nabc\n" the first other character is at 2 and the last at 4, so 4 - 2 + 1 = 3
  // characters remain. Output of line feeds alone becomes the empty text, which fetch_value_async
  // then refuses.
  size_t first = out.find_first_not_of('\n');
  if (first == std::string::npos) co_return std::string();
  co_return out.substr(first, out.find_last_not_of('\n') - first + 1);
}

std::vector<std::string> expanded(const std::vector<std::string>& elements) {
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(expand_path(e));
  return out;
}

async::Task<std::string> strategy_command(std::vector<std::string> elements, const Prompts&) {
  if (elements.empty()) throw ArgumentError("The command strategy needs a program to run.");
  auto argv = expanded(elements);
  // Built before argv is moved away, and from the expanded elements, so messages show the paths
  // that were really used.
  std::string shown = join(argv);
  co_return co_await run_for_output(std::move(argv), std::move(shown));
}

async::Task<std::string> strategy_shell(std::vector<std::string> elements, const Prompts&) {
  if (elements.empty()) throw ArgumentError("The shell strategy needs a command line.");
  auto args = expanded(elements);
  std::vector<std::string> argv{"/bin/sh", "-c"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Messages show the user's command line without the /bin/sh -c in front of it.
  co_return co_await run_for_output(std::move(argv), join(args));
}

// Asks on the terminal; the loop waits meanwhile.
async::Task<std::string> strategy_prompt(std::vector<std::string> elements,
                                         const Prompts& prompts) {
  if (elements.size() != 1)
    throw ArgumentError(fmt::format(
        "The prompt strategy takes exactly one argument, the prompt text, not {}.",
        elements.size()));
  PromptOptions options;
  options.hide_input = true;
  co_return prompts.prompt(elements[0], options);
}

// STRATEGIES: strategy name -> operation.
const std::map<std::string, Strategy, std::less<>>& strategies() {
  // Built once and never changed, so iterators from find() stay good while a fetch is suspended.
  static const std::map<std::string, Strategy, std::less<>> table{
      {"command", strategy_command},
      {"shell", strategy_shell},
      {"prompt", strategy_prompt},
  };
  return table;
}

// Fetches happen one at a time in the whole process: whoever fetches holds
// this lock, also while its program runs on the event loop.
async::AsyncMutex& fetch_lock() {
  static async::AsyncMutex lock;
  return lock;
}

// The remembered outcome for `cache_key`: true with `value` set, or the
// remembered interruption rethrown; false when nothing is remembered.
bool cached(const FetchedParams& cache, const std::string& cache_key, const Json& spec,
            std::string& value) {
  auto hit = cache.find(cache_key);
  if (hit == cache.end()) return false;
  logger()->debug("Found cached value for {}.", debug_form(spec));
  if (auto* interruption = std::get_if<std::exception_ptr>(&hit->second))
    std::rethrow_exception(*interruption);
  value = std::get<std::string>(hit->second);
  return true;
}

}  // namespace

// The specification and the name are taken by value because the coroutine's frame must own them
// across suspensions; `run` is only referenced and has to outlive the task.
async::Task<std::string> fetch_value_async(Json spec, std::string key, AppContext& run) {
  if (!spec.is_array())
    throw InvalidValueError(
        fmt::format("Invalid value for {}: Expected a list, found {}.", key, debug_form(spec)));
  if (spec.empty()) throw InvalidValueError("Expected list of length > 0.");

  FetchedParams* cache = &run.fetched_params;
  // The key covers the strategy and its arguments but not the option name, so two options with the
  // same specification share one fetch.
  std::string cache_key = to_compact_json(spec);
  std::string value;
  if (cached(*cache, cache_key, spec, value)) co_return value;

  const Json& name = spec.front();
  // A first element that is not a text takes the end iterator and so ends in the same "Unknown
  // strategy" error.
  auto strategy = name.is_string() ? strategies().find(name.get<std::string>())
                                   : strategies().end();
  if (strategy == strategies().end())
    throw UserError(fmt::format("Unknown strategy: {}",
                                name.is_string() ? name.get<std::string>() : debug_form(name)));

  std::vector<std::string> arguments;
  for (auto it = spec.begin() + 1; it != spec.end(); ++it) {
    if (!it->is_string())
      throw InvalidValueError(fmt::format(
          "Invalid value for {}: Every argument must be a text, found {}.", key, debug_form(*it)));
    arguments.push_back(it->get<std::string>());
  }

  // The guard lives until the coroutine ends, also by an exception, so the cache is filled before
  // the next waiting caller gets in.
  auto guard = co_await fetch_lock().lock();
  // Fetched by someone else while this caller waited for the lock.
  if (cached(*cache, cache_key, spec, value)) co_return value;

  logger()->debug("Fetching value for {} with {} strategy.", key, strategy->first);
  // Only interruptions are remembered: after a cancelled prompt, later uses of the same
  // specification fail at once instead of asking again. Other failures leave the cache alone, so
  // the next use tries afresh.
  try {
    value = co_await strategy->second(std::move(arguments), run.prompts);
  } catch (const KeyboardInterrupt&) {
    (*cache)[cache_key] = std::current_exception();
    throw;
  } catch (const Abort&) {
    (*cache)[cache_key] = std::current_exception();
    throw;
  }
  // Checked before the value is stored, so an empty result is not remembered.
  if (value.empty())
    throw UserError(
        fmt::format("Empty value for {}, this most likely indicates an error.", key));
  (*cache)[cache_key] = value;
  co_return value;
}

std::string fetch_value(const Json& spec, std::string_view key, AppContext& run) {
  return async::block_on(fetch_value_async(spec, std::string(key), run));
}

async::Task<Json> expand_fetch_params_async(Json options, AppContext& run) {
  // The loop walks `options` while only the copy is changed, since erasing from the map being
  // walked would upset the iteration.
  Json copy = options;
  for (const auto& [key, spec] : options.items()) {
    if (key.size() < SUFFIX.size() || !key.ends_with(SUFFIX)) continue;
    std::string name = key.substr(0, key.size() - SUFFIX.size());
    // Tested before the fetch, so a conflict between "password.fetch" and "password" is reported
    // without fetching this value.
    if (copy.contains(name)) throw InvalidValueError(fmt::format("Can't set {} and {}.", key, name));
    std::string value = co_await fetch_value_async(spec, key, run);
    // Erasing first and then inserting puts the value last: type, password.fetch, url becomes
    // type, url, password.
    copy.erase(key);
    copy[name] = std::move(value);
  }
  co_return copy;
}

Json expand_fetch_params(const Json& options, AppContext& run) {
  return async::block_on(expand_fetch_params_async(options, run));
}

async::Task<Json> get_storage_args_async(const Config& config, std::string storage_name,
                                         AppContext& run) {
  auto section = config.storages.find(storage_name);
  if (section == config.storages.end()) {
    std::vector<std::string> names;
    for (const auto& [name, options] : config.storages.items()) names.push_back(name);
    throw UserError(fmt::format("Storage {} not found. These are the configured storages: {}",
                                kithsail::quoted(storage_name), quoted_list(names)));
  }
  // The section is copied into the task's parameter, so fetched values do not get into `config`.
  co_return co_await expand_fetch_params_async(*section, run);
}

Json get_storage_args(const Config& config, std::string_view storage_name, AppContext& run) {
  return async::block_on(get_storage_args_async(config, std::string(storage_name), run));
}

Json& pair_config_a(PairConfig& pair, AppContext& run) {
  if (!pair.args_a) pair.args_a = get_storage_args(*pair.config, pair.name_a, run);
  return *pair.args_a;
}

Json& pair_config_b(PairConfig& pair, AppContext& run) {
  if (!pair.args_b) pair.args_b = get_storage_args(*pair.config, pair.name_b, run);
  return *pair.args_b;
}

async::Task<void> load_storage_args(PairConfig& pair, AppContext& run) {
  // Each map is stored as soon as it is complete: if b fails, a is kept and a later call computes
  // b alone.
  if (!pair.args_a) pair.args_a = co_await get_storage_args_async(*pair.config, pair.name_a, run);
  if (!pair.args_b) pair.args_b = co_await get_storage_args_async(*pair.config, pair.name_b, run);
}

// Recurses through lists and maps, so ["command", true, null] shows as ['command', True, None];
// numbers fall to the default case.
std::string debug_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return kithsail::quoted(value.get_ref<const std::string&>());
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        out += debug_form(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += kithsail::quoted(k) + ": " + debug_form(v);
      }
      return out + "}";
    }
    default:
      return to_compact_json(value);
  }
}

}  // namespace kithsail::config
