#include "sync/equivalence.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string_view>
#include <vector>

namespace kithsail {

namespace {

// Deeper than any calendar or contact nests; hostile text beyond it is
// compared as text only, so the walk below cannot run out of stack.
constexpr int MAX_DEPTH = 32;

// Properties that hold one text value: a comma or semicolon in them is
// plain text whether or not it is escaped. (In list and structured
// properties, CATEGORIES, N, ADR, ORG, ..., the escape is part of the
// meaning and is kept.)
constexpr std::array<std::string_view, 9> SINGLE_TEXT_PROPS = {
    "SUMMARY", "DESCRIPTION", "LOCATION", "COMMENT", "CONTACT", "FN", "NOTE", "TITLE", "ROLE"};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_trailing_blanks(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// "BYDAY=WE,MO;FREQ=weekly" -> "BYDAY=MO,WE;FREQ=weekly": parts and their
// lists sorted, part names in capitals.
std::string canonical_rule(std::string_view value) {
  std::vector<std::string> parts;
  for (const std::string& part : split(value, ';')) {
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string::npos) {
      parts.push_back(upper(part));
      continue;
    }
    std::vector<std::string> list = split(std::string_view(part).substr(eq + 1), ',');
    std::sort(list.begin(), list.end());
    parts.push_back(upper(std::string_view(part).substr(0, eq)) + "=" + join(list, ','));
  }
  std::sort(parts.begin(), parts.end());
  return join(parts, ';');
}

// Escaped ",", ";" and ":" become the plain character, "\N" becomes "\n";
// "\\" and every other escape stay as they are.
std::string canonical_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    if (next == ',' || next == ';' || next == ':') {
      out += next;
    } else {
      out += '\\';
      out += next == 'N' ? 'n' : next;
    }
  }
  return out;
}

}  // namespace

std::string canonical_property(std::string_view line) {
  line = trim_trailing_blanks(line);
  std::size_t i = line.find_first_of(";:");
  if (i == std::string_view::npos) return std::string(line);
  const std::string name = upper(line.substr(0, i));
  std::map<std::string, std::vector<std::string>> params;
  while (i < line.size() && line[i] == ';') {
    ++i;
    std::size_t end = line.find_first_of("=;:", i);
    if (end == std::string_view::npos) return std::string(line);
    std::string param = upper(line.substr(i, end - i));
    i = end;
    if (line[i] != '=') {  // a bare vCard type: "TEL;CELL:..."
      params["TYPE"].push_back(param);
      continue;
    }
    std::vector<std::string>& values = params[param];
    do {
      ++i;  // past "=" or ","
      if (i < line.size() && line[i] == '"') {
        std::size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos) return std::string(line);
        values.emplace_back(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        end = line.find_first_of(",;:", i);
        if (end == std::string_view::npos) return std::string(line);
        values.emplace_back(line.substr(i, end - i));
        i = end;
      }
    } while (i < line.size() && line[i] == ',');
  }
  if (i >= line.size() || line[i] != ':') return std::string(line);
  std::string_view value = line.substr(i + 1);

  std::string out = name;
  for (auto& [param, values] : params) {
    std::sort(values.begin(), values.end());
    out += ';' + param + '=';
    for (std::size_t v = 0; v < values.size(); ++v) out += (v ? ",\"" : "\"") + values[v] + '"';
  }
  out += ':';
  if (name == "RRULE" || name == "EXRULE")
    out += canonical_rule(value);
  else if (std::find(SINGLE_TEXT_PROPS.begin(), SINGLE_TEXT_PROPS.end(), name) !=
           SINGLE_TEXT_PROPS.end())
    out += canonical_text(value);
  else
    out += value;
  return out;
}

std::vector<std::string> unfolded_properties(const Component& c) {
  std::vector<std::string> props;
  for (const std::string& line : c.props) {
    if ((line.front() == ' ' || line.front() == '\t') && !props.empty()) {
      props.back().append(line, 1);  // a continuation of the line before
      continue;
    }
    props.push_back(line);
  }
  return props;
}

namespace {

bool canonical_component(const Component& c, int depth, std::string& out) {
  if (depth > MAX_DEPTH) return false;
  std::vector<std::string> props = unfolded_properties(c);
  // A calendar's own lines belong to the collection, not to the item (the
  // hash leaves them out too): they never make two copies differ.
  if (depth == 0 && c.name == "VCALENDAR") props.clear();
  std::vector<std::string> lines;
  for (const std::string& prop : props) {
    std::string canonical = canonical_property(prop);
    if (!ignored_by_hash(canonical)) lines.push_back(std::move(canonical));
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> children;
  for (const Component& child : c.subcomponents) {
    if (depth == 0 && c.name == "VCALENDAR" && child.name == "VTIMEZONE") continue;
    std::string text;
    if (!canonical_component(child, depth + 1, text)) return false;
    children.push_back(std::move(text));
  }
  std::sort(children.begin(), children.end());
  out += "BEGIN:" + c.name + '\n';
  for (const std::string& line : lines) out += line + '\n';
  for (const std::string& child : children) out += child;
  out += "END:" + c.name + '\n';
  return true;
}

}  // namespace

std::optional<std::string> canonical_item_text(const Item& item) {
  std::optional<Component> tree = item.parsed();
  if (!tree) return std::nullopt;
  std::string out;
  if (!canonical_component(*tree, 0, out)) return std::nullopt;
  return out;
}

bool equivalent_items(const Item& a, const Item& b) {
  if (a.raw() == b.raw()) return true;
  std::optional<std::string> ca = canonical_item_text(a);
  if (!ca) return false;
  std::optional<std::string> cb = canonical_item_text(b);
  return cb && *ca == *cb;
}

}  // namespace kithsail
