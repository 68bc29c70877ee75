// run_windowed: runs a numbered list of tasks with a bounded number of them
// in flight, for work whose items are independent but whose total should
// not all be started at once (the actions of a sync against one server).
//
// Contract of run_windowed(count, limit, make), once awaited:
// - make(i) is called for i = 0 .. count-1 in order, each only when fewer
//   than `limit` tasks are in flight (at least one is always allowed), and
//   its task is awaited at once; so tasks start in index order and at most
//   `limit` run at a time;
// - until a task first suspends, tasks run one after another on the
//   awaiter's stack, with no scheduling of their own: work that never waits
//   runs as a plain loop would and never yields to other tasks of the loop;
//   from the first suspension on, up to `limit` lanes share the rest, and a
//   task that finishes without suspending lets its lane go straight on;
// - the first task to fail ends the run: the tasks in flight are cancelled
//   (their frames destroyed, releasing what they held), no further task is
//   made, and the failure is rethrown; a task that should not stop the
//   others must catch its own failures;
// - cancelling the run cancels every task in flight the same way.
// `make` must stay valid until the run has ended. Must be awaited inside
// EventLoop::run() when `limit` is above 1.
#pragma once

#include <cstddef>
#include <functional>

#include "async/task.h"

namespace kithsail::async {

Task<void> run_windowed(std::size_t count, std::size_t limit,
                        std::function<Task<void>(std::size_t)> make);

}  // namespace kithsail::async
