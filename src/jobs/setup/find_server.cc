/*
 * Turns what a user typed into a list of URLs and tries them until one answers. service_candidates
 * builds the list; probe_service runs discovery on each URL in turn and has failure_of sort what
 * went wrong. On the first answer it has describe look up the name and size of each collection.
 * Failures of the server come back inside the ServiceProbe, while interruptions are thrown on.
 */
#include "jobs/setup/find_server.h"

#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "http/request.h"
#include "http/url.h"
#include "jobs/pairs/storage_factory.h"
#include "storage/dav/service_lookup.h"
#include "util/exceptions.h"

namespace kithsail::jobs::setup {

using namespace kithsail::jobs::pairs;

namespace {

// The origin that stands in for "https://{domain}" (test-only setting).
std::string well_known_origin(std::string_view domain, const Env& env) {
  std::string origin = "https://" + std::string(domain);
  if (!env.settings().well_known_origin) return origin;
  std::string_view setting(*env.settings().well_known_origin);
  const size_t eq = setting.find('=');
  // Only an exact match of the domain before the first "=" replaces the origin; a setting without
  // "=" or for another domain changes nothing.
  if (eq == std::string_view::npos || setting.substr(0, eq) != domain) return origin;
  return std::string(setting.substr(eq + 1));
}

// The kind of a network failure is told from its message alone, by any of these words in exactly
// this case.
bool is_certificate_failure(const std::string& text) {
  for (const char* word : {"certificate", "SSL", "TLS", "fingerprint"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// The failure of one candidate in plain words, and what kind it is.
ServiceProbe failure_of(const std::string& url, std::exception_ptr failure) {
  // Starts as `nothing_found`, so a branch below that sets only the text lets the search go on to
  // the next candidate.
  ServiceProbe out;
  const std::string shown = http::redacted_url(url);
  try {
    // Thrown again so that the catch clauses can sort it by type. The two interruptions stand
    // before std::exception, which might otherwise turn them into a text.
    std::rethrow_exception(failure);
  } catch (const http::HttpStatusError& e) {
    if (e.credentials_refused()) {
      out.failure = ServiceProbe::Failure::credentials;
      out.text = fmt::format("{} refuses the user name or the password (401): wrong password?",
                             shown);
    } else {
      out.text = fmt::format("nothing found at {}: {}", shown, e.what());
    }
  } catch (const http::NetworkError& e) {
    if (is_certificate_failure(e.what())) {
      out.failure = ServiceProbe::Failure::certificate;
      out.text = fmt::format("the certificate of {} cannot be trusted: {}", shown, e.what());
    } else {
      out.text = fmt::format("nothing found at {}: {}", shown, e.what());
    }
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const ExitRequest&) {
    throw;
  } catch (const std::exception& e) {
    out.text = fmt::format("nothing found at {}: {}", shown, e.what());
  }
  return out;
}

// The display name and the number of items of one discovered collection;
// whatever cannot be read stays unknown.
async::Task<FoundCollection> describe(std::string name, Args args, pairs::StorageSource source) {
  // Filled in step by step: a failure midway returns what is known so far, with no item count.
  FoundCollection out{std::move(name), "", std::nullopt};
  try {
    auto storage = co_await storage_instance_from_config(std::move(args), MissingCollection::fail,
                                                         std::move(source));
    // Has a try of its own, so that a failure to read the display name does not prevent the count
    // of the items.
    try {
      out.displayname = (co_await storage->get_meta("displayname")).value_or("");
    } catch (const KeyboardInterrupt&) {
      throw;
    } catch (const std::exception&) {
    }
    out.items = (co_await storage->list()).size();
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const ExitRequest&) {
    throw;
  } catch (const std::exception&) {
  }
  co_return out;
}

}  // namespace

bool is_email_address(std::string_view text) {
  const size_t at = text.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < text.size() &&
         text.find_first_of("/:", 0) == std::string_view::npos &&
         text.find('@', at + 1) == std::string_view::npos;
}

std::vector<std::string> service_candidates(std::string_view address, std::string_view service,
                                            const Env& env) {
  std::vector<std::string> out;
  if (!is_email_address(address)) {
    std::string url(address);
    if (url.find("://") == std::string::npos) url = "https://" + url;
    out.push_back(std::move(url));
    return out;
  }
  const std::string_view domain = address.substr(address.find('@') + 1);
  // The servers from the lookup come first. The well-known URL is added whatever the lookup finds,
  // so an e-mail address gives at least one candidate.
  for (const auto& candidate : lookup_dav_service(domain, service, env)) out.push_back(candidate.url);
  out.push_back(fmt::format("{}/.well-known/{}", well_known_origin(domain, env), service));
  return out;
}

async::Task<ServiceProbe> probe_service(const StorageType& type, Args account,
                                        std::vector<std::string> candidates,
                                        async::Connector& connector, const Env& env) {
  // Named, not a temporary in a co_await expression (which GCC 12 may
  // destroy twice).
  const pairs::StorageSource source{&connector, env, nullptr};
  // Gives an empty candidate list something to report; after that it holds the failure of the
  // latest candidate.
  ServiceProbe last;
  last.text = "no address to try";
  for (const auto& url : candidates) {
    Args args = account;
    args["url"] = url;
    std::vector<Args> found;
    std::exception_ptr failure;
    try {
      const StorageContext context = source.context();
      found = co_await discover_collections(type, args, context);
    } catch (...) {
      // Kept and examined after the handler has ended, where failure_of either describes it or
      // throws it on.
      failure = std::current_exception();
    }
    if (failure) {
      last = failure_of(url, failure);
      if (last.failure != ServiceProbe::Failure::nothing_found) co_return last;
      continue;
    }
    ServiceProbe out;
    out.failure = ServiceProbe::Failure::none;
    out.url = url;
    for (auto& collection_args : found) {
      // Copied out first, because the arguments themselves are moved into describe() below.
      std::string name = collection_args.value("collection", "");
      collection_args["type"] = type.name;
      out.collections.push_back(
          co_await describe(std::move(name), std::move(collection_args), source));
    }
    // A server that answers with no collections is still a success, with an empty list.
    co_return out;
  }
  co_return last;
}

}  // namespace kithsail::jobs::setup
