/*
 * Serves one downloaded file as a read-only storage of items. list fetches the file, splits it,
 * sends each piece through the optional filter command and keeps the results in items_, which get
 * reads, calling list first when nothing has been fetched yet. check_changed stays apart from that
 * cache: it compares the server's answer with a state string from an earlier call and hands back
 * the new one.
 */
#include "storage/http_subscription.h"

#include <fmt/format.h>

#include "async/process.h"
#include "http/url.h"
#include "storage/http_account.h"
#include "item/vobject.h"
#include "storage/local/local_files.h"
#include "util/log.h"
#include "util/digest.h"
#include "util/paths.h"

namespace kithsail {
namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("kithsail.storage.http");
  return l;
}

// Gives a reference that the storage keeps, so the connector must outlive the storage.
async::Connector& pool_of(const StorageContext& context) {
  if (!context.connector) throw InternalError("The http storage needs the connection pool.");
  return *context.connector;
}

// Text that must be UTF-8: the downloaded file and the filter's output.
std::string utf8_text(std::string bytes) {
  static const TextEncoding utf8("utf-8");
  return utf8.decode(std::move(bytes));
}

// `kithsail check` of an http storage: one conditional GET of the file.
async::Task<StorageProbe> probe(Args args, StorageContext context) {
  StorageProbe out;
  try {
    Args own = args;
    // The type key is not one of the storage's own parameters, so it is taken out of a copy.
    own.erase("type");
    HttpStorage storage(own, context);
    // With no earlier state no validators are sent, so this is a plain GET of the whole file.
    co_await storage.check_changed(std::nullopt);
    out.usable = true;
    out.text = fmt::format("{} answers", http::redacted_url(args.value("url", std::string())));
  } catch (...) {
    out.text = plain_failure_text(std::current_exception());
  }
  co_return out;
}

}  // namespace

HttpStorage::HttpStorage(const Args& args, const StorageContext& context)
    : HttpStorage(StorageArgs(http_storage_type(), args), context) {}

HttpStorage::HttpStorage(const StorageArgs& args, const StorageContext& context)
    : Storage(http_storage_type(), args.all()),
      url_(args.text("url")),
      username_(args.optional_text("username").value_or("")),
      useragent_(args.text("useragent")),
      connector_(pool_of(context)),
      filter_hook_(args.optional_text("filter_hook")) {
  // An empty filter_hook counts as none. This is settled before the path is expanded, and
  // run_filter_hook relies on the value being set.
  if (filter_hook_ && filter_hook_->empty()) filter_hook_.reset();
  if (filter_hook_) filter_hook_ = expand_path(*filter_hook_);
  // The lambda holds args by reference, which is fine because it is called only while
  // http_account_settings runs.
  settings_ = http_account_settings([&args](std::string_view name) { return args[name]; });
  settings_.latin1_fallback = false;
  take_run_settings(settings_, context);
  if (collection()) url_ = http::resolve_url(url_, http::percent_encode(*collection()));
}

async::Task<std::vector<ListEntry>> HttpStorage::list() {
  http::PoolClient client(connector_);
  http::Request request{"GET", url_, {{"User-Agent", useragent_}}, std::nullopt};
  http::Response response = co_await http::request(client, std::move(request), settings_);

  // The cache is replaced only after the request has succeeded, so a failed download leaves the
  // items of the previous list in place.
  items_.emplace();
  std::string text;
  try {
    text = utf8_text(std::move(response.body));
  } catch (const InvalidValueError& e) {
    throw InvalidResponse(
        {"The file at " + http::redacted_url(url_) + " is not UTF-8 text: " + e.text()});
  }

  std::vector<std::string> raws = split_collection(text);
  for (std::string& raw : raws) {
    if (filter_hook_) {
      raw = co_await run_filter_hook(std::move(raw));
      // Empty output from the filter drops the item.
      if (raw.empty()) continue;
    }
    Item fetched(std::move(raw));
    // The UID is set from the hash of the text as fetched and filtered; href and etag are then
    // both taken from this rewritten item.
    Item item = fetched.with_uid(fetched.hash());
    std::string href = item.ident();
    std::string etag = item.hash();
    // A repeated ident replaces the stored item and keeps its position.
    auto inserted = items_->index.try_emplace(href, items_->entries.size());
    // The index was given the size before the append, which is the slot emplace_back fills: with
    // two entries stored, the next one gets 2. Moving href is fine here because try_emplace was
    // passed an lvalue and made its own copy.
    if (inserted.second)
      items_->entries.emplace_back(std::move(href), Fetched{std::move(item), std::move(etag)});
    else
      items_->entries[inserted.first->second].second = Fetched{std::move(item), std::move(etag)};
  }

  std::vector<ListEntry> out;
  out.reserve(items_->entries.size());
  for (const auto& [href, fetched] : items_->entries) out.push_back({href, fetched.etag});
  co_return out;
}

