/*
 * Looks up a digest by name in OpenSSL, computes it in one call and writes the bytes as
 * hexadecimal text.
 */
#include "util/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/exceptions.h"

namespace kithsail {

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high four bits come first: byte 0xAF becomes "af".
    out[2 * i] = HEX[bytes[i] >> 4];
    out[2 * i + 1] = HEX[bytes[i] & 0xF];
  }
  return out;
}

std::string hex_digest(std::string_view algorithm, std::string_view data) {
  // OpenSSL needs a terminated C string, which a string_view does not guarantee, hence the copy.
  const EVP_MD* md = EVP_get_digestbyname(std::string(algorithm).c_str());
  if (!md) throw InternalError(fmt::format("unknown digest algorithm {}", algorithm));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1)
    throw InternalError(fmt::format("{} digest computation failed", algorithm));
  return to_hex(out, size);
}

}  // namespace kithsail
