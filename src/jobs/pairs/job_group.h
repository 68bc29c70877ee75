// How a command runs its jobs side by side: by default the first failed job
// stops all the others; with keep-going every job runs to its end, each
// failure is reported by its own job, and the run learns which ones failed.
// The sync and metasync commands use this, and so may anything else that
// runs collection jobs (a long-running service keeps going by nature).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "async/task.h"

namespace kithsail::jobs::pairs {

// One job and the status name ("pair" or "pair/collection") it reports under.
struct NamedJob {
  std::string status_name;
  async::Task<void> task;
};

enum class OnJobFailure {
  // The first job that fails ends the waiting: every job still running is
  // cancelled without a report and the failure passes on.
  stop_all,
  // Every job is attempted and runs to its end; failures are collected.
  keep_going,
};

// What a group of jobs (or several groups, see add) came to.
struct JobsOutcome {
  std::size_t attempted = 0;
  // Status names of the failed jobs, in the order the jobs were listed.
  std::vector<std::string> failed;

  void add(const JobsOutcome& other);
};

// Runs `jobs` concurrently on the running event loop under `policy`.
// stop_all: as async::gather; the first failure (normally JobFailed) is
// rethrown after the others are cancelled. keep_going: never fails because
// of a job; a job that ends with JobFailed counts as failed, one that ends
// with any other failure is first reported with its status name
// (handle_cli_error). What ends the whole run still passes on at once:
// KeyboardInterrupt, Abort and ExitRequest cancel the other jobs.
async::Task<JobsOutcome> run_jobs(std::vector<NamedJob> jobs, OnJobFailure policy);

// Records a failure outside any job (such as a pair whose collections could
// not be prepared) under keep-going: reports it with `status_name` and adds
// the name to `outcome`. Failures that end the whole run are rethrown.
void record_failure(JobsOutcome& outcome, const std::string& status_name,
                    std::exception_ptr e);

// Ends a keep-going run: when anything failed, logs at error level
// "{k} of {n} collections failed: ['pair/a', ...]" and throws JobFailed (the
// run then ends with exit status 1); otherwise returns.
void finish_keep_going(const JobsOutcome& outcome);

}  // namespace kithsail::jobs::pairs
