#include "jobs/pairs/report.h"

#include <cstdio>
#include <ctime>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "jobs/pairs/error_reporter.h"
#include "sync/exceptions.h"
#include "sync/metasync.h"
#include "util/exceptions.h"
#include "util/atomic_write.h"
#include "util/paths.h"

namespace kithsail::jobs::pairs {

namespace {

using Json = nlohmann::ordered_json;

// "scheme://user:password@host" becomes "scheme://host".
std::string without_credentials(const std::string& text) {
  static const std::regex userinfo(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/?#@\s]*@)");
  return std::regex_replace(text, userinfo, "$1");
}

Json per_side(std::uint64_t a, std::uint64_t b) { return Json{{"a", a}, {"b", b}}; }

Json messages(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& text : texts) out.push_back(Json{{"message", text}});
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string report_message(std::exception_ptr e) {
  if (!e) return "";
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const JobFailed&) {
    return "";
  } catch (const UserError& err) {
    text = err.text();
    for (const auto& problem : err.problems()) text += "\n  - " + problem;
  } catch (const StorageEmpty& err) {
    text = fmt::format("Storage \"{}\" was completely emptied; nothing was synchronised.",
                       err.empty_storage().instance_name);
  } catch (const PartialSync& err) {
    text = fmt::format("Attempted change on {}, which is read-only.", err.storage().display);
  } catch (const SyncConflict& err) {
    text = fmt::format("One item changed on both sides: {} (href on side A: {}, on side B: {})",
                       err.ident(), err.href_a(), err.href_b());
  } catch (const MetaSyncConflict& err) {
    text = fmt::format("The metadata \"{}\" differs between both sides and cannot be settled.",
                       err.key());
  } catch (const IdentConflict& err) {
    std::string hrefs;
    for (const auto& href : err.hrefs()) hrefs += (hrefs.empty() ? "" : ", ") + kithsail::quoted(href);
    text = fmt::format("Storage \"{}\" contains multiple items with the same UID or content: {}",
                       err.storage().instance_name, hrefs);
  } catch (const PairNotFound& err) {
    text = fmt::format("Pair {} does not exist.", err.pair_name());
  } catch (const std::exception& err) {
    const std::string what = err.what();
    text = what.empty() ? failure_kind(err) : fmt::format("{}: {}", failure_kind(err), what);
  } catch (...) {
    text = "a failure of unknown kind";
  }
  return without_credentials(text);
}

void CollectionReport::add_error(std::exception_ptr e) {
  std::string message = report_message(e);
  if (!message.empty()) errors.push_back(std::move(message));
}

RunReport::RunReport(bool dry_run)
    : dry_run_(dry_run),
      started_(std::chrono::system_clock::now()),
      started_steady_(std::chrono::steady_clock::now()) {}

CollectionReport& RunReport::add(std::string pair, std::optional<std::string> collection) {
  CollectionReport& entry = collections_.emplace_back();
  entry.pair = std::move(pair);
  entry.collection = std::move(collection);
  return entry;
}

void RunReport::add_error(std::exception_ptr e) {
  std::string message = report_message(e);
  if (!message.empty()) errors_.push_back(std::move(message));
}

Json RunReport::to_json() const {
  bool failed = !errors_.empty();
  Json pairs = Json::array();
  for (const CollectionReport& c : collections_) {
    failed = failed || c.status != "ok" || !c.errors.empty();
    Json conflicts = Json::array();
    for (const auto& conflict : c.tally.conflicts)
      conflicts.push_back(Json{{"ident", conflict.ident}, {"resolution", conflict.resolution}});
    pairs.push_back(Json{
        {"pair", c.pair},
        {"collection", c.collection ? Json(*c.collection) : Json()},
        {"status", c.status},
        {"uploads", per_side(c.tally.uploads.a, c.tally.uploads.b)},
        {"updates", per_side(c.tally.updates.a, c.tally.updates.b)},
        {"deletions", per_side(c.tally.deletions.a, c.tally.deletions.b)},
        {"conflicts", std::move(conflicts)},
        {"errors", messages(c.errors)},
        {"requests", per_side(c.requests_a, c.requests_b)},
        {"retries", per_side(c.retries_a, c.retries_b)},
        {"duration_seconds", c.duration_seconds},
    });
  }
  const std::time_t started = std::chrono::system_clock::to_time_t(started_);
  std::tm utc{};
  gmtime_r(&started, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return Json{
      {"version", REPORT_VERSION},
      {"started", stamp},
      {"duration_seconds", seconds_since(started_steady_)},
      {"dry_run", dry_run_},
      {"status", failed ? "failed" : "ok"},
      {"errors", messages(errors_)},
      {"pairs", std::move(pairs)},
  };
}

void RunReport::write(const std::string& target, fs::FileOps& files) const {
  const std::string text = to_json().dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (target == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  atomic_write(files, expand_path(target), text, /*overwrite=*/true);
}

}  // namespace kithsail::jobs::pairs
