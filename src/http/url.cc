/*
 * Reads, resolves and rewrites URLs through curl's URL API, and percent-codes plain text by hand.
 * Functions that need a component load the text into a fresh handle with parse(), then read from
 * it through part() or whole(); UrlHandle frees the handle on return and on throw, and nothing is
 * kept between calls. Text that curl rejects becomes an InvalidValueError, quoted only after
 * redacted_url has processed it. The percent and UTF-8 functions work on bytes without curl, and
 * percent_decode ends in utf8_lossy so its result is well-formed text.
 */
#include "http/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>

#include "util/exceptions.h"

namespace kithsail::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A parsed absolute URL. Unsupported schemes are accepted so that messages
// can still show them; the transfer layer restricts what is fetched.
UrlHandle parse(std::string_view url) {
  UrlHandle h(curl_url());
  if (!h) throw InternalError("out of memory parsing a URL");
  // A string_view need not end in NUL, and curl reads a C string, hence the copy.
  std::string text(url);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    throw InvalidValueError("Invalid URL " + kithsail::quoted(redacted_url(url)) + ": " +
                            curl_url_strerror(rc));
  return h;
}

// One part of `h`; nullopt when the URL has no such part.
std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(h, which, &out, flags);
  if (rc != CURLUE_OK || !out) return std::nullopt;
  std::string value(out);
  // curl allocated this buffer, so it goes back through curl_free once copied.
  curl_free(out);
  return value;
}

std::string whole(CURLU* h) {
  auto url = part(h, CURLUPART_URL);
  if (!url) throw InternalError("a parsed URL cannot be written back");
  return *url;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  // Plain char may be signed; without the cast a lead byte such as 0xC2 would compare as negative.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Reads the first byte unchecked, so `s` must not be empty; the loop in utf8_lossy ensures that.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string resolve_url(std::string_view base, std::string_view ref) {
  UrlHandle h = parse(base);
  std::string text(ref);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    throw InvalidValueError("Invalid URL reference " + kithsail::quoted(redacted_url(ref)) + ": " +
                            curl_url_strerror(rc));
  return whole(h.get());
}

std::string host_of(std::string_view url) {
  UrlHandle h = parse(url);
  std::string out = part(h.get(), CURLUPART_HOST).value_or("");
  if (auto port = part(h.get(), CURLUPART_PORT)) out += ":" + *port;
  return out;
}

std::string origin_of(std::string_view url) {
  UrlHandle h = parse(url);
  std::string host = part(h.get(), CURLUPART_HOST).value_or("");
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host + ":" + part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

std::string path_of(std::string_view url) {
  UrlHandle h = parse(url);
  return part(h.get(), CURLUPART_PATH).value_or("/");
}

std::string target_of(std::string_view url) {
  UrlHandle h = parse(url);
  std::string out = part(h.get(), CURLUPART_PATH).value_or("/");
  if (auto query = part(h.get(), CURLUPART_QUERY)) out += "?" + *query;
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    // An incomplete or non-hex escape fails this test and its "%" is copied literally, so "%4" at
    // the end stays "%4".
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
        (lo = hex_value(text[i + 2])) >= 0) {
      bytes += static_cast<char>(hi * 16 + lo);
      // Skips the two digits, so output is not decoded again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // Runs only once the bytes are complete, since one character may span several escapes, as in
  // "%C3%A9".
  return utf8_lossy(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = utf8_sequence(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances one byte only, so valid text right after a broken sequence survives: E2 82 41
      // gives two U+FFFD, then "A".
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view also_safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that c >> 4 stays within 0..15 as an index into HEX.
  for (unsigned char c : text) {
    if (unreserved(c) || also_safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

std::string decoded_url(std::string_view url) {
  UrlHandle h = parse(url);
  std::string out = part(h.get(), CURLUPART_SCHEME).value_or("http") + "://";
  out += part(h.get(), CURLUPART_HOST).value_or("");
  if (auto port = part(h.get(), CURLUPART_PORT)) out += ":" + *port;
  // Only the path is decoded; the query is appended still encoded.
  out += percent_decode(part(h.get(), CURLUPART_PATH).value_or("/"));
  if (auto query = part(h.get(), CURLUPART_QUERY)) out += "?" + *query;
  return out;
}

std::string redacted_url(std::string_view url) {
  // Must not call parse(), whose error message calls this function: an invalid URL would recurse
  // without end.
  UrlHandle h(curl_url());
  std::string text(url);
  if (!h ||
      curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    // Unparsable: still never show what could be a password.
    auto at = text.find('@');
    auto scheme = text.find("://");
    if (at != std::string::npos && scheme != std::string::npos && at > scheme)
      return text.substr(0, scheme + 3) + "***@" + text.substr(at + 1);
    return text;
  }
  // Without a password the input is returned as given, not in curl's normalised form.
  if (!part(h.get(), CURLUPART_PASSWORD)) return text;
  curl_url_set(h.get(), CURLUPART_PASSWORD, "***", 0);
  return whole(h.get());
}

}  // namespace kithsail::http
