// Generators of realistic calendar and contact data for benchmarks: events
// with time zones, recurrences, alarms and folded lines, and vCards. Output
// is deterministic (a function of the index alone), uses CR LF line endings
// and ends every line, the last one included, with CR LF.
#pragma once

#include <string>

namespace kithsail::bench {

// A VTIMEZONE component for one of three zones, chosen by `i`.
std::string make_timezone(int i);

// A VEVENT component with UID "event-{i}@kithsail.example", a start in one of
// the three zones, a folded description; every fifth is recurring and every
// third carries an alarm.
std::string make_event(int i);

// A recurrence exception of event `i`: same UID, with a RECURRENCE-ID.
std::string make_exception(int i);

// One calendar item as a storage holds it: a VCALENDAR with the event's time
// zone and event `i`.
std::string make_event_item(int i);

// A calendar file: VERSION, PRODID, METHOD and a calendar name, the three
// time zones, `n` events, and an exception for every tenth event (placed
// after all events, as exporters often write them).
std::string make_calendar(int n);

// A vCard 3.0 with UID "contact-{i}@kithsail.example", name, e-mail, phones,
// an address and a folded note.
std::string make_contact(int i);

// A vCard file of `n` contacts, one after the other.
std::string make_address_book(int n);

}  // namespace kithsail::bench
