// The text of the UserError that a task fails with, for tests of what the
// user is told.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "async/loop.h"
#include "async/task.h"
#include "util/exceptions.h"

namespace kithsail::testing {

// Runs `task` on `loop` and returns the text of the UserError it fails with.
// A task that finishes is a test failure (and gives ""); any other failure
// goes on to the caller.
template <typename T>
std::string user_error_text(async::EventLoop& loop, async::Task<T> task) {
  try {
    loop.run(std::move(task));
  } catch (const UserError& e) {
    return e.text();
  }
  ADD_FAILURE() << "no UserError";
  return "";
}

}  // namespace kithsail::testing
