// The names DAV speaks: the namespaces of the DAV storages and the elements
// kithsail reads from servers' answers, each an element name within its
// namespace. Reading answers (xml.h) and writing requests (vocabulary.h)
// both use them.
#pragma once

#include <string>
#include <string_view>

namespace kithsail {

// The namespaces the DAV storages speak.
inline constexpr std::string_view DAV_NS = "DAV:";
inline constexpr std::string_view CALDAV_NS = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view CARDDAV_NS = "urn:ietf:params:xml:ns:carddav";
inline constexpr std::string_view APPLE_ICAL_NS = "http://apple.com/ns/ical/";
inline constexpr std::string_view CALENDARSERVER_NS = "http://calendarserver.org/ns/";

// An element name within its namespace.
struct QName {
  std::string ns;
  std::string name;
  bool operator==(const QName&) const = default;
};

// Elements of DAV answers.
inline const QName DAV_RESPONSE{std::string(DAV_NS), "response"};
inline const QName DAV_HREF{std::string(DAV_NS), "href"};
inline const QName DAV_STATUS{std::string(DAV_NS), "status"};
inline const QName DAV_PROPSTAT{std::string(DAV_NS), "propstat"};
inline const QName DAV_PROP{std::string(DAV_NS), "prop"};
inline const QName DAV_RESOURCETYPE{std::string(DAV_NS), "resourcetype"};
inline const QName DAV_COLLECTION{std::string(DAV_NS), "collection"};
inline const QName DAV_GETETAG{std::string(DAV_NS), "getetag"};
inline const QName DAV_GETCONTENTTYPE{std::string(DAV_NS), "getcontenttype"};
inline const QName DAV_DISPLAYNAME{std::string(DAV_NS), "displayname"};
inline const QName DAV_SYNC_TOKEN{std::string(DAV_NS), "sync-token"};
inline const QName DAV_CURRENT_USER_PRINCIPAL{std::string(DAV_NS), "current-user-principal"};
inline const QName DAV_ERROR{std::string(DAV_NS), "error"};
inline const QName DAV_RESPONSEDESCRIPTION{std::string(DAV_NS), "responsedescription"};
inline const QName CS_GETCTAG{std::string(CALENDARSERVER_NS), "getctag"};

}  // namespace kithsail
