/*
 * Checks Task as a lazy coroutine that owns its frame: nothing runs until it is awaited, resumed
 * by hand or given to a loop, and destroying it destroys the frame and whatever that holds. Small
 * coroutines are chained by passing one task into another, so values, exceptions and destruction
 * can be followed through several levels.
 */
#include "async/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "async/loop.h"
#include "support/coroutines.h"
#include "util/exceptions.h"

namespace kithsail::async {
namespace {

using testing::Guard;
using testing::Forever;

Task<int> one() { co_return 1; }
Task<int> add_one(Task<int> inner) { co_return co_await std::move(inner) + 1; }
Task<std::unique_ptr<std::string>> boxed(std::string s) {
  co_return std::make_unique<std::string>(std::move(s));
}
// The co_return is never reached but makes this a coroutine. Without it the exception would leave
// the call itself, before there was a task to carry it.
Task<int> fails() {
  throw InvalidValueError("bad value");
  co_return 0;
}
Task<void> count_to(int n, int& counter) {
  for (int i = 0; i < n; ++i) ++counter;
  co_return;
}

TEST(Task, ValuesAndFailuresTravelThroughAwaits) {
  EventLoop loop;
  EXPECT_EQ(loop.run(add_one(add_one(one()))), 3);
  EXPECT_EQ(*loop.run(boxed("move-only")), "move-only");
  int counter = 0;
  loop.run(count_to(5, counter));
  EXPECT_EQ(counter, 5);
  try {
    loop.run(add_one(fails()));
    FAIL() << "no exception";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.text(), "bad value");
  }
}

TEST(Task, IsLazyAndDestroyingUnstartedTaskRunsNoBody) {
  int ran = 0;
  auto held = std::make_shared<int>(0);
  {
    // Everything comes in as a parameter because the frame keeps parameters, not captures: the
    // lambda object is a temporary, gone after this statement.
    auto task = [](int& r, std::shared_ptr<int>) -> Task<void> {
      ++r;
      co_return;
    }(ran, held);
    EXPECT_TRUE(task.valid());
    EXPECT_FALSE(task.done());
    EXPECT_EQ(held.use_count(), 2);  // the frame's copy of the parameter
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(held.use_count(), 1);
}

// Sequential awaits must not grow the stack, whether the awaited tasks
// finish at once or after a suspension (resumed by the loop).
TEST(Task, SequentialAwaitsDoNotGrowTheStack) {
  EventLoop loop;
  auto sum = []() -> Task<long> {
    long total = 0;
    for (int i = 0; i < 1'000'000; ++i) total += co_await one();
    co_return total;
  };
  EXPECT_EQ(loop.run(sum()), 1'000'000);

  auto later = [&]() -> Task<int> {
    co_await loop.yield();
    co_return 1;
  };
  auto sum_later = [&]() -> Task<long> {
    long total = 0;
    // Each round waits for the loop once and adds 1 + 1 = 2, so 200,000 rounds make 400,000.
    for (int i = 0; i < 200'000; ++i) total += co_await add_one(later());
    co_return total;
  };
  EXPECT_EQ(loop.run(sum_later()), 400'000);
}

Task<void> park(int* destroyed) {
  Guard guard(destroyed);
  co_await Forever{};
}
// The awaited task is a temporary kept in the awaiting frame, so each level owns the next. nest(3)
// makes levels 3, 2, 1 and 0, and level 0 awaits park.
Task<void> nest(int levels, int* destroyed) {
  Guard guard(destroyed);
  if (levels == 0)
    co_await park(destroyed);
  else
    co_await nest(levels - 1, destroyed);
}

TEST(Task, DestroyingTheRootDestroysEveryNestedFrame) {
  int destroyed = 0;
  auto root = nest(3, &destroyed);
  root.handle().resume();  // runs down to the innermost await and parks
  EXPECT_FALSE(root.done());
  EXPECT_EQ(destroyed, 0);
  root.reset();
  EXPECT_EQ(destroyed, 5);  // four levels of nest and the parked task
  EXPECT_FALSE(root.valid());
}

TEST(Task, AwaitingAnEmptyTaskOrTakingAnUnfinishedResultFails) {
  EventLoop loop;
  auto await_empty = []() -> Task<int> { co_return co_await Task<int>(); };
  EXPECT_THROW(loop.run(await_empty()), InternalError);
  auto unstarted = one();
  // Taking the result does not start the task.
  EXPECT_THROW(unstarted.take_result(), InternalError);
}

}  // namespace
}  // namespace kithsail::async
