#include "async/window.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "async/gather.h"

namespace kithsail::async {
namespace {

// What the workers of one run share; it lives in the run's frame, which
// outlives them.
struct Shared {
  std::size_t next = 0;
  std::size_t count = 0;
  const std::function<Task<void>(std::size_t)>* make = nullptr;
};

// One of the `limit` lanes of a run: takes the next index until none is
// left. Lanes take indices in turn, so tasks start in index order.
Task<void> lane(Shared* shared) {
  while (shared->next < shared->count) {
    const std::size_t i = shared->next++;
    co_await (*shared->make)(i);
  }
}

// The first lane once its task `first` has suspended: waits for it, then
// goes on like any lane.
Task<void> lane_after(Task<void> first, Shared* shared) {
  co_await std::move(first);
  co_await lane(shared);
}

}  // namespace

Task<void> run_windowed(std::size_t count, std::size_t limit,
                        std::function<Task<void>(std::size_t)> make) {
  Shared shared{0, count, &make};
  if (std::min(count, limit) <= 1) {
    // One lane needs no group (nor a running loop).
    co_await lane(&shared);
    co_return;
  }
  // Tasks run one after another on this stack for as long as each finishes
  // without suspending: work that never waits neither yields to the other
  // tasks of the loop nor pays for a group. The first task that suspends
  // is waited for by the first lane, and the others start beside it.
  while (shared.next < count) {
    Task<void> task = make(shared.next++);
    if (task.start()) {
      task.take_result();
      continue;
    }
    const std::size_t lanes = std::min(count - shared.next + 1, limit);
    std::vector<Task<void>> tasks;
    tasks.reserve(lanes);
    tasks.push_back(lane_after(std::move(task), &shared));
    for (std::size_t i = 1; i < lanes; ++i) tasks.push_back(lane(&shared));
    co_await gather(std::move(tasks));
  }
}

}  // namespace kithsail::async
