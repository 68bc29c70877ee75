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
#include "jobs/pairs/error_reporter.h"
#include "jobs/pairs/pair_jobs.h"
#include "jobs/pairs/status_files.h"
#include "jobs/watch/change_tracker.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/printable.h"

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

struct Collection {
  std::string status_name;
  config::CollectionConfig config;
  Json general;
  // Built once `config` is in place; refers to it.
  std::unique_ptr<jobs::watch::ChangeTracker> changes;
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

  bool remote() const { return changes->has_remote_side(); }
  bool local() const { return changes->has_local_side(); }
};

// What carries over a reload for a collection that stays.
struct Carried {
  jobs::watch::ChangeTracker::Memory changes;
  bool synced;
};

std::string seconds_text(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 3600 && s % 3600 == 0) return fmt::format("{} h", s / 3600);
  if (s >= 60) return fmt::format("{} min", (s + 30) / 60);
  return fmt::format("{} s", std::max<long long>(s, 1));
}

class Daemon {
 public:
  Daemon(config::AppContext& ctx, const DaemonOptions& options, jobs::pairs::StorageSource source)
      : ctx_(ctx),
        options_(options),
        source_(std::move(source)),
        random_(std::random_device{}()) {}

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
    config::Config& config = *ctx_.config;
    const jobs::pairs::PairFailure skip = [](const std::string& pair, std::exception_ptr failure) {
      jobs::pairs::handle_cli_error(pair, failure);
    };
    for (const jobs::pairs::PairSelection& selected : options_.select(config)) {
      for (auto& p :
           co_await jobs::pairs::prepare_selected_pair(selected, config, ctx_, source_, skip)) {
        auto c = std::make_unique<Collection>();
        c->status_name = jobs::pairs::get_status_name(p.collection.pair->name, p.collection.name);
        c->config = std::move(p.collection);
        c->general = std::move(p.general);
        c->changes = std::make_unique<jobs::watch::ChangeTracker>(c->config, source_);
        if (auto it = carried.find(c->status_name); it != carried.end()) {
          c->changes->restore(it->second.changes);
          c->synced = it->second.synced;
        }
        collections_.push_back(std::move(c));
      }
    }
    logger()->debug("Following {} collections", collections_.size());
  }

  async::Task<void> reload() {
    logger()->info("Reloading the configuration");
    if (ready_announced_) try_notify("RELOADING=1");
    std::map<std::string, Carried> carried;
    for (auto& c : collections_) carried[c->status_name] = Carried{c->changes->memory(), c->synced};
    try {
      std::unique_ptr<config::Config> fresh =
          config::load_config(options_.config_file, ctx_.env.files());
      collections_.clear();
      ctx_.config = std::move(fresh);
    } catch (...) {
      jobs::pairs::handle_cli_error();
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
      for (const LocalWatch& watch : c.changes->local_watches())
        watches_->add(watch.dir, watch.name, i);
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
        co_await c.changes->reachable();
      } else {
        if (!needed && local_trigger) needed = co_await c.changes->local_changed();
        if (!needed && poll_trigger) needed = co_await c.changes->remote_changed();
      }
    } catch (...) {
      failed(c, std::current_exception());
      co_return;
    }
    if (needed && !stopping_ && !paused_) co_await run_sync(c);
  }

  // Runs the collection's sync job; its failures are reported by the job.
  async::Task<void> run_sync(Collection& c) {
    ++running_;
    struct Running {
      int& count;
      ~Running() { --count; }
    } running{running_};
    bool ok = false;
    try {
      // Once a collection is reported failing, its further attempts stay
      // quiet until it recovers.
      co_await jobs::pairs::sync_collection(c.config, c.general, options_.force_delete, ctx_,
                                            source_, {.quiet = c.failures > 0},
                                            c.changes->recorder());
      ok = true;
    } catch (const jobs::pairs::OnlyConflictsLeft&) {
      // Conflicts wait for a person: nothing a retry would change, and the
      // job reported them. The next change syncs the collection again.
      ok = true;
    } catch (const JobFailed&) {
    } catch (...) {
      jobs::pairs::report_failure(c.status_name, std::current_exception(), c.failures > 0);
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

  // Schedules the next attempt after a failure. `error` is null when the
  // sync job has reported the failure already; otherwise it is a failure of
  // a cheap look, logged only when the collection starts failing.
  void failed(Collection& c, std::exception_ptr error) {
    const bool first = c.failures == 0;
    c.changes->forget_pollers();
    ++c.failures;
    Clock::duration pause = options_.retry_first;
    for (int i = 1; i < c.failures && pause < options_.retry_limit; ++i) pause *= 2;
    pause = std::min<Clock::duration>(pause, options_.retry_limit);
    // Jitter of up to a fifth either way, so that collections of one server
    // do not all try at the same moment.
    std::uniform_real_distribution<double> spread(0.8, 1.2);
    pause = std::min<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(pause * spread(random_)), options_.retry_limit);
    if (error && jobs::watch::credentials_refused(error)) {
      pause = options_.retry_limit;
      if (!c.auth_refused)
        logger()->error(
            "{}: the server refuses the credentials; trying again in {}. Correct them in the "
            "configuration and send SIGHUP (or restart) to try at once.",
            c.status_name, seconds_text(pause));
      c.auth_refused = true;
    } else if (error && first) {
      logger()->error("{}: {}", c.status_name, printable(describe_exception(error)));
    }
    if (first)
      logger()->warn("{}: sync failed; trying again in {}, with growing pauses", c.status_name,
                     seconds_text(pause));
    else
      logger()->debug("{}: attempt {} failed; next in {}", c.status_name, c.failures,
                      seconds_text(pause));
    c.retry_due = Clock::now() + pause;
  }

  config::AppContext& ctx_;
  const DaemonOptions& options_;
  jobs::pairs::StorageSource source_;
  std::mt19937 random_;
  std::vector<std::unique_ptr<Collection>> collections_;
  std::unique_ptr<Watches> watches_;
  int running_ = 0;
  bool stopping_ = false;
  bool paused_ = false;
  bool ready_announced_ = false;
};

}  // namespace

async::Task<void> run_daemon(config::AppContext& ctx, const DaemonOptions& options,
                             jobs::pairs::StorageSource source) {
  Daemon daemon(ctx, options, std::move(source));
  co_await daemon.run();
}

}  // namespace kithsail::daemon
