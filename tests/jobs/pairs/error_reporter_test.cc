/*
 * Checks how a failure is turned into log lines for the user. The table test throws one exception
 * per case, hands it to `handle_cli_error` together with a status name, and compares level and
 * text of what a log capture collected. The remaining tests cover the call without arguments
 * inside a catch block, the debug trace with nested causes, the exit request that must not be
 * swallowed, and the names given to kinds of failure. The capture has to exist before the handler
 * is called.
 */
#include "jobs/pairs/error_reporter.h"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "http/request.h"
#include "sync/exceptions.h"
#include "sync/metasync.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/version.h"

namespace kithsail::jobs::pairs {

namespace {

using spdlog::level::level_enum;

// Really throws and catches, so the pointer holds whatever leaves `thrower`, including an
// exception raised while another is being constructed. The pointer keeps the exception alive after
// the catch block. It is null if nothing is thrown.
std::exception_ptr failure(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

struct Expected {
  level_enum level;
  std::string text;
};

struct Case {
  const char* title;
  std::function<void()> thrower;
  // Empty when the failure belongs to no particular pair or collection; the generic report then
  // drops its "for ..." part.
  std::string status_name;
  std::vector<Expected> lines;  // at info level and above
};

// Follows the text of failures that have no report of their own. It starts with a line break
// because it is appended to the message.
const std::string kHint = "\nUse `-vdebug` to see the full traceback.";

TEST(HandleCliError, EachKindHasItsReport) {
  // Captured by reference in some of the throwers below, so both must live as long as the table.
  StorageRef sub{"sub", "sub"};
  StorageRef foo_bar{"foo/bar", "foo/bar"};
  const Case cases[] = {
      {"user error",
       [] { throw UserError("Failed to initialize foo", {"a", "b"}); },
       "bob/work",
       {{level_enum::critical, "Failed to initialize foo\n  - a\n  - b"}}},
      {"storage emptied",
       [&] { throw StorageEmpty({}, {{"empty_storage", sub}}); },
       "bob/work",
       {{level_enum::err,
         "bob/work: Storage \"sub\" was completely emptied. If you want to delete ALL entries on "
         "BOTH sides, then use `kithsail sync --force-delete bob/work`. Otherwise delete the "
         "files for bob/work in your status directory."}}},
      {"partial sync",
       [] { throw PartialSync({}, {{"storage", StorageRef{"sub", "sub (read-only)"}}}); },
       "bob/work",
       {{level_enum::err,
         "bob/work: Attempted change on sub (read-only), which is read-only. Set `partial_sync` "
         "in your pair section to `ignore` to ignore those changes, or `revert` to revert them "
         "on the other side."}}},
      {"sync conflict",
       [] {
         // The details are passed as key and value pairs and come back in the report as the item
         // ID and the two hrefs.
         throw SyncConflict({}, {{"ident", std::string("uid1")},
                                 {"href_a", std::string("a.ics")},
                                 {"href_b", std::string("b.ics")}});
       },
       "bob/work",
       {{level_enum::err,
         std::string("bob/work: One item changed on both sides. Resolve this conflict manually, "
                     "or by setting the `conflict_resolution` parameter in your config file.\n"
                     "See also the section PAIR SECTIONS of the manual page kithsail-config(5).\n"
                     "Item ID: uid1\nItem href on side A: a.ics\nItem href on side B: b.ics\n"
                     "Run \"kithsail resolve bob/work\" to look at it and settle it.\n")}}},
      {"metadata conflict",
       [] { throw MetaSyncConflict("displayname"); },
       "bob/work",
       {{level_enum::err,
         "bob/work: The metadata \"displayname\" differs between both sides and cannot be "
         "settled. Make both sides agree by hand, or set `conflict_resolution` in your pair "
         "section to \"a wins\" or \"b wins\"."}}},
      {"ident conflict",
       [&] {
         // The hrefs are given as y, x and reported as x, y: the report lists them sorted,
         // whatever order they were found in.
         throw IdentConflict({}, {{"storage", foo_bar},
                                  {"hrefs", std::vector<std::string>{"y.ics", "x.ics"}}});
       },
       "bob/work",
       {{level_enum::err,
         "bob/work: Storage \"foo/bar\" contains multiple items with the same UID or even "
         "content. Kithsail will now abort the synchronization of this collection, because the "
         "fix for this is not clear; It could be the result of a badly behaving server. You can "
         "try running:\n\n    kithsail repair foo/bar\n\nBut make sure to have a backup of your "
         "data in some form. The offending hrefs are:\n\n'x.ics'\n'y.ics'\n"}}},
      {"keyboard interrupt", [] { throw KeyboardInterrupt(); }, "", {}},
      {"declined confirmation", [] { throw Abort(); }, "", {}},
      {"job failed", [] { throw JobFailed(); }, "bob/work", {}},
      {"unknown pair",
       [] { throw PairNotFound({"bob"}, {{"pair_name", std::string("bob")}}); },
       "",
       {{level_enum::err,
         "Pair bob does not exist. Please check your configuration file and make sure you've "
         "typed the pair name correctly"}}},
      {"invalid response",
       [] { throw InvalidResponse({"Invalid XML\nencountered"}); },
       "",
       {{level_enum::err,
         std::string("The server returned something kithsail doesn't understand. Error message: "
                     "InvalidResponse('Invalid XML\\nencountered')\nWhile this is most likely a "
                     "serverside problem, the kithsail devs are generally interested in such "
                     "bugs. Please report it in the issue tracker at ") +
             BUGTRACKER_HOME}}},
      {"an answer cut short by the network",
       [] { throw http::TruncatedAnswer("http://h/cal/", 41); },
       "bob/work",
       {{level_enum::err,
         "bob/work: The answer from http://h/cal/ was cut short (41 bytes): the connection broke "
         "before it was complete.\nThe network or the server failed; nothing was lost. The next "
         "sync continues where this one stopped."}}},
      {"collection required",
       [] { throw CollectionRequired(); },
       "",
       {{level_enum::err,
         "One or more storages don't support `collections = null`. You probably want to set "
         "`collections = [\"from a\", \"from b\"]`."}}},
      {"both read-only in a job",
       [] { throw BothReadOnly(); },
       "bob/work",
       {{level_enum::err, "Unknown error occurred for bob/work: " + kHint}}},
      {"other failure without a status name",
       [] { throw std::runtime_error("x"); },
       "",
       {{level_enum::err, "Unknown error occurred: x" + kHint}}},
      {"ident conflict that cannot be built",
       [] {
         // Two equal hrefs count as one, so the constructor itself throws. The captured failure is
         // that other exception, and it gets the generic report instead of the one for ident
         // conflicts.
         throw IdentConflict({}, {{"storage", StorageRef{"s", "s"}},
                                  {"hrefs", std::vector<std::string>{"a", "a"}}});
       },
       "bob/work",
       {{level_enum::err,
         "Unknown error occurred for bob/work: IdentConflict needs at least two distinct hrefs, "
         "got ['a', 'a']" + kHint}}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so lines of one case cannot be counted for the next.
    log::Capture capture;
    handle_cli_error(c.status_name, failure(c.thrower));
    std::vector<Expected> got;
    // Lines below info, such as the debug trace, are left out; the table describes only what a
    // user sees by default. Interrupts, declined confirmations and JobFailed therefore expect no
    // line at all.
    for (const auto& r : capture.records())
      if (r.level >= level_enum::info) {
        EXPECT_EQ(r.logger, "kithsail.cli") << c.title;
        got.push_back({r.level, r.text});
      }
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same
    // `i`.
    ASSERT_EQ(got.size(), c.lines.size()) << c.title;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].level, c.lines[i].level) << c.title;
      EXPECT_EQ(got[i].text, c.lines[i].text) << c.title;
    }
  }
}

TEST(HandleCliError, ReportsTheFailureBeingHandled) {
  log::Capture capture;
  try {
    throw SystemError("disk on fire");
  } catch (...) {
    // Without arguments the handler takes the exception currently being handled, so this form
    // belongs inside a catch block. No status name is given, hence no "for ..." in the text.
    handle_cli_error();
  }
  EXPECT_EQ(capture.texts(level_enum::info),
            std::vector<std::string>{"Unknown error occurred: disk on fire" + kHint});
}

TEST(HandleCliError, ExplicitFailureOutsideAHandler) {
  log::Capture capture;
  // make_exception_ptr leaves no exception being handled here, so the report can only come from
  // the pointer passed in. The hrefs are left out as well, and the conflict must still be
  // reported.
  auto e = std::make_exception_ptr(SyncConflict({}, {{"ident", std::string("u")}}));
  handle_cli_error("p", e);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(capture.records()[0].text.starts_with("p: One item changed on both sides."));
}

TEST(HandleCliError, DebugTraceNamesTheKindAndNestedFailures) {
  // The threshold is shared by the whole process, so it is saved here and put back before the
  // first assertion; a failing ASSERT returns at once and would otherwise leave debug output on
  // for later tests.
  auto previous = log::threshold();
  log::set_threshold(level_enum::debug);
  log::Capture capture;
  try {
    try {
      throw SystemError("inner");
    } catch (...) {
      // Throws "outer" with "inner" attached as its cause. The expected lines follow that chain:
      // the report of outer, the trace line for outer, then "caused by" with inner.
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    handle_cli_error("job");
  }
  log::set_threshold(previous);
  auto texts = capture.texts(level_enum::debug);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Unknown error occurred for job: outer" + kHint);
  // Only the start and the end are compared, because throw_with_nested throws a type of the
  // library's own that derives from runtime_error, and its name differs between libraries.
  EXPECT_TRUE(texts[1].starts_with("Failure ") && texts[1].ends_with("runtime_error>: outer"))
      << texts[1];
  EXPECT_EQ(texts[2], "caused by SystemError: inner");
}

TEST(HandleCliError, ExitRequestsPassThrough) {
  log::Capture capture;
  try {
    // An exit request is thrown on to the caller with its status intact and leaves nothing in the
    // log. FAIL is reached only if the handler returns normally.
    handle_cli_error("", std::make_exception_ptr(ExitRequest(3)));
    FAIL();
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), 3);
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST(FailureKind, OwnKindsAndTypeNames) {
  // The program's own exceptions are named without their namespace, while a standard one keeps its
  // `std::` prefix.
  EXPECT_EQ(failure_kind(UserError("x")), "UserError");
  EXPECT_EQ(failure_kind(InvalidValueError("x")), "InvalidValueError");
  EXPECT_EQ(failure_kind(std::invalid_argument("x")), "std::invalid_argument");
}

}  // namespace
}  // namespace kithsail::jobs::pairs
