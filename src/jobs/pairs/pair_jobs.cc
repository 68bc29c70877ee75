#include "jobs/pairs/pair_jobs.h"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/fetchparams.h"
#include "config/json_text.h"
#include "jobs/pairs/collections.h"
#include "jobs/pairs/error_reporter.h"
#include "jobs/pairs/merge_program.h"
#include "jobs/pairs/status_files.h"
#include "jobs/pairs/storage_factory.h"
#include "storage/base.h"
#include "storage/memory.h"
#include "sync/exceptions.h"
#include "sync/metasync.h"
#include "sync/repair.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/output.h"
#include "util/status_line.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> logger() { return log::get("kithsail.cli"); }

// Returns a reference into `general`, which must stay alive while the path is used; the jobs keep
// `general` as a coroutine parameter for this. A missing or non-text value throws.
const std::string& status_path_of(const Json& general) {
  return general.at("status_path").get_ref<const std::string&>();
}

// Both storages of a collection, built for one job.
struct StoragePair {
  std::unique_ptr<Storage> a;
  std::unique_ptr<Storage> b;
};

// The storages' HTTP requests are counted into `count_a` and `count_b` when
// set.
async::Task<StoragePair> build_storages(const CollectionConfig& collection,
                                        const StorageSource& source,
                                        std::uint64_t* count_a = nullptr,
                                        std::uint64_t* count_b = nullptr,
                                        std::uint64_t* retries_a = nullptr,
                                        std::uint64_t* retries_b = nullptr,
                                        bool quiet_retries = false) {
  StoragePair storages;
  // Side a is finished before side b is started, so anything that has to be asked about a missing
  // collection comes up for one side at a time.
  storages.a = co_await storage_instance_from_config(collection.config_a, MissingCollection::ask,
                                                     source, count_a, retries_a, quiet_retries);
  storages.b = co_await storage_instance_from_config(collection.config_b, MissingCollection::ask,
                                                     source, count_b, retries_b, quiet_retries);
  co_return storages;
}

// A dry run's storage: the one `config` describes, or, when its collection
// does not exist, an empty stand-in with the same printable form and
// read_only and no_delete, after announcing that a sync would create it.
async::Task<std::unique_ptr<Storage>> storage_or_stand_in(const Args& config,
                                                          const StorageSource& source,
                                                          std::uint64_t* count,
                                                          std::uint64_t* retries = nullptr) {
  try {
    co_return co_await storage_instance_from_config(config, MissingCollection::fail, source,
                                                    count, retries);
  } catch (const CollectionNotFound&) {
    // announced below
  }
  // The flags come from the same resolution that partial_sync_policy uses, so the plan treats a
  // read-only side as read-only even though it does not exist yet.
  const StorageFlags flags = resolved_flags(*storage_class_from_config(config).first, config);
  const Json collection = config.value("collection", Json());
  std::string name = config.value("instance_name", Json()).is_string()
                         ? config["instance_name"].get<std::string>()
                         : std::string();
  print_line(fmt::format("Would create collection {} for storage {}",
                              to_compact_json(collection), name.empty() ? "null" : name));
  if (collection.is_string() && !collection.get<std::string>().empty() && !name.empty())
    name += "/" + collection.get<std::string>();
  Json args = {
      {"instance_name", name.empty() ? Json() : Json(name)},
      {"read_only", flags.read_only},
      {"no_delete", flags.no_delete},
  };
  co_return std::make_unique<MemoryStorage>(args);
}

// The one line for the conflicts of a collection met again unchanged.
void log_waiting_conflicts(const std::string& status_name, const std::vector<std::string>& idents) {
  // Two idents x and y give "pair/c: 2 conflicts waiting (x, y): run ..."; a single one drops the
  // plural s.
  logger()->error("{}: {} conflict{} waiting ({}): run \"kithsail resolve {}\"", status_name,
                  idents.size(), idents.size() == 1 ? "" : "s", fmt::join(idents, ", "),
                  status_name);
}

