// libFuzzer harness for the date-expression evaluator: any input must either
// evaluate to a valid date or date-time or fail with a UserError; anything
// else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/dav/date_expr.h"
#include "util/exceptions.h"

namespace {

void check(const kithsail::DateValue& v) {
  const bool valid = v.year >= 1 && v.year <= 9999 && v.month >= 1 && v.month <= 12 && v.day >= 1 &&
                     v.day <= 31 && v.hour >= 0 && v.hour <= 23 && v.minute >= 0 && v.minute <= 59 &&
                     v.second >= 0 && v.second <= 59 && v.microsecond >= 0 && v.microsecond <= 999999;
  if (!valid || kithsail::format_caldav_datetime(v).size() != 16) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const kithsail::DateValue start{2024, 2, 29, 12, 30, 0, 0, true, false};
  try {
    check(kithsail::evaluate_date_expression(text));
  } catch (const kithsail::UserError&) {
  }
  try {
    check(kithsail::evaluate_date_expression(text, start));
  } catch (const kithsail::UserError&) {
  }
  return 0;
}
