// The OAuth 2.0 client session against a scripted token endpoint and
// resource server on loopback: the authorisation address, the state check,
// the code exchange, bearer signing and refreshing, and error answers that
// never show a secret.
#include "http/oauth2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "async/connector.h"
#include "async/loop.h"
#include "support/http_server.h"
#include "support/user_error.h"
#include "util/exceptions.h"

namespace kithsail::http {
namespace {

using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;

// Given to fetch_token and, through refresh_params, to the refresh request, so both request bodies
// can be compared with one value and error texts can be searched for it.
constexpr const char* kSecret = "s3cr3t-client-secret";

// Whole seconds since the epoch, the unit the tests use for expires_at, so a token is made valid
// or expired by adding to or subtracting from this value.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Expected values are written decoded, for example with a plain space between two scopes. The
// first match wins, and the "<absent>" marker keeps a missing parameter apart from one that is
// present but empty.
std::string param_of(const std::string& url, const std::string& name) {
  for (const auto& [k, v] : query_params(url))
    if (k == name) return v;
  return "<absent>";
}

// Sessions are locals of the test bodies and borrow the pool, while their updater writes into
// `updated`, so the fixture has to outlive them.
class OAuth2Test : public ::testing::Test {
 protected:
  // A null token gives a session that still has to exchange a code; the refresh tests pass a token
  // with an expires_at of their choice. The refresh address is the same /token path that the
  // exchange tests use, so one route serves both.
  OAuth2Config config(Token token = nullptr) {
    OAuth2Config c;
    c.client_id = "client.apps.example";
    c.token = std::move(token);
    c.redirect_uri = "http://127.0.0.1:5555";
    c.scope = {"https://example.org/auth/calendar", "other"};
    c.auto_refresh_url = server.url("/token");
    c.refresh_params = {{"client_id", "client.apps.example"}, {"client_secret", kSecret}};
    // A coroutine lambda reads its captures from the closure object, and `t` is a reference, so
    // the stored function and the token must both stay alive until the returned task has finished.
    c.token_updater = [this](const Token& t) -> async::Task<void> {
      updated.push_back(t);
      co_return;
    };
    return c;
  }

  template <typename T>
  T run(async::Task<T> task) {
    return loop.run(std::move(task));
  }

  // Runs `task` and returns the UserError text it fails with.
  template <typename T>
  std::string failure(async::Task<T> task) {
    return testing::user_error_text(loop, std::move(task));
  }

