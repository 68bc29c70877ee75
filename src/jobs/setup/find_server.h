// Finding a user's CalDAV or CardDAV server from an e-mail address or an
// address the user typed, and trying it at once with the user's
// credentials: the collections it offers, with their display names and
// item counts, or the plain words for what failed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/connector.h"
#include "async/task.h"
#include "storage/base.h"
#include "storage/storage_type.h"

namespace kithsail::jobs::setup {

// Whether `text` is an e-mail address ("user@domain" without "/" or ":").
bool is_email_address(std::string_view text);

// The URLs to try for `service` ("caldav" or "carddav"), in order. From an
// e-mail address: the servers the domain's SRV and TXT records name
// (lookup_dav_service), then "https://{domain}/.well-known/{service}".
// From any other text: that address, with "https://" in front when it
// names no scheme.
//
// Test-only: KITHSAIL_TEST_WELL_KNOWN_ORIGIN = "{domain}={origin}" (such as
// "example.test=http://127.0.0.1:5232") puts `origin` in place of
// "https://{domain}" in the well-known URLs of that one domain, standing
// in for a domain that resolves to a local server. Not for users.
std::vector<std::string> service_candidates(std::string_view address, std::string_view service,
                                            const Env& env);

// One collection the server offers.
struct FoundCollection {
  std::string name;         // the collection name discovery gave it
  std::string displayname;  // empty when the server names none
  std::optional<std::size_t> items;  // none when it could not be listed
};

// What trying a server found.
struct ServiceProbe {
  enum class Failure { none, credentials, certificate, nothing_found };
  Failure failure = Failure::nothing_found;
  std::string url;   // the candidate that answered (empty on failure)
  std::string text;  // on failure: what went wrong, in plain words
  std::vector<FoundCollection> collections;
};

// Tries `candidates` in order with the discovery of `type`, the account
// given by `account` (username, password and any further arguments of the
// type, without "url"), until one answers with its collections. A refusal
// of the credentials or of the certificate ends the search at once (the
// next candidate would meet the same); every other failure tries the next
// one. Never throws for a failure of the server; interruptions pass on.
// `connector` must outlive the task.
async::Task<ServiceProbe> probe_service(const StorageType& type, Args account,
                                        std::vector<std::string> candidates,
                                        async::Connector& connector, const Env& env);

}  // namespace kithsail::jobs::setup
