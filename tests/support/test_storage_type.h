// The type of a storage that only tests build: a name and a class name for
// printable forms, no parameters of its own and nothing to build it from a
// configuration.
#pragma once

#include <string>
#include <utility>

#include "storage/storage_type.h"

namespace kithsail::testing {

inline StorageType test_storage_type(std::string name, std::string class_name) {
  StorageType t;
  t.name = std::move(name);
  t.class_name = std::move(class_name);
  return t;
}

}  // namespace kithsail::testing
