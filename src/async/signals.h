// Interruption of a command: while a command's event loop runs, SIGINT and
// SIGTERM are blocked and read through a signal descriptor the loop waits on,
// so the first one cancels the command's work through its destructors (no
// half-written file, no open transaction, no orphaned program) instead of
// ending the process wherever it happens to be.
#pragma once

#include <signal.h>

#include "async/task.h"

namespace kithsail::async {

class EventLoop;

// For its lifetime, SIGINT and SIGTERM are blocked on the creating thread
// (threads started meanwhile inherit the mask) and arrive on a descriptor.
// Destruction closes the descriptor and restores the previous mask, unless
// a signal was taken (then both signals stay delivered with their default
// action). One per thread at a time.
class InterruptSignals {
 public:
  // SystemError when the descriptor cannot be made; the mask is then
  // unchanged.
  InterruptSignals();
  ~InterruptSignals();
  InterruptSignals(const InterruptSignals&) = delete;
  InterruptSignals& operator=(const InterruptSignals&) = delete;

  // Waits on the running loop for the first of the two signals and returns
  // its number. From then on both signals have their default disposition and
  // are no longer blocked: a second one ends the process at once.
  Task<int> next();

 private:
  friend Task<void> interruption_point();
  int fd_ = -1;
  EventLoop* loop_ = nullptr;  // the loop it was made on
  InterruptSignals* outer_ = nullptr;
  sigset_t previous_mask_{};
  bool taken_ = false;
};

// Runs `main` to its end, or until SIGINT or SIGTERM arrives: `main` is then
// cancelled (its frame destroyed, so every job unwinds through its
// destructors) and KeyboardInterrupt is thrown. Success and failures of
// `main` pass through unchanged. When no signal descriptor can be made, runs
// `main` alone and signals keep their usual handling.
Task<void> interruptible(Task<void> main);

// A place where a long stretch of work that never waits (a local sync writes
// file after file without suspending) lets a pending SIGINT or SIGTERM take
// effect: when one is pending and the running loop reads the signals, the
// awaiting task waits there to be cancelled; otherwise it goes on at once.
// Looks once every few milliseconds at most (a system call each time).
Task<void> interruption_point();

// For its lifetime, SIGINT and SIGTERM are delivered on this thread as
// usual (handler or default action), also inside a command's loop: for a
// synchronous wait on the user, such as reading an answer at a prompt.
class InterruptsDelivered {
 public:
  InterruptsDelivered();
  ~InterruptsDelivered();
  InterruptsDelivered(const InterruptsDelivered&) = delete;
  InterruptsDelivered& operator=(const InterruptsDelivered&) = delete;

 private:
  sigset_t previous_mask_{};
};

}  // namespace kithsail::async
