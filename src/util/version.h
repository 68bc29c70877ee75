// The program's version and the addresses its messages point users to.
#pragma once

namespace kithsail {

inline constexpr const char* VERSION = "0.20.0";
inline constexpr const char* BUGTRACKER_HOME = "https://kithsail.example.org/issues";
// The manual page of the configuration file, and where the package
// installs the example configurations.
inline constexpr const char* CONFIG_MANUAL = "kithsail-config(5)";
inline constexpr const char* EXAMPLES_DIR = "/usr/share/doc/kithsail/examples/";

}  // namespace kithsail
