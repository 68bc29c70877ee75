// Hrefs and UIDs: which names can be used unchanged, and fresh ones.
#pragma once

#include <string>
#include <string_view>

namespace kithsail {

// Characters that may appear unchanged in a file name, a URL path segment
// and a UID.
inline constexpr std::string_view SAFE_UID_CHARS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+";

// True when every byte of `ident` is in `safe`; the empty text is safe.
bool href_safe(std::string_view ident, std::string_view safe = SAFE_UID_CHARS);

// `ident` itself when it is non-empty and safe, otherwise a fresh random
// version-4 UUID in canonical form (36 characters, lowercase hexadecimal,
// hyphens after 8, 12, 16 and 20 digits). The randomness comes from a
// cryptographic source; failing to get it is a SystemError.
std::string generate_href(std::string_view ident = {},
                          std::string_view safe = SAFE_UID_CHARS);

}  // namespace kithsail
