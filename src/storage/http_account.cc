/*
 * Turns the account parameters of an HTTP storage into request settings and puts a failure into
 * words for the user. A storage first builds its settings with http_account_settings, then lets
 * take_run_settings add the counters and limits of the current run.
 */
#include "storage/http_account.h"

#include "http/auth.h"
#include "http/tls.h"
#include "util/exceptions.h"

namespace kithsail {

const std::vector<StorageParam>& http_account_params() {
  using json = nlohmann::ordered_json;
  // nullopt makes url required; json() is a default of null, which differs from having no default.
  static const std::vector<StorageParam> params = {
      {"url", std::nullopt},
      {"username", json("")},
      {"password", json("")},
      {"verify", json()},
      {"auth", json()},
      {"useragent", json(http::USERAGENT)},
      {"verify_fingerprint", json()},
      {"auth_cert", json()},
  };
  return params;
}

http::Settings http_account_settings(
    const std::function<nlohmann::ordered_json(std::string_view name)>& value) {
  std::string username = text_argument("username", value("username")).value_or("");
  std::string password = text_argument("password", value("password")).value_or("");
  http::Settings settings;
  settings.cert = http::prepare_client_cert(value("auth_cert"));
  settings.auth = http::prepare_auth(value("auth"), username, password);
  settings.ssl = http::prepare_verify(value("verify"), value("verify_fingerprint"));
  return settings;
}

void take_run_settings(http::Settings& settings, const StorageContext& context) {
  settings.request_count = context.request_count;
  settings.retry_count = context.retry_count;
  settings.quiet_retries = context.quiet_retries;
  const TestSettings& test = context.env.settings();
  // Without a test value the field keeps the default it got when the settings were made.
  if (test.http_retries) settings.retries = *test.http_retries;
  if (test.http_stall_timeout) settings.stall_timeout = *test.http_stall_timeout;
}

// Rethrowing is how the type behind the pointer is found, so failure must not be null. A status
// such as 500 matches neither special case and gives the exception's own message.
std::string plain_failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const http::HttpStatusError& x) {
    if (x.credentials_refused())
      return "the server refuses the credentials (401); check username and password";
    if (x.status() == 403) return "the server forbids access (403); check the URL and the account";
    return x.what();
  } catch (...) {
    return describe_exception(failure);
  }
}

}  // namespace kithsail
