/*
 * Builds iCalendar and vCard text from an integer index with modulo arithmetic and fixed strings,
 * so calls share no mutable state and can come in any order. Events, exceptions and contacts are
 * put together through line(), which supplies the CR LF, while time zones are ready literals.
 * make_event_item and make_calendar wrap these components in a VCALENDAR; make_address_book only
 * concatenates vCards.
 */
#include "gen.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace kithsail::bench {
namespace {

// The order must match the cases in make_timezone: event 4 names zone 4 % 3 = 1, America/New_York,
// and its item carries the definition from case 1. Otherwise a TZID would lack its VTIMEZONE.
constexpr std::array<std::string_view, 3> kZones = {"Europe/Berlin", "America/New_York",
                                                    "Asia/Tokyo"};

std::string zone(int i) { return std::string(kZones[static_cast<size_t>(i) % kZones.size()]); }

// "20240102T090000" for day `day` (0..) at hour `hour` of 2024.
std::string local_time(int day, int hour) {
  char buf[32];
  // Days stay within 1 to 28 so that the date exists in every month. Day 30 at hour 11 gives month
  // 1 + 1, day 1 + 2 and minute 210 % 60 = 30: "20240203T113000".
  std::snprintf(buf, sizeof buf, "2024%02d%02dT%02d%02d00", 1 + (day / 28) % 12, 1 + day % 28,
                hour % 24, (day * 7) % 60);
  return buf;
}

void line(std::string& out, std::string_view text) { out.append(text).append("\r\n"); }

}  // namespace

std::string make_timezone(int i) {
  std::string out;
  switch (i % 3) {
    case 0:
      out = "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nX-LIC-LOCATION:Europe/Berlin\r\n"
            "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
            "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
            "END:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
            "TZNAME:CET\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
            "END:STANDARD\r\nEND:VTIMEZONE\r\n";
      break;
    case 1:
      out = "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nX-LIC-LOCATION:America/New_York\r\n"
            "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\n"
            "DTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
            "END:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
            "TZNAME:EST\r\nDTSTART:19701101T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
            "END:STANDARD\r\nEND:VTIMEZONE\r\n";
      break;
    default:
      out = "BEGIN:VTIMEZONE\r\nTZID:Asia/Tokyo\r\nX-LIC-LOCATION:Asia/Tokyo\r\n"
            "BEGIN:STANDARD\r\nTZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nTZNAME:JST\r\n"
            "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
      break;
  }
  return out;
}

std::string make_event(int i) {
  const std::string uid = "event-" + std::to_string(i) + "@kithsail.example";
  const std::string tz = zone(i);
  std::string out;
  out.reserve(1024);
  line(out, "BEGIN:VEVENT");
  line(out, "UID:" + uid);
  line(out, "DTSTAMP:20240101T120000Z");
  line(out, "CREATED:20231201T080000Z");
  line(out, "LAST-MODIFIED:20231215T093000Z");
  line(out, "SEQUENCE:" + std::to_string(i % 4));
  // Start hours run from 9 to 16 and end hours from 10 to 17, so no event crosses midnight. Both
  // calls pass the same day and so get the same minute, which makes the event one hour long.
  line(out, "DTSTART;TZID=" + tz + ":" + local_time(i, 9 + i % 8));
  line(out, "DTEND;TZID=" + tz + ":" + local_time(i, 10 + i % 8));
  line(out, "SUMMARY:Meeting number " + std::to_string(i) + " about the quarterly plan");
  line(out, "LOCATION:Room " + std::to_string(100 + i % 50) + "\\, Main building");
  // A long description folded at 75 octets, as iCalendar writers do.
  line(out, "DESCRIPTION:Agenda for meeting " + std::to_string(i) +
                ": review of open items\\, budget figures and the next ");
  // The leading space marks a folded line and vanishes on reading, so the space between the words
  // has to end the line before.
  line(out, " steps for the team. Please bring the printed report and your notes from ");
  line(out, " the previous session.");
  line(out, "ORGANIZER;CN=Ann Example:mailto:ann@kithsail.example");
  line(out, "ATTENDEE;CN=Bob Example;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:bob@");
  line(out, " kithsail.example");
  line(out, "STATUS:CONFIRMED");
  line(out, "TRANSP:OPAQUE");
  // Multiples of 10, which get an exception in make_calendar, are also multiples of 5, so those
  // exceptions belong to events with an RRULE.
  if (i % 5 == 0) line(out, "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO,WE");
  if (i % 3 == 0) {
    line(out, "BEGIN:VALARM");
    line(out, "ACTION:DISPLAY");
    line(out, "DESCRIPTION:Reminder");
    line(out, "TRIGGER:-PT15M");
    line(out, "END:VALARM");
  }
  line(out, "END:VEVENT");
  return out;
}

