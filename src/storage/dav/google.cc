/*
 * Builds the storages, discovery runs and collection creation for Google Calendar and Google
 * Contacts on top of the general DAV classes. Arguments are split in two: the session takes its
 * own entries, and the storage or discovery gets the rest. Each request passes through
 * GoogleSession::send, which first settles the token under a lock, then builds a short-lived OAuth
 * client from a copy of it. A token comes from the token file or, failing that, from the browser
 * flow, and save_token replaces it in memory and on disk. The two descriptors at the end tie these
 * pieces together as callbacks.
 */
#include "storage/dav/google.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "async/signals.h"
#include "http/url.h"
#include "storage/dav/google_helpers.h"
#include "util/log.h"
#include "util/atomic_write.h"
#include "util/browser.h"
#include "util/file_checks.h"
#include "util/paths.h"
#include "util/sequences.h"
#include "util/whole_file.h"

namespace kithsail {

namespace {

using json = nlohmann::ordered_json;

log::Logger logger() { return log::get("kithsail.storage.google"); }

// A setting that is present but empty still replaces the fallback, since only its presence is
// tested.
std::string setting_or(const std::optional<std::string>& setting, const char* fallback) {
  return setting ? *setting : fallback;
}

// The value of session parameter `name` in `args`: as given, else its
// default; ArgumentError when a required one is missing.
json session_value(const Args& args, std::string_view name) {
  // An argument given as null is returned as null; the default steps in only when the key is
  // absent or `args` is not an object. So {"client_id": null} gets past this function and is left
  // to the text check of the caller, while {} throws ArgumentError here.
  for (const auto& p : GoogleSession::params()) {
    if (p.name != name) continue;
    if (args.is_object()) {
      auto it = args.find(p.name);
      if (it != args.end()) return *it;
    }
    if (!p.default_value) throw ArgumentError("missing required argument '" + p.name + "'");
    return *p.default_value;
  }
  // Reached only when a caller asks for a name that params() does not list, which is a programming
  // error and not a user's mistake.
  throw InternalError("GoogleSession declares no parameter " + kithsail::quoted(name));
}

std::string required_text(const Args& args, std::string_view name) {
  // The dereference relies on text_argument, called with false as its last argument, throwing for
  // null instead of returning an empty optional.
  return *text_argument(name, session_value(args, name), false);
}

// Both an absent `url` and an explicit null end up as the service's address, because the declared
// default is itself null.
std::string session_url(const Args& args, const GoogleService& service) {
  return text_argument("url", session_value(args, "url")).value_or(service.url);
}

// A token worth using: anything but null and the empty object (or list).
bool usable(const http::Token& token) { return !token.is_null() && !token.empty(); }

// The parser's message without its excerpt of the input ("; last read:
// '...'"), which would show part of a token.
std::string parser_message(const json::parse_error& e) {
  std::string text = e.what();
  if (auto at = text.find("; last read"); at != std::string::npos) text.erase(at);
  return text;
}

// The content of the token file; none when it does not exist. Other
// failures are SystemErrors.
std::optional<std::string> read_token_file(fs::FileOps& files, const std::string& path) {
  WholeFile file = read_whole_file(files, path);
  if (!file.error) return std::move(file.text);
  // ENOENT counts as "no file yet" only when the open itself failed; the same code from a later
  // read is still an error.
  if (!file.opened && file.error == ENOENT) return std::nullopt;
  // The saved code is put back because from_errno works from errno, which later calls may have
  // changed since the failure.
  errno = file.error;
  throw SystemError::from_errno((file.opened ? "Cannot read token file " : "Cannot open token file ") +
                                path);
}

// Prints a line of the flow and flushes it at once: the user must see the
// address while the program waits, also when standard output is a pipe.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::string google_auth_url(const Env& env) {
  return setting_or(env.settings().google_auth_url, "https://accounts.google.com/o/oauth2/v2/auth");
}

std::string google_token_url(const Env& env) {
  return setting_or(env.settings().google_token_url, "https://oauth2.googleapis.com/token");
}

GoogleService google_calendar_service(const Env& env) {
  return {setting_or(env.settings().google_caldav_url, "https://apidata.googleusercontent.com/caldav/v2/"),
          {"https://www.googleapis.com/auth/calendar"}};
}

GoogleService google_contacts_service(const Env& env) {
  return {setting_or(env.settings().google_carddav_url, "https://www.googleapis.com/.well-known/carddav"),
          {"https://www.googleapis.com/auth/carddav"}};
}

const std::vector<StorageParam>& GoogleSession::params() {
  // The two kinds of default differ: std::nullopt marks a required parameter, while json() is a
  // real default whose value is null. The order matters too, as with_google_params puts these
  // entries ahead of a storage's own.
  static const std::vector<StorageParam> params = {
      {"token_file", std::nullopt},
      {"client_id", std::nullopt},
      {"client_secret", std::nullopt},
      {"url", json()},
  };
  return params;
}

// The base class is initialised first, so session_url still reads service.url before the member
// initialiser moves `service` away. The client id and the other required texts are checked here,
// so a bad argument fails at construction and not at the first request.
GoogleSession::GoogleSession(const Args& args, async::Connector* pool, GoogleService service,
                             const Env& env)
    : DAVSession(session_url(args, service), required_text(args, "client_id"), http::Settings{},
                 pool),
      service_(std::move(service)),
      env_(env),
      token_file_(expand_path(required_text(args, "token_file"))),
      client_id_(required_text(args, "client_id")),
      client_secret_(required_text(args, "client_secret")) {}

std::pair<std::shared_ptr<GoogleSession>, Args> GoogleSession::init_and_remaining_args(
    const Args& args, const StorageContext& context, GoogleService service) {
  // Null arguments become an empty object, so the split works and the constructor then reports the
  // missing required entry as usual.
  auto [own, remaining] =
      split_dict(args.is_null() ? Args::object() : args, [](const std::string& key) {
        for (const auto& p : params())
          if (p.name == key) return true;
        return false;
      });
  auto session =
      std::make_shared<GoogleSession>(own, context.connector, std::move(service), context.env);
  session->take_context(context);
  return {std::move(session), std::move(remaining)};
}

// The client gets copies of the token and the redirect address as they are at this moment, so
// later changes to the session do not reach it. Callers therefore build a client after those
// members are set and drop it after use.
std::unique_ptr<http::OAuth2Session> GoogleSession::oauth_session() {
  http::OAuth2Config config;
  config.client_id = client_id_;
  config.token = token_;
  config.redirect_uri = redirect_uri_;
  config.scope = service_.scope;
  config.auto_refresh_url = google_token_url(env_);
  config.refresh_params = {{"client_id", client_id_}, {"client_secret", client_secret_}};
  // The callback holds a bare `this`, so a client must not outlive the session that made it.
  config.token_updater = [this](const http::Token& token) { return save_token(token); };
  return std::make_unique<http::OAuth2Session>(pool(), std::move(config));
}

// The order matters: a client built before ensure_token finished would carry the old or null
// token. The client is a local of the coroutine and so stays alive until the response has arrived.
async::Task<http::Response> GoogleSession::send(http::Request request) {
  co_await ensure_token();
  auto client = oauth_session();
  co_return co_await http::request(*client, std::move(request), settings());
}

async::Task<void> GoogleSession::ensure_token() {
  // The lock covers obtaining and refreshing the token but not the sending, so requests can still
  // overlap. If three start together without a token, one runs init_token while two wait; those
  // two then find a usable token and only check its expiry.
  auto guard = co_await token_lock_.lock();
  if (!usable(token_)) {
    co_await init_token();
    co_return;
  }
  auto client = oauth_session();
  if (client->expired()) co_await client->refresh();
}

async::Task<void> GoogleSession::init_token() {
  // A file holding null or {} parses well but is not usable, so it falls through to the browser
  // flow just like a missing file. An empty file is a parse error and ends in the UserError
  // instead.
  if (auto text = read_token_file(env_.files(), token_file_)) {
    try {
      token_ = http::Token::parse(*text);
    } catch (const json::parse_error& e) {
      throw UserError("Failed to load token file " + token_file_ +
                      ", try deleting it. Original error: " + parser_message(e));
    }
  }
  if (usable(token_)) co_return;

  // `app` is declared before `server`, which keeps a reference to it, so it is destroyed after the
  // server has joined its thread.
  RedirectApp app(GOOGLE_SUCCESS_MESSAGE);
  OneRequestServer server(app);
  // The port is known once the server is constructed. This must be set before oauth_session()
  // below, which copies it into the client that both builds the authorisation address and
  // exchanges the code.
  redirect_uri_ = "http://127.0.0.1:" + std::to_string(server.port());
  server.start();

  auto client = oauth_session();
  // Offline access asks Google for a refresh token as well, and the forced prompt makes it ask for
  // consent again even if the user agreed before.
  auto [address, state] = client->authorization_url(
      google_auth_url(env_), {{"access_type", "offline"}, {"approval_prompt", "force"}});
  say("Opening " + address + " ...");
  try {
    // A browser that can't be started is only logged: the address has already been printed, so the
    // user can open it by hand while the server waits.
    open_graphical_browser(address);
  } catch (const std::exception& e) {
    logger()->warn("{}", e.what());
  }
  say("Follow the instructions on the page.");

  // The event loop waits here until the browser comes back; the interrupt
  // key (and SIGTERM) end the program at once, as during any wait for the
  // user, although the command's loop otherwise reads them itself.
  bool served;
  {
    async::InterruptsDelivered interrupts;
    served = server.wait();
  }
  if (!served) throw UserError("The local server stopped before the browser came back.");
  logger()->debug("server handled request!");

  // The address is present here because the server reports success only after the app has stored
  // it, and wait() has joined the serving thread, so nothing else writes to it.
  std::string response = *app.last_request_uri();
  if (auto at = response.find("http"); at != std::string::npos) response.replace(at, 4, "https");
  http::Token token = co_await client->fetch_token(google_token_url(env_), response, client_secret_);
  server.close();
  client.reset();
  co_await save_token(std::move(token));
}

// Takes no lock itself, because init_token calls it while ensure_token already holds token_lock_.
// The token is replaced in memory first, so if the write fails the error propagates but the
// session still holds the new token.
async::Task<void> GoogleSession::save_token(http::Token token) {
  token_ = std::move(token);
  std::filesystem::path path(token_file_);
  // A bare file name has an empty parent path, so "token.json" is checked against "." instead.
  checkdir(env_.files(), path.has_parent_path() ? path.parent_path() : std::filesystem::path("."), true);
  atomic_write(env_.files(), path, token_.dump(), true);
  co_return;
}

// --- Discovery variants ------------------------------------------------------------

std::string GoogleCalDiscover::get_collection_from_url(std::string_view url) const {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // With trailing slashes gone, "/caldav/v2/work%40home/events/" is cut at its last slash to
  // "/caldav/v2/work%40home", and the part after the slash before it decodes to "work@home". A URL
  // with no slash left gives an empty name; one with a single slash, such as "work/events", gives
  // "work".
  size_t last = url.rfind('/');
  if (last == std::string_view::npos) return "";
  url = url.substr(0, last);
  size_t before = url.rfind('/');
  return http::percent_decode(before == std::string_view::npos ? url : url.substr(before + 1));
}

const DiscoveryKind& GoogleCardDiscover::variant() {
  static const DiscoveryKind kind = [] {
    // This is a copy, so dropping the resource type leaves the plain CardDAV discovery as it was.
    DiscoveryKind k = CardDiscover::variant();
    k.resourcetype.reset();
    return k;
  }();
  return kind;
}

// --- Storages ----------------------------------------------------------------------

namespace {

void require_collection(const Args& args) {
  if (!args.is_object()) return;  // the argument check reports it
  auto it = args.find("collection");
  // Only strings are tested for emptiness; a value of another type passes here and is left to the
  // argument check.
  if (it == args.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
    throw CollectionRequired();
}

// The session and the remaining arguments of a Google storage, after the
// collection check and the argument check of `type`.
std::pair<std::shared_ptr<GoogleSession>, Args> google_session_of(const StorageType& type,
                                                                  const Args& args,
                                                                  const StorageContext& context,
                                                                  GoogleService service) {
  // Runs ahead of the argument check, so a configuration lacking both the collection and the token
  // file reports the collection.
  require_collection(args);
  StorageArgs checked(type, args);
  return GoogleSession::init_and_remaining_args(checked.all(), context, std::move(service));
}

// Unlike google_session_of, this does not ask for a collection, since discovery and creation are
// how one is found or made. It returns the base session type, the signature shared with
// contacts_session, so that it can be passed to the dav_ functions.
std::pair<std::shared_ptr<DAVSession>, Args> calendar_session(const Args& args,
                                                              const StorageContext& context) {
  return GoogleSession::init_and_remaining_args(args, context,
                                                google_calendar_service(context.env));
}

std::pair<std::shared_ptr<DAVSession>, Args> contacts_session(const Args& args,
                                                              const StorageContext& context) {
  return GoogleSession::init_and_remaining_args(args, context,
                                                google_contacts_service(context.env));
}

// For the calendar this gives token_file, client_id, client_secret, url, start_date, end_date,
// item_types, in that order.
std::vector<StorageParam> with_google_params(std::vector<StorageParam> own) {
  std::vector<StorageParam> params = GoogleSession::params();
  params.insert(params.end(), own.begin(), own.end());
  return params;
}

}  // namespace

// Carries the results of a single argument split from the public constructor to the private one.
// The base class needs both the session and the remaining arguments, and splitting separately for
// each would create two sessions.
struct GoogleCalendarStorage::Parts {
  std::shared_ptr<GoogleSession> session;
  Args remaining;
  CalDAVOptions options;
};

GoogleCalendarStorage::GoogleCalendarStorage(const Args& args, const StorageContext& context)
    : GoogleCalendarStorage([&] {
        auto [session, remaining] = google_session_of(google_calendar_storage_type(), args, context,
                                                      google_calendar_service(context.env));
        // The options have to be taken out before `remaining` is moved into Parts on the next
        // line.
        CalDAVOptions options = CalDAVOptions::take_from(remaining);
        return Parts{std::move(session), std::move(remaining), std::move(options)};
      }()) {}

GoogleCalendarStorage::GoogleCalendarStorage(Parts parts)
    : CalDAVStorage(google_calendar_storage_type(), std::move(parts.session), parts.remaining,
                    parts.options) {}

struct GoogleContactsStorage::Parts {
  std::shared_ptr<GoogleSession> session;
  Args remaining;
  bool use_vcard_4;
};

GoogleContactsStorage::GoogleContactsStorage(const Args& args, const StorageContext& context)
    : GoogleContactsStorage([&] {
        auto [session, remaining] = google_session_of(google_contacts_storage_type(), args, context,
                                                      google_contacts_service(context.env));
        // As with the calendar options, this must come before `remaining` is moved.
        bool use_vcard_4 = CardDAVStorage::take_use_vcard_4(remaining);
        return Parts{std::move(session), std::move(remaining), use_vcard_4};
      }()) {}

GoogleContactsStorage::GoogleContactsStorage(Parts parts)
    : CardDAVStorage(google_contacts_storage_type(), std::move(parts.session), parts.remaining,
                     parts.use_vcard_4) {}

// The descriptor is built once, on the first call. The storage's constructor asks for this same
// descriptor, so the initialiser may only store the callbacks: running `construct` inside it would
// re-enter the unfinished static.
const StorageType& google_calendar_storage_type() {
  static const StorageType type = [] {
    StorageType t;
    t.name = "google_calendar";
    t.class_name = "GoogleCalendarStorage";
    t.params = with_google_params({
        {"start_date", json()},
        {"end_date", json()},
        {"item_types", json::array()},
    });
    t.takes_connector = true;
    t.construct = [](const Args& args, const StorageContext& context) -> std::unique_ptr<Storage> {
      return std::make_unique<GoogleCalendarStorage>(args, context);
    };
    // Both callbacks below capture this by value, because it is a local of the initialiser and is
    // gone by the time they run.
    auto discovery = [](std::shared_ptr<DAVSession> session,
                        Args args) -> std::unique_ptr<Discover> {
      return std::make_unique<GoogleCalDiscover>(std::move(session), std::move(args));
    };
    t.discover = [discovery](const Args& args, const StorageContext& context) {
      return dav_discover(&calendar_session, discovery, args, context);
    };
    t.create_collection = [discovery](const Args& args, const StorageContext& context) {
      return dav_create_collection(&calendar_session, discovery, args, context);
    };
    return t;
  }();
  return type;
}

// Built like the calendar descriptor, and under the same rule that its callbacks run only after
// the initialiser has returned. It differs in its single own option and in pairing
// contacts_session with GoogleCardDiscover, which lists resources without filtering by type.
const StorageType& google_contacts_storage_type() {
  static const StorageType type = [] {
    StorageType t;
    t.name = "google_contacts";
    t.class_name = "GoogleContactsStorage";
    t.params = with_google_params({{"use_vcard_4", json(false)}});
    t.takes_connector = true;
    t.construct = [](const Args& args, const StorageContext& context) -> std::unique_ptr<Storage> {
      return std::make_unique<GoogleContactsStorage>(args, context);
    };
    auto discovery = [](std::shared_ptr<DAVSession> session,
                        Args args) -> std::unique_ptr<Discover> {
      return std::make_unique<GoogleCardDiscover>(std::move(session), std::move(args));
    };
    t.discover = [discovery](const Args& args, const StorageContext& context) {
      return dav_discover(&contacts_session, discovery, args, context);
    };
    t.create_collection = [discovery](const Args& args, const StorageContext& context) {
      return dav_create_collection(&contacts_session, discovery, args, context);
    };
    return t;
  }();
  return type;
}

}  // namespace kithsail
