/*
 * Turns inotify events into the keys of the collections they concern. add() records each watch in
 * two maps, directory to descriptor and descriptor to interests, so collections in the same
 * directory share one kernel watch. read() empties the queue, finds the interests by descriptor
 * and forgets a descriptor once the kernel has dropped it.
 */
#include "daemon/watches.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/exceptions.h"

namespace kithsail::daemon {

namespace {
// Writing counts when the file is closed, not at each modification, so a long write does not
// report half-written content again and again.
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
}

Watches::Watches() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw SystemError::from_errno("Cannot watch local collections (inotify)");
}

Watches::~Watches() { ::close(fd_); }

bool Watches::add(const std::string& directory, const std::optional<std::string>& name,
                  std::size_t key) {
  int wd;
  if (auto it = by_directory_.find(directory); it != by_directory_.end()) {
    wd = it->second;
  } else {
    // On failure neither map has been touched, so the same add() can simply be tried again later.
    wd = ::inotify_add_watch(fd_, directory.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) return false;
    by_directory_[directory] = wd;
  }
  by_descriptor_[wd].push_back({name, key});
  return true;
}

bool Watches::watches(std::size_t key) const {
  for (const auto& [wd, interests] : by_descriptor_)
    for (const auto& interest : interests)
      if (interest.key == key) return true;
  return false;
}

Watches::Events Watches::read() {
  Events out;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: the queue is empty
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      // Advances before any `continue` below; len covers the name with its padding.
      p += sizeof(inotify_event) + event->len;
      // The overflow event belongs to no watch (its wd is -1), so it must be handled before the
      // lookup.
      if (event->mask & IN_Q_OVERFLOW) {
        out.overflow = true;
        continue;
      }
      auto it = by_descriptor_.find(event->wd);
      if (it == by_descriptor_.end()) continue;
      const std::string entry = event->len ? std::string(event->name) : std::string();
      // Events about the directory itself carry no entry name, so they bypass the name filter and
      // reach single-file interests as well.
      const bool self = event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
      for (const auto& interest : it->second) {
        if (!self && interest.name && *interest.name != entry) continue;
        if (std::find(out.keys.begin(), out.keys.end(), interest.key) == out.keys.end())
          out.keys.push_back(interest.key);
      }
      if (event->mask & IN_IGNORED) {
        // The directory went away: its watch is gone; a later add() may
        // watch a new one at the same place.
        for (auto d = by_directory_.begin(); d != by_directory_.end(); ++d)
          if (d->second == event->wd) {
            by_directory_.erase(d);
            break;
          }
        by_descriptor_.erase(it);
      }
    }
  }
  return out;
}

}  // namespace kithsail::daemon
