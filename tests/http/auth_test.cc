/*
 * Checks how an authentication method is chosen from configuration, what Basic and Digest put into
 * the Authorization header, and when two methods are equal. No network is involved: the Digest
 * test hands a constructed response to handle_401 and then reads the parsed challenge and the next
 * header. That order matters, because the header stays empty until a challenge has been stored.
 */
#include "http/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "http/request.h"
#include "util/exceptions.h"

namespace kithsail::http {
namespace {

using json = nlohmann::ordered_json;

struct PrepareCase {
  json auth;
  std::string username, password;
  std::string expected;  // class name of the result, "null", or the UserError text
};

TEST(PrepareAuthTest, ChoosesTheMethodOrExplains) {
  const std::string guess =
      "'Guess' authentication is not supported in this version of kithsail. \n"
      "Please explicitly specify either 'basic' or 'digest' auth instead. \n"
      "See the following issue for more information: "
      "https://kithsail.example.org/issues/guess-auth";
  // An empty method name behaves like null: with user "u" and no password both give no method,
  // whereas an explicit "basic" or "digest" with a credential missing is an error.
  for (const PrepareCase& c : std::vector<PrepareCase>{
           {nullptr, "u", "p", "basic"},
           {"basic", "u", "p", "basic"},
           {"digest", "u", "p", "digest"},
           {"guess", "u", "p", guess},
           {"ntlm", "u", "p", "Unknown authentication method: ntlm"},
           {"digest", "u", "",
            "You need to specify username and password for digest authentication."},
           {"basic", "", "p",
            "You need to specify username and password for basic authentication."},
           {nullptr, "u", "", "null"},
           {nullptr, "", "", "null"},
           {"", "u", "", "null"},
       }) {
    std::string got;
    try {
      auto method = prepare_auth(c.auth, c.username, c.password);
      // A method that is not Digest counts as "basic", so a further class would need its own
      // branch here.
      if (!method)
        got = "null";
      else
        got = dynamic_cast<DigestAuthMethod*>(method.get()) ? "digest" : "basic";
    } catch (const UserError& e) {
      got = e.text();
    }
    EXPECT_EQ(got, c.expected) << c.auth.dump() << " " << c.username << ":" << c.password;
  }
}

TEST(BasicAuthTest, EncodesUserAndPasswordInBase64) {
  BasicAuthMethod method("Aladdin", "open sesame");
  EXPECT_EQ(method.get_auth_header("GET", "http://h/"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // Non-ASCII credentials are encoded from their UTF-8 bytes: "jü" is 6A C3 BC, which gives
  // "asO8".
  BasicAuthMethod unicode("jürgen", "pä");
  EXPECT_EQ(unicode.get_auth_header("GET", "http://h/"), "Basic asO8cmdlbjpww6Q=");
}

TEST(AuthMethodTest, EqualityNeedsTheSameClassAndCredentials) {
  BasicAuthMethod a("u", "p"), b("u", "p"), other_password("u", "q");
  DigestAuthMethod digest("u", "p");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == other_password);
  EXPECT_FALSE(a == digest);
  // Tested in both orders, so that a class check on one operand alone does not pass.
  EXPECT_FALSE(digest == a);
}

TEST(DigestAuthTest, ParsesTheChallengeIntoTheSharedState) {
  DigestAuthMethod first("parse-user", "pw");
  // Needs credentials for which no earlier test in the process stored a challenge, as the state
  // outlives a single method object.
  EXPECT_EQ(first.get_auth_header("GET", "http://h/"), "");
  Response response;
  response.headers.add("WWW-Authenticate",
                       "DIGEST realm=\"a, \\\"b\\\"\", nonce=abc , stale, qop=\"auth,auth-int\"");
  first.handle_401(response);

  // This object has handled no 401 itself; what it sees came through the first one.
  DigestAuthMethod second("parse-user", "pw");
  const auto& challenge = second.state().challenge;
  EXPECT_EQ(challenge.at("realm"), "a, \"b\"");
  EXPECT_EQ(challenge.at("nonce"), "abc");
  EXPECT_EQ(challenge.at("qop"), "auth,auth-int");
  EXPECT_EQ(challenge.at("stale"), std::nullopt);
  EXPECT_EQ(&first.state(), &second.state());

  // A challenge of another scheme changes nothing.
  Response basic;
  basic.headers.add("WWW-Authenticate", "Basic realm=\"x\"");
  second.handle_401(basic);
  EXPECT_EQ(first.state().challenge.at("nonce"), "abc");

  std::string header = second.get_auth_header("REPORT", "http://h/dav/cal/?a=b");
  EXPECT_EQ(header.rfind("Digest username=\"parse-user\", realm=\"a, \\\"b\\\"\", nonce=\"abc\", "
                         "uri=\"/dav/cal/?a=b\", response=\"",
                         0),
            0u)
      << header;
  // One qop is picked from the offered list, and the count starts at 1 because the earlier empty
  // header used no nonce.
  EXPECT_NE(header.find(", qop=auth, nc=00000001, cnonce=\""), std::string::npos) << header;
}

}  // namespace
}  // namespace kithsail::http
