/*
 * Finds collections by sending PROPFIND requests through a shared session and picking hrefs out of
 * the XML answers. Control runs in a chain: create() calls discover(), which calls
 * find_collections(), which tries the configured URL and, if that yields nothing, goes through
 * find_home() and find_principal(). Each step returns an absolute URL that the next one requests.
 * Nothing found is stored in the object, so every call asks the server again; the session, the
 * arguments and the kind are set in the constructor and only read afterwards.
 */
#include "storage/dav/discover.h"

#include <exception>
#include <set>

#include "http/url.h"
#include "storage/dav/vocabulary.h"

namespace kithsail {
namespace {

// A response element in debug lines: its href, or its name when it has none.
std::string describe(const xmlNode* response) {
  const xmlNode* href = find_child(response, DAV_HREF);
  if (href) return kithsail::quoted(element_text(href));
  std::string name = "<";
  name += element_name(response);
  name += ">";
  return name;
}

// The first href child of an element named `parent` below `root`.
const xmlNode* href_inside(const xmlNode* root, const QName& parent) {
  // A parent without an href is passed over, so a later one can still supply it. What null means
  // is up to the caller: find_principal_at() falls back to the answer's URL, find_home() throws.
  for (const xmlNode* p : find_all(root, parent))
    if (const xmlNode* href = find_child(p, DAV_HREF)) return href;
  return nullptr;
}

}  // namespace

// Null arguments become an empty object, so that the lookup below and the later copies in
// discover() and create() always work on a map.
Discover::Discover(std::shared_ptr<DAVSession> session, Args arguments, DiscoveryKind kind)
    : session_(std::move(session)),
      arguments_(arguments.is_null() ? Args::object() : std::move(arguments)),
      kind_(std::move(kind)) {
  if (auto it = arguments_.find("collection"); it != arguments_.end()) {
    if (!it->is_null()) throw ArgumentError("collection argument must not be given.");
    arguments_.erase(it);
  }
}

Discover::~Discover() = default;

// The discovery requests open with a bare line break instead of the XML
// declaration.
constexpr std::string_view kDiscoveryProlog = "\n";

const std::string& Discover::collection_xml() {
  static const std::string body = propfind_body({"<resourcetype />"}, kDiscoveryProlog);
  return body;
}

const std::string& Discover::principal_xml() {
  static const std::string body = propfind_body({"<current-user-principal />"}, kDiscoveryProlog);
  return body;
}

std::string Discover::homeset_xml() const {
  // The prefix "c" is bound to the kind's own namespace in the same body, so one template serves
  // calendars and address books alike.
  return propfind_body({"<c:" + kind_.homeset_tag.name + " />"}, kDiscoveryProlog,
                       " xmlns:c=\"" + kind_.homeset_tag.ns + "\"");
}

std::string Discover::mkcol_xml() const { return mkcol_body(kind_.resourcetype); }

async::Task<std::string> Discover::find_principal_at(std::string url) {
  http::Response response = co_await session_->request(
      "PROPFIND", url, session_->get_default_headers("0"), principal_xml());
  XmlDocument doc = parse_xml(response.body);
  const xmlNode* href = href_inside(doc.root(), DAV_CURRENT_USER_PRINCIPAL);
  if (!href) {
    // Servers without current-user-principal: the URL itself is the principal.
    dav_logger()->debug("No current-user-principal returned, re-using URL {}",
                        response.decoded_url());
    co_return response.decoded_url();
  }
  // The href may be relative, so it is resolved against the URL that answered, not the one asked
  // for.
  co_return with_one_trailing_slash(http::resolve_url(response.url, href_text(href)));
}

async::Task<std::string> Discover::find_principal() {
  std::exception_ptr refused;  // the configured URL refused our credentials
  try {
    co_return co_await find_principal_at("");
  } catch (const http::HttpStatusError& e) {
    // Only a credentials refusal is kept for later. Other failures caught here are dropped, and
    // the well-known URI decides the outcome alone.
    if (e.credentials_refused()) refused = std::current_exception();
  } catch (const PreconditionFailed&) {
  } catch (const InvalidResponse&) {
  }
  dav_logger()->debug("Trying out well-known URI");
  try {
    co_return co_await find_principal_at(kind_.well_known_uri);
  } catch (const http::HttpStatusError& e) {
    // Refused at both addresses: the user needs to hear about the URL they
    // configured, not the well-known one they never wrote down.
    if (!refused || !e.credentials_refused()) throw;
  }
  // Reached only when both addresses refused the credentials, so the pointer is set here.
  std::rethrow_exception(refused);
}

async::Task<std::string> Discover::find_home() {
  std::string principal = co_await find_principal();
  http::Response response = co_await session_->request(
      "PROPFIND", principal, session_->get_default_headers("0"), homeset_xml());
  // Parsed as it came: control characters are not removed here.
  XmlDocument doc = XmlDocument::parse(response.body);
  const xmlNode* href = href_inside(doc.root(), kind_.homeset_tag);
  if (!href) throw InvalidXMLResponse("Couldn't find home-set.");
  co_return with_one_trailing_slash(http::resolve_url(response.url, href_text(href)));
}

async::Task<std::vector<std::string>> Discover::find_collections_at(std::string url) {
  http::Response response = co_await session_->request(
      "PROPFIND", url, session_->get_default_headers("1"), collection_xml());
  XmlDocument doc = parse_xml(response.body);

  std::vector<std::string> found;
  std::set<std::string> seen;
  for (const xmlNode* r : child_elements(doc.root())) {
    if (!is_element(r, DAV_RESPONSE)) continue;
    // Without a resource type neither the properties nor the type are checked, and every response
    // with an href counts.
    if (kind_.resourcetype) {
      auto props = response_props(r);
      if (!props || props->empty()) {
        dav_logger()->debug("Skipping, missing <prop>: {}", describe(r));
        continue;
      }
      if (!props->find(DAV_RESOURCETYPE, *kind_.resourcetype)) {
        dav_logger()->debug("Skipping, not of resource type {{{}}}{}: {}", kind_.resourcetype->ns,
                            kind_.resourcetype->name, describe(r));
        continue;
      }
    }
    const xmlNode* href = find_child(r, DAV_HREF);
    // Unlike the mismatches above, this ends the whole listing instead of skipping one entry.
    if (!href) throw InvalidXMLResponse("Missing href tag for collection props.");
    std::string collection = http::resolve_url(response.url, href_text(href));
    // The set is filled with a copy before the string is moved into the list, so the order must
    // stay. A URL listed twice fails the second insert and is left out.
    if (seen.insert(collection).second) found.push_back(std::move(collection));
  }
  co_return found;
}

async::Task<std::vector<std::string>> Discover::find_collections() {
  std::vector<std::string> found;
  try {
    found = co_await find_collections_at("");
  } catch (const http::HttpStatusError&) {
  } catch (const PreconditionFailed&) {
  } catch (const InvalidResponse&) {
  }
  // An answer that lists no matching collection is treated like a failed one, since the URL may be
  // valid and yet not be the home set.
  if (!found.empty()) co_return found;
  dav_logger()->debug("Given URL is not a homeset URL");
  // Nothing is caught from here on: a failure in either lookup reaches the caller.
  co_return co_await find_collections_at(co_await find_home());
}

async::Task<std::vector<Args>> Discover::discover() {
  std::vector<Args> maps;
  for (const std::string& url : co_await find_collections()) {
    Args map = arguments_;
    map["url"] = url;
    map["collection"] = get_collection_from_url(url);
    maps.push_back(std::move(map));
  }
  co_return maps;
}

async::Task<Args> Discover::create(std::optional<std::string> collection) {
  if (!collection) {
    auto url = text_argument("url", arguments_.value("url", Args()), false);
    collection = get_collection_from_url(*url);
  }
  // An existing collection is returned without sending MKCOL, and if discovery throws, nothing is
  // created. Names are compared decoded, so "My Work" matches a URL ending in "My%20Work/".
  for (Args& map : co_await discover())
    if (map["collection"] == *collection) co_return std::move(map);

  std::string home = co_await find_home();
  // This relies on the trailing "/" from find_home(): "work" against "/cal/" gives "/cal/work",
  // while against "/cal" it would replace the last segment and give "/work".
  std::string url = http::resolve_url(home, http::percent_encode(*collection, "/@"));
  std::string created;
  try {
    http::Response response =
        co_await session_->request("MKCOL", url, session_->get_default_headers(), mkcol_xml());
    created = response.url;
  } catch (const http::HttpStatusError& e) {
    // Only the MKCOL is inside the try, so errors of the lookups above keep their own type.
    throw NotSupportedError(e.text());
  } catch (const Error& e) {
    throw NotSupportedError(e.text());
  }
  // The name stays the one asked for, while the URL is taken from the answer and may differ from
  // the one requested.
  Args map = arguments_;
  map["collection"] = *collection;
  map["url"] = created;
  co_return map;
}

std::string Discover::get_collection_from_url(std::string_view url) const {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  auto slash = url.rfind('/');
  // Decoding comes after the split, so an encoded slash stays part of the name: "/cal/a%2Fb/"
  // gives "a/b". A URL without any slash is used whole, and one of slashes alone gives an empty
  // name.
  return http::percent_decode(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

const DiscoveryKind& CalDiscover::variant() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; each Discover holds its own copy.
  static const DiscoveryKind kind{std::string(CALDAV_NS),
                                  QName{std::string(CALDAV_NS), "calendar"},
                                  QName{std::string(CALDAV_NS), "calendar-home-set"},
                                  "/.well-known/caldav"};
  return kind;
}

const DiscoveryKind& CardDiscover::variant() {
  static const DiscoveryKind kind{std::string(CARDDAV_NS),
                                  QName{std::string(CARDDAV_NS), "addressbook"},
                                  QName{std::string(CARDDAV_NS), "addressbook-home-set"},
                                  "/.well-known/carddav"};
  return kind;
}

}  // namespace kithsail
