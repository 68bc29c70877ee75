// Helpers shared by every subsystem: path normalisation and the utilities of
// the storage framework (safe hrefs, atomic writes, file etags, ...).
#pragma once

#include <string>
#include <string_view>

namespace kithsail {

// Replaces a leading "~" (or "~user") by the home directory, then normalises
// the path lexically: repeated separators and "." components go, "x/.." pairs
// go without looking at the file system, trailing separators are dropped and
// an empty path becomes ".". Symbolic links are not resolved; relative paths
// stay relative.
std::string expand_path(std::string_view path);

}  // namespace kithsail
