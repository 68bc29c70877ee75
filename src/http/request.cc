#include "http/request.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "async/connector.h"
#include "async/loop.h"
#include "http/retry.h"
#include "http/url.h"
#include "util/log.h"
#include "util/version.h"

namespace kithsail::http {

const std::string USERAGENT = std::string("kithsail/") + VERSION;

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("kithsail.http");
  return l;
}

// The variable is set when the program loads this layer, so commands that
// it starts before its first request inherit it too.
const bool netrc_disabled_at_load = (disable_netrc(), true);

// Content-Length is only a hint for reserving the body: a server cannot
// make the program allocate more than this up front.
constexpr std::size_t MAX_RESERVE = 64u << 20;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_header_name(text.substr(0, prefix.size()), prefix);
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What one transfer collects: the final response's status line, headers
// and body. Everything of an earlier (interim) response is discarded when
// the next status line arrives.
struct Collected {
  bool expect_body = true;  // false for HEAD: nothing to reserve room for
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool too_large = false;  // the body passed MAX_BODY_SIZE; the transfer was stopped
  // The blank line that ends the last answer's head came. (A connection
  // that closes in the middle of the head still ends the transfer without
  // an error, with the headers so far.)
  bool head_ended = false;
};

size_t on_header(char* data, size_t size, size_t count, void* arg) {
  auto* c = static_cast<Collected*>(arg);
  size_t length = size * count;
  std::string_view line = trim_blanks(std::string_view(data, length));
  if (line.empty()) {
    c->head_ended = true;
    return length;
  }
  if (line.substr(0, 5) == "HTTP/") {
    c->head_ended = false;
    c->headers.clear();
    c->body.clear();
    c->reason.clear();
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos)
      c->reason = std::string(trim_blanks(line.substr(second + 1)));
    return length;
  }
  if ((data[0] == ' ' || data[0] == '\t') && !c->headers.empty()) {
    c->headers.back().second += " ";
    c->headers.back().second += line;
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(trim_blanks(line.substr(0, colon)));
  std::string value(trim_blanks(line.substr(colon + 1)));
  if (same_header_name(name, "Content-Length")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    if (c->expect_body && end && *end == '\0')
      c->body.reserve(std::min<unsigned long long>(n, MAX_RESERVE));
  }
  c->headers.emplace_back(std::move(name), std::move(value));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* arg) {
  auto* c = static_cast<Collected*>(arg);
  size_t length = size * count;
  if (length > MAX_BODY_SIZE - c->body.size()) {
    c->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  // Grow by doubling as usual, but never past the cap, so the largest body
  // accepted costs at most the cap plus the half-size buffer it replaces.
  std::size_t needed = c->body.size() + length;
  if (needed > c->body.capacity())
    c->body.reserve(std::min<std::size_t>(std::max(needed, 2 * c->body.capacity()), MAX_BODY_SIZE));
  c->body.append(data, length);
  return length;
}

// Header names and values go to the server line by line: a line break (or
// NUL) in one would smuggle in other headers. The value is not shown, as it
// may be a credential.
void check_header(const std::string& name, const std::string& value) {
  auto bad = [](const std::string& s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
  };
  if (name.empty() || bad(name) || bad(value) || name.find(':') != std::string::npos)
    throw InvalidValueError("Invalid HTTP header " + kithsail::quoted(name) +
                            ": names and values cannot contain line breaks.");
}

Slist header_list(const Request& request) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      throw InternalError("out of memory building request headers");
    }
    list = next;
  };
  try {
    for (const auto& [name, value] : request.headers.fields()) {
      check_header(name, value);
      // "Name;" sends the header with no value; "Name:" would remove it.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    // A body goes out as the caller describes it, never as a form, and
    // without waiting for "100 Continue".
    if (request.body && !request.headers.contains("Content-Type")) append("Content-Type:");
    if (!request.headers.contains("Expect")) append("Expect:");
  } catch (...) {
    curl_slist_free_all(list);
    throw;
  }
  return Slist(list);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Failures of the connection itself, which another try may not meet.
bool transient_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Whether the body is shorter than the Content-Length of its answer (which
// counts the encoded bytes, so only an answer without Content-Encoding can
// be checked).
bool shorter_than_announced(const Collected& c) {
  if (!c.expect_body) return false;
  for (const auto& [name, value] : c.headers)
    if (same_header_name(name, "Content-Encoding")) return false;
  for (const auto& [name, value] : c.headers) {
    if (!same_header_name(name, "Content-Length")) continue;
    char* end = nullptr;
    unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    return end && *end == '\0' && c.body.size() < n;
  }
  return false;
}

// The text of a failed transfer, explained where curl's words are not
// enough.
std::string failure_text(CURLcode code, const char* errbuf, const PinCheck& pin,
                         long stall_timeout) {
  if (pin.mismatch)
    return "The server's certificate has the SHA-256 fingerprint " + pin.presented +
           ", which does not match verify_fingerprint";
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT && text.find("too slow") != std::string::npos)
    return fmt::format("The transfer stalled: less than {} bytes a second arrived for {} seconds",
                       MIN_TRANSFER_RATE, stall_timeout);
  return text;
}

struct Hop {
  Response response;
  std::string redirect;  // the resolved Location of a redirect answer, else ""
};

// Sends one request without following redirects.
async::Task<Hop> perform(async::Connector& pool, const Request& request, const Settings& settings) {
  EasyHandle easy(curl_easy_init());
  if (!easy) throw InternalError("cannot create a transfer");
  CURL* e = easy.get();
  Slist headers = header_list(request);
  Collected collected;
  PinCheck pin;
  char errbuf[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, MIN_TRANSFER_RATE);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, settings.stall_timeout);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &collected);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &collected);

  if (request.method == "HEAD") {
    collected.expect_body = false;
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    }
    if (request.method != "GET" || request.body)
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  apply_tls(e, settings.ssl, settings.cert, pin);

  CURLcode code = co_await pool.perform(e);
  if (collected.too_large)
    throw NetworkError(fmt::format("The answer is larger than {} bytes", MAX_BODY_SIZE),
                       request.url);
  if (code == CURLE_PARTIAL_FILE ||
      (code == CURLE_OK && (!collected.head_ended || shorter_than_announced(collected))))
    throw TruncatedAnswer(request.url, collected.body.size());
  if (code != CURLE_OK)
    throw NetworkError(failure_text(code, errbuf, pin, settings.stall_timeout), request.url, transient_failure(code));

  Hop hop;
  Response& r = hop.response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  r.reason = std::move(collected.reason);
  for (auto& [name, value] : collected.headers) r.headers.add(std::move(name), std::move(value));
  r.body = std::move(collected.body);
  r.url = request.url;
  char* location = nullptr;
  if (is_redirect(r.status) && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location)
    hop.redirect = location;
  co_return hop;
}

