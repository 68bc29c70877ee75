/*
 * Checks that wrapped callables pass arguments and results through, with or without a caller's
 * mutex.
 */
#include "util/synchronized.h"

#include <mutex>

#include <gtest/gtest.h>

namespace kithsail {
namespace {

TEST(Synchronized, HoldsTheLockDuringEachCall) {
  std::mutex lock;
  auto add = synchronized(lock, [&](int a, int b) {
    EXPECT_FALSE(lock.try_lock());
    return a + b;
  });
  EXPECT_EQ(add(2, 3), 5);
  // Succeeds only if the wrapper released the mutex on return.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();

  int calls = 0;
  auto own = synchronized([&calls] { return ++calls; });
  EXPECT_EQ(own(), 1);
  EXPECT_EQ(own(), 2);
}

}  // namespace
}  // namespace kithsail
