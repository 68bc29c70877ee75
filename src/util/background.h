// One call made on the process's helper thread while the caller goes on
// with other work, for work that blocks on the disk and needs no event loop
// (listing a local collection's directory). The helper is one thread,
// started on first use and kept for the life of the process; calls queue
// for it in order. On a machine with one processor, or when no thread can
// be started, the call is made by the caller itself when it asks for the
// result.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kithsail {

namespace detail {
struct BackgroundState;

// The untyped core of BackgroundCall.
class BackgroundWork {
 public:
  explicit BackgroundWork(std::function<void()> work);
  // Waits for a call under way (the work may refer to the caller's data).
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  // Returns once the work has run (making it here if the helper never
  // took it); rethrows what the work threw.
  void wait();

 private:
  std::shared_ptr<BackgroundState> state_;
};
}  // namespace detail

// Starts `work` on the helper thread at construction; get() waits for it
// and returns its result or rethrows its failure, once. The work must be
// safe to run on another thread beside everything the caller does until
// get(), and must not itself wait for the helper.
template <typename T>
class BackgroundCall {
 public:
  explicit BackgroundCall(std::function<T()> work)
      : result_(std::make_unique<std::optional<T>>()),
        work_([work = std::move(work), out = result_.get()] { out->emplace(work()); }) {}

  T get() {
    work_.wait();
    return std::move(**result_);
  }

 private:
  std::unique_ptr<std::optional<T>> result_;  // declared first: outlives the work
  detail::BackgroundWork work_;
};

}  // namespace kithsail