// "{'Name': 'value', ...}"; an Authorization value shows as '***'.
std::string format_headers(const Headers& headers) {
  std::string out = "{";
  for (const auto& [name, value] : headers.fields()) {
    if (out.size() > 1) out += ", ";
    out += kithsail::quoted(name) + ": " +
           (same_header_name(name, "Authorization") ? "'***'" : kithsail::quoted(value));
  }
  return out + "}";
}

// The charset parameter of a Content-Type value, lower case; "" when none.
std::string charset_of(std::string_view content_type) {
  std::string lowered(content_type);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lowered.find("charset=");
  if (at == std::string::npos) return "";
  std::string value = lowered.substr(at + 8);
  value = value.substr(0, value.find(';'));
  value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
  return std::string(trim_blanks(value));
}

// An error body as text for the debug log: Latin-1 when the Content-Type
// names it, otherwise UTF-8 with undecodable bytes replaced.
std::string body_text(const Response& response) {
  std::string charset = charset_of(response.headers.get("Content-Type").value_or(""));
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
    std::string out;
    for (unsigned char c : response.body) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return utf8_lossy(response.body);
}

}  // namespace

// --- Errors --------------------------------------------------------------

HttpStatusError::HttpStatusError(long status, std::string reason, std::string url,
                                 std::string body, std::string content_type)
    : status_(status),
      reason_(std::move(reason)),
      url_(std::move(url)),
      body_(std::move(body)),
      content_type_(std::move(content_type)) {
  if (body_.size() > MAX_ERROR_BODY) body_.resize(MAX_ERROR_BODY);
  set_text(fmt::format("{} {} for url {}", status_, reason_, redacted_url(url_)));
}

std::string readable_first_line(std::string_view body, std::string_view content_type,
                                std::size_t limit) {
  std::string type(content_type);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool html = type.find("html") != std::string::npos;
  if (!html && type.rfind("text/plain", 0) != 0) return "";

  std::string text = utf8_lossy(body);
  if (html) {
    // The title says it best; else the text between the tags, each tag
    // ending a line, with what scripts and styles hold left out.
    std::string lowered = text;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto title = lowered.find("<title");
    auto title_open = title == std::string::npos ? title : lowered.find('>', title);
    auto title_close = title_open == std::string::npos ? title_open
                                                       : lowered.find("</title", title_open);
    std::string plain;
    if (title_close != std::string::npos) {
      plain = text.substr(title_open + 1, title_close - title_open - 1);
    } else {
      for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '<') {
          plain += text[i++];
          continue;
        }
        for (const char* skipped : {"<script", "<style"}) {
          if (lowered.compare(i, std::strlen(skipped), skipped) == 0) {
            std::string close = std::string("</") + (skipped + 1);
            auto end = lowered.find(close, i);
            i = end == std::string::npos ? text.size() : end;
          }
        }
        auto end = text.find('>', i);
        i = end == std::string::npos ? text.size() : end + 1;
        plain += '\n';
      }
    }
    text = std::move(plain);
  }

  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = trim_blanks(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) continue;
    std::string out(line);
    if (out.size() > limit) {
      // Cut at a character boundary.
      std::size_t cut = limit;
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      out = out.substr(0, cut) + "...";
    }
    return out;
  }
  return "";
}

