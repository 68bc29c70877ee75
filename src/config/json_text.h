// JSON texts as this program reads and writes them. The reader takes the
// values of the configuration file; the writers make the three fixed layouts
// that files and outputs rely on: `showconfig`'s indented form, the compact
// one-line form of status files and the canonical form hashed into cache keys.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kithsail::config {

// Parses one JSON text; white space (space, tab, CR, LF) may surround it.
// Beyond standard JSON, the bare words NaN, Infinity and -Infinity are read as
// those floating-point values. Objects keep their members in text order; a
// repeated key keeps its first position and takes its last value. Integers
// that fit 64 bits stay integers, larger ones become doubles.
// Throws InvalidValueError with a reason such as
// "Expecting value: line 1 column 1 (char 0)" (columns and chars count
// characters, not bytes).
nlohmann::ordered_json parse_json(std::string_view text);

// The three writers share these rules: true, false and null in lower case;
// integers in decimal; other numbers as the shortest decimal text that reads
// back to the same double ("1.0", "0.0001", "1e-05", "1e+16"), NaN and the
// infinities as NaN, Infinity and -Infinity; strings with the escapes JSON
// requires (quotation mark, backslash, control characters; the solidus is
// not escaped) and every character outside printable ASCII as \u with four
// lower-case hex digits, characters beyond U+FFFF as a surrogate pair. Bytes
// that are not UTF-8 are written as \ufffd.

// Indented by 2 spaces per level, every member and element on its own line,
// ": " after keys, keys in stored order, "[]" and "{}" for empty containers.
// No final newline.
std::string to_indented_json(const nlohmann::ordered_json& value);
std::string to_indented_json(const nlohmann::json& value);

// One line, ", " between elements and members, ": " after keys, keys in
// stored order.
std::string to_compact_json(const nlohmann::ordered_json& value);
std::string to_compact_json(const nlohmann::json& value);

// Like the compact form, but object keys sorted by code point at every level.
// Identical values always give identical texts.
std::string to_canonical_json(const nlohmann::ordered_json& value);
std::string to_canonical_json(const nlohmann::json& value);

}  // namespace kithsail::config
