// Failures of the item synchronisation, all under SyncError. Storage-valued
// fields hold a StorageRef (instance name and printable form).
#pragma once

#include "util/exceptions.h"

namespace kithsail {

class SyncError : public Error {
 public:
  explicit SyncError(Message message = {}, Fields fields = {})
      : Error(std::move(message), std::move(fields), {}) {}
  KITHSAIL_KIND(SyncError)
 protected:
  using Error::Error;
};

// One item changed on both sides and no conflict resolution was configured.
class SyncConflict : public SyncError {
 public:
  explicit SyncConflict(Message message = {}, Fields fields = {})
      : SyncError(std::move(message), std::move(fields), {"ident", "href_a", "href_b"}) {}
  KITHSAIL_KIND(SyncConflict)
  std::string ident() const { return field_text("ident"); }
  std::string href_a() const { return field_text("href_a"); }
  std::string href_b() const { return field_text("href_b"); }
};

// A conflict met again unchanged: both copies still have the hashes they
// had when it was first reported, and it waits for a person to settle it.
// Its callers say so in one line instead of repeating the full report.
class ConflictMetAgain : public SyncConflict {
 public:
  using SyncConflict::SyncConflict;
  KITHSAIL_KIND(ConflictMetAgain)
};

// Several items of one storage share one ident. `hrefs` is kept as a set of
// at least two distinct hrefs; fewer is an InternalError naming the list.
class IdentConflict : public SyncError {
 public:
  explicit IdentConflict(Message message = {}, Fields fields = {});
  KITHSAIL_KIND(IdentConflict)
  const StorageRef& storage() const;
  std::vector<std::string> hrefs() const;  // sorted, distinct
};

// One side became completely empty since the last synchronisation.
class StorageEmpty : public SyncError {
 public:
  explicit StorageEmpty(Message message = {}, Fields fields = {})
      : SyncError(std::move(message), std::move(fields), {"empty_storage"}) {}
  KITHSAIL_KIND(StorageEmpty)
  const StorageRef& empty_storage() const {
    return std::get<StorageRef>(field("empty_storage"));
  }
};

class BothReadOnly : public SyncError {
 public:
  BothReadOnly() = default;
  KITHSAIL_KIND(BothReadOnly)
};

// A change was due on the read-only `storage` and partial_sync is "error".
class PartialSync : public SyncError {
 public:
  explicit PartialSync(Message message = {}, Fields fields = {})
      : SyncError(std::move(message), std::move(fields), {"storage"}) {}
  KITHSAIL_KIND(PartialSync)
  const StorageRef& storage() const { return std::get<StorageRef>(field("storage")); }
};

// One ident was entered twice into the new status of one side.
class IdentAlreadyExists : public SyncError {
 public:
  explicit IdentAlreadyExists(Message message = {}, Fields fields = {})
      : SyncError(std::move(message), std::move(fields), {"old_href", "new_href"}) {}
  KITHSAIL_KIND(IdentAlreadyExists)
  std::string old_href() const { return field_text("old_href"); }
  std::string new_href() const { return field_text("new_href"); }
  IdentConflict to_ident_conflict(const StorageRef& storage) const;
};

}  // namespace kithsail
