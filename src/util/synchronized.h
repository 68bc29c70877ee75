// Serialised calls: a function wrapped so that its calls never overlap.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace kithsail {

// Wraps `f` so that every call runs while holding `lock`, which must outlive
// the wrapper. The lock is not recursive: the wrapped function must not call
// itself through the wrapper.
template <class F>
auto synchronized(std::mutex& lock, F f) {
  return [&lock, f = std::move(f)](auto&&... args) -> decltype(auto) {
    std::lock_guard<std::mutex> guard(lock);
    return f(std::forward<decltype(args)>(args)...);
  };
}

// Same, with one new lock owned by the wrapper (and its copies).
template <class F>
auto synchronized(F f) {
  auto lock = std::make_shared<std::mutex>();
  return [lock, f = std::move(f)](auto&&... args) -> decltype(auto) {
    std::lock_guard<std::mutex> guard(*lock);
    return f(std::forward<decltype(args)>(args)...);
  };
}

// (A memoised read-only accessor needs no helper in C++: a value computed
// in the constructor or a std::optional member filled on first use serves.)

}  // namespace kithsail
