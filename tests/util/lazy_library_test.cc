// A library opened on first use: its functions are found and work, and a
// library or function that is not there is an error that names it and says
// what to install, every time it is asked for.
#include "util/lazy_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace kithsail {
namespace {

TEST(LazyLibrary, FindsAFunctionOfALibraryAndCallsIt) {
  static LazyLibrary library("libz.so.1", "zlib");
  using Version = const char* (*)();
  auto version = reinterpret_cast<Version>(library.symbol("zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 1), "1");
}

TEST(LazyLibrary, WhatCannotBeLoadedIsNamedEachTimeItIsAskedFor) {
  static LazyLibrary missing("libkithsail-missing.so.9", "libmissing");
  static LazyLibrary present("libz.so.1", "zlib");
  struct Case {
    LazyLibrary* library;
    const char* function;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {&missing, "anything", {"libmissing", "libkithsail-missing.so.9", "Install libmissing"}},
      {&present, "no_such_function", {"zlib", "libz.so.1", "no_such_function"}},
  };
  for (const Case& c : cases)
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        c.library->symbol(c.function);
        ADD_FAILURE() << c.function << " was found";
      } catch (const SystemError& e) {
        for (const std::string& part : c.named)
          EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
      }
    }
}

}  // namespace
}  // namespace kithsail
