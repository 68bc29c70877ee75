// Collection repair: gives fresh random UIDs to the items of one storage
// collection whose UIDs are missing, duplicated or (on request) unsafe for
// hrefs, so that the item synchronisation can work with the collection.
#pragma once

#include <set>
#include <string>

#include "async/task.h"
#include "item/vobject.h"
#include "storage/base.h"
#include "util/exceptions.h"

namespace kithsail {

// An item that repair cannot fix: it does not parse, or it has no event,
// task, journal or contact component to carry a UID. Not an Error: it never
// leaves repair_storage.
class IrreparableItem : public virtual Exception {
 public:
  IrreparableItem() = default;
  KITHSAIL_KIND(IrreparableItem)
};

// The item to store for `item`, found under `href`: the item itself when
// nothing needs fixing, else a copy with a fresh random UID when it has no
// UID, a UID in `seen_uids`, or (only with `repair_unsafe_uid`) a UID or last
// href segment with characters outside SAFE_UID_CHARS. Logs a warning on
// "kithsail.repair" for each of these findings. Fails with IrreparableItem.
Item repair_item(const std::string& href, const Item& item,
                 const std::set<std::string>& seen_uids, bool repair_unsafe_uid);

// Repairs every item of `storage`, one at a time in listing order; the first
// item to use a UID keeps it. A repaired item with a new UID is uploaded
// before its old href is deleted, so it is never absent. Irreparable items
// are logged with their content and left alone. Any storage failure
// (ReadOnlyError included) ends the repair at once; items already repaired
// stay repaired. `storage` must outlive the returned task.
async::Task<void> repair_storage(Storage& storage, bool repair_unsafe_uid);

}  // namespace kithsail
