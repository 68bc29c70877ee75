/*
 * Turns JSON text into nlohmann values and back without using that library's own parser or
 * printer. Reading goes through Reader, a recursive descent over one view with a single position:
 * document() calls value(), which picks a branch by the next characters, and errors leave through
 * fail(). Writing goes from the public functions through dump() to the recursive write(), which
 * leaves texts to write_string() and floats to write_double(). Written text is pure ASCII, and NaN
 * and the infinities are read and written as bare words.
 */
#include "config/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/exceptions.h"

namespace kithsail::config {
namespace {

using Json = nlohmann::ordered_json;

// Deep nesting is refused rather than allowed to exhaust the stack.
constexpr int kMaxDepth = 512;

// Appends code point `cp` as UTF-8.
void append_utf8(std::string& out, uint32_t cp) {
  // U+00E9, for example, takes the second branch: 0xe9 >> 6 is 3 and 0xe9 & 0x3f is 0x29, giving
  // the bytes 0xc3 0xa9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed input gives
// U+FFFD and consumes one byte.
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  uint32_t cp = 0, min = 0;
  // `min` is the smallest code point that needs this length; it exposes overlong forms such as
  // 0xc0 0x80, which decodes to 0.
  if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f, min = 0x80;
  else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f, min = 0x800;
  else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07, min = 0x10000;
  // A stray continuation byte, an invalid lead byte or a sequence cut off by the end of the text.
  // Consuming just one byte keeps the callers' loops moving without swallowing a valid character
  // behind it.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Overlong forms, values past the Unicode range and surrogates, which UTF-8 must not encode.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  i += len;
  return cp;
}

// --- reading -------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Json document() {
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  [[noreturn]] void fail(std::string_view what, size_t at) const {
    // Lines, columns and char offsets count characters, as a user sees them.
    size_t chars = 0, line = 1, line_start_chars = 0;
    for (size_t i = 0; i < at && i < s_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if ((c & 0xc0) == 0x80) continue;
      ++chars;
      if (c == '\n') {
        ++line;
        line_start_chars = chars;
      }
    }
    throw InvalidValueError(fmt::format("{}: line {} column {} (char {})", what, line,
                                        chars - line_start_chars + 1, chars));
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // The '\0' at the end matches no expected character, so callers need no separate end test before
  // they fail.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool starts_with(std::string_view word) const { return s_.substr(pos_).starts_with(word); }

  void skip_ws() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  Json value(int depth) {
    // The outermost value has depth 0, so a value inside 512 nested lists is still read and one
    // inside 513 is not.
    if (depth > kMaxDepth) fail("Nesting too deep", pos_);
    char c = peek();
    if (c == '"') return Json(string_value());
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    static const std::pair<std::string_view, double> words[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"Infinity", std::numeric_limits<double>::infinity()},
        {"-Infinity", -std::numeric_limits<double>::infinity()},
    };
    // Tested before numbers, because "-Infinity" begins like one. Only the prefix is compared: in
    // "NaNx" the x is left for the caller, which rejects it.
    for (const auto& [word, number] : words)
      if (starts_with(word)) {
        pos_ += word.size();
        return Json(number);
      }
    static const std::pair<std::string_view, bool> literals[] = {{"true", true}, {"false", false}};
    if (starts_with("null")) {
      pos_ += 4;
      return Json(nullptr);
    }
    for (const auto& [word, truth] : literals)
      if (starts_with(word)) {
        pos_ += word.size();
        return Json(truth);
      }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto n = number()) return *n;
    }
    fail("Expecting value", pos_);
  }

  Json object(int depth) {
    ++pos_;  // '{'
    Json obj = Json::object();
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = string_value();
      skip_ws();
      if (peek() != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      // A repeated key overwrites the earlier value but keeps its first place in the order.
      obj[key] = value(depth + 1);
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
      if (peek() != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  Json array(int depth) {
    ++pos_;  // '['
    Json arr = Json::array();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      // Also runs after each comma, so "[1,]" fails with "Expecting value" at the bracket.
      arr.push_back(value(depth + 1));
      skip_ws();
      if (peek() == ']') {
        ++pos_;
        return arr;
      }
      if (peek() != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  // Four hex digits at s_[at]; -1 when they are not there.
  long hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    long v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = s_[k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  std::string string_value() {
    size_t start = pos_++;
    std::string out;
    for (;;) {
      if (at_end()) fail("Unterminated string starting at", start);
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", pos_);
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      size_t esc = pos_;
      if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          long hi = hex4(pos_);
          if (hi < 0) fail("Invalid \\uXXXX escape", esc);
          pos_ += 4;
          uint32_t cp = static_cast<uint32_t>(hi);
          if (hi >= 0xd800 && hi <= 0xdbff) {
            long lo = s_.substr(pos_).starts_with("\\u") ? hex4(pos_ + 2) : -1;
            if (lo < 0xdc00 || lo > 0xdfff) fail("Unpaired surrogate in \\uXXXX escape", esc);
            pos_ += 6;
            cp = 0x10000 + ((static_cast<uint32_t>(hi) - 0xd800) << 10) +
                 (static_cast<uint32_t>(lo) - 0xdc00);
          } else if (hi >= 0xdc00 && hi <= 0xdfff) {
            fail("Unpaired surrogate in \\uXXXX escape", esc);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail(fmt::format("Invalid \\escape: {}", kithsail::quoted(std::string(1, e))), esc);
      }
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; nothing when absent.
  std::optional<Json> number() {
    size_t start = pos_, i = pos_;
    auto digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    if (s_[i] == '-') ++i;
    if (!digit(i)) return std::nullopt;
    size_t int_start = i;
    // A leading zero ends the integer part, so "012" is read as 0 and the rest fails in the
    // caller.
    if (s_[i] == '0') ++i;
    else
      while (digit(i)) ++i;
    size_t int_end = i;
    bool is_float = false;
    size_t frac_start = i, frac_end = i;
    // A dot without a digit behind it stays unread: "1." is the number 1 followed by a character
    // the caller rejects.
    if (i < s_.size() && s_[i] == '.' && digit(i + 1)) {
      is_float = true;
      frac_start = ++i;
      while (digit(i)) ++i;
      frac_end = i;
    }
    long long exponent = 0;
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      // `i` moves past the "e" only when digits follow, so "1e" likewise leaves the "e" to the
      // caller.
      size_t j = i + 1;
      bool negative = false;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) negative = s_[j++] == '-';
      if (digit(j)) {
        is_float = true;
        while (digit(j)) {
          // Capped so that a very long exponent cannot overflow; the cap is far beyond the range
          // of a double.
          exponent = std::min(exponent * 10 + (s_[j] - '0'), 1000000000LL);
          ++j;
        }
        if (negative) exponent = -exponent;
        i = j;
      }
    }
    pos_ = i;
    std::string_view text = s_.substr(start, i - start);
    // Integers try the signed type first, then the unsigned one, which takes 9223372036854775808
    // up to 18446744073709551615; anything larger, or below the signed range, becomes a double.
    if (!is_float) {
      int64_t v;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) return Json(v);
      uint64_t u;
      r = std::from_chars(text.data(), text.data() + text.size(), u);
      if (r.ec == std::errc()) return Json(u);
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large becomes an infinity, too small a zero, as with strtod.
      std::string digits(s_.substr(int_start, int_end - int_start));
      digits += s_.substr(frac_start, frac_end - frac_start);
      // `order` becomes the decimal exponent of the first nonzero digit, as the error code does
      // not say which way the number left the range. "1e400" gives 1 - 0 - 1 + 400 = 400, an
      // infinity; "0.001e-400" gives 1 - 3 - 1 - 400 = -403, a zero.
      size_t first = digits.find_first_not_of('0');
      long long order = static_cast<long long>(int_end - int_start) -
                        static_cast<long long>(first) - 1 + exponent;
      d = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      if (s_[start] == '-') d = -d;
    }
    return Json(d);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// --- writing -------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff));
    } else {
      out += fmt::format("\\u{:04x}", cp);
    }
  }
  out += '"';
}

// The shortest text that reads back to `d`, laid out as a careful
// scripting language prints floats: fixed notation for decimal exponents
// from -4 to 15 (always with a fractional part), else d.ddde+XX.
void write_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  // 1500 arrives as "1.5e+03" and is taken apart into the digits "15" and the exponent 3, from
  // which either notation is laid out.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars takes a minus sign but no plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (negative) out += '-';
  if (exponent >= -4 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      // 0.00015 is 1.5e-04: "0.", three zeros and "15".
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      size_t int_len = static_cast<size_t>(exponent) + 1;
      // 1500 has int_len 4 and two digits, so it is padded to "1500" and gets ".0", which keeps it
      // a float when read back; 12.5 has int_len 2 and is split into "12" and "5".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // The exponent has at least two digits, as in 1e+16 or 1.5e-07.
  out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
}

// compact and canonical both put one blank after commas and colons; canonical also sorts the keys,
// and indented uses lines with two blanks per level.
enum class Layout { indented, compact, canonical };

template <typename J>
void write(std::string& out, const J& v, Layout layout, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: write_double(out, v.template get<double>()); return;
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: break;
    // Reached by binary and discarded values, which have no JSON text.
    default: throw InternalError("a JSON value of this kind cannot be written as text");
  }
  bool is_object = v.is_object();
  if (v.empty()) {
    out += is_object ? "{}" : "[]";
    return;
  }
  // Only pointers are collected, so sorting moves no keys or values and `v` stays unchanged. A
  // null key pointer marks a list element.
  std::vector<std::pair<const std::string*, const J*>> members;
  if (is_object) {
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (layout == Layout::canonical) {
      // By the code points the keys are written as (bytes that are not
      // UTF-8 count as U+FFFD), so that the text read back sorts the same.
      std::vector<std::pair<std::u32string, std::size_t>> order;
      order.reserve(members.size());
      for (std::size_t k = 0; k < members.size(); ++k) {
        std::u32string points;
        const std::string& key = *members[k].first;
        for (std::size_t i = 0; i < key.size();) points += next_code_point(key, i);
        order.emplace_back(std::move(points), k);
      }
      // Stable, so keys that become equal through U+FFFD keep their stored order.
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<const std::string*, const J*>> sorted;
      sorted.reserve(members.size());
      for (const auto& entry : order) sorted.push_back(members[entry.second]);
      members = std::move(sorted);
    }
  } else {
    for (const auto& e : v) members.emplace_back(nullptr, &e);
  }
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  out += is_object ? '{' : '[';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += layout == Layout::indented ? "," : ", ";
    if (layout == Layout::indented) newline(depth + 1);
    if (members[i].first) {
      write_string(out, *members[i].first);
      out += ": ";
    }
    write(out, *members[i].second, layout, depth + 1);
  }
  if (layout == Layout::indented) newline(depth);
  out += is_object ? '}' : ']';
}

template <typename J>
std::string dump(const J& v, Layout layout) {
  std::string out;
  write(out, v, layout, 0);
  return out;
}

}  // namespace

nlohmann::ordered_json parse_json(std::string_view text) { return Reader(text).document(); }

std::string to_indented_json(const nlohmann::ordered_json& v) { return dump(v, Layout::indented); }
std::string to_indented_json(const nlohmann::json& v) { return dump(v, Layout::indented); }
// Keys keep the order the value holds them in, so two ordered maps that differ only in order give
// different texts here and the same text in to_canonical_json(). fetch_value_async uses this text
// as its cache key.
std::string to_compact_json(const nlohmann::ordered_json& v) { return dump(v, Layout::compact); }
std::string to_compact_json(const nlohmann::json& v) { return dump(v, Layout::compact); }
std::string to_canonical_json(const nlohmann::ordered_json& v) { return dump(v, Layout::canonical); }
std::string to_canonical_json(const nlohmann::json& v) { return dump(v, Layout::canonical); }

}  // namespace kithsail::config