// Runs `body`; any failure but JobFailed is reported with `status_name`
// (and added to `report` when set) and becomes JobFailed. An exit request
// passes unchanged; a cancelled body never gets here.
template <typename Body>
async::Task<void> as_job(const std::string& status_name, Body body,
                         CollectionReport* report = nullptr, bool quiet = false) {
  try {
    // `body` is a parameter, so the closure lives in this coroutine's frame while the coroutine
    // made from it runs. What the closure captured by reference is not kept alive and has to
    // outlast the task.
    co_await body();
  } catch (const JobFailed&) {
    throw;
  } catch (...) {
    // Added before reporting, because report_failure throws an ExitRequest on and the report would
    // otherwise miss it. In that case the JobFailed below is not reached.
    if (report) report->add_error(std::current_exception());
    report_failure(status_name, std::current_exception(), quiet);
    throw JobFailed();
  }
}

// Takes a collection off the terminal's status line when its job ends,
// however it ends.
class ProgressShown {
 public:
  explicit ProgressShown(std::string name) : name_(std::move(name)) {}
  // A copy would take the name off the status line a second time, possibly while the job still
  // runs.
  ProgressShown(const ProgressShown&) = delete;
  ProgressShown& operator=(const ProgressShown&) = delete;
  ~ProgressShown() { status_line::finish(name_); }

 private:
  std::string name_;
};