  async::EventLoop loop;
  // Declared after `loop` because it is built from it: members are constructed in order of
  // declaration and destroyed in reverse, so the loop is still there when the pool goes.
  async::Connector pool{loop};
  HttpServer server;
  std::vector<Token> updated;
};

TEST_F(OAuth2Test, AuthorizationAddressCarriesTheParametersAndAFreshState) {
  OAuth2Session session(pool, config());
  auto [address, state] =
      session.authorization_url("https://accounts.example/o/auth",
                                {{"access_type", "offline"}, {"approval_prompt", "force"}});
  // The address has no query of its own, so the parameters start with "?", and response_type comes
  // first. The caller's extra parameters are expected at the very end, in the order given.
  EXPECT_THAT(address,
              ::testing::StartsWith("https://accounts.example/o/auth?response_type=code&"));
  EXPECT_EQ(param_of(address, "client_id"), "client.apps.example");
  EXPECT_EQ(param_of(address, "redirect_uri"), "http://127.0.0.1:5555");
  EXPECT_EQ(param_of(address, "scope"), "https://example.org/auth/calendar other");
  EXPECT_EQ(param_of(address, "state"), state);
  EXPECT_THAT(address, ::testing::EndsWith("&access_type=offline&approval_prompt=force"));
  // The allowed set has 64 characters, so 30 of them can hold up to 180 bits. None of them needs
  // percent-encoding, so the state reads the same in the address as in the returned value.
  EXPECT_GE(state.size(), 30u);
  EXPECT_EQ(
      state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  // An address that already has a query is extended with "&", since a second "?" would not start a
  // new parameter. The same session also has to issue a different state on its second call.
  auto second = session.authorization_url("https://accounts.example/o/auth?hl=en");
  EXPECT_NE(second.second, state);
  EXPECT_THAT(second.first, HasSubstr("/o/auth?hl=en&response_type=code"));
}

TEST_F(OAuth2Test, CodeExchangePostsTheGrantAndStoresTheExpiry) {
  server.route(
      "/token",
      HttpServer::Response(
          200,
          R"({"access_token":"at-1","expires_in":3600,"refresh_token":"rt-1","token_type":"Bearer"})",
          {{"Content-Type", "application/json"}}));
  OAuth2Session session(pool, config());
  // The state must be issued by this session before fetch_token is called, because the response
  // address is checked against it.
  auto [address, state] = session.authorization_url("https://accounts.example/auth");
  // The code is decoded and then encoded again: "4%2Fabc+d" in the address means "4/abc d", and it
  // is posted as "4%2Fabc%20d".
  Token token = run(session.fetch_token(
      server.url("/token"), "https://127.0.0.1:5555/?state=" + state + "&code=4%2Fabc+d", kSecret));
  EXPECT_EQ(token["access_token"], "at-1");
  EXPECT_EQ(token["refresh_token"], "rt-1");
  // The answer holds only the relative expires_in, so expires_at is computed from the clock. The
  // tolerance of 5 seconds covers the time that passes between the exchange and this line.
  EXPECT_NEAR(token["expires_at"].get<double>(), now() + 3600, 5);
  EXPECT_EQ(session.token(), token);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Compares the whole body, which fixes the order of the fields as well as their encoding: in
  // redirect_uri ":" becomes %3A and "/" becomes %2F, while the dots stay.
  EXPECT_EQ(
      requests[0].body,
      "grant_type=authorization_code&code=4%2Fabc%20d&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555"
      "&client_id=client.apps.example&client_secret=" +
          std::string(kSecret));
}

TEST_F(OAuth2Test, AnAuthorisationResponseThatDoesNotMatchIsRefusedWithoutARequest) {
  struct Case {
    std::string response;  // "{state}" stands for the issued state
    std::string message;
  };
  // The third and fourth responses carry the correct state, so they get past the state check and
  // show the later ones: an error from the server, then a missing code.
  const std::vector<Case> cases = {
      {"https://127.0.0.1:5555/?code=abc&state=forged", "does not carry the state"},
      {"https://127.0.0.1:5555/?code=abc", "does not carry the state"},
      {"https://127.0.0.1:5555/?error=access_denied&state={state}", "access_denied"},
      {"https://127.0.0.1:5555/?state={state}", "carries no code"},
  };
  for (const auto& c : cases) {
    // A new session per case has its own state and no token, so no case can profit from the one
    // before.
    OAuth2Session session(pool, config());
    std::string state = session.authorization_url("https://accounts.example/auth").second;
    std::string response = c.response;
    // 7 is the length of "{state}". The state is known only at run time, so the table holds this
    // mark instead.
    if (auto at = response.find("{state}"); at != std::string::npos) response.replace(at, 7, state);
    EXPECT_THAT(failure(session.fetch_token(server.url("/token"), response, kSecret)),
                HasSubstr(c.message))
        << c.response;
    EXPECT_TRUE(session.token().is_null());
  }
  // The server is shared by the four cases, so an empty list here proves that none of them reached
  // the token endpoint.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OAuth2Test, TokenEndpointFailuresNameTheEndpointAndNoSecret) {
  struct Case {
    HttpServer::Response answer;
    std::string message;
  };
  // The first answer repeats the client secret in its description, and the expected text has "***"
  // in its place. The second and third have status 200 and must fail all the same, since neither a
  // JSON object without access_token nor an HTML page yields a token.
  const std::vector<Case> cases = {
      {HttpServer::Response(
           400, R"({"error":"invalid_client","error_description":"bad s3cr3t-client-secret"})"),
       "400 Bad Request: invalid_client (bad ***)"},
      {HttpServer::Response(200, R"({"token_type":"Bearer"})"), "holds no access token"},
      {HttpServer::Response(200, "<html>not json</html>"), "holds no access token"},
      {HttpServer::Response(500, "oops"), "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    server.route("/token", c.answer);
    OAuth2Session session(pool, config());
    std::string state = session.authorization_url("https://accounts.example/auth").second;
    std::string text = failure(session.fetch_token(
        server.url("/token"), "https://127.0.0.1:5555/?code=the-code&state=" + state, kSecret));
    // The text has to name the endpoint while leaving out the secret and the authorisation code,
    // both of which were part of the request.
    EXPECT_THAT(text, HasSubstr(server.url("/token")));
    EXPECT_THAT(text, HasSubstr(c.message));
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
    EXPECT_THAT(text, Not(HasSubstr("the-code")));
  }
}

TEST_F(OAuth2Test, AnUnreachableTokenEndpointIsAUserError) {
  std::string dead;
  {
    // The inner scope destroys this server before its address is used, so `dead` names a port on
    // which it no longer listens.
    HttpServer gone;
    dead = gone.url("/token");
  }
  OAuth2Session session(pool, config());
  std::string state = session.authorization_url("https://accounts.example/auth").second;
  EXPECT_THAT(failure(session.fetch_token(dead, "https://127.0.0.1:5555/?code=c0de&state=" + state,
                                          kSecret)),
              HasSubstr("Could not reach the OAuth 2.0 token endpoint " + dead));
}

TEST_F(OAuth2Test, AValidTokenSignsTheRequestWithoutRefreshing) {
  server.route("/dav/", HttpServer::Response(207, "<multistatus/>"));
  OAuth2Session session(
      pool,
      config({{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_at", now() + 3600}}));
  Request request{"PROPFIND", server.url("/dav/"), {{"Depth", "0"}}, std::nullopt};
  Response response = run(session.send(std::move(request), Settings{}));
  EXPECT_EQ(response.status, 207);
  auto requests = server.requests();
  // Exactly one request means that the token endpoint was not visited; the empty `updated` below
  // confirms that no new token was reported.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer at-1");
  EXPECT_TRUE(updated.empty());
}

TEST_F(OAuth2Test, AnExpiredTokenIsRefreshedFirstKeepingTheRefreshToken) {
  // The answer holds no refresh_token, so the session has to carry "rt-1" over into the new token,
  // or the next refresh would have nothing to send.
  server.route("/token",
               HttpServer::Response(
                   200, R"({"access_token":"at-2","expires_in":3599,"token_type":"Bearer"})"));
  server.route("/dav/", HttpServer::Response(200, "ok"));
  OAuth2Session session(
      pool,
      config({{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_at", now() - 10}}));
  // Asserted first because the rest makes sense only if send starts from an expired token:
  // expires_at lies 10 seconds in the past.
  ASSERT_TRUE(session.expired());
  run(session.send(Request{"GET", server.url("/dav/"), {}, std::nullopt}, Settings{}));

  auto requests = server.requests();
  // The order matters: the refresh goes out first, and the resource request follows with the new
  // "at-2" instead of the expired "at-1".
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/token");
  // The refresh_params follow the grant fields in their configured order.
  EXPECT_EQ(requests[0].body,
            "grant_type=refresh_token&refresh_token=rt-1&client_id=client.apps.example"
            "&client_secret=" +
                std::string(kSecret));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer at-2");
  // The updater runs once and receives the merged token, the new access token together with the
  // old refresh token, so a caller can store it as it is.
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["access_token"], "at-2");
  EXPECT_EQ(updated[0]["refresh_token"], "rt-1");
  EXPECT_FALSE(session.expired());
}

TEST_F(OAuth2Test, AnExpiredTokenWithoutRefreshTokenOrARefusedRefreshFails) {
  // Without a refresh token the session fails before it sends anything.
  OAuth2Session without(pool, config({{"access_token", "at-1"}, {"expires_at", now() - 10}}));
  EXPECT_THAT(
      failure(without.send(Request{"GET", server.url("/dav/"), {}, std::nullopt}, Settings{})),
      HasSubstr("no refresh token"));

  server.route("/token", HttpServer::Response(400, R"({"error":"invalid_grant"})"));
  OAuth2Session revoked(pool, config({{"access_token", "at-1"},
                                      {"refresh_token", "rt-secret-1"},
                                      {"expires_at", now() - 10}}));
  std::string text =
      failure(revoked.send(Request{"GET", server.url("/dav/"), {}, std::nullopt}, Settings{}));
  EXPECT_THAT(text, HasSubstr("invalid_grant"));
  EXPECT_THAT(text, Not(HasSubstr("rt-secret-1")));
  // Covers both sessions: neither sent the resource request with its expired token, and the only
  // traffic is the refused refresh.
  for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/token");
  EXPECT_TRUE(updated.empty());
}

}  // namespace
}  // namespace kithsail::http
