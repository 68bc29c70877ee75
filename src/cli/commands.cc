/*
 * Turns command-line arguments into a selection of pairs and collections and runs the job
 * commands. Each command enters run_command_loop once and does its storage work inside the
 * coroutine given to it, while reports, printed results and exit statuses are handled after the
 * loop has ended. The coroutines refer to locals of the calling function, which works because
 * run_command_loop returns only when the work is over. With keep-going, failures gather in a
 * JobsOutcome, and finish_keep_going raises them after the last job.
 */
#include "cli/commands.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "async/connector.h"
#include "async/gather.h"
#include "cli/command_loop.h"
#include "jobs/pairs/job_group.h"
#include "jobs/pairs/pair_jobs.h"
#include "jobs/pairs/status_files.h"
#include "sync/status.h"
#include "sync/status_commit_group.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::cli {

using namespace kithsail::config;
using namespace kithsail::jobs::pairs;
using namespace kithsail::jobs::settle;

// Groups the arguments by pair, in the order in which pairs first appear, and drops repeated
// collections. For example "bob/work alice bob/home bob/work" gives bob with {work, home} and
// alice with an empty list, which stands for no restriction to particular collections.
Selection collections_arg_callback(const Config& config, const std::vector<std::string>& args) {
  const std::vector<std::string> names = args.empty() ? config.pair_names() : args;
  Selection selection;
  for (const auto& arg : names) {
    auto [pair, collection] = split_collection_argument(arg, "pair");
    auto it = std::find_if(selection.begin(), selection.end(),
                           [&](const PairSelection& s) { return s.pair == pair; });
    // The insertion may invalidate the old iterator, so `it` is taken anew from the result, which
    // points at the added pair.
    if (it == selection.end()) it = selection.insert(selection.end(), {pair, {}});
    auto& collections = it->collections;
    if (collection && !collection->empty() &&
        std::find(collections.begin(), collections.end(), *collection) == collections.end())
      collections.push_back(*collection);
  }
  return selection;
}

// --- the commands ----------------------------------------------------------

namespace {

// What a pair that cannot be prepared does to a command: without
// keep-going it ends the command; with it, the pair counts as failed (and
// goes into the run report when there is one) and the others go on.
PairFailure on_pair_failure(bool keep_going, JobsOutcome& outcome, RunReport* report = nullptr) {
  // The returned function keeps a reference to `outcome` and the bare `report` pointer, so both
  // must outlive it. Without keep-going it rethrows before touching either; sync_command then adds
  // the error to the report itself, so that it is not entered twice.
  return [keep_going, &outcome, report](const std::string& pair, std::exception_ptr failure) {
    if (!keep_going) std::rethrow_exception(failure);
    if (report) report->add_error(failure);
    record_failure(outcome, pair, failure);
  };
}

}  // namespace

// Collects the jobs of all selected pairs before the single run_jobs call. Without keep-going, a
// pair that cannot be prepared therefore ends the run before run_jobs is reached.
async::Task<void> sync_pairs(Config& config, const Selection& selection, SyncRunOptions options,
                             RunReport* report, AppContext& run, StorageSource source) {
  const OnJobFailure policy =
      options.keep_going ? OnJobFailure::keep_going : OnJobFailure::stop_all;
  // The collections' status commits share one durability barrier; a failed
  // or interrupted run still commits the syncs that finished (the group
  // does so when it goes, after the jobs).
  StatusCommitGroup commits(source.env.files());
  JobsOutcome outcome;
  // Declared after `commits`, whose address the jobs hold, so that jobs still waiting here are
  // destroyed first if a later pair throws.
  std::vector<NamedJob> jobs;
  const PairFailure pair_failed = on_pair_failure(options.keep_going, outcome, report);
  for (const PairSelection& selected : selection) {
    const std::string& pair = selected.pair;
    for (auto& p : co_await prepare_selected_pair(selected, config, run, source, pair_failed)) {
      SyncJobOptions job{.dry_run = options.dry_run, .report = nullptr, .commits = &commits};
      // The job keeps the address of its entry while later collections add theirs, so an entry
      // must stay in place once added.
      if (report) job.report = &report->add(pair, p.collection.name);
      // Taken before the collection is moved into the job, after which its name can no longer be
      // relied on.
      std::string status_name = get_status_name(pair, p.collection.name);
      jobs.push_back({std::move(status_name),
                      sync_collection(std::move(p.collection), std::move(p.general),
                                      options.force_delete, run, source, job)});
    }
  }
  outcome.add(co_await run_jobs(std::move(jobs), policy));
  // Comes before finish_keep_going, which throws when a collection failed, so the finished syncs
  // are committed first.
  commits.commit_all();
  finish_keep_going(outcome);
}

