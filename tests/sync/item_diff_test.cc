/*
 * Compares pairs of calendar and contact texts and pins the exact lines that describe their
 * differences. Small builders wrap the varying lines in a complete VCALENDAR or VCARD, so a table
 * row can state just what differs. Each row goes through item_difference and then
 * difference_lines, and the expected lines fix order, wording and padding.
 */
#include "sync/item_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kithsail {
namespace {

// `event_lines` lands inside the VEVENT and `more` after it, as a sibling component; both must
// bring their own CRLF line ends, or the END line that follows would be joined to their last line.
std::string calendar(const std::string& event_lines, const std::string& more = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//EN\r\nBEGIN:VEVENT\r\nUID:m1\r\n"
         "DTSTART:20240102T100000Z\r\n" +
         event_lines + "END:VEVENT\r\n" + more + "END:VCALENDAR\r\n";
}

std::string card(const std::string& lines) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c1\r\n" + lines + "END:VCARD\r\n";
}

const std::string kAlarm15 =
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:x\r\nEND:VALARM\r\n";
const std::string kAlarm30 =
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT30M\r\nDESCRIPTION:x\r\nEND:VALARM\r\n";
// Shares UID m1 with the event from calendar(), so RECURRENCE-ID is what tells the two apart.
const std::string kException =
    "BEGIN:VEVENT\r\nUID:m1\r\nRECURRENCE-ID:20240109T100000Z\r\nDTSTART:20240109T110000Z\r\n"
    "SUMMARY:Moved\r\nEND:VEVENT\r\n";

struct Case {
  const char* name;
  std::string a, b;
  std::vector<std::string> lines;
};

TEST(ItemDifference, ShowsWhatAPersonNeedsAndNothingElse) {
  // Columns are padded to the widest entry: Meeting (7 characters) gets three spaces before b:,
  // Room 2 (6) gets four. The folded summary reads "A long title" because only the first of the
  // two leading spaces belongs to the fold.
  const std::vector<Case> cases = {
      {"summary and location",
       calendar("SUMMARY:Meeting\r\nLOCATION:Room 2\r\n"),
       calendar("SUMMARY:Team meeting\r\nLOCATION:Room 1\r\n"),
       {"SUMMARY   a: Meeting   b: Team meeting", "LOCATION  a: Room 2    b: Room 1"}},
      {"folding, parameter order, name case, line ends and DTSTAMP are no difference",
       calendar("SUMMARY:A long\r\n  title\r\nATTENDEE;ROLE=CHAIR;CN=Bo:mailto:bo@x\r\n"
                "DTSTAMP:20240101T000000Z\r\n"),
       "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nuid:m1\ndtstart:20240102T100000Z\n"
       "summary:A long title\nattendee;cn=Bo;role=CHAIR:mailto:bo@x\nEND:VEVENT\nEND:VCALENDAR\n",
       {}},
      {"a property only one side has",
       calendar("SUMMARY:Meeting\r\n"),
       calendar("SUMMARY:Meeting\r\nDESCRIPTION:Bring slides\r\n"),
       {"DESCRIPTION  a: (none)   b: Bring slides"}},
      {"an alarm added", calendar("SUMMARY:M\r\n"), calendar("SUMMARY:M\r\n" + kAlarm15),
       {"VALARM TRIGGER=-PT15M  only in b"}},
      {"one alarm changed", calendar("SUMMARY:M\r\n" + kAlarm15),
       calendar("SUMMARY:M\r\n" + kAlarm30), {"VALARM TRIGGER  a: -PT15M   b: -PT30M"}},
      {"an exception of a recurring event",
       calendar("SUMMARY:M\r\nRRULE:FREQ=WEEKLY\r\n", kException),
       calendar("SUMMARY:M\r\nRRULE:FREQ=WEEKLY\r\n"),
       {"VEVENT RECURRENCE-ID=20240109T100000Z  only in a"}},
      {"contacts: several values and parameters",
       card("FN:Ann\r\nTEL;TYPE=CELL:123\r\nEMAIL:a@x\r\n"),
       card("FN:Ann Lee\r\nTEL;TYPE=HOME:123\r\nEMAIL:a@x\r\nEMAIL:ann@y\r\n"),
       {"FN        a: Ann               b: Ann Lee", "TEL       a: 123 (TYPE=CELL)   b: 123 (TYPE=HOME)",
        "EMAIL     a: a@x               b: a@x, ann@y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ItemDifference d = item_difference(Item(c.a), Item(c.b));
    EXPECT_EQ(difference_lines(d), c.lines);
    EXPECT_EQ(d.empty(), c.lines.empty());
  }
}

TEST(ItemDifference, TextThatDoesNotParseDiffersAsAWhole) {
  // The VEVENT is never closed, so the result is a single entry for the whole text.
  const ItemDifference d = item_difference(Item("BEGIN:VEVENT\r\n"), Item(calendar("")));
  ASSERT_EQ(d.properties.size(), 1u);
  EXPECT_EQ(d.properties[0].name, "(text)");
}

}  // namespace
}  // namespace kithsail
