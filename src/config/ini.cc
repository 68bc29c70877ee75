/*
 * Reads INI text in one pass over its lines and merges the defaults afterwards. Each line is
 * tested as a blank or comment, a continuation, a header and an option, in that order, and
 * read_ini carries the current section, the value being read and its indentation from line to
 * line. A problem does not stop the pass; it is collected, and one UserError with all of them is
 * thrown before any section is returned.
 */
#include "config/ini.h"

#include <deque>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "util/exceptions.h"

namespace kithsail::config {
namespace {

constexpr std::string_view kBlank = " \t\f\v";
constexpr std::string_view kDefaultSection = "DEFAULT";

std::string_view strip(std::string_view s) {
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The lines are views into `text`. "\r\n" counts as one end, and an end at the very last character
// adds no empty line, so "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A section while it is being read: option values as lists of lines.
struct RawSection {
  std::string name;
  std::vector<std::pair<std::string, std::vector<std::string>>> options;
  std::vector<std::string>* find(std::string_view option) {
    for (auto& [n, v] : options)
      if (n == option) return &v;
    return nullptr;
  }
};

std::string join_value(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  // Blank lines read after a value were added to it; the trailing ones go here, while those
  // between two continuation lines stay.
  size_t end = out.find_last_not_of(" \t\f\v\n");
  out.erase(end == std::string::npos ? 0 : end + 1);
  return out;
}

}  // namespace

std::vector<IniSection> read_ini(std::string_view text) {
  std::deque<RawSection> sections;  // a deque keeps `section` valid
  RawSection defaults{std::string(kDefaultSection), {}};
  RawSection discarded;  // takes what follows a repeated section or option
  std::set<std::string, std::less<>> seen_sections;
  std::vector<std::string> problems;

  RawSection* section = nullptr;
  std::vector<std::string>* value = nullptr;  // the option being read
  size_t indent_level = 0;                    // of the line that began it

  auto lines = split_lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    auto problem = [&](std::string_view what) {
      problems.push_back(fmt::format("line {}: {}", n + 1, what));
    };
    std::string_view content = strip(line);
    bool comment = content.starts_with('#') || content.starts_with(';');
    if (comment || content.empty()) {
      // Blank lines stay inside a value; comment lines vanish.
      if (!comment && value) value->emplace_back();
      continue;
    }
    size_t indent = line.find_first_not_of(kBlank);
    // Strictly deeper than the option's own line; equal indentation begins a new option or header.
    if (value && indent > indent_level) {
      value->emplace_back(content);
      continue;
    }
    indent_level = indent;

    // The last bracket closes the name: "[a]b]" names "a]b". With close > 1 an empty "[]" is no
    // header and is read as an option line.
    size_t close = content.rfind(']');
    if (content.front() == '[' && close != std::string_view::npos && close > 1) {
      std::string name(content.substr(1, close - 1));
      // Without this, an indented line after the header would join the previous section's last
      // value.
      value = nullptr;
      if (!seen_sections.insert(name).second) {
        problem(fmt::format("section {} already exists", kithsail::quoted(name)));
        section = &discarded;
      } else if (name == kDefaultSection) {
        section = &defaults;
      } else {
        sections.push_back({name, {}});
        section = &sections.back();
      }
      continue;
    }
    if (!section) {
      problem(fmt::format("option outside of any section: {}", kithsail::quoted(content)));
      continue;
    }
    // The first of either sign splits the line, so "a = b:c" gives "a" and "b:c".
    size_t delimiter = content.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      problem(fmt::format("expected \"[section]\", \"name = value\" or a comment, found {}",
                          kithsail::quoted(content)));
      continue;
    }
    std::string name = lower(strip(content.substr(0, delimiter)));
    std::string first_line(strip(content.substr(delimiter + 1)));
    if (name.empty()) {
      problem(fmt::format("option without a name: {}", kithsail::quoted(content)));
      value = nullptr;
    } else if (section != &discarded && section->find(name)) {
      problem(fmt::format("option {} in section {} already exists", kithsail::quoted(name),
                          kithsail::quoted(section->name)));
      // Gives the repeated option a place of its own, so that its continuation lines are swallowed
      // without changing the first one.
      discarded.options = {{name, {}}};
      value = &discarded.options.back().second;
    } else {
      // Adding may move the section's earlier options, so `value` is set anew right after it.
      section->options.push_back({name, {std::move(first_line)}});
      value = &section->options.back().second;
    }
  }
  if (!problems.empty()) throw UserError("Syntax errors in the file", std::move(problems));

  std::vector<IniSection> out;
  for (auto& raw : sections) {
    IniSection s{raw.name, {}};
    // With a=1, b=2 in DEFAULT and b=3, c=4 in the section the result is a=1, b=3, c=4; the second
    // loop skips b because it was already placed.
    for (auto& [name, lines] : defaults.options) {
      auto* own = raw.find(name);
      s.options.emplace_back(name, join_value(own ? *own : lines));
    }
    for (auto& [name, lines] : raw.options)
      if (!defaults.find(name)) s.options.emplace_back(name, join_value(lines));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kithsail::config
