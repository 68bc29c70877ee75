// A DAVSession is one account on one WebDAV server: a base URL, credentials
// and TLS settings, fixed at construction. Every DAV request of a storage or
// a discovery goes through it, relative to the base URL, over the command's
// connection pool. Subclasses (the Google session) change how a request is
// sent and may do asynchronous work first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task.h"
#include "http/request.h"
#include "storage/base.h"
#include "storage/storage_type.h"

namespace kithsail {

class DAVSession {
 public:
  // The construction parameters of this session class, in order: url
  // (required), username "", password "", verify null, auth null,
  // useragent USERAGENT, verify_fingerprint null, auth_cert null. The pool
  // is not among them: it comes with the StorageContext.
  static const std::vector<StorageParam>& params();

  // Builds a session from the session parameters in `args` (absent ones
  // take their defaults; other keys are ignored). The settings are
  // prepared in the order client certificate, authentication, TLS, so a bad
  // `auth` is reported before a bad `verify`. ArgumentError "missing
  // required argument 'url'"; UserError for values of the wrong kind and
  // the errors of the preparation; InternalError without a pool. `pool`
  // must outlive the session.
  DAVSession(const Args& args, async::Connector* pool);
  virtual ~DAVSession();
  DAVSession(const DAVSession&) = delete;
  DAVSession& operator=(const DAVSession&) = delete;

  // Splits storage arguments in two: the entries named by params() build a
  // session; the second value holds all other entries, in order. Each
  // session class has its own (a subclass declares its own static).
  static std::pair<std::shared_ptr<DAVSession>, Args> init_and_remaining_args(
      const Args& args, const StorageContext& context);

  // The base URL: the given one with trailing "/" removed and exactly one
  // "/" appended, so relative references resolve inside it.
  const std::string& url() const { return url_; }
  const std::string& useragent() const { return useragent_; }
  // The user name as given (null when absent), for printable forms.
  const std::optional<std::string>& username() const { return username_; }

  // The target of a request path: url() for an empty path, else the path
  // resolved against url() (RFC 3986: a file name lands inside the
  // collection, "/x" on the server root, an absolute URL stays as it is).
  std::string resolve(std::string_view path) const;

  // Takes the run's side of the request settings from `context` from now
  // on: the counters of requests and retries (see
  // StorageContext::request_count; null stops counting), quiet_retries, and
  // the retry limit and stall timeout of the environment's test settings;
  // also whether the environment forces full listings.
  void take_context(const StorageContext& context);

  // True when the environment's test settings switch incremental listing
  // off, so that it can be compared with the full listing in one build.
  bool full_listing_forced() const { return full_listing_forced_; }

  // A new map on every call: "User-Agent" useragent() and "Content-Type"
  // "application/xml; charset=UTF-8".
  http::Headers get_default_headers() const;
  // The default headers with "Depth" `depth` ("0" or "1"), for PROPFIND and
  // REPORT requests.
  http::Headers get_default_headers(const char* depth) const;

  // Sends `method` to resolve(path) with `headers` and `body` (UTF-8 bytes)
  // and the session's settings; returns the final response, whose body is
  // kept. Fails as the request layer maps statuses (PreconditionFailed,
  // NotFoundError, HttpStatusError) and with NetworkError. The session must
  // outlive the returned task.
  virtual async::Task<http::Response> request(std::string method, std::string path,
                                              http::Headers headers,
                                              std::optional<std::string> body = std::nullopt);

  // The command's pool; InternalError when the session was built without one.
  async::Connector& pool() const;

 protected:
  // For session classes with their own parameters: `url` is taken as it is
  // (no trailing-slash rule), the settings as prepared by the subclass.
  DAVSession(std::string url, std::string useragent, http::Settings settings,
             async::Connector* pool, std::optional<std::string> username = std::nullopt);

  // Sends a request whose URL is already resolved. Default: a plain client
  // on the pool, through the request layer with settings().
  virtual async::Task<http::Response> send(http::Request request);

  const http::Settings& settings() const { return settings_; }

 private:
  std::string url_;
  std::string useragent_;
  std::optional<std::string> username_;
  http::Settings settings_;
  bool full_listing_forced_ = false;
  async::Connector* pool_;
};

// The base URL rule of DAVSession: trailing "/" removed, one "/" appended.
std::string with_one_trailing_slash(std::string_view url);

}  // namespace kithsail
