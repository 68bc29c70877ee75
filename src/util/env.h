// Numbers read from the environment.
#pragma once

#include <optional>

namespace kithsail {

// The value of the environment variable `name` when it is a whole decimal
// number from `min` to `max`; nullopt when it is unset or anything else.
// For the settings that exist for tests and measurements only.
std::optional<long> env_number(const char* name, long min, long max);

}  // namespace kithsail
