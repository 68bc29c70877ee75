// Storage arguments with fetched values: a storage section's option
// "{name}.fetch" holds a fetch specification (a strategy name and its
// arguments), and the value it produces takes the option's place under
// "{name}". Secrets thus need not stand in the configuration file.
//
// Fetched values are secrets: they are never logged, shown or written
// anywhere; log lines name the option and the specification only. Each
// distinct specification is fetched at most once per run (the run's
// AppContext::fetched_params, for the AppContext passed in), and fetches
// happen strictly one at a time.
//
// Every operation comes twice: as a task for coroutines (the programs of the
// "command" and "shell" strategies then run on the event loop, which goes on
// with other tasks meanwhile; a prompt still holds the loop while it asks),
// and as a plain call that runs the task on a private loop (async::block_on)
// and so blocks until the value is there. The plain call must not be made
// from a task while another task of the same thread is fetching: the one
// fetch lock would stall it (InternalError).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "config/config.h"
#include "config/context.h"

namespace kithsail::config {

inline constexpr std::string_view SUFFIX = ".fetch";

// The cache of fetched values of one run, as AppContext::fetched_params
// holds it: compact JSON text of the specification -> the fetched text or a
// remembered interruption.
using FetchedParams = std::map<std::string, FetchedValue>;

// A new argument map for the storage section `storage_name` of `config`:
// its options in stored order (type and instance_name included) with every
// fetch specification replaced by its value (expand_fetch_params). The
// section itself is never changed. UserError "Storage 'x' not found. These
// are the configured storages: ['a', 'b']" for an unknown section.
nlohmann::ordered_json get_storage_args(const Config& config, std::string_view storage_name,
                                        AppContext& run);
async::Task<nlohmann::ordered_json> get_storage_args_async(
    const Config& config, std::string storage_name, AppContext& run);

// The argument maps of the pair's storages a and b: get_storage_args of
// pair.name_a / pair.name_b (which may fetch values), computed on first
// use and held by the pair (PairConfig::args_a, args_b) for the rest of the
// run, so every use returns the same map. A failed computation holds
// nothing; the next use computes again.
nlohmann::ordered_json& pair_config_a(PairConfig& pair, AppContext& run);
nlohmann::ordered_json& pair_config_b(PairConfig& pair, AppContext& run);
// Computes both maps as pair_config_a and pair_config_b do (a first, then
// b), with their fetch commands running on the event loop; both accessors
// then return at once. `pair` and `run` must outlive the task.
async::Task<void> load_storage_args(PairConfig& pair, AppContext& run);

// A copy of `options` (a storage section's option map) in which every
// top-level option "{name}.fetch" is replaced by "{name}" holding the
// fetched value, appended after the other options, in the order of the
// fetch options. InvalidValueError "Can't set {key} and {name}." when both
// stand in the section. Any failure of a fetch passes on; no partial map is
// returned.
nlohmann::ordered_json expand_fetch_params(const nlohmann::ordered_json& options,
                                           AppContext& run);
async::Task<nlohmann::ordered_json> expand_fetch_params_async(
    nlohmann::ordered_json options, AppContext& run);

// Fetches one value; `spec` is the fetch specification, `key` the option's
// full name ("password.fetch"), used in messages only. Runs under one
// process-wide lock (the terminal a prompt or a program may use is the
// process's), taken only when the value is not remembered already. In the
// cache of `run`, a remembered value is returned at once and a remembered
// interruption thrown again; a new value, or an interruption
// (KeyboardInterrupt, Abort), is remembered; other failures and empty values
// are not. The "prompt" strategy asks through `run.prompts`.
//
// Strategies, by exact name (first element), with the remaining elements
// as arguments, each argument passed through expand_path first:
//   "command"  runs the program without a shell; standard input and error
//              are kithsail's, standard output is the value
//   "shell"    runs "/bin/sh -c {first}" with the further elements as the
//              positional parameters ($0, $1, ...); output as for "command"
//   "prompt"   asks for the value with hidden input, showing the one
//              argument; the empty text in the always-yes mode
// Output loses every "\n" at its start and end (nothing else).
//
// Failures: InvalidValueError "Invalid value for {key}: Expected a list,
// found {value}." / "Expected list of length > 0." / for arguments that are
// not texts; UserError "Unknown strategy: {strategy}"; UserError "Failed to
// execute command: {command}\n{reason}" when the program cannot be started;
// SystemError naming the command and its exit status when it fails;
// ArgumentError for a wrong number of arguments; UserError "Empty value for
// {key}, this most likely indicates an error."
std::string fetch_value(const nlohmann::ordered_json& spec, std::string_view key,
                        AppContext& run);
async::Task<std::string> fetch_value_async(nlohmann::ordered_json spec, std::string key,
                                           AppContext& run);

// The debug form of a JSON value in messages: texts in single quotes
// (quoted()), lists "[a, b]", maps "{'k': v}", None, True, False, numbers
// in their JSON form.
std::string debug_form(const nlohmann::ordered_json& value);

}  // namespace kithsail::config
