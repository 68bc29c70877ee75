// Placeholder evaluator: refuses every expression until the parser lands.
#include "storage/date_expr.h"

#include <cstdio>

#include "exceptions.h"

namespace kithsail {

DateValue evaluate_date_expression(std::string_view, const std::optional<DateValue>&) {
  throw UserError("Date expressions are not supported yet");
}

std::string format_caldav_datetime(const DateValue& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", v.year, v.month, v.day,
                v.has_time ? v.hour : 0, v.has_time ? v.minute : 0, v.has_time ? v.second : 0);
  return buf;
}

}  // namespace kithsail
