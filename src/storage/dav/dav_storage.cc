/*
 * Talks to one CalDAV or CardDAV collection: lists, fetches, writes and deletes items, and reads
 * and sets the collection's properties. Requests go through the shared session_, and multistatus
 * answers pass through read_responses and read_response, which turn XML into hrefs with etags and
 * drop unusable entries. list_changes prefers the server's sync-collection report and falls back
 * to a full listing paired with a state token from check_changed, with a refusal noted in the
 * session's pool. Creations and updates meet in put, which makes them conditional. The functions
 * at the end build sessions from plain arguments for discovery, collection creation and a
 * connection probe.
 */
#include "storage/dav/dav_storage.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "async/connector.h"
#include "http/url.h"
#include "storage/dav/vocabulary.h"
#include "storage/http_account.h"
#include "util/hrefs.h"
#include "util/sequences.h"

namespace kithsail {
namespace {

// The base storage's arguments: the only ones a DAV storage passes on.
bool is_base_argument(const std::string& key) {
  return key == "instance_name" || key == "read_only" || key == "no_delete" ||
         key == "collection";
}

// Runs inside the constructor's initialiser list, so an argument that nobody consumed is reported
// before the base storage sees it. Returns the same reference it was given, and a value that is
// not an object passes through unchecked.
const Args& checked_remaining(const Args& remaining) {
  if (remaining.is_object())
    for (const auto& [key, value] : remaining.items())
      if (!is_base_argument(key)) throw ArgumentError("unexpected argument " + kithsail::quoted(key));
  return remaining;
}

// Reports of one incremental listing, at most: a server that cuts its
// report short keeps returning new tokens, but not forever.
constexpr int MAX_SYNC_REPORT_PAGES = 10000;

// Out of line: braced message lists do not build inside coroutines with
// every compiler.
[[noreturn]] void throw_not_found(const std::string& href) { throw NotFoundError(Message{href}); }
[[noreturn]] void throw_endless_report(const std::string& storage) {
  throw InvalidResponse(Message{"The server cuts its sync-collection report of " + storage +
                                " short without making progress."});
}

// Request bodies built outside the coroutines that send them: braced lists
// do not build inside coroutines with every compiler.
std::string change_check_body() {
  // The third argument declares the CS prefix that the first element uses; without that
  // declaration the prefix would be unbound and the body invalid for a namespace-aware parser.
  return propfind_body({"<CS:getctag/>", "<sync-token/>"}, XML_DECLARATION,
                       " xmlns:CS=\"" + std::string(CALENDARSERVER_NS) + "\"");
}
std::string property_propfind_body(const QName& name) {
  return propfind_body({property_element(name, std::nullopt)});
}
std::string probe_body() {
  return propfind_body({"<resourcetype/>", "<supported-report-set/>"});
}

// The DAV classes of a DAV header that say what the server offers.
std::vector<std::string> dav_classes(const http::Response& response) {
  // Gathers from each DAV header present, since a server may spread its classes over several. "1,
  // 3, calendar-access" gives just "calendar-access"; header names match in any letter case, the
  // class names exactly.
  std::vector<std::string> out;
  for (const auto& [field, value] : response.headers.fields()) {
    if (!std::equal(field.begin(), field.end(), "dav", "dav" + 3,
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; }) ||
        field.size() != 3)
      continue;
    size_t start = 0;
    // The bound includes value.size() so that an empty value or a trailing comma yields one last
    // empty item, which matches no class, instead of an out-of-range substr.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string item = value.substr(start, comma == std::string::npos ? comma : comma - start);
      // For an item of blanks alone both searches return npos: the first erase then clears the
      // text, and npos + 1 wraps to 0, so the second is harmless.
      item.erase(0, item.find_first_not_of(" \t"));
      item.erase(item.find_last_not_of(" \t") + 1);
      if (item == "calendar-access" || item == "addressbook") out.push_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace

DAVStorage::DAVStorage(const StorageType& type, std::shared_ptr<DAVSession> session,
                       const Args& remaining)
    : Storage(type, checked_remaining(remaining)), session_(std::move(session)) {
  // Tested on the member, because the parameter has already been moved from. The other methods
  // dereference session_ without a check and rely on this one.
  if (!session_) throw InternalError("A DAV storage needs a session.");
}

const DAVStorage::PropertyTable& DAVStorage::property_table() const {
  // Static, because property() hands out references into the table that must stay valid after the
  // call returns.
  static const PropertyTable table = {{"displayname", DAV_DISPLAYNAME}};
  return table;
}

std::vector<std::pair<std::string, std::optional<std::string>>> DAVStorage::repr_attributes()
    const {
  return {{"username", session_->username()}, {"url", session_->url()}};
}

// Maps a metadata key to its XML name by a linear search of the table. An unknown key throws, so
// get_meta and do_set_meta fail before they send anything.
const QName& DAVStorage::property(const std::string& key) const {
  for (const auto& [name, qname] : property_table())
    if (name == key) return qname;
  throw UnsupportedMetadataError();
}

// Collects the usable members of a multistatus answer in document order. The caller owns
// `handled`, which carries the hrefs already accepted and so decides how far duplicates are
// recognised.
std::vector<DAVStorage::PropResponse> DAVStorage::read_responses(
    const XmlDocument& doc, std::set<std::string>& handled) const {
  std::vector<const xmlNode*> responses;
  // An answer may consist of a single response element as the root, without a multistatus around
  // it.
  if (is_element(doc.root(), DAV_RESPONSE)) responses.push_back(doc.root());
  for (const xmlNode* r : find_all(doc.root(), DAV_RESPONSE)) responses.push_back(r);

  std::vector<PropResponse> out;
  for (const xmlNode* r : responses) {
    const xmlNode* href_element = find_child(r, DAV_HREF);
    // One malformed response costs its own entry, not the whole listing.
    if (!href_element) {
      dav_logger()->error("Skipping response, href is missing.");
      continue;
    }
    // Hrefs are normalised here, before any comparison, so that different spellings of one address
    // count as the same item in `handled` and in the callers' sets.
    std::string href = normalize_href(session_->url(), href_text(href_element));
    if (auto usable = read_response(r, std::move(href), handled)) out.push_back(std::move(*usable));
  }
  return out;
}

// Returns nothing for a response that cannot stand for an item: a repeated href, no properties, a
// collection, no etag, or a foreign content type. The sync report reading depends on this too,
// since it treats such a member as gone.
std::optional<DAVStorage::PropResponse> DAVStorage::read_response(
    const xmlNode* r, std::string href, std::set<std::string>& handled) const {
  if (handled.count(href)) {
    dav_logger()->warn("Skipping identical href: {}", kithsail::quoted(href));
    return std::nullopt;
  }
  auto props = response_props(r);
  if (!props) {
    dav_logger()->debug("Skipping {}, properties are missing.", kithsail::quoted(href));
    return std::nullopt;
  }
  // A PROPFIND of depth 1 also reports the collection itself, which must not turn up among its
  // items.
  if (props->find(DAV_RESOURCETYPE, DAV_COLLECTION)) {
    dav_logger()->debug("Skipping {}, is collection.", kithsail::quoted(href));
    return std::nullopt;
  }
  std::string etag = element_text(props->find(DAV_GETETAG));
  if (etag.empty()) {
    dav_logger()->debug("Skipping {}, etag property is missing.", kithsail::quoted(href));
    return std::nullopt;
  }
  std::optional<std::string> content_type;
  // An absent or empty content type stays nullopt, which leaves the decision to
  // fuzzy_matches_mimetype.
  if (std::string text = element_text(props->find(DAV_GETCONTENTTYPE)); !text.empty())
    content_type = std::move(text);
  const std::string mimetype = item_mimetype();
  if (!fuzzy_matches_mimetype(mimetype, content_type)) {
    dav_logger()->debug("Skipping {}, {} != {}.", kithsail::quoted(href),
                        kithsail::quoted(*content_type), kithsail::quoted(mimetype));
    return std::nullopt;
  }
  // An href is marked only once its response proved usable. If a first response lacks an etag and
  // a second one for the same href has it, the second is still accepted.
  handled.insert(href);
  return PropResponse{std::move(href), std::move(etag), std::move(*props)};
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
  static const std::string body = propfind_body(listing_props());
  // Depth 1 covers the collection and its direct members, not anything nested deeper.
  http::Response response =
      co_await session_->request("PROPFIND", "", session_->get_default_headers("1"), body);
  std::set<std::string> handled;
  co_return read_listing(response, handled);
}

async::Task<std::optional<IncrementalListing>> DAVStorage::list_changes(
    std::optional<std::string> token) {
  if (session_->full_listing_forced()) co_return std::nullopt;
  // A state token stands for a server that offered no report last time:
  // it is asked again once per run, from the start.
  std::optional<std::string> state;
  // The exchange also empties `token`, so the block for real sync tokens below is skipped and a
  // state token is not sent to the server as if it were one.
  if (token && is_state_token(*token)) state = std::exchange(token, std::nullopt);
  // A server that refused the report once is not asked again in this run.
  const std::string refused_key = "sync-collection refused by " + session_->url();
  if (session_->pool().noted(refused_key)) co_return co_await list_with_state(std::move(state));
  if (token) {
    // The failure is kept in a flag because C++ allows no co_await inside a catch handler; the
    // full report has to be requested after the handler has ended.
    bool refused = false;
    std::optional<IncrementalListing> changes;
    try {
      changes = co_await sync_collection(*token);
    } catch (const http::HttpStatusError&) {
      // 403 and 409 carry the valid-sync-token precondition; some servers
      // answer a token they do not know with 400 or even 500. The whole
      // listing is asked for next; a server that no longer offers the
      // report refuses that too.
      refused = true;
    } catch (const PreconditionFailed&) {
      refused = true;
    }
    if (!refused) co_return changes;
    dav_logger()->info("The server no longer accepts the sync token of {}; listing it in full.",
                       display());
  }
  std::optional<IncrementalListing> all;
  try {
    all = co_await sync_collection("");
  } catch (const http::HttpStatusError&) {
    // Not offered (403, 405, 501, ...): listed with PROPFIND instead.
  } catch (const PreconditionFailed&) {
  }
  if (all) co_return all;
  // Noted in the pool under a key holding the collection's URL, so later calls sharing that pool
  // go straight to list_with_state.
  session_->pool().note(refused_key);
  co_return co_await list_with_state(std::move(state));
}

// Pairs a full PROPFIND listing with a state token that stands in for a sync token. Gives nothing
// when the collection's state cannot be read or the server reports neither tag.
async::Task<std::optional<IncrementalListing>> DAVStorage::list_with_state(
    std::optional<std::string> state) {
  // The state is read before the listing, so that a change between the two
  // shows again at the next look rather than hiding in the stored state.
  std::optional<ChangeCheck> check;
  try {
    check = co_await check_changed(state);
  } catch (const http::HttpStatusError&) {
    // The listing reports a real failure of the collection in its own words.
  } catch (const PreconditionFailed&) {
  }
  if (!check) co_return std::nullopt;
  IncrementalListing out;
  out.token = std::move(check->state);
  out.complete = true;
  // check_changed also reports a change when there was no earlier state, so `state` is tested here
  // as well: a first listing is not marked as moved.
  out.moved = state && check->changed;
  out.changed = co_await list();
  co_return out;
}

// Follows a report across its pages and folds them into one result. An empty token asks for
// everything and gives a complete listing, any other token gives the changes since then. Returns
// nothing if an answer carries no new token.
async::Task<std::optional<IncrementalListing>> DAVStorage::sync_collection(std::string token) {
  IncrementalListing out;
  // Must be settled before the loop, which overwrites `token` with the one for the next page.
  out.complete = token.empty();
  // Every href met, in order of first appearance, with its latest etag;
  // null for a removal. A later report overrides an earlier one.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::optional<std::string>> latest;
  // Keeps one entry per href. If page 1 gives a.ics an etag and page 2 reports it as 404, `order`
  // still holds it once and `latest` ends as null, so it comes out as a removal. try_emplace
  // receives copies, which leaves both arguments intact for the moves that follow.
  auto note = [&](std::string href, std::optional<std::string> etag) {
    auto [it, inserted] = latest.try_emplace(href, etag);
    if (inserted)
      order.push_back(std::move(href));
    else
      it->second = std::move(etag);
  };

  for (int page = 1;; ++page) {
    http::Response response = co_await session_->request(
        "REPORT", "", session_->get_default_headers("0"), sync_collection_body(token));
    XmlDocument doc = parse_xml(response.body);
    SyncReport report = read_sync_report(doc, session_->url());
    if (!report.token) {
      dav_logger()->debug("No sync token in the answer: listing {} with PROPFIND.", display());
      co_return std::nullopt;
    }
    // Fresh for each page: within a page the first settled mention of an href wins, while a later
    // page may override an earlier one.
    std::set<std::string> handled;
    for (SyncReport::Member& member : report.members) {
      if (member.status == 404 && !handled.count(member.href)) {
        handled.insert(member.href);
        note(std::move(member.href), std::nullopt);
        continue;
      }
      // Taken before read_response, which inserts accepted hrefs into `handled`. Without it, a
      // duplicate that read_response rejects would be recorded as a removal of the item accepted
      // just before.
      const bool repeated = handled.count(member.href) > 0;
      // A copy, because the original is moved into read_response and the href is still needed if
      // the member proves unusable.
      std::string href = member.href;
      if (auto usable = read_response(member.response, std::move(member.href), handled)) {
        note(std::move(usable->href), std::move(usable->etag));
      } else if (!repeated) {
        // Whatever the listing would not show counts as gone.
        handled.insert(href);
        note(std::move(href), std::nullopt);
      }
    }
    // Only the token of the last page is handed out. Tokens of cut-short pages serve just to
    // request the next one, so a failure midway leaves the caller without a half-read position.
    if (!report.truncated) {
      out.token = std::move(*report.token);
      break;
    }
    // A cut-short page that returns the token just sent would be followed by the same request
    // again. The page limit catches servers whose tokens keep changing.
    if (*report.token == token || page >= MAX_SYNC_REPORT_PAGES) throw_endless_report(display());
    token = std::move(*report.token);
  }

  // Looked up before the href is moved away. Removals are dropped from a complete listing, where
  // absence already says that an item is gone.
  for (std::string& href : order) {
    std::optional<std::string>& etag = latest[href];
    if (etag)
      out.changed.push_back(ListEntry{std::move(href), std::move(*etag)});
    else if (!out.complete)
      out.removed.push_back(std::move(href));
  }
  co_return out;
}

// Builds a comparable state from the collection's ctag and sync token, either of which may be
// missing. With no earlier state the answer is "changed".
async::Task<std::optional<ChangeCheck>> DAVStorage::check_changed(
    std::optional<std::string> state) {
  static const std::string body = change_check_body();
  http::Response response =
      co_await session_->request("PROPFIND", "", session_->get_default_headers("0"), body);
  XmlDocument doc = parse_xml(response.body);
  // The first non-empty element wins, so an empty element ahead of a filled one does no harm.
  std::string ctag, token;
  for (const xmlNode* element : find_all(doc.root(), CS_GETCTAG))
    if (ctag.empty()) ctag = element_text(element);
  for (const xmlNode* element : find_all(doc.root(), DAV_SYNC_TOKEN))
    if (token.empty()) token = element_text(element);
  if (ctag.empty() && token.empty()) co_return std::nullopt;
  // The line break keeps the two parts apart: ctag "1" with token "23" and ctag "12" with token
  // "3" would otherwise give the same state.
  std::string now = std::string(STATE_TOKEN_PREFIX) + ctag + "\n" + token;
  const bool changed = !state || *state != now;
  co_return ChangeCheck{std::move(now), changed};
}

async::Task<Fetched> DAVStorage::get(std::string href) {
  // The href is copied, since the not-found error still needs it after the call.
  std::vector<std::string> one(1, href);
  auto fetched = co_await get_multi(std::move(one));
  if (fetched.empty()) throw_not_found(href);
  co_return Fetched{std::move(fetched.front().item), std::move(fetched.front().etag)};
}

// Fetches several items with one REPORT. It is all or nothing: if any wanted href is missing from
// the answer, the call throws and the items already read are discarded. Results come in the
// server's order, not the caller's.
async::Task<std::vector<FetchedHref>> DAVStorage::get_multi(std::vector<std::string> hrefs) {
  std::vector<std::string> wanted = uniq(hrefs);
  // Answers are matched by normalised href, so another spelling could not be found in them; it is
  // refused before anything is sent. The check also upholds the promise that hrefs can be put into
  // the XML unescaped.
  for (const std::string& href : wanted)
    if (href.empty() || normalize_href(session_->url(), href) != href)
      throw_not_found(href);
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
  // 7 is the length of "{hrefs}".
  body.replace(slot, 7, elements);

  http::Response response =
      co_await session_->request("REPORT", "", session_->get_default_headers(), std::move(body));
  XmlDocument doc = parse_xml(response.body);
  std::set<std::string> handled;
  // The hrefs still awaited: each accepted item strikes its own, and what remains at the end was
  // not delivered.
  std::set<std::string> left(wanted.begin(), wanted.end());
  const QName data = get_multi_data_query();
  std::vector<FetchedHref> out;
  for (auto& r : read_responses(doc, handled)) {
    // Tested before the href is struck off, so an item without content remains in `left` and ends
    // as not found.
    const xmlNode* raw = r.props.find(data);
    if (!raw) {
      dav_logger()->warn("Skipping {}, the item content is missing.", kithsail::quoted(r.href));
      continue;
    }
    if (!left.erase(r.href)) {
      dav_logger()->warn("Server sent unsolicited item: {}", kithsail::quoted(r.href));
      continue;
    }
    out.push_back(FetchedHref{std::move(r.href), Item(with_crlf_line_ends(element_text(raw))),
                              std::move(r.etag)});
  }
  // Report a missing href in request order, so the failure is predictable.
  for (const std::string& href : wanted)
    if (left.count(href)) throw_not_found(href);
  co_return out;
}

// Writes an item on a condition: with an etag, only over that very version; without one, only
// where nothing exists yet. Expects a normalised href, which both callers supply.
async::Task<Uploaded> DAVStorage::put(std::string href, Item item,
                                      std::optional<std::string> etag) {
  http::Headers headers = session_->get_default_headers();
  headers.set("Content-Type", item_mimetype());
  if (etag)
    headers.set("If-Match", *etag);
  else
    headers.set("If-None-Match", "*");
  // A refused creation: something is at the href already (perhaps this
  // very item, from an attempt whose answer was lost). The caller reads it.
  bool exists = false;
  http::Response response;
  try {
    response = co_await session_->request("PUT", href, headers, item.raw());
  } catch (const NotFoundError&) {
    throw;
  } catch (const PreconditionFailed&) {
    // With an etag the refusal means the item changed on the server, which the caller must learn
    // unaltered.
    if (etag) throw;
    exists = true;
  }
  if (exists)
    throw AlreadyExistingError({"the server already holds an item at " + href},
                               {{"existing_href", href}});
  assert_multistatus_success(response);
  // The href is taken from the address in the response, which can differ from the requested one,
  // for instance after a redirect.
  co_return Uploaded{normalize_href(session_->url(), response.url),
                     response.headers.get("etag")};
}

async::Task<Uploaded> DAVStorage::do_upload(Item item) {
  // The ident is read for the href before the item is moved into put.
  std::string href = normalize_href(session_->url(), generate_href(item.ident()) + fileext());
  co_return co_await put(std::move(href), std::move(item), std::nullopt);
}

async::Task<std::optional<std::string>> DAVStorage::do_update(std::string href, Item item,
                                                              std::optional<std::string> etag) {
  // Without an etag, put would treat the update as a creation and demand that nothing be there.
  if (!etag) throw InvalidValueError("etag must be given and must not be None.");
  std::string normalized = normalize_href(session_->url(), href);
  Uploaded written = co_await put(std::move(normalized), std::move(item), std::move(etag));
  co_return written.etag;
}

async::Task<void> DAVStorage::do_delete(std::string href, std::optional<std::string> etag) {
  std::string normalized = normalize_href(session_->url(), href);
  http::Headers headers = session_->get_default_headers();
  // An empty etag counts as none: the deletion then goes out unconditionally, with a warning, and
  // removes whatever version the server holds.
  if (etag && !etag->empty())
    headers.set("If-Match", *etag);
  else
    dav_logger()->warn("Deleting an item with no etag.");
  co_await session_->request("DELETE", normalized, headers);
}

// Turns a failed item operation into one sentence for the user. The tests for an occupied href and
// a missing item come before the general PreconditionFailed, so an exception that fits both gets
// the more specific text.
std::string DAVStorage::describe_item_failure(const std::exception& e) const {
  auto refusal = [](long status, const std::string& answer, const std::string& reason) {
    // Status 500 and above blames the server's handling, anything lower is a refusal: a 403 with
    // reason phrase "Forbidden" and no further explanation reads "the server refused it (403
    // Forbidden)".
    const char* what = status >= 500 ? "the server failed to handle it" : "the server refused it";
    return fmt::format("{} ({}{})", what, answer, reason.empty() ? "" : ": " + reason);
  };
  if (const auto* status = dynamic_cast<const http::HttpStatusError*>(&e)) {
    std::string answer = std::to_string(status->status());
    if (!status->reason().empty()) answer += " " + status->reason();
    return refusal(status->status(), answer,
                   server_reason(status->body(), status->content_type()));
  }
  if (const auto* multistatus = dynamic_cast<const MultistatusError*>(&e))
    return refusal(multistatus->status(), std::to_string(multistatus->status()),
                   multistatus->reason());
  if (const auto* exists = dynamic_cast<const AlreadyExistingError*>(&e))
    return fmt::format("the server refused it (412 Precondition Failed): it already holds an item "
                       "at {}",
                       exists->existing_href());
  if (dynamic_cast<const NotFoundError*>(&e))
    return fmt::format("the server does not have it (404 {})", e.what());
  if (dynamic_cast<const PreconditionFailed*>(&e))
    return fmt::format("the server refused it (412 {}): its copy there changed since it was listed",
                       e.what());
  return e.what();
}

async::Task<std::optional<std::string>> DAVStorage::get_meta(std::string key) {
  const QName name = property(key);
  http::Response response =
      co_await session_->request("PROPFIND", "", session_->get_default_headers("0"),
                                 property_propfind_body(name));
  XmlDocument doc = parse_xml(response.body);
  // Takes the first match with a value left after normalisation; if all are empty, the property
  // counts as unset.
  for (const xmlNode* element : find_all(doc.root(), name)) {
    auto value = normalize_meta_value(element_text(element));
    if (value && !value->empty()) co_return value;
  }
  co_return std::nullopt;
}

async::Task<void> DAVStorage::do_set_meta(std::string key, std::optional<std::string> value) {
  const QName name = property(key);
  // Follows whether a value was given, not whether it is empty: an empty text is still a "set",
  // with an empty element, while nullopt asks for removal.
  std::string action = value ? "set" : "remove";
  std::optional<std::string> text;
  if (value) text = normalize_meta_value(value).value_or("");
  // An empty value is written as an empty element, like a removal's.
  if (text && text->empty()) text.reset();
  // Some servers take a colour only with its opacity ("#RRGGBBAA") and
  // refuse "#RRGGBB" with 400: that colour goes again, fully opaque.
  std::optional<std::string> opaque;
  try {
    co_await session_->request("PROPPATCH", "", session_->get_default_headers(),
                               propertyupdate_body(action, property_element(name, text)));
  } catch (const http::HttpStatusError& e) {
    // Any other key, status or an empty value passes the server's refusal on unchanged, as does a
    // colour that color_with_alpha cannot extend.
    if (key != "color" || e.status() != 400 || !text) throw;
    opaque = color_with_alpha(*text);
    if (!opaque) throw;
  }
  // Sent outside the handler, where co_await is allowed. A failure of this second attempt reaches
  // the caller.
  if (opaque)
    co_await session_->request("PROPPATCH", "", session_->get_default_headers(),
                               propertyupdate_body(action, property_element(name, opaque)));
}

async::Task<std::vector<Args>> dav_discover(DAVSessionFactory make_session,
                                            DiscoveryFactory make_discovery, Args args,
                                            StorageContext context) {
  // The session is made first because the next line moves `args` away.
  auto session = make_session(args, context).first;
  std::unique_ptr<Discover> discovery = make_discovery(std::move(session), std::move(args));
  co_return co_await discovery->discover();
}

async::Task<Args> dav_create_collection(DAVSessionFactory make_session,
                                        DiscoveryFactory make_discovery, Args args,
                                        StorageContext context) {
  std::optional<std::string> collection;
  if (auto it = args.find("collection"); it != args.end()) {
    // Taken out of the arguments before the session and the discovery see them; it goes to
    // create() instead, and stays nullopt when no collection was named.
    collection = text_argument("collection", *it);
    args.erase(it);
  }
  auto session = make_session(args, context).first;
  std::unique_ptr<Discover> discovery = make_discovery(std::move(session), std::move(args));
  co_return co_await discovery->create(std::move(collection));
}

// Checks a configuration with a single PROPFIND and describes the outcome in text. Errors do not
// escape: a failure at any step becomes the text.
async::Task<StorageProbe> dav_probe(Args args, std::vector<std::string> known_collections,
                                    StorageContext context) {
  StorageProbe out;
  try {
    DAVSession session(args, context.connector);
    // The first known collection tells about the reports of collections;
    // without one, the configured URL answers for itself.
    const std::string target =
        known_collections.empty() ? session.url() : known_collections.front();
    static const std::string body = probe_body();
    http::Response response = co_await session.request("PROPFIND", target,
                                                       session.get_default_headers("0"), body);
    std::vector<std::string> parts;
    parts.push_back(fmt::format("{} answers", http::redacted_url(target)));
    if (session.url().starts_with("https:")) parts.push_back("TLS verified");
    // Reached only when the request returned without throwing.
    parts.push_back("credentials accepted");
    std::vector<std::string> classes = dav_classes(response);
    parts.push_back(classes.empty() ? "no CalDAV/CardDAV class in its DAV header"
                                    : "DAV: " + fmt::format("{}", fmt::join(classes, ", ")));
    // A plain text search of the body, so the report is recognised whatever namespace prefix the
    // server uses.
    const bool sync_collection = response.body.find("sync-collection") != std::string::npos;
    parts.push_back(sync_collection ? "sync-collection supported"
                                    : "no sync-collection (changes are found by listing)");
    if (known_collections.empty())
      parts.push_back("no collection known yet (run `kithsail discover`)");
    else
      parts.push_back(fmt::format("collection{} {}", known_collections.size() == 1 ? "" : "s",
                                  fmt::join(known_collections, ", ")));
    // Set after the request and the parts that can throw, so a failure there leaves the probe
    // without this mark.
    out.usable = true;
    out.text = fmt::format("{}", fmt::join(parts, "; "));
  } catch (...) {
    out.text = plain_failure_text(std::current_exception());
  }
  co_return out;
}

}  // namespace kithsail
