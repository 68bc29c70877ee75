/*
 * Pins down which differences between an item as sent and the same item as stored count as mere
 * rewriting. A table pairs two items with the expected verdict, and each pair goes through
 * equivalent_items in both directions, so the answer must not depend on which side came first. Two
 * helpers wrap property lines into a small event or card to keep the rows short. A last test uses
 * nesting so deep that no canonical form is made and expects the raw texts to decide.
 */
#include "sync/equivalence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kithsail {
namespace {

// An event whose VEVENT holds `lines` (joined with CR LF) after its UID.
Item event(const std::string& lines) {
  // The line break after `lines` is added here, so callers leave it off. `lines` may also hold
  // whole components, such as a VALARM nested in the event.
  return Item("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:ev1\r\n" +
              lines + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

// The vCard counterpart of event(), for rows about properties such as TEL and ORG.
Item card(const std::string& lines) {
  return Item("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c1\r\n" + lines + "\r\nEND:VCARD\r\n");
}

// `what` only labels failures; `equivalent` is the verdict expected for the pair in either order.
struct Case {
  const char* what;
  Item sent;
  Item stored;
  bool equivalent;
};

// The rewrites seen from servers (Radicale, Xandikos and others) and the
// differences that must stay differences.
TEST(Equivalence, TableOfRewrites) {
  // Some rows turn on a single character. Unfolding removes a line break and just one space or tab
  // after it, so "the", CR LF and two spaces before "line" still give "the line". An unquoted
  // CN=Smith,Jane is two values where the quoted one is a single value. In CN=a:b:mailto:x@y the
  // value starts at the first colon, leaving CN as "a" and the value as "b:mailto:x@y".
  // CATEGORIES:a,b lists two categories, but a\,b is one whose name holds a comma.
  const std::vector<Case> cases = {
      {"parameters reordered (Radicale)",
       event("ATTENDEE;RSVP=TRUE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;CN=John Doe:mailto:"
             "john@example.com"),
       event("ATTENDEE;CN=John Doe;PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTI\r\n CIPANT;RSVP=TRUE:"
             "mailto:john@example.com"),
       true},
      {"a value quoted that needs no quotes (Xandikos)", event("ATTENDEE;CN=John Doe:mailto:j@x"),
       event("ATTENDEE;CN=\"John Doe\":mailto:j@x"), true},
      {"needless quotes dropped", event("ORGANIZER;CN=\"Boss\":mailto:b@x"),
       event("ORGANIZER;CN=Boss:mailto:b@x"), true},
      {"names in another letter case", event("attendee;cn=Ann:mailto:a@x"),
       event("ATTENDEE;CN=Ann:mailto:a@x"), true},
      {"folded elsewhere",
       event("DESCRIPTION:A very long description that goes on and on so that the line is folded"),
       event("DESCRIPTION:A very long description that goes on and on so that the\r\n  line is "
             "fol\r\n\tded"),
       true},
      {"RRULE parts reordered", event("RRULE:BYDAY=MO,WE;FREQ=WEEKLY;COUNT=5"),
       event("RRULE:FREQ=WEEKLY;COUNT=5;BYDAY=WE,MO"), true},
      {"commas and semicolons escaped in a text value (Xandikos)",
       event("SUMMARY:Meeting, with commas; and semis"),
       event("SUMMARY:Meeting\\, with commas\\; and semis"), true},
      {"\\N for \\n", event("DESCRIPTION:one\\ntwo"), event("DESCRIPTION:one\\Ntwo"), true},
      {"lines and components reordered, ignored properties changed",
       event("SUMMARY:x\r\nDTSTAMP:20240101T000000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
             "TRIGGER:-PT15M\r\nEND:VALARM\r\nLOCATION:y"),
       event("LOCATION:y\r\nBEGIN:VALARM\r\nTRIGGER:-PT15M\r\nACTION:DISPLAY\r\nEND:VALARM\r\n"
             "DTSTAMP:20250101T000000Z\r\nSUMMARY:x"),
       true},
      {"the calendar's own lines differ (they do not count towards the hash either)",
       event("SUMMARY;LANGUAGE=en:x"),
       Item("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nCALSCALE:GREGORIAN\r\nPRODID:-//server//EN\r\n"
            "X-WR-TIMEZONE:Europe/Berlin\r\nBEGIN:VEVENT\r\nUID:ev1\r\nSUMMARY;LANGUAGE=\"en\":x\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n"),
       true},
      {"repeated parameter merged (Radicale)", card("TEL;TYPE=CELL;TYPE=VOICE:+1 555 1234"),
       card("TEL;TYPE=CELL,VOICE:+1 555 1234"), true},
      {"bare vCard type", card("TEL;CELL:+1"), card("TEL;TYPE=CELL:+1"), true},
      {"a quoted value holding a comma stays one value",
       event("ATTENDEE;CN=\"Smith,Jane\":mailto:j@x"), event("ATTENDEE;CN=Smith,Jane:mailto:j@x"),
       false},
      {"another value", event("SUMMARY:Meeting"), event("SUMMARY:Meeting\\, with commas"), false},
      {"another parameter value", event("ATTENDEE;PARTSTAT=ACCEPTED:mailto:a@x"),
       event("ATTENDEE;PARTSTAT=DECLINED:mailto:a@x"), false},
      {"a parameter more", event("ATTENDEE:mailto:a@x"), event("ATTENDEE;RSVP=TRUE:mailto:a@x"),
       false},
      {"an escaped comma in a list property is part of the meaning", event("CATEGORIES:a,b"),
       event("CATEGORIES:a\\,b"), false},
      {"an escaped semicolon in a structured property too", card("ORG:Acme;Sales"),
       card("ORG:Acme\\;Sales"), false},
      {"a quoted colon is not the value's start", event("ATTENDEE;CN=\"a:b\":mailto:x@y"),
       event("ATTENDEE;CN=a:b:mailto:x@y"), false},
      {"a property moved into the alarm",
       event("SUMMARY:x\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM"),
       event("BEGIN:VALARM\r\nACTION:DISPLAY\r\nSUMMARY:x\r\nEND:VALARM"), false},
      {"text that does not parse", Item("BEGIN:VEVENT\r\nSUMMARY:x\r\n"),
       Item("BEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VEVENT\r\n"), false},
  };
  for (const Case& c : cases) {
    // Adds the row's description to failures within this iteration. As the checks are EXPECT and
    // not ASSERT, one wrong row does not keep the later ones from running.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(equivalent_items(c.sent, c.stored), c.equivalent);
    EXPECT_EQ(equivalent_items(c.stored, c.sent), c.equivalent);
  }
}

TEST(Equivalence, HostileNestingIsComparedAsTextOnly) {
  // 2000 openings matched by 2000 endings: the text is balanced, so the depth is what sets it
  // apart from ordinary input.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "BEGIN:X\r\n";
  for (int i = 0; i < 2000; ++i) deep += "END:X\r\n";
  EXPECT_FALSE(canonical_item_text(Item(deep)));
  // Without a canonical form identical text must still count as equivalent, or an untouched item
  // would look changed.
  EXPECT_TRUE(equivalent_items(Item(deep), Item(deep)));
  // One additional blank line is enough to make the two differ, which shows that nothing is
  // normalised on this path.
  EXPECT_FALSE(equivalent_items(Item(deep), Item(deep + "\r\n")));
}

}  // namespace
}  // namespace kithsail
