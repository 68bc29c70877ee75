#include "async/mutex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async/gather.h"
#include "util/exceptions.h"

namespace kithsail::async {
namespace {

TEST(AsyncMutex, FreeMutexIsTakenWithoutWaitingAndReleasedByTheGuard) {
  EventLoop loop;
  AsyncMutex mutex;
  auto body = [&]() -> Task<void> {
    {
      auto guard = co_await mutex.lock();
      EXPECT_TRUE(mutex.locked());
      EXPECT_FALSE(mutex.try_lock());
    }
    EXPECT_FALSE(mutex.locked());
    auto again = mutex.try_lock();
    EXPECT_TRUE(again && again->owns_lock());
  };
  loop.run(body());
  EXPECT_FALSE(mutex.locked());
}

// Holders keep the mutex across waits; waiters get it in arrival order, and
// nobody who asks after a release can overtake the waiter it was handed to.
TEST(AsyncMutex, WaitersGetTheMutexInArrivalOrder) {
  EventLoop loop;
  AsyncMutex mutex;
  std::vector<std::string> trace;
  int inside = 0;
  auto worker = [&](std::string name) -> Task<void> {
    auto guard = co_await mutex.lock();
    EXPECT_EQ(++inside, 1);
    trace.push_back(name + "+");
    co_await loop.yield();
    co_await loop.yield();
    trace.push_back(name + "-");
    --inside;
  };
  auto late = [&]() -> Task<void> {
    // Arrives while a queued waiter has been handed the mutex but has not
    // run yet.
    for (int i = 0; i < 2; ++i) co_await loop.yield();
    auto guard = co_await mutex.lock();
    trace.push_back("late");
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(worker("a"));
  tasks.push_back(worker("b"));
  tasks.push_back(late());
  tasks.push_back(worker("c"));
  loop.run(gather(std::move(tasks)));
  EXPECT_EQ(trace, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-", "late"}));
  EXPECT_FALSE(mutex.locked());
}

struct Flag {
  bool* set;
  ~Flag() { *set = true; }
};

// A waiter is cancelled in each of its two waiting states: still queued, and
// already handed the mutex but not yet resumed. Neither ever runs, and the
// mutex reaches the next waiter both times.
TEST(AsyncMutex, CancelledWaiterIsNeverResumedAndPassesTheMutexOn) {
  for (bool after_handover : {false, true}) {
    SCOPED_TRACE(after_handover ? "handed over" : "queued");
    EventLoop loop;
    AsyncMutex mutex;
    bool victim_ran = false, victim_destroyed = false, next_ran = false;
    auto victim = [&]() -> Task<void> {
      Flag flag{&victim_destroyed};
      auto guard = co_await mutex.lock();
      victim_ran = true;
    };
    auto next = [&]() -> Task<void> {
      auto guard = co_await mutex.lock();
      next_ran = true;
    };
    auto root = [&]() -> Task<void> {
      auto holder = co_await mutex.lock();
      Task<void> v = victim();
      Task<void> n = next();
      v.handle().resume();  // parks on the mutex
      n.handle().resume();
      if (after_handover) {
        holder.unlock();  // hands the mutex to the victim and queues it
        v.reset();
      } else {
        v.reset();
        holder.unlock();
      }
      EXPECT_TRUE(victim_destroyed);
      for (int i = 0; i < 3 && !n.done(); ++i) co_await loop.yield();
      EXPECT_TRUE(n.done());
    };
    loop.run(root());
    EXPECT_FALSE(victim_ran);
    EXPECT_TRUE(next_ran);
    EXPECT_FALSE(mutex.locked());
  }
}

TEST(AsyncMutex, WaitingOutsideALoopFails) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto waiter = [&]() -> Task<void> { auto guard = co_await mutex.lock(); };
  Task<void> t = waiter();
  t.handle().resume();
  ASSERT_TRUE(t.done());
  EXPECT_THROW(t.take_result(), InternalError);
}

TEST(SingleFlight, WaitersShareTheRunningComputation) {
  EventLoop loop;
  SingleFlight<int> flight;
  int computed = 0;
  auto compute = [&]() -> Task<int> {
    co_await loop.yield();
    co_return ++computed * 10;
  };
  auto caller = [&]() -> Task<int> { co_return co_await flight.run(compute); };
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(caller());
  EXPECT_EQ(loop.run(gather(std::move(tasks))), (std::vector<int>{10, 10, 10}));
  // A later caller, with nothing running, computes afresh.
  EXPECT_EQ(loop.run(caller()), 20);
  EXPECT_EQ(computed, 2);
}

TEST(SingleFlight, WaitersShareAFailureAndTheNextCallerRetries) {
  EventLoop loop;
  SingleFlight<int> flight;
  int attempts = 0;
  auto compute = [&]() -> Task<int> {
    co_await loop.yield();
    if (++attempts == 1) throw InvalidValueError("refused");
    co_return 5;
  };
  auto caller = [&]() -> Task<std::string> {
    try {
      co_return std::to_string(co_await flight.run(compute));
    } catch (const InvalidValueError&) {
      co_return "refused";
    }
  };
  std::vector<Task<std::string>> tasks;
  tasks.push_back(caller());
  tasks.push_back(caller());
  EXPECT_EQ(loop.run(gather(std::move(tasks))), (std::vector<std::string>{"refused", "refused"}));
  EXPECT_EQ(loop.run(caller()), "5");
  EXPECT_EQ(attempts, 2);
}

TEST(SingleFlight, WhenTheComputingCallerIsCancelledTheNextComputes) {
  EventLoop loop;
  SingleFlight<int> flight;
  int started = 0;
  auto compute = [&]() -> Task<int> {
    ++started;
    co_await loop.yield();
    co_return started;
  };
  auto root = [&]() -> Task<int> {
    Task<int> first = flight.run(compute);
    first.handle().resume();  // computing, parked on its yield
    Task<int> second = flight.run(compute);
    second.handle().resume();  // waits for the mutex
    first.reset();
    for (int i = 0; i < 5 && !second.done(); ++i) co_await loop.yield();
    co_return second.take_result();
  };
  EXPECT_EQ(loop.run(root()), 2);
  EXPECT_FALSE(flight.busy());
}

}  // namespace
}  // namespace kithsail::async
