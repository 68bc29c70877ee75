#include "storage/registry.h"

#include <string>

#include "storage/dav/caldav.h"
#include "storage/dav/google.h"
#include "storage/http_subscription.h"
#include "storage/local/filesystem.h"
#include "storage/local/singlefile.h"

namespace kithsail {

namespace {

// The configurable storage types, each descriptor coming from its storage's
// header. The memory storage is deliberately absent: it cannot be configured.
const std::vector<const StorageType*>& configurable_types() {
  static const std::vector<const StorageType*> types = {
      &filesystem_storage_type(),
      &singlefile_storage_type(),
      &caldav_storage_type(),
      &carddav_storage_type(),
      &http_storage_type(),
      &google_calendar_storage_type(),
      &google_contacts_storage_type(),
  };
  return types;
}

}  // namespace

const StorageType* find_storage_type(std::string_view name) {
  for (const StorageType* t : configurable_types())
    if (t->name == name) return t;
  return nullptr;
}

std::vector<const StorageType*> storage_types() { return configurable_types(); }

}  // namespace kithsail
