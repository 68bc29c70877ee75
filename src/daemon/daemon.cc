#include "daemon/daemon.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "async/connector.h"
#include "async/gather.h"
#include "async/loop.h"
#include "async/signals.h"
#include "daemon/notify.h"
#include "daemon/watches.h"
#include "http/request.h"
#include "jobs/error_reporter.h"
#include "jobs/pair_jobs.h"
#include "jobs/status_files.h"
#include "jobs/storage_factory.h"
#include "storage/base.h"
#include "sync/status.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/paths.h"

namespace kithsail::daemon {
namespace {

using Clock = async::EventLoop::Clock;
using Json = nlohmann::ordered_json;

log::Logger logger() { return log::get("kithsail.daemon"); }

// A wake-up call for one coroutine that waits with a deadline: notify()
// makes its descriptor readable until drain().
class Wake {
 public:
  Wake() {
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) throw SystemError::from_errno("Cannot create an event descriptor");
  }
  ~Wake() { ::close(fd_); }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  int fd() const { return fd_; }
  void notify() const {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
  }

 private:
  int fd_ = -1;
};

// SIGHUP arrives on a descriptor while this lives.
class HangupSignal {
 public:
  HangupSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &set, &previous_) != 0)
      throw SystemError("Cannot block SIGHUP");
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
      pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
      throw SystemError::from_errno("Cannot read SIGHUP");
    }
  }
  ~HangupSignal() {
    ::close(fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  HangupSignal(const HangupSignal&) = delete;
  HangupSignal& operator=(const HangupSignal&) = delete;

  // Waits for the next SIGHUP.
  async::Task<void> next() {
    for (;;) {
      signalfd_siginfo info{};
      if (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) co_return;
      co_await async::readable(fd_);
    }
  }

 private:
  int fd_ = -1;
  sigset_t previous_{};
};

// Ends the tasks of one configuration: the daemon stops, or reloads.
struct Stop {};
struct Reload {};

bool is_local_type(const Json& config) {
  const Json type = config.value("type", Json());
  return type == "filesystem" || type == "singlefile";
}

// One side of a collection as the daemon follows it.
struct SideState {
  bool local = false;
  std::string watch_dir;                   // local: the directory watched
  std::optional<std::string> watch_name;   // single file: its name there
  // After the last sync: what the status records for this side, href ->
  // etag. A look that finds exactly this has found no change, which is how
  // the daemon's own writes are told from a user's.
  std::map<std::string, std::string> recorded;
  // The listing token to poll with: the status's, moved on in memory over
  // answers that hold only what `recorded` knows already.
  std::optional<std::string> poll_token;
  // The state of the last check_changed (remote sides without a token).
  std::optional<std::string> check_state;
  // The storage the polls of a remote side go through, kept between polls
  // (built again after a failure, not carried over a reload).
  std::shared_ptr<Storage> poller;
};

struct Collection {
  std::string status_name;
  cli::CollectionConfig config;
  Json general;
  SideState a, b;
  std::unique_ptr<Wake> wake = std::make_unique<Wake>();
  bool synced = false;          // the first sync of this run has been tried
  bool full_sync = false;       // sync without looking first
  std::optional<Clock::time_point> first_event, local_due;
  Clock::time_point poll_due{};
  // Failures: the number in a row, when to try again, whether the server
  // refused the credentials.
  int failures = 0;
  Clock::time_point retry_due{};
  bool auth_refused = false;

  bool remote() const { return !a.local || !b.local; }
  bool local() const { return a.local || b.local; }
};

// Both sides of a collection with their argument maps.
std::array<std::pair<SideState*, const Json*>, 2> sides(Collection& c) {
  return {std::pair{&c.a, &c.config.config_a}, std::pair{&c.b, &c.config.config_b}};
}

// What carries over a reload for a collection that stays.
struct Carried {
  SideState a, b;
  bool synced;
};

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

bool credentials_refused(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const http::HttpStatusError& x) {
    return x.status() == 401;
  } catch (...) {
    return false;
  }
}

std::string seconds_text(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 3600 && s % 3600 == 0) return fmt::format("{} h", s / 3600);
  if (s >= 60) return fmt::format("{} min", (s + 30) / 60);
  return fmt::format("{} s", std::max<long long>(s, 1));
}

class Daemon {
 public:
  Daemon(cli::AppContext& ctx, const DaemonOptions& options, async::Connector& connector)
      : ctx_(ctx), options_(options), connector_(connector), random_(std::random_device{}()) {}

