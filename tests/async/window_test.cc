#include "async/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "async/gather.h"
#include "async/loop.h"
#include "util/exceptions.h"

namespace kithsail::async {
namespace {

// What the tasks of one run saw.
struct Trace {
  std::vector<std::size_t> started, ended;
  std::size_t in_flight = 0, most_in_flight = 0;
};

// A task that counts itself in flight and waits `turns` turns of the loop.
Task<void> counted(EventLoop& loop, Trace& trace, std::size_t i, int turns) {
  trace.started.push_back(i);
  trace.most_in_flight = std::max(trace.most_in_flight, ++trace.in_flight);
  for (int t = 0; t < turns; ++t) co_await loop.yield();
  --trace.in_flight;
  trace.ended.push_back(i);
}

TEST(RunWindowed, StartsInOrderWithAtMostTheLimitInFlight) {
  struct Case {
    std::size_t count, limit, most;
  };
  for (const Case& c : {Case{10, 3, 3}, Case{3, 16, 3}, Case{5, 1, 1}, Case{4, 0, 1},
                        Case{0, 4, 0}, Case{40, 16, 16}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " tasks, limit " << c.limit);
    EventLoop loop;
    Trace trace;
    // Uneven waits, so that tasks end out of their order.
    loop.run(run_windowed(c.count, c.limit, [&](std::size_t i) {
      return counted(loop, trace, i, static_cast<int>(4 - (i * 7) % 4));
    }));
    std::vector<std::size_t> all(c.count);
    for (std::size_t i = 0; i < c.count; ++i) all[i] = i;
    EXPECT_EQ(trace.started, all);
    EXPECT_EQ(trace.ended.size(), c.count);
    EXPECT_EQ(trace.most_in_flight, c.most);
    EXPECT_EQ(trace.in_flight, 0u);
  }
}

// The first failure cancels the tasks in flight (their frames are destroyed,
// so what they hold is released), makes no further task, and is rethrown.
TEST(RunWindowed, TheFirstFailureCancelsTheRest) {
  EventLoop loop;
  std::size_t made = 0, released = 0, finished = 0;
  struct Holder {
    std::size_t& released;
    ~Holder() { ++released; }
  };
  auto task = [&](std::size_t i) -> Task<void> {
    ++made;
    Holder held{released};
    co_await loop.yield();
    if (i == 2) throw InvalidValueError("task 2 failed");
    co_await loop.yield();
    co_await loop.yield();
    ++finished;
  };
  try {
    loop.run(run_windowed(20, 4, task));
    FAIL() << "no exception";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.text(), "task 2 failed");
  }
  EXPECT_EQ(made, 4u);  // tasks 0-3 were in flight; none was made after
  EXPECT_EQ(finished, 0u);
  EXPECT_EQ(released, made);
}

// With one lane, or while no task waits, no event loop is needed, and the
// tasks run as a loop would.
TEST(RunWindowed, TasksThatNeverWaitRunWithoutALoop) {
  for (std::size_t limit : {1, 16}) {
    std::vector<std::size_t> order;
    auto task = [&](std::size_t i) -> Task<void> {
      order.push_back(i);
      co_return;
    };
    Task<void> run = run_windowed(3, limit, task);
    run.handle().resume();
    EXPECT_TRUE(run.done());
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2})) << "limit " << limit;
  }
}

// Tasks that never wait run on the awaiter's stack, one after another,
// before any other task of the loop gets a turn; from the first task that
// waits on, the rest overlap as usual.
TEST(RunWindowed, TasksThatNeverWaitRunInlineUntilOneWaits) {
  EventLoop loop;
  Trace trace;
  std::size_t ended_when_other_ran = 99;
  auto other = [&]() -> Task<void> {
    ended_when_other_ran = trace.ended.size();
    co_return;
  };
  std::vector<Task<void>> both;
  both.push_back(run_windowed(12, 4, [&](std::size_t i) {
    return counted(loop, trace, i, i < 3 ? 0 : 2);
  }));
  both.push_back(other());
  loop.run(gather(std::move(both)));
  EXPECT_EQ(ended_when_other_ran, 3u);
  EXPECT_EQ(trace.ended.size(), 12u);
  EXPECT_EQ(trace.most_in_flight, 4u);
}

}  // namespace
}  // namespace kithsail::async
