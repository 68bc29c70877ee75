// The Google storages: Google Calendar and Google Contacts through Google's
// CalDAV and CardDAV service, every request authorised with an OAuth 2.0
// bearer token that lives in a token file named by the user. Without a
// token the first request runs the authorisation-code grant once, through
// the user's browser and a one-request loopback server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/mutex.h"
#include "http/oauth2.h"
#include "storage/dav/caldav.h"
#include "storage/dav/discover.h"
#include "storage/dav/session.h"
#include "storage/storage_type.h"

namespace kithsail {

// Google's addresses, each replaced by the environment's test settings when
// they name one (tests, compatible providers):
// the authorisation page the browser opens;
std::string google_auth_url(const Env& env);
// the token endpoint (code exchange and refresh).
std::string google_token_url(const Env& env);

// What a Google session talks to: its service URL and its access scope.
struct GoogleService {
  std::string url;
  std::vector<std::string> scope;
};
// CalDAV, version 2 (or the test settings' address), calendar scope.
GoogleService google_calendar_service(const Env& env);
// CardDAV well-known URL (or the test settings' address), CardDAV scope.
GoogleService google_contacts_service(const Env& env);

// The message of the redirect page.
inline constexpr const char* GOOGLE_SUCCESS_MESSAGE = "Successfully obtained token.";

// A DAV session whose requests carry the bearer token of the token file.
// Settings are empty: no client certificate, no Basic or Digest, the system
// trust store. The User-Agent of every request is the client id.
class GoogleSession : public DAVSession {
 public:
  // token_file, client_id, client_secret (required), url (null: the
  // service's URL, otherwise taken as it is).
  static const std::vector<StorageParam>& params();

  // Reads no file and sends nothing. ArgumentError for a missing required
  // argument; UserError for values that are not texts. `pool` must outlive
  // the session. The token file is read and written through `env`.
  GoogleSession(const Args& args, async::Connector* pool, GoogleService service,
                const Env& env = {});

  // The entries named by params() build a session; the rest is returned.
  static std::pair<std::shared_ptr<GoogleSession>, Args> init_and_remaining_args(
      const Args& args, const StorageContext& context, GoogleService service);

  // The expanded path of the token file.
  const std::string& token_file() const { return token_file_; }
  // The token in use; null before the first request.
  const http::Token& token() const { return token_; }

 protected:
  // Makes sure a fresh token is held (obtaining or refreshing it, once for
  // all concurrent requests), then sends through an OAuth client session.
  async::Task<http::Response> send(http::Request request) override;

 private:
  // Under the token lock: init_token() when no token is held, a refresh
  // when the held one has expired.
  async::Task<void> ensure_token();
  // Loads the token file; when it holds no usable token (missing, null or
  // {}), runs the browser flow and saves the token obtained. UserError
  // "Failed to load token file {path}, try deleting it. Original error:
  // {parser message}" for content that is not JSON; other read failures are
  // SystemErrors.
  async::Task<void> init_token();
  // The token updater: holds `token` from now on and writes it to the token
  // file (its directory created when missing) atomically with mode 0600.
  async::Task<void> save_token(http::Token token);
  // A new OAuth client session on the pool with the current token.
  std::unique_ptr<http::OAuth2Session> oauth_session();

  GoogleService service_;
  Env env_;
  std::string token_file_;
  std::string client_id_;
  std::string client_secret_;
  http::Token token_;
  std::optional<std::string> redirect_uri_;
  async::AsyncMutex token_lock_;
};

// Google's calendar discovery: a collection URL ends in
// ".../{calendar id}/events/", so the collection name is the second-to-last
// path segment, percent-decoded.
class GoogleCalDiscover : public CalDiscover {
 public:
  using CalDiscover::CalDiscover;
  std::string get_collection_from_url(std::string_view url) const override;
};

// Google's address-book discovery: no resource type is required, every
// resource listed in the home set counts as a collection (the home set's own
// entry included).
class GoogleCardDiscover : public CardDiscover {
 public:
  static const DiscoveryKind& variant();
  GoogleCardDiscover(std::shared_ptr<DAVSession> session, Args arguments)
      : CardDiscover(std::move(session), std::move(arguments), variant()) {}
};

// Both storages require an explicit collection: a missing, null or empty
// `collection` fails with CollectionRequired before anything else. The
// session takes token_file, client_id, client_secret and url; the rest goes
// to the calendar or address-book storage.
class GoogleCalendarStorage : public CalDAVStorage {
 public:
  GoogleCalendarStorage(const Args& args, const StorageContext& context);

  GoogleSession& google_session() const { return static_cast<GoogleSession&>(session()); }

 private:
  struct Parts;
  explicit GoogleCalendarStorage(Parts parts);
};

class GoogleContactsStorage : public CardDAVStorage {
 public:
  GoogleContactsStorage(const Args& args, const StorageContext& context);

  GoogleSession& google_session() const { return static_cast<GoogleSession&>(session()); }

 private:
  struct Parts;
  explicit GoogleContactsStorage(Parts parts);
};

// The descriptors of `google_calendar` and `google_contacts`: token_file,
// client_id, client_secret (required), url (null, filled by discovery), the
// type's own options (start_date, end_date, item_types / use_vcard_4), then
// the base storage's; the DAV session's other parameters are not accepted.
// They take the connection pool; discovery and creation run through the
// Google session and discovery variant.
const StorageType& google_calendar_storage_type();
const StorageType& google_contacts_storage_type();

}  // namespace kithsail
