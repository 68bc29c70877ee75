// The program's version and the addresses its messages point users to.
#pragma once

namespace kithsail {

inline constexpr const char* VERSION = "0.20.0";
inline constexpr const char* PROJECT_HOME = "https://kithsail.example.org";
inline constexpr const char* BUGTRACKER_HOME = "https://kithsail.example.org/issues";
inline constexpr const char* DOCS_HOME = "https://kithsail.example.org/docs";

}  // namespace kithsail