void sync_command(AppContext& ctx, const Selection& selection, bool force_delete, bool dry_run,
                  const std::optional<std::string>& report_path, bool keep_going) {
  Config& config = *ctx.config;
  const SyncRunOptions options{
      .force_delete = force_delete, .dry_run = dry_run, .keep_going = keep_going};
  // Lives outside the loop, so it outlasts the jobs that fill it and can still be written after
  // they have failed.
  std::optional<RunReport> report;
  if (report_path) report.emplace(dry_run);
  try {
    run_command_loop([&](async::Connector& connector) {
      return sync_pairs(config, selection, options, report ? &*report : nullptr, ctx,
                        command_source(ctx, connector));
    });
  } catch (...) {
    if (report) {
      report->add_error(std::current_exception());
      // An exception leaving this handler would replace the failure of the run, so a
      // std::exception from the write is only logged.
      try {
        report->write(*report_path, ctx.env.files());
      } catch (const std::exception& e) {
        log::get("kithsail.cli")->error("Cannot write the run report: {}", e.what());
      }
    }
    // The inner handler has finished by now, so the current exception is the run's own again and
    // passes on with its type intact.
    throw;
  }
  // Stands outside the try block, so a failed write is not entered in the report and attempted a
  // second time.
  if (report) report->write(*report_path, ctx.env.files());
}

// Works pair by pair, unlike sync_pairs: the jobs of one pair are finished before the next pair is
// prepared. Without keep-going, a failure in one pair leaves the later ones untouched.
void metasync_command(AppContext& ctx, const Selection& selection, bool dry_run, bool keep_going) {
  Config& config = *ctx.config;
  const OnJobFailure policy = keep_going ? OnJobFailure::keep_going : OnJobFailure::stop_all;
  // A coroutine lambda reads its captures through the closure object and not from its own frame.
  // The closure must therefore live until the coroutine ends, as it does here as the argument of
  // run_command_loop.
  run_command_loop([&](async::Connector& connector) -> async::Task<void> {
    const StorageSource source = command_source(ctx, connector);
    JobsOutcome outcome;
    const PairFailure pair_failed = on_pair_failure(keep_going, outcome);
    for (const PairSelection& selected : selection) {
      const std::string& pair = selected.pair;
      std::vector<NamedJob> jobs;
      for (auto& p : co_await prepare_selected_pair(selected, config, ctx, source, pair_failed)) {
        std::string status_name = get_status_name(pair, p.collection.name);
        jobs.push_back({std::move(status_name),
                        metasync_collection(std::move(p.collection), std::move(p.general),
                                            source, dry_run)});
      }
      outcome.add(co_await run_jobs(std::move(jobs), policy));
    }
    finish_keep_going(outcome);
  });
}

void resolve_command(AppContext& ctx, const Selection& selection, const SettleOptions& options) {
  Config& config = *ctx.config;
  // Shared by all the settle calls and kept outside the loop, because the list and the count of
  // remaining conflicts are read after it.
  SettleRun run;
  run_command_loop([&](async::Connector& connector) -> async::Task<void> {
    const StorageSource source = command_source(ctx, connector);
    // There is no keep-going here: the first pair that cannot be prepared ends the command.
    const PairFailure fail = [](const std::string&, std::exception_ptr failure) {
      std::rethrow_exception(failure);
    };
    for (const PairSelection& selected : selection)
      for (auto& p : co_await prepare_selected_pair(selected, config, ctx, source, fail))
        co_await settle_waiting_conflicts(std::move(p.collection), std::move(p.general), source,
                                          options, run);
  });
  // Reached only when the loop ended without an exception, so a failed run prints no JSON
  // document.
  if (options.list && options.json) {
    std::string text = nlohmann::ordered_json{{"conflicts", run.listed}}.dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (!options.list && run.left > 0) throw ExitRequest(1);
}

// Takes `pairs` by value, so the coroutine owns the list across its suspensions and can fill it in
// when it is empty. A failure leaves the caches of the pairs after it unrefreshed.
async::Task<void> discover_pairs(Config& config, std::vector<std::string> pairs,
                                 DiscoverOptions discover, AppContext& run, StorageSource source) {
  if (pairs.empty()) pairs = config.pair_names();
  for (const auto& name : pairs)
    co_await refresh_collections_cache(config.get_pair(name), config.status_path(), discover, run,
                                       source);
}

void discover_command(AppContext& ctx, const std::vector<std::string>& pairs, bool list) {
  Config& config = *ctx.config;
  run_command_loop([&](async::Connector& connector) {
    return discover_pairs(config, pairs, {.list_collections = list}, ctx,
                          command_source(ctx, connector));
  });
}

void repair_command(AppContext& ctx, const std::string& collection, bool repair_unsafe_uid) {
  auto logger = log::get("kithsail.cli");
  logger->warn("This operation will take a very long time.");
  logger->warn(
      "It's recommended to make a backup and turn off other client's synchronization features.");
  // Asked before the loop and its connector exist, so if confirm throws, no repair work has begun.
  ctx.prompts.confirm("Do you want to continue?", false, true);
  const Config& config = *ctx.config;
  run_command_loop([&](async::Connector& connector) -> async::Task<void> {
    const StorageSource source = command_source(ctx, connector);
    co_await repair_collection(config, collection, repair_unsafe_uid, ctx, source);
  });
}

}  // namespace kithsail::cli
