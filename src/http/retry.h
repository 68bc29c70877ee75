// Trying again what the network broke. A request that changes nothing on
// the server (GET, HEAD, OPTIONS, PROPFIND, REPORT) and fails at the
// connection level (refused, reset, no answer, an answer cut short, TLS
// broken mid-way) or is answered 429, 502, 503 or 504 is sent again after a
// short pause, a few times; request() applies this policy. So is a write
// made safe to repeat by its condition: a PUT with "If-None-Match: *" or
// "If-Match", a DELETE with "If-Match". Should the first attempt have been
// stored, the repetition is refused (412, or 404 for a deletion) instead
// of being applied twice; the storage's caller reads what the server holds.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "http/message.h"

namespace kithsail::http {

// The most a Retry-After header can make a request wait.
inline constexpr std::chrono::seconds MAX_RETRY_AFTER{60};

// Whether sending `method` again is safe: it changes nothing on the server.
bool is_safe_method(std::string_view method);

// Whether a request of `method` with `headers` may be sent again: a safe
// method, or a conditional write as above.
bool is_repeatable(std::string_view method, const Headers& headers);

// Whether an answer of `status` asks to try later: 429 Too Many Requests,
// 502 Bad Gateway, 503 Service Unavailable, 504 Gateway Timeout.
bool is_retryable_status(long status);

// The pause before try number `retry` (1 for the first repetition): 250 ms,
// doubled for each further try.
std::chrono::milliseconds retry_pause(int retry);

// The wait a Retry-After header asks for (a number of seconds or an HTTP
// date), at most MAX_RETRY_AFTER; nullopt when there is none or it cannot
// be read. A date in the past asks for no wait.
std::optional<std::chrono::milliseconds> retry_after(const Headers& headers);

// Whether `body`, a success answer that must be one XML document whose root
// element has the local name `root` ("multistatus"), ends before the
// document does: it is empty (or blank), it ends inside its prolog or its
// root's start tag, or it opens that root element and never closes it. A
// body that is not XML, or whose root is another element (an HTML page),
// is not cut short: its reader reports it. Looks only at the ends.
bool xml_cut_short(std::string_view body, std::string_view root);

}  // namespace kithsail::http
