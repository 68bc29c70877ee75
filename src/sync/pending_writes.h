// The writes of a sync whose outcome it may not learn. A write whose answer
// is lost (the connection broke after the server stored the item) leaves a
// copy on the server that the sync has no record of; the server may also
// have stored it in its own spelling, with another hash. The sync keeps such
// writes in the status (StatusPendingWrites, status_pending.h), and the next
// sync takes the copy it finds for them as its own instead of as a conflict.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/status_types.h"

namespace kithsail {

class PendingWrites {
 public:
  // `earlier`: the writes the last committed sync left without an answer.
  explicit PendingWrites(std::vector<PendingWrite> earlier);

  // The earlier write of `ident` to `dest`, when the copy on `dest` (its
  // entry now: `dest_now`) is at the href that write went to (for an
  // upload, whose href the storage picked, any href of this ident): that
  // copy is then taken as the one the write left. Its `hash` is that of the
  // item sent.
  const PendingWrite* earlier_write(const std::string& ident, Side dest,
                                    const ItemMetadata& dest_now) const;
  bool has_earlier() const { return !earlier_.empty(); }

  // One write under way. While it lives it counts as unsettled; settle()
  // when the storage answered that it was done, keep() when its outcome is
  // unknown (the connection broke), so that it stays unsettled after the
  // Write is gone. A Write that ends otherwise (the storage refused it) is
  // forgotten.
  class Write {
   public:
    Write(PendingWrites& owner, std::uint64_t id) : owner_(&owner), id_(id) {}
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write();
    void settle();
    void keep() { owner_ = nullptr; }

   private:
    PendingWrites* owner_;
    std::uint64_t id_;
  };
  // Notes `write` as under way; the Write must not outlive this object.
  [[nodiscard]] Write begin(PendingWrite write);

  // The writes under way and those kept: what the status should record
  // now, in the order they began.
  std::vector<PendingWrite> unsettled() const;

 private:
  std::map<std::pair<std::string, Side>, PendingWrite> earlier_;
  std::map<std::uint64_t, PendingWrite> current_;
  std::uint64_t next_id_ = 0;
};

}  // namespace kithsail
