#include "async/gather.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async/loop.h"
#include "support/coroutines.h"
#include "util/exceptions.h"

namespace kithsail::async {
namespace {

using testing::Guard;

// What happened to the tasks of one test.
struct Trace {
  std::vector<int> started;
  std::vector<int> finished;
  int destroyed = 0;
};

// Task `id`: yields `turns` times, then fails when `fail`, else returns id.
Task<int> worker(EventLoop& loop, Trace& trace, int id, int turns, bool fail = false) {
  Guard guard(&trace.destroyed);
  trace.started.push_back(id);
  for (int i = 0; i < turns; ++i) co_await loop.yield();
  if (fail) throw InvalidValueError("task " + std::to_string(id) + " failed");
  trace.finished.push_back(id);
  co_return id;
}

TEST(Gather, ResultsComeInInputOrder) {
  EventLoop loop;
  Trace trace;
  std::vector<Task<int>> tasks;
  for (int id = 0; id < 5; ++id) tasks.push_back(worker(loop, trace, id, 5 - id));
  EXPECT_EQ(loop.run(gather(std::move(tasks))), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(trace.finished, (std::vector<int>{4, 3, 2, 1, 0}));  // they did overlap
  EXPECT_EQ(trace.destroyed, 5);
}

TEST(Gather, EmptyListsFinishAtOnce) {
  EventLoop loop;
  EXPECT_TRUE(loop.run(gather(std::vector<Task<int>>{})).empty());
  loop.run(gather(std::vector<Task<void>>{}));
}

// Task 1 fails: the tasks already running are destroyed while queued after
// a yield and never go on; the tasks still queued to start never start.
TEST(Gather, FirstFailureCancelsTheRestAndIsRethrown) {
  struct Case {
    const char* name;
    int failing_turns;
    std::vector<int> started;
  };
  const Case cases[] = {
      {"fails before anything else ran", 0, {0, 1}},
      {"fails after every task started", 1, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    Trace trace;
    std::vector<Task<int>> tasks;
    tasks.push_back(worker(loop, trace, 0, 3));
    tasks.push_back(worker(loop, trace, 1, c.failing_turns, true));
    tasks.push_back(worker(loop, trace, 2, 3));
    tasks.push_back(worker(loop, trace, 3, 3));
    // The loop goes on after the failure: nothing cancelled may run then.
    auto root = [&](Task<std::vector<int>> g) -> Task<std::string> {
      std::string failure;
      try {
        co_await std::move(g);
      } catch (const InvalidValueError& e) {
        failure = e.text();
      }
      for (int i = 0; i < 5; ++i) co_await loop.yield();
      co_return failure;
    };
    EXPECT_EQ(loop.run(root(gather(std::move(tasks)))), "task 1 failed");
    EXPECT_EQ(trace.started, c.started);
    EXPECT_TRUE(trace.finished.empty());
    EXPECT_EQ(trace.destroyed, static_cast<int>(c.started.size()));
  }
}

TEST(Gather, VoidTasksRunConcurrently) {
  EventLoop loop;
  std::vector<std::string> trace;
  auto step = [&](std::string name) -> Task<void> {
    trace.push_back(name + "1");
    co_await loop.yield();
    trace.push_back(name + "2");
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(step("a"));
  tasks.push_back(step("b"));
  loop.run(gather(std::move(tasks)));
  EXPECT_EQ(trace, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
}

// Cancelling a gather (here: an inner gather whose sibling fails) cancels
// every task of its list, down through the nesting.
TEST(Gather, CancellingAGatherCancelsItsTasks) {
  EventLoop loop;
  Trace trace;
  std::vector<Task<int>> inner;
  inner.push_back(worker(loop, trace, 0, 10));
  inner.push_back(worker(loop, trace, 1, 10));
  auto inner_gather = [](Task<std::vector<int>> g) -> Task<void> { co_await std::move(g); };
  std::vector<Task<void>> outer;
  outer.push_back(inner_gather(gather(std::move(inner))));
  outer.push_back([](EventLoop& l) -> Task<void> {
    for (int i = 0; i < 3; ++i) co_await l.yield();
    throw InvalidValueError("sibling failed");
  }(loop));
  EXPECT_THROW(loop.run(gather(std::move(outer))), InvalidValueError);
  EXPECT_EQ(trace.started, (std::vector<int>{0, 1}));
  EXPECT_TRUE(trace.finished.empty());
  EXPECT_EQ(trace.destroyed, 2);
}

TEST(Gather, OutsideARunningLoopFails) {
  std::vector<Task<void>> tasks;
  tasks.push_back([]() -> Task<void> { co_return; }());
  auto g = gather(std::move(tasks));
  g.handle().resume();
  ASSERT_TRUE(g.done());
  EXPECT_THROW(g.take_result(), InternalError);
}

}  // namespace
}  // namespace kithsail::async
