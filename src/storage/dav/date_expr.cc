// The date-expression evaluator: a tokenizer and a recursive-descent parser
// that evaluates while it parses. Every value an expression can produce is one
// of the kinds below; names, attributes and calls resolve only through the
// fixed tables in this file.
#include "storage/dav/date_expr.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <charconv>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace kithsail {
namespace {

// Instants and durations are counted in whole microseconds held in int64, so date arithmetic after
// rounding is exact.
constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;
// Durations beyond any distance between two representable dates are refused;
// the bound keeps every sum of a date-time and a duration inside int64.
constexpr int64_t kMaxDurationDays = 3660000;
// About 3.16e17 microseconds. Representable date-times lie between roughly -6.2e16 and 2.5e17, so
// a sum stays far below the int64 limit of about 9.2e18.
constexpr int64_t kMaxDurationMicros = kMaxDurationDays * kMicrosPerDay;
// Nesting of parentheses, calls and unary signs; bounds the parser's stack.
constexpr int kMaxDepth = 100;

// Being noreturn, a call to this can end a function that returns a value. The message reads like
// "Division by zero at column 5".
[[noreturn]] void fail(int column, const std::string& problem) {
  throw UserError(problem + " at column " + std::to_string(column));
}

// Rounds towards negative infinity, where C++ division rounds towards zero: floor_div(-7, 2) has q
// = -3 and remainder -1, so it returns -4. Instants before 1970 need this to land on the right
// day.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// --- Calendar arithmetic (proleptic Gregorian, days since 1970-01-01) -------

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must already be in 1..12, as it indexes the table without a check.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Counts years from March, so that a leap day comes last in its year. For 1970-01-01, y becomes
// 1969, era 4, yoe 369 and doy 306; doe is then 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil(). For z = 59 the shifted value is 719527, giving era 4, doe
// 135139, yoe 370, doy 0 and mp 0, which is 1970-03-01. January and February belong to the
// previous March-based year, hence the final (m <= 2).
void civil_from_days(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// The bounds are -719162 and 2932896 days from 1970-01-01, and both end days are themselves
// allowed.
const int64_t kMinDays = days_from_civil(1, 1, 1);
const int64_t kMaxDays = days_from_civil(9999, 12, 31);

// The date-time `days` days and `micros` microseconds after 1970-01-01
// 00:00; fails when it lies outside the years 1..9999.
DateValue from_epoch_micros(int64_t total, bool has_time, bool utc, int column) {
  // Flooring keeps `rest` non-negative: a total of -1 gives day -1 and 86399999999 microseconds,
  // that is 1969-12-31 23:59:59.999999.
  const int64_t days = floor_div(total, kMicrosPerDay);
  if (days < kMinDays || days > kMaxDays) fail(column, "Date value out of range (years 1..9999)");
  int64_t rest = total - days * kMicrosPerDay;
  DateValue v;
  civil_from_days(days, v.year, v.month, v.day);
  v.has_time = has_time;
  // A plain date does not carry the UTC flag, so subtract() can compare the flags of two dates
  // without a special case.
  v.utc = has_time && utc;
  if (has_time) {
    v.hour = static_cast<int>(rest / (3600 * kMicrosPerSecond));
    rest %= 3600 * kMicrosPerSecond;
    v.minute = static_cast<int>(rest / (60 * kMicrosPerSecond));
    rest %= 60 * kMicrosPerSecond;
    v.second = static_cast<int>(rest / kMicrosPerSecond);
    v.microsecond = static_cast<int>(rest % kMicrosPerSecond);
  }
  return v;
}

// Reads the fields as written and ignores the utc flag. Comparing a local with a UTC value is
// therefore for the caller to rule out, as subtract() does.
int64_t epoch_micros(const DateValue& v) {
  int64_t t = days_from_civil(v.year, v.month, v.day) * kMicrosPerDay;
  if (v.has_time) {
    t += ((v.hour * 60 + v.minute) * 60 + v.second) * kMicrosPerSecond + v.microsecond;
  }
  return t;
}

// --- Values -----------------------------------------------------------------

enum class Kind { Number, Text, Duration, Date, DateTime, Time, TimeZone, Type, Method };
// The names that can be called or given attributes as types; lookup() maps each from its spelling.
enum class TypeId { Datetime, Date, Time, Timedelta, Timezone };

// A tagged record: `kind` decides which of the other fields carry meaning. A Method holds a copy
// of its receiver's data, so it does not depend on the temporary it was taken from.
struct Value {
  Kind kind = Kind::Number;
  double number = 0;      // Number
  bool integral = false;  // Number: written or computed as an integer
  std::string text;       // Text: its content; Method: the method's name
  int64_t micros = 0;     // Duration
  DateValue dt;           // Date, DateTime, Time; Method: a date receiver
  TypeId type = TypeId::Datetime;  // Type; Method: a type receiver
  Kind owner = Kind::Type;         // Method: the receiver's kind
};

// Leaves `kind` at its default, which is Number.
Value number_value(double n, bool integral) {
  Value v;
  v.number = n;
  v.integral = integral;
  return v;
}

Value duration_value(long double micros, int column) {
  if (!std::isfinite(micros) || std::fabs(micros) > static_cast<long double>(kMaxDurationMicros)) {
    fail(column, "Duration out of range (at most " + std::to_string(kMaxDurationDays) + " days)");
  }
  Value v;
  v.kind = Kind::Duration;
  v.micros = static_cast<int64_t>(std::nearbyint(micros));  // ties to even
  return v;
}

// The kind follows from has_time. A time of day has has_time false and would come out as a Date,
// so Time values are built by hand instead.
Value date_value(const DateValue& dt) {
  Value v;
  v.kind = dt.has_time ? Kind::DateTime : Kind::Date;
  v.dt = dt;
  return v;
}

Value type_value(TypeId t) {
  Value v;
  v.kind = Kind::Type;
  v.type = t;
  return v;
}

// These spellings appear in error messages and also form the callee names, such as "datetime.now".
const char* type_id_name(TypeId t) {
  switch (t) {
    case TypeId::Datetime: return "datetime";
    case TypeId::Date: return "date";
    case TypeId::Time: return "time";
    case TypeId::Timedelta: return "timedelta";
    case TypeId::Timezone: return "timezone";
  }
  return "?";
}

// The name of a value's kind in operator and attribute messages.
std::string kind_name(const Value& v) {
  switch (v.kind) {
    case Kind::Number: return "number";
    case Kind::Text: return "text";
    case Kind::Duration: return "timedelta";
    case Kind::Date: return "date";
    case Kind::DateTime: return "datetime";
    case Kind::Time: return "time";
    case Kind::TimeZone: return "timezone";
    case Kind::Type: return type_id_name(v.type);
    case Kind::Method: return "method";
  }
  return "?";
}

// The kind with its article, for the check of the final result.
std::string kind_description(const Value& v) {
  switch (v.kind) {
    case Kind::Number: return "a number";
    case Kind::Text: return "a text";
    case Kind::Duration: return "a duration";
    case Kind::Time: return "a time of day";
    case Kind::TimeZone: return "a time zone";
    case Kind::Type: return std::string("the type '") + type_id_name(v.type) + "'";
    case Kind::Method: return "a method";
    case Kind::Date: return "a date";
    case Kind::DateTime: return "a date-time";
  }
  return "?";
}

// --- Tokens -----------------------------------------------------------------

enum class Tok { Number, Text, Name, Plus, Minus, Star, Slash, LParen, RParen, Comma, Dot, Equals, End };

struct Token {
  Tok kind = Tok::End;
  // A view into the expression text, which must therefore outlive the tokens.
  std::string_view source;  // the token as written
  int column = 1;           // 1-based
  double number = 0;
  bool integral = false;
  std::string text;         // content of a quoted text
};

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes outside printable ASCII are shown in hexadecimal, so a stray byte 0xC3 reads as '\xc3' and
// cannot garble the message.
std::string quoted_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

// Splits the whole text before any evaluation, so a bad character late in the expression is
// reported ahead of an evaluation error. The result ends with an End token, which the parser
// relies on as its stopping point.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    Token t;
    // Columns count bytes, so a multi-byte character inside a text advances later columns by more
    // than one.
    t.column = static_cast<int>(i) + 1;
    const size_t start = i;
    // A dot starts a number just when a digit follows: ".5" is a number, while the dot in
    // "start_date.year" becomes a Dot token.
    if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
      t.kind = Tok::Number;
      // Stays true for plain digits alone. "2.0" and "1e3" count as decimals, and int_arg()
      // refuses them even though their values are whole.
      t.integral = true;
      while (i < s.size() && is_digit(s[i])) ++i;
      if (i < s.size() && s[i] == '.') {
        t.integral = false;
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // Looks ahead with `j` so that the exponent is consumed only if it has a digit. For "3e+"
        // `i` stays on the 'e', and the check below reports an invalid number.
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && is_digit(s[j])) {
          t.integral = false;
          i = j;
          while (i < s.size() && is_digit(s[i])) ++i;
        }
      }
      // Without this check "12abc" or "1.2.3" would split into two tokens and give a less direct
      // error.
      if (i < s.size() && (is_name_start(s[i]) || is_digit(s[i]) || s[i] == '.')) {
        fail(t.column, "Invalid number");
      }
      const char* first = s.data() + start;
      const char* last = s.data() + i;
      // "5." is complete for from_chars only without its trailing dot.
      if (last[-1] == '.') --last;
      // from_chars ignores the locale, so the decimal separator is a dot everywhere. A value such
      // as 1e999 fails here.
      const auto r = std::from_chars(first, last, t.number);
      if (r.ec != std::errc() || !std::isfinite(t.number)) fail(t.column, "Number out of range");
    } else if (is_name_start(c)) {
      t.kind = Tok::Name;
      while (i < s.size() && (is_name_start(s[i]) || is_digit(s[i]))) ++i;
    } else if (c == '"' || c == '\'') {
      t.kind = Tok::Text;
      ++i;
      while (true) {
        // The bounds test has to come first, before s[i] is read. The error points at the opening
        // quote, not at the place where the text ran out.
        if (i >= s.size() || s[i] == '\n') fail(t.column, "Unterminated text");
        // Tested before the closing quote, so a backslash in front of a quote is refused instead
        // of the quote ending the text.
        if (s[i] == '\\') fail(static_cast<int>(i) + 1, "Escape sequences in texts are not supported");
        // Just the quote character that opened the text closes it, so "it's" in double quotes is
        // one text.
        if (s[i] == c) break;
        t.text += s[i++];
      }
      ++i;
    } else {
      switch (c) {
        case '+': t.kind = Tok::Plus; break;
        case '-': t.kind = Tok::Minus; break;
        case '*': t.kind = Tok::Star; break;
        case '/': t.kind = Tok::Slash; break;
        case '(': t.kind = Tok::LParen; break;
        case ')': t.kind = Tok::RParen; break;
        case ',': t.kind = Tok::Comma; break;
        case '.': t.kind = Tok::Dot; break;
        case '=': t.kind = Tok::Equals; break;
        default: fail(t.column, "Unexpected character " + quoted_char(c));
      }
      ++i;
    }
    // Covers the token as typed, including the quotes of a text, for use in messages.
    t.source = s.substr(start, i - start);
    out.push_back(std::move(t));
  }
  // Its column is one past the last byte, so an unexpected end is reported just after the text.
  Token end;
  end.column = static_cast<int>(s.size()) + 1;
  out.push_back(std::move(end));
  return out;
}

