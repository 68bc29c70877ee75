// The table of the configurable storage types. This is the one file that
// knows every storage family; the families themselves only know
// storage_type.h.
#pragma once

#include <string_view>
#include <vector>

#include "storage/storage_type.h"

namespace kithsail {

// The configurable types (not the memory storage), by `type` name, compared
// exactly; nullptr for an unknown name.
const StorageType* find_storage_type(std::string_view name);
// Every configurable type, in registration order.
std::vector<const StorageType*> storage_types();

}  // namespace kithsail
