// What the storages that talk to an HTTP server (DAV and `http`) share: the
// parameters of an account on the server, the request settings made from
// them, and the plain words for a server's refusal.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "storage/storage_type.h"

namespace kithsail {

// The account parameters, in order: url (required), username "", password
// "", verify null, auth null, useragent USERAGENT, verify_fingerprint null,
// auth_cert null.
const std::vector<StorageParam>& http_account_params();

// The request settings of an account, `value(name)` giving each account
// parameter's value (as given, else its default). Prepared in the order
// client certificate, authentication (with username and password, null
// counting as ""), TLS, so a bad `auth` is reported before a bad `verify`;
// UserError for values of the wrong kind and the errors of the
// preparation. Counting and the Latin-1 fallback are the caller's business.
http::Settings http_account_settings(
    const std::function<nlohmann::ordered_json(std::string_view name)>& value);

// Takes the run's side of `settings` from `context`: the counters of
// requests and retries, quiet_retries, and the retry limit and stall timeout
// that the environment's test settings give, where they give one.
void take_run_settings(http::Settings& settings, const StorageContext& context);

// A failure of a server storage in plain words for `kithsail check`: a
// refusal of the credentials (401) or of access (403) says what to look at;
// anything else is the failure's own text.
std::string plain_failure_text(const std::exception_ptr& failure);

}  // namespace kithsail