// Sets a report's duration when the job ends, however it ends.
class ReportTimer {
 public:
  // A null report is allowed and makes the timer do nothing. The steady clock keeps the duration
  // right when the system time is changed during a job.
  explicit ReportTimer(CollectionReport* report)
      : report_(report), start_(std::chrono::steady_clock::now()) {}
  ReportTimer(const ReportTimer&) = delete;
  ReportTimer& operator=(const ReportTimer&) = delete;
  ~ReportTimer() {
    if (report_)
      report_->duration_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  CollectionReport* report_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// Splits at the single allowed slash: "cal" gives "cal" and no collection, "cal/work" gives both,
// "cal/" gives an empty but present collection, and "a/b/c" throws. `what` merely fills the error
// message.
std::pair<std::string, std::optional<std::string>> split_collection_argument(
    const std::string& arg, std::string_view what) {
  size_t slash = arg.find('/');
  if (slash == std::string::npos) return {arg, std::nullopt};
  if (arg.find('/', slash + 1) != std::string::npos)
    throw InvalidValueError(fmt::format("Invalid argument {}: expected \"{}\" or \"{}/collection\".",
                                        kithsail::quoted(arg), what, what));
  return {arg.substr(0, slash), arg.substr(slash + 1)};
}

async::Task<std::vector<PreparedCollection>> prepare_selected_pair(PairSelection selected,
                                                                   Config& config, AppContext& run,
                                                                   StorageSource source,
                                                                   PairFailure on_failure) {
  // Kept so that `on_failure` runs after the handler has ended.
  std::exception_ptr failure;
  try {
    co_return co_await prepare_pair(selected.pair, selected.collections, config, run,
                                    std::move(source));
  } catch (...) {
    failure = std::current_exception();
  }
  // Everything that can be thrown comes here, including failures meant to end the whole run, so
  // `on_failure` has to throw those on. When it returns, the pair contributes an empty list and
  // the other pairs can go ahead.
  on_failure(selected.pair, failure);
  co_return std::vector<PreparedCollection>{};
}

async::Task<std::vector<PreparedCollection>> prepare_pair(std::string pair_name,
                                                          std::vector<std::string> collections,
                                                          Config& config, AppContext& run,
                                                          StorageSource source) {
  PairConfig& pair = config.get_pair(pair_name);
  std::vector<CollectionEntry> entries =
      co_await collections_for_pair(config.status_path(), pair, run, std::move(source), true, {});

  // Pointers into `entries`, which must not be changed from here on. The configs are copied out at
  // the end, so the result does not depend on it.
  std::vector<const CollectionEntry*> chosen;
  // No names given means the whole pair.
  if (collections.empty()) {
    for (const auto& entry : entries) chosen.push_back(&entry);
  } else {
    // Follows the order of the request, and a name given twice is prepared twice. An entry without
    // a name never equals a text, so it can be reached only through the empty request above.
    for (const auto& name : collections) {
      const CollectionEntry* found = nullptr;
      for (const auto& entry : entries)
        if (entry.name == name) {
          found = &entry;
          break;
        }
      if (!found) {
        std::vector<std::string> names;
        // An entry without a name is listed as "None".
        for (const auto& entry : entries) names.push_back(entry.name.value_or("None"));
        throw UserError(fmt::format(
            "Pair {}: Collection {} not found. These are the configured collections:\n{}",
            pair_name, to_compact_json(Json(name)), kithsail::quoted_list(names)));
      }
      chosen.push_back(found);
    }
  }

  std::vector<PreparedCollection> out;
  out.reserve(chosen.size());
  for (const CollectionEntry* entry : chosen)
    out.push_back({CollectionConfig{&pair, entry->name, entry->config_a, entry->config_b},
                   config.general});
  co_return out;
}

// Failures come by two ways. Those of single items reach `error_callback` and are remembered in
// flags while the sync may go on; those that end the job leave the body as exceptions and pass
// through as_job. The flags are turned into an exception at the end, outside as_job, so they are
// not reported twice.
async::Task<void> sync_collection(CollectionConfig collection, Json general, bool force_delete,
                                  AppContext& run, StorageSource source, SyncJobOptions options,
                                  AfterSync after_sync) {
  PairConfig& pair = *collection.pair;
  const std::string status_name = get_status_name(pair.name, collection.name);
  CollectionReport* report = options.report;
  // Declared first among the things that may fail, so the duration is set on each way out,
  // cancellation included.
  ReportTimer timer(report);
  // The storages count their requests into the report, which outlives them.
  std::uint64_t* requests_a = report ? &report->requests_a : nullptr;
  std::uint64_t* requests_b = report ? &report->requests_b : nullptr;
  std::uint64_t* retries_a = report ? &report->retries_a : nullptr;
  std::uint64_t* retries_b = report ? &report->retries_b : nullptr;
  // Set by the callback and read after the job has ended, so these live outside the body, which
  // refers to them.
  bool failed = false;
  bool other_failures = false;  // failures other than conflicts
  std::vector<std::string> still_waiting;  // conflicts met again unchanged
  // The body captures by reference; the job is awaited below within this same frame, so the locals
  // and parameters it uses are still alive.
  auto job = as_job(
      status_name,
      [&]() -> async::Task<void> {
        logger()->log(options.quiet ? spdlog::level::debug : spdlog::level::info, "Syncing {}{}",
                      status_name, options.dry_run ? " (dry run)" : "");
        StoragePair storages;
        // The dry-run storages report a missing collection and go on with an empty one, while the
        // real ones are built with MissingCollection::ask.
        if (options.dry_run) {
          storages.a =
              co_await storage_or_stand_in(collection.config_a, source, requests_a, retries_a);
          storages.b =
              co_await storage_or_stand_in(collection.config_b, source, requests_b, retries_b);
        } else {
          storages = co_await build_storages(collection, source, requests_a, requests_b,
                                             retries_a, retries_b, options.quiet);
        }
        // Sorts each failure into three kinds: a conflict met again is collected for one summary
        // line, a new conflict is reported but counts as a conflict, and anything else also sets
        // `other_failures`. In each case the job counts as failed and the report gets the error.
        ErrorCallback error_callback = [&](std::exception_ptr e) {
          failed = true;
          if (report) report->add_error(e);
          try {
            std::rethrow_exception(e);
          } catch (const ConflictMetAgain& waiting) {
            still_waiting.push_back(waiting.ident());
            return;
          } catch (const SyncConflict&) {
          } catch (...) {
            other_failures = true;
          }
          report_failure(status_name, e, options.quiet);
        };
        // Worked out before the status is opened, so a wrong `partial_sync` value stops the job
        // without touching the status.
        std::string partial_sync = partial_sync_policy(pair, run);
        const std::string& status_path = status_path_of(general);
        fs::FileOps& files = source.env.files();
        // A dry run goes through preview_sync_status and leaves `options.commits` unused.
        ManagedSyncStatus status =
            options.dry_run ? preview_sync_status(status_path, pair.name, collection.name, files)
                            : manage_sync_status(status_path, pair.name, collection.name,
                                                 options.commits, files);
        if (report) {
          // The run's group may commit after this job ended: a failure
          // there still marks the collection failed in the report.
          status->on_late_commit_failure([report](std::exception_ptr e) {
            report->status = "failed";
            report->add_error(e);
          });
        }
        SyncExtras extras{.tally = report ? &report->tally : nullptr,
                          .dry_run = options.dry_run ? PlanPrinter(print_line) : PlanPrinter(),
                          .progress = {},
                          .env = source.env};
        // The terminal's status line shows the copying, not a plan or a
        // run whose report is read by a program.
        std::optional<ProgressShown> shown;
        // Held in an optional so that its destructor clears the line when the body ends, and does
        // nothing when progress was not shown.
        if (!options.dry_run && !report) {
          shown.emplace(status_name);
          extras.progress = [&status_name](std::size_t done, std::size_t total) {
            status_line::update(status_name, done, total);
          };
        }
        co_await sync(*storages.a, *storages.b, *status, conflict_resolution_of(pair),
                      force_delete, error_callback, std::move(partial_sync), std::move(extras));
        // Reached when sync returned normally. If it throws, the waiting conflicts are not
        // summarised, though the report already holds them.
        if (!still_waiting.empty()) log_waiting_conflicts(status_name, still_waiting);
        // Runs while the status is still open, and also when single items failed, since those do
        // not make sync throw by themselves.
        if (after_sync && !options.dry_run) after_sync(*status);
      },
      report, options.quiet);
  try {
    // What comes out here has been reported by as_job, so the report is marked and the exception
    // passes on as it is.
    co_await std::move(job);
  } catch (...) {
    if (report) report->status = "failed";
    throw;
  }
  // A status of "failed" set earlier, for instance by a late commit failure, is not overwritten
  // with "ok".
  if (report && report->status != "failed") report->status = failed ? "failed" : "ok";
  // One new conflict plus one met again ends in OnlyConflictsLeft; add a single failed upload and
  // it is JobFailed. Callers can thus tell a run that merely needs decisions from a broken one.
  if (failed && !other_failures) throw OnlyConflictsLeft();
  if (failed) throw JobFailed();
}

async::Task<void> metasync_collection(CollectionConfig collection, Json general,
                                      StorageSource source, bool dry_run) {
  PairConfig& pair = *collection.pair;
  const std::string status_name = get_status_name(pair.name, collection.name);
  const std::string& status_path = status_path_of(general);
  // Lives outside the body because it is filled there and saved after the job has succeeded.
  MetaStatus status;
  co_await as_job(status_name, [&]() -> async::Task<void> {
    logger()->info("Metasyncing {}{}", status_name, dry_run ? " (dry run)" : "");
    status = load_status(status_path, pair.name, collection.name, "metadata", source.env.files());
    StoragePair storages;
    if (dry_run) {
      storages.a = co_await storage_or_stand_in(collection.config_a, source, nullptr);
      storages.b = co_await storage_or_stand_in(collection.config_b, source, nullptr);
    } else {
      storages = co_await build_storages(collection, source);
    }
    std::vector<std::string> keys = pair.metadata_keys();
    // Works on `status` in place. With a PlanPrinter that prints, it is a dry run; the empty one
    // asks for the real thing.
    co_await metasync(*storages.a, *storages.b, status, std::move(keys),
                      conflict_resolution_of(pair),
                      dry_run ? PlanPrinter(print_line) : PlanPrinter());
  });
  // Skipped when the body failed, since as_job has thrown by then, so the stored metadata status
  // stays as it was. A dry run must not store a status for changes it did not make.
  if (!dry_run)
    save_status(status_path, pair.name, "metadata", status, collection.name, source.env.files());
}

async::Task<void> refresh_collections_cache(PairConfig& pair, std::string status_path,
                                            DiscoverOptions discover, AppContext& run,
                                            StorageSource source) {
  // The work is done by this call; the entries are used below for nothing but the log line.
  std::vector<CollectionEntry> entries = co_await collections_for_pair(
      status_path, pair, run, std::move(source), false, discover);
  Json names = Json::array();
  for (const auto& entry : entries) names.push_back(entry.name ? Json(*entry.name) : Json());
  // A pair with one nameless collection is shown as `collections = null`, not `[null]`, matching
  // how it is written in the configuration. Two names give ["a","b"].
  if (names.size() == 1 && names[0].is_null()) names = Json();
  logger()->info("Saved for {}: collections = {}", pair.name, to_compact_json(names));
}

async::Task<void> repair_collection(const Config& config, std::string collection,
                                    bool repair_unsafe_uid, AppContext& run,
                                    StorageSource source) {
  auto [storage_name, collection_name] = split_collection_argument(collection, "storage");
  Json args = co_await get_storage_args_async(config, storage_name, run);
  Json type = args.value("type", Json());
  // Keeps the part before the first slash: "x/y" becomes "x". Without a slash find() gives npos
  // and substr returns the whole text. `args` still holds the full type, which the discovery below
  // uses.
  if (type.is_string()) type = type.get<std::string>().substr(0, type.get<std::string>().find('/'));

  if (collection_name) {
    logger()->info("Discovering collections (skipping cache).");
    DiscoverResult discovered(args, source);
    const DiscoveredCollections* found = co_await discovered.discovered();
    // Points into the result owned by `discovered`, so the arguments are copied into `args` before
    // this block ends.
    const Json* match = nullptr;
    for (const auto& [name, collection_args] : *found)
      if (collection_args.value("collection", Json()) == Json(*collection_name)) {
        // The first collection with the wanted name is taken.
        match = &collection_args;
        break;
      }
    if (!match)
      throw UserError(fmt::format("Couldn't find collection {} for storage {}.", *collection_name,
                                  storage_name));
    args = *match;
  }
  // Set after the discovery because `args` may have been replaced by the found collection's
  // arguments, whose own type must not win over the shortened one.
  if (!type.is_null()) args["type"] = type;

  std::unique_ptr<Storage> storage =
      co_await storage_instance_from_config(args, MissingCollection::ask, source);
  logger()->info("Repairing {}", collection_name ? storage_name + "/" + *collection_name
                                                 : storage_name);
  // Logged before the repair starts, as the storage is about to be read and may be rewritten.
  logger()->warn("Make sure no other program is talking to the server.");
  co_await repair_storage(*storage, repair_unsafe_uid);
}

std::string partial_sync_policy(PairConfig& pair, AppContext& run) {
  const Json& raw = pair.partial_sync_raw;
  if (!raw.is_null()) {
    // Asks the storage class for the effective flag, so a storage counts as read-only by its
    // resolved value and not just by what the section says. Side b is looked at only when side a
    // is writable.
    auto side_read_only = [](const Json& config) {
      return resolved_flags(*storage_class_from_config(config).first, config).read_only;
    };
    if (!side_read_only(pair_config_a(pair, run)) && !side_read_only(pair_config_b(pair, run)))
      throw UserError(
          "`partial_sync` is only effective if one storage is read-only. Use `read_only = true` "
          "in exactly one storage section.");
  }
  // Without a setting the policy is "revert", and the check for a read-only side above is skipped
  // as well.
  if (raw.is_null()) return "revert";
  if (raw.is_string()) {
    const std::string& value = raw.get_ref<const std::string&>();
    // An unlisted text falls through to the same error as a value that is no text at all.
    if (value == "ignore" || value == "revert" || value == "error") return value;
  }
  throw UserError("Invalid value for `partial_sync`.");
}

ConflictResolution conflict_resolution_of(PairConfig& pair) {
  const Json& value = pair.conflict_resolution;
  // The resolver returned here keeps a pointer to `pair`, so the pair must outlive the sync or
  // metasync that uses it. The command test comes first; a plain text is passed on without
  // checking its value, and anything else becomes monostate, meaning no automatic resolution.
  if (pair.conflict_resolution_is_command()) return merge_program_of(pair);
  if (value.is_string()) return value.get<std::string>();
  return std::monostate{};
}

}  // namespace kithsail::jobs::pairs
