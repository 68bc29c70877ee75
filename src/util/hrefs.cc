/*
 * Passes a usable name through unchanged and otherwise formats 16 random bytes as a UUID.
 */
#include "util/hrefs.h"

#include <array>

#include "util/random.h"

namespace kithsail {
namespace {

std::string random_uuid4() {
  std::array<unsigned char, 16> b;
  random_bytes(b.data(), b.size());
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  // Only the top two bits are fixed: 0xff becomes 0xbf, so this group starts with 8, 9, a or b.
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace

bool href_safe(std::string_view ident, std::string_view safe) {
  return ident.find_first_not_of(safe) == std::string_view::npos;
}

std::string generate_href(std::string_view ident, std::string_view safe) {
  // href_safe() accepts the empty text, so emptiness needs its own test.
  if (!ident.empty() && href_safe(ident, safe)) return std::string(ident);
  return random_uuid4();
}

}  // namespace kithsail