// --- Calls ------------------------------------------------------------------

struct Arg {
  // Empty can stand for "positional" because a keyword comes from a Name token, which has at least
  // one character.
  std::string keyword;  // empty for a positional argument
  Value value;
  int column = 1;
};

// One call: the callee's display name ("datetime.now"), the column of its
// opening parenthesis, and the arguments in written order.
struct Call {
  std::string name;
  int column = 1;
  std::vector<Arg> args;
};

// Matches the arguments of `call` to `params` (positional first, then by
// keyword) and returns one slot per parameter, null where none was given.
// The first `required` parameters must be given.
std::vector<const Arg*> bind(const Call& call, std::initializer_list<const char*> params,
                             size_t required = 0) {
  // The returned pointers refer into call.args, so `call` must stay alive and unchanged while they
  // are used. For datetime(2024, 1, day=5) slots 0 and 1 are filled by position, slot 2 by name,
  // and the other five stay null.
  std::vector<const char*> names(params);
  std::vector<const Arg*> slots(names.size(), nullptr);
  size_t positional = 0;
  for (const Arg& a : call.args) {
    if (a.keyword.empty()) {
      if (positional >= names.size()) {
        // Counts the positional arguments alone, including those after the offending one:
        // date(2024, 1, 1, 5) reports "at most 3 arguments (4 given)".
        size_t given = 0;
        for (const Arg& b : call.args) given += b.keyword.empty();
        fail(a.column, call.name + "() takes " +
                           (names.empty() ? std::string("no arguments")
                                          : "at most " + std::to_string(names.size()) +
                                                (names.size() == 1 ? " argument" : " arguments")) +
                           " (" + std::to_string(given) + " given)");
      }
      slots[positional++] = &a;
      continue;
    }
    size_t k = 0;
    while (k < names.size() && a.keyword != names[k]) ++k;
    if (k == names.size()) fail(a.column, call.name + "() got an unexpected keyword '" + a.keyword + "'");
    // Catches date(2024, year=2025) as well as a repeated keyword. The positional branch needs no
    // such test, since parse_arguments() refuses a positional argument after a keyword.
    if (slots[k]) fail(a.column, call.name + "() got multiple values for argument '" + a.keyword + "'");
    slots[k] = &a;
  }
  for (size_t k = 0; k < required; ++k) {
    if (!slots[k]) fail(call.column, call.name + "() missing required argument '" + names[k] + "'");
  }
  return slots;
}

