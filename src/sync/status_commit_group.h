// The commit group of the status stores of one run: their syncs share one
// durability barrier.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "util/fs_ops.h"

namespace kithsail {

class SqliteStatus;
namespace detail {
struct StatusConnection;
}

// Lets the syncs of one run share the durability barrier instead of each
// paying it (and the file systems' flush) on its own. A store is given its
// group when it is opened (SqliteStatus's `commits`); the commit() of a
// changes_transaction() of such a store that changed anything applies the
// changes inside its still open exclusive transaction and leaves the final
// "COMMIT" to the group; the store may then be closed, and
// the group keeps its connection. commit_all() makes the item files written
// by all of them durable with one barrier and only then commits each
// transaction with the database's own full sync, so a status never records
// an item file that a power cut could take back. Until then each deferred
// transaction keeps its exclusive lock, so no other sync of its collection
// gets in between; killed before then, a deferred transaction is rolled
// back by the next opening of its file exactly like an interrupted sync,
// and that sync finds the written items on both sides and records them
// without writing again.
//
// The deferred commits are also made when a group holds MAX_DEFERRED_COMMITS
// of them or the oldest has waited MAX_COMMIT_DELAY (checked as the next
// one is deferred), when a long sync checkpoints, when a store deferred in
// the group begins a new transaction, and when the same status file is
// opened again, with the same group, while its commit waits. A group is
// used on the one thread that runs its stores' syncs, and must outlive
// those stores. Stores opened without a group (the daemon's, each sync on
// its own) commit at once. Neither copyable nor movable.
class StatusCommitGroup {
 public:
  static constexpr std::size_t MAX_DEFERRED_COMMITS = 64;
  static constexpr std::chrono::seconds MAX_COMMIT_DELAY{2};

  // The barriers go through `files`, which must outlive the group.
  explicit StatusCommitGroup(fs::FileOps& files = fs::system_ops());
  // Commits what is still deferred (as commit_all), logging a failure
  // instead of throwing it.
  ~StatusCommitGroup();
  StatusCommitGroup(const StatusCommitGroup&) = delete;
  StatusCommitGroup& operator=(const StatusCommitGroup&) = delete;

  // Commits every deferred transaction: one barrier, then each "COMMIT".
  // When the barrier fails every deferred transaction is rolled back; when
  // one commit fails it is rolled back and the others are still committed.
  // Throws the first failure of this call or of an earlier commit made by
  // the group on its own (which could not throw where it happened).
  void commit_all();
  // The number of transactions whose commit waits.
  std::size_t deferred() const noexcept { return pending_.size(); }

 private:
  friend class SqliteStatus;
  // Adds the transaction open on `db`; may commit all when a limit is hit.
  void defer(detail::StatusConnection& db);
  // Takes over the connection of a store closed while its commit waits.
  void adopt(std::unique_ptr<detail::StatusConnection> db) noexcept;
  // Whether the commit of the status file `path` waits here.
  bool holds(const std::string& path) const noexcept;
  // commit_all without throwing: a failure is kept for the next commit_all.
  void flush() noexcept;

  std::vector<detail::StatusConnection*> pending_;
  std::vector<std::unique_ptr<detail::StatusConnection>> owned_;
  std::chrono::steady_clock::time_point oldest_{};
  std::exception_ptr failure_;
  fs::FileOps& files_;
};

}  // namespace kithsail
