// Text made safe to show: control characters written out, so that no
// terminal sequence in a message, a name or a server's text reaches the
// screen or a log file.
#pragma once

#include <string>
#include <string_view>

namespace kithsail {

// `text` with every control character other than line feed and tab (C0,
// DEL and the C1 controls U+0080 to U+009F) written as "\xHH", for any text
// that goes to a terminal or a log file: log lines, usage errors.
std::string printable(std::string_view text);

}  // namespace kithsail
