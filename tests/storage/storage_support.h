// Helpers shared by the storage tests: running a task to its end, making
// small items with a given UID, and the checks every storage type with
// collections must pass.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "async/loop.h"
#include "async/task.h"
#include "item/vobject.h"
#include "storage/registry.h"
#include "util/exceptions.h"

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

// `type` is the one registered under `name`, and prints as `class_name`.
inline void expect_registered_as(const StorageType& type, const std::string& name,
                                 const std::string& class_name) {
  EXPECT_EQ(find_storage_type(name), &type);
  EXPECT_EQ(type.class_name, class_name);
}

// `type` refuses to create a collection whose name would reach outside the
// place `args` (the arguments but "collection") names.
inline void expect_unsafe_collection_names_refused(const StorageType& type, Args args) {
  for (const char* bad : {"../x", "..", ".", "", "a/b"}) {
    args["collection"] = bad;
    EXPECT_THROW(run(type.create_collection(args, StorageContext{})), InvalidValueError) << bad;
  }
}

// `type` refuses to discover below arguments that already name a collection.
inline void expect_discover_refuses_a_collection(const StorageType& type, Args args) {
  args["collection"] = "work";
  EXPECT_THROW(run(type.discover(args, StorageContext{})), ArgumentError);
}

}  // namespace kithsail::testing
