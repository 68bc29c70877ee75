#include "sync/status_commit_group.h"

#include <algorithm>
#include <utility>

#include "sync/status_connection.h"
#include "util/exceptions.h"
#include "util/fs_ops.h"
#include "util/log.h"

namespace kithsail {

using detail::commit_connection;
using detail::rollback_connection;
using Connection = detail::StatusConnection;

namespace {

log::Logger& logger() {
  static log::Logger l = log::get("kithsail.sync");
  return l;
}

}  // namespace

StatusCommitGroup::StatusCommitGroup(fs::FileOps& files) : files_(files) {}

StatusCommitGroup::~StatusCommitGroup() {
  flush();
  if (failure_) logger()->error("{}", describe_exception(failure_));
}

void StatusCommitGroup::commit_all() {
  flush();
  if (std::exception_ptr failure = std::exchange(failure_, nullptr))
    std::rethrow_exception(failure);
}

void StatusCommitGroup::defer(detail::StatusConnection& db) {
  if (pending_.empty()) oldest_ = std::chrono::steady_clock::now();
  pending_.push_back(&db);
  db.deferred_in = this;
  if (pending_.size() >= MAX_DEFERRED_COMMITS ||
      std::chrono::steady_clock::now() - oldest_ >= MAX_COMMIT_DELAY)
    flush();
}

void StatusCommitGroup::adopt(std::unique_ptr<detail::StatusConnection> db) noexcept {
  try {
    owned_.push_back(std::move(db));
  } catch (...) {
    // Without room to keep it, the connection closes here and its
    // transaction rolls back, as after an interrupted sync.
    db->deferred_in = nullptr;
    std::erase(pending_, db.get());
  }
}

bool StatusCommitGroup::holds(const std::string& path) const noexcept {
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const detail::StatusConnection* db) { return db->path == path; });
}

void StatusCommitGroup::flush() noexcept {
  if (pending_.empty()) return;
  std::vector<Connection*> pending = std::exchange(pending_, {});
  std::vector<std::unique_ptr<Connection>> owned = std::exchange(owned_, {});
  // Tells the sync of `db` that its commit failed after it ended.
  const auto tell = [](Connection& db, const std::exception_ptr& e) noexcept {
    if (!db.on_late_failure) return;
    try {
      db.on_late_failure(e);
    } catch (...) {
    }
  };
  // What each status records must be durable before the status says so:
  // the item files of every deferred sync, in one barrier for all.
  std::exception_ptr not_durable;
  try {
    fs::barrier(files_);
  } catch (...) {
    not_durable = std::current_exception();
    if (!failure_) failure_ = not_durable;
  }
  std::vector<Connection*> committed;
  for (Connection* db : pending) {
    db->deferred_in = nullptr;
    if (!db->db) continue;
    if (not_durable) {
      rollback_connection(*db);
      tell(*db, not_durable);
      continue;
    }
    try {
      commit_connection(*db);
      committed.push_back(db);
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
      rollback_connection(*db);
      tell(*db, std::current_exception());
    }
  }
  // The journals' removal, which is what makes each commit final, is made
  // durable too, so that the statuses the group committed survive a power
  // cut from here on.
  if (!not_durable) {
    for (Connection* db : pending) fs::note_changed_dir(fs::dir_of(db->path));
    try {
      fs::barrier(files_);
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
      for (Connection* db : committed) tell(*db, std::current_exception());
    }
  }
  // `owned` closes the connections of the stores closed meanwhile.
}

}  // namespace kithsail
