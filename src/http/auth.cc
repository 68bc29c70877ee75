/*
 * Produces the Authorization header values for HTTP Basic and Digest. prepare_auth picks the
 * method from the configuration. Basic needs only the credentials, while Digest has nothing to
 * send until handle_401 has stored a server's challenge, from which get_auth_header then computes
 * each answer. Challenge, last nonce and use count live in a state shared by all Digest objects
 * with the same username and password, so a new object can answer a challenge an earlier one
 * received.
 */
#include "http/auth.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <typeinfo>
#include <utility>

#include "http/url.h"
#include "util/exceptions.h"
#include "util/digest.h"
#include "util/random.h"
#include "util/version.h"

namespace kithsail::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quoted-string of RFC 7230: backslash before quote and backslash.
std::string quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Parses the auth parameters of a challenge: comma-separated name=value
// pairs, values possibly quoted (quotes removed, escapes resolved), names in
// lower case; a name without "=" has no value.
std::map<std::string, std::optional<std::string>> parse_auth_params(std::string_view text) {
  std::map<std::string, std::optional<std::string>> params;
  std::size_t i = 0;
  auto skip = [&](std::string_view chars) {
    while (i < text.size() && chars.find(text[i]) != std::string_view::npos) ++i;
  };
  // Each round reads one parameter: `realm="a, b", stale, nonce=x` gives realm "a, b", stale
  // without a value and nonce "x". A repeated name keeps its last value.
  while (true) {
    skip(" \t,");
    if (i >= text.size()) break;
    std::size_t start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ',') ++i;
    std::string name = lower(trim_blanks(text.substr(start, i - start)));
    if (i >= text.size() || text[i] == ',') {
      if (!name.empty()) params[name] = std::nullopt;
      continue;
    }
    ++i;  // '='
    skip(" \t");
    std::string value;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // The escaped character is taken as it is, so an escaped quote does not end the value. A
        // backslash at the very end of the text is kept.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      // Without a closing quote this leaves i one past the end, which the comparisons with
      // text.size() allow for. Whatever stands between the quote and the next comma is dropped.
      ++i;  // closing quote
      while (i < text.size() && text[i] != ',') ++i;
    } else {
      std::size_t vstart = i;
      while (i < text.size() && text[i] != ',') ++i;
      value = std::string(trim_blanks(text.substr(vstart, i - vstart)));
    }
    if (!name.empty()) params[name] = std::move(value);
  }
  return params;
}

// Gives "" both for a missing parameter and for one without a value; callers that must notice
// absence ask the map itself.
std::string param(const std::map<std::string, std::optional<std::string>>& challenge,
                  const std::string& name) {
  auto it = challenge.find(name);
  return it == challenge.end() ? std::string() : it->second.value_or("");
}

// With `session` set, the nonce and the client nonce are hashed into the credentials' digest as
// well.
struct DigestAlgorithm {
  const char* name;  // as OpenSSL knows it
  bool session;
};

// The hash of a challenge's algorithm token; UserError for one this program
// cannot answer, so that no wrong credentials are sent.
DigestAlgorithm digest_algorithm(const std::string& token) {
  std::string name = lower(token);
  // A challenge that names no algorithm arrives here as an empty token and means MD5.
  if (name.empty() || name == "md5") return {"MD5", false};
  if (name == "md5-sess") return {"MD5", true};
  if (name == "sha-256") return {"SHA256", false};
  if (name == "sha-256-sess") return {"SHA256", true};
  throw UserError("The server asks for the Digest algorithm " + token +
                  ", which kithsail does not support (supported: MD5, MD5-sess, SHA-256, "
                  "SHA-256-sess).");
}

// Whether the challenge's qop list offers "auth"; UserError when it offers
// only other protections (auth-int), which this program does not compute.
bool offers_qop_auth(const std::map<std::string, std::optional<std::string>>& challenge) {
  auto it = challenge.find("qop");
  // Without a qop value the answer takes the older form, which has no use count.
  if (it == challenge.end() || !it->second) return false;
  std::string_view rest = *it->second;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Whole items are compared: in "auth-int, auth" the first does not match, the second does once
    // its blank is trimmed.
    if (lower(trim_blanks(rest.substr(0, comma))) == "auth") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  throw UserError("The server offers only the Digest protection qop=" + *it->second +
                  ", which kithsail does not support (supported: auth).");
}

using DigestKey = std::pair<std::string, std::string>;

// The process-wide digest states, one per credential pair, never removed.
std::map<DigestKey, std::shared_ptr<DigestState>>& auth_helpers() {
  // Allocated once and never destroyed, so it stays usable even while other static objects are
  // being torn down at exit.
  static auto* helpers = new std::map<DigestKey, std::shared_ptr<DigestState>>;
  return *helpers;
}

}  // namespace

