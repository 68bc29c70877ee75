/*
 * Parses the XML that DAV servers send and draws properties, errors, sync results and comparable
 * hrefs from it. Bodies pass through clean_body into XmlDocument::parse, which refuses any
 * DOCTYPE; the find and text helpers then walk the tree, and assert_multistatus_success,
 * response_props and read_sync_report build on them. The node pointers handed out belong to the
 * parsed document, so it must outlive every MergedProps and SyncReport made from it. Elements are
 * compared by namespace and local name, whatever prefix the server chose.
 */
#include "storage/dav/xml.h"

#include <charconv>
#include <climits>

#include <libxml/parser.h>

#include "http/request.h"
#include "http/url.h"
#include "storage/dav/names.h"
#include "util/log.h"

namespace kithsail {
namespace {

// libxml2 keeps its text as UTF-8 in unsigned chars; the cast changes the type only, and the
// memory still belongs to the tree.
const char* text_of(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

struct FreeContext {
  // Lets unique_ptr release the parser context on each way out of parse, exceptions included.
  // Freeing a context does not free the document it produced.
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

// Set by refuse_doctype while a parse on this thread runs.
thread_local bool doctype_seen = false;

// SAX hook for "<!DOCTYPE": runs before anything of the subset is read or
// loaded, marks the document as refused and stops the parser (whose SAX
// user data is its own context).
void refuse_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  // The flag tells parse why the parser stopped; from the parser's side this would look like any
  // other failure.
  doctype_seen = true;
  xmlStopParser(static_cast<xmlParserCtxt*>(ctx));
}

// Nothing of the parser goes to standard error; the last error is read from
// the context instead.
void ignore_error(void*, xmlError*) {}

std::string parser_message(xmlParserCtxt* ctxt) {
  const xmlError* error = xmlCtxtGetLastError(ctxt);
  if (!error || !error->message) return "unknown parser error";
  std::string message = error->message;
  // libxml2 ends its messages with a line break, which would separate the text from the position
  // added below. For parser errors, int2 holds the column.
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  return message + ": line " + std::to_string(error->line) + ", column " +
         std::to_string(error->int2);
}

// Walks the tree depth first, so matches arrive in document order. A match is searched as well, so
// matches nested in it are found too. With `first_only`, the check after the recursive call ends
// each outer level as soon as an inner one has found something.
void collect(const xmlNode* node, const QName& name, std::vector<const xmlNode*>& out,
             bool first_only) {
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (is_element(c, name)) {
      out.push_back(c);
      if (first_only) return;
    }
    collect(c, name, out, first_only);
    if (first_only && !out.empty()) return;
  }
}

// Every element strictly below `node`, in document order.
void all_elements(const xmlNode* node, std::vector<const xmlNode*>& out) {
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    out.push_back(c);
    all_elements(c, out);
  }
}

}  // namespace

log::Logger dav_logger() {
  static const log::Logger l = log::get("kithsail.storage.dav");
  return l;
}

XmlDocument XmlDocument::parse(std::string_view content) {
  // libxml2 takes the length as an int, so the size is checked before the cast below narrows it.
  if (content.size() > static_cast<size_t>(INT_MAX))
    throw InvalidValueError("document too large to parse");
  std::unique_ptr<xmlParserCtxt, FreeContext> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw std::bad_alloc();
  // The context has its own copy of the SAX handler table, so these hooks affect this one parse
  // and no other user of libxml2 in the process.
  ctxt->sax->internalSubset = refuse_doctype;
  ctxt->sax->serror = ignore_error;
  // No XML_PARSE_NOENT (no entity substitution), no XML_PARSE_DTDLOAD, no
  // XML_PARSE_HUGE (the parser's size limits stay on).
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_NOCDATA;
  // An earlier refused document on this thread leaves the flag set; without the reset, every later
  // parse would be refused as well.
  doctype_seen = false;
  xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), content.data(), static_cast<int>(content.size()),
                                  nullptr, nullptr, options);
  XmlDocument result(doc);
  // Tested before the general failure, because stopping the parser can also leave no document, and
  // the message would then not name the DOCTYPE as the cause.
  if (doctype_seen) throw InvalidValueError("a DOCTYPE is not accepted");
  // Recovery mode is not among the options, so content that is not well-formed yields a null
  // document and ends up here.
  if (!doc || !result.root()) throw InvalidValueError(parser_message(ctxt.get()));
  return result;
}

