// The INI dialect of the configuration file: "[section]" headers,
// "name = value" (or "name : value") options, full-line comments, indented
// continuation lines and a "DEFAULT" section whose options every other
// section inherits. Values are returned as written; giving them meaning
// (JSON) is the configuration's business.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kithsail::config {

struct IniSection {
  std::string name;  // the text between the first "[" and the last "]"
  // Options in order: those of "DEFAULT" first (in their order, taking this
  // section's value where it sets the same name), then the section's own.
  // Names are in lower case; values have surrounding white space removed and
  // continuation lines joined with "\n".
  std::vector<std::pair<std::string, std::string>> options;
};

// Reads a whole INI text; lines may end in "\n", "\r\n" or "\r". Returns the
// sections in file order, without "DEFAULT". Lines whose first non-blank
// character is "#" or ";" are comments, also inside a value; a "#" or ";"
// after a value belongs to the value. No "%" or "$" substitution.
// Every problem of the text (lines of no known form, options without a name
// or outside any section, a section or an option within one section given
// twice) is collected; then one UserError names them all, one per line
// number.
std::vector<IniSection> read_ini(std::string_view text);

}  // namespace kithsail::config
