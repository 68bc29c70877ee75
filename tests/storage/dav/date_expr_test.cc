/*
 * Feeds date expressions as text to evaluate_date_expression() and compares the outcome as text as
 * well. Values pass through show() and failures through error_of(), so a table row is just an
 * expression and one expected string. The tests cover the constructs of the language, the
 * start_date name, the error messages with their one-based columns, readings of the clock, and the
 * output of format_caldav_datetime(). As clock values cannot be written down beforehand, those
 * tests bracket them between two readings or compare expressions with each other.
 */
#include "storage/dav/date_expr.h"

#include <chrono>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "util/exceptions.h"

namespace kithsail {
namespace {

// "YYYY-MM-DD" for a date, "YYYY-MM-DD hh:mm:ss[.ffffff][ UTC]" for a
// date-time: one readable text per value for the tables below.
std::string show(const DateValue& v) {
  // Fields are padded with zeros and run from year to second, so comparing two texts as strings
  // also orders them in time. NowReadsTheClock depends on this.
  char buf[80];
  if (!v.has_time) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", v.year, v.month, v.day);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", v.year, v.month, v.day, v.hour, v.minute,
                v.second);
  std::string out = buf;
  // The fraction appears only when it is not zero. The string order still holds: the end of the
  // text or the space before UTC sorts before the point.
  if (v.microsecond) {
    // Six padded digits keep the place value: 1 becomes .000001 and 500000 becomes .500000.
    std::snprintf(buf, sizeof buf, ".%06d", v.microsecond);
    out += buf;
  }
  return v.utc ? out + " UTC" : out;
}

// Without a start the name start_date is unknown to the expression.
std::string eval(const std::string& text, const std::optional<DateValue>& start = std::nullopt) {
  return show(evaluate_date_expression(text, start));
}

std::string error_of(const std::string& text) {
  try {
    evaluate_date_expression(text);
  } catch (const UserError& e) {
    return e.text();
  }
  // A text no table expects, so an expression that is wrongly accepted shows up as a mismatch.
  // Exceptions other than UserError are not caught here.
  return "<no error>";
}

// Holds bare pointers, so any string built at run time must outlive the table that refers to it.
struct Case {
  const char* expression;
  const char* expected;
};

TEST(DateExpression, EvaluatesEachConstruct) {
  // A duration applied to a date is first rounded down to whole days. Adding 23 hours adds 0 days,
  // adding -1 hour adds -1 day and gives 2024-01-01 from 2024-01-02, but subtracting 1 hour
  // subtracts 0 days and stays on 2024-01-02. Subtracting is therefore not the same as adding the
  // negative. Two dates subtracted give a duration: 1 March minus 1 February 2024 is 29 days,
  // which takes 1 January to 30 January.
  const Case cases[] = {
      // constructors, positional and keyword
      {"datetime(2024, 1, 31, 23, 59, 59)", "2024-01-31 23:59:59"},
      {"datetime(year=2024, month=2, day=29)", "2024-02-29 00:00:00"},
      {"datetime(2024, 2, 29, second=5, hour=1)", "2024-02-29 01:00:05"},
      {"  datetime( 2024 , 1 , 1 , )  ", "2024-01-01 00:00:00"},
      {"date(2024, 2, 29)", "2024-02-29"},
      {"date(1, 1, 1)", "0001-01-01"},
      {"datetime(2024, 1, 1, tzinfo=timezone.utc)", "2024-01-01 00:00:00 UTC"},
      {"datetime.combine(date(2024, 5, 6), time(7, 8, 9))", "2024-05-06 07:08:09"},
      {"datetime.combine(date(2024, 5, 6), time(), timezone.utc)", "2024-05-06 00:00:00 UTC"},
      {"date.fromisoformat('2024-02-29')", "2024-02-29"},
      {"datetime.fromisoformat(\"2024-02-29T10:11:12.5Z\")", "2024-02-29 10:11:12.500000 UTC"},
      {"datetime.fromisoformat('2024-02-29 10:11')", "2024-02-29 10:11:00"},
      // date-time arithmetic across month, year and leap boundaries
      {"datetime(2024, 1, 31) + timedelta(days=1)", "2024-02-01 00:00:00"},
      {"datetime(2023, 12, 31, 23) + timedelta(hours=1)", "2024-01-01 00:00:00"},
      {"datetime(2024, 2, 28, 12) + timedelta(days=1)", "2024-02-29 12:00:00"},
      {"datetime(2023, 2, 28, 12) + timedelta(days=1)", "2023-03-01 12:00:00"},
      {"datetime(2024, 3, 1) - timedelta(days=1)", "2024-02-29 00:00:00"},
      {"datetime(2000, 3, 1) - timedelta(1)", "2000-02-29 00:00:00"},
      {"datetime(1900, 3, 1) - timedelta(1)", "1900-02-28 00:00:00"},
      {"datetime(2024, 1, 1, tzinfo=timezone.utc) + timedelta(hours=25)", "2024-01-02 01:00:00 UTC"},
      {"datetime(2024, 1, 1) + timedelta(microseconds=1)", "2024-01-01 00:00:00.000001"},
      // a date moves by whole days only, rounded towards the past
      {"date(2024, 1, 1) + timedelta(hours=23)", "2024-01-01"},
      {"date(2024, 1, 2) + timedelta(hours=-1)", "2024-01-01"},
      {"date(2024, 1, 2) - timedelta(hours=1)", "2024-01-02"},
      {"timedelta(days=1) + date(2024, 12, 31)", "2025-01-01"},
      // timedelta arguments, decimals, scaling, unary minus, parentheses
      {"datetime(2024, 1, 1) + timedelta(1, 30)", "2024-01-02 00:00:30"},
      {"datetime(2024, 1, 1) + timedelta(weeks=2, minutes=90, seconds=15)", "2024-01-15 01:30:15"},
      {"datetime(2024, 1, 1) + timedelta(days=0.5)", "2024-01-01 12:00:00"},
      {"datetime(2024, 1, 1) + timedelta(days=.25)", "2024-01-01 06:00:00"},
      {"datetime(2024, 1, 1) + timedelta(seconds=1e3)", "2024-01-01 00:16:40"},
      {"datetime(2024, 1, 1) - 2 * timedelta(hours=1.5)", "2023-12-31 21:00:00"},
      {"datetime(2024, 1, 1) + timedelta(days=1) * 3", "2024-01-04 00:00:00"},
      {"datetime(2024, 1, 1) + timedelta(hours=1) / 4", "2024-01-01 00:15:00"},
      {"datetime(2024, 1, 1) + -timedelta(days=1)", "2023-12-31 00:00:00"},
      {"datetime(2024, 1, 1) + timedelta(days=-(1 + 2))", "2023-12-29 00:00:00"},
      {"datetime(2024, 1, 1) - (timedelta(days=1) - timedelta(hours=2))", "2023-12-31 02:00:00"},
      {"datetime(2024, 1, 1) + (date(2024, 3, 1) - date(2024, 2, 1))", "2024-01-30 00:00:00"},
      // .date(), .replace(), fields
      {"(datetime(2024, 1, 1, 9) + timedelta(days=10)).date()", "2024-01-11"},
      {"datetime(2024, 1, 31).replace(month=4, day=30, hour=8)", "2024-04-30 08:00:00"},
      {"date(2024, 2, 29).replace(year=2028)", "2028-02-29"},
      {"date(datetime(2024, 7, 9).year, 1, 1)", "2024-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    // Caught per row, so an expression that is refused is reported with its message and the
    // remaining rows still run.
    try {
      EXPECT_EQ(eval(c.expression), c.expected);
    } catch (const UserError& e) {
      ADD_FAILURE() << e.text();
    }
  }
}

TEST(DateExpression, EndRefersToTheEvaluatedStart) {
  const DateValue start = evaluate_date_expression("datetime(2024, 1, 31, 23, 59, 59)");
  // 2024 has 366 days, so 365 days after 31 January end on 30 January 2025, with the time of day
  // kept.
  EXPECT_EQ(eval("start_date + timedelta(days=365)", start), "2025-01-30 23:59:59");
  EXPECT_EQ(eval("start_date.date()", start), "2024-01-31");
  // A start without a time keeps the name start_date a plain date, so the sum prints without a
  // time.
  const DateValue day = evaluate_date_expression("date(2024, 2, 28)");
  EXPECT_EQ(eval("start_date + timedelta(days=1)", day), "2024-02-29");
  // Compares the DateValue itself rather than its text: the bare name must give back the start
  // unchanged.
  EXPECT_EQ(evaluate_date_expression("start_date", start), start);
}

TEST(DateExpression, ReportsProblemAndColumn) {
  // The 101st open parenthesis is refused at its own column, so the depth is bounded before the
  // parser meets the date. The unary minus signs below run into the same limit at the same column.
  // Both strings are named variables because the table stores their c_str().
  const std::string deep = std::string(150, '(') + "date(2024, 1, 1)" + std::string(150, ')');
  const std::string signs = std::string(500, '-') + "timedelta(1)";
  // The column points at the cause. An operator with unsuitable operands is reported at the
  // operator, as the + at column 18; a missing argument at the opening parenthesis; a surplus or
  // out-of-range argument at that argument, or at its keyword if it has one. Text that ends too
  // early is reported one past its last character: "datetime(2024, 1, 1" has 19 characters and
  // gives column 20. A result of the wrong type is reported at column 1. Note that
  // replace(month=2) on the 31st is refused, not moved to the end of February.
  const Case cases[] = {
      {"foo", "Unknown name 'foo' at column 1"},
      {"start_date + timedelta(1)", "Unknown name 'start_date' at column 1"},
      {"__import__('os')", "Unknown name '__import__' at column 1"},
      {"datetime.__class__", "'datetime' has no attribute '__class__' at column 10"},
      {"date(2024, 1, 1).hour", "'date' has no attribute 'hour' at column 18"},
      {"timedelta(dayz=1)", "timedelta() got an unexpected keyword 'dayz' at column 11"},
      {"datetime(2024)", "datetime() missing required argument 'month' at column 9"},
      {"date(2024, 1, 1, 5)", "date() takes at most 3 arguments (4 given) at column 18"},
      {"datetime.now(timezone.utc, 2)", "datetime.now() takes at most 1 argument (2 given) at column 28"},
      {"datetime(2024, 1, 1).date(1)", "datetime.date() takes no arguments (1 given) at column 27"},
      {"datetime(2024, 1, day=1, day=2)", "datetime() got multiple values for argument 'day' at column 26"},
      {"datetime(year=2024, 1, 1)", "Positional argument follows keyword argument at column 21"},
      {"", "Unexpected end of expression at column 1"},
      {"datetime(2024, 1, ", "Unexpected end of expression at column 19"},
      {"datetime(2024, 1, 1", "Unexpected end of expression at column 20"},
      {"datetime(2024, 1, 1) 5", "Unexpected '5' at column 22"},
      {"datetime(2024, 1, 1))", "Unexpected ')' at column 21"},
      {"datetime(2024, 1, 1) + * 2", "Unexpected '*' at column 24"},
      {"datetime(2024, 1, 1) $", "Unexpected character '$' at column 22"},
      {"30days", "Invalid number at column 1"},
      {"'unterminated", "Unterminated text at column 1"},
      {"date(2024, 1, 1) + date(2024, 1, 2)", "Unsupported operand types for +: 'date' and 'date' at column 18"},
      {"date(2024, 1, 1) * 2", "Unsupported operand types for *: 'date' and 'number' at column 18"},
      {"-date(2024, 1, 1)", "Bad operand type for unary -: 'date' at column 1"},
      {"date(2024, 1, 1)(1)", "'date' is not callable at column 17"},
      {"timedelta(days=1)", "Expected a date or date-time, got a duration at column 1"},
      {"42", "Expected a date or date-time, got a number at column 1"},
      {"time(8)", "Expected a date or date-time, got a time of day at column 1"},
      {"datetime", "Expected a date or date-time, got the type 'datetime' at column 1"},
      {"datetime(2024, 2, 30)", "day is out of range for month at column 19"},
      {"datetime(2023, 2, 29)", "day is out of range for month at column 19"},
      {"datetime(2024, 1, 31).replace(month=13)", "month must be in 1..12 at column 31"},
      {"datetime(2024, 1, 31).replace(month=2)", "day is out of range for month at column 31"},
      {"datetime(10000, 1, 1)", "year must be in 1..9999 at column 10"},
      {"datetime(99999999999999999999999, 1, 1)", "year must be in 1..9999 at column 10"},
      {"datetime(2024, 1, 1, 24)", "hour must be in 0..23 at column 22"},
      {"datetime(2024.5, 1, 1)", "datetime() argument 'year' must be an integer, not a decimal at column 10"},
      {"date('2024', 1, 1)", "date() argument 'year' must be an integer, not a text at column 6"},
      {"timedelta(days='1')", "timedelta() argument 'days' must be a number, not a text at column 11"},
      {"datetime(2024, 1, 1) + timedelta(days=99999999999)", "Duration out of range (at most 3660000 days) at column 33"},
      {"datetime(2024, 1, 1) + timedelta(days=1) * 1e300", "Duration out of range (at most 3660000 days) at column 42"},
      {"timedelta(days=1e999)", "Number out of range at column 16"},
      {"date(9999, 12, 31) + timedelta(days=1)", "Date value out of range (years 1..9999) at column 20"},
      {"datetime(1, 1, 1) - timedelta(microseconds=1)", "Date value out of range (years 1..9999) at column 19"},
      {"datetime(2024, 1, 1) + timedelta(1) / 0", "Division by zero at column 37"},
      {"date.fromisoformat('2024-13-01')", "Invalid ISO date text, expected 'YYYY-MM-DD' at column 20"},
      {"datetime.now(timezone.utc) - datetime(2024, 1, 1)",
       "Cannot subtract a local date-time and a UTC date-time at column 28"},
      {"datetime(2024, 1, 1, tzinfo=1)", "datetime() argument 'tzinfo' must be timezone.utc, not a number at column 22"},
      {"timezone(1)", "timezone() cannot be constructed; the only time zone is timezone.utc at column 9"},
      {deep.c_str(), "Expression nested too deeply at column 101"},
      {signs.c_str(), "Expression nested too deeply at column 101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    // The whole message is compared, so a change of wording or column in the evaluator has to be
    // made in the table too.
    EXPECT_EQ(error_of(c.expression), c.expected);
  }
}

// The local or UTC clock fields of `t`, as `show` writes them.
std::string clock_text(std::chrono::system_clock::time_point t, bool utc) {
  // Whole microseconds since the epoch, split below into seconds and a rest. The division
  // truncates towards zero, so the two parts fit together for times from 1970 on.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(micros / 1000000);
  struct tm tm {};
  utc ? gmtime_r(&secs, &tm) : localtime_r(&secs, &tm);
  // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The last
  // two fields are has_time and utc.
  DateValue v{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
              static_cast<int>(micros % 1000000), true, utc};
  return show(v);
}

// Reads the system clock before and after each evaluation; the evaluated value must lie between
// the two, both ends included.
TEST(DateExpression, NowReadsTheClock) {
  struct NowCase {
    const char* expression;
    // Tells clock_text() which clock the expression reads, so that both bounds are in the same
    // zone as the value.
    bool utc;
    bool date_only;
  };
  const NowCase cases[] = {
      {"datetime.now()", false, false},
      {"datetime.today()", false, false},
      {"datetime.now(timezone.utc)", true, false},
      {"datetime.now(tz=timezone.utc)", true, false},
      {"datetime.utcnow()", true, false},
      {"date.today()", false, true},
      {"datetime.now().date()", false, true},
  };
  for (const NowCase& c : cases) {
    SCOPED_TRACE(c.expression);
    const auto before = std::chrono::system_clock::now();
    const DateValue v = evaluate_date_expression(c.expression);
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(v.has_time, !c.date_only);
    // A plain date never carries the UTC mark, whichever clock it came from.
    EXPECT_EQ(v.utc, c.utc && !c.date_only);
    std::string low = clock_text(before, c.utc), high = clock_text(after, c.utc);
    if (c.date_only) {
      // Ten characters are exactly "YYYY-MM-DD", the form show() gives for a date.
      low.resize(10);
      high.resize(10);
    }
    EXPECT_LE(low, show(v));
    EXPECT_LE(show(v), high);
  }
}

TEST(DateExpression, NowIsOneInstantPerExpression) {
  // The difference is zero only if both calls of now() see the same instant; a second reading of
  // the clock could add microseconds to the printed result.
  EXPECT_EQ(eval("datetime(2000, 1, 1) + (datetime.now() - datetime.now())"), "2000-01-01 00:00:00");
  const std::string today = show(evaluate_date_expression("date.today()"));
  // Evaluated between two readings of today, so if these agree, this expression saw that same day.
  const std::string month_ago = eval("(datetime.now() - timedelta(days=30)).date()");
  // Builds the expected day from the text of today with plain date arithmetic, without reading the
  // clock again.
  const std::string expected = eval("date.fromisoformat('" + today + "') - timedelta(days=30)");
  // Both readings of the clock lie on the same day unless midnight passed in between.
  if (show(evaluate_date_expression("date.today()")) == today) {
    EXPECT_EQ(month_ago, expected);
  }
}

// The fields are written as they stand, with a Z added and no zone conversion, so a local 23:59:59
// and a UTC one give the same text. Microseconds are cut off, not rounded: 59.999999 seconds stay
// 59. A date without a time becomes midnight.
TEST(CaldavDatetime, FormatsTheValuesOwnFields) {
  struct FormatCase {
    DateValue value;
    const char* expected;
  };
  // Each value lists year to microsecond, then has_time and utc.
  const FormatCase cases[] = {
      {{2024, 1, 31, 23, 59, 59, 999999, true, false}, "20240131T235959Z"},
      {{2024, 1, 31, 23, 59, 59, 0, true, true}, "20240131T235959Z"},
      {{2024, 3, 5, 0, 0, 0, 0, false, false}, "20240305T000000Z"},
      {{1, 2, 3, 4, 5, 6, 0, true, false}, "00010203T040506Z"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(format_caldav_datetime(c.value), c.expected);
  // Takes values from the evaluator itself, so the two functions are also checked together.
  EXPECT_EQ(format_caldav_datetime(evaluate_date_expression("date(2024, 1, 31)")), "20240131T000000Z");
  EXPECT_EQ(format_caldav_datetime(evaluate_date_expression("datetime(2024, 1, 31, 23, 59, 59)")),
            "20240131T235959Z");
}

}  // namespace
}  // namespace kithsail