bool is_element(const xmlNode* node, const QName& name) {
  if (!node || node->type != XML_ELEMENT_NODE) return false;
  if (name.name != text_of(node->name)) return false;
  // An element without a namespace compares as "", so it matches only a QName whose namespace is
  // empty. <D:href> and <href> are equal when both stand for "DAV:".
  std::string_view ns = node->ns && node->ns->href ? text_of(node->ns->href) : "";
  return ns == name.ns;
}

std::string element_name(const xmlNode* node) {
  std::string ns = node->ns && node->ns->href ? text_of(node->ns->href) : "";
  // Gives "{DAV:}href" for a namespaced element and plain "href" for one without a namespace.
  return (ns.empty() ? "" : "{" + ns + "}") + text_of(node->name);
}

std::vector<const xmlNode*> child_elements(const xmlNode* node) {
  std::vector<const xmlNode*> out;
  // The line breaks and indentation between elements are text nodes of their own, and the type
  // test skips them.
  for (const xmlNode* c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  return out;
}

const xmlNode* find_child(const xmlNode* node, const QName& name) {
  // Null is accepted, so the result of one search can go straight into the next without a check
  // between them.
  if (!node) return nullptr;
  for (const xmlNode* c = node->children; c; c = c->next)
    if (is_element(c, name)) return c;
  return nullptr;
}

std::vector<const xmlNode*> find_all(const xmlNode* node, const QName& name) {
  std::vector<const xmlNode*> out;
  // The search starts below `node`, so `node` itself is never in the result. Callers for whom the
  // root may match test it separately.
  if (node) collect(node, name, out, false);
  return out;
}

const xmlNode* find_descendant(const xmlNode* node, const QName& name) {
  std::vector<const xmlNode*> out;
  if (node) collect(node, name, out, true);
  return out.empty() ? nullptr : out.front();
}

std::string element_text(const xmlNode* node) {
  std::string out;
  if (!node) return out;
  // Collects the direct text pieces only: for <a>x<b>y</b>z</a> the result is "xz". all_text is
  // the variant that also descends into child elements.
  for (const xmlNode* c = node->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out += text_of(c->content);
  return out;
}

std::string href_text(const xmlNode* node) {
  std::string text = element_text(node);
  const char* space = " \t\r\n";
  auto start = text.find_first_not_of(space);
  // Servers often put an href on a line of its own, so "\n  /cal/a.ics\n" must give "/cal/a.ics".
  // Text of blanks alone, or a null node, gives an empty string, which normalize_href refuses.
  if (start == std::string::npos) return {};
  return text.substr(start, text.find_last_not_of(space) - start + 1);
}

const xmlNode* MergedProps::find(const QName& name) const {
  // The first match wins, so when several prop elements carry the same property, the earliest in
  // the response decides.
  for (const xmlNode* e : elements_)
    if (is_element(e, name)) return e;
  return nullptr;
}

const xmlNode* MergedProps::find(const QName& name, const QName& child) const {
  // A match that lacks `child` does not end the search: after an empty resourcetype, a later
  // resourcetype that holds the child is still found.
  for (const xmlNode* e : elements_)
    if (is_element(e, name))
      if (const xmlNode* c = find_child(e, child)) return c;
  return nullptr;
}

std::string clean_body(std::string_view content) {
  auto bad = [](char c) {
    // Where char is signed, the bytes of UTF-8 sequences are negative and would pass as below
    // 0x20; the cast keeps them. Tab, line feed and carriage return are the only characters below
    // 0x20 that XML 1.0 allows.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && c != '\t' && c != '\n' && c != '\r';
  };
  std::string out;
  out.reserve(content.size());
  for (char c : content)
    if (!bad(c)) out.push_back(c);
  // Comparing sizes gives one warning per body, however many characters were dropped.
  if (out.size() != content.size())
    dav_logger()->warn(
        "Your server incorrectly returned ASCII control characters in its XML. Kithsail ignores "
        "those, but this is a bug in your server.");
  return out;
}

XmlDocument parse_xml(std::string_view content) {
  try {
    return XmlDocument::parse(clean_body(content));
  } catch (const InvalidValueError& e) {
    // Changes the parser's error into the one that stands for a bad server answer, which is the
    // type assert_multistatus_success catches.
    throw InvalidXMLResponse("Invalid XML encountered: " + e.text() +
                             "\nDouble-check the URLs in your config.");
  }
}

std::optional<MergedProps> merge_xml(const std::vector<const xmlNode*>& elements) {
  if (elements.empty()) return std::nullopt;
  MergedProps merged;
  // The first element gives only its direct children, while each later one adds itself and
  // everything below it. For <prop><getetag/></prop> followed by
  // <prop><resourcetype><collection/></resourcetype></prop> the list is getetag, prop,
  // resourcetype, collection.
  merged.elements_ = child_elements(elements.front());
  for (size_t i = 1; i < elements.size(); ++i) {
    merged.elements_.push_back(elements[i]);
    all_elements(elements[i], merged.elements_);
  }
  return merged;
}

bool fuzzy_matches_mimetype(const std::optional<std::string>& strict,
                            const std::optional<std::string>& weak) {
  // An unknown type on either side counts as a match, so an item is not ruled out merely because a
  // type was not given.
  if (!strict || !weak) return true;
  auto slash = strict->find('/');
  std::string_view subtype = slash == std::string::npos
                                 ? std::string_view(*strict)
                                 : std::string_view(*strict).substr(slash + 1);
  // Only the part after the slash is looked for, anywhere in `weak`: "text/calendar" accepts
  // "text/calendar; charset=utf-8" and also "application/calendar+xml". The comparison is
  // case-sensitive.
  return weak->find(subtype) != std::string::npos;
}

namespace {

// True when `href` is an absolute path that resolution, decoding and
// encoding all leave unchanged: it begins with one "/", holds only
// characters that stay unencoded, and has no empty, "." or ".." segment.
// Most hrefs that servers list are of this form.
bool already_normal_path(std::string_view href) {
  if (href.size() < 1 || href[0] != '/') return false;
  size_t segment_start = 1;
  // Runs one step past the last character, so that the final segment is checked like those that
  // end at a "/".
  for (size_t i = 1; i <= href.size(); ++i) {
    if (i == href.size() || href[i] == '/') {
      std::string_view segment = href.substr(segment_start, i - segment_start);
      bool last = i == href.size();
      // An empty last segment is just a trailing slash, so "/" and "/cal/" pass, while "/cal//a"
      // does not and takes the long way.
      if ((segment.empty() && !last) || segment == "." || segment == "..") return false;
      segment_start = i + 1;
      continue;
    }
    char c = href[i];
    // "%" is not in this set, so any percent-encoded href is decoded and encoded anew by
    // normalize_href.
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.' || c == '-' || c == '~' || c == '@';
    if (!safe) return false;
  }
  return true;
}

// `path` (absolute) without "." and ".." segments, each ".." removing the
// segment before it (none above the root), as resolution does. Needed once
// more after decoding: "%2e%2e" is a ".." that resolution did not see.
std::string without_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailing = false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      // `trailing` records that the path ended in a dot segment, which stands for a directory and
      // keeps its slash: "/a/b/../c/." leaves the segments a and c and returns "/a/c/".
      trailing = last;
    } else if (segment == ".") {
      trailing = last;
    } else {
      // Empty segments are kept too: "/a/" splits into "a" and "", which join to "/a/" again, and
      // doubled slashes inside a path survive.
      kept.push_back(segment);
      trailing = false;
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty() || trailing) out += '/';
  return out;
}

}  // namespace

