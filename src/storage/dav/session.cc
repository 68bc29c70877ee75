/*
 * Holds the account data of a WebDAV connection and sends requests with it. Construction turns
 * loose arguments into a base URL, a user agent and request settings, with defaults taken from the
 * parameter list. request() resolves the path, builds the http::Request and hands it to the
 * virtual send(), which runs it on the shared pool; a subclass can replace either step. A session
 * built through init_and_remaining_args also takes the run's settings from the context, which must
 * happen before its first request for them to apply to it.
 */
#include "storage/dav/session.h"

#include "http/url.h"
#include "storage/http_account.h"
#include "util/sequences.h"

namespace kithsail {
namespace {

using json = nlohmann::ordered_json;

// The value of session parameter `name`: as given, else its default.
json session_value(const Args& args, const StorageParam& param) {
  // Arguments that are no object count as having no entries, so each parameter falls back to its
  // default. A key that is present with a null value returns that null and not the default.
  if (args.is_object()) {
    auto it = args.find(param.name);
    if (it != args.end()) return *it;
  }
  if (!param.default_value) throw ArgumentError("missing required argument '" + param.name + "'");
  return *param.default_value;
}

json session_value(const Args& args, std::string_view name) {
  for (const auto& p : DAVSession::params())
    if (p.name == name) return session_value(args, p);
  // Reached only when code asks for a name that params() does not list; user input cannot cause
  // it, hence InternalError and not ArgumentError.
  throw InternalError("DAVSession declares no parameter " + kithsail::quoted(name));
}

}  // namespace

const std::vector<StorageParam>& DAVSession::params() { return http_account_params(); }

std::string with_one_trailing_slash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + "/";
}

// Members are initialised in the order of their declaration, url_ first, so an absent url is
// reported before a bad useragent or a bad setting.
DAVSession::DAVSession(const Args& args, async::Connector* pool)
    : url_(with_one_trailing_slash(*text_argument("url", session_value(args, "url"), false))),
      useragent_(*text_argument("useragent", session_value(args, "useragent"), false)),
      pool_(pool) {
  // Read from `args` directly because session_value would supply the default "" and so hide that
  // no name was given. The settings below do go through session_value and see that default.
  if (args.is_object() && args.contains("username"))
    username_ = text_argument("username", args["username"]);
  settings_ = http_account_settings([&args](std::string_view name) { return session_value(args, name); });
  if (!pool_) throw InternalError("A DAV session needs the connection pool, and none was given.");
}

DAVSession::DAVSession(std::string url, std::string useragent, http::Settings settings,
                       async::Connector* pool, std::optional<std::string> username)
    : url_(std::move(url)),
      useragent_(std::move(useragent)),
      username_(std::move(username)),
      settings_(std::move(settings)),
      pool_(pool) {
  if (!pool_) throw InternalError("A DAV session needs the connection pool, and none was given.");
}

DAVSession::~DAVSession() = default;

std::pair<std::shared_ptr<DAVSession>, Args> DAVSession::init_and_remaining_args(
    const Args& args, const StorageContext& context) {
  // Null arguments are treated as an empty object, so they end in the usual error about the absent
  // url. `own` receives the keys listed in params(), and the caller can pass `remaining` on to the
  // storage.
  auto [own, remaining] = split_dict(args.is_null() ? Args::object() : args,
                                     [](const std::string& key) {
                                       for (const auto& p : params())
                                         if (p.name == key) return true;
                                       return false;
                                     });
  auto session = std::make_shared<DAVSession>(own, context.connector);
  // The constructor receives only the connector, so the rest of the context has to be applied
  // here, before anyone else holds the session.
  session->take_context(context);
  return {std::move(session), std::move(remaining)};
}

void DAVSession::take_context(const StorageContext& context) {
  take_run_settings(settings_, context);
  full_listing_forced_ = context.env.settings().dav_full_listing;
}

std::string DAVSession::resolve(std::string_view path) const {
  if (path.empty()) return url_;
  return http::resolve_url(url_, path);
}

http::Headers DAVSession::get_default_headers() const {
  return http::Headers{{"User-Agent", useragent_},
                       {"Content-Type", "application/xml; charset=UTF-8"}};
}

http::Headers DAVSession::get_default_headers(const char* depth) const {
  http::Headers headers = get_default_headers();
  headers.set("Depth", depth);
  return headers;
}

// The parameters are taken by value so that they live in the coroutine's frame; references to a
// caller's temporaries could dangle once the task is suspended. The session itself is not copied.
async::Task<http::Response> DAVSession::request(std::string method, std::string path,
                                                http::Headers headers,
                                                std::optional<std::string> body) {
  http::Request req{std::move(method), resolve(path), std::move(headers), std::move(body)};
  // Their answers are multistatus documents; a cut one is retried.
  if (req.method == "PROPFIND" || req.method == "REPORT") req.xml_root = "multistatus";
  co_return co_await send(std::move(req));
}

async::Task<http::Response> DAVSession::send(http::Request request) {
  // The client is a local of the coroutine and so stays alive until the awaited request has
  // finished; returning the inner task without awaiting it would destroy the client too early.
  http::PoolClient client(pool());
  co_return co_await http::request(client, std::move(request), settings_);
}

async::Connector& DAVSession::pool() const {
  if (!pool_) throw InternalError("A DAV session needs the connection pool, and none was given.");
  return *pool_;
}

}  // namespace kithsail
