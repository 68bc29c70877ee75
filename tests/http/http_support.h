// Helpers shared by the HTTP layer's tests: an event loop with its own
// connection pool that runs one request() to its end, and a server-side
// check of Digest credentials computed independently of the client.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "async/connector.h"
#include "async/loop.h"
#include "http/request.h"

namespace kithsail::testing {

class Net {
 public:
  // Runs request() on the pool; its failure is rethrown.
  http::Response send(http::Request request, const http::Settings& settings = {}) {
    return loop_.run(http::request(client_, std::move(request), settings));
  }
  http::Response get(const std::string& url, const http::Settings& settings = {}) {
    return send(http::Request{"GET", url, {}, std::nullopt}, settings);
  }
  async::Connector& pool() { return pool_; }
  async::EventLoop& loop() { return loop_; }

 private:
  async::EventLoop loop_;
  async::Connector pool_{loop_};
  http::PoolClient client_{pool_};
};

// The auth parameters of an Authorization or WWW-Authenticate value (after
// its scheme word), quotes removed.
inline std::map<std::string, std::string> auth_params(const std::string& value) {
  std::map<std::string, std::string> out;
  static const std::regex param(R"re(([A-Za-z0-9_-]+)=(?:"((?:[^"\\]|\\.)*)"|([^,\s]*)))re");
  for (std::sregex_iterator it(value.begin(), value.end(), param), end; it != end; ++it)
    out[(*it)[1]] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
  return out;
}

inline std::string hex_digest(const std::string& algorithm, const std::string& data) {
  const EVP_MD* md = algorithm.rfind("SHA-256", 0) == 0 ? EVP_sha256() : EVP_md5();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char HEX[] = "0123456789abcdef";
    hex += HEX[out[i] >> 4];
    hex += HEX[out[i] & 0xF];
  }
  return hex;
}

// Whether `authorization` holds correct RFC 7616 Digest credentials of
// (user, password) for `method` on `target` under a challenge with this
// realm, nonce and algorithm ("" for none, meaning MD5).
inline bool digest_valid(const std::string& authorization, const std::string& method,
                         const std::string& target, const std::string& user,
                         const std::string& password, const std::string& realm,
                         const std::string& nonce, const std::string& algorithm) {
  if (authorization.rfind("Digest ", 0) != 0) return false;
  auto p = auth_params(authorization.substr(7));
  std::string alg = algorithm.empty() ? "MD5" : algorithm;
  bool session = alg.size() > 5 && alg.substr(alg.size() - 5) == "-sess";
  if (p["username"] != user || p["realm"] != realm || p["nonce"] != nonce || p["uri"] != target)
    return false;
  if (!algorithm.empty() && p["algorithm"] != algorithm) return false;
  std::string ha1 = hex_digest(alg, user + ":" + realm + ":" + password);
  if (session) ha1 = hex_digest(alg, ha1 + ":" + nonce + ":" + p["cnonce"]);
  std::string ha2 = hex_digest(alg, method + ":" + target);
  std::string expected = p.count("qop")
                             ? hex_digest(alg, ha1 + ":" + nonce + ":" + p["nc"] + ":" +
                                                   p["cnonce"] + ":" + p["qop"] + ":" + ha2)
                             : hex_digest(alg, ha1 + ":" + nonce + ":" + ha2);
  return p["response"] == expected;
}

}  // namespace kithsail::testing
