/*
 * Turns a command's help texts and its CLI11 options into a fixed-width help screen. render_help
 * wraps the paragraphs into an indented block, and the formatter that use_help_layout installs
 * copies an app's description unchanged between the usage line and the option table. A description
 * must therefore be wrapped and end in a newline before the app gets it. Both paths share wrap,
 * the width and the indent, which keeps their columns aligned.
 */
#include "cli/help.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace kithsail::cli {

namespace {

constexpr size_t kHelpWidth = 79;
constexpr size_t kHelpIndent = 2;

// `text` wrapped at word boundaries to lines of at most `width` characters,
// each line starting with `indent` spaces.
std::string wrap(std::string_view text, size_t indent, size_t width) {
  std::string out, line;
  std::istringstream words{std::string(text)};
  std::string word;
  while (words >> word) {
    // The 1 is the space before the new word. With indent 2 and a line of 70 characters, a word of
    // 6 still fits (2 + 70 + 1 + 6 = 79), while one of 7 starts a new line. A word too long for
    // the width stands alone and overruns it.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

}  // namespace

// Needs at least one paragraph. The cut keeps the full stop: "Sync files. Then stop." gives "Sync
// files."; without a ". " the whole paragraph is returned.
std::string HelpText::summary() const {
  const std::string& first = paragraphs.front();
  size_t end = first.find(". ");
  return end == std::string::npos ? first : first.substr(0, end + 1);
}

std::string render_help(const HelpText& help) {
  std::string out;
  for (const auto& p : help.paragraphs)
    out += (out.empty() ? "" : "\n") + wrap(p, kHelpIndent, kHelpWidth);
  if (!help.examples.empty()) {
    out += "\n" + std::string(kHelpIndent, ' ') + "Examples:\n";
    for (const auto& line : help.examples) out += std::string(kHelpIndent, ' ') + line + "\n";
  }
  return out;
}

namespace {

// Lays out help as "Usage: ...", the description, the options and the
// footer (the group's command list).
class HelpFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string out = "Usage: " + (name.empty() ? app->get_name() : name) + usage_tail(app) + "\n\n";
    out += app->get_description();
    std::vector<std::pair<std::string, std::string>> rows;
    size_t widest = 0;
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->get_positional()) continue;
      std::string names = option_names(opt);
      widest = std::max(widest, names.size());
      rows.emplace_back(std::move(names), opt->get_description());
    }
    // The 4 is the two-space indent plus a two-space gap. The cap of 30 leaves room for the
    // descriptions; names longer than 26 characters then get a line of their own.
    size_t column = std::min<size_t>(widest + 4, 30);
    out += "\nOptions:\n";
    for (const auto& [names, description] : rows) {
      std::string lead = std::string(kHelpIndent, ' ') + names;
      std::string text = wrap(description, column, kHelpWidth);
      if (text.empty()) {
        out += lead + "\n";
      } else if (lead.size() + 2 <= column) {
        // The wrapped text begins with `column` spaces, so overwriting the first of them with the
        // names leaves the description where it was.
        text.replace(0, lead.size(), lead);
      } else {
        out += lead + "\n";
      }
      out += text;
    }
    std::string footer = app->get_footer();
    if (!footer.empty()) out += "\n" + footer;
    return out;
  }

 private:
  static std::string usage_tail(const CLI::App* app) {
    std::string tail = " [OPTIONS]";
    if (app->get_prefix_command()) return tail + " COMMAND [ARGS]...";
    for (const CLI::Option* opt : app->get_options()) {
      if (!opt->get_positional()) continue;
      bool many = opt->get_items_expected_max() > 1;
      std::string name = opt->get_name();
      tail += opt->get_required() ? " " + name : " [" + name + "]";
      if (many) tail += "...";
    }
    return tail;
  }

  // "-c, --config FILE"; paired flags as "--x / --no-x".
  static std::string option_names(const CLI::Option* opt) {
    std::vector<std::string> names;
    for (const auto& s : opt->get_snames()) names.push_back("-" + s);
    for (const auto& l : opt->get_lnames()) names.push_back("--" + l);
    const auto& longs = opt->get_lnames();
    // Two names in total, both long, means there is no short name; only then can " / " stand
    // between a flag and its negation.
    bool paired = names.size() == 2 && longs.size() == 2 && longs[1] == "no-" + longs[0];
    std::string out = fmt::format("{}", fmt::join(names, paired ? " / " : ", "));
    if (!opt->get_option_text().empty()) out += " " + opt->get_option_text();
    return out;
  }
};

}  // namespace

void use_help_layout(CLI::App& app) {
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "Show this message and exit.");
}

}  // namespace kithsail::cli
