// URL handling through curl's URL parser: reference resolution (RFC 3986)
// and percent-encoding, so no caller does string surgery on URLs.
#pragma once

#include <string>
#include <string_view>

namespace kithsail::http {

// `ref` resolved against `base` (RFC 3986): a file name lands inside a base
// ending in "/", a path beginning with "/" on the server root, an absolute
// URL is returned unchanged (normalised by the parser). InvalidValueError
// when either cannot be parsed.
std::string resolve_url(std::string_view base, std::string_view ref);

// Components of an absolute URL ("" when absent). path_of keeps the
// encoding; target_of is path plus "?query" (the request target).
std::string host_of(std::string_view url);     // host and ":port" when given
std::string path_of(std::string_view url);
std::string target_of(std::string_view url);
// Lower-case host and port, the scheme's default port filled in: two URLs
// with the same origin_of reach the same server.
std::string origin_of(std::string_view url);

// Percent-decoding (UTF-8; undecodable sequences become U+FFFD) and
// encoding with upper-case hex digits, leaving letters, digits, "_.-~" and
// the characters of `also_safe` unencoded.
std::string percent_decode(std::string_view text);
std::string percent_encode(std::string_view text, std::string_view also_safe = "");
// `bytes` as UTF-8 text, every byte that starts no well-formed sequence
// replaced by U+FFFD (the rule percent_decode applies to its result).
std::string utf8_lossy(std::string_view bytes);

// The URL with its path percent-decoded and without user information, for
// messages.
std::string decoded_url(std::string_view url);

// The URL with a password that it embeds replaced by "***": the only form
// of a URL that may reach a log line or an error message.
std::string redacted_url(std::string_view url);

}  // namespace kithsail::http
