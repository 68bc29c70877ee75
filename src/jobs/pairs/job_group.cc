/*
 * Runs a list of jobs concurrently through async::gather under one of two policies. Under stop_all
 * the tasks go to gather as they are and the first failure leaves run_jobs. Under keep_going each
 * task is wrapped so that its failure is reported and noted in a flag, and the flags become the
 * list of failed names. Callers can merge several outcomes, add failures met outside jobs, and
 * finally turn a non-empty list into one JobFailed.
 */
#include "jobs/pairs/job_group.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "async/gather.h"
#include "jobs/pairs/error_reporter.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::jobs::pairs {

namespace {

// Rethrows `e` when it ends the whole run rather than one job.
void rethrow_if_run_ending(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const Abort&) {
    throw;
  } catch (const ExitRequest&) {
    throw;
  } catch (...) {
  }
}

// Runs one job to its end; marks `failed` instead of failing.
async::Task<void> attempt(NamedJob job, bool& failed) {
  // The failure is kept and handled after the handler has ended. `job` is owned by this coroutine,
  // so its status name is still there for the report; `failed` is a reference and must outlive the
  // task.
  std::exception_ptr error;
  try {
    co_await std::move(job.task);
    co_return;
  } catch (const JobFailed&) {
    // JobFailed means that the job has reported its failure itself, so a second report is skipped.
    failed = true;
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  // Must come before the flag is set: an interrupt, abort or exit request belongs to the run and
  // is not counted against this job.
  rethrow_if_run_ending(error);
  failed = true;
  handle_cli_error(job.status_name, error);
}

}  // namespace

void JobsOutcome::add(const JobsOutcome& other) {
  attempted += other.attempted;
  failed.insert(failed.end(), other.failed.begin(), other.failed.end());
}

async::Task<JobsOutcome> run_jobs(std::vector<NamedJob> jobs, OnJobFailure policy) {
  JobsOutcome outcome;
  outcome.attempted = jobs.size();
  std::vector<async::Task<void>> tasks;
  tasks.reserve(jobs.size());
  if (policy == OnJobFailure::stop_all) {
    for (NamedJob& job : jobs) tasks.push_back(std::move(job.task));
    co_await async::gather(std::move(tasks));
    // Reached when no job failed, so `failed` is empty here.
    co_return outcome;
  }
  // One flag per job, so the failed names come out in list order.
  std::unique_ptr<bool[]> failed(new bool[jobs.size()]());
  std::vector<std::string> names;
  names.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    // The name is copied before the job is moved into its wrapper, since the result loop below
    // needs it. The flags are a plain zeroed bool array because a std::vector<bool> cannot hand
    // out the bool& that attempt takes.
    names.push_back(jobs[i].status_name);
    tasks.push_back(attempt(std::move(jobs[i]), failed[i]));
  }
  co_await async::gather(std::move(tasks));
  for (size_t i = 0; i < names.size(); ++i)
    if (failed[i]) outcome.failed.push_back(std::move(names[i]));
  co_return outcome;
}

void record_failure(JobsOutcome& outcome, const std::string& status_name, std::exception_ptr e) {
  rethrow_if_run_ending(e);
  handle_cli_error(status_name, e);
  ++outcome.attempted;
  outcome.failed.push_back(status_name);
}

void finish_keep_going(const JobsOutcome& outcome) {
  if (outcome.failed.empty()) return;
  std::string names;
  for (const std::string& name : outcome.failed)
    names += (names.empty() ? "'" : ", '") + name + "'";
  // With 3 attempted and two failures this reads "2 of 3 collections failed: ['pair/a',
  // 'pair/b']". The max keeps the total from falling below the number of failures.
  log::get("kithsail.cli")
      ->error("{} of {} collections failed: [{}]", outcome.failed.size(),
              std::max(outcome.attempted, outcome.failed.size()), names);
  throw JobFailed();
}

}  // namespace kithsail::jobs::pairs
