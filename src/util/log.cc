#include "util/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "util/printable.h"
#include "util/status_line.h"

namespace kithsail::log {
namespace {

// Colour only on a terminal, and never when NO_COLOR is set to anything
// non-empty (https://no-color.org).
bool use_color() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return false;
  return isatty(STDERR_FILENO);
}

// How long a gathered line may wait before the helper writes it out.
constexpr auto FLUSH_AFTER = std::chrono::milliseconds(100);

// Writes out buffered standard error a moment after it is told that
// something was gathered; one helper thread, started with the first line.
class Flusher {
 public:
  static Flusher& instance() {
    static Flusher* f = new Flusher;  // never destroyed: its thread runs until exit
    return *f;
  }
  // Something was written to the buffer: it goes out within FLUSH_AFTER.
  void gathered() {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
    if (!started_) {
      started_ = true;
      // The helper takes no signal, whatever the mask of the thread whose
      // line starts it: a command that reads its signals from a descriptor
      // (async/signals.h, the daemon) blocks them only in its own thread,
      // and often after the first line was written (a warning while the
      // configuration loads), so a signal the helper could take would end
      // the process instead.
      sigset_t all, previous;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &previous);
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        running_ = false;  // no thread to be had: every line goes out at once
      }
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (!running_) {
      pending_ = false;
      std::fflush(stderr);
      return;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [this] { return pending_; });
      lock.unlock();
      std::this_thread::sleep_for(FLUSH_AFTER);
      lock.lock();
      pending_ = false;  // what comes from now on waits for the next round
      lock.unlock();
      std::fflush(stderr);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool started_ = false;
  bool running_ = true;
};

// Whether buffer_stderr() made standard error buffered.
bool stderr_buffered = false;

// Writes "level: text" (plain text for info) to standard error and keeps the
// line for an active Capture.
class StderrSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record>* capture = nullptr;
  bool quiet = false;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string text(msg.payload.data(), msg.payload.size());
    if (capture)
      capture->push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                          msg.level, text});
    if (quiet) return;
    static const bool color = use_color();
    std::string line;
    const char* word = nullptr;
    const char* esc = "";
    switch (msg.level) {
      case spdlog::level::critical: word = "critical"; esc = "\033[1;31m"; break;
      case spdlog::level::err: word = "error"; esc = "\033[31m"; break;
      case spdlog::level::warn: word = "warning"; esc = "\033[33m"; break;
      case spdlog::level::debug: word = "debug"; esc = "\033[2m"; break;
      case spdlog::level::trace: word = "trace"; esc = "\033[2m"; break;
      default: break;
    }
    if (word) {
      if (color) line += esc;
      line += word;
      line += ":";
      if (color) line += "\033[0m";
      line += " ";
    }
    line += printable(text);
    line += "\n";
    status_line::before_output();
    fwrite(line.data(), 1, line.size(), stderr);
    if (!stderr_buffered) fflush(stderr);
    status_line::after_output();
  }
  // spdlog asks for this after every line: with standard error buffered,
  // the line waits for the helper instead.
  void flush_() override {
    if (stderr_buffered)
      Flusher::instance().gathered();
    else
      fflush(stderr);
  }
};

struct Registry {
  std::mutex mu;
  std::shared_ptr<StderrSink> sink = std::make_shared<StderrSink>();
  std::map<std::string, Logger, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: used until exit
  return *r;
}

}  // namespace

void buffer_stderr() {
  if (isatty(STDERR_FILENO)) return;
  // Large enough for the lines of a tenth of a second of a busy sync.
  if (std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16) == 0) stderr_buffered = true;
}

void flush() { std::fflush(stderr); }

Logger get(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sink);
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

void set_threshold(spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
  status_line::set_info_lines_shown(level <= spdlog::level::info);
}

spdlog::level::level_enum threshold() { return registry().level; }

bool parse_level(std::string_view name, spdlog::level::level_enum& out) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, spdlog::level::level_enum> table[] = {
      {"critical", spdlog::level::critical}, {"error", spdlog::level::err},
      {"warning", spdlog::level::warn},      {"info", spdlog::level::info},
      {"debug", spdlog::level::debug},
  };
  for (auto& [n, l] : table)
    if (lower == n) {
      out = l;
      return true;
    }
  return false;
}

struct Capture::Impl {
  std::vector<Record> records;
  bool previous_quiet = false;
};

Capture::Capture(bool quiet) : impl_(std::make_unique<Impl>()) {
  auto& sink = *registry().sink;
  impl_->previous_quiet = sink.quiet;
  sink.capture = &impl_->records;
  sink.quiet = quiet;
}

Capture::~Capture() {
  auto& sink = *registry().sink;
  sink.capture = nullptr;
  sink.quiet = impl_->previous_quiet;
}

const std::vector<Record>& Capture::records() const { return impl_->records; }

std::vector<std::string> Capture::texts(spdlog::level::level_enum at_least) const {
  std::vector<std::string> out;
  for (const auto& r : impl_->records)
    if (r.level >= at_least) out.push_back(r.text);
  return out;
}

void Capture::clear() { impl_->records.clear(); }

}  // namespace kithsail::log
