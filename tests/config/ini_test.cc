/*
 * Feeds INI text to read_ini and compares the sections, options and problems it reports. Values
 * stay raw text here, so quotes and brackets are kept for a later JSON step. A helper splits the
 * result into names and option lists, which keeps the expectations short.
 */
#include "config/ini.h"

#include <gtest/gtest.h>

#include "util/exceptions.h"

namespace kithsail::config {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

struct Parsed {
  // The two vectors run in parallel: options[i] belongs to the section names[i].
  std::vector<std::string> names;
  std::vector<Options> options;
};

Parsed parse(std::string_view text) {
  Parsed p;
  for (auto& s : read_ini(text)) {
    p.names.push_back(s.name);
    p.options.push_back(s.options);
  }
  return p;
}

TEST(ReadIni, SectionsOptionsAndLineEnds) {
  // The same text must give the same result with each of the three line endings.
  for (std::string_view nl : {"\n", "\r\n", "\r"}) {
    std::string text = "[general]" + std::string(nl) + "Status_Path = \"x\"" + std::string(nl) +
                       "[storage a b]" + std::string(nl) + "  type :  \"fs\"  " + std::string(nl) +
                       "k=v # not a comment;" + std::string(nl);
    Parsed p = parse(text);
    EXPECT_EQ(p.names, (std::vector<std::string>{"general", "storage a b"}));
    EXPECT_EQ(p.options[0], (Options{{"status_path", "\"x\""}}));
    // A "#" or ";" starts a comment only at the beginning of a line, so inside a value both are
    // kept.
    EXPECT_EQ(p.options[1], (Options{{"type", "\"fs\""}, {"k", "v # not a comment;"}}));
  }
}

TEST(ReadIni, HeadersCommentsAndDelimiters) {
  Parsed p = parse(
      "# leading comment\n"
      "  ; indented comment\n"
      "[a [b]] trailing\n"
      "x = 1:2\n"
      "y : a=b\n"
      "Case Sensitive Name = %(x)s $y\n"
      "[A]\n");
  // The header runs to the last closing bracket, and the text after it is ignored. Section names
  // keep their case, while option names are lowercased.
  EXPECT_EQ(p.names, (std::vector<std::string>{"a [b]", "A"}));
  // The first "=" or ":" separates name and value: "x = 1:2" gives "1:2" and "y : a=b" gives
  // "a=b". "%(x)s" is not replaced.
  EXPECT_EQ(p.options[0],
            (Options{{"x", "1:2"}, {"y", "a=b"}, {"case sensitive name", "%(x)s $y"}}));
}

TEST(ReadIni, ContinuationLines) {
  Parsed p = parse(
      "[s]\n"
      "list = [\n"
      "    \"a\",\n"
      "\n"
      "  # dropped comment\n"
      "    \"b\"]\n"
      "\n"
      "\n"
      "next = 1\n"
      "  [not a header]\n"
      "after = \n"
      "\tcontinued\n");
  // Indented lines are trimmed and joined with line feeds, even one that looks like a header. A
  // blank line inside a value is kept, those after its end are dropped, and a comment leaves no
  // gap.
  EXPECT_EQ(p.options[0], (Options{{"list", "[\n\"a\",\n\n\"b\"]"},
                                   {"next", "1\n[not a header]"},
                                   {"after", "\ncontinued"}}));
}

TEST(ReadIni, DefaultSectionIsMergedFirst) {
  Parsed p = parse(
      "[one]\n"
      "own = 1\n"
      "b = \"one\"\n"
      "[DEFAULT]\n"
      "a = 0\n"
      "b = 0\n"
      "[two]\n");
  EXPECT_EQ(p.names, (std::vector<std::string>{"one", "two"}));
  // The defaults come first and apply even to a section written above them. The section's own b
  // replaces the value 0 in its place, and own follows.
  EXPECT_EQ(p.options[0], (Options{{"a", "0"}, {"b", "\"one\""}, {"own", "1"}}));
  EXPECT_EQ(p.options[1], (Options{{"a", "0"}, {"b", "0"}}));
}

TEST(ReadIni, EveryProblemIsReportedTogether) {
  struct Case {
    const char* text;
    std::vector<std::string> problems;
  };
  // Reading goes on after a problem, so one attempt lists them all. Path and path clash because of
  // the lowercasing. Under the repeated [s] the second x is not reported as well.
  const Case cases[] = {
      {"a = 1\n[s]\nbare words\n= 3\nok = 1\n[]\n",
       {"line 1: option outside of any section: 'a = 1'",
        "line 3: expected \"[section]\", \"name = value\" or a comment, found 'bare words'",
        "line 4: option without a name: '= 3'",
        "line 6: expected \"[section]\", \"name = value\" or a comment, found '[]'"}},
      {"[s]\nPath = 1\npath = 2\n[t]\n[s]\nx = 1\nx = 2\n[DEFAULT]\n[DEFAULT]\n",
       {"line 3: option 'path' in section 's' already exists",
        "line 5: section 's' already exists",
        "line 9: section 'DEFAULT' already exists"}},
  };
  for (const auto& c : cases) {
    try {
      read_ini(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const UserError& e) {
      EXPECT_EQ(e.problems(), c.problems);
      EXPECT_TRUE(e.text().starts_with("Syntax errors in the file\n  - line "));
    }
  }
}

}  // namespace
}  // namespace kithsail::config