  async::Task<void> run() {
    std::optional<async::InterruptSignals> interrupts;
    interrupts.emplace();
    HangupSignal hangup;
    co_await load();
    for (;;) {
      try {
        std::vector<async::Task<void>> tasks;
        tasks.push_back(watch_interrupts(*interrupts));
        tasks.push_back(watch_hangup(hangup));
        tasks.push_back(watch_files());
        tasks.push_back(generation());
        co_await async::gather(std::move(tasks));
      } catch (const Stop&) {
        co_return;
      } catch (const Reload&) {
      }
      co_await reload();
    }
  }

 private:
  // --- configuration -------------------------------------------------------

  // Builds the collections of the selected pairs; a pair that cannot be
  // prepared is reported and left out. `carried` holds the state of
  // collections that stay.
  async::Task<void> load(std::map<std::string, Carried> carried = {}) {
    collections_.clear();
    watches_.reset();
    watches_ = std::make_unique<Watches>();
    cli::Config& config = *ctx_.config;
    for (auto& [pair, names] : options_.select(config)) {
      std::vector<cli::PreparedCollection> prepared;
      try {
        prepared = co_await cli::prepare_pair(pair, names, config, connector_);
      } catch (...) {
        cli::handle_cli_error(pair);
        continue;
      }
      for (auto& p : prepared) {
        auto c = std::make_unique<Collection>();
        c->status_name = cli::get_status_name(p.collection.pair->name, p.collection.name);
        c->config = std::move(p.collection);
        c->general = std::move(p.general);
        describe_side(c->a, c->config.config_a);
        describe_side(c->b, c->config.config_b);
        if (auto it = carried.find(c->status_name); it != carried.end()) {
          copy_state(c->a, it->second.a);
          copy_state(c->b, it->second.b);
          c->synced = it->second.synced;
        }
        collections_.push_back(std::move(c));
      }
    }
    logger()->debug("Following {} collections", collections_.size());
  }

  static void describe_side(SideState& side, const Json& config) {
    side.local = is_local_type(config);
    if (!side.local || !config.contains("path") || !config["path"].is_string()) return;
    std::string path = expand_path(config["path"].get<std::string>());
    if (config["type"] == "filesystem") {
      side.watch_dir = path;
    } else {
      size_t slash = path.rfind('/');
      side.watch_dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      side.watch_name = slash == std::string::npos ? path : path.substr(slash + 1);
    }
  }

  static void copy_state(SideState& to, const SideState& from) {
    to.recorded = from.recorded;
    to.poll_token = from.poll_token;
    to.check_state = from.check_state;
  }

  async::Task<void> reload() {
    logger()->info("Reloading the configuration");
    if (ready_announced_) try_notify("RELOADING=1");
    std::map<std::string, Carried> carried;
    for (auto& c : collections_) carried[c->status_name] = Carried{c->a, c->b, c->synced};
    try {
      std::unique_ptr<cli::Config> fresh = cli::load_config(options_.config_file);
      collections_.clear();
      ctx_.config = std::move(fresh);
    } catch (...) {
      cli::handle_cli_error();
      logger()->error("Keeping the configuration loaded before.");
    }
    paused_ = false;
    co_await load(std::move(carried));
    if (ready_announced_) try_notify("READY=1");
  }

  // --- the tasks of one configuration --------------------------------------

  async::Task<void> generation() {
    add_watches();
    std::vector<async::Task<void>> first;
    for (auto& c : collections_)
      if (!c->synced) first.push_back(first_sync(*c));
    co_await async::gather(std::move(first));
    add_watches();
    if (!ready_announced_) announce_ready();
    std::vector<async::Task<void>> workers;
    for (auto& c : collections_) workers.push_back(worker(*c));
    co_await async::gather(std::move(workers));
  }

  async::Task<void> first_sync(Collection& c) {
    c.poll_due = Clock::now() + options_.interval;
    co_await run_sync(c);
    c.synced = true;
  }

  void add_watches() {
    for (std::size_t i = 0; i < collections_.size(); ++i) {
      Collection& c = *collections_[i];
      if (!c.local() || watches_->watches(i)) continue;
      for (SideState* side : {&c.a, &c.b})
        if (side->local && !side->watch_dir.empty()) watches_->add(side->watch_dir, side->watch_name, i);
    }
  }

  void announce_ready() {
    ready_announced_ = true;
    try_notify("READY=1");
    if (options_.ready_fd) {
      try {
        notify_ready_fd(*options_.ready_fd);
      } catch (const SystemError& e) {
        logger()->warn("{}", e.text());
      }
    }
    logger()->info("Ready: following {} collections", collections_.size());
  }

  static void try_notify(const std::string& state) {
    try {
      notify_systemd(state);
    } catch (const SystemError& e) {
      logger()->warn("{}", e.text());
    }
  }

