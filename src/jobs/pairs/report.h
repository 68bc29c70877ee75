// The run report of `kithsail sync --report FILE`: one JSON document per run
// that says, per pair and collection, what was written on each side, which
// conflicts came up and how they ended, what failed, how many HTTP requests
// each side sent and how long it took. Scripts and monitoring read it
// instead of parsing log lines.
//
// Document, version 1 (members in this order):
//   {"version": 1,
//    "started": "2026-01-31T12:00:00Z",      start of the run, UTC
//    "duration_seconds": 1.25,
//    "dry_run": false,                       true for --dry-run: counts are planned writes
//    "status": "ok" | "failed",              "failed" when any error is listed
//                                            anywhere or a collection did not end "ok"
//    "errors": [{"message": "..."}],         failures outside any collection
//                                            (unknown pair, stale collections cache, ...)
//    "pairs": [{"pair": "bob", "collection": "work" | null,
//               "status": "ok" | "failed" | "cancelled",
//               "uploads": {"a": 0, "b": 3}, "updates": {"a": 1, "b": 0},
//               "deletions": {"a": 0, "b": 0},
//               "conflicts": [{"ident": "...", "resolution": "a wins"}],
//               "errors": [{"message": "..."}],
//               "requests": {"a": 0, "b": 7},
//               "retries": {"a": 0, "b": 1},
//               "duration_seconds": 0.5}]}
// A count names the side written to. "resolution" is one of "same content",
// "a wins", "b wins", "merge command", "unresolved", "failed". "requests"
// counts the HTTP requests a side's storage sent (0 for local storages),
// "retries" those of them it sent again after a failure of the network
// (added within version 1: readers of version 1 may find it missing).
// "cancelled" marks a collection stopped because another one failed first.
// Messages hold no secret: HTTP errors name URLs without credentials, and
// any "user:password@" left in a URL is removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/sync.h"
#include "util/fs_ops.h"

namespace kithsail::jobs::pairs {

inline constexpr int REPORT_VERSION = 1;

// One collection's part of the report, filled in by its sync job.
struct CollectionReport {
  std::string pair;
  std::optional<std::string> collection;
  std::string status = "cancelled";
  SyncTally tally;
  std::vector<std::string> errors;
  std::uint64_t requests_a = 0;
  std::uint64_t requests_b = 0;
  std::uint64_t retries_a = 0;
  std::uint64_t retries_b = 0;
  double duration_seconds = 0;

  // Adds the failure's message; a JobFailed marker adds nothing.
  void add_error(std::exception_ptr e);
};

class RunReport {
 public:
  // The run starts now.
  explicit RunReport(bool dry_run);

  // A new entry for a collection; the reference stays valid as long as the
  // report.
  CollectionReport& add(std::string pair, std::optional<std::string> collection);
  // A failure outside any collection; a JobFailed marker adds nothing.
  void add_error(std::exception_ptr e);

  // The document as of now.
  nlohmann::ordered_json to_json() const;
  // Writes the document to `target`: "-" is standard output, anything else
  // a file replaced atomically (atomic_write, through `files`). A failure
  // to write is a SystemError naming the file.
  void write(const std::string& target, fs::FileOps& files) const;

 private:
  bool dry_run_;
  std::chrono::system_clock::time_point started_;
  std::chrono::steady_clock::time_point started_steady_;
  std::deque<CollectionReport> collections_;
  std::vector<std::string> errors_;
};

// The message of a failure for the report: the synchronisation errors in
// one line of their own, everything else by its text; credentials in URLs
// removed. Empty for JobFailed.
std::string report_message(std::exception_ptr e);

}  // namespace kithsail::jobs::pairs
