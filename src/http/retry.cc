/*
 * Decides whether a request may be repeated, whether its status invites that, how long to wait,
 * and whether a success body arrived whole. The functions keep no state between calls, and only
 * retry_after depends on something besides its arguments, the system clock. The XML check looks
 * for delimiters instead of parsing, and leaves a body it does not recognise as the expected
 * document to the real reader.
 */
#include "http/retry.h"

#include <algorithm>
#include <ctime>
#include <string>

namespace kithsail::http {

namespace {

constexpr std::string_view BLANKS = " \t\r\n";

// The result is a view into `s`, so the string behind it must outlive it. Blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
  std::size_t first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

// Bytes from 0x80 up count as name characters, which keeps UTF-8 names whole. The cast is needed
// because isalnum is undefined for negative char values.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-' ||
         c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PROPFIND" ||
         method == "REPORT";
}

bool is_repeatable(std::string_view method, const Headers& headers) {
  if (is_safe_method(method)) return true;
  const std::optional<std::string> match = headers.get("If-Match");
  // A blank If-Match states no condition, so it does not make a write repeatable.
  const bool guarded = match && !trim(*match).empty();
  if (method == "DELETE") return guarded;
  if (method == "PUT") return guarded || trim(headers.get("If-None-Match").value_or("")) == "*";
  return false;
}

bool is_retryable_status(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

std::chrono::milliseconds retry_pause(int retry) {
  // Tries 1, 2 and 3 wait 250, 500 and 1000 ms. The clamp bounds the shift to 0 to 8, so the pause
  // stays between 250 ms and 64 s for any `retry`.
  return std::chrono::milliseconds(250) * (1 << std::clamp(retry - 1, 0, 8));
}

std::optional<std::chrono::milliseconds> retry_after(const Headers& headers) {
  std::optional<std::string> value = headers.get("Retry-After");
  if (!value) return std::nullopt;
  std::string text(trim(*value));
  if (text.empty()) return std::nullopt;
  std::chrono::seconds wait{0};
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than six digits go straight to the maximum, because std::stol would throw on a number
    // too large for long.
    wait = std::chrono::seconds(text.size() > 6 ? MAX_RETRY_AFTER.count() : std::stol(text));
  } else {
    std::tm when{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
    // Text left over after the date makes the whole value unreadable.
    if (!end || *end != '\0') return std::nullopt;
    // HTTP dates are in GMT, so timegm is used; mktime would read the fields as local time.
    const std::time_t at = timegm(&when);
    const std::time_t now = std::time(nullptr);
    wait = std::chrono::seconds(at > now ? at - now : 0);
  }
  return std::chrono::milliseconds(std::min(wait, MAX_RETRY_AFTER));
}

bool xml_cut_short(std::string_view body, std::string_view expected_root) {
  std::string_view doc = trim(body);
  if (doc.empty()) return true;
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc = trim(doc.substr(3));
  if (doc.front() != '<') return false;  // not XML: for the reader to report
  // The prolog: declaration, processing instructions, comments, a DOCTYPE.
  std::size_t at = 0;
  // Each pass skips one prolog item and then the blanks after it. An item whose terminator is not
  // found means that the body ended inside it.
  for (;;) {
    at = doc.find_first_not_of(BLANKS, at);
    if (at == std::string_view::npos) return true;  // nothing but a prolog
    if (doc.compare(at, 2, "<?") == 0) {
      std::size_t end = doc.find("?>", at + 2);
      if (end == std::string_view::npos) return true;
      at = end + 2;
    } else if (doc.compare(at, 4, "<!--") == 0) {
      std::size_t end = doc.find("-->", at + 4);
      if (end == std::string_view::npos) return true;
      at = end + 3;
    } else if (doc.compare(at, 2, "<!") == 0) {
      std::size_t end = doc.find('>', at + 2);
      if (end == std::string_view::npos) return true;
      at = end + 1;
    } else {
      break;
    }
  }
  if (doc[at] != '<') return false;
  std::size_t name_end = at + 1;
  while (name_end < doc.size() && is_name_char(doc[name_end])) ++name_end;
  if (name_end == at + 1) return false;  // not an element: for the reader to report
  if (name_end == doc.size()) return true;
  const std::string_view root = doc.substr(at + 1, name_end - at - 1);
  const std::size_t colon = root.find(':');
  // The prefix is the server's choice, so only the local name is compared: "d:multistatus" matches
  // "multistatus".
  if ((colon == std::string_view::npos ? root : root.substr(colon + 1)) != expected_root)
    return false;  // another document: for the reader to report
  // The root's start tag ends at the first ">" outside attribute values.
  char quote = 0;
  std::size_t tag_end = name_end;
  for (; tag_end < doc.size(); ++tag_end) {
    char c = doc[tag_end];
    // Inside a quoted value only the same quote character ends it, so the ">" in a="x>y" does not
    // close the tag.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (tag_end == doc.size()) return true;
  if (doc[tag_end - 1] == '/') return false;  // an empty root: complete
  // Otherwise the document ends with the root's end tag, perhaps followed
  // by comments or processing instructions, which end in ">" too.
  if (doc.back() != '>') return true;
  if (doc.size() >= 3 && (doc.substr(doc.size() - 3) == "-->" || doc.substr(doc.size() - 2) == "?>"))
    return false;
  std::size_t open = doc.rfind("</");
  // Without an end tag after the root's start tag, the root was never closed.
  if (open == std::string_view::npos || open < tag_end) return true;
  // Cuts off "</" and the final ">", so "</d:multistatus>" leaves "d:multistatus". The prefix
  // counts here, since XML requires both tags to carry the same name. A body that stops after
  // "</d:response>" differs from the root and is reported as cut short.
  std::string_view end_tag = trim(doc.substr(open + 2, doc.size() - open - 3));
  return end_tag != root;
}

}  // namespace kithsail::http