  async::Task<void> watch_interrupts(async::InterruptSignals& signals) {
    int signo = co_await signals.next();
    logger()->info("Stopping (signal {})", signo);
    if (ready_announced_) try_notify("STOPPING=1");
    stopping_ = true;
    for (auto& c : collections_) c->wake->notify();
    // A running sync gets a moment to finish its work and commit; after
    // that it is cancelled, which rolls its transaction back.
    const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
    while (running_ > 0 && Clock::now() < deadline)
      co_await async::sleep_for(std::chrono::milliseconds(10));
    throw Stop{};
  }

  async::Task<void> watch_hangup(HangupSignal& hangup) {
    co_await hangup.next();
    paused_ = true;
    while (running_ > 0) co_await async::sleep_for(std::chrono::milliseconds(10));
    throw Reload{};
  }

  async::Task<void> watch_files() {
    for (;;) {
      co_await async::readable(watches_->fd());
      Watches::Events events = watches_->read();
      const auto now = Clock::now();
      if (events.overflow) {
        logger()->info("Too many local changes at once: syncing every local collection");
        for (auto& c : collections_)
          if (c->local()) {
            c->full_sync = true;
            c->wake->notify();
          }
      }
      for (std::size_t key : events.keys) {
        if (key >= collections_.size()) continue;
        Collection& c = *collections_[key];
        if (!c.first_event) c.first_event = now;
        c.local_due = std::min(now + options_.debounce, *c.first_event + options_.debounce_limit);
        c.wake->notify();
      }
    }
  }

  // When the collection next needs attention; none: only a wake-up.
  std::optional<Clock::time_point> next_due(const Collection& c) const {
    if (stopping_ || paused_) return std::nullopt;
    std::optional<Clock::time_point> due;
    auto consider = [&](Clock::time_point t) { due = due ? std::min(*due, t) : t; };
    if (c.failures > 0) {
      consider(c.retry_due);
      // A local change tries at once whether the other side is back, unless
      // the server refused the credentials.
      if (c.local_due && !c.auth_refused) consider(*c.local_due);
      return due;
    }
    if (c.full_sync) consider(Clock::now());
    if (c.local_due) consider(*c.local_due);
    if (c.remote()) consider(c.poll_due);
    return due;
  }

  async::Task<void> worker(Collection& c) {
    for (;;) {
      auto due = next_due(c);
      if (!due || *due > Clock::now()) {
        co_await async::readable(c.wake->fd(), due);
        c.wake->drain();
        continue;
      }
      co_await step(c);
    }
  }

  // One round of attention: looks where something may have changed and
  // syncs when it did.
  async::Task<void> step(Collection& c) {
    const auto now = Clock::now();
    const bool local_trigger = c.local_due && *c.local_due <= now;
    const bool poll_trigger = c.remote() && c.poll_due <= now;
    if (local_trigger) {
      c.local_due.reset();
      c.first_event.reset();
    }
    if (poll_trigger || c.failures > 0) c.poll_due = now + options_.interval;
    bool needed = c.full_sync || c.failures > 0;
    try {
      if (c.failures > 0) {
        // Quietly first: is the other side back?
        co_await reachable(c);
      } else {
        if (!needed && local_trigger) needed = co_await local_changed(c);
        if (!needed && poll_trigger) needed = co_await remote_changed(c);
      }
    } catch (...) {
      failed(c, std::current_exception());
      co_return;
    }
    if (needed && !stopping_ && !paused_) co_await run_sync(c);
  }

  // Whether a local side lists anything but what the status records.
  async::Task<bool> local_changed(Collection& c) {
    for (auto [side, config] : sides(c)) {
      if (!side->local) continue;
      std::unique_ptr<Storage> storage;
      try {
        storage = co_await cli::storage_instance_from_config(*config, false, &connector_);
      } catch (const CollectionNotFound&) {
        co_return true;
      }
      std::vector<ListEntry> entries = co_await storage->list();
      if (entries.size() != side->recorded.size()) co_return true;
      for (const auto& entry : entries) {
        auto it = side->recorded.find(entry.href);
        if (it == side->recorded.end() || it->second != entry.etag) co_return true;
      }
    }
    co_return false;
  }

  // Whether a remote side changed since the last sync, at the price of one
  // request per remote side (a listing when the storage cannot tell).
  async::Task<bool> remote_changed(Collection& c) {
    bool changed = false;
    for (auto [side, config] : sides(c)) {
      if (side->local || changed) continue;
      Storage* storage = co_await poller(*side, *config);
      changed = co_await side_changed(*side, *storage);
    }
    co_return changed;
  }

  // The side's polling storage, built on first use.
  async::Task<Storage*> poller(SideState& side, const Json& config) {
    if (!side.poller)
      side.poller = co_await cli::storage_instance_from_config(config, false, &connector_);
    co_return side.poller.get();
  }