bool AuthMethod::operator==(const AuthMethod& other) const {
  // The type is compared too, so Basic and Digest with the same credentials are different methods.
  return typeid(*this) == typeid(other) && username == other.username && password == other.password;
}

std::string BasicAuthMethod::get_auth_header(std::string_view, std::string_view) {
  std::string credentials = username + ":" + password;
  // Base64 takes four characters per started group of three bytes, plus the zero EVP_EncodeBlock
  // appends: 10 bytes of credentials need 4 * 4 + 1 = 17, and the resize to n = 16 cuts the zero
  // off.
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(credentials.data()),
                          static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

DigestAuthMethod::DigestAuthMethod(std::string username, std::string password)
    : AuthMethod(std::move(username), std::move(password)) {
  // The parameters have been moved from, so the key is built from the members. Indexing creates an
  // empty pointer on first use, which the next line fills.
  auto& state = auth_helpers()[{this->username, this->password}];
  if (!state) state = std::make_shared<DigestState>();
  state_ = state;
}

void DigestAuthMethod::handle_401(const Response& response) {
  std::string header = response.headers.get("WWW-Authenticate").value_or("");
  // Folding keeps the length, so a position found in the copy is valid in the original, whose
  // values must keep their case for hashing.
  std::string folded = lower(header);
  if (folded.find("digest") == std::string::npos) return;
  auto at = folded.find("digest ");
  if (at != std::string::npos) header.erase(at, 7);
  state_->challenge = parse_auth_params(header);
}

std::string DigestAuthMethod::get_auth_header(std::string_view method, std::string_view url) {
  const auto& challenge = state_->challenge;
  if (challenge.empty()) return "";

  std::string algorithm_token = param(challenge, "algorithm");
  // This and the qop check may throw, and they run before the count is touched, so a refused
  // challenge uses up no number.
  DigestAlgorithm algorithm = digest_algorithm(algorithm_token);
  bool qop = offers_qop_auth(challenge);
  std::string realm = param(challenge, "realm");
  std::string nonce = param(challenge, "nonce");
  std::string uri = target_of(url);

  // The count belongs to one nonce: a new one starts again at 00000001, and the tenth use sends
  // 0000000a.
  if (nonce != state_->last_nonce) {
    state_->last_nonce = nonce;
    state_->nonce_count = 0;
  }
  ++state_->nonce_count;
  std::string nc = fmt::format("{:08x}", state_->nonce_count);
  std::string cnonce = random_hex(16);

  auto H = [&](std::string_view data) { return hex_digest(algorithm.name, data); };
  std::string ha1 = H(username + ":" + realm + ":" + password);
  if (algorithm.session) ha1 = H(ha1 + ":" + nonce + ":" + cnonce);
  // The same uri is hashed here and sent in the header, since the server checks the hash against
  // it.
  std::string ha2 = H(std::string(method) + ":" + uri);
  std::string response = qop ? H(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                             : H(ha1 + ":" + nonce + ":" + ha2);

  std::string header = "Digest username=" + quote(username) + ", realm=" + quote(realm) +
                       ", nonce=" + quote(nonce) + ", uri=" + quote(uri) +
                       ", response=" + quote(response);
  if (challenge.count("opaque")) header += ", opaque=" + quote(param(challenge, "opaque"));
  if (challenge.count("algorithm")) header += ", algorithm=" + algorithm_token;
  // The client nonce is sent whenever it entered a hash, as the server cannot repeat the
  // computation without it; the count goes only with qop.
  if (qop)
    header += ", qop=auth, nc=" + nc + ", cnonce=" + quote(cnonce);
  else if (algorithm.session)
    header += ", cnonce=" + quote(cnonce);
  return header;
}

std::shared_ptr<AuthMethod> prepare_auth(const nlohmann::ordered_json& auth,
                                         const std::string& username, const std::string& password) {
  std::string name;
  if (auth.is_string())
    name = auth.get<std::string>();
  else if (!auth.is_null())
    name = auth.dump();

  // Credentials count only when both parts are non-empty. With them, a null `auth` selects Basic.
  if (!username.empty() && !password.empty()) {
    if (auth.is_null() || name == "basic")
      return std::make_shared<BasicAuthMethod>(username, password);
    if (name == "digest") return std::make_shared<DigestAuthMethod>(username, password);
    if (name == "guess")
      throw UserError(
          std::string("'Guess' authentication is not supported in this version of kithsail. \n"
                      "Please explicitly specify either 'basic' or 'digest' auth instead. \n"
                      "See the following issue for more information: ") +
          BUGTRACKER_HOME + "/guess-auth");
    throw UserError("Unknown authentication method: " + name);
  }
  // A method named without full credentials is an error; with no method named, a lone username or
  // password is ignored and the result is null.
  if (!name.empty())
    throw UserError("You need to specify username and password for " + name + " authentication.");
  return nullptr;
}

}  // namespace kithsail::http
