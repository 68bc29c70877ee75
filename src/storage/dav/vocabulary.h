// The DAV requests kithsail sends, written once: the bodies of its
// PROPFIND, REPORT, PROPPATCH and MKCOL requests, in the names of names.h.
// Servers and tests compare these bodies byte for byte, so their spacing is
// part of the contract.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/dav/names.h"

namespace kithsail {

// The declaration that opens a request body.
inline constexpr std::string_view XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";

// The properties of a listing: what tells an item from a collection, its
// type and its etag.
const std::vector<std::string>& listing_props();

// `<prop>` with one line per element of `props` (elements as written, such
// as "<getetag/>"), indented as inside a request's root element.
std::string prop_block(const std::vector<std::string>& props);

// A PROPFIND body for `props`: `prolog` (the XML declaration, or a bare line
// break for the discovery requests), then <propfind xmlns="DAV:"> with
// `namespaces` (further declarations, each beginning with a blank) and the
// prop block.
std::string propfind_body(const std::vector<std::string>& props,
                          std::string_view prolog = XML_DECLARATION,
                          std::string_view namespaces = "");

// A property element with the generated prefix "ns0" declared on it; empty
// when `text` is null (its text escaped otherwise).
std::string property_element(const QName& name, const std::optional<std::string>& text);

// The PROPPATCH body that sets (`action` "set") or removes ("remove") one
// property, written as `element`.
std::string propertyupdate_body(std::string_view action, const std::string& element);

// The sync-collection REPORT from `token` ("" for the first), asking for the
// listing properties.
std::string sync_collection_body(const std::string& token);

// The multiget REPORTs, "{hrefs}" marking where the href elements go.
std::string calendar_multiget_template();
std::string addressbook_multiget_template(bool vcard_4);

// The calendar-query REPORT with `filter` (one comp-filter) for the listing.
std::string calendar_query_body(const std::string& filter);
// The comp-filter of VCALENDAR holding `component` with `timefilter` (a
// time-range element or "").
std::string calendar_comp_filter(const std::string& component, const std::string& timefilter);

// The MKCOL body of a new collection of `resourcetype` (besides DAV
// collection) when given.
std::string mkcol_body(const std::optional<QName>& resourcetype);

}  // namespace kithsail