NetworkError::NetworkError(std::string text, std::string url, bool transient)
    : url_(std::move(url)), transient_(transient) {
  set_text(text + " (url " + redacted_url(url_) + ")");
}

TruncatedAnswer::TruncatedAnswer(const std::string& url, std::size_t received)
    : NetworkError("", url, true) {
  set_text(fmt::format("The answer from {} was cut short ({} bytes): the connection broke before "
                       "it was complete.",
                       redacted_url(url), received));
}

// --- Sending ---------------------------------------------------------------

void disable_netrc() {
  static const bool done = [] {
    setenv("NETRC", "/dev/null", 1);
    return true;
  }();
  (void)done;
}

async::Task<Response> PoolClient::send(Request request, const Settings& settings) {
  disable_netrc();
  Hop hop;
  for (int redirects = 0;; ++redirects) {
    hop = co_await perform(pool_, request, settings);
    if (hop.redirect.empty()) break;
    if (redirects == MAX_REDIRECTS)
      throw NetworkError(fmt::format("Too many redirects (more than {})", MAX_REDIRECTS),
                         request.url);
    logger()->debug("Rewriting status code from {} to 307", hop.response.status);
    if (origin_of(hop.redirect) != origin_of(request.url)) request.headers.remove("Authorization");
    request.url = std::move(hop.redirect);
  }
  co_return std::move(hop.response);
}

namespace {

// The sends of one try: at most two while the answer is 401 and an auth
// method is set. `request` is handed over when it is not needed again.
async::Task<Response> send_authenticated(Client& client, Request& request,
                                         const Settings& settings, bool last_use) {
  const std::shared_ptr<AuthMethod>& auth = settings.auth;
  Response response;
  for (int unauthorized = 0; unauthorized < 2;) {
    if (auth)
      request.headers.set("Authorization", auth->get_auth_header(request.method, request.url));
    if (settings.request_count) ++*settings.request_count;
    if (!auth && last_use) {
      // Sent once: the request is handed over rather than copied.
      response = co_await client.send(std::move(request), settings);
      break;
    }
    response = co_await client.send(request, settings);
    if (!auth || response.status < 400) break;
    if (response.status != 401) break;
    ++unauthorized;
    auth->handle_401(response);
  }
  co_return response;
}

}  // namespace

async::Task<Response> request(Client& client, Request request, const Settings& settings) {
  const auto& log = logger();
  const bool debug = log->should_log(spdlog::level::debug);
  if (debug) {
    log->debug("====================");
    log->debug("{} {}", request.method, redacted_url(request.url));
    log->debug("{}", format_headers(request.headers));
    log->debug("{}", request.body ? *request.body : std::string("None"));
    log->debug("Sending request...");
  }

  const int limit = is_repeatable(request.method, request.headers) ? settings.retries : 0;
  const std::string method = request.method, url = request.url;
  const std::string xml_root = request.xml_root;
  Response response;
  for (int retry = 1;; ++retry) {
    const bool last = retry > limit;
    std::string reason;
    std::chrono::milliseconds pause = retry_pause(retry);
    try {
      response = co_await send_authenticated(client, request, settings, last);
      if (!last && is_retryable_status(response.status)) {
        reason = fmt::format("{} {}", response.status, response.reason);
        pause = retry_after(response.headers).value_or(pause);
      } else if (!xml_root.empty() && response.status >= 200 && response.status < 300 &&
                 xml_cut_short(response.body, xml_root)) {
        if (last) throw TruncatedAnswer(response.url, response.body.size());
        reason = TruncatedAnswer(response.url, response.body.size()).text();
      } else {
        break;
      }
    } catch (const NetworkError& e) {
      if (last || !e.transient()) throw;
      reason = e.text();
    }
    log->log(settings.quiet_retries ? spdlog::level::debug : spdlog::level::info,
             "Trying {} {} again in {:.2f} s ({} of {}): {}", method, redacted_url(url),
              std::chrono::duration<double>(pause).count(), retry, limit, reason);
    if (settings.retry_count) ++*settings.retry_count;
    co_await async::sleep_for(pause);
  }

  if (settings.latin1_fallback == false) {
    std::string content_type = response.headers.get("Content-Type").value_or("");
    if (starts_with_ci(content_type, "text/") && charset_of(content_type).empty())
      log->debug("Removing latin1 fallback");
  }

  if (debug) {
    log->debug("{} {}", response.status, response.reason);
    log->debug("{}", format_headers(response.headers));
    if (response.status >= 400) log->debug("{}", body_text(response));
  }

  if (response.status == 412) throw PreconditionFailed({response.reason});
  if (response.status == 404 || response.status == 410) throw NotFoundError({response.reason});
  if (response.status >= 400)
    throw HttpStatusError(response.status, response.reason, response.url, std::move(response.body),
                          response.headers.get("Content-Type").value_or(""));
  co_return response;
}

}  // namespace kithsail::http
