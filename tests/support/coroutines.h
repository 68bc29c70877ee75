// Helpers for tests of coroutines: a guard that counts its own destruction
// (kept in a coroutine frame, it shows that the frame died) and an awaitable
// that never resumes (its coroutine stays parked until destroyed).
#pragma once

#include <coroutine>

namespace kithsail::testing {

// Adds one to *destroyed when destroyed.
struct Guard {
  int* destroyed;
  explicit Guard(int* d) : destroyed(d) {}
  Guard(const Guard&) = delete;
  ~Guard() { ++*destroyed; }
};

// Suspends forever: the coroutine stays parked until its frame is destroyed.
struct Forever {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  void await_resume() const noexcept {}
};

}  // namespace kithsail::testing
