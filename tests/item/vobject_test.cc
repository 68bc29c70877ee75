/*
 * Checks the text rules, the component tree, single items and whole collections, from the bottom
 * layer up, so the first failing test usually points nearest to the cause. Inputs are written as
 * lists of lines, which the small helpers here join with CR LF or LF, and results are compared as
 * exact text, message or hash. Items pass from split_collection to join_collection and back,
 * because the two must agree on grouping, wrappers and line ends. Hashes are checked against fixed
 * values and against a slow, step-by-step normaliser kept here. The last tests feed very deep,
 * broken and very large input. Tests share nothing but constants, so their order does not matter.
 */
#include "item/vobject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace kithsail {
namespace {

using Lines = std::vector<std::string>;

// Puts CR LF between lines and none after the last, which is how items are written by
// split_collection and with_uid. A joined collection does end with CR LF, so expectations for it
// add an empty last element: {"A", ""} gives "A\r\n".
std::string crlf(const Lines& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// Every line followed by LF.
std::string lf(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Copies the views into strings, so the result compares with Lines and no longer depends on the
// text the views point into.
Lines to_lines(const std::vector<std::string_view>& views) {
  return Lines(views.begin(), views.end());
}

// Turns the outcome of a parse into one comparable string. A parse that succeeds gives "<no
// error>", so an unexpected success shows up as a mismatch. An exception of another type is not
// caught and fails the test.
std::string parse_error(std::string_view text, bool multiple = false) {
  try {
    if (multiple)
      Component::parse_multiple(text);
    else
      Component::parse(text);
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  return "<no error>";
}

// --- Text rules ---------------------------------------------------------------

TEST(SplitLines, EveryBoundaryAndTheEdges) {
  struct Case {
    std::string text;
    Lines lines;
  };
  // A boundary ends a line and does not open a new one, so "a\n" is one line and "a\n\n" is two.
  // CR LF counts once, but LF CR is two boundaries. Literals are broken up after a hex escape
  // because the escape would otherwise swallow a following letter such as b or d, and the NUL case
  // passes its length because a plain literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"\n\r", {"", ""}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\vb\fc", {"a", "b", "c"}},
      {"a\x1c" "b\x1d" "c\x1e" "d", {"a", "b", "c", "d"}},
      {"a\xc2\x85" "b", {"a", "b"}},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", {"a", "b", "c"}},
      // Not boundaries: U+001F, U+00A0, U+2027, a NUL byte.
      {"a\x1f" "b\xc2\xa0" "c\xe2\x80\xa7" "d", {"a\x1f" "b\xc2\xa0" "c\xe2\x80\xa7" "d"}},
      {std::string("a\0b", 3), {std::string("a\0b", 3)}},
      // Invalid or truncated UTF-8 is kept as it is.
      {"a\xc2", {"a\xc2"}},
      {"a\xe2\x80", {"a\xe2\x80"}},
      {"\xff\xfe\n\xe2", {"\xff\xfe", "\xe2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lines(split_lines(c.text)), c.lines) << quoted(c.text);
}

TEST(Trim, EveryWhiteSpaceCharacter) {
  // White space here is more than ASCII: the two- and three-byte entries are UTF-8 sequences, so
  // trimming has to match whole sequences and not single bytes.
  const std::vector<std::string> spaces = {
      "\t", "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\x1f", " ",
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x85",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (const auto& s : spaces) {
    // Two characters in front and one behind show that trimming repeats, while the blank between x
    // and y shows that it stays at the ends.
    EXPECT_EQ(trim(s + s + "x y" + s), "x y") << quoted(s);
    EXPECT_EQ(trim(s), "") << quoted(s);
  }
  // Look-alikes that are not white space, and broken UTF-8, stay.
  for (std::string keep : {"\xe2\x80\x8b", "\xe2\x80\x8b", "\xc2", "\xe2\x80", "\x80\x80"})
    EXPECT_EQ(trim(keep + "x" + keep), keep + "x" + keep) << quoted(keep);
  // The length 3 keeps both NUL bytes in the string; NUL does not count as white space.
  EXPECT_EQ(trim(std::string("\0x\0", 3)), std::string("\0x\0", 3));
}

// --- Parser -------------------------------------------------------------------

TEST(Parse, FailuresCarryTheirMessages) {
  struct Case {
    std::string text;
    bool multiple;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", false, "Found 0 components, expected one."},
      {"\n \n", false, "Found 0 components, expected one."},
      {"BEGIN:A\nEND:A\nBEGIN:B\nEND:B", false, "Found 2 components, expected one."},
      {"BEGIN:VCALENDAR\nEND:VEVENT", false, "Got END:VEVENT, expected END:VCALENDAR at line 2"},
      {"BEGIN:VCALENDAR\r\n\r\nEND:vevent ", true,
       "Got END:VEVENT, expected END:VCALENDAR at line 3"},
      {"X-FOO:bar\nBEGIN:A\nEND:A", false, "Parsing error at line 1"},
      {"BEGIN:A\nEND:A\nEND:A", true, "Parsing error at line 3"},
      {"END:A\nEND:A", false, "Parsing error at line 1"},
      {"BEGIN:A\nEND:A\n\nstray", true, "Parsing error at line 4"},
      {"BEGIN:a\nBEGIN:b\nX:1", false, "Missing END for component(s): A, B"},
      // Line numbers follow the line-splitting rule (CR LF is one boundary).
      {"BEGIN:A\r\n\x0b\xe2\x80\xa8X\nEND:B", false, "Got END:B, expected END:A at line 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text, c.multiple), c.message) << quoted(c.text);
}

TEST(Parse, NestsComponentsAndKeepsLinesVerbatim) {
  // The calendar gets a property after its event closes, which must go to the calendar and not to
  // the event. The blank lines, including the one of three spaces, leave no trace in the tree.
  const std::string text = lf({"", "BEGIN: vcalendar ", "VERSION:2.0", "BEGIN:VEVENT",
                               "SUMMARY:x", " folded", "\tmore", "   ", "END:VEVENT",
                               "X-AFTER:1", "begin:not-a-component", "END:VCALENDAR", ""});
  Component c = Component::parse(text);
  EXPECT_EQ(c.name, "VCALENDAR");
  // The keyword itself is case-sensitive, unlike the component name after it, so
  // "begin:not-a-component" is kept as an ordinary line.
  EXPECT_EQ(c.props, (Lines{"VERSION:2.0", "X-AFTER:1", "begin:not-a-component"}));
  ASSERT_EQ(c.subcomponents.size(), 1u);
  EXPECT_EQ(c.subcomponents[0].props, (Lines{"SUMMARY:x", " folded", "\tmore"}));
  // Own lines come before subcomponents on output; names are upper case.
  EXPECT_EQ(c.dump_lines(),
            (Lines{"BEGIN:VCALENDAR", "VERSION:2.0", "X-AFTER:1", "begin:not-a-component",
                   "BEGIN:VEVENT", "SUMMARY:x", " folded", "\tmore", "END:VEVENT",
                   "END:VCALENDAR"}));

  // Zero components are fine for parse_multiple, while parse insists on exactly one.
  EXPECT_TRUE(Component::parse_multiple("").empty());
  auto many = Component::parse_multiple("BEGIN:A\nEND:A\nBEGIN:B\nEND:b\n");
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[1].name, "B");
}

TEST(Properties, LookupUnfoldsAndMatchesWholeNames) {
  struct Case {
    Lines props;
    std::optional<std::string> value;
  };
  // The name must be followed by a colon or a semicolon, in the same case. The value starts after
  // the first colon, even one inside a quoted parameter, which is why A="x:y":z yields y":z. With
  // a semicolon but no colon, the rest after the semicolon is the value. Each continuation loses
  // one leading blank or tab, and the value ends at the next unfolded line, so " no" after X:1 is
  // left out.
  const std::vector<Case> cases = {
      {{"UID:abc"}, "abc"},
      {{"UIDX:no", "UID:yes"}, "yes"},
      {{"uid:lower"}, std::nullopt},
      {{"UID;X-PARAM=1:abc"}, "abc"},
      {{"UID;X-PARAM=1"}, "X-PARAM=1"},
      {{"UID;A=\"x:y\":z"}, "y\":z"},
      {{"UID:ab", " cd", "\tef", "X:1", " no"}, "abcdef"},
      {{"UID:"}, ""},
      {{"UID"}, std::nullopt},
      {{"X:1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Component comp("VEVENT", c.props);
    EXPECT_EQ(comp.get("UID"), c.value) << c.props[0];
    // An empty value is still a value: "UID:" gives an empty string, whereas a bare "UID" counts
    // as absent. Absence is nullopt from get and an exception from the index operator.
    if (c.value)
      EXPECT_EQ(comp["UID"], *c.value);
    else
      EXPECT_THROW(comp["UID"], LookupFailure);
  }
}

TEST(Properties, DeleteTakesContinuationsAndSetAppends) {
  Component c("VEVENT", {" orphan", "UID:a", " b", "\tc", "UID;X=1:d", " e", "SUMMARY:s",
                         " t", "UIDX:keep", "UID:f"});
  // Removal takes each matching line with the folded lines right after it, six lines here. "
  // orphan" stays because no UID line precedes it, and UIDX stays because its name is longer.
  c.remove("UID");
  EXPECT_EQ(c.props, (Lines{" orphan", "SUMMARY:s", " t", "UIDX:keep"}));
  c.remove("MISSING");
  EXPECT_EQ(c.props.size(), 4u);
  // Setting removes the old property first, including its continuation " t", and then appends, so
  // the property moves to the end and four lines become three.
  c.set("SUMMARY", "new");
  EXPECT_EQ(c.props, (Lines{" orphan", "UIDX:keep", "SUMMARY:new"}));
  // A value with a line boundary would turn into a further property once the text is split again.
  // U+2028 is refused as well because split_lines breaks there too.
  EXPECT_THROW(c.set("X", "two\nlines"), InvalidValueError);
  EXPECT_THROW(c.set("X", "two\xe2\x80\xa8lines"), InvalidValueError);
  // The refused calls must leave the component as it was, with nothing half added.
  EXPECT_EQ(c.props.size(), 3u);
}

TEST(Component, CopiesAreDeepAndIndependent) {
  // The change is made two levels down, so a copy that shared any level of the tree would show it
  // in the source as well.
  Component a = Component::parse("BEGIN:A\nP:1\nBEGIN:B\nBEGIN:C\nQ:2\nEND:C\nEND:B\nEND:A");
  Component b = a;
  b.subcomponents[0].subcomponents[0].props[0] = "Q:3";
  EXPECT_EQ(a.subcomponents[0].subcomponents[0].props[0], "Q:2");
  // Assigning over a component that already holds a tree must replace the whole of it, including
  // the nested levels.
  a = b;
  EXPECT_EQ(a.dump_lines(), b.dump_lines());
}

// --- Items --------------------------------------------------------------------

const Lines kCard = {"BEGIN:VCARD", "VERSION:3.0", "UID:abc", "FN:Ann", "END:VCARD"};

TEST(Item, WorkedExampleHash) {
  // The normalised card has no UID line, and its remaining lines are sorted. Line ends, line order
  // and the UID therefore have no effect on the hash, and all the texts below must reach this one
  // value.
  const std::string expected = "6fd4221ce45741099a4c115a32df990d30605b1ce566b9d5934d47e2d203caf9";
  for (const std::string& text : {crlf(kCard), lf(kCard)}) {
    Item item(text);
    EXPECT_EQ(item.uid(), "abc");
    EXPECT_EQ(item.ident(), "abc");
    EXPECT_EQ(normalize_item(item), "BEGIN:VCARD\r\nEND:VCARD\r\nFN:Ann\r\nVERSION:3.0");
    EXPECT_EQ(item.hash(), expected);
    EXPECT_EQ(hash_item(text), expected);
  }
  Item reordered(lf({"BEGIN:VCARD", "FN:Ann", "VERSION:3.0", "END:VCARD"}));
  EXPECT_EQ(reordered.hash(), expected);
  EXPECT_EQ(reordered.uid(), std::nullopt);
  // Without a UID the hash serves as the identity.
  EXPECT_EQ(reordered.ident(), expected);
}

TEST(Item, CopiesShareTextAndRememberedValues) {
  Item a(crlf(kCard));
  Item b = a;
  // Addresses are compared, not contents: a copy must refer to the same text and to the same
  // remembered hash and UID, so that copying an item neither duplicates its text nor repeats the
  // hashing.
  EXPECT_EQ(&a.raw(), &b.raw());
  const std::string& hash = a.hash();
  EXPECT_EQ(&b.hash(), &hash);
  EXPECT_EQ(&b.uid(), &a.uid());
  EXPECT_EQ(a, Item(crlf(kCard)));
}

TEST(Item, UidRules) {
  struct Case {
    Lines lines;
    std::optional<std::string> uid;
  };
  // The UID is looked up in the lines of the text and not in a tree, so the first one wins
  // whatever component it stands in, even a time zone, and text that does not parse can still have
  // one. It is trimmed, and one left empty counts as none, unlike Component::get, which returns
  // the empty string.
  const std::vector<Case> cases = {
      {{"BEGIN:VCARD", "UID:", "END:VCARD"}, std::nullopt},
      {{"BEGIN:VCARD", "UID: \t\xc2\xa0", "END:VCARD"}, std::nullopt},
      {{"BEGIN:VCARD", "UID;X-PARAM=1:abc", "END:VCARD"}, "abc"},
      {{"BEGIN:VCARD", "UID;X-PARAM=1", "END:VCARD"}, "X-PARAM=1"},
      {{"BEGIN:VCARD", "UID:ab", " cd", "END:VCARD"}, "abcd"},
      {{"BEGIN:VCARD", "UID:ab", "\tcd", "END:VCARD"}, "abcd"},
      {{"BEGIN:VCARD", "UID:  padded ", "END:VCARD"}, "padded"},
      {{"BEGIN:VCARD", "uid:abc", "END:VCARD"}, std::nullopt},
      {{"BEGIN:VCALENDAR", "BEGIN:VTIMEZONE", "UID:tz", "END:VTIMEZONE", "BEGIN:VEVENT",
        "UID:ev", "END:VEVENT", "END:VCALENDAR"},
       "tz"},
      // Malformed text still has a UID.
      {{"BEGIN:VEVENT", "UID:open"}, "open"},
      {{"UID:x", "END:A"}, "x"},
  };
  for (const auto& c : cases) {
    Item item(crlf(c.lines));
    EXPECT_EQ(item.uid(), c.uid) << item.raw();
    EXPECT_EQ(item.ident(), c.uid ? *c.uid : item.hash());
  }
}

// The normalisation exactly as described, step by step, on the parser's
// public operations; the optimised normaliser must agree with it.
std::string reference_normalize(const std::string& raw) {
  // Starts from the raw text, so that when parsing throws, the steps after the try block work on
  // the text as it stands.
  std::string text = raw;
  try {
    Component c = Component::parse(raw);
    if (c.name == "VCALENDAR") {
      // Looks at direct children only; a time zone inside an event is left in place and counts in
      // the result.
      std::erase_if(c.subcomponents, [](const Component& s) { return s.name == "VTIMEZONE"; });
      // Replaces all of the calendar's own lines with one fixed line, so that they have the same
      // effect on the hash whatever they were, even when there were none.
      c.props = {"VERSION:2.0"};
    }
    text = crlf(c.dump_lines());
  } catch (const InvalidValueError&) {
  }
  // The whole text, BEGIN and END lines included, becomes the property list of one flat component.
  // That lets remove() drop the ignored properties at every depth at once.
  Component flat("FLAT", to_lines(split_lines(text)));
  for (const char* key : {"PRODID", "METHOD", "X-RADICALE-NAME", "X-WR-CALNAME", "REV",
                          "LAST-MODIFIED", "CREATED", "DTSTAMP", "UID"})
    flat.remove(key);
  // Sorting has to wait until the removals are done, since a continuation is recognised by the
  // line before it. It has to come before the trimming, because folded lines sort by their leading
  // blank.
  std::sort(flat.props.begin(), flat.props.end());
  Lines kept;
  for (const auto& l : flat.props)
    if (!trim(l).empty()) kept.emplace_back(trim(l));
  return crlf(kept);
}

TEST(Item, NormalisationFollowsEveryStep) {
  // In the second text the calendar lines shrink to VERSION:2.0, the zone goes, and UID and
  // DTSTAMP go, the latter with its folded line. What remains, in order, is cont, BEGIN:VCALENDAR,
  // BEGIN:VEVENT, END:VCALENDAR, END:VEVENT, SUMMARY:s, VERSION:2.0. "  cont" comes first because
  // it was sorted with its blanks and trimmed afterwards.
  const std::vector<Lines> texts = {
      kCard,
      {"BEGIN:VCALENDAR", "PRODID:x", "BEGIN:VTIMEZONE", "TZID:A", "END:VTIMEZONE",
       "BEGIN:VEVENT", "UID:1", "DTSTAMP:2", " folded-stamp", "SUMMARY:s", "  cont",
       "END:VEVENT", "END:VCALENDAR"},
      // Names written loosely are dumped in their canonical form.
      {"BEGIN: vcalendar", "BEGIN:vtimezone ", "END:VTIMEZONE", "BEGIN:VEvent", "X:1",
       "END: vevent", "END:VCALENDAR"},
      // A time zone nested deeper than directly in the calendar stays.
      {"BEGIN:VCALENDAR", "BEGIN:VEVENT", "BEGIN:VTIMEZONE", "TZID:B", "END:VTIMEZONE",
       "END:VEVENT", "END:VCALENDAR"},
      // Calendar lines after a subcomponent move up on dump, which changes
      // what follows an ignored property.
      {"BEGIN:VCALENDAR", "PRODID:p", "BEGIN:VEVENT", "UID:1", "END:VEVENT", " moved-cont",
       "X-AFTER:1", "END:VCALENDAR"},
      {"BEGIN:VCALENDAR", "BEGIN:VEVENT", "DTSTAMP:1", "BEGIN:VALARM", "END:VALARM",
       " cont", "END:VEVENT", "END:VCALENDAR"},
      // Blank lines break a deletion run in raw text but vanish from a tree.
      {"BEGIN:VCALENDAR", "DTSTAMP:1", "", " after-blank", "\xc2\xa0", " x",
       "END:VCALENDAR"},
      {"BEGIN:VCARD", "DTSTAMP:1", "", " after-blank", "END:VCARD"},
      // Any component that parses is taken in its dumped form; a calendar's
      // own lines, whatever they are, count as the line VERSION:2.0.
      {"BEGIN:vcard", "FN:a", "END: Vcard "},
      {"BEGIN:VCARD", "BEGIN:X", "END:X", "FN:after", "BEGIN:VTIMEZONE", "END:VTIMEZONE",
       "END:VCARD"},
      {"BEGIN:VCALENDAR", "CALSCALE:GREGORIAN", "X-WR-TIMEZONE:Europe/Berlin",
       "BEGIN:VEVENT", "UID:1", "END:VEVENT", "END:VCALENDAR"},
      // Texts that do not parse are hashed as they stand.
      {"BEGIN:VCALENDAR", "BEGIN:VTIMEZONE", "END:VTIMEZONE", "DTSTAMP:1", " c"},
      {"BEGIN:VCALENDAR", "END:VCALENDAR", "BEGIN:VCALENDAR", "END:VCALENDAR"},
      {"  leading", "UID:1", "X-WR-CALNAME;A=1:n", " c", "X-RADICALE-NAME:r", "REV:1",
       "LAST-MODIFIED:1", "CREATED:1", "METHOD:m", "UIDX:kept", "\xff\xfe"},
      {},
  };
  for (const auto& lines : texts) {
    std::string raw = lf(lines);
    EXPECT_EQ(normalize_item(raw), reference_normalize(raw)) << raw;
  }
}

TEST(Item, HashIgnoresVolatileDifferences) {
  // The two calendars differ in product, time zone, stamps, order of lines, a trailing blank, a
  // blank line and line ends. None of this may change the hash, or an unchanged event would look
  // edited.
  const Lines event = {"BEGIN:VCALENDAR", "PRODID:a", "BEGIN:VTIMEZONE", "TZID:Europe/Berlin",
                       "END:VTIMEZONE", "BEGIN:VEVENT", "UID:1", "DTSTAMP:20240101T000000Z",
                       "LAST-MODIFIED:1", "SUMMARY:x", "END:VEVENT", "END:VCALENDAR"};
  const Lines other = {"BEGIN:VCALENDAR", "BEGIN:VEVENT", "SUMMARY:x ", "UID:1",
                       "DTSTAMP:20990101T000000Z", "END:VEVENT", "PRODID:b", "",
                       "END:VCALENDAR"};
  EXPECT_EQ(Item(crlf(event)).hash(), Item(lf(other)).hash());
  Lines changed = event;
  // Index 9 is the SUMMARY line; a line added to the event above it would shift this.
  changed[9] = "SUMMARY:y";
  EXPECT_NE(Item(crlf(event)).hash(), Item(crlf(changed)).hash());
}

// A collection file holds one set of calendar lines for all its items, so
// they do not count; the hashes of calendars that carry just VERSION:2.0
// (and lines that never counted) are those of earlier releases.
TEST(Item, CalendarLinesDoNotCountAndUsualHashesStay) {
  const std::string event = "BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:x\r\nEND:VEVENT\r\n";
  const Item usual("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//A//EN\r\n" + event +
                   "END:VCALENDAR\r\n");
  // SHA-256 of "BEGIN:VCALENDAR", "BEGIN:VEVENT", "END:VCALENDAR", "END:VEVENT",
  // "SUMMARY:x", "VERSION:2.0" joined by CR LF, as earlier releases hashed it.
  EXPECT_EQ(usual.hash(), "a4dfdb886813213c7e4d30d14932ab61708aef7b170b3721123c862c5890783f");
  // The last variant has no calendar lines at all and must still hash as if it carried
  // VERSION:2.0.
  for (const std::string calendar_lines :
       {"VERSION:2.0\r\nPRODID:-//B//EN\r\nCALSCALE:GREGORIAN\r\n",
        "X-WR-TIMEZONE:Europe/Berlin\r\nMETHOD:PUBLISH\r\n", ""})
    EXPECT_EQ(Item("BEGIN:VCALENDAR\r\n" + calendar_lines + event + "END:VCALENDAR").hash(),
              usual.hash())
        << calendar_lines;
  // Repeated entries do count: normalising sorts the lines but does not remove duplicates, so a
  // second identical event gives another hash.
  EXPECT_NE(Item("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + event +
                 "BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:x\r\nEND:VEVENT\r\nEND:VCALENDAR")
                .hash(),
            usual.hash());
}

TEST(Item, ParsedWithUidAndMalformedText) {
  Item card(crlf(kCard));
  ASSERT_TRUE(card.parsed());
  card.parsed()->props.clear();  // a fresh tree every time
  // The three are VERSION, UID and FN, untouched by the clear() on the earlier tree.
  EXPECT_EQ(card.parsed()->props.size(), 3u);
  // The new UID lands after FN because it is removed and appended, not replaced in place.
  EXPECT_EQ(card.with_uid("xyz").raw(),
            crlf({"BEGIN:VCARD", "VERSION:3.0", "FN:Ann", "UID:xyz", "END:VCARD"}));

  Item calendar(lf({"BEGIN:VCALENDAR", "UID:cal", "BEGIN:VEVENT", "UID:a", "BEGIN:VALARM",
                    "UID:alarm", "END:VALARM", "END:VEVENT", "BEGIN:VEVENT", "UID:a",
                    "RECURRENCE-ID:1", "END:VEVENT", "BEGIN:VTODO", "END:VTODO",
                    "END:VCALENDAR", ""}));
  // Entries in the calendar get the new UID, including the task that had none. The calendar's own
  // UID and the one in the alarm belong to something else and must stay.
  Item renamed = calendar.with_uid("new");
  EXPECT_EQ(renamed.raw(),
            crlf({"BEGIN:VCALENDAR", "UID:cal", "BEGIN:VEVENT", "UID:new", "BEGIN:VALARM",
                  "UID:alarm", "END:VALARM", "END:VEVENT", "BEGIN:VEVENT",
                  "RECURRENCE-ID:1", "UID:new", "END:VEVENT", "BEGIN:VTODO", "UID:new",
                  "END:VTODO", "END:VCALENDAR"}));
  // No UID and an empty UID both mean that the entries lose theirs.
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::string stripped = calendar.with_uid(none).raw();
    // The line end belongs to the search text, since "UID:a" alone would also match "UID:alarm".
    EXPECT_EQ(stripped.find("UID:a\r\n"), std::string::npos);
    EXPECT_NE(stripped.find("UID:cal"), std::string::npos);
    EXPECT_NE(stripped.find("UID:alarm"), std::string::npos);
  }

  // An unclosed text can be read for its UID and hashed, but it has no tree. Changing the UID
  // needs the tree, so with_uid reports the parse error and does not return altered text.
  Item open(lf({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:x"}));
  EXPECT_FALSE(open.parsed());
  EXPECT_EQ(open.uid(), "x");
  EXPECT_EQ(open.hash().size(), 64u);
  try {
    open.with_uid("y");
    FAIL() << "with_uid accepted an unclosed component";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Missing END for component(s): VCALENDAR, VEVENT");
  }
  // A line break in a UID would add a property of the caller's choosing to the card.
  EXPECT_THROW(card.with_uid("a\r\nX-INJECTED:1"), InvalidValueError);
}

// --- Collections --------------------------------------------------------------

TEST(Split, CalendarExample) {
  const std::string text = lf({"BEGIN:VCALENDAR", "VERSION:2.0", "METHOD:PUBLISH",
                               "BEGIN:VTIMEZONE", "TZID:Europe/Berlin", "END:VTIMEZONE",
                               "BEGIN:VEVENT", "UID:a", "END:VEVENT", "BEGIN:VEVENT", "UID:b",
                               "END:VEVENT", "BEGIN:VEVENT", "UID:a", "RECURRENCE-ID:1",
                               "END:VEVENT", "X-LATE:1", "END:VCALENDAR"});
  const Lines tz = {"BEGIN:VTIMEZONE", "TZID:Europe/Berlin", "END:VTIMEZONE"};
  auto items = split_collection(text);
  ASSERT_EQ(items.size(), 2u);
  // Item order follows the first appearance of each UID, and both parts of "a" end up together
  // although "b" stands between them. METHOD is dropped, X-LATE moves up to the calendar lines,
  // and the zone follows the entries even though no entry names it.
  Lines first = {"BEGIN:VCALENDAR", "VERSION:2.0", "X-LATE:1", "BEGIN:VEVENT", "UID:a",
                 "END:VEVENT", "BEGIN:VEVENT", "UID:a", "RECURRENCE-ID:1", "END:VEVENT"};
  first.insert(first.end(), tz.begin(), tz.end());
  first.push_back("END:VCALENDAR");
  Lines second = {"BEGIN:VCALENDAR", "VERSION:2.0", "X-LATE:1", "BEGIN:VEVENT", "UID:b",
                  "END:VEVENT"};
  second.insert(second.end(), tz.begin(), tz.end());
  second.push_back("END:VCALENDAR");
  EXPECT_EQ(items[0], crlf(first));
  EXPECT_EQ(items[1], crlf(second));
}

// A feed with many time zones and many events: repeating every zone in every
// item would cost events x zones, so each item carries only the zones its
// entries name (one here, folded or quoted), and keeps the hash it has with
// every zone.
TEST(Split, ManyZonesAndEventsGiveEachItemOnlyItsZones) {
  // With 1000 zones and 1000 events, a full copy per item would mean a million zones. Small texts
  // in the other tests keep zones that no entry names; these tests do not fix where the behaviour
  // changes.
  constexpr int kCount = 1000;
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  std::string all_zones;
  for (int i = 0; i < kCount; ++i)
    all_zones += "BEGIN:VTIMEZONE\r\nTZID:Zone/" + std::to_string(i) +
                 "\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\n"
                 "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  text += all_zones;
  for (int i = 0; i < kCount; ++i) {
    std::string zone = "Zone/" + std::to_string(i);
    // Three spellings take turns: plain, quoted after another parameter, and folded in the middle
    // of the name. "DTSTART;TZ", CR LF, " ID=Zone/2" unfolds to DTSTART;TZID=Zone/2, so a search
    // through the raw lines would miss it.
    std::string start = i % 3 == 0   ? "DTSTART;TZID=" + zone
                        : i % 3 == 1 ? "DTSTART;VALUE=DATE-TIME;TZID=\"" + zone + "\""
                                     : "DTSTART;TZ\r\n ID=" + zone;
    text += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) + "\r\n" + start +
            ":20240101T100000\r\nEND:VEVENT\r\n";
  }
  text += "END:VCALENDAR\r\n";

  auto items = split_collection(text);
  ASSERT_EQ(items.size(), static_cast<size_t>(kCount));
  // The first three indexes cover the three spellings, and the last checks the far end. Items can
  // be looked up by event number because each UID is distinct and first-seen order is kept.
  for (int i : {0, 1, 2, kCount - 1}) {
    SCOPED_TRACE(i);
    const std::string& item = items[i];
    size_t zones = 0;
    for (size_t at = item.find("BEGIN:VTIMEZONE"); at != std::string::npos;
         at = item.find("BEGIN:VTIMEZONE", at + 1))
      ++zones;
    EXPECT_EQ(zones, 1u);
    // The closing CR LF keeps Zone/1 from matching Zone/10 or Zone/100.
    EXPECT_NE(item.find("TZID:Zone/" + std::to_string(i) + "\r\n"), std::string::npos);
    std::string full = item;
    // The zones go in just before the calendar's last line, as its direct children, where hashing
    // ignores them. The item's own zone is then present twice, which must not matter either.
    full.insert(full.rfind("END:VCALENDAR"), all_zones);
    EXPECT_EQ(Item(item).hash(), Item(full).hash());
  }
}

TEST(Split, Effects) {
  // Only time zones and properties: no items.
  EXPECT_TRUE(split_collection(lf({"BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VTIMEZONE",
                                   "END:VTIMEZONE", "END:VCALENDAR"}))
                  .empty());
  // Empty text is an empty collection here, not the error that Component::parse reports.
  EXPECT_TRUE(split_collection("").empty());

  // Contacts one by one, with or without an address book around them.
  auto cards = split_collection(lf({"BEGIN:VADDRESSBOOK", "BEGIN:VCARD", "FN:a", "END:VCARD",
                                    "BEGIN:VCARD", "FN:b", "END:VCARD", "END:VADDRESSBOOK",
                                    "BEGIN:VCARD", "FN:c", "END:VCARD"}));
  EXPECT_EQ(cards, (Lines{crlf({"BEGIN:VCARD", "FN:a", "END:VCARD"}),
                          crlf({"BEGIN:VCARD", "FN:b", "END:VCARD"}),
                          crlf({"BEGIN:VCARD", "FN:c", "END:VCARD"})}));

  // An event and a task sharing a UID form one item; UIDs that differ only
  // in trailing blanks form two; entries without UID stand alone, after the
  // grouped ones; METHOD goes everywhere.
  auto items = split_collection(
      lf({"BEGIN:VCALENDAR", "METHOD:REQUEST", "BEGIN:VEVENT", "SUMMARY:no uid 1", "END:VEVENT",
          "BEGIN:VEVENT", "UID:x", "END:VEVENT", "BEGIN:VTODO", "UID:x", "END:VTODO",
          "BEGIN:VJOURNAL", "UID:x ", "END:VJOURNAL", "BEGIN:VEVENT", "UID: ", "END:VEVENT",
          "END:VCALENDAR"}));
  // The four are the event and task with UID x, the journal with "x ", and two entries without a
  // UID, a blank UID counting as none.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], crlf({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:x", "END:VEVENT",
                            "BEGIN:VTODO", "UID:x", "END:VTODO", "END:VCALENDAR"}));
  EXPECT_EQ(items[1], crlf({"BEGIN:VCALENDAR", "BEGIN:VJOURNAL", "UID:x ", "END:VJOURNAL",
                            "END:VCALENDAR"}));
  // Grouping compares the UID as written, but ident() trims it, so two separate items can have the
  // same identity.
  EXPECT_EQ(Item(items[0]).ident(), Item(items[1]).ident());
  EXPECT_NE(items[2].find("no uid 1"), std::string::npos);
  EXPECT_NE(items[3].find("UID: "), std::string::npos);
  for (const auto& item : items) EXPECT_EQ(item.find("METHOD"), std::string::npos);

  // A UID first seen in the second calendar takes that calendar's lines;
  // every item carries every time zone of the text.
  auto two = split_collection(
      lf({"BEGIN:VCALENDAR", "X-CAL:1", "BEGIN:VTIMEZONE", "TZID:A", "END:VTIMEZONE",
          "BEGIN:VEVENT", "UID:p", "END:VEVENT", "END:VCALENDAR", "BEGIN:VCALENDAR", "X-CAL:2",
          "BEGIN:VTIMEZONE", "TZID:A", "END:VTIMEZONE", "BEGIN:VEVENT", "UID:q", "END:VEVENT",
          "BEGIN:VEVENT", "UID:p", "END:VEVENT", "END:VCALENDAR"}));
  ASSERT_EQ(two.size(), 2u);
  // Splitting does not merge equal zones, so the one defined in both calendars appears twice in
  // each item. Dropping repeats is left to join_collection.
  const std::string tzs = "BEGIN:VTIMEZONE\r\nTZID:A\r\nEND:VTIMEZONE\r\n"
                          "BEGIN:VTIMEZONE\r\nTZID:A\r\nEND:VTIMEZONE\r\n";
  // The second event with UID p comes from the other calendar, yet the item keeps the lines of the
  // calendar where p was first seen.
  EXPECT_EQ(two[0], "BEGIN:VCALENDAR\r\nX-CAL:1\r\nBEGIN:VEVENT\r\nUID:p\r\nEND:VEVENT\r\n"
                    "BEGIN:VEVENT\r\nUID:p\r\nEND:VEVENT\r\n" + tzs + "END:VCALENDAR");
  EXPECT_EQ(two[1], "BEGIN:VCALENDAR\r\nX-CAL:2\r\nBEGIN:VEVENT\r\nUID:q\r\nEND:VEVENT\r\n" +
                        tzs + "END:VCALENDAR");
}

TEST(Split, ImplementationChoices) {
  // Entries outside any calendar are wrapped in a calendar without lines of
  // its own, and grouped by UID like any other entry.
  auto bare = split_collection(lf({"BEGIN:VEVENT", "UID:a", "SUMMARY:s", "END:VEVENT",
                                   "BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", "UID:a",
                                   "RECURRENCE-ID:1", "END:VEVENT", "END:VCALENDAR",
                                   "BEGIN:VJOURNAL", "END:VJOURNAL"}));
  // UID a is first met outside a calendar, so its item has no VERSION line, although a later part
  // comes from a calendar that has one.
  EXPECT_EQ(bare, (Lines{crlf({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:a", "SUMMARY:s",
                               "END:VEVENT", "BEGIN:VEVENT", "UID:a", "RECURRENCE-ID:1",
                               "END:VEVENT", "END:VCALENDAR"}),
                         crlf({"BEGIN:VCALENDAR", "BEGIN:VJOURNAL", "END:VJOURNAL",
                               "END:VCALENDAR"})}));
  // An entry in an address book is wrapped in a bare calendar too, so it
  // can be joined again.
  EXPECT_EQ(split_collection(lf({"BEGIN:VADDRESSBOOK", "P:1", "BEGIN:VEVENT", "UID:x",
                                 "END:VEVENT", "END:VADDRESSBOOK"})),
            (Lines{crlf({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:x", "END:VEVENT",
                         "END:VCALENDAR"})}));
  // Contacts never receive time zones; calendar items still do.
  auto mixed = split_collection(lf({"BEGIN:VCARD", "FN:a", "END:VCARD", "BEGIN:VCALENDAR",
                                    "BEGIN:VTIMEZONE", "TZID:A", "END:VTIMEZONE",
                                    "BEGIN:VEVENT", "UID:e", "END:VEVENT", "END:VCALENDAR"}));
  // The calendar item comes first although the contact leads the text.
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_NE(mixed[0].find("TZID:A"), std::string::npos);
  EXPECT_EQ(mixed[1], crlf({"BEGIN:VCARD", "FN:a", "END:VCARD"}));
}

TEST(Split, Failures) {
  EXPECT_THROW(
      {
        try {
          // The valid event in front does not help: one unknown component fails the whole split,
          // so no partial list is returned from which entries are silently absent.
          split_collection(lf({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:a", "END:VEVENT",
                               "BEGIN:VFREEBUSY", "END:VFREEBUSY", "END:VCALENDAR"}));
        } catch (const InvalidValueError& e) {
          EXPECT_STREQ(e.what(), "Unknown component: VFREEBUSY");
          // Thrown again so that EXPECT_THROW also sees the exception; the inner block is there to
          // check its message.
          throw;
        }
      },
      InvalidValueError);
  EXPECT_THROW(split_collection("BEGIN:VALARM\nEND:VALARM"), InvalidValueError);
  try {
    split_collection("BEGIN:VCALENDAR\nEND:VCALENDAR\nBEGIN:VCALENDAR\nEND:VEVENT");
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Got END:VEVENT, expected END:VCALENDAR at line 4");
  }
}

// How many lines of `text` start with `prefix`.
size_t count_of_lines(const std::string& text, std::string_view prefix) {
  size_t n = 0;
  for (std::string_view line : split_lines(text)) n += line.starts_with(prefix);
  return n;
}

// The counterpart of parse_error for joining: the message of the failure, or "<no error>" when the
// join succeeds.
std::string join_error(const std::vector<Item>& items) {
  try {
    join_collection(items);
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Join, WrappersAndRepeats) {
  EXPECT_EQ(join_collection({}), "");
  // A journal alone does not settle which wrapper to use. In the longer list below it is accepted
  // because other items decide on a calendar.
  EXPECT_EQ(join_error({Item("BEGIN:VJOURNAL\nEND:VJOURNAL")}),
            "Not sure how to join components.");
  // A broken item fails the join with its own parse message, whose line number counts within that
  // item.
  EXPECT_EQ(join_error({Item("BEGIN:VCARD\nEND:VCARD"), Item("X:1")}),
            "Parsing error at line 1");
  EXPECT_EQ(join_error({Item("")}), "Found 0 components, expected one.");

  std::vector<Item> cards;
  for (const char* n : {"a", "b", "c"})
    cards.emplace_back(lf({"BEGIN:VCARD", std::string("FN:") + n, "END:VCARD"}));
  EXPECT_EQ(join_collection(cards),
            "BEGIN:VADDRESSBOOK\r\nBEGIN:VCARD\r\nFN:a\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:b\r\n"
            "END:VCARD\r\nBEGIN:VCARD\r\nFN:c\r\nEND:VCARD\r\nEND:VADDRESSBOOK\r\n");

  // Shared calendar lines once, different ones all but the once-only
  // properties (the first PRODID wins); a repeated time zone once
  // where first met; a bare event and a journal go inside the wrapper; a
  // second identical item is written once.
  Item one(lf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:a", "BEGIN:VEVENT", "UID:1",
               "END:VEVENT", "BEGIN:VTIMEZONE", "TZID:A", "END:VTIMEZONE", "END:VCALENDAR"}));
  Item two(lf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:b", "BEGIN:VEVENT", "UID:2",
               "END:VEVENT", "BEGIN:VTIMEZONE", "TZID:A", "END:VTIMEZONE", "END:VCALENDAR"}));
  Item bare("BEGIN:VTODO\r\nUID:3\r\nEND:VTODO");
  Item journal("BEGIN:VJOURNAL\nEND:VJOURNAL");
  // The journal stays first although it could not choose the wrapper, as entries keep the order of
  // the items. Item one is passed twice and written once, PRODID:b gives way to PRODID:a, and the
  // empty last element stands for the final CR LF.
  EXPECT_EQ(join_collection({journal, one, two, one, bare}),
            crlf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:a", "BEGIN:VJOURNAL",
                  "END:VJOURNAL", "BEGIN:VEVENT", "UID:1", "END:VEVENT", "BEGIN:VTIMEZONE",
                  "TZID:A", "END:VTIMEZONE", "BEGIN:VEVENT", "UID:2", "END:VEVENT",
                  "BEGIN:VTODO", "UID:3", "END:VTODO", "END:VCALENDAR", ""}));
}

// Only whole items are dropped as repeats: an item keeps both of two
// identical entries, and its calendar lines, repeated or not, never change
// its hash; splitting the join gives the same items and hashes.
TEST(Join, AnItemKeepsItsRepeatedEntries) {
  const std::vector<std::string> texts = {
      lf({"BEGIN:VCALENDAR", "X", "X", "BEGIN:VTODO", "END:VTODO", "END:VCALENDAR"}),
      lf({"BEGIN:VTODO", "END:VTODO", "BEGIN:VTODO", "END:VTODO"}),
      lf({"BEGIN:VCALENDAR", "PRODID:a", "CALSCALE:GREGORIAN", "BEGIN:VEVENT", "UID:r",
          "END:VEVENT", "BEGIN:VEVENT", "UID:r", "END:VEVENT", "END:VCALENDAR",
          "BEGIN:VCALENDAR", "PRODID:b", "VERSION:2.0", "BEGIN:VEVENT", "UID:s", "END:VEVENT",
          "END:VCALENDAR"}),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::vector<Item> items;
    for (auto& t : split_collection(text)) items.emplace_back(std::move(t));
    const std::string joined = join_collection(items);
    // A text with two PRODID lines must come out with one, and a text without any must not gain
    // one.
    EXPECT_EQ(count_of_lines(joined, "PRODID:"), std::min<size_t>(1, count_of_lines(text, "PRODID:")));
    std::vector<std::string> again = split_collection(joined);
    std::vector<std::string> hashes, hashes_again;
    // Join drops repeated items, so the expected hashes are reduced to distinct ones in first-seen
    // order. The second text splits into two equal tasks, leaving one hash to find after the round
    // trip.
    for (const Item& item : items)
      if (std::find(hashes.begin(), hashes.end(), item.hash()) == hashes.end())
        hashes.push_back(item.hash());
    for (const std::string& t : again) hashes_again.push_back(Item(t).hash());
    EXPECT_EQ(hashes_again, hashes);
  }
}

TEST(Join, FoldedWrapperPropertiesStayWhole) {
  // Properties are compared together with their folded lines. Comparing line by line would drop
  // the second " shared-tail" as a repeat, and would drop X-DESC:long before " tail-2", which
  // would then continue the wrong property.
  Item a(lf({"BEGIN:VCALENDAR", "X-DESC:long", " shared-tail", "X-DESC:long", " shared-tail",
             "BEGIN:VEVENT", "UID:1", "END:VEVENT", "END:VCALENDAR"}));
  Item b(lf({"BEGIN:VCALENDAR", "X-DESC:other", " shared-tail", "X-DESC:long", " tail-2",
             "BEGIN:VEVENT", "UID:2", "END:VEVENT", "END:VCALENDAR"}));
  std::string joined = join_collection({a, b});
  EXPECT_EQ(joined, crlf({"BEGIN:VCALENDAR", "X-DESC:long", " shared-tail", "X-DESC:other",
                          " shared-tail", "X-DESC:long", " tail-2", "BEGIN:VEVENT", "UID:1",
                          "END:VEVENT", "BEGIN:VEVENT", "UID:2", "END:VEVENT", "END:VCALENDAR",
                          ""}));
}

TEST(Join, SplittingAJoinGivesTheItemsBack) {
  // Holds what could get lost on the way: a folded calendar property, a zone with a nested part,
  // an alarm, a UID shared by two separated events, and an entry without a UID.
  const std::string calendar = lf(
      {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:x", "X-WR-CALNAME:Work", " folded",
       "BEGIN:VTIMEZONE", "TZID:A", "BEGIN:STANDARD", "DTSTART:1", "END:STANDARD",
       "END:VTIMEZONE", "BEGIN:VEVENT", "UID:a", "BEGIN:VALARM", "ACTION:x", "END:VALARM",
       "END:VEVENT", "BEGIN:VTODO", "UID:b", "END:VTODO", "BEGIN:VEVENT", "UID:a",
       "RECURRENCE-ID:1", "END:VEVENT", "BEGIN:VEVENT", "SUMMARY:no uid", "END:VEVENT",
       "END:VCALENDAR"});
  const std::string cards = lf({"BEGIN:VCARD", "UID:c1", "FN:A", "END:VCARD", "BEGIN:VCARD",
                                "FN:no uid", "END:VCARD"});
  for (const std::string& text : {calendar, cards}) {
    std::vector<Item> items;
    for (auto& t : split_collection(text)) items.emplace_back(std::move(t));
    // Without this check, a split that returned nothing would pass, as the loop below would have
    // nothing to compare.
    ASSERT_FALSE(items.empty());
    std::vector<std::string> again = split_collection(join_collection(items));
    ASSERT_EQ(again.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      // The comparison is exact, byte for byte: text that has been split once must pass through
      // join and split unchanged.
      EXPECT_EQ(again[i], items[i].raw());
      EXPECT_EQ(Item(again[i]).ident(), items[i].ident());
    }
  }
}

// --- Hostile input ------------------------------------------------------------

TEST(BadInput, DeepNestingNeverRecurses) {
  // One stack frame per level would risk running out of stack at this depth, so parsing, copying,
  // dumping, changing and destroying a tree all have to manage without recursion.
  constexpr int kDepth = 100000;
  std::string text;
  // Each level adds 17 bytes for its BEGIN line and 15 for its END line, 32 together.
  text.reserve(kDepth * 32);
  for (int i = 0; i < kDepth; ++i) text += "BEGIN:VCALENDAR\r\n";
  text += "BEGIN:VEVENT\r\nUID:deep\r\nEND:VEVENT\r\n";
  // The first END closes the innermost calendar, so X-LATE belongs to the one around it and comes
  // after its child. Dumping has to move it up even at this depth.
  for (int i = 0; i < kDepth; ++i) text += (i == 1 ? "X-LATE:1\r\nEND:VCALENDAR\r\n" : "END:VCALENDAR\r\n");

  Item item(text);
  EXPECT_EQ(item.uid(), "deep");
  EXPECT_EQ(item.hash().size(), 64u);
  auto tree = item.parsed();
  ASSERT_TRUE(tree);
  Component copy = *tree;
  // That is a BEGIN and an END for each calendar, three lines for the event and one for X-LATE:
  // 200004.
  EXPECT_EQ(copy.dump_lines().size(), 2u * kDepth + 4);
  EXPECT_EQ(item.with_uid("new").uid(), "new");
  auto split = split_collection(text);
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(Item(split[0]).uid(), "deep");
  EXPECT_NE(join_collection({item}).find("UID:deep"), std::string::npos);

  std::string open;
  for (int i = 0; i < kDepth; ++i) open += "BEGIN:X\n";
  Item unclosed(open);
  // With nothing closed there is no tree, and the hash is taken from the lines as they stand.
  EXPECT_FALSE(unclosed.parsed());
  EXPECT_EQ(unclosed.hash().size(), 64u);
  EXPECT_EQ(unclosed.uid(), std::nullopt);
}

TEST(BadInput, MalformedTextsFailCleanly) {
  // None of these texts has to work. Each call must either return or throw InvalidValueError; any
  // other exception escapes the handlers and fails the test.
  std::string ends;
  for (int i = 0; i < 1000; ++i) ends += "END:VCALENDAR\n";
  const std::vector<std::string> texts = {
      ends,
      std::string("BEGIN:VCARD\0\nUID:\0a\nEND:VCARD\0", 30),
      "BEGIN:VCARD\n\xff\xfe\xc3(\nUID:\xe2\x28\xa1\nEND:VCARD\xc2",
      "BEGIN:\xe2\x80\n\xc2\nEND:\xe2\x81",
  };
  for (const auto& text : texts) {
    Item item(text);
    EXPECT_EQ(item.hash().size(), 64u);
    (void)item.uid();
    (void)item.parsed();
    try {
      split_collection(text);
    } catch (const InvalidValueError&) {
    }
    try {
      join_collection({item});
    } catch (const InvalidValueError&) {
    }
  }
  EXPECT_EQ(parse_error(ends), "Parsing error at line 1");
  // The NUL is part of the value: it neither ends the string nor gets trimmed.
  EXPECT_EQ(Item(texts[1]).uid(), std::string("\0a", 2));
  EXPECT_EQ(Item(texts[2]).uid(), "\xe2\x28\xa1");
  // A name that ends in a truncated UTF-8 sequence is kept, compared and reported byte for byte.
  EXPECT_EQ(parse_error(texts[3]), "Got END:\xe2\x81, expected END:\xe2\x80 at line 3");
}

TEST(BadInput, HugeSingleLine) {
  // 100 MiB in one line, 104857600 bytes. The first four become "UID:", which leaves 104857596 for
  // the value.
  std::string text(100u << 20, 'x');
  text.replace(0, 4, "UID:");
  Item item(std::move(text));
  EXPECT_EQ(item.uid()->size(), (100u << 20) - 4);
  EXPECT_EQ(item.hash().size(), 64u);
  // A property outside any component does not parse, yet its UID is still found and the text still
  // has a hash.
  EXPECT_FALSE(item.parsed());
  EXPECT_EQ(parse_error(item.raw()), "Parsing error at line 1");
}

}  // namespace
}  // namespace kithsail
