// Reading the XML answers of WebDAV servers defensively: stray control
// characters are dropped, documents with a DOCTYPE are refused and nothing
// outside the body is ever loaded, property blocks are merged, hrefs are
// normalised so that one resource always gets one href string.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "storage/dav/names.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail {

namespace http {
struct Response;
}

// The logger of the DAV module, "kithsail.storage.dav".
log::Logger dav_logger();

// A server answer that is not XML or lacks an element the protocol requires.
class InvalidXMLResponse : public InvalidResponse {
 public:
  explicit InvalidXMLResponse(std::string text) : InvalidResponse(Message{std::move(text)}) {}
  KITHSAIL_KIND(InvalidXMLResponse)
};

// The control characters below 0x20 other than tab, line feed and carriage
// return: they may not appear in XML 1.0, yet some servers send them.
inline constexpr char BAD_XML_CHAR_BYTES[] =
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
    "\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f";
inline constexpr std::string_view BAD_XML_CHARS{BAD_XML_CHAR_BYTES, sizeof BAD_XML_CHAR_BYTES - 1};

// A parsed XML document; the element pointers handed out by the lookups
// below stay valid while it lives.
class XmlDocument {
 public:
  // Parses `content` (encoding from the document's declaration, UTF-8 by
  // default) without network access, without loading or validating any DTD
  // and without substituting entities. A document with a DOCTYPE is refused.
  // Failure: InvalidValueError carrying the parser's message.
  static XmlDocument parse(std::string_view content);

  const xmlNode* root() const { return xmlDocGetRootElement(doc_.get()); }

 private:
  struct Free {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
  };
  explicit XmlDocument(xmlDoc* doc) : doc_(doc) {}
  std::unique_ptr<xmlDoc, Free> doc_;
};

// --- Element lookups (namespace-aware; elements only) ---

bool is_element(const xmlNode* node, const QName& name);
// The element's name in Clark notation, "{DAV:}href", for messages.
std::string element_name(const xmlNode* node);
// Direct child elements of `node`, in document order.
std::vector<const xmlNode*> child_elements(const xmlNode* node);
// The first direct child named `name`, or nullptr.
const xmlNode* find_child(const xmlNode* node, const QName& name);
// Every element named `name` strictly below `node`, in document order.
std::vector<const xmlNode*> find_all(const xmlNode* node, const QName& name);
// The first element named `name` strictly below `node`, or nullptr.
const xmlNode* find_descendant(const xmlNode* node, const QName& name);
// The text directly inside `node` (its text and CDATA children joined; the
// text of nested elements is not included). Empty for nullptr.
std::string element_text(const xmlNode* node);
// The text of an href element without the white space around it (servers
// that indent their answers put line breaks there).
std::string href_text(const xmlNode* node);

// The properties of one multistatus response, merged from its prop blocks:
// the children of the first block, then each later block followed by every
// element inside it, in document order. Lookups find the first match in
// that order. Views into a document, which must outlive it.
class MergedProps {
 public:
  MergedProps() = default;
  bool empty() const { return elements_.empty(); }
  const std::vector<const xmlNode*>& elements() const { return elements_; }
  // The first element named `name`, or nullptr.
  const xmlNode* find(const QName& name) const;
  // The first child named `child` of an element named `name`, or nullptr.
  const xmlNode* find(const QName& name, const QName& child) const;

 private:
  friend std::optional<MergedProps> merge_xml(const std::vector<const xmlNode*>& elements);
// The merged props of a DAV response element: all its propstat/prop
// children (null when it has none).
std::optional<MergedProps> response_props(const xmlNode* response);
  std::vector<const xmlNode*> elements_;
};

// Removes every byte of BAD_XML_CHARS; when any was removed, warns that the
// server is at fault.
std::string clean_body(std::string_view content);

// Cleans and parses a server's answer. Failure: InvalidXMLResponse "Invalid
// XML encountered: {parser message}\nDouble-check the URLs in your config.".
XmlDocument parse_xml(std::string_view content);

// Null for no elements; otherwise the merge described at MergedProps.
std::optional<MergedProps> merge_xml(const std::vector<const xmlNode*>& elements);
// The merged props of a DAV response element: all its propstat/prop
// children (null when it has none).
std::optional<MergedProps> response_props(const xmlNode* response);

// True when either is null, or when the subtype of `strict` (after its "/")
// occurs in `weak`: "text/calendar" matches "application/x-calendar".
bool fuzzy_matches_mimetype(const std::optional<std::string>& strict,
                            const std::optional<std::string>& weak);

// The path of `href` resolved against `base`, percent-decoded and encoded
// again with upper-case hex digits, leaving only letters, digits, "_.-~/@"
// unencoded: one resource, one href. InvalidValueError for an empty href.
std::string normalize_href(std::string_view base, std::string_view href);

// The status code of an HTTP status line as multistatus answers carry it
// ("HTTP/1.1 507 Insufficient Storage" gives 507): the second word, when it
// is a number; nullopt otherwise.
std::optional<long> status_line_code(std::string_view line);

// A synchronisation report (RFC 6578) read from a multistatus answer: the
// members with their responses, the token of the state it describes, and
// whether the server cut it short (507 on the request-URI) and more
// follows from that token.
struct SyncReport {
  struct Member {
    const xmlNode* response;    // the response element
    std::string href;           // normalised
    std::optional<long> status; // the response's own status (404: removed)
  };
  std::vector<Member> members;
  std::optional<std::string> token;  // null when the answer carries none
  bool truncated = false;
};

// Reads the responses of `doc` in document order against the collection
// at `collection_url`: the response of the collection itself only tells
// whether the report was truncated; a response without href is skipped
// with the error "Skipping response, href is missing."; every other one is
// a member. Hrefs are normalised as everywhere (an empty one fails with
// InvalidValueError). Views into `doc`, which must outlive the result.
SyncReport read_sync_report(const XmlDocument& doc, std::string_view collection_url);

// A multistatus answer that reports a failed status: the text is "Server
// error: {status}"; the server's reason, when the failed response carries
// one, stays beside it.
class MultistatusError : public Error {
 public:
  MultistatusError(long status, std::string reason);
  KITHSAIL_KIND(MultistatusError)
  long status() const { return status_; }
  // "no-uid-conflict: UID already in use.": the precondition of the
  // response's DAV error element and its responsedescription, either part
  // absent when the response lacks it; "" when it has neither.
  const std::string& reason() const { return reason_; }

 private:
  long status_;
  std::string reason_;
};

// Fails with MultistatusError when the body is a multistatus document
// holding a status below 200 or of 400 and above; a body that is not XML
// passes.
void assert_multistatus_success(const http::Response& response);

// The server's reason in an error answer, in one line: "{precondition}:
// {text}" where the precondition is the name of the first element inside
// a DAV error element (RFC 4918, 16) and the text is the first line of
// the error's description (a responsedescription, or the text inside the
// error element) or else of a readable body (readable_first_line). Either
// part may be missing; "" when there is neither. Cut to a short line.
std::string server_reason(std::string_view body, std::string_view content_type);

// Text escaped for use as XML character data or an attribute value.
std::string xml_escape(std::string_view text);

// An item's text as read from the character data of an XML answer, with
// the CR LF line ends that iCalendar (RFC 5545) and vCard (RFC 6350)
// require: XML parsing turns every CR LF of the server's text into LF, so
// each LF not already preceded by CR becomes CR LF again. A CR the server
// escaped ("&#13;") survives parsing and is kept; nothing else changes.
std::string with_crlf_line_ends(std::string text);

}  // namespace kithsail
