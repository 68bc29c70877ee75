// The error reporter: turns any failure into log
// lines in the program's own words, used by the command wrapper and by every
// pair or collection job.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kithsail::jobs::pairs {

// Reports the failure `e` (by default the one being handled) through the
// logger "kithsail.cli", with `status_name` ("pair" or "pair/collection";
// empty for none) where the message has a place for it:
//   UserError                 critical: its text with its problems
//   StorageEmpty, PartialSync, SyncConflict, IdentConflict
//                             error: advice naming the storage and job
//   ItemActionFailed          error "{status_name}: {text}" (the item, where
//                             it went and why), then the failures nested in
//                             it at debug level
//   KeyboardInterrupt, Abort, JobFailed
//                             nothing
//   PairNotFound, InvalidResponse (and subclasses), CollectionRequired
//                             error: advice of their own
//   anything else             error "Unknown error occurred[ for {status_name}]:
//                             {text}" and the hint to use -vdebug, then its
//                             kind and text (and the failures nested in it)
//                             at debug level
// An ExitRequest is not reported: it is thrown again, unchanged. Otherwise
// the reporter never throws.
void handle_cli_error(std::string_view status_name = {},
                      std::exception_ptr e = std::current_exception());

// The failure `e` of a collection whose failing was reported already, as
// one debug line "{status_name}: {description}"; with `quiet` false,
// handle_cli_error. An ExitRequest is thrown again, unchanged.
void report_failure(std::string_view status_name, std::exception_ptr e, bool quiet);

// The name of a failure's kind: Exception::kind() for the program's own
// failures, the type's name for others.
std::string failure_kind(const std::exception& e);

}  // namespace kithsail::jobs::pairs
