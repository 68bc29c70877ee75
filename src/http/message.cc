/*
 * Looks up and edits header fields by scanning one ordered vector, with same_header_name() as the
 * single test of equality that get(), set() and remove() share.
 */
#include "http/message.h"

#include <strings.h>

#include <algorithm>

#include "http/url.h"

namespace kithsail::http {

bool same_header_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because a string_view need not end in NUL; strncasecmp then stays
  // inside both views.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (same_header_name(key, name)) return value;
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return same_header_name(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // The scan starts behind the first match, which keeps its place and its original spelling; only
  // later duplicates are erased.
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const auto& f) { return same_header_name(f.first, name); }),
                fields_.end());
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return same_header_name(f.first, name); }),
                fields_.end());
}

std::string Response::decoded_url() const { return http::decoded_url(url); }

}  // namespace kithsail::http
