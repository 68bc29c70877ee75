/*
 * Puts a home directory in place of a leading tilde, then splits the result at its slashes and
 * rebuilds it. Normalising comes last, so stray slashes in the home directory itself are tidied
 * too.
 */
#include "util/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kithsail {
namespace {

std::string home_of(std::string_view user) {
  if (user.empty()) {
    // An empty HOME counts as unset and falls through to the password database.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return {};
  }
  if (passwd* pw = getpwnam(std::string(user).c_str())) return pw->pw_dir;
  return {};
}

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that nothing precedes is kept in a relative path: "a/../../b" gives "../b", while
      // "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string expand_path(std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.front() == '~') {
    size_t slash = p.find('/');
    // In "~ann/x" the slash is at 4, so three characters are taken; in "~/x" none are, which means
    // the current user.
    std::string_view user =
        std::string_view(p).substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = home_of(user);
    if (!home.empty()) p = home + (slash == std::string::npos ? std::string() : p.substr(slash));
  }
  return normalize(p);
}

}  // namespace kithsail
