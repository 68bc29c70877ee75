// The loaded configuration file: one general section, the storage sections
// and the pairs, found, read (INI with JSON values), validated and kept for
// the run. Every later step of a run reads its settings from here.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kithsail::fs {
class FileOps;
}

namespace kithsail::config {

// Options the general section takes, and those it must have.
inline const std::set<std::string> GENERAL_ALL{"status_path", "interval"};
inline const std::set<std::string> GENERAL_REQUIRED{"status_path"};
// The characters of storage and pair names, in code-point order.
inline constexpr std::string_view SECTION_NAME_CHARS =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

class Config;

// One pair section.
class PairConfig {
 public:
  // Takes the pair's options (a JSON object) apart. A missing `a` or `b`
  // fails with LookupFailure ('a'); every other bad option fails with
  // InvalidValueError.
  PairConfig(Config& config, std::string name, nlohmann::ordered_json options);
  PairConfig(const PairConfig&) = delete;
  PairConfig& operator=(const PairConfig&) = delete;

  Config* config;  // the configuration this pair belongs to; outlives it
  std::string name;
  // The storage names of options `a` and `b`, unchecked (a value that is
  // not a JSON string is kept as its JSON text).
  std::string name_a, name_b;
  // The metadata keys for metasync: the configured value, unchecked; an
  // empty array when absent or null.
  nlohmann::ordered_json metadata;
  // null, "a wins", "b wins", or, for a merge command, the array of the
  // elements that followed "command" (program first; elements unchecked).
  nlohmann::ordered_json conflict_resolution;
  // null, or an array of texts and [name, a-or-null, b-or-null] triples with
  // distinct names.
  nlohmann::ordered_json collections;
  // The configured `partial_sync`, unresolved; null when absent.
  nlohmann::ordered_json partial_sync_raw;

  bool conflict_resolution_is_command() const { return conflict_resolution.is_array(); }
  // `metadata` as a list of keys; UserError "Pair {name}: `metadata` must be
  // a list of texts, not {value}." when it is anything else.
  std::vector<std::string> metadata_keys() const;

  // The argument maps of the pair's storages a and b once computed, with
  // their fetched values; none until then. Filled and read through
  // pair_config_a, pair_config_b and load_storage_args
  // (config/fetchparams.h), which hold them for the rest of the run.
  std::optional<nlohmann::ordered_json> args_a, args_b;
};

// One collection of a pair, with the argument maps of both sides.
struct CollectionConfig {
  PairConfig* pair = nullptr;
  std::optional<std::string> name;  // none for `collections = null`
  nlohmann::ordered_json config_a;
  nlohmann::ordered_json config_b;
};

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;  // pairs point back to their Config
  Config& operator=(const Config&) = delete;

  // Reads one configuration text. `file_name`, when given, is the file's
  // path as written: a relative `status_path` is taken relative to its
  // directory part. Failures: UserError (some with the section or pair
  // named in front), InvalidValueError, LookupFailure.
  static std::unique_ptr<Config> from_text(std::string_view text,
                                           const std::optional<std::string>& file_name);
  // Reads the file at `path` (UTF-8 text) with from_text. A file that cannot
  // be read, a directory, or bytes that are not UTF-8 fail with SystemError
  // or InvalidValueError. The file is read through `files`.
  static std::unique_ptr<Config> from_file(const std::string& path, fs::FileOps& files);
  // Finds the file: `fname` when given, else $KITHSAIL_CONFIG when set,
  // else ~/.kithsail/config when something exists there, else
  // $XDG_CONFIG_HOME (or ~/.config) + "/kithsail/config". Every failure
  // becomes UserError "Error during reading config {path}: {text}".
  static std::unique_ptr<Config> from_filename_or_environment(
      const std::optional<std::string>& fname, fs::FileOps& files);

  // {"status_path": text} after loading, and "interval" (seconds between
  // two looks at a remote collection in `kithsail daemon`) when given.
  nlohmann::ordered_json general = nlohmann::ordered_json::object();
  // Storage name -> option map (object), in file order; each map holds the
  // section's options in order (values as parsed, ".fetch" options as
  // written) and `instance_name` last.
  nlohmann::ordered_json storages = nlohmann::ordered_json::object();
  // The pairs in file order.
  std::vector<std::unique_ptr<PairConfig>> pairs;

  const std::string& status_path() const;
  std::vector<std::string> pair_names() const;
  // PairNotFound (with pair_name) when there is no such pair.
  PairConfig& get_pair(std::string_view pair_name) const;
};

// The path of the file Config::from_filename_or_environment reads for
// `fname` (the --config value), found as it describes.
std::string config_file_path(const std::optional<std::string>& fname);

// Config::from_filename_or_environment; `fname` is the --config value. Warns
// when the file holds a password others can read (config/secrets.h). The file
// is read through `files`.
std::unique_ptr<Config> load_config(const std::optional<std::string>& fname, fs::FileOps& files);

// UserError 'The {section_type}-section "{name}" contains invalid
// characters. ...' unless every character of `name` is in SECTION_NAME_CHARS.
void validate_section_name(std::string_view name, std::string_view section_type);

}  // namespace kithsail::config