namespace {

// The state of a subscription as check_changed records it, one line each:
// the entity tag, the last modification date and the content's hash.
struct SubscriptionState {
  std::string etag, modified, hash;

  // "a\nb\nc" gives etag a, modified b and hash c. Text with fewer than two line feeds leaves all
  // three empty, which makes check_changed send no validators and report a change.
  static SubscriptionState parse(const std::string& text) {
    SubscriptionState out;
    size_t first = text.find('\n');
    size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos) return out;
    out.etag = text.substr(0, first);
    out.modified = text.substr(first + 1, second - first - 1);
    out.hash = text.substr(second + 1);
    return out;
  }
  std::string text() const { return etag + "\n" + modified + "\n" + hash; }
};

}  // namespace

async::Task<std::optional<ChangeCheck>> HttpStorage::check_changed(std::optional<std::string> state) {
  SubscriptionState before;
  if (state) before = SubscriptionState::parse(*state);
  http::PoolClient client(connector_);
  http::Request request{"GET", url_, {{"User-Agent", useragent_}}, std::nullopt};
  // Validators go out only when a hash was recorded, because a 304 brings no body from which to
  // compute one.
  if (!before.hash.empty()) {
    if (!before.etag.empty()) request.headers.set("If-None-Match", before.etag);
    if (!before.modified.empty()) request.headers.set("If-Modified-Since", before.modified);
  }
  http::Response response = co_await http::request(client, std::move(request), settings_);
  // The old state is returned word for word, so its hash stays the basis for the next comparison.
  if (response.status == 304 && state) co_return ChangeCheck{*state, false};
  SubscriptionState now;
  // A missing header is stored as an empty line, which keeps the three-line shape that parse
  // expects.
  now.etag = response.headers.get("ETag").value_or("");
  now.modified = response.headers.get("Last-Modified").value_or("");
  now.hash = sha256_hex(response.body);
  // Only the hash of the raw body decides: a new ETag over the same bytes is no change, though the
  // returned state carries the new tag. The filter command plays no part here.
  const bool changed = !state || before.hash != now.hash;
  co_return ChangeCheck{now.text(), changed};
}

// Once items are loaded, later calls answer from them without asking the server, until list runs
// again.
async::Task<Fetched> HttpStorage::get(std::string href) {
  if (!items_) co_await list();
  auto it = items_->index.find(href);
  if (it == items_->index.end()) throw NotFoundError({href});
  co_return items_->entries[it->second].second;
}

async::Task<std::string> HttpStorage::run_filter_hook(std::string raw) const {
  async::ProcessOptions options;
  options.capture_stdout = true;
  options.discard_stderr = true;
  // A copy is passed, since raw itself is returned when the command cannot be run.
  options.input = raw;
  // The whole setting is the program's path; it is not split into words, so arguments cannot be
  // given in it.
  std::vector<std::string> argv{*filter_hook_};
  async::ProcessResult result;
  try {
    result = co_await async::run_process(std::move(argv), std::move(options));
  } catch (const SystemError& e) {
    logger()->warn("Error executing external command: {}", e.text());
    co_return raw;
  }
  // Output that is not UTF-8 raises InvalidValueError, which leaves list as it is, since the
  // conversion to InvalidResponse there covers only the download.
  co_return utf8_text(std::move(result.output));
}

const StorageType& http_storage_type() {
  static const StorageType type = [] {
    using json = nlohmann::ordered_json;
    StorageType t;
    t.name = "http";
    t.class_name = "HttpStorage";
    t.params = http_account_params();
    // Appended to a copy of the shared account parameters, so other storages do not see
    // filter_hook.
    t.params.push_back({"filter_hook", json()});
    t.takes_connector = true;
    t.read_only = true;
    t.construct = [](const Args& args, const StorageContext& context) -> std::unique_ptr<Storage> {
      return std::make_unique<HttpStorage>(args, context);
    };
    t.probe = [](const Args& args, std::vector<std::string>, const StorageContext& context) {
      // probe takes its parameters by value, so the coroutine owns copies that outlast these
      // references.
      return probe(args, context);
    };
    return t;
  }();
  return type;
}

}  // namespace kithsail
