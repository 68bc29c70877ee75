// Helpers shared by the storage tests: running a task to its end and making
// small items with a given UID.
#pragma once

#include <string>
#include <utility>

#include "async/loop.h"
#include "async/task.h"
#include "item/vobject.h"

namespace kithsail::testing {

// Runs `task` on a fresh event loop; its failure is rethrown.
template <typename T>
T run(async::Task<T> task) {
  async::EventLoop loop;
  return loop.run(std::move(task));
}

// An event with the given UID and summary.
inline Item event(const std::string& uid, const std::string& summary = "x") {
  return Item("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + summary +
              "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

}  // namespace kithsail::testing
