/*
 * Matches a copy found on a side with a write that an earlier sync left unanswered, and holds this
 * sync's own writes in a map by id until their Write handle settles them or is destroyed without
 * keep().
 */
#include "sync/pending_writes.h"

namespace kithsail {

PendingWrites::PendingWrites(std::vector<PendingWrite> earlier) {
  for (PendingWrite& w : earlier) {
    // Copies the ident before w is moved from; of two writes with the same ident and side, the
    // later replaces the earlier.
    auto key = std::make_pair(w.ident, w.side);
    earlier_.insert_or_assign(std::move(key), std::move(w));
  }
}

const PendingWrite* PendingWrites::earlier_write(const std::string& ident, Side dest,
                                                 const ItemMetadata& dest_now) const {
  auto it = earlier_.find({ident, dest});
  if (it == earlier_.end()) return nullptr;
  const PendingWrite& w = it->second;
  if (w.href && w.href != dest_now.href) return nullptr;
  return &w;
}

PendingWrites::Write PendingWrites::begin(PendingWrite write) {
  const std::uint64_t id = next_id_++;
  current_.emplace(id, std::move(write));
  return Write(*this, id);
}

PendingWrites::Write::~Write() {
  if (owner_) owner_->current_.erase(id_);
}

void PendingWrites::Write::settle() {
  if (owner_) owner_->current_.erase(id_);
  // With owner_ cleared, a second settle() and the destructor do nothing.
  owner_ = nullptr;
}

std::vector<PendingWrite> PendingWrites::unsettled() const {
  std::vector<PendingWrite> out;
  out.reserve(current_.size());
  for (const auto& [id, w] : current_) out.push_back(w);
  return out;
}

}  // namespace kithsail
