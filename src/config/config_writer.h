// Writing a configuration file: the text of its sections (each with the
// comment lines that say what it does, and options whose values are JSON,
// as the reader in ini.h and config.h takes them), a new file that only its
// owner can read from the moment it exists, and new sections added to an
// existing file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kithsail::cli {

struct IniOptionText {
  std::string name;
  nlohmann::ordered_json value;
};

struct IniSectionText {
  std::vector<std::string> comment;  // each written as "# {line}" above the header
  std::string header;                // "general", "storage calendars_local", ...
  std::vector<IniOptionText> options;
};

// The sections one after another, separated by a blank line: the comment
// lines, "[{header}]", then "{name} = {value as compact JSON}" per option.
std::string ini_text(const std::vector<IniSectionText>& sections);

// Creates the file `path` holding `text`, with mode 600 from its creation
// on (never a moment in which others could read it), and its missing parent
// directories with mode 700; the file is synced before this returns. False,
// writing nothing, when something exists at `path` already; SystemError for
// every other failure (a file left half-written is removed).
bool create_private_file(const std::string& path, std::string_view text);

// Appends `text` to the existing file `path`, after a blank line. With
// `make_private` the file is made mode 600 first. SystemError on failure.
void append_to_file(const std::string& path, std::string_view text, bool make_private);

}  // namespace kithsail::cli