// An integer argument within [lo, hi]; `what` names the range in the message.
int int_arg(const Call& call, const Arg* a, const char* param, int lo, int hi, const char* what) {
  // `a` must not be null; optional slots are tested by the callers. The integral flag decides, not
  // the value, so month=1.0 is refused as a decimal.
  if (a->value.kind != Kind::Number || !a->value.integral) {
    fail(a->column, call.name + "() argument '" + param + "' must be an integer, not " +
                        (a->value.kind == Kind::Number ? std::string("a decimal") : kind_description(a->value)));
  }
  const double n = a->value.number;
  // Checked while still a double, so that the cast below cannot overflow.
  if (!(n >= lo && n <= hi)) {
    fail(a->column, std::string(what) + " must be in " + std::to_string(lo) + ".." + std::to_string(hi));
  }
  return static_cast<int>(n);
}

// The tzinfo argument: only timezone.utc exists.
void utc_arg(const Call& call, const Arg* a) {
  // Validates only; the caller sets the utc flag. With a single time zone there is no value to
  // hand back.
  if (a->value.kind != Kind::TimeZone) {
    fail(a->column, call.name + "() argument 'tzinfo' must be timezone.utc, not " + kind_description(a->value));
  }
}

// Checks and stores the date fields; the slots are year, month, day.
void set_date_fields(DateValue& v, const Call& call, const Arg* year, const Arg* month, const Arg* day) {
  // Fields that are not given keep what `v` already holds, which lets replace() change one field
  // of an existing date.
  if (year) v.year = int_arg(call, year, "year", 1, 9999, "year");
  if (month) v.month = int_arg(call, month, "month", 1, 12, "month");
  if (day) v.day = int_arg(call, day, "day", 1, 31, "day");
  // Runs after all three fields are stored, since the limit depends on year and month together:
  // date(2023, 2, 29) passes the 1..31 check and fails here.
  if (v.day > days_in_month(v.year, v.month)) {
    // Points at the last field given. Replacing the month of 2024-01-31 with 2 fails at the month
    // argument, as no day was written.
    const Arg* last = day ? day : month ? month : year;
    fail(last ? last->column : call.column, "day is out of range for month");
  }
}

// Checks and stores hour, minute, second, microsecond and tzinfo.
void set_time_fields(DateValue& v, const Call& call, const std::vector<const Arg*>& s, size_t first) {
  // `first` is the slot of the hour, with the other four fields directly after it: 3 for
  // datetime() and replace(), 0 for time(). The parameter lists passed to bind() must keep this
  // order.
  if (s[first]) v.hour = int_arg(call, s[first], "hour", 0, 23, "hour");
  if (s[first + 1]) v.minute = int_arg(call, s[first + 1], "minute", 0, 59, "minute");
  if (s[first + 2]) v.second = int_arg(call, s[first + 2], "second", 0, 59, "second");
  if (s[first + 3]) v.microsecond = int_arg(call, s[first + 3], "microsecond", 0, 999999, "microsecond");
  if (s[first + 4]) {
    utc_arg(call, s[first + 4]);
    // The flag can be set here but not cleared, so replace() without tzinfo leaves a UTC value in
    // UTC.
    v.utc = true;
  }
}

