// The HTTP request layer: every request that a remote storage sends goes
// through request(), which adds authentication, applies the TLS settings,
// logs at debug level (never a credential) and turns error statuses into the
// program's error types. Below it, a Client sends one request over the
// command's connection pool and follows redirects; nothing above this layer
// touches curl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task.h"
#include "http/auth.h"
#include "http/message.h"
#include "http/tls.h"
#include "util/exceptions.h"

namespace kithsail::async {
class Connector;
}

namespace kithsail::http {

// "kithsail/0.20.0": the default User-Agent of the DAV and HTTP storages.
extern const std::string USERAGENT;

// A final status of 400 or more that is not mapped to PreconditionFailed or
// NotFoundError. Not an Error: the reporter shows it as an unknown failure.
// Text: "{status} {reason} for url {url}" (e.g. "500 Internal Server Error
// for url http://h/dav/"). The answer's body (its first MAX_ERROR_BODY
// bytes) and Content-Type stay with it, for callers that look for the
// server's own reason in it.
class HttpStatusError : public virtual Exception {
 public:
  HttpStatusError(long status, std::string reason, std::string url, std::string body = {},
                  std::string content_type = {});
  KITHSAIL_KIND(HttpStatusError)
  long status() const { return status_; }
  // 401: the server refuses the credentials (or wants some).
  bool credentials_refused() const { return status_ == 401; }
  const std::string& reason() const { return reason_; }
  const std::string& url() const { return url_; }
  const std::string& body() const { return body_; }
  const std::string& content_type() const { return content_type_; }

 private:
  long status_;
  std::string reason_;
  std::string url_;
  std::string body_;
  std::string content_type_;
};

// How much of an error answer's body an HttpStatusError keeps.
inline constexpr std::size_t MAX_ERROR_BODY = 64 * 1024;

// The first line of human-readable text in an answer's body, for messages:
// for a plain-text body its first non-blank line, for an HTML body the
// first non-blank line of its text without markup (a <title> first);
// blanks around it removed and cut to at most `limit` characters with
// "..." at the cut. "" for other media types and for a body without text.
std::string readable_first_line(std::string_view body, std::string_view content_type,
                                std::size_t limit = 200);

// A transfer that failed below HTTP (name resolution, refused connection,
// TLS, certificate pin mismatch, a stalled server). Text: curl's message
// followed by " (url {url})"; never a credential. `transient` marks a
// failure of the connection itself (refused, reset, no answer, an answer
// cut short, TLS broken mid-way), which trying again may cure.
class NetworkError : public virtual Exception {
 public:
  NetworkError(std::string text, std::string url, bool transient = false);
  KITHSAIL_KIND(NetworkError)
  const std::string& url() const { return url_; }
  bool transient() const { return transient_; }

 private:
  std::string url_;
  bool transient_;
};

// An answer that the network cut short: fewer bytes than announced, or an
// XML document that ends before it closes (Request::xml_root). Text:
// "The answer from {url} was cut short ({n} bytes): the connection broke
// before it was complete." Transient.
class TruncatedAnswer : public NetworkError {
 public:
  TruncatedAnswer(const std::string& url, std::size_t received);
  KITHSAIL_KIND(TruncatedAnswer)
};

// How many times a request safe to repeat is tried again at most, and the
// seconds a transfer may stall, unless the settings say otherwise (tests
// and measurements set them from the environment's test settings).
inline constexpr int DEFAULT_RETRY_LIMIT = 2;
inline constexpr long DEFAULT_STALL_TIMEOUT = 300;

// The transport settings that a DAV session or HTTP storage builds once and
// passes with every request.
struct Settings {
  ClientCert cert;                      // client certificate, or none
  std::shared_ptr<AuthMethod> auth;     // null: no authentication
  std::optional<TlsSetting> ssl;        // none: system trust store, host names checked
  std::optional<bool> latin1_fallback;  // set (false) only by the HTTP subscription
  // When set, request() adds one for every request it sends (a repetition
  // after 401 included); it must outlive every request with these settings.
  std::uint64_t* request_count = nullptr;
  // The same for every time request() tries a request again after a
  // failure of the network (http/retry.h).
  std::uint64_t* retry_count = nullptr;
  // Logs the "Trying ... again" lines at debug level instead of info: for
  // a caller that already reported its collection failing.
  bool quiet_retries = false;
  // How often a request safe to repeat is tried again at most.
  int retries = DEFAULT_RETRY_LIMIT;
  // Seconds during which fewer than MIN_TRANSFER_RATE bytes a second move
  // after which a transfer fails with NetworkError ("... stalled ..."). Not
  // a total-time limit.
  long stall_timeout = DEFAULT_STALL_TIMEOUT;
};

// One way of sending a request: the plain client over the connection pool,
// or the OAuth client session that signs and refreshes (Google).
class Client {
 public:
  virtual ~Client() = default;
  // Sends `request` and returns the final response after following
  // redirects (301, 302, 303, 307, 308; each repeated with the same method,
  // headers and body, the Authorization header dropped when the host
  // changes; at most MAX_REDIRECTS). Fails with NetworkError; statuses are
  // not mapped here.
  virtual async::Task<Response> send(Request request, const Settings& settings) = 0;
};

inline constexpr int MAX_REDIRECTS = 10;

// The largest answer body, after decoding (gzip and the like), that a
// transfer keeps: 256 MiB, far above any calendar, address book or DAV
// answer, and a bound on what a compressed bomb or an endless answer can
// make the program allocate. A larger body fails the transfer with
// NetworkError "The answer is larger than 268435456 bytes" naming the URL.
inline constexpr std::size_t MAX_BODY_SIZE = std::size_t{256} << 20;
// The slowest average rate, in bytes a second, that a transfer may keep up
// for Settings::stall_timeout seconds before it counts as stalled: a server that
// trickles a byte now and then cannot hold a run for ever.
inline constexpr long MIN_TRANSFER_RATE = 32;

// The plain client: one curl easy transfer per request on `pool`, proxies
// from the environment, no netrc, HTTP/1.1 (so reason phrases arrive), only
// http and https (also as redirect targets), gzip and the like decoded.
// Header names and values holding a line break are an InvalidValueError
// before anything is sent; a header with an empty value goes out present
// and empty. `pool` must outlive the client.
class PoolClient : public Client {
 public:
  explicit PoolClient(async::Connector& pool) : pool_(pool) {}
  async::Task<Response> send(Request request, const Settings& settings) override;

 private:
  async::Connector& pool_;
};

// Sends `request` through `client` with the settings' authentication and
// TLS: debug lines first (separator, "{method} {url}", headers as given,
// body, "Sending request..."), then at most two sends while the answer is
// 401 and an auth method is set, then status mapping: 412 PreconditionFailed
// and 404/410 NotFoundError (both carrying the reason phrase), other >= 400
// HttpStatusError. `request.headers` gets the Authorization header.
// A request that changes nothing, or a write that its condition makes safe
// to repeat (http/retry.h), is tried again, after a pause, when the
// network broke it or the server asks to try later (the policy of
// http/retry.h), with the info line "Trying {method} {url} again in {pause}
// ({n} of {limit}): {reason}" (at debug level with quiet_retries); the
// last failure is the one reported.
async::Task<Response> request(Client& client, Request request, const Settings& settings);

// Sets NETRC to the null device in the process environment, once; called
// before the first request (and harmless to call again).
void disable_netrc();


}  // namespace kithsail::http