std::string normalize_href(std::string_view base, std::string_view href) {
  if (href.empty()) throw InvalidValueError("An href must not be empty.");
  std::string result;
  if (already_normal_path(href)) {
    result = href;
  } else {
    std::string path = http::percent_decode(http::path_of(http::resolve_url(base, href)));
    // A cheap test that also hits names such as "/.hidden"; those lose nothing, because
    // without_dot_segments removes only segments that are exactly "." or "..".
    if (path.find("/.") != std::string::npos) path = without_dot_segments(path);
    result = http::percent_encode(path, "/@");
  }
  // Left early when debug logging is off, so that quoting two strings for every listed href is not
  // paid for nothing.
  if (!dav_logger()->should_log(spdlog::level::debug)) return result;
  if (result == href)
    dav_logger()->debug("Already normalized: {}", kithsail::quoted(href));
  else
    dav_logger()->debug("Normalized URL from {} to {}", kithsail::quoted(href), kithsail::quoted(result));
  return result;
}

namespace {

// Every piece of text below `node`, in document order.
void all_text(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = node->children; c; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += text_of(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      // The line break keeps the text of neighbouring elements from running together into one
      // word.
      out += '\n';
      all_text(c, out);
    }
  }
}

// "{precondition}: {text}" of the DAV error element at or below `scope`
// and the responsedescription below it (see server_reason).
std::string reason_in(const xmlNode* scope) {
  const QName& error_name = DAV_ERROR;
  const QName& description_name = DAV_RESPONSEDESCRIPTION;
  const xmlNode* error = is_element(scope, error_name) ? scope : find_descendant(scope, error_name);
  std::string precondition;
  std::string text;
  // The description is looked for anywhere in `scope`, because it may stand beside the error
  // element and not inside it.
  if (const xmlNode* d = find_descendant(scope, description_name)) all_text(d, text);
  if (error) {
    std::vector<const xmlNode*> children = child_elements(error);
    if (!children.empty()) precondition = text_of(children.front()->name);
    // Without a description that holds more than blanks, the error element's own text serves
    // instead. An error with the child no-uid-conflict and the description "UID in use" gives
    // "no-uid-conflict: UID in use"; with no text at all, the precondition stands alone.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) all_text(error, text);
  }
  std::string line = http::readable_first_line(text, "text/plain");
  if (precondition.empty()) return line;
  return line.empty() ? precondition : precondition + ": " + line;
}

}  // namespace

