// The OAuth 2.0 client session (RFC 6749) of the Google storages: it builds
// the authorisation address for the user's browser, exchanges the returned
// code for a token, signs every request with the bearer token and refreshes
// an expired token first, handing the new one to a token updater.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/mutex.h"
#include "async/task.h"
#include "http/request.h"

namespace kithsail::http {

// The token map: the token endpoint's JSON answer (access_token,
// token_type, expires_in, refresh_token, scope, ...) plus "expires_at", the
// expiry in seconds since the epoch. Null before the authorisation flow.
using Token = nlohmann::ordered_json;

// Query parameters in order.
using Params = std::vector<std::pair<std::string, std::string>>;

struct OAuth2Config {
  std::string client_id;
  Token token;                              // null until obtained
  std::optional<std::string> redirect_uri;  // the loopback address of the flow
  std::vector<std::string> scope;
  std::string auto_refresh_url;  // the token endpoint used for refreshing
  Params refresh_params;         // sent with every refresh (client_id, client_secret)
  // Receives every refreshed token before the request that needed it is
  // sent. Optional.
  std::function<async::Task<void>(const Token&)> token_updater;
};

// Seconds before "expires_at" from which a token counts as expired, so that
// a token does not run out while a request is on its way.
inline constexpr std::int64_t TOKEN_EXPIRY_MARGIN_SECONDS = 30;

class OAuth2Session : public Client {
 public:
  // `pool` must outlive the session; the session never closes it. Token
  // requests go through the same pool.
  OAuth2Session(async::Connector& pool, OAuth2Config config);

  // The address for the user's browser: `endpoint` with response_type=code,
  // client_id, redirect_uri, scope (space-joined), a fresh random state and
  // then `extra` as query parameters; and that state. The session remembers
  // the state for fetch_token().
  std::pair<std::string, std::string> authorization_url(std::string_view endpoint,
                                                        const Params& extra = {});

  // Exchanges the code of `authorization_response` (the redirect address the
  // browser was sent to) at `token_endpoint` and returns the new token, which
  // the session then holds. UserError, before anything is sent, when the
  // response carries an `error` parameter, no code, or a state other than
  // the one authorization_url() issued (or none). Token endpoint failures:
  // see token_request().
  async::Task<Token> fetch_token(std::string token_endpoint, std::string authorization_response,
                                 std::string client_secret);

  // Signs `request` with "Authorization: Bearer {access_token}", refreshing
  // an expired token first (see refresh()), then sends it over the pool.
  // UserError when the session holds no access token.
  async::Task<Response> send(Request request, const Settings& settings) override;

  // True when the token has an "expires_at" that is less than
  // TOKEN_EXPIRY_MARGIN_SECONDS away or past.
  bool expired() const;
  // Renews the token at the refresh address with its refresh token and the
  // refresh parameters; an answer without a refresh token keeps the old one.
  // The token updater receives the new token. UserError when the token has
  // no refresh token.
  async::Task<void> refresh();

  const Token& token() const { return token_; }

 private:
  // POSTs `form` (application/x-www-form-urlencoded) to `endpoint` and
  // returns its JSON answer with "expires_at" added. UserError naming the
  // endpoint when it cannot be reached, answers with a status of 400 or
  // more, or answers without an access token; the text never holds a
  // secret, a code or a token.
  async::Task<Token> token_request(const std::string& endpoint, const Params& form);
  // `text` with every secret this session knows replaced by "***".
  std::string redact(std::string text, const Params& form) const;

  PoolClient inner_;
  OAuth2Config config_;
  Token token_;
  std::optional<std::string> state_;
  async::AsyncMutex refreshing_;  // held while send() refreshes the token
};

// "a=1&b=x%20y": form encoding of `params`, every byte outside letters,
// digits and "_.-~" percent-encoded.
std::string form_encode(const Params& params);

// The query parameters of `url` (after "?", before "#"), decoded ("+" is a
// blank); a name without "=" gets an empty value.
Params query_params(std::string_view url);

}  // namespace kithsail::http
