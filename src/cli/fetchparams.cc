/*
 * Replaces options that describe how to obtain a value with the value itself, by running a
 * program, running a shell command line or asking the user. get_storage_args finds a storage's
 * section, expand_fetch_params walks its options, and fetch_value passes each description to
 * fetch_locked under one process-wide lock. Results are kept in the cache the caller supplies,
 * keyed by the description, so that a repeated description is not fetched again.
 */
#include "cli/fetchparams.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "cli/external_program.h"
#include "cli/json_text.h"
#include "cli/prompt.h"
#include "exceptions.h"
#include "log.h"
#include "../utils.h"  // the shared utilities, not cli/utils.h

namespace kithsail::cli {
namespace {

using Json = nlohmann::ordered_json;
using Strategy = std::function<std::string(const std::vector<std::string>&)>;

log::Logger logger() { return log::get("kithsail.cli.fetchparams"); }

// Joins with single spaces and no quoting, so the result serves for messages only and cannot be
// split back into arguments.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Runs `argv` (already expanded) and returns its standard output without
// line feeds at either end. `shown` is how the command appears in messages.
std::string run_for_output(const std::vector<std::string>& argv, const std::string& shown) {
  ProcessResult result;
  try {
    ProcessOptions options;
    options.capture_stdout = true;
    result = run_process(argv, options);
  } catch (const SystemError& e) {
    // An error number of zero means there is no system message to look up, so the exception's own
    // text is shown.
    std::string reason = e.error_number() ? std::strerror(e.error_number()) : e.text();
    throw UserError(fmt::format("Failed to execute command: {}\n{}", shown, reason));
  }
  // Checked before the output is looked at, so that a failed command's output is not taken for a
  // value.
  check_exit_status(shown, result.status);
  std::string& out = result.output;
  size_t first = out.find_first_not_of('\n');
  // Output that is empty or all line feeds has no first character to cut from; it becomes an empty
  // value, which fetch_locked rejects.
  if (first == std::string::npos) return {};
  // For "\nabc\n\n" the first index is 1 and the last is 3, giving three characters, "abc". Spaces
  // and carriage returns at the ends are kept.
  return out.substr(first, out.find_last_not_of('\n') - first + 1);
}

std::vector<std::string> expanded(const std::vector<std::string>& elements) {
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(expand_path(e));
  return out;
}

// Starts the program directly, without a shell, so each element stays one argument even if it
// contains spaces.
std::string strategy_command(const std::vector<std::string>& elements) {
  if (elements.empty()) throw ArgumentError("The command strategy needs a program to run.");
  auto argv = expanded(elements);
  return run_for_output(argv, join(argv));
}

// Only the first element is the command line; sh -c assigns the following ones to $0, $1 and so
// on. Messages show the elements without the "/bin/sh -c" in front.
std::string strategy_shell(const std::vector<std::string>& elements) {
  if (elements.empty()) throw ArgumentError("The shell strategy needs a command line.");
  auto args = expanded(elements);
  std::vector<std::string> argv{"/bin/sh", "-c"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_for_output(argv, join(args));
}

// The prompt text is used as written, without the path expansion that the other two strategies
// apply.
std::string strategy_prompt(const std::vector<std::string>& elements) {
  if (elements.size() != 1)
    throw ArgumentError(fmt::format(
        "The prompt strategy takes exactly one argument, the prompt text, not {}.",
        elements.size()));
  PromptOptions options;
  options.hide_input = true;
  return prompt(elements[0], options);
}

// STRATEGIES: strategy name -> operation.
const std::map<std::string, Strategy, std::less<>>& strategies() {
  static const std::map<std::string, Strategy, std::less<>> table{
      {"command", strategy_command},
      {"shell", strategy_shell},
      {"prompt", strategy_prompt},
  };
  return table;
}

// Fetches one value; the caller holds the fetch lock.
std::string fetch_locked(const Json& spec, std::string_view key, FetchedParams* cache) {
  if (!spec.is_array())
    throw InvalidValueError(
        fmt::format("Invalid value for {}: Expected a list, found {}.", key, debug_form(spec)));
  if (spec.empty()) throw InvalidValueError("Expected list of length > 0.");

  FetchedParams fresh;
  // Without a cache from the caller, a local one takes its place, so the code below needs no null
  // checks; it is dropped on return.
  if (!cache) cache = &fresh;
  // The key is the whole description and not the option's name, so two options with the same
  // command run it once. A different argument or order makes a different key.
  std::string cache_key = to_compact_json(spec);
  if (auto hit = cache->find(cache_key); hit != cache->end()) {
    logger()->debug("Found cached value for {}.", debug_form(spec));
    // An earlier interruption or abort is stored in place of a value and thrown again here, so a
    // user who cancelled a prompt is not asked the same question for the next storage.
    if (auto* interruption = std::get_if<std::exception_ptr>(&hit->second))
      std::rethrow_exception(*interruption);
    return std::get<std::string>(hit->second);
  }

  const Json& name = spec.front();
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

  logger()->debug("Fetching value for {} with {} strategy.", key, strategy->first);
  std::string value;
  try {
    value = strategy->second(arguments);
  } catch (const KeyboardInterrupt&) {
    (*cache)[cache_key] = std::current_exception();
    throw;
  } catch (const Abort&) {
    (*cache)[cache_key] = std::current_exception();
    throw;
  }
  // Thrown before the value is stored, so an empty result is not cached. Like the failures other
  // than interruption and abort, it leaves a later fetch of the same description to try again.
  if (value.empty())
    throw UserError(
        fmt::format("Empty value for {}, this most likely indicates an error.", key));
  (*cache)[cache_key] = value;
  return value;
}

// Fetches happen one at a time in the whole process.
std::mutex& fetch_lock() {
  // Created on first use, which keeps it independent of the order in which globals are
  // initialised.
  static std::mutex lock;
  return lock;
}

}  // namespace

// Gives null when no context is current. Otherwise the pointer refers into that context and must
// not be used after it is gone.
FetchedParams* current_fetched_params() {
  AppContext* ctx = current_context();
  return ctx ? &ctx->fetched_params : nullptr;
}

std::string fetch_value(const Json& spec, std::string_view key, FetchedParams* cache) {
  // The wrapper is built once and holds the lock for the whole fetch, cache access included. A
  // std::mutex is not recursive, so a strategy must not call fetch_value itself.
  static const auto locked = synchronized(fetch_lock(), fetch_locked);
  return locked(spec, key, cache);
}

Json expand_fetch_params(const Json& options, FetchedParams* cache) {
  Json copy = options;
  // Walks the original while changing the copy, because erasing from the object being iterated
  // would invalidate the iterators.
  for (const auto& [key, spec] : options.items()) {
    if (key.size() < SUFFIX.size() || !key.ends_with(SUFFIX)) continue;
    std::string name = key.substr(0, key.size() - SUFFIX.size());
    // Checked before fetching, so a contradictory section does not first run a command or ask a
    // question for this option.
    if (copy.contains(name)) throw InvalidValueError(fmt::format("Can't set {} and {}.", key, name));
    std::string value = fetch_value(spec, key, cache);
    // In an ordered_json the new key is appended, so a fetched option moves to the end of the
    // section.
    copy.erase(key);
    copy[name] = std::move(value);
  }
  return copy;
}

Json get_storage_args(const Config& config, std::string_view storage_name, FetchedParams* cache) {
  auto section = config.storages.find(storage_name);
  if (section == config.storages.end()) {
    std::vector<std::string> names;
    for (const auto& [name, options] : config.storages.items()) names.push_back(name);
    throw UserError(fmt::format("Storage {} not found. These are the configured storages: {}",
                                kithsail::quoted(storage_name), quoted_list(names)));
  }
  // The expansion returns a copy, so fetched values do not get into the configuration.
  return expand_fetch_params(*section, cache);
}

Json& pair_config_a(PairConfig& pair) { return pair.config_a(); }
Json& pair_config_b(PairConfig& pair) { return pair.config_b(); }

// Writes a JSON value for messages, calling itself for the elements of lists and objects: [1,
// null, true] becomes [1, None, True].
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
    // Numbers end up here and keep their JSON spelling.
    default:
      return to_compact_json(value);
  }
}

}  // namespace kithsail::cli
