/*
 * Copies text byte by byte and writes control characters out visibly; other bytes pass unchanged,
 * even those that are not valid UTF-8.
 */
#include "util/printable.h"

namespace kithsail {

std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xf];
  };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      escape(c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The lead byte is dropped and the second one, equal to the code point, is shown: c2 9b
      // becomes "\x9b".
      escape(static_cast<unsigned char>(text[++i]));  // a C1 control, U+0080 to U+009F
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kithsail
