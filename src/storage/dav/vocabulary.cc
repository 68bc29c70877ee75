/*
 * Builds the XML bodies of DAV requests by joining strings, without an XML library. Most root
 * elements make "DAV:" the default namespace, so the unprefixed elements from prop_block and
 * listing_props get their meaning from the body around them. Sync tokens, property text and
 * component names are escaped on the way in, while property elements and filters are pasted as
 * they are and must already be well-formed XML. calendar_comp_filter produces the filter that
 * calendar_query_body wraps.
 */
#include "storage/dav/vocabulary.h"

#include "storage/dav/xml.h"

namespace kithsail {

const std::vector<std::string>& listing_props() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string> props = {"<resourcetype/>", "<getcontenttype/>",
                                                 "<getetag/>"};
  return props;
}

std::string prop_block(const std::vector<std::string>& props) {
  std::string out = "    <prop>\n";
  for (const std::string& prop : props) out += "        " + prop + "\n";
  return out + "    </prop>\n";
}

std::string propfind_body(const std::vector<std::string>& props, std::string_view prolog,
                          std::string_view namespaces) {
  // `namespaces` is pasted right behind the closing quote of xmlns, so without its leading blank
  // the two attributes would run together and the XML would be malformed.
  return std::string(prolog) + "<propfind xmlns=\"DAV:\"" + std::string(namespaces) + ">\n" +
         prop_block(props) + "</propfind>\n";
}

std::string property_element(const QName& name, const std::optional<std::string>& text) {
  std::string open = "<ns0:" + name.name + " xmlns:ns0=\"" + xml_escape(name.ns) + "\"";
  // Null and "" differ: for "displayname" in "DAV:", null gives <ns0:displayname xmlns:ns0="DAV:"
  // />, while "" gives an opening and a closing tag with nothing between them.
  if (!text) return open + " />";
  return open + ">" + xml_escape(*text) + "</ns0:" + name.name + ">";
}

std::string propertyupdate_body(std::string_view action, const std::string& element) {
  // `action` becomes the name of both the opening and the closing tag, so it must be a bare
  // element name.
  const std::string a(action);
  return std::string(XML_DECLARATION) + "<propertyupdate xmlns=\"DAV:\">\n    <" + a +
         ">\n        <prop>\n            " + element + "\n        </prop>\n    </" + a +
         ">\n</propertyupdate>\n";
}

std::string sync_collection_body(const std::string& token) {
  return std::string(XML_DECLARATION) + "<sync-collection xmlns=\"DAV:\">\n" +
         (token.empty() ? "    <sync-token/>\n"
                        : "    <sync-token>" + xml_escape(token) + "</sync-token>\n") +
         "    <sync-level>1</sync-level>\n" + prop_block(listing_props()) +
         "</sync-collection>\n";
}

std::string calendar_multiget_template() {
  // The prefix C stands for the CalDAV namespace while the default stays "DAV:", so getetag and
  // calendar-data can share one prop block. "{hrefs}" is literal text here, and nothing in this
  // function fills it in.
  return std::string(XML_DECLARATION) +
         "<C:calendar-multiget xmlns=\"DAV:\"\n"
         "    xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n" +
         prop_block({"<getetag/>", "<C:calendar-data/>"}) +
         "    {hrefs}\n"
         "</C:calendar-multiget>\n";
}

std::string addressbook_multiget_template(bool vcard_4) {
  // The version is requested through attributes on the element; the bare form names none and
  // leaves the choice to the protocol's default.
  std::string data = vcard_4 ? "<C:address-data Content-Type=\"text/vcard\" version=\"4.0\"/>"
                             : "<C:address-data />";
  return std::string(XML_DECLARATION) +
         "<C:addressbook-multiget xmlns=\"DAV:\"\n"
         "        xmlns:C=\"urn:ietf:params:xml:ns:carddav\">\n" +
         prop_block({"<getetag/>", data}) +
         "    {hrefs}\n"
         "</C:addressbook-multiget>\n";
}

std::string calendar_query_body(const std::string& filter) {
  return std::string(XML_DECLARATION) +
         "<C:calendar-query xmlns=\"DAV:\"\n"
         "    xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n" +
         prop_block({"<getcontenttype/>", "<getetag/>"}) + "    <C:filter>\n" + filter +
         "\n"
         "    </C:filter>\n"
         "</C:calendar-query>\n";
}

std::string calendar_comp_filter(const std::string& component, const std::string& timefilter) {
  // `component` lands inside an attribute and is escaped, whereas `timefilter` is markup and must
  // not be. An empty `timefilter` leaves a line of blanks, which does not change the meaning.
  return "<C:comp-filter name=\"VCALENDAR\">\n"
         "    <C:comp-filter name=\"" +
         xml_escape(component) +
         "\">\n"
         "        " +
         timefilter +
         "\n"
         "    </C:comp-filter>\n"
         "</C:comp-filter>";
}

std::string mkcol_body(const std::optional<QName>& resourcetype) {
  // The XML declaration must open the body: nothing may come before it.
  std::string type;
  // The extra type goes beside <collection/> and does not replace it: a calendar is a collection
  // that is also a calendar. With no type, the body asks for a plain collection.
  if (resourcetype)
    type = "                <ns0:" + resourcetype->name + " xmlns:ns0=\"" + resourcetype->ns +
           "\" />\n";
  return std::string(XML_DECLARATION) +
         "<mkcol xmlns=\"DAV:\">\n"
         "    <set>\n"
         "        <prop>\n"
         "            <resourcetype>\n"
         "                <collection/>\n" +
         type +
         "            </resourcetype>\n"
         "        </prop>\n"
         "    </set>\n"
         "</mkcol>\n";
}

}  // namespace kithsail