MultistatusError::MultistatusError(long status, std::string reason)
    : Error(Message{"Server error: " + std::to_string(status)}),
      status_(status),
      reason_(std::move(reason)) {}

void assert_multistatus_success(const http::Response& response) {
  std::optional<XmlDocument> doc;
  try {
    doc.emplace(parse_xml(response.body));
  } catch (const InvalidXMLResponse&) {
    // A body that is not XML holds no status to judge, so it passes here; this check is only about
    // failures reported inside a multistatus.
    return;
  }
  const QName& status_name = DAV_STATUS;
  const QName& response_name = DAV_RESPONSE;
  std::vector<const xmlNode*> statuses;
  // find_all looks only below the root, so a document whose root is itself the status element
  // needs this test.
  if (is_element(doc->root(), status_name)) statuses.push_back(doc->root());
  for (const xmlNode* s : find_all(doc->root(), status_name)) statuses.push_back(s);

  for (const xmlNode* s : statuses) {
    std::optional<long> number = status_line_code(element_text(s));
    // Codes from 200 to 399 pass, and status lines that cannot be read are skipped. The first
    // failing status in document order is the one thrown; later ones are not reported.
    if (number && (*number < 200 || *number >= 400)) {
      // The reason is looked for in the failed status's response.
      const xmlNode* scope = s;
      // Climbs from the status to the response around it, for example by way of propstat, and
      // stops there so that the reason is not taken from another item's response. Without a
      // response element, the climb ends at the root.
      while (scope->parent && scope->parent->type == XML_ELEMENT_NODE &&
             !is_element(scope, response_name))
        scope = scope->parent;
      throw MultistatusError(*number, reason_in(scope));
    }
  }
}

std::string server_reason(std::string_view body, std::string_view content_type) {
  std::string reason;
  try {
    // Calls XmlDocument::parse and not parse_xml, since a body that is not XML is normal here: the
    // error is swallowed and the first readable line of the body is used.
    XmlDocument doc = XmlDocument::parse(clean_body(body));
    reason = reason_in(doc.root());
  } catch (const InvalidValueError&) {
  }
  return reason.empty() ? http::readable_first_line(body, content_type) : reason;
}

