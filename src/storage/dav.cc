/*
 * Implements a storage on top of a WebDAV session, turning item and metadata operations into
 * PROPFIND, REPORT, PUT, DELETE and PROPPATCH requests. Listings and bulk fetches both pass
 * through read_responses(), which filters the server's answer down to usable items with a
 * normalised href and an etag. Those hrefs and etags are what later updates and deletions send
 * back, the etag as a precondition. Single fetches go through the bulk fetch, and uploads and
 * updates share put(). Two free functions at the end run discovery and collection creation from
 * factories, without a storage instance.
 */
#include "storage/dav.h"

#include "http/url.h"
#include "utils.h"

namespace kithsail {
namespace {

const QName kResponse{"DAV:", "response"};
const QName kHref{"DAV:", "href"};
const QName kPropstat{"DAV:", "propstat"};
const QName kProp{"DAV:", "prop"};
const QName kResourcetype{"DAV:", "resourcetype"};
const QName kCollection{"DAV:", "collection"};
const QName kGetetag{"DAV:", "getetag"};
const QName kGetcontenttype{"DAV:", "getcontenttype"};

// Opens the PROPFIND and PROPPATCH bodies built here; the multiget body comes from
// get_multi_template() instead.
const char* const kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";

// The base storage's arguments: the only ones a DAV storage passes on.
bool is_base_argument(const std::string& key) {
  return key == "instance_name" || key == "read_only" || key == "no_delete" ||
         key == "collection";
}

// Called while the base class is being initialised, so a stray argument is refused before any part
// of the storage is built. Arguments that are not an object have no keys to check and pass
// through.
const Args& checked_remaining(const Args& remaining) {
  if (remaining.is_object())
    for (const auto& [key, value] : remaining.items())
      if (!is_base_argument(key)) throw ArgumentError("unexpected argument " + kithsail::quoted(key));
  return remaining;
}

// A property element with the generated prefix "ns0" declared on it; empty
// when `text` is null.
std::string property_element(const QName& name, const std::optional<std::string>& text) {
  // For displayname with the text "A&B" this gives <ns0:displayname
  // xmlns:ns0="DAV:">A&amp;B</ns0:displayname>. The prefix is declared on the element itself, so
  // the result can be put into any body.
  std::string open = "<ns0:" + name.name + " xmlns:ns0=\"" + xml_escape(name.ns) + "\"";
  if (!text) return open + " />";
  return open + ">" + xml_escape(*text) + "</ns0:" + name.name + ">";
}

// Out of line: braced message lists do not build inside coroutines with
// every compiler.
[[noreturn]] void throw_not_found(const std::string& href) { throw NotFoundError(Message{href}); }

}  // namespace

DAVStorage::DAVStorage(const StorageType& type, std::shared_ptr<DAVSession> session,
                       const Args& remaining)
    : Storage(type, checked_remaining(remaining)), session_(std::move(session)) {
  // Tests the member because the parameter has already been moved from.
  if (!session_) throw InternalError("A DAV storage needs a session.");
}

const DAVStorage::PropertyTable& DAVStorage::property_table() const {
  // Being static, the table outlives each call, so the references that property() hands out from
  // it stay valid.
  static const PropertyTable table = {{"displayname", QName{"DAV:", "displayname"}}};
  return table;
}

std::vector<std::pair<std::string, std::optional<std::string>>> DAVStorage::repr_attributes()
    const {
  return {{"username", session_->username()}, {"url", session_->url()}};
}

const QName& DAVStorage::property(const std::string& key) const {
  for (const auto& [name, qname] : property_table())
    if (name == key) return qname;
  // get_meta() and do_set_meta() look the key up before anything else, so an unknown key fails
  // without a request being sent.
  throw UnsupportedMetadataError();
}

std::vector<DAVStorage::PropResponse> DAVStorage::read_responses(
    const XmlDocument& doc, std::set<std::string>& handled) const {
  std::vector<const xmlNode*> responses;
  // Covers a body whose root is itself a response element, with no multistatus around it.
  if (is_element(doc.root(), kResponse)) responses.push_back(doc.root());
  for (const xmlNode* r : find_all(doc.root(), kResponse)) responses.push_back(r);

  const std::string mimetype = item_mimetype();
  std::vector<PropResponse> out;
  for (const xmlNode* r : responses) {
    const xmlNode* href_element = find_child(r, kHref);
    if (!href_element) {
      dav_logger()->error("Skipping response, href is missing.");
      continue;
    }
    // Normalising makes hrefs comparable as plain strings, both in `handled` and against the hrefs
    // get_multi() asked for.
    std::string href = normalize_href(session_->url(), href_text(href_element));
    // The caller owns the set, so calls that share one also drop duplicates between their
    // documents.
    if (handled.count(href)) {
      dav_logger()->warn("Skipping identical href: {}", kithsail::quoted(href));
      continue;
    }

    std::vector<const xmlNode*> prop_elements;
    // A server may spread one item's properties over several propstat blocks, so all prop elements
    // are gathered and merged before any property is looked up.
    for (const xmlNode* propstat : child_elements(r))
      if (is_element(propstat, kPropstat))
        for (const xmlNode* prop : child_elements(propstat))
          if (is_element(prop, kProp)) prop_elements.push_back(prop);
    auto props = merge_xml(prop_elements);
    if (!props) {
      dav_logger()->debug("Skipping {}, properties are missing.", kithsail::quoted(href));
      continue;
    }
    // A listing with Depth 1 also names the collection itself; this drops it, along with any
    // collections nested inside.
    if (props->find(kResourcetype, kCollection)) {
      dav_logger()->debug("Skipping {}, is collection.", kithsail::quoted(href));
      continue;
    }
    std::string etag = element_text(props->find(kGetetag));
    if (etag.empty()) {
      dav_logger()->debug("Skipping {}, etag property is missing.", kithsail::quoted(href));
      continue;
    }
    std::optional<std::string> content_type;
    if (std::string text = element_text(props->find(kGetcontenttype)); !text.empty())
      content_type = std::move(text);
    // A null content type has to count as a match here, because the log call below dereferences
    // it.
    if (!fuzzy_matches_mimetype(mimetype, content_type)) {
      dav_logger()->debug("Skipping {}, {} != {}.", kithsail::quoted(href),
                          kithsail::quoted(*content_type), kithsail::quoted(mimetype));
      continue;
    }
    // Marked only once accepted, so a response skipped above does not block a later usable one for
    // the same href. It must precede the next line, which moves the href away.
    handled.insert(href);
    out.push_back(PropResponse{std::move(href), std::move(etag), std::move(*props)});
  }
  return out;
}

std::vector<ListEntry> DAVStorage::read_listing(const http::Response& response,
                                                std::set<std::string>& handled) const {
  XmlDocument doc = parse_xml(response.body);
  std::vector<ListEntry> entries;
  for (auto& r : read_responses(doc, handled))
    entries.push_back(ListEntry{std::move(r.href), std::move(r.etag)});
  return entries;
}

async::Task<std::vector<ListEntry>> DAVStorage::list() {
  // Requests just the three properties that read_responses() filters on.
  static const std::string body = std::string(kXmlDeclaration) +
                                  "<propfind xmlns=\"DAV:\">\n"
                                  "    <prop>\n"
                                  "        <resourcetype/>\n"
                                  "        <getcontenttype/>\n"
                                  "        <getetag/>\n"
                                  "    </prop>\n"
                                  "</propfind>\n";
  http::Headers headers = session_->get_default_headers();
  // Depth 1 asks for the collection and its direct members, not for anything deeper.
  headers.set("Depth", "1");
  http::Response response = co_await session_->request("PROPFIND", "", headers, body);
  std::set<std::string> handled;
  co_return read_listing(response, handled);
}

async::Task<Fetched> DAVStorage::get(std::string href) {
  std::vector<std::string> one(1, href);
  // The base class builds get_multi() on get(); here the direction is reversed. Removing this
  // class's get_multi() would leave the two calling each other without end.
  auto fetched = co_await get_multi(std::move(one));
  if (fetched.empty()) throw_not_found(href);
  co_return Fetched{std::move(fetched.front().item), std::move(fetched.front().etag)};
}

async::Task<std::vector<FetchedHref>> DAVStorage::get_multi(std::vector<std::string> hrefs) {
  std::vector<std::string> wanted = uniq(hrefs);
  // Answers are matched by their normalised href, so one given in another form could never be
  // matched. It is reported as not found before any request goes out.
  for (const std::string& href : wanted)
    if (href.empty() || normalize_href(session_->url(), href) != href)
      throw_not_found(href);
  // With nothing wanted there is no request at all.
  if (wanted.empty()) co_return std::vector<FetchedHref>{};

  // Normalised hrefs hold no XML special characters: they go in as they are.
  std::string elements;
  for (const std::string& href : wanted) {
    if (!elements.empty()) elements += "\n";
    elements += "<href>" + href + "</href>";
  }
  std::string body = get_multi_template();
  auto slot = body.find("{hrefs}");
  if (slot == std::string::npos) throw InternalError("multiget template without {hrefs}");
  // 7 is the length of "{hrefs}"; the two must change together.
  body.replace(slot, 7, elements);

  http::Response response =
      co_await session_->request("REPORT", "", session_->get_default_headers(), std::move(body));
  XmlDocument doc = parse_xml(response.body);
  std::set<std::string> handled;
  // Holds the hrefs still unanswered; whatever remains after the loop is reported as missing.
  std::set<std::string> left(wanted.begin(), wanted.end());
  const QName data = get_multi_data_query();
  std::vector<FetchedHref> out;
  for (auto& r : read_responses(doc, handled)) {
    const xmlNode* raw = r.props.find(data);
    // The href stays in `left`, so an item without content ends in NotFoundError after the
    // warning.
    if (!raw) {
      dav_logger()->warn("Skipping {}, the item content is missing.", kithsail::quoted(r.href));
      continue;
    }
    // erase() returns 0 for an href that was not requested, and such an item is left out of the
    // result.
    if (!left.erase(r.href)) {
      dav_logger()->warn("Server sent unsolicited item: {}", kithsail::quoted(r.href));
      continue;
    }
    // Results come in the server's order, not the order of the request, so callers should match
    // them by href.
    out.push_back(FetchedHref{std::move(r.href), Item(element_text(raw)), std::move(r.etag)});
  }
  // Report a missing href in request order, so the failure is predictable.
  for (const std::string& href : wanted)
    if (left.count(href)) throw_not_found(href);
  co_return out;
}

async::Task<Uploaded> DAVStorage::put(std::string href, Item item,
                                      std::optional<std::string> etag) {
  http::Headers headers = session_->get_default_headers();
  headers.set("Content-Type", item_mimetype());
  // The etag decides between replacing and creating. If-Match lets the write through only while
  // the item still has that etag; If-None-Match with "*" only while nothing exists at the href.
  if (etag)
    headers.set("If-Match", *etag);
  else
    headers.set("If-None-Match", "*");
  http::Response response = co_await session_->request("PUT", href, headers, item.raw());
  assert_multistatus_success(response);
  // The href is taken from the response's URL rather than from the one requested. The etag is null
  // when the server sends no such header.
  co_return Uploaded{normalize_href(session_->url(), response.url),
                     response.headers.get("etag")};
}

async::Task<Uploaded> DAVStorage::do_upload(Item item) {
  // The href is built from the item's ident before the item is moved into put(). The null etag on
  // the next line makes the write a creation, so an existing item is not overwritten.
  std::string href = normalize_href(session_->url(), generate_href(item.ident()) + fileext());
  co_return co_await put(std::move(href), std::move(item), std::nullopt);
}

async::Task<std::optional<std::string>> DAVStorage::do_update(std::string href, Item item,
                                                              std::optional<std::string> etag) {
  // Without this check a null etag would make put() send If-None-Match, turning the update into a
  // creation.
  if (!etag) throw InvalidValueError("etag must be given and must not be None.");
  std::string normalized = normalize_href(session_->url(), href);
  Uploaded written = co_await put(std::move(normalized), std::move(item), std::move(etag));
  co_return written.etag;
}

async::Task<void> DAVStorage::do_delete(std::string href, std::optional<std::string> etag) {
  std::string normalized = normalize_href(session_->url(), href);
  http::Headers headers = session_->get_default_headers();
  // Null and empty are treated alike: the deletion is then unconditional and leaves a warning in
  // the log. do_update(), by contrast, refuses a null etag.
  if (etag && !etag->empty())
    headers.set("If-Match", *etag);
  else
    dav_logger()->warn("Deleting an item with no etag.");
  co_await session_->request("DELETE", normalized, headers);
}

async::Task<std::optional<std::string>> DAVStorage::get_meta(std::string key) {
  const QName name = property(key);
  std::string body = std::string(kXmlDeclaration) +
                     "<propfind xmlns=\"DAV:\">\n"
                     "    <prop>\n"
                     "        " +
                     property_element(name, std::nullopt) +
                     "\n"
                     "    </prop>\n"
                     "</propfind>\n";
  http::Headers headers = session_->get_default_headers();
  // Depth 0 limits the question to the collection itself, so no member's property can be mistaken
  // for its own.
  headers.set("Depth", "0");
  http::Response response = co_await session_->request("PROPFIND", "", headers, std::move(body));
  XmlDocument doc = parse_xml(response.body);
  // The first element with usable text wins. Empty ones are passed over, so a property that is
  // present but blank reads as null, just like an unset one.
  for (const xmlNode* element : find_all(doc.root(), name)) {
    auto value = normalize_meta_value(element_text(element));
    if (value && !value->empty()) co_return value;
  }
  co_return std::nullopt;
}

async::Task<void> DAVStorage::do_set_meta(std::string key, std::optional<std::string> value) {
  const QName name = property(key);
  // Only a null value removes the property. The text "None" still takes the "set" path, where
  // normalising reduces it to an empty value.
  std::string action = value ? "set" : "remove";
  std::optional<std::string> text;
  if (value) text = normalize_meta_value(value).value_or("");
  // An empty value is written as an empty element, like a removal's.
  if (text && text->empty()) text.reset();
  // Setting displayname to " Work " sends a set block whose element holds the trimmed "Work"; a
  // removal sends the same structure with an empty element inside remove.
  std::string body = std::string(kXmlDeclaration) + "<propertyupdate xmlns=\"DAV:\">\n    <" +
                     action + ">\n        <prop>\n            " + property_element(name, text) +
                     "\n        </prop>\n    </" + action + ">\n</propertyupdate>\n";
  co_await session_->request("PROPPATCH", "", session_->get_default_headers(), std::move(body));
}

async::Task<std::vector<Args>> dav_discover(DAVSessionFactory make_session,
                                            DiscoveryFactory make_discovery, Args args,
                                            StorageContext context) {
  // The session is made first because it still reads `args`, which the next line moves into the
  // discovery.
  auto session = make_session(args, context).first;
  std::unique_ptr<Discover> discovery = make_discovery(std::move(session), std::move(args));
  co_return co_await discovery->discover();
}

async::Task<Args> dav_create_collection(DAVSessionFactory make_session,
                                        DiscoveryFactory make_discovery, Args args,
                                        StorageContext context) {
  std::optional<std::string> collection;
  // Taken out of `args` before either factory sees them, so the name reaches create() alone. An
  // absent or null collection arrives there as null, and a value that is not text fails before a
  // session is made.
  if (auto it = args.find("collection"); it != args.end()) {
    collection = text_argument("collection", *it);
    args.erase(it);
  }
  auto session = make_session(args, context).first;
  std::unique_ptr<Discover> discovery = make_discovery(std::move(session), std::move(args));
  co_return co_await discovery->create(std::move(collection));
}

}  // namespace kithsail
