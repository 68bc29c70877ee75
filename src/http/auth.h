// Authentication of HTTP requests: Basic, and Digest per RFC 7616 with one
// digest state per (user name, password) pair shared by the whole run, so
// the first 401 of any request teaches every later request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/message.h"

namespace kithsail::http {

class AuthMethod {
 public:
  AuthMethod(std::string username, std::string password)
      : username(std::move(username)), password(std::move(password)) {}
  virtual ~AuthMethod() = default;

  // Learns from a 401 answer.
  virtual void handle_401(const Response& response) = 0;
  // The Authorization header value for one request of `method` to `url`.
  virtual std::string get_auth_header(std::string_view method, std::string_view url) = 0;

  // Same class, equal user names and passwords.
  bool operator==(const AuthMethod& other) const;

  const std::string username;
  const std::string password;
};

// "Basic " + Base64(username ":" password); handle_401 does nothing.
class BasicAuthMethod : public AuthMethod {
 public:
  using AuthMethod::AuthMethod;
  void handle_401(const Response&) override {}
  std::string get_auth_header(std::string_view method, std::string_view url) override;
};

// The digest state of one credential pair: the last challenge, the last
// nonce used and how many headers were computed with it.
struct DigestState {
  std::map<std::string, std::optional<std::string>> challenge;
  std::string last_nonce;
  unsigned nonce_count = 0;
};

class DigestAuthMethod : public AuthMethod {
 public:
  // Shares the process-wide state of (username, password), creating it.
  DigestAuthMethod(std::string username, std::string password);
  // Reads the first WWW-Authenticate header; a Digest challenge replaces
  // the stored one.
  void handle_401(const Response& response) override;
  // "" while no challenge is stored; otherwise "Digest username=...,
  // realm=..., nonce=..., uri=..., response=...[, opaque=...][,
  // algorithm=...][, qop=auth, nc=..., cnonce=...]" for the request target
  // (path and query of `url`). MD5 by default; SHA-256 and the -sess forms.
  std::string get_auth_header(std::string_view method, std::string_view url) override;

  const DigestState& state() const { return *state_; }

 private:
  std::shared_ptr<DigestState> state_;
};

// Builds the auth method of a storage's `auth`, `username` and `password`
// values (JSON: a string or null/absent). Null when no authentication.
// UserErrors: "'Guess' authentication is not supported ...", "Unknown
// authentication method: {auth}", "You need to specify username and
// password for {auth} authentication."
std::shared_ptr<AuthMethod> prepare_auth(const nlohmann::ordered_json& auth,
                                         const std::string& username,
                                         const std::string& password);

}  // namespace kithsail::http
