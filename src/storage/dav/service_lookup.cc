/*
 * Turns a domain and a service name into an ordered list of server URLs by asking DNS.
 * lookup_dav_service opens one Resolver and runs candidates_of twice on it, for the TLS name and
 * then for the plain one. Each run fetches the SRV records, drops the unusable ones, sorts the
 * others and, if some remain, asks for the TXT path they share. Answers travel as raw bytes and
 * the parsed records point into them, so an answer vector must stay alive and unchanged while its
 * ns_msg and ns_rr values are in use.
 */
#include "storage/dav/service_lookup.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail {
namespace {

log::Logger logger() { return log::get("kithsail.storage.dav"); }

// The server the test settings name, when they name one.
std::optional<sockaddr_in> test_dns_server(const TestSettings& settings) {
  if (!settings.dns_server) return std::nullopt;
  std::string_view text(*settings.dns_server);
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "53x". A number such as 70000 still fits an unsigned and is caught by the range check, before
  // the cast to 16 bits could cut it.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  return addr;
}

// One resolver state for the lookups of one call, closed at the end.
class Resolver {
 public:
  explicit Resolver(const TestSettings& settings) {
    // res_ninit fills the state from the system's configuration, so the test server has to be
    // written afterwards or it would be overwritten. With nscount at 1, the replaced first entry
    // is the only one that counts.
    ok_ = res_ninit(&state_) == 0;
    if (!ok_) return;
    if (auto server = test_dns_server(settings)) {
      state_.nsaddr_list[0] = *server;
      state_.nscount = 1;
    }
  }
  ~Resolver() {
    // Only a state that res_ninit completed is closed. Copying is forbidden because two copies
    // would close the same resources twice.
    if (ok_) res_nclose(&state_);
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The whole answer to a query of `type` for `name`; empty when there is
  // none (no record, no such name, no answer from any server).
  std::vector<unsigned char> query(const std::string& name, int type) {
    if (!ok_) return {};
    // A DNS message has at most 65535 bytes, so this buffer holds any answer whole.
    std::vector<unsigned char> answer(65536);
    // res_nquery takes the name as complete: unlike res_nsearch, it does not try the host's search
    // domains, which could find some other domain's servers.
    int length = res_nquery(&state_, name.c_str(), ns_c_in, type, answer.data(),
                            static_cast<int>(answer.size()));
    if (length <= 0) return {};
    // The resolver may report a length greater than the buffer; the min keeps resize from padding
    // the answer with zero bytes in that case.
    answer.resize(std::min(answer.size(), static_cast<size_t>(length)));
    return answer;
  }

 private:
  struct __res_state state_ {};
  bool ok_ = false;
};

// The records of `type` in the answer section of `answer`; a malformed
// message gives none, a malformed record is left out.
std::vector<ns_rr> answer_records(const std::vector<unsigned char>& answer, ns_msg& msg,
                                  int type) {
  std::vector<ns_rr> out;
  // ns_initparse copies nothing: `msg`, and each record later read through it, refers to the bytes
  // of `answer`. That is why the caller owns both of them.
  if (answer.empty() || ns_initparse(answer.data(), static_cast<int>(answer.size()), &msg) != 0)
    return out;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;  // the rest cannot be found either
    // An answer section may also carry records of other types, such as the CNAME that led to the
    // wanted ones; these are passed over.
    if (ns_rr_class(rr) == ns_c_in && ns_rr_type(rr) == type) out.push_back(rr);
  }
  return out;
}

std::uint16_t read16(const unsigned char* p) {
  // DNS sends numbers with the high byte first: the bytes 0x01 0xBB give 1 * 256 + 187 = 443,
  // whatever the byte order of the host.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

struct SrvRecord {
  std::uint16_t priority, weight, port;
  std::string target;  // without the final dot; "." for "no service"
};

std::vector<SrvRecord> srv_records(Resolver& resolver, const std::string& name) {
  std::vector<unsigned char> answer = resolver.query(name, ns_t_srv);
  ns_msg msg;
  std::vector<SrvRecord> out;
  for (const ns_rr& rr : answer_records(answer, msg, ns_t_srv)) {
    const unsigned char* rdata = ns_rr_rdata(rr);
    // Priority, weight and port take six bytes, and the shortest target, the root name, takes one
    // more. A shorter record would make the reads below run past its data.
    if (ns_rr_rdlen(rr) < 7) continue;
    char target[NS_MAXDNAME];
    // A compressed name may point back to any earlier place in the message, so dn_expand needs the
    // bounds of the whole message and not just those of the record.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 6, target, sizeof target) < 0)
      continue;
    std::string host(target);
    // The root name can come out as an empty string or as "."; both become ".", the one form
    // candidates_of tests for.
    if (host.empty() || host == ".") host = ".";
    else if (host.back() == '.') host.pop_back();
    out.push_back({read16(rdata), read16(rdata + 2), read16(rdata + 4), std::move(host)});
  }
  return out;
}

// The "path=" value of the TXT records of `name`, when one holds a path
// that starts with "/".
std::optional<std::string> txt_path(Resolver& resolver, const std::string& name) {
  std::vector<unsigned char> answer = resolver.query(name, ns_t_txt);
  ns_msg msg;
  for (const ns_rr& rr : answer_records(answer, msg, ns_t_txt)) {
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    while (p < end) {
      // TXT data is a row of strings, each led by one byte with its length. The length is checked
      // against the rest of the record before the string is read.
      size_t length = *p++;
      if (length > static_cast<size_t>(end - p)) break;  // a string past the record's end
      std::string_view text(reinterpret_cast<const char*>(p), length);
      p += length;
      // The size test comes before text[5], so a bare "path=" is not read past its end.
      // "path=/dav/" returns "/dav/"; the first string that fits wins, and the key must be in
      // lower case.
      if (text.starts_with("path=") && text.size() > 5 && text[5] == '/')
        return std::string(text.substr(5));
    }
  }
  return std::nullopt;
}

// The candidates of one service name ("_caldavs._tcp.DOMAIN"), in order.
std::vector<DavServiceCandidate> candidates_of(Resolver& resolver, const std::string& label,
                                               const std::string& domain, bool tls,
                                               const std::string& well_known) {
  const std::string name = label + "._tcp." + domain;
  std::vector<SrvRecord> records = srv_records(resolver, name);
  // Done before the TXT query, so a name that offers no service costs one query and not two.
  std::erase_if(records, [](const SrvRecord& r) { return r.target == "." || r.port == 0; });
  if (records.empty()) return {};
  // As (priority, weight), the records (10, 5), (0, 1), (10, 20) come out as (0, 1), (10, 20),
  // (10, 5).
  std::stable_sort(records.begin(), records.end(), [](const SrvRecord& a, const SrvRecord& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight > b.weight;
  });
  std::optional<std::string> path = txt_path(resolver, name);
  std::vector<DavServiceCandidate> out;
  for (const SrvRecord& r : records) {
    DavServiceCandidate c;
    c.host = r.target;
    c.port = r.port;
    c.tls = tls;
    c.path = path.value_or(well_known);
    c.path_from_txt = path.has_value();
    c.priority = r.priority;
    c.weight = r.weight;
    c.url = fmt::format("{}://{}:{}{}", tls ? "https" : "http", c.host, c.port, c.path);
    out.push_back(std::move(c));
  }
  logger()->debug("{}: {} server(s) in DNS", name, out.size());
  return out;
}

}  // namespace

std::vector<DavServiceCandidate> lookup_dav_service(std::string_view domain,
                                                    std::string_view service, const Env& env) {
  if (service != "caldav" && service != "carddav")
    throw ArgumentError(fmt::format("No DAV service named {}", kithsail::quoted(service)));
  // "example.com." and "example.com" must build the same query name. A domain of dots alone ends
  // up empty and is answered without asking DNS.
  std::string name(domain);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return {};
  const std::string label = "_" + std::string(service);
  const std::string well_known = "/.well-known/" + std::string(service);
  Resolver resolver(env.settings());
  // The order of these two calls sets the order of the result: a plain server comes after every
  // TLS one, whatever their priorities, since sorting happens within one name only.
  std::vector<DavServiceCandidate> out = candidates_of(resolver, label + "s", name, true, well_known);
  std::vector<DavServiceCandidate> plain = candidates_of(resolver, label, name, false, well_known);
  out.insert(out.end(), std::make_move_iterator(plain.begin()), std::make_move_iterator(plain.end()));
  return out;
}

}  // namespace kithsail