std::optional<long> status_line_code(std::string_view line) {
  // "HTTP/1.1 507 Insufficient Storage": the second word is the status.
  std::vector<std::string_view> words;
  std::string_view rest = line;
  while (!rest.empty() && words.size() < 2) {
    auto start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \t\r\n\f\v");
    // When the word reaches the end of the line, `end` is npos and substr takes all that is left.
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (words.size() < 2) return std::nullopt;
  std::string_view word = words[1];
  // from_chars does not accept a leading plus sign, so one is removed first.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  long number = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
  // The whole word must be a number: "HTTP/1.1 200 OK" gives 200, whereas "HTTP/1.1 2xx" gives
  // nothing. A lone "507" has no second word and was turned away above.
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return number;
}

std::optional<MergedProps> response_props(const xmlNode* response) {
  std::vector<const xmlNode*> props;
  // Gathers the prop elements of every propstat directly under the response, whatever status each
  // one carries. `response` must not be null; a response without any prop gives nullopt.
  for (const xmlNode* propstat : child_elements(response))
    if (is_element(propstat, DAV_PROPSTAT))
      for (const xmlNode* prop : child_elements(propstat))
        if (is_element(prop, DAV_PROP)) props.push_back(prop);
  return merge_xml(props);
}

SyncReport read_sync_report(const XmlDocument& doc, std::string_view collection_url) {
  const QName& response_name = DAV_RESPONSE;
  const QName& href_name = DAV_HREF;
  const QName& status_name = DAV_STATUS;
  const QName& token_name = DAV_SYNC_TOKEN;
  auto without_slash = [](std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
  };
  // The collection is compared without its final slash, because servers may list it as "/cal" or
  // as "/cal/". For the server root, both sides become empty.
  const std::string own = without_slash(normalize_href(collection_url, collection_url));

  SyncReport report;
  if (const xmlNode* token = find_child(doc.root(), token_name)) {
    std::string text = href_text(token);
    // A blank token element leaves the report's token as it was constructed, so it cannot be
    // mistaken for a new one.
    if (!text.empty()) report.token = std::move(text);
  }
  std::vector<const xmlNode*> responses;
  if (is_element(doc.root(), response_name)) responses.push_back(doc.root());
  for (const xmlNode* r : find_all(doc.root(), response_name)) responses.push_back(r);
  for (const xmlNode* r : responses) {
    const xmlNode* href_element = find_child(r, href_name);
    if (!href_element) {
      dav_logger()->error("Skipping response, href is missing.");
      continue;
    }
    // Only an absent href element is skipped; one that is present but blank makes normalize_href
    // throw, which ends the whole report.
    std::string href = normalize_href(collection_url, href_text(href_element));
    std::optional<long> status;
    if (const xmlNode* s = find_child(r, status_name)) status = status_line_code(element_text(s));
    if (without_slash(href) == own) {
      // Status 507 on the collection itself is how a server says that the list was cut short and
      // more changes remain. In either case the collection is not one of its own members.
      if (status == 507) report.truncated = true;
      continue;
    }
    // The member keeps a pointer to its response element in `doc`. Its status is empty when the
    // response has no direct status child, as is usual for a changed item; a removed one carries
    // 404.
    report.members.push_back(SyncReport::Member{r, std::move(href), status});
  }
  return report;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each input character is looked at once, so the "&" of an inserted entity is not escaped
      // again; text that is already escaped would be, with "&amp;" turning into "&amp;amp;".
      // Single quotes stay as they are, so attribute values built from this must stand in double
      // quotes.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string with_crlf_line_ends(std::string text) {
  // Counting first lets text without bare line feeds go back unchanged and gives the exact size to
  // reserve otherwise: "a\nb\r\nc" has one, so its 6 bytes become 7.
  size_t bare = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++bare;
  if (bare == 0) return text;
  std::string out;
  out.reserve(text.size() + bare);
  for (size_t i = 0; i < text.size(); ++i) {
    // Looks at the input and not at `out`, so an existing "\r\n" is left alone and running the
    // function twice changes nothing more.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace kithsail
