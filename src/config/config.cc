/*
 * Finds, reads and validates the configuration file and builds the Config that the run works from.
 * load_config settles the path, from_file reads the bytes and checks their encoding, and from_text
 * hands them to ConfigReader, which sorts the INI sections into general, storage and pair parts.
 * PairConfig objects are built last, because each keeps a pointer to the finished Config. Value
 * checks throw InvalidValueError with a bare message, and outer layers add the position, section,
 * pair or file name.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "config/ini.h"
#include "config/json_text.h"
#include "config/secrets.h"
#include "util/exceptions.h"
#include "util/paths.h"
#include "util/whole_file.h"
#include "util/version.h"

namespace kithsail::config {
namespace {

using Json = nlohmann::ordered_json;

// --- paths as the configuration names them -------------------------------

// The directory part of a path as written ("" when there is none).
std::string dirname(std::string_view path) {
  // "config" gives "", "/config" gives "/" and "/etc/kithsail/config" gives "/etc/kithsail":
  // trailing slashes are dropped unless the directory part consists of nothing else.
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string head(path.substr(0, slash + 1));
  if (head.find_first_not_of('/') != std::string::npos)
    head.erase(head.find_last_not_of('/') + 1);
  return head;
}

// `rel` below `dir`; an empty `dir` leaves `rel` as it is.
std::string join_path(std::string_view dir, std::string_view rel) {
  // An absolute `rel` is not recognised here, so the caller has to test for one first, as
  // resolve_status_path does.
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

// --- reading the file ----------------------------------------------------

std::string read_file(fs::FileOps& files, const std::string& path) {
  WholeFile file = read_whole_file(files, path);
  if (file.error) {
    // Puts the stored error code back into errno, where from_errno looks for it.
    errno = file.error;
    throw SystemError::from_errno(file.opened ? "Cannot read the file" : "Cannot open the file");
  }
  return std::move(file.text);
}

// Fails unless `text` is UTF-8; names the first bad byte and its line.
void check_utf8(std::string_view text) {
  size_t line = 1;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length. 0 marks a byte that cannot start a
    // sequence, such as a stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For e2 82 ac
    // this goes 0x2, 0x82, 0x20ac.
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (c0 80 decodes to 0, below the two-byte minimum 0x80), values past
    // the Unicode range and surrogates. The table is read only while `ok` holds, so a length of 0
    // never counts.
    ok = ok && cp >= min_for_len[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (!ok)
      throw InvalidValueError(
          fmt::format("The file is not UTF-8 text: byte 0x{:02x} on line {} cannot be decoded", c, line));
    if (c == '\n') ++line;
    i += len;
  }
}

// --- checks of single values ---------------------------------------------

// A storage name as given in a pair: the text, or another value's JSON.
std::string name_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : to_compact_json(v);
}

// Strips the leading "command" marker, so ["command", "merge", "-x"] becomes ["merge", "-x"], and
// an array result always means a merge command. ["command"] alone is refused because no program
// would be left to run.
Json conflict_resolution_param(const Json& value) {
  if (value.is_null() || value == "a wins" || value == "b wins") return value;
  if (value.is_array() && value.size() > 1 && value[0] == "command")
    return Json(Json::array_t(value.begin() + 1, value.end()));
  throw InvalidValueError("Invalid value for `conflict_resolution`.");
}

// Accepts null, or a list of texts and triples; an empty list passes. Names must be unique across
// both forms, so "x" and ["x", null, null] collide.
void validate_collections_param(const Json& collections) {
  if (collections.is_null()) return;
  if (!collections.is_array())
    throw InvalidValueError("`collections` parameter must be a list or `null`.");
  std::set<std::string> names;
  for (size_t i = 0; i < collections.size(); ++i) {
    const Json& c = collections[i];
    try {
      std::string name;
      if (c.is_string()) {
        name = c.get<std::string>();
      } else if (c.is_array()) {
        bool ok = c.size() == 3 && c[0].is_string() && (c[1].is_null() || c[1].is_string()) &&
                  (c[2].is_null() || c[2].is_string());
        if (!ok)
          throw InvalidValueError(
              "Expected list of format [\"config_name\", \"storage_a_name\", \"storage_b_name\"]");
        name = c[0].get<std::string>();
      } else {
        throw InvalidValueError("Expected string or list of three strings.");
      }
      if (!names.insert(name).second) throw InvalidValueError("Duplicate value.");
    } catch (const InvalidValueError& e) {
      // Adds the zero-based position to the messages thrown above: a fault in the second entry is
      // reported as position 1.
      throw InvalidValueError(fmt::format("`collections` parameter, position {}: {}", i, e.text()));
    }
  }
}

// Removes and returns `key` from the object `options`.
std::optional<Json> take(Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  // The value has to be moved out before the erase, which destroys the element and invalidates the
  // iterator.
  Json v = std::move(*it);
  options.erase(key);
  return v;
}

// --- reading the sections ------------------------------------------------

// Reads the sections of one file into the parts of a Config.
class ConfigReader {
 public:
  // Keeps only a view of `text`, so the caller's buffer must stay alive until read() returns.
  ConfigReader(std::string_view text, const std::optional<std::string>& file_name)
      : text_(text), file_name_(file_name) {}

  std::unique_ptr<Config> read() {
    for (auto& section : read_ini(text_)) {
      std::string type = section.name, name = section.name;
      // Splits at the first space: "storage work" gives type "storage" and name "work". A header
      // without a space serves as both, so [general] also claims the name "general".
      if (size_t space = section.name.find(' '); space != std::string::npos) {
        type = section.name.substr(0, space);
        name = section.name.substr(space + 1);
      }
      try {
        parse_section(type, name, parse_options(section));
      } catch (const InvalidValueError& e) {
        throw UserError(fmt::format("Section \"{}\": {}", section.name, e.text()));
      }
    }
    // Must run before resolve_status_path, whose operator[] would insert a null `status_path` if
    // the required key were absent.
    validate_general_section();
    resolve_status_path();

    auto config = std::make_unique<Config>();
    config->general = std::move(general_);
    // Set after parsing, so it replaces an `instance_name` written in the section itself.
    for (auto& [name, options] : storages_.items()) options["instance_name"] = name;
    config->storages = std::move(storages_);
    for (auto& [name, options] : pairs_) {
      try {
        // The pair stores the address of *config. The Config lives on the heap and only its
        // unique_ptr is moved on return, so that address stays valid.
        config->pairs.push_back(std::make_unique<PairConfig>(*config, name, std::move(options)));
      } catch (const InvalidValueError& e) {
        throw UserError(fmt::format("Pair {}: {}", name, e.text()));
      }
    }
    return config;
  }

 private:
  // Each value must be JSON, so a text needs its quotes in the file.
  static Json parse_options(const IniSection& section) {
    Json options = Json::object();
    for (const auto& [option, value] : section.options) {
      try {
        options[option] = parse_json(value);
      } catch (const InvalidValueError& e) {
        throw InvalidValueError(
            fmt::format("Section \"{}\", option \"{}\": {}", section.name, option, e.text()));
      }
    }
    return options;
  }

  void parse_section(const std::string& type, const std::string& name, Json options) {
    validate_section_name(name, type);
    // One set of names serves all section types, so a storage and a pair cannot share a name.
    if (!seen_names_.insert(name).second)
      throw InvalidValueError(fmt::format("Name \"{}\" already used.", name));
    if (type == "general") {
      // Reached by a header such as [general x], whose different name passes the duplicate check
      // above.
      if (has_general_) throw InvalidValueError("More than one general section.");
      has_general_ = true;
      general_ = std::move(options);
    } else if (type == "storage") {
      storages_[name] = std::move(options);
    } else if (type == "pair") {
      pairs_.emplace_back(name, std::move(options));
    } else {
      throw InvalidValueError("Unknown section type.");
    }
  }

  // Collects unknown and missing parameters before throwing, so one error reports them all.
  void validate_general_section() const {
    std::vector<std::string> invalid, missing;
    for (auto it = general_.begin(); it != general_.end(); ++it)
      if (!GENERAL_ALL.contains(it.key())) invalid.push_back(it.key());
    for (const auto& required : GENERAL_REQUIRED)
      if (!general_.contains(required)) missing.push_back(required);
    std::vector<std::string> problems;
    if (!invalid.empty())
      problems.push_back("general section doesn't take the parameters: " +
                         fmt::format("{}", fmt::join(invalid, ", ")));
    if (!missing.empty())
      problems.push_back("general section is missing the parameters: " +
                         fmt::format("{}", fmt::join(missing, ", ")));
    if (!problems.empty())
      throw UserError(
          fmt::format("Invalid general section. Copy an example config from {} and edit "
                      "it; {} describes every option.",
                      EXAMPLES_DIR, CONFIG_MANUAL),
          std::move(problems));
  }

  // Makes `status_path` independent of the current directory when the file's path is absolute:
  // "status/" in /etc/kithsail/config becomes "/etc/kithsail/status/". Expansion comes before the
  // test for a leading slash, so a path that expands to an absolute one is not joined. Without a
  // file name the value stays as written.
  void resolve_status_path() {
    Json& status_path = general_["status_path"];
    if (!status_path.is_string())
      throw InvalidValueError(fmt::format("The value of `status_path` must be a JSON string, not {}.",
                                          to_compact_json(status_path)));
    if (!file_name_) return;
    std::string path = expand_path(status_path.get<std::string>());
    if (!path.starts_with('/')) path = join_path(dirname(*file_name_), path);
    status_path = path;
  }

  std::string_view text_;
  std::optional<std::string> file_name_;
  bool has_general_ = false;
  Json general_ = Json::object();
  Json storages_ = Json::object();
  // Held back until every section is read and the Config exists, since PairConfig needs a
  // reference to it.
  std::vector<std::pair<std::string, Json>> pairs_;
  std::set<std::string> seen_names_;
};

}  // namespace

// --- PairConfig ----------------------------------------------------------

PairConfig::PairConfig(Config& config, std::string name, Json options)
    : config(&config), name(std::move(name)) {
  // Each take removes the option it reads, and whatever is left at the end is reported as unknown.
  // A new option must therefore be taken before that final check.
  auto a = take(options, "a");
  if (!a) throw LookupFailure("a");
  auto b = take(options, "b");
  if (!b) throw LookupFailure("b");
  name_a = name_text(*a);
  name_b = name_text(*b);
  partial_sync_raw = take(options, "partial_sync").value_or(Json());
  metadata = take(options, "metadata").value_or(Json());
  if (metadata.is_null()) metadata = Json::array();
  conflict_resolution = conflict_resolution_param(take(options, "conflict_resolution").value_or(Json()));
  auto collections_value = take(options, "collections");
  // An absent option and an explicit null differ here: take returns nullopt for the first and a
  // JSON null for the second, which is valid.
  if (!collections_value)
    throw InvalidValueError(
        "collections parameter missing.\n\nAs of 0.9.0 this parameter has no default anymore. "
        "Set `collections = null` explicitly in your pair config.");
  validate_collections_param(*collections_value);
  collections = std::move(*collections_value);
  if (!options.empty()) {
    std::vector<std::string> left;
    for (auto it = options.begin(); it != options.end(); ++it) left.push_back(it.key());
    throw InvalidValueError(fmt::format("Unknown options: {}", fmt::join(left, ", ")));
  }
}

// --- Config --------------------------------------------------------------

std::unique_ptr<Config> Config::from_text(std::string_view text,
                                          const std::optional<std::string>& file_name) {
  return ConfigReader(text, file_name).read();
}

std::unique_ptr<Config> Config::from_file(const std::string& path, fs::FileOps& files) {
  std::string text = read_file(files, path);
  check_utf8(text);
  std::string_view content = text;
  // Dropped after the check, since the mark is itself valid UTF-8, and before parsing, so that it
  // does not become part of the first line.
  if (content.starts_with("\xef\xbb\xbf")) content.remove_prefix(3);  // byte-order mark
  return from_text(content, path);
}

std::string config_file_path(const std::optional<std::string>& fname) {
  std::string path;
  if (fname) {
    path = *fname;
  } else if (const char* env = std::getenv("KITHSAIL_CONFIG")) {
    path = env;
  } else {
    path = expand_path("~/.kithsail/config");
    std::error_code ec;
    // With an error code, exists() returns false instead of throwing, so a path that cannot be
    // examined also falls through to the XDG location. That last path is returned whether or not a
    // file is there, which lets init use it for a new one.
    if (!std::filesystem::exists(path, ec)) {
      const char* xdg = std::getenv("XDG_CONFIG_HOME");
      path = join_path(xdg ? std::string(xdg) : expand_path("~/.config"), "kithsail/config");
    }
  }
  return path;
}

std::unique_ptr<Config> Config::from_filename_or_environment(const std::optional<std::string>& fname,
                                                              fs::FileOps& files) {
  std::string path = config_file_path(fname);
  try {
    return from_file(path, files);
  } catch (const std::exception& e) {
    // Turns every standard exception from reading and validating into one error type that names
    // the file.
    throw UserError(fmt::format("Error during reading config {}: {}", path, e.what()));
  }
}

const std::string& Config::status_path() const {
  // Relies on loading having checked that the value is a string; on a default-constructed Config
  // at() throws. The reference points into `general` and lasts only while that entry does.
  return general.at("status_path").get_ref<const std::string&>();
}

std::vector<std::string> Config::pair_names() const {
  std::vector<std::string> names;
  for (const auto& p : pairs) names.push_back(p->name);
  return names;
}

// Hands out a mutable pair from a const Config, because constness does not reach through the
// unique_ptr.
PairConfig& Config::get_pair(std::string_view pair_name) const {
  for (const auto& p : pairs)
    if (p->name == pair_name) return *p;
  throw PairNotFound({std::string(pair_name)}, {{"pair_name", std::string(pair_name)}});
}

// The type check happens here rather than at load time, so a bad `metadata` value fails only when
// the keys are asked for. The message shows the whole configured value, not just the offending
// element.
std::vector<std::string> PairConfig::metadata_keys() const {
  std::vector<std::string> keys;
  bool valid = metadata.is_array();
  if (valid)
    for (const auto& key : metadata) {
      if (!key.is_string()) {
        valid = false;
        break;
      }
      keys.push_back(key.get<std::string>());
    }
  if (!valid)
    throw UserError(fmt::format("Pair {}: `metadata` must be a list of texts, not {}.", name,
                                to_compact_json(metadata)));
  return keys;
}

std::unique_ptr<Config> load_config(const std::optional<std::string>& fname, fs::FileOps& files) {
  std::string path = config_file_path(fname);
  // Passes the path already found, which config_file_path returns unchanged, so the password check
  // below looks at the same file that was loaded.
  std::unique_ptr<Config> config = Config::from_filename_or_environment(path, files);
  warn_if_password_readable(config->storages, path, files);
  return config;
}

void validate_section_name(std::string_view name, std::string_view section_type) {
  // A space is not in the set, so a header like "pair a b", split into "pair" and "a b", is
  // refused here.
  if (name.find_first_not_of(SECTION_NAME_CHARS) == std::string_view::npos) return;
  throw UserError(fmt::format(
      "The {}-section \"{}\" contains invalid characters. Only the following characters are "
      "allowed for storage and pair names:\n{}",
      section_type, name, SECTION_NAME_CHARS));
}

}  // namespace kithsail::config
