#include "util/background.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kithsail {
namespace {

bool several_processors() { return std::thread::hardware_concurrency() > 1; }

// Spins until `flag` is set or a few seconds passed; whether it was set.
bool wait_for(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!flag && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

TEST(BackgroundCallTest, GivesTheResultOrTheFailureOfItsWork) {
  BackgroundCall<std::string> ok([] { return std::string("listed"); });
  EXPECT_EQ(ok.get(), "listed");
  BackgroundCall<int> failing([]() -> int { throw std::runtime_error("no directory"); });
  try {
    failing.get();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no directory");
  }
}

TEST(BackgroundCallTest, TheWorkRunsBesideTheCaller) {
  if (!several_processors()) GTEST_SKIP() << "one processor: the caller makes the call";
  // The work starts without the caller asking for it and finishes only
  // once the caller went on after seeing that.
  std::atomic<bool> started{false}, caller_went_on{false};
  BackgroundCall<std::thread::id> call([&] {
    started = true;
    EXPECT_TRUE(wait_for(caller_went_on));
    return std::this_thread::get_id();
  });
  EXPECT_TRUE(wait_for(started));
  caller_went_on = true;
  EXPECT_NE(call.get(), std::this_thread::get_id());
}

TEST(BackgroundCallTest, ACallDroppedUnaskedNeverOutlivesItsCaller) {
  if (!several_processors()) GTEST_SKIP() << "one processor: the caller makes the call";
  // Dropped while it runs: the drop waits for its end.
  std::atomic<bool> started{false}, release{false}, ended{false};
  std::optional<BackgroundCall<int>> running;
  running.emplace([&] {
    started = true;
    EXPECT_TRUE(wait_for(release));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended = true;
    return 1;
  });
  ASSERT_TRUE(wait_for(started));
  // Dropped while it waits behind the running one: it never runs.
  std::atomic<bool> queued_ran{false};
  {
    BackgroundCall<int> queued([&] {
      queued_ran = true;
      return 2;
    });
  }
  release = true;
  running.reset();
  EXPECT_TRUE(ended);
  BackgroundCall<int> after([] { return 3; });
  EXPECT_EQ(after.get(), 3);
  EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace kithsail
