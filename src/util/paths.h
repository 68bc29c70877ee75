// Paths as the user writes them in the configuration.
#pragma once

#include <string>
#include <string_view>

namespace kithsail {

// Replaces a leading "~" (or "~user") by the home directory, then normalises
// the path lexically: repeated separators and "." components go, "x/.." pairs
// go without looking at the file system, trailing separators are dropped and
// an empty path becomes ".". Symbolic links are not resolved; relative paths
// stay relative. A "~user" naming no known user is left as it is.
std::string expand_path(std::string_view path);

}  // namespace kithsail
