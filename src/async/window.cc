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

}  // namespace

Task<void> run_windowed(std::size_t count, std::size_t limit,
                        std::function<Task<void>(std::size_t)> make) {
  Shared shared{0, count, &make};
  const std::size_t lanes = std::min(count, std::max<std::size_t>(limit, 1));
  if (lanes <= 1) {
    // One lane needs no group (nor a running loop).
    co_await lane(&shared);
    co_return;
  }
  std::vector<Task<void>> tasks;
  tasks.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) tasks.push_back(lane(&shared));
  co_await gather(std::move(tasks));
}

}  // namespace kithsail::async
