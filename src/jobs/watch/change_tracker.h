// Whether a collection has changed since its last sync, found at the price
// of a listing of each local side or one cheap request to each remote side.
// The tracker keeps what the last sync recorded (the hrefs and etags of
// both sides and their listing tokens), so that a look that finds exactly
// that has found no change: this is how a long-running service tells its
// own writes from someone else's.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/connector.h"
#include "async/task.h"
#include "config/config.h"
#include "jobs/pairs/pair_jobs.h"
#include "jobs/pairs/storage_factory.h"
#include "storage/storage_type.h"

namespace kithsail::jobs::watch {

using namespace kithsail::config;

class ChangeTracker {
 public:
  // What a tracker knows of its collection, carried over when the
  // configuration is read again and the collection stays.
  struct Memory {
    struct SideMemory {
      std::map<std::string, std::string> recorded;  // href -> etag
      std::optional<std::string> poll_token;
      std::optional<std::string> check_state;
    };
    SideMemory a, b;
  };

  // `collection` and what `source` points to must outlive the tracker; the
  // storages it looks through come from `source`.
  ChangeTracker(const CollectionConfig& collection, pairs::StorageSource source);
  ~ChangeTracker();
  ChangeTracker(const ChangeTracker&) = delete;
  ChangeTracker& operator=(const ChangeTracker&) = delete;

  // Where the local sides' changes show on disk (none for remote sides,
  // nor for a local side whose path is unusable).
  const std::vector<LocalWatch>& local_watches() const { return watches_; }
  bool has_local_side() const { return a_.local || b_.local; }
  bool has_remote_side() const { return !a_.local || !b_.local; }

  // Keeps what a sync recorded; the sync job's AfterSync.
  pairs::AfterSync recorder();

  // Whether a local side lists anything but what the last sync recorded
  // (a collection that is gone counts as changed).
  async::Task<bool> local_changed();
  // Whether a remote side changed since the last sync: one request per
  // remote side, from the stored listing token (moved on in memory over
  // answers that list no change: none, or only removals of what the sync
  // did not record; a whole listing equal to what it recorded), else the
  // storage's cheap look, from the state the sync stored when its token is
  // a state token. Failures pass on.
  async::Task<bool> remote_changed();
  // Fails as a remote side fails to answer a cheap look; for trying
  // quietly whether a server is back (its retries log at debug level).
  async::Task<void> reachable();
  // Forgets the storages the polls go through (built again on next use),
  // as after a failure.
  void forget_pollers();

  Memory memory() const;
  void restore(const Memory& memory);

 private:
  struct SideState {
    const Args* config = nullptr;
    bool local = false;
    Memory::SideMemory memory;
    // The storage the polls of a remote side go through, kept between
    // polls.
    std::unique_ptr<Storage> poller;
  };

  void remember(SqliteStatus& status);
  async::Task<Storage*> poller(SideState& side);
  static async::Task<bool> side_changed(SideState& side, Storage& storage);

  pairs::StorageSource source_;
  SideState a_, b_;
  std::vector<LocalWatch> watches_;
};

// True when `error` is a server's refusal of the credentials.
bool credentials_refused(const std::exception_ptr& error);

}  // namespace kithsail::jobs::watch