std::string make_exception(int i) {
  const std::string tz = zone(i);
  std::string out;
  line(out, "BEGIN:VEVENT");
  line(out, "UID:event-" + std::to_string(i) + "@kithsail.example");
  line(out, "DTSTAMP:20240101T120000Z");
  // For i = 10 the day is 17 and the hour 9 + 2, so this is 20240118T115900 and the moved start
  // below is two hours later, at 13:59.
  line(out, "RECURRENCE-ID;TZID=" + tz + ":" + local_time(i + 7, 9 + i % 8));
  line(out, "DTSTART;TZID=" + tz + ":" + local_time(i + 7, 11 + i % 8));
  line(out, "DTEND;TZID=" + tz + ":" + local_time(i + 7, 12 + i % 8));
  line(out, "SUMMARY:Meeting number " + std::to_string(i) + " (moved)");
  line(out, "END:VEVENT");
  return out;
}

std::string make_event_item(int i) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kithsail//bench//EN\r\n" +
         make_timezone(i) + make_event(i) + "END:VCALENDAR\r\n";
}

std::string make_calendar(int n) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kithsail//bench//EN\r\n"
                    "METHOD:PUBLISH\r\nX-WR-CALNAME:Work\r\nCALSCALE:GREGORIAN\r\n";
  // An estimate that saves repeated copying as the text grows; exceeding it only costs a
  // reallocation.
  out.reserve(static_cast<size_t>(n) * 1100 + 4096);
  for (int z = 0; z < 3; ++z) out += make_timezone(z);
  for (int i = 0; i < n; ++i) out += make_event(i);
  for (int i = 0; i < n; i += 10) out += make_exception(i);
  out += "END:VCALENDAR\r\n";
  return out;
}

std::string make_contact(int i) {
  const std::string n = std::to_string(i);
  std::string out;
  out.reserve(640);
  line(out, "BEGIN:VCARD");
  line(out, "VERSION:3.0");
  line(out, "PRODID:-//kithsail//bench//EN");
  line(out, "UID:contact-" + n + "@kithsail.example");
  line(out, "N:Example" + n + ";Person;;;");
  line(out, "FN:Person Example" + n);
  line(out, "ORG:Example Company " + std::to_string(i % 40));
  line(out, "EMAIL;TYPE=INTERNET,WORK:person" + n + "@kithsail.example");
  line(out, "TEL;TYPE=CELL:+49 170 " + std::to_string(1000000 + i));
  line(out, "TEL;TYPE=WORK:+49 30 " + std::to_string(2000000 + i));
  line(out, "ADR;TYPE=WORK:;;Example Street " + std::to_string(1 + i % 200) +
                ";Berlin;;10115;Germany");
  line(out, "NOTE:Met at the conference in " + std::to_string(2000 + i % 25) +
                "\\; interested in the project and in a follow-up");
  // Two spaces, because unfolding removes one and the line before ends without any: "follow-up
  // meeting".
  line(out, "  meeting next quarter.");
  line(out, "REV:2024-01-01T12:00:00Z");
  line(out, "END:VCARD");
  return out;
}

std::string make_address_book(int n) {
  std::string out;
  out.reserve(static_cast<size_t>(n) * 640);
  for (int i = 0; i < n; ++i) out += make_contact(i);
  return out;
}

}  // namespace kithsail::bench
