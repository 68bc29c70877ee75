// Watches on local collections through inotify: a directory collection is
// watched as a whole, a single-file collection through its directory for
// the entries of its one name. Each watch carries the key of the collection
// it serves, and reading the queue says which collections saw a change.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kithsail::daemon {

class Watches {
 public:
  // SystemError when inotify is unavailable (or its instance limit reached).
  Watches();
  ~Watches();
  Watches(const Watches&) = delete;
  Watches& operator=(const Watches&) = delete;

  // The descriptor that becomes readable when events are queued.
  int fd() const { return fd_; }

  // Watches the entries of `directory` for creation, writes, moves and
  // removals on behalf of `key`; with `name`, only events of that entry
  // count. Returns false (watching nothing) when the directory cannot be
  // watched, e.g. because it does not exist yet.
  bool add(const std::string& directory, const std::optional<std::string>& name, std::size_t key);
  // Whether `key` has a watch.
  bool watches(std::size_t key) const;

  struct Events {
    std::vector<std::size_t> keys;  // distinct, in order of first event
    // The kernel's queue overflowed: events were lost, so every watched
    // collection may have changed.
    bool overflow = false;
  };
  // Reads every queued event without blocking.
  Events read();

 private:
  struct Interest {
    std::optional<std::string> name;
    std::size_t key;
  };
  int fd_ = -1;
  std::map<int, std::vector<Interest>> by_descriptor_;
  std::map<std::string, int> by_directory_;
};

}  // namespace kithsail::daemon
