// The failure of one item write of a sync (an upload, update or deletion,
// also one that a conflict resolution makes), named for the user: which
// item, where it came from, where it was going, and why it failed in the
// storage's words. The original failure stays nested inside it.
#pragma once

#include <exception>
#include <string>

#include "sync/exceptions.h"

namespace kithsail {

class Storage;

// Text: "Could not upload item {ident} ({href}) to {storage}: {reason}"
// (and the like for the other actions).
class ItemActionFailed : public SyncError, public std::nested_exception {
 public:
  // To be made while `cause` is the failure being handled (it is nested).
  explicit ItemActionFailed(std::string text) : SyncError(Message{std::move(text)}) {}
  KITHSAIL_KIND(ItemActionFailed)
};

// What a failed item action did.
enum class ItemAction { upload, update, remove };

// The failure being handled, as the error callback of a sync receives it
// when an item write failed (without a callback the failure ends the sync
// unchanged):
// an ItemActionFailed naming the item `ident`, its `href` (on the side it
// came from; on `dest` for a deletion; empty when unknown) and `dest` with
// the reason `dest` gives (Storage::describe_item_failure). Failures that
// already speak for themselves pass unchanged: the SyncErrors (conflicts,
// PartialSync), UserErrors, the ends of a run (KeyboardInterrupt,
// ExitRequest, Abort) and everything that is not a std::exception. Call
// only inside a handler.
std::exception_ptr item_action_failure(ItemAction action, const std::string& ident,
                                       const std::string& href, const Storage& dest);

// The same for a metadata write refused by `dest`: an ItemActionFailed
// "Could not write the metadata \"{key}\" to {storage}: {reason}", where
// failures that speak for themselves pass unchanged as above.
std::exception_ptr metadata_write_failure(const std::string& key, const Storage& dest);

}  // namespace kithsail
