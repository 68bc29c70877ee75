/*
 * Obtains a bearer token through the authorisation-code flow, keeps it fresh and signs requests
 * with it. authorization_url() has to run before fetch_token() on the same session, because the
 * state it stores is what the redirect is checked against. Code exchange and refresh both go
 * through token_request(), which posts a form, turns failures into redacted UserErrors and stamps
 * the answer with an absolute expiry. send() reads that stamp through expired() and renews token_
 * under a lock before it signs.
 */
#include "http/oauth2.h"

#include <openssl/rand.h>

#include <chrono>

#include "http/url.h"
#include "util/log.h"

namespace kithsail::http {

namespace {

// Uses the system clock, not a steady one, because "expires_at" counts from the epoch and may
// arrive with config_.token.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 32 url-safe characters from 24 random bytes (unpadded base64url).
std::string random_state() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw SystemError("No random bytes for the OAuth 2.0 state.");
  std::string out;
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes from the top: bytes 1, 2, 3 give 0, 16,
    // 8, 3, hence "AQID". Eight such groups make the 32 characters.
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  return out;
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

std::optional<std::string> param(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

// A null token, an absent member and a member that is not a string all give nullopt, so callers
// need just one test.
std::optional<std::string> string_member(const Token& token, const char* name) {
  if (!token.is_object()) return std::nullopt;
  auto it = token.find(name);
  if (it == token.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The lifetime in seconds from "expires_in", a number or a numeric text.
std::optional<std::int64_t> lifetime(const Token& token) {
  auto it = token.find("expires_in");
  if (it == token.end()) return std::nullopt;
  if (it->is_number()) return it->get<std::int64_t>();
  if (it->is_string()) {
    try {
      size_t used = 0;
      std::string text = it->get<std::string>();
      long long v = std::stoll(text, &used);
      // stoll stops at the first non-digit, so "3600s" uses 4 of 5 characters and is rejected.
      // Text it cannot convert, or a value out of range, throws and also ends as nullopt.
      if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

std::string form_encode(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  return out;
}

Params query_params(std::string_view url) {
  Params out;
  size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  auto decode = [](std::string_view part) {
    std::string text(part);
    // Has to come before percent-decoding, or an encoded plus would turn into a blank: "a+b%2Bc"
    // must become "a b+c".
    for (char& c : text)
      if (c == '+') c = ' ';
    return percent_decode(text);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      // Splits at the first "=" only, so "code=ab==" keeps the value "ab==".
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(decode(pair), "");
      else
        out.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// token_ copies from config_, not from the moved-from parameter; this relies on config_ being
// declared before token_.
OAuth2Session::OAuth2Session(async::Connector& pool, OAuth2Config config)
    : inner_(pool), config_(std::move(config)), token_(config_.token) {}

std::pair<std::string, std::string> OAuth2Session::authorization_url(std::string_view endpoint,
                                                                     const Params& extra) {
  // Each call replaces the stored state, so a redirect that belongs to an earlier address no
  // longer passes fetch_token().
  state_ = random_state();
  Params params = {{"response_type", "code"}, {"client_id", config_.client_id}};
  if (config_.redirect_uri) params.emplace_back("redirect_uri", *config_.redirect_uri);
  params.emplace_back("scope", join(config_.scope, " "));
  params.emplace_back("state", *state_);
  params.insert(params.end(), extra.begin(), extra.end());
  std::string address(endpoint);
  // An endpoint with its own query is extended: "/auth?x=1" continues with "&response_type=code",
  // while "/auth" continues with "?response_type=code".
  address += address.find('?') == std::string::npos ? '?' : '&';
  address += form_encode(params);
  return {std::move(address), *state_};
}

async::Task<Token> OAuth2Session::fetch_token(std::string token_endpoint,
                                              std::string authorization_response,
                                              std::string client_secret) {
  Params answer = query_params(authorization_response);
  if (auto error = param(answer, "error")) {
    // The error code and its description come from the authorisation
    // server; they carry no secret of ours.
    std::string text = "Authorisation was refused: " + *error;
    if (auto description = param(answer, "error_description")) text += " (" + *description + ")";
    throw UserError(text);
  }
  auto state = param(answer, "state");
  // The first test covers a session on which authorization_url() has not run.
  if (!state_ || !state || *state != *state_)
    throw UserError(
        "The authorisation response does not carry the state that this run issued; "
        "no token was requested. Please try again.");
  auto code = param(answer, "code");
  if (!code || code->empty()) throw UserError("The authorisation response carries no code.");

  Params form = {{"grant_type", "authorization_code"}, {"code", *code}};
  // RFC 6749 requires the same redirect_uri here as in the authorisation request.
  if (config_.redirect_uri) form.emplace_back("redirect_uri", *config_.redirect_uri);
  form.emplace_back("client_id", config_.client_id);
  form.emplace_back("client_secret", std::move(client_secret));
  // Assigned only once the request has succeeded; a throw leaves the previous token in place. The
  // token updater is not called here, so the caller has to store the returned token.
  token_ = co_await token_request(token_endpoint, form);
  co_return token_;
}

// A token without a numeric "expires_at" counts as unexpired. With "expires_at" 1000 and the
// margin of 30, the result is true from second 970 on.
bool OAuth2Session::expired() const {
  if (!token_.is_object()) return false;
  auto it = token_.find("expires_at");
  if (it == token_.end() || !it->is_number()) return false;
  return it->get<double>() - static_cast<double>(TOKEN_EXPIRY_MARGIN_SECONDS) <=
         static_cast<double>(now_seconds());
}

// Does not take refreshing_ itself; send() holds it around this call.
async::Task<void> OAuth2Session::refresh() {
  auto refresh_token = string_member(token_, "refresh_token");
  if (!refresh_token || refresh_token->empty())
    throw UserError(
        "The OAuth 2.0 access token has expired and there is no refresh token to renew it; "
        "delete the token file to authorise again.");
  log::get("kithsail.http")
      ->debug("Refreshing the OAuth 2.0 token at {}", config_.auto_refresh_url);
  Params form = {{"grant_type", "refresh_token"}, {"refresh_token", *refresh_token}};
  form.insert(form.end(), config_.refresh_params.begin(), config_.refresh_params.end());
  Token fresh = co_await token_request(config_.auto_refresh_url, form);
  // Filled in before the token is replaced, so that both the session and the updater get a token
  // that can be refreshed again.
  if (!string_member(fresh, "refresh_token")) fresh["refresh_token"] = *refresh_token;
  token_ = std::move(fresh);
  // Runs after token_ is replaced: if the updater throws, the session keeps the new token, but the
  // send() that was waiting fails.
  if (config_.token_updater) co_await config_.token_updater(token_);
}

async::Task<Response> OAuth2Session::send(Request request, const Settings& settings) {
  // The check outside the lock spares requests with a fresh token from queueing for it.
  if (expired()) {
    // Requests sent side by side share one refresh: the first renews the
    // token, the others find it fresh once they hold the lock.
    async::AsyncMutex::Guard guard = co_await refreshing_.lock();
    if (expired()) co_await refresh();
  }
  auto access_token = string_member(token_, "access_token");
  if (!access_token)
    throw UserError("There is no OAuth 2.0 access token to sign the request with.");
  // Replaces an Authorization field that the caller may have set.
  request.headers.set("Authorization", "Bearer " + *access_token);
  co_return co_await inner_.send(std::move(request), settings);
}

async::Task<Token> OAuth2Session::token_request(const std::string& endpoint, const Params& form) {
  Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = form_encode(form);

  Response response;
  try {
    // Goes through inner_ and not through send(), which would try to sign the token request and
    // refresh again. The caller's settings do not apply here.
    response = co_await inner_.send(std::move(request), Settings{});
  } catch (const NetworkError& e) {
    throw UserError("Could not reach the OAuth 2.0 token endpoint " + endpoint + ": " +
                    redact(e.text(), form));
  }

  Token token;
  try {
    token = Token::parse(response.body);
  } catch (const nlohmann::json::exception&) {
    // An unreadable body is not yet an error: a status of 400 or more is still reported by its
    // number, and any other answer fails below for lack of an access token.
    token = nullptr;
  }

  std::string failure;
  // Builds a text such as "400 Bad Request: invalid_grant (Token expired)", leaving out whatever
  // the answer does not supply.
  if (response.status >= 400) {
    failure = std::to_string(response.status);
    if (!response.reason.empty()) failure += " " + response.reason;
    if (auto error = string_member(token, "error")) {
      failure += ": " + *error;
      if (auto description = string_member(token, "error_description"))
        failure += " (" + *description + ")";
    }
  } else if (!string_member(token, "access_token")) {
    failure = "the answer holds no access token";
  }
  if (!failure.empty())
    throw UserError("The OAuth 2.0 token endpoint " + endpoint +
                    " refused the token request: " + redact(failure, form));

  // The token is surely an object here, since an access token was found in it. At second 1000 an
  // "expires_in" of 3600 gives 4600, so expired() turns true at 4570.
  if (auto seconds = lifetime(token)) token["expires_at"] = now_seconds() + *seconds;
  co_return token;
}

// Collects secrets from the form being sent and from the token still held, because an error text
// may echo either.
std::string OAuth2Session::redact(std::string text, const Params& form) const {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : form)
    if (name == "client_secret" || name == "code" || name == "refresh_token")
      secrets.push_back(value);
  for (const char* name : {"access_token", "refresh_token"})
    if (auto value = string_member(token_, name)) secrets.push_back(*value);
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;  // too short to tell apart from ordinary words
    // Resumes behind the three asterisks just written, so that replaced text is not searched
    // again.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace kithsail::http
