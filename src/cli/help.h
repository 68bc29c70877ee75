// The help texts of the command line: a command's paragraphs and examples,
// and the layout of every help screen ("Usage: ...", description, options,
// the group's command list), shared by the group and all its commands.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kithsail::cli {

// A command's help: paragraphs of flowing text, then optionally an examples
// block that is shown line by line, never re-wrapped.
struct HelpText {
  std::vector<std::string> paragraphs;  // at least one
  std::vector<std::string> examples;    // "# comment", "command line", ...

  // The first sentence of the first paragraph, for the group's command list.
  std::string summary() const;
};

// The description block of a help screen: paragraphs wrapped to 79 columns
// and indented by two spaces, separated by blank lines; then "Examples:" and
// the example lines as they are.
std::string render_help(const HelpText& help);

// Gives `app` the program's help layout and the help options "-h, --help".
void use_help_layout(CLI::App& app);

}  // namespace kithsail::cli
