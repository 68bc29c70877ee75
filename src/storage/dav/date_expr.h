// The date-expression evaluator behind the time window of a CalDAV storage:
// users write `start_date = "datetime.now() - timedelta(days=30)"` in the
// configuration. A tokenizer and a recursive-descent parser over a fixed
// vocabulary of date, date-time, time-of-day, duration and time-zone values;
// nothing outside that vocabulary is reachable from an expression.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kithsail {

// A calendar date or a date-time with its own clock fields. A date-time is
// either naive (local clock time) or aware in UTC; no other offsets exist.
struct DateValue {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int microsecond = 0;         // optional precision, ignored in formatting
  bool has_time = false;       // false: a date; true: a date-time
  bool utc = false;            // true for aware UTC values (datetime.now(timezone.utc) etc.)
  bool operator==(const DateValue&) const = default;
};

// Evaluates `text` and returns the date or date-time it denotes.
// `start_date`, when given, is bound to the name start_date (this is how an
// end_date expression refers to the evaluated start). The vocabulary:
//   names      datetime, date, time, timedelta, timezone, start_date (when bound)
//   calls      datetime(year, month, day[, hour, minute, second, microsecond,
//              tzinfo]), date(year, month, day), time([hour, minute, second,
//              microsecond, tzinfo]), timedelta([days, seconds, microseconds,
//              milliseconds, minutes, hours, weeks]), positional or keyword
//   type ops   datetime.now([tz]), datetime.today(), datetime.utcnow(),
//              datetime.combine(date, time[, tzinfo]), date.today(),
//              datetime.fromisoformat(text), date.fromisoformat(text),
//              timezone.utc
//   value ops  .date(), .time(), .replace(...), .year .month .day .hour
//              .minute .second .microsecond .days .seconds
//   operators  + - * / between the kinds that allow them, unary - and +,
//              parentheses, integer and decimal literals, quoted texts
// A date plus a duration moves by the duration's whole days only; date-time
// arithmetic is exact to the microsecond. "now" and "today" read the local
// clock (one reading per evaluation); utcnow() and now(timezone.utc) read the
// UTC clock and give values marked utc. Years stay within 1..9999, durations
// within 3,660,000 days, nesting within 100 levels. The result must be a date
// or a date-time. Failures: UserError whose text names the problem and ends
// with the 1-based column, e.g. "Unknown name 'foo' at column 1".
DateValue evaluate_date_expression(std::string_view text,
                                   const std::optional<DateValue>& start_date = std::nullopt);

// "%Y%m%dT%H%M%SZ" from the value's own fields: four-digit year, two-digit
// month, day, "T", hour, minute, second, literal "Z". No conversion to UTC
// takes place: a local date-time goes out with its local clock time; a date
// gives the time "000000".
std::string format_caldav_datetime(const DateValue& value);

}  // namespace kithsail
