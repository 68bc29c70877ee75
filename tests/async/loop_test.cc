/*
 * Drives an EventLoop with small coroutines and checks which of them runs, in what order, and when
 * its frame is destroyed. A run takes one root task; tests that need several at once join them
 * with gather. The lambdas record what happened in locals of the test, captured by reference or
 * passed by pointer, which outlive the run.
 */
#include "async/loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "async/gather.h"
#include "support/coroutines.h"
#include "util/exceptions.h"

namespace kithsail::async {
namespace {

using testing::Guard;
using testing::Forever;

using namespace std::chrono_literals;

TEST(EventLoop, CurrentIsTheRunningLoopOnly) {
  EventLoop loop;
  EXPECT_EQ(EventLoop::current(), nullptr);
  auto seen = []() -> Task<EventLoop*> { co_return EventLoop::current(); };
  EXPECT_EQ(loop.run(seen()), &loop);
  EXPECT_EQ(EventLoop::current(), nullptr);
}

TEST(EventLoop, YieldingTasksTakeTurnsInQueueOrder) {
  EventLoop loop;
  std::vector<std::string> trace;
  auto worker = [&](std::string name) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      trace.push_back(name + std::to_string(i));
      co_await loop.yield();
    }
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(worker("a"));
  tasks.push_back(worker("b"));
  loop.run(gather(std::move(tasks)));
  // A worker pushes before it yields, and the yield puts it behind the other in the queue, so a0
  // and b0 both come before a1.
  EXPECT_EQ(trace, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

TEST(EventLoop, TaskWaitingForNothingFailsAndIsDestroyed) {
  EventLoop loop;
  int destroyed = 0;
  auto stuck = [](int* d) -> Task<void> {
    Guard guard(d);
    co_await Forever{};
  };
  // Nothing is queued and no timer is set, so no event could ever wake the task: run has to throw
  // instead of waiting for good.
  EXPECT_THROW(loop.run(stuck(&destroyed)), InternalError);
  EXPECT_EQ(destroyed, 1);
  // The loop stays usable.
  auto fine = []() -> Task<int> { co_return 7; };
  EXPECT_EQ(loop.run(fine()), 7);
}

TEST(EventLoop, RunInsideRunFails) {
  EventLoop loop;
  auto inner = []() -> Task<int> { co_return 1; };
  auto outer = [&]() -> Task<int> { co_return loop.run(inner()); };
  EXPECT_THROW(loop.run(outer()), InternalError);
}

// A coroutine woken into the queue and destroyed before its turn must never
// be resumed.
TEST(EventLoop, DestroyedQueuedCoroutineIsNeverResumed) {
  EventLoop loop;
  bool resumed = false;
  int destroyed = 0;
  auto yielder = [&](int* d) -> Task<void> {
    Guard guard(d);
    co_await loop.yield();
    resumed = true;
  };
  auto root = [&]() -> Task<void> {
    auto child = yielder(&destroyed);
    child.handle().resume();  // runs to its yield: now queued
    child.reset();
    // Gives the loop turns in which a stale queue entry would be resumed; without them the test
    // would prove nothing.
    for (int i = 0; i < 3; ++i) co_await loop.yield();
  };
  loop.run(root());
  EXPECT_FALSE(resumed);
  EXPECT_EQ(destroyed, 1);
}

TEST(EventLoop, TimersWakeInDeadlineOrder) {
  EventLoop loop;
  std::vector<int> order;
  auto sleeper = [&](int ms) -> Task<void> {
    co_await sleep_for(std::chrono::milliseconds(ms));
    order.push_back(ms);
  };
  std::vector<Task<void>> tasks;
  for (int ms : {30, 0, 10, 20}) tasks.push_back(sleeper(ms));
  loop.run(gather(std::move(tasks)));
  EXPECT_EQ(order, (std::vector<int>{0, 10, 20, 30}));
  EXPECT_EQ(loop.pending_timers(), 0u);
}

TEST(EventLoop, CancelledSleeperDisarmsItsTimer) {
  EventLoop loop;
  int destroyed = 0;
  auto sleeper = [&](int* d) -> Task<void> {
    Guard guard(d);
    co_await loop.sleep_for(1h);
  };
  auto failer = [&]() -> Task<void> {
    co_await loop.yield();
    // The sleeper comes first in the list, so it has set its timer before this task returns from
    // its yield.
    EXPECT_EQ(loop.pending_timers(), 1u);
    throw InvalidValueError("stop");
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(sleeper(&destroyed));
  tasks.push_back(failer());
  EXPECT_THROW(loop.run(gather(std::move(tasks))), InvalidValueError);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(loop.pending_timers(), 0u);
}

// The free sleep_for needs a current loop as soon as it is called: nothing is awaited here, yet it
// throws.
TEST(EventLoop, SleepOutsideALoopFails) { EXPECT_THROW((void)sleep_for(1ms), InternalError); }

}  // namespace
}  // namespace kithsail::async
