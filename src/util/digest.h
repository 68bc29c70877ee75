// Digests of texts in hexadecimal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kithsail {

// Lowercase hexadecimal form of `size` bytes.
std::string to_hex(const unsigned char* bytes, std::size_t size);
// The lowercase hexadecimal digest of `data` with the algorithm OpenSSL
// knows as `algorithm` ("MD5", "SHA256"); InternalError for an unknown name.
std::string hex_digest(std::string_view algorithm, std::string_view data);
inline std::string sha256_hex(std::string_view data) { return hex_digest("SHA256", data); }

}  // namespace kithsail