// --- ISO texts --------------------------------------------------------------

// Reads `n` digits at `s[pos]`, advancing pos; false when they are not there.
bool read_digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // Exactly `n` digits are required. On failure `pos` is left where it was, though `out` may
  // already hold part of the number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!is_digit(s[pos + k])) return false;
    out = out * 10 + (s[pos + k] - '0');
  }
  pos += n;
  return true;
}

bool valid_civil(const DateValue& v) {
  // The month is tested before days_in_month() uses it as an index. Negative fields need no test
  // for values from read_digits(), which takes no sign; year 0000 is refused.
  return v.year >= 1 && v.month >= 1 && v.month <= 12 && v.day >= 1 &&
         v.day <= days_in_month(v.year, v.month) && v.hour <= 23 && v.minute <= 59 && v.second <= 59;
}

// "YYYY-MM-DD", with `with_time`: optionally followed by "T" or " ",
// "HH:MM[:SS[.ffffff]]" and a UTC designator "Z", "+00:00" or "-00:00".
std::optional<DateValue> parse_iso(std::string_view s, bool with_time) {
  DateValue v;
  size_t p = 0;
  // The order inside each condition matters: `p` is compared with the size before s[p++] reads and
  // steps over the separator.
  if (!read_digits(s, p, 4, v.year) || p >= s.size() || s[p++] != '-' || !read_digits(s, p, 2, v.month) ||
      p >= s.size() || s[p++] != '-' || !read_digits(s, p, 2, v.day)) {
    return std::nullopt;
  }
  if (with_time) {
    // Set before looking for a time, so "2024-05-01" read as a date-time is midnight of that day,
    // not a plain date.
    v.has_time = true;
    if (p < s.size()) {
      if (s[p] != 'T' && s[p] != ' ') return std::nullopt;
      ++p;
      // Once a separator is present, hours and minutes are both mandatory; seconds and fraction
      // are optional.
      if (!read_digits(s, p, 2, v.hour) || p >= s.size() || s[p++] != ':' || !read_digits(s, p, 2, v.minute)) {
        return std::nullopt;
      }
      if (p < s.size() && s[p] == ':') {
        ++p;
        if (!read_digits(s, p, 2, v.second)) return std::nullopt;
        if (p < s.size() && s[p] == '.') {
          ++p;
          size_t digits = 0;
          // Each digit is weighted by its place: ".25" adds 2 * 100000 and 5 * 10000, giving
          // 250000 microseconds. A seventh digit stays unread and makes the final position check
          // fail.
          int scale = kMicrosPerSecond / 10;
          while (p < s.size() && is_digit(s[p]) && digits < 6) {
            v.microsecond += (s[p++] - '0') * scale;
            scale /= 10;
            ++digits;
          }
          if (digits == 0) return std::nullopt;
        }
      }
      // Takes the whole remainder, so trailing characters prevent a match. Another offset, such as
      // "+02:00", leaves `p` short of the end and the text is rejected below.
      const std::string_view zone = s.substr(p);
      if (zone == "Z" || zone == "+00:00" || zone == "-00:00") {
        v.utc = true;
        p = s.size();
      }
    }
  }
  // Leftover characters and impossible dates are both caught here, for either form of the text.
  if (p != s.size() || !valid_civil(v)) return std::nullopt;
  return v;
}

// --- The evaluator ----------------------------------------------------------

class Evaluator {
 public:
  // Tokenizing happens in the constructor, so lexical errors are thrown before run() starts.
  // `start_date` is kept by reference and must outlive the evaluator.
  Evaluator(std::string_view text, const std::optional<DateValue>& start_date)
      : tokens_(tokenize(text)), start_date_(start_date) {}

