#include "util/env.h"

#include <cstdlib>

namespace kithsail {

std::optional<long> env_number(const char* name, long min, long max) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || n < min || n > max) return std::nullopt;
  return n;
}

}  // namespace kithsail
