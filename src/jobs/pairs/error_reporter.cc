/*
 * Turns a caught failure, passed as an exception_ptr, into log lines on the logger "kithsail.cli".
 * The pointer is rethrown inside a try block, and the handler that matches its type picks the
 * wording and the level. Failures without a handler of their own go through one shared "unknown
 * error" line, followed where possible by a debug trace of the failures nested in them. An
 * ExitRequest is thrown on instead of logged, so callers must expect these functions to throw. The
 * quiet path writes a single debug line and hands null pointers to the full reporter.
 */
#include "jobs/pairs/error_reporter.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "http/request.h"
#include "sync/exceptions.h"
#include "sync/item_failure.h"
#include "sync/metasync.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/version.h"

namespace kithsail::jobs::pairs {

namespace {

// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. When it fails,
// the raw type name is returned, so the caller has something to print in either case.
std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "{kind}: {text}" of `e` and of every failure nested inside it.
void log_trace(const log::Logger& logger, const std::exception& e, int depth = 0) {
  // The outermost failure, at depth 0, is prefixed "Failure " and each nested one "caused by ", so
  // a chain of two gives two lines, outer first.
  logger->debug("{}{}: {}", depth ? "caused by " : "Failure ", failure_kind(e), e.what());
  try {
    // Does nothing when `e` carries no nested exception, which ends the recursion. A nested object
    // that is not a std::exception lands in the empty handler below and ends the trace without a
    // line.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    // Bounds the recursion: depths 0 to 16 are logged, so a chain prints at most 17 lines.
    if (depth < 16) log_trace(logger, inner, depth + 1);
  } catch (...) {
  }
}

void report_unknown(const log::Logger& logger, std::string_view status_name, std::string_view text) {
  // The name is optional: "p/c" gives "Unknown error occurred for p/c: ...", an empty one "Unknown
  // error occurred: ...".
  std::string where = status_name.empty() ? "" : fmt::format(" for {}", status_name);
  logger->error("Unknown error occurred{}: {}\nUse `-vdebug` to see the full traceback.", where,
                text);
}

}  // namespace

std::string failure_kind(const std::exception& e) {
  // The pointer form of dynamic_cast gives null for foreign types instead of throwing. typeid on
  // the reference below then yields the dynamic type, not std::exception.
  if (auto own = dynamic_cast<const Exception*>(&e)) return own->kind();
  return demangled(typeid(e).name());
}

void report_failure(std::string_view status_name, std::exception_ptr e, bool quiet) {
  // A null pointer goes to the full reporter even when quiet, because std::rethrow_exception must
  // not be given null; handle_cli_error tests for it first.
  if (!quiet || !e) return handle_cli_error(status_name, e);
  try {
    // Rethrown just to tell an ExitRequest from the rest. Other failures are swallowed here and
    // described after the try block.
    std::rethrow_exception(e);
  } catch (const ExitRequest&) {
    throw;
  } catch (...) {
  }
  log::get("kithsail.cli")->debug("{}: {}", status_name, describe_exception(e));
}

// Handlers are tried from top to bottom and the first match wins, so a new type must be placed
// above any of its base classes, and in any case above std::exception.
void handle_cli_error(std::string_view status_name, std::exception_ptr e) {
  log::Logger logger = log::get("kithsail.cli");
  if (!e) {
    report_unknown(logger, status_name, "no failure is being handled");
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const ExitRequest&) {
    throw;
  } catch (const UserError& err) {
    logger->critical("{}", err.text());
  } catch (const StorageEmpty& err) {
    // The status name is used three times, so the arguments are numbered; fmt does not allow
    // mixing "{}" and "{0}" in one format string.
    logger->error(
        "{0}: Storage \"{1}\" was completely emptied. If you want to delete ALL entries on BOTH "
        "sides, then use `kithsail sync --force-delete {0}`. Otherwise delete the files for {0} "
        "in your status directory.",
        status_name, err.empty_storage().instance_name);
  } catch (const PartialSync& err) {
    logger->error(
        "{}: Attempted change on {}, which is read-only. Set `partial_sync` in your pair section "
        "to `ignore` to ignore those changes, or `revert` to revert them on the other side.",
        status_name, err.storage().display);
  } catch (const SyncConflict& err) {
    logger->error(
        "{}: One item changed on both sides. Resolve this conflict manually, or by setting the "
        "`conflict_resolution` parameter in your config file.\nSee also the section PAIR "
        "SECTIONS of the manual page {}.\nItem ID: {}\nItem href on side A: {}\nItem href on "
        "side B: {}\nRun \"kithsail resolve {}\" to look at it and settle it.\n",
        status_name, CONFIG_MANUAL, err.ident(), err.href_a(), err.href_b(), status_name);
  } catch (const ItemActionFailed& err) {
    logger->error("{}{}{}", status_name, status_name.empty() ? "" : ": ", err.text());
    // The error line above names the item; the causes behind it go to debug level, so normal
    // output stays at one message per item.
    log_trace(logger, err);
  } catch (const MetaSyncConflict& err) {
    logger->error(
        "{}: The metadata \"{}\" differs between both sides and cannot be settled. Make both "
        "sides agree by hand, or set `conflict_resolution` in your pair section to \"a wins\" or "
        "\"b wins\".",
        status_name, err.key());
  } catch (const IdentConflict& err) {
    std::string hrefs;
    // Puts one quoted href on each line, with the newline before every href but the first, so the
    // list has no trailing break of its own.
    for (const auto& href : err.hrefs()) hrefs += (hrefs.empty() ? "" : "\n") + kithsail::quoted(href);
    logger->error(
        "{0}: Storage \"{1}\" contains multiple items with the same UID or even content. "
        "Kithsail will now abort the synchronization of this collection, because the fix for "
        "this is not clear; It could be the result of a badly behaving server. You can try "
        "running:\n\n    kithsail repair {1}\n\nBut make sure to have a backup of your data in "
        "some form. The offending hrefs are:\n\n{2}\n",
        status_name, err.storage().instance_name, hrefs);
  } catch (const KeyboardInterrupt&) {
  } catch (const Abort&) {
  } catch (const JobFailed&) {
  } catch (const PairNotFound& err) {
    logger->error(
        "Pair {} does not exist. Please check your configuration file and make sure you've typed "
        "the pair name correctly",
        err.pair_name());
  } catch (const InvalidResponse& err) {
    logger->error(
        "The server returned something kithsail doesn't understand. Error message: {}\nWhile this "
        "is most likely a serverside problem, the kithsail devs are generally interested in such "
        "bugs. Please report it in the issue tracker at {}",
        err.debug_form(), BUGTRACKER_HOME);
  } catch (const CollectionRequired&) {
    logger->error(
        "One or more storages don't support `collections = null`. You probably want to set "
        "`collections = [\"from a\", \"from b\"]`.");
  } catch (const http::NetworkError& err) {
    // A network failure that is not transient gets no reassurance about the next sync; it is
    // treated like an unknown error, trace included.
    if (!err.transient()) {
      report_unknown(logger, status_name, err.what());
      log_trace(logger, err);
      return;
    }
    // The connection broke (and stayed broken through the retries of
    // reads): nothing the user configured is at fault.
    std::string where = status_name.empty() ? "" : fmt::format("{}: ", status_name);
    logger->error(
        "{}{}\nThe network or the server failed; nothing was lost. The next sync continues "
        "where this one stopped.",
        where, err.text());
  } catch (const std::exception& err) {
    report_unknown(logger, status_name, err.what());
    log_trace(logger, err);
  } catch (...) {
    // Something thrown that is not a std::exception has no what() and no kind to ask for, so a
    // fixed text stands in and no trace is written.
    report_unknown(logger, status_name, "a failure of unknown kind");
  }
}

}  // namespace kithsail::jobs::pairs
