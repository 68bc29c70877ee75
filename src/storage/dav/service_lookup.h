// Finding a domain's CalDAV or CardDAV server from DNS (RFC 6764): the SRV
// records "_caldavs._tcp.DOMAIN" (TLS) and then "_caldav._tcp.DOMAIN"
// (plain), likewise "_carddavs"/"_carddav", each with the TXT record of the
// same name, whose "path=/..." string names the context path on the server.
//
// The lookup goes through the system's resolver (libresolv) and blocks
// until it has an answer or gives up; meant for an interactive command,
// never for a task on the event loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.h"

namespace kithsail {

// One server a domain's records name, in the form a DAV storage takes.
struct DavServiceCandidate {
  // "{https|http}://{host}:{port}{path}"
  std::string url;
  std::string host;  // the SRV target, without its final dot
  std::uint16_t port = 0;
  bool tls = false;  // found under the "s" service name ("_caldavs", "_carddavs")
  // The TXT record's "path=" value; when there is none, the well-known path
  // of the protocol ("/.well-known/caldav" or "/.well-known/carddav"), which
  // a client then follows on that host (RFC 6764 section 6).
  std::string path;
  bool path_from_txt = false;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
};

// The servers the DNS of `domain` names for `service` ("caldav" or
// "carddav"; anything else is an ArgumentError): first those of the TLS
// service name, then those of the plain one. Within one name the order is
// that of RFC 2782 made repeatable: lower priority first, and within a
// priority the heavier weight first (records of equal priority and weight
// keep the order of the answer).
//
// Nothing found is an empty list, never an exception: no such record, no
// such domain, a resolver that cannot be reached or does not answer. A
// service name whose record has the target "." does not offer the service
// and gives nothing. A malformed answer, or a malformed record in it, is
// left out.
//
// Test-only: the environment's TestSettings::dns_server, when it holds
// "IPv4-ADDRESS:PORT" (such as "127.0.0.1:5353"), makes the lookup ask that
// server alone instead of the system's configured ones. Any other value is
// ignored.
std::vector<DavServiceCandidate> lookup_dav_service(std::string_view domain,
                                                    std::string_view service, const Env& env);

}  // namespace kithsail