  DateValue run() {
    // Remembered before parsing, so a result of the wrong kind is reported at the start of the
    // expression.
    const int column = peek().column;
    Value v = parse_sum();
    // parse_sum() stops at the first token it cannot use; without this check "date(2024, 1, 1) 5"
    // would silently drop the 5.
    if (peek().kind != Tok::End) unexpected(peek());
    if (v.kind != Kind::Date && v.kind != Kind::DateTime) {
      fail(column, "Expected a date or date-time, got " + kind_description(v));
    }
    return v.dt;
  }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  // Stays on the End token instead of running past it, which keeps peek() within bounds. The
  // returned reference remains valid because tokens_ does not change after construction; callers
  // hold it while parsing further operands.
  const Token& next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }

  [[noreturn]] static void unexpected(const Token& t) {
    if (t.kind == Tok::End) fail(t.column, "Unexpected end of expression");
    // Long tokens are cut to 32 bytes to keep the message short.
    std::string shown(t.source.substr(0, 32));
    if (t.source.size() > 32) shown += "...";
    fail(t.column, "Unexpected '" + shown + "'");
  }

  void expect(Tok kind, const char* what) {
    const Token& t = peek();
    if (t.kind == kind) {
      next();
      return;
    }
    // Running out of input gets its own message instead of "Expected ...".
    if (t.kind == Tok::End) unexpected(t);
    fail(t.column, std::string("Expected ") + what);
  }

  // sum := product (("+" | "-") product)*
  Value parse_sum() {
    // Looping rather than recursing on the right makes the operators left-associative: 10 - 3 - 2
    // is (10 - 3) - 2 = 5.
    Value left = parse_product();
    while (peek().kind == Tok::Plus || peek().kind == Tok::Minus) {
      const Token& op = next();
      Value right = parse_product();
      left = op.kind == Tok::Plus ? add(left, right, op.column) : subtract(left, right, op.column);
    }
    return left;
  }

  // product := unary (("*" | "/") unary)*
  Value parse_product() {
    // Binds tighter than parse_sum() because each operand of a sum is a whole product.
    // timedelta(days=10) / 2 * 3 goes from left to right and gives 15 days.
    Value left = parse_unary();
    while (peek().kind == Tok::Star || peek().kind == Tok::Slash) {
      const Token& op = next();
      Value right = parse_unary();
      left = op.kind == Tok::Star ? multiply(left, right, op.column) : divide(left, right, op.column);
    }
    return left;
  }

  // unary := ("-" | "+") unary | postfix. Every level of nesting passes
  // through here, so the depth bound lives here.
  Value parse_unary() {
    const Token& t = peek();
    if (++depth_ > kMaxDepth) fail(t.column, "Expression nested too deeply");
    Value v;
    if (t.kind == Tok::Minus || t.kind == Tok::Plus) {
      next();
      // The sign applies after attributes and calls: -timedelta(hours=12).days negates 0, while
      // (-timedelta(hours=12)).days is -1. The integral flag is kept, so -5 is still an integer.
      v = parse_unary();
      if (v.kind == Kind::Number) {
        if (t.kind == Tok::Minus) v.number = -v.number;
      } else if (v.kind == Kind::Duration) {
        // Cannot overflow, since duration_value() keeps the magnitude within kMaxDurationMicros.
        if (t.kind == Tok::Minus) v.micros = -v.micros;
      } else {
        fail(t.column, std::string("Bad operand type for unary ") + (t.kind == Tok::Minus ? "-" : "+") + ": '" +
                           kind_name(v) + "'");
      }
    } else {
      v = parse_postfix();
    }
    // Skipped when an error is thrown, which does no harm because the error ends this evaluator's
    // single run.
    --depth_;
    return v;
  }

  // postfix := primary ("." name | "(" arguments ")")*
  Value parse_postfix() {
    // Each round replaces `v` with its own result. In datetime.now().date() it is in turn a type,
    // a method, a date-time, a method and a date.
    Value v = parse_primary();
    while (true) {
      if (peek().kind == Tok::Dot) {
        next();
        const Token& name = peek();
        if (name.kind != Tok::Name) {
          if (name.kind == Tok::End) unexpected(name);
          fail(name.column, "Expected a name after '.'");
        }
        next();
        v = attribute(v, std::string(name.source), name.column);
      } else if (peek().kind == Tok::LParen) {
        Call call;
        // next() also consumes the opening parenthesis, as parse_arguments() expects to start
        // behind it.
        call.column = next().column;
        call.args = parse_arguments();
        v = invoke(v, call);
      } else {
        return v;
      }
    }
  }

  // arguments := [argument ("," argument)* [","]] ")"
  // argument  := name "=" sum | sum
  std::vector<Arg> parse_arguments() {
    std::vector<Arg> args;
    bool keywords = false;
    while (peek().kind != Tok::RParen) {
      Arg a;
      a.column = peek().column;
      // Looking one token ahead is within bounds, because a Name is followed at least by the End
      // token. A name without '=' after it is parsed as an ordinary expression.
      if (peek().kind == Tok::Name && tokens_[pos_ + 1].kind == Tok::Equals) {
        a.keyword = std::string(next().source);
        next();
        keywords = true;
      } else if (keywords) {
        fail(a.column, "Positional argument follows keyword argument");
      }
      a.value = parse_sum();
      args.push_back(std::move(a));
      // After a comma the loop condition is tested again, which is what permits a trailing comma.
      // A lone comma, as in date(,), fails in parse_sum().
      if (peek().kind != Tok::Comma) break;
      next();
    }
    expect(Tok::RParen, "',' or ')'");
    return args;
  }

  // primary := number | text | name | "(" sum ")"
  Value parse_primary() {
    const Token& t = next();
    switch (t.kind) {
      case Tok::Number:
        return number_value(t.number, t.integral);
      case Tok::Text: {
        Value v;
        v.kind = Kind::Text;
        v.text = t.text;
        return v;
      }
      case Tok::Name:
        return lookup(t);
      case Tok::LParen: {
        // Starts again at the lowest precedence; the parentheses leave no trace in the value.
        Value v = parse_sum();
        expect(Tok::RParen, "')'");
        return v;
      }
      default:
        unexpected(t);
    }
  }

  Value lookup(const Token& t) const {
    const std::string_view n = t.source;
    if (n == "datetime") return type_value(TypeId::Datetime);
    if (n == "date") return type_value(TypeId::Date);
    if (n == "time") return type_value(TypeId::Time);
    if (n == "timedelta") return type_value(TypeId::Timedelta);
    if (n == "timezone") return type_value(TypeId::Timezone);
    // When no start was passed in, the name falls through to the "Unknown name" error, which is
    // what a start expression referring to itself gets.
    if (n == "start_date" && start_date_) return date_value(*start_date_);
    fail(t.column, "Unknown name '" + std::string(n) + "'");
  }

  // --- Attributes and calls --------------------------------------------------

  static Value method(const Value& receiver, std::string name) {
    // Copies the receiver's type and date along with its kind, since invoke() later sees just this
    // value.
    Value m;
    m.kind = Kind::Method;
    m.owner = receiver.kind;
    m.type = receiver.type;
    m.dt = receiver.dt;
    m.text = std::move(name);
    return m;
  }

  static Value attribute(const Value& v, const std::string& name, int column) {
    // Fields are integers, so they can be used again as arguments, as in date(start_date.year, 1,
    // 1).
    auto field = [](int n) { return number_value(n, true); };
    switch (v.kind) {
      case Kind::Type:
        // The names accepted in this function are the full set of methods that can exist. A name
        // added here also needs a branch in invoke(), where anything unmatched is handled as
        // replace.
        if (v.type == TypeId::Datetime &&
            (name == "now" || name == "today" || name == "utcnow" || name == "combine" || name == "fromisoformat")) {
          return method(v, name);
        }
        if (v.type == TypeId::Date && (name == "today" || name == "fromisoformat")) return method(v, name);
        if (v.type == TypeId::Timezone && name == "utc") {
          Value tz;
          tz.kind = Kind::TimeZone;
          return tz;
        }
        break;
      case Kind::DateTime:
      case Kind::Date:
      case Kind::Time:
        if (v.kind != Kind::Time) {
          if (name == "year") return field(v.dt.year);
          if (name == "month") return field(v.dt.month);
          if (name == "day") return field(v.dt.day);
          if (name == "replace") return method(v, name);
        }
        if (v.kind != Kind::Date) {
          if (name == "hour") return field(v.dt.hour);
          if (name == "minute") return field(v.dt.minute);
          if (name == "second") return field(v.dt.second);
          if (name == "microsecond") return field(v.dt.microsecond);
        }
        if (v.kind == Kind::DateTime && (name == "date" || name == "time")) return method(v, name);
        break;
      case Kind::Duration:
        // Days are floored and the seconds below fill up the difference: minus one hour has days
        // -1 and seconds 82800.
        if (name == "days") return field(static_cast<int>(floor_div(v.micros, kMicrosPerDay)));
        if (name == "seconds") {
          return field(static_cast<int>((v.micros - floor_div(v.micros, kMicrosPerDay) * kMicrosPerDay) /
                                        kMicrosPerSecond));
        }
        break;
      default:
        break;
    }
    fail(column, "'" + kind_name(v) + "' has no attribute '" + name + "'");
  }

  Value invoke(const Value& callee, Call& call) {
    if (callee.kind == Kind::Type) {
      // The name is set before construct() runs, because bind() and the argument checks put it in
      // their messages.
      call.name = type_id_name(callee.type);
      return construct(callee.type, call);
    }
    if (callee.kind != Kind::Method) fail(call.column, "'" + kind_name(callee) + "' is not callable");
    const std::string& m = callee.text;
    const bool on_type = callee.owner == Kind::Type;
    // A method on a value is named after the value's kind, so the same replace appears as
    // "date.replace" or "datetime.replace".
    call.name = std::string(on_type ? type_id_name(callee.type) : callee.owner == Kind::Date ? "date" : "datetime") +
                "." + m;
    if (on_type && (m == "today" || m == "utcnow")) {
      bind(call, {});
      DateValue v = now(m == "utcnow");
      // date.today() and datetime.today() share the clock reading; the former drops the time.
      if (callee.type == TypeId::Date) v = date_part(v);
      return date_value(v);
    }
    if (on_type && m == "now") {
      // With timezone.utc the result is in UTC and flagged so; without an argument it is the
      // system's local time, unflagged.
      auto s = bind(call, {"tz"});
      if (s[0]) {
        if (s[0]->value.kind != Kind::TimeZone) {
          fail(s[0]->column, call.name + "() argument 'tz' must be timezone.utc, not " +
                                 kind_description(s[0]->value));
        }
      }
      return date_value(now(s[0] != nullptr));
    }
    if (on_type && m == "combine") {
      auto s = bind(call, {"date", "time", "tzinfo"}, 2);
      const Value& d = s[0]->value;
      const Value& t = s[1]->value;
      if (d.kind != Kind::Date && d.kind != Kind::DateTime) {
        fail(s[0]->column, call.name + "() argument 'date' must be a date, not " + kind_description(d));
      }
      if (t.kind != Kind::Time) {
        fail(s[1]->column, call.name + "() argument 'time' must be a time of day, not " + kind_description(t));
      }
      // Starts from the time, so its utc flag carries over: time(9, tzinfo=timezone.utc) gives a
      // UTC date-time. If `d` is itself a date-time, its own time and flag are ignored.
      DateValue v = t.dt;
      v.year = d.dt.year;
      v.month = d.dt.month;
      v.day = d.dt.day;
      v.has_time = true;
      if (s[2]) {
        utc_arg(call, s[2]);
        v.utc = true;
      }
      return date_value(v);
    }
    if (on_type && m == "fromisoformat") {
      auto s = bind(call, {"date_string"}, 1);
      // The receiver decides the grammar: on `date` a text with a time part is refused, on
      // `datetime` it is optional.
      const bool with_time = callee.type == TypeId::Datetime;
      if (s[0]->value.kind != Kind::Text) {
        fail(s[0]->column, call.name + "() argument must be a text, not " + kind_description(s[0]->value));
      }
      auto v = parse_iso(s[0]->value.text, with_time);
      if (!v) {
        fail(s[0]->column, std::string("Invalid ISO ") + (with_time ? "date-time" : "date") + " text, expected '" +
                               (with_time ? "YYYY-MM-DD[THH:MM[:SS[.ffffff]]][Z]" : "YYYY-MM-DD") + "'");
      }
      return date_value(*v);
    }
    if (m == "date") {
      bind(call, {});
      return date_value(date_part(callee.dt));
    }
    if (m == "time") {
      bind(call, {});
      Value t;
      t.kind = Kind::Time;
      // The calendar fields are copied too but stay out of reach, because attribute() offers no
      // year, month or day on a time and combine overwrites them.
      t.dt = callee.dt;
      t.dt.has_time = false;
      t.dt.utc = false;  // the time of day of an aware value is naive
      return t;
    }
    // replace
    DateValue v = callee.dt;
    // Reached for replace, the one method name left. The receiver's kind selects the parameters,
    // so a plain date does not accept hour or tzinfo.
    if (callee.owner == Kind::Date) {
      auto s = bind(call, {"year", "month", "day"});
      set_date_fields(v, call, s[0], s[1], s[2]);
    } else {
      auto s = bind(call, {"year", "month", "day", "hour", "minute", "second", "microsecond", "tzinfo"});
      set_date_fields(v, call, s[0], s[1], s[2]);
      set_time_fields(v, call, s, 3);
    }
    return date_value(v);
  }

  static Value construct(TypeId type, const Call& call) {
    switch (type) {
      case TypeId::Datetime: {
        // The first three parameters are required; the time fields not given stay at the defaults
        // of DateValue.
        auto s = bind(call, {"year", "month", "day", "hour", "minute", "second", "microsecond", "tzinfo"}, 3);
        DateValue v;
        v.has_time = true;
        set_date_fields(v, call, s[0], s[1], s[2]);
        set_time_fields(v, call, s, 3);
        return date_value(v);
      }
      case TypeId::Date: {
        auto s = bind(call, {"year", "month", "day"}, 3);
        DateValue v;
        set_date_fields(v, call, s[0], s[1], s[2]);
        return date_value(v);
      }
      case TypeId::Time: {
        // No argument is required. has_time stays false, and the kind set above marks the value as
        // a time of day.
        auto s = bind(call, {"hour", "minute", "second", "microsecond", "tzinfo"});
        Value t;
        t.kind = Kind::Time;
        set_time_fields(t.dt, call, s, 0);
        return t;
      }
      case TypeId::Timedelta: {
        auto s = bind(call, {"days", "seconds", "microseconds", "milliseconds", "minutes", "hours", "weeks"});
        // The order must match both the parameter list above and kNames below, as one index `k`
        // serves all three.
        static constexpr long double kScale[] = {kMicrosPerDay, kMicrosPerSecond, 1, 1000,
                                                 60 * kMicrosPerSecond, 3600 * kMicrosPerSecond,
                                                 7 * kMicrosPerDay};
        static constexpr const char* kNames[] = {"days", "seconds", "microseconds", "milliseconds",
                                                 "minutes", "hours", "weeks"};
        // Summed as a floating-point value and rounded once at the end. Signs can be mixed: days=1
        // with hours=-12 gives 43200000000 microseconds, half a day.
        long double total = 0;
        for (size_t k = 0; k < s.size(); ++k) {
          if (!s[k]) continue;
          if (s[k]->value.kind != Kind::Number) {
            fail(s[k]->column, std::string("timedelta() argument '") + kNames[k] + "' must be a number, not " +
                                   kind_description(s[k]->value));
          }
          total += static_cast<long double>(s[k]->value.number) * kScale[k];
        }
        // Reports at the parenthesis, since a total out of range need not be the fault of one
        // argument.
        return duration_value(total, call.column);
      }
      case TypeId::Timezone:
        break;
    }
    fail(call.column, "timezone() cannot be constructed; the only time zone is timezone.utc");
  }

  // The clock is read once per evaluation, so every "now" in one expression
  // denotes the same instant.
  DateValue now(bool utc) {
    if (!clock_micros_) {
      clock_micros_ = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    }
    // Floored, so that the microseconds computed from the difference below fall in 0..999999 even
    // for a clock before 1970.
    const time_t secs = static_cast<time_t>(floor_div(*clock_micros_, kMicrosPerSecond));
    struct tm tm {};
    // The _r functions fill the local `tm` rather than a shared static buffer, so evaluations on
    // other threads cannot overwrite it.
    if ((utc ? gmtime_r(&secs, &tm) : localtime_r(&secs, &tm)) == nullptr) {
      throw SystemError::from_errno("Reading the current time");
    }
    DateValue v;
    // The C structure counts years from 1900 and months from 0.
    v.year = tm.tm_year + 1900;
    v.month = tm.tm_mon + 1;
    v.day = tm.tm_mday;
    v.hour = tm.tm_hour;
    v.minute = tm.tm_min;
    v.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second reads as :59
    v.microsecond = static_cast<int>(*clock_micros_ - static_cast<int64_t>(secs) * kMicrosPerSecond);
    v.has_time = true;
    v.utc = utc;
    return v;
  }

  static DateValue date_part(DateValue v) {
    v.hour = v.minute = v.second = v.microsecond = 0;
    v.has_time = false;
    v.utc = false;
    return v;
  }

  // --- Operators -------------------------------------------------------------

  [[noreturn]] static void unsupported(const char* op, const Value& a, const Value& b, int column) {
    fail(column, std::string("Unsupported operand types for ") + op + ": '" + kind_name(a) + "' and '" +
                     kind_name(b) + "'");
  }

  static Value checked_number(double n, bool integral, int column) {
    // Two finite doubles can still overflow when combined, as in 1e308 * 10; the infinity is
    // caught here before it spreads.
    if (!std::isfinite(n)) fail(column, "Number out of range");
    return number_value(n, integral);
  }

  // A date moves by the duration's whole days (rounded towards the past), a
  // date-time by the exact duration.
  static Value shift(const Value& d, int64_t micros, int column) {
    if (d.kind == Kind::Date) {
      // Flooring means that adding 36 hours moves a date by one day, while adding minus one hour
      // moves it back a whole day.
      const int64_t days = days_from_civil(d.dt.year, d.dt.month, d.dt.day) + floor_div(micros, kMicrosPerDay);
      if (days < kMinDays || days > kMaxDays) fail(column, "Date value out of range (years 1..9999)");
      return date_value(from_epoch_micros(days * kMicrosPerDay, false, false, column));
    }
    // The utc flag is carried over, so moving a date-time keeps its zone.
    return date_value(from_epoch_micros(epoch_micros(d.dt) + micros, true, d.dt.utc, column));
  }

  static bool is_date(const Value& v) { return v.kind == Kind::Date || v.kind == Kind::DateTime; }

  static Value add(const Value& a, const Value& b, int column) {
    if (a.kind == Kind::Number && b.kind == Kind::Number) {
      // The result is an integer just when both operands are, so 2020 + 4 can serve as a year and
      // 2020 + 4.0 cannot.
      return checked_number(a.number + b.number, a.integral && b.integral, column);
    }
    if (a.kind == Kind::Duration && b.kind == Kind::Duration) {
      return duration_value(static_cast<long double>(a.micros) + b.micros, column);
    }
    if (is_date(a) && b.kind == Kind::Duration) return shift(a, b.micros, column);
    // A sum of date and duration works in either order; adding two dates ends in the
    // unsupported-operand error.
    if (a.kind == Kind::Duration && is_date(b)) return shift(b, a.micros, column);
    unsupported("+", a, b, column);
  }

  static Value subtract(const Value& a, const Value& b, int column) {
    if (a.kind == Kind::Number && b.kind == Kind::Number) {
      return checked_number(a.number - b.number, a.integral && b.integral, column);
    }
    if (a.kind == Kind::Duration && b.kind == Kind::Duration) {
      return duration_value(static_cast<long double>(a.micros) - b.micros, column);
    }
    // The days are floored before negating, so subtracting differs from adding the negated
    // duration: a date minus 36 hours moves back one day, a date plus -36 hours moves back two.
    if (a.kind == Kind::Date && b.kind == Kind::Duration) {
      // A date takes away the duration's whole days.
      return shift(a, -floor_div(b.micros, kMicrosPerDay) * kMicrosPerDay, column);
    }
    if (a.kind == Kind::DateTime && b.kind == Kind::Duration) return shift(a, -b.micros, column);
    // Both sides must be of the same kind, so a date minus a date-time is refused as unsupported.
    if (a.kind == b.kind && is_date(a)) {
      // The distance between a local and a UTC value would need the local offset, which a
      // DateValue as read here does not supply.
      if (a.dt.utc != b.dt.utc) fail(column, "Cannot subtract a local date-time and a UTC date-time");
      return duration_value(static_cast<long double>(epoch_micros(a.dt)) - epoch_micros(b.dt), column);
    }
    unsupported("-", a, b, column);
  }

  static Value multiply(const Value& a, const Value& b, int column) {
    if (a.kind == Kind::Number && b.kind == Kind::Number) {
      return checked_number(a.number * b.number, a.integral && b.integral, column);
    }
    if (a.kind == Kind::Duration && b.kind == Kind::Number) {
      // Fractions are allowed and the product is rounded to whole microseconds, with the duration
      // limit checked again.
      return duration_value(static_cast<long double>(a.micros) * b.number, column);
    }
    if (a.kind == Kind::Number && b.kind == Kind::Duration) {
      return duration_value(static_cast<long double>(b.micros) * a.number, column);
    }
    unsupported("*", a, b, column);
  }

  static Value divide(const Value& a, const Value& b, int column) {
    const bool by_number = b.kind == Kind::Number;
    // Comes before the operand types are examined, so a text divided by 0 is reported as a
    // division by zero.
    if ((by_number && b.number == 0) || (b.kind == Kind::Duration && b.micros == 0)) {
      fail(column, "Division by zero");
    }
    // A quotient counts as a decimal even if it comes out whole, so 4 / 2 is not accepted where an
    // integer is required.
    if (a.kind == Kind::Number && by_number) return checked_number(a.number / b.number, false, column);
    if (a.kind == Kind::Duration && by_number) {
      return duration_value(static_cast<long double>(a.micros) / b.number, column);
    }
    if (a.kind == Kind::Duration && b.kind == Kind::Duration) {
      // The ratio of two durations is a plain number: one day divided by six hours is 4.0.
      return checked_number(static_cast<double>(static_cast<long double>(a.micros) / b.micros), false, column);
    }
    unsupported("/", a, b, column);
  }

  std::vector<Token> tokens_;
  // Index of the next unread token; it does not move beyond the End token.
  size_t pos_ = 0;
  int depth_ = 0;
  // Refers to the caller's object, which has to exist for as long as the evaluator does.
  const std::optional<DateValue>& start_date_;
  // Empty until the first now(), then reused for the rest of the expression.
  std::optional<int64_t> clock_micros_;
};

}  // namespace

DateValue evaluate_date_expression(std::string_view text, const std::optional<DateValue>& start_date) {
  // Each call has its own evaluator and so its own clock reading. Two expressions that both use
  // now() can differ slightly; an end written in terms of start_date does not have this gap.
  return Evaluator(text, start_date).run();
}

std::string format_caldav_datetime(const DateValue& v) {
  char buf[64];
  // A date without a time is written as midnight, so 2024-03-05 gives 20240305T000000Z.
  // Microseconds have no place in this form and are dropped.
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", v.year, v.month, v.day, v.has_time ? v.hour : 0,
                v.has_time ? v.minute : 0, v.has_time ? v.second : 0);
  return buf;
}

}  // namespace kithsail
