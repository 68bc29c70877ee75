/*
 * Checks how the error classes turn their constructor values into text, which named fields they
 * accept, and which base types catch them. The text cases build errors without throwing them; the
 * kind cases throw, because the match between handler and base class is what they test. The last
 * tests cover the quoting helpers and the text taken from a stored exception.
 */
#include "util/exceptions.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace kithsail {
namespace {

TEST(ErrorText, MessageValuesFormTheText) {
  EXPECT_EQ(Error().text(), "");
  EXPECT_EQ(Error({"one"}).text(), "one");
  // One value stands bare, but two or more are joined in parentheses with strings quoted and
  // numbers plain.
  EXPECT_EQ(WrongEtagError({"a", "b"}).text(), "('a', 'b')");
  EXPECT_EQ(Error({"it's", 3}).text(), "('it\\'s', 3)");
}

TEST(ErrorText, UserErrorAppendsProblems) {
  EXPECT_EQ(UserError("Failed to initialize foo", {"a", "b"}).text(),
            "Failed to initialize foo\n  - a\n  - b");
  EXPECT_EQ(UserError("alone").text(), "alone");
}

TEST(ErrorFields, OnlyDeclaredFieldsAreAccepted) {
  try {
    PairNotFound({}, {{"pair", std::string("x")}});
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "Invalid argument: pair");
  }
  PairNotFound p({}, {{"pair_name", std::string("bob")}});
  EXPECT_EQ(p.pair_name(), "bob");
  // A declared field that was never set reads as monostate instead of throwing.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(AlreadyExistingError().field("existing_href")));
}

TEST(ErrorKinds, CatchableByGeneralKind) {
  // The catch-all turns unrelated exceptions into false, so the negative case below fails an
  // expectation rather than escaping the test.
  auto catches_invalid_value = [](auto thrower) {
    try {
      thrower();
    } catch (const InvalidValueError&) {
      return true;
    } catch (...) {
    }
    return false;
  };
  EXPECT_TRUE(catches_invalid_value([] { throw UserError("x"); }));
  EXPECT_TRUE(catches_invalid_value([] { throw InvalidResponse({"x"}); }));
  EXPECT_FALSE(catches_invalid_value([] { throw Error({"x"}); }));
  try {
    throw UnsupportedMetadataError();
  } catch (const NotSupportedError& e) {
    EXPECT_STREQ(e.kind(), "UnsupportedMetadataError");
  }
  try {
    throw NotFoundError({"href"});
  } catch (const PreconditionFailed& e) {
    EXPECT_STREQ(e.what(), "href");
  }
  // Unlike Error, this kind quotes even a single value.
  EXPECT_STREQ(LookupFailure("type").what(), "'type'");
}

TEST(Quoted, EscapesLikeADebugForm) {
  EXPECT_EQ(quoted("a\nb"), "'a\\nb'");
  EXPECT_EQ(quoted("back\\slash"), "'back\\\\slash'");
  EXPECT_EQ(quoted("\x01"), "'\\x01'");
  EXPECT_EQ(quoted_list({"a", "b"}), "['a', 'b']");
  EXPECT_EQ(InvalidResponse({"x\ny"}).debug_form(), "InvalidResponse('x\\ny')");
}

TEST(DescribeException, WhatOrUnknownFailure) {
  EXPECT_EQ(describe_exception(std::make_exception_ptr(SystemError("disk full"))), "disk full");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
  // An int has no what(), so the fixed fallback text is used.
  EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "unknown failure");
}

}  // namespace
}  // namespace kithsail