  static async::Task<bool> side_changed(SideState& side, Storage& storage) {
    if (side.poll_token) {
      std::optional<IncrementalListing> changes = co_await storage.list_changes(side.poll_token);
      if (changes) {
        bool differs = false;
        if (changes->complete) {
          differs = changes->changed.size() != side.recorded.size();
        }
        for (const auto& entry : changes->changed) {
          auto it = side.recorded.find(entry.href);
          if (it == side.recorded.end() || it->second != entry.etag) differs = true;
        }
        for (const auto& href : changes->removed)
          if (side.recorded.count(href)) differs = true;
        if (!differs) side.poll_token = changes->token;
        co_return differs;
      }
    }
    std::optional<ChangeCheck> check = co_await storage.check_changed(side.check_state);
    if (!check) co_return true;
    side.check_state = check->state;
    co_return check->changed;
  }

  // Fails as the remote sides fail to answer a cheap look.
  async::Task<void> reachable(Collection& c) {
    for (auto [side, config] : sides(c)) {
      if (side->local) continue;
      Storage* storage = co_await poller(*side, *config);
      co_await side_changed(*side, *storage);
    }
  }

  // Runs the collection's sync job; its failures are reported by the job.
  async::Task<void> run_sync(Collection& c) {
    ++running_;
    struct Running {
      int& count;
      ~Running() { --count; }
    } running{running_};
    cli::AfterSync after_sync = [&c](SqliteStatus& status) { remember(c, status); };
    bool ok = false;
    try {
      co_await cli::sync_collection(c.config, c.general, options_.force_delete, connector_, {},
                                    std::move(after_sync));
      ok = true;
    } catch (const JobFailed&) {
    } catch (...) {
      cli::handle_cli_error(c.status_name);
    }
    c.full_sync = false;
    if (ok) {
      if (c.failures > 0)
        logger()->info("{}: in sync again after {} failed attempt{}", c.status_name, c.failures,
                       c.failures == 1 ? "" : "s");
      c.failures = 0;
      c.auth_refused = false;
    } else {
      failed(c, nullptr);
    }
    add_watches();
  }

  // Keeps what the sync recorded: the hrefs and etags of both sides and
  // their listing tokens.
  static void remember(Collection& c, SqliteStatus& status) {
    c.a.recorded.clear();
    c.b.recorded.clear();
    for (const StatusRow& row : status.old_rows()) {
      if (row.a && row.a->href) c.a.recorded[*row.a->href] = row.a->etag.value_or("");
      if (row.b && row.b->href) c.b.recorded[*row.b->href] = row.b->etag.value_or("");
    }
    c.a.poll_token = status.sync_token(Side::a);
    c.b.poll_token = status.sync_token(Side::b);
  }

  // Schedules the next attempt after a failure. `error` is null when the
  // sync job has reported the failure already; otherwise it is a failure of
  // a cheap look, logged only when the collection starts failing.
  void failed(Collection& c, std::exception_ptr error) {
    const bool first = c.failures == 0;
    c.a.poller.reset();
    c.b.poller.reset();
    ++c.failures;
    Clock::duration pause = options_.retry_first;
    for (int i = 1; i < c.failures && pause < options_.retry_limit; ++i) pause *= 2;
    pause = std::min<Clock::duration>(pause, options_.retry_limit);
    // Jitter of up to a fifth either way, so that collections of one server
    // do not all try at the same moment.
    std::uniform_real_distribution<double> spread(0.8, 1.2);
    pause = std::min<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(pause * spread(random_)), options_.retry_limit);
    if (error && credentials_refused(error)) {
      pause = options_.retry_limit;
      if (!c.auth_refused)
        logger()->error(
            "{}: the server refuses the credentials; trying again in {}. Correct them in the "
            "configuration and send SIGHUP (or restart) to try at once.",
            c.status_name, seconds_text(pause));
      c.auth_refused = true;
    } else if (error && first) {
      logger()->error("{}: {}", c.status_name, log::printable(describe(error)));
    }
    if (first)
      logger()->warn("{}: sync failed; trying again in {}, with growing pauses", c.status_name,
                     seconds_text(pause));
    else
      logger()->debug("{}: attempt {} failed; next in {}", c.status_name, c.failures,
                      seconds_text(pause));
    c.retry_due = Clock::now() + pause;
  }

  cli::AppContext& ctx_;
  const DaemonOptions& options_;
  async::Connector& connector_;
  std::mt19937 random_;
  std::vector<std::unique_ptr<Collection>> collections_;
  std::unique_ptr<Watches> watches_;
  int running_ = 0;
  bool stopping_ = false;
  bool paused_ = false;
  bool ready_announced_ = false;
};

}  // namespace

void run_daemon(cli::AppContext& ctx, const DaemonOptions& options) {
  async::EventLoop loop;
  async::Connector connector(loop);
  Daemon daemon(ctx, options, connector);
  loop.run(daemon.run());
}

}  // namespace kithsail::daemon
