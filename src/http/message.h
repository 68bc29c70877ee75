// What travels over HTTP: the header fields, a request and its answer, as
// plain values. The request layer (request.h) sends them; authentication
// (auth.h) and the retry policy (retry.h) read them.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kithsail::http {

// Whether two header names are the same, regardless of letter case.
bool same_header_name(std::string_view a, std::string_view b);

// Header fields in order; names compare without regard to letter case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  // The first value of `name`, if present.
  std::optional<std::string> get(std::string_view name) const;
  // Replaces every field named `name` by one with `value` (appended when absent).
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void remove(std::string_view name);
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;                // "GET", "PROPFIND", ...
  std::string url;                   // absolute, encoded
  Headers headers;
  std::optional<std::string> body;   // bytes; none: no body
  // When set, a success answer must be one XML document with a root element
  // of this local name ("multistatus"): an empty one, or one that ends
  // before that element closes, was cut short by the network and fails like
  // a broken connection (TruncatedAnswer, see xml_cut_short).
  std::string xml_root = {};
};

struct Response {
  long status = 0;
  std::string reason;   // reason phrase of the final status line ("" when none)
  Headers headers;      // of the final response
  std::string url;      // final URL after redirects, encoded
  std::string body;     // bytes

  // The final URL with its path percent-decoded (for messages and the
  // principal fallback of discovery).
  std::string decoded_url() const;
};

}  // namespace kithsail::http
