/*
 * Runs a DAV session whose requests carry OAuth2 tokens for Google's calendar and contacts
 * services. Before a request goes out, ensure_token takes a lock and makes the token in memory
 * usable: from the token file, through a browser flow against a local server, or by refreshing an
 * expired one. The request then travels through an OAuth client built from that token. A token
 * from the flow or the updater passes through save_token, which keeps the memory and the file in
 * step.
 */
#include "storage/google.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "log.h"
#include "storage/google_helpers.h"
#include "utils.h"

namespace kithsail {

namespace {

using json = nlohmann::ordered_json;

log::Logger logger() { return log::get("kithsail.storage.google"); }

// A variable that is set but empty counts as unset, so the fallback is used for it too.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// The value of session parameter `name` in `args`: as given, else its
// default; ArgumentError when a required one is missing.
json session_value(const Args& args, std::string_view name) {
  for (const auto& p : GoogleSession::params()) {
    if (p.name != name) continue;
    if (args.is_object()) {
      auto it = args.find(p.name);
      if (it != args.end()) return *it;
    }
    if (!p.default_value) throw ArgumentError("missing required argument '" + p.name + "'");
    return *p.default_value;
  }
  // Reached only when the name is not among params(), a mistake in the calling code rather than in
  // the user's configuration, hence not an ArgumentError.
  throw InternalError("GoogleSession declares no parameter " + kithsail::quoted(name));
}

// The result is dereferenced unchecked, so this relies on text_argument with false throwing
// instead of giving null.
std::string required_text(const Args& args, std::string_view name) {
  return *text_argument(name, session_value(args, name), false);
}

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
std::optional<std::string> read_token_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SystemError::from_errno("Cannot open token file " + path);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; the same read is then tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      SystemError error = SystemError::from_errno("Cannot read token file " + path);
      ::close(fd);
      throw error;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Prints a line of the flow and flushes it at once: the user must see the
// address while the program waits, also when standard output is a pipe.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::string google_auth_url() {
  return env_or("KITHSAIL_GOOGLE_AUTH_URL", "https://accounts.google.com/o/oauth2/v2/auth");
}

std::string google_token_url() {
  return env_or("KITHSAIL_GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com/token");
}

GoogleService google_calendar_service() {
  return {env_or("KITHSAIL_GOOGLE_CALDAV_URL", "https://apidata.googleusercontent.com/caldav/v2/"),
          {"https://www.googleapis.com/auth/calendar"}};
}

GoogleService google_contacts_service() {
  return {env_or("KITHSAIL_GOOGLE_CARDDAV_URL", "https://www.googleapis.com/.well-known/carddav"),
          {"https://www.googleapis.com/auth/carddav"}};
}

const std::vector<StorageParam>& GoogleSession::params() {
  // nullopt marks a required parameter, while json() is a default whose value is null: leaving out
  // url is allowed and makes session_url fall back to the service's address.
  static const std::vector<StorageParam> params = {
      {"token_file", std::nullopt},
      {"client_id", std::nullopt},
      {"client_secret", std::nullopt},
      {"url", json()},
  };
  return params;
}

// The base class is initialised before the members, so session_url still reads service.url before
// service is moved into service_.
GoogleSession::GoogleSession(const Args& args, async::Connector* pool, GoogleService service)
    : DAVSession(session_url(args, service), required_text(args, "client_id"), http::Settings{}, pool),
      service_(std::move(service)),
      token_file_(expand_path(required_text(args, "token_file"))),
      client_id_(required_text(args, "client_id")),
      client_secret_(required_text(args, "client_secret")) {}

std::pair<std::shared_ptr<GoogleSession>, Args> GoogleSession::init_and_remaining_args(
    const Args& args, const StorageContext& context, GoogleService service) {
  // Null arguments are treated as an empty object. Keys named in params() go to the session and
  // the others go back to the caller, so a new session parameter has to be declared there to reach
  // the constructor.
  auto [own, remaining] = split_dict(args.is_null() ? Args::object() : args, [](const std::string& key) {
    for (const auto& p : params())
      if (p.name == key) return true;
    return false;
  });
  return {std::make_shared<GoogleSession>(own, context.connector, std::move(service)),
          std::move(remaining)};
}

// The client gets copies of token_ and redirect_uri_ as they are now, so both must be set before
// this call. The updater captures this, so the session must outlive the client.
std::unique_ptr<http::OAuth2Session> GoogleSession::oauth_session() {
  http::OAuth2Config config;
  config.client_id = client_id_;
  config.token = token_;
  config.redirect_uri = redirect_uri_;
  config.scope = service_.scope;
  config.auto_refresh_url = google_token_url();
  config.refresh_params = {{"client_id", client_id_}, {"client_secret", client_secret_}};
  config.token_updater = [this](const http::Token& token) { return save_token(token); };
  return std::make_unique<http::OAuth2Session>(pool(), std::move(config));
}

async::Task<http::Response> GoogleSession::send(http::Request request) {
  co_await ensure_token();
  auto client = oauth_session();
  co_return co_await http::request(*client, std::move(request), settings());
}

async::Task<void> GoogleSession::ensure_token() {
  // The lock stays held across the awaits below: requests started together wait here, and one
  // browser flow or refresh serves them all.
  auto guard = co_await token_lock_.lock();
  if (!usable(token_)) {
    co_await init_token();
    co_return;
  }
  auto client = oauth_session();
  if (client->expired()) co_await client->refresh();
}

async::Task<void> GoogleSession::init_token() {
  if (auto text = read_token_file(token_file_)) {
    try {
      token_ = http::Token::parse(*text);
    } catch (const json::parse_error& e) {
      // A file that exists but is not JSON, an empty one included, stops with an error instead of
      // starting a new authorisation over it.
      throw UserError("Failed to load token file " + token_file_ +
                      ", try deleting it. Original error: " + parser_message(e));
    }
  }
  // A file holding null or {} parses well but gives no usable token, so it leads to the browser
  // flow just as a missing file does.
  if (usable(token_)) co_return;

  RedirectApp app(GOOGLE_SUCCESS_MESSAGE);
  OneRequestServer server(app);
  // Set before oauth_session() below, which copies it into the client; the port is known once the
  // server object exists.
  redirect_uri_ = "http://127.0.0.1:" + std::to_string(server.port());
  server.start();

  auto client = oauth_session();
  // Offline access asks Google for a refresh token, which a later refresh needs, and the forced
  // prompt asks for consent again even if it was given before.
  auto [address, state] = client->authorization_url(
      google_auth_url(), {{"access_type", "offline"}, {"approval_prompt", "force"}});
  say("Opening " + address + " ...");
  // Failing to start a browser is only a warning, because the address is already printed and can
  // be opened by hand.
  try {
    open_graphical_browser(address);
  } catch (const std::exception& e) {
    logger()->warn("{}", e.what());
  }
  say("Follow the instructions on the page.");

  // The event loop waits here until the browser comes back; the interrupt
  // key ends the program as at any other moment.
  if (!server.wait()) throw UserError("The local server stopped before the browser came back.");
  logger()->debug("server handled request!");

  // Dereferenced without a check because wait() has just reported a handled request. Below, only
  // the first "http" in this copy becomes "https"; redirect_uri_ keeps its plain form.
  std::string response = *app.last_request_uri();
  if (auto at = response.find("http"); at != std::string::npos) response.replace(at, 4, "https");
  http::Token token = co_await client->fetch_token(google_token_url(), response, client_secret_);
  server.close();
  client.reset();
  co_await save_token(std::move(token));
}

// Memory is updated before the file, so if writing fails the session still holds the new token
// while the error reaches the caller.
async::Task<void> GoogleSession::save_token(http::Token token) {
  token_ = std::move(token);
  std::filesystem::path path(token_file_);
  // A bare file name has an empty parent path, so the current directory is checked in its place.
  checkdir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."), true);
  atomic_write(path, token_.dump(), true);
  co_return;
}

}  // namespace kithsail
