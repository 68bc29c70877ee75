// run_jobs: the first failure stops the rest by default; with keep-going
// every job runs to its end and the failed ones are named in list order.
#include "jobs/pairs/job_group.h"

#include <gtest/gtest.h>

#include "async/loop.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::jobs::pairs {

namespace {

enum class End { ok, job_failed, other_failure, interrupt };

// A job that yields `turns` times, then ends as `end`; counts its finishes.
// Failing jobs (see jobs()) end before the others.
async::Task<void> job(async::EventLoop& loop, int turns, End end, int& finished) {
  for (int i = 0; i < turns; ++i) co_await loop.yield();
  if (end == End::job_failed) throw JobFailed();
  if (end == End::other_failure) throw InvalidValueError("broken calendar");
  if (end == End::interrupt) throw KeyboardInterrupt();
  ++finished;
}

std::vector<NamedJob> jobs(async::EventLoop& loop, const std::vector<End>& ends, int& finished) {
  std::vector<NamedJob> out;
  for (size_t i = 0; i < ends.size(); ++i)
    out.push_back({"p/c" + std::to_string(i), job(loop, ends[i] == End::ok ? 3 : 1, ends[i], finished)});
  return out;
}

TEST(JobGroup, KeepGoingAttemptsEveryJobAndNamesTheFailedOnes) {
  async::EventLoop loop;
  int finished = 0;
  log::Capture capture;
  JobsOutcome outcome = loop.run(run_jobs(
      jobs(loop, {End::job_failed, End::ok, End::other_failure, End::ok}, finished),
      OnJobFailure::keep_going));
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(outcome.attempted, 4u);
  EXPECT_EQ(outcome.failed, (std::vector<std::string>{"p/c0", "p/c2"}));
  // The job that did not report its own failure is reported with its name.
  auto errors = capture.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Unknown error occurred for p/c2: broken calendar"), std::string::npos)
      << errors[0];

  EXPECT_THROW(finish_keep_going(outcome), JobFailed);
  EXPECT_EQ(capture.texts(spdlog::level::err).back(),
            "2 of 4 collections failed: ['p/c0', 'p/c2']");
  EXPECT_NO_THROW(finish_keep_going(JobsOutcome{.attempted = 3, .failed = {}}));
}

TEST(JobGroup, StopAllCancelsTheOthersAtTheFirstFailure) {
  async::EventLoop loop;
  int finished = 0;
  EXPECT_THROW(loop.run(run_jobs(jobs(loop, {End::ok, End::job_failed, End::ok}, finished),
                                 OnJobFailure::stop_all)),
               JobFailed);
  EXPECT_EQ(finished, 0);
}

TEST(JobGroup, AnInterruptEndsAKeepGoingRunAtOnce) {
  async::EventLoop loop;
  int finished = 0;
  EXPECT_THROW(loop.run(run_jobs(jobs(loop, {End::interrupt, End::ok}, finished),
                                 OnJobFailure::keep_going)),
               KeyboardInterrupt);
  EXPECT_EQ(finished, 0);
}

}  // namespace
}  // namespace kithsail::jobs::pairs
