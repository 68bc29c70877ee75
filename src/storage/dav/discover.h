// Finding the calendars or address books of a WebDAV account, and creating
// missing ones: the configured URL is tried as the home set, then the home
// set is looked up through the current principal (RFC 5397), falling back to
// the well-known URI (RFC 6764); creation uses an extended MKCOL (RFC 5689).
// The variants differ only in a few class-level values (DiscoveryKind) and
// in how a collection URL gives the collection's name.
//
// A fallback to the next address follows only an answer: an error status
// (HttpStatusError, and the 404, 410 and 412 that arrive as
// PreconditionFailed) or an answer that cannot be used (InvalidResponse).
// Every other failure, a UserError such as a failed authorisation among
// them, and network failures end discovery at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"
#include "storage/base.h"
#include "storage/dav/session.h"
#include "storage/dav/xml.h"

namespace kithsail {

// What one discovery variant looks for.
struct DiscoveryKind {
  std::string ns;                     // the protocol's namespace
  std::optional<QName> resourcetype;  // null: every listed resource is a collection
  QName homeset_tag;                  // the home-set property
  std::string well_known_uri;         // "/.well-known/caldav"
};

class Discover {
 public:
  // `arguments` are the storage arguments the session was built from; a
  // null "collection" is dropped, any other fails with ArgumentError
  // "collection argument must not be given.".
  Discover(std::shared_ptr<DAVSession> session, Args arguments, DiscoveryKind kind);
  virtual ~Discover();
  Discover(const Discover&) = delete;
  Discover& operator=(const Discover&) = delete;

  // The principal URL (with one trailing "/"): from the session URL, else
  // from the well-known URI; the answer's final URL when the server names
  // no principal.
  async::Task<std::string> find_principal();
  // The home-set URL (with one trailing "/") named by the principal.
  // InvalidXMLResponse "Couldn't find home-set." when there is none; an
  // answer that is not XML fails with InvalidValueError (strict parse).
  async::Task<std::string> find_home();
  // The collection URLs, each once, in order of first appearance: those
  // listed at the session URL, else those listed at the home set.
  async::Task<std::vector<std::string>> find_collections();
  // One copy of the arguments per collection, with "url" the collection's
  // URL and "collection" its name.
  async::Task<std::vector<Args>> discover();
  // The arguments of the discovered collection named `collection` (null:
  // the name of the configured URL), else of a new collection made by MKCOL
  // in the home set. A refused MKCOL fails with NotSupportedError carrying
  // the failure's text.
  async::Task<Args> create(std::optional<std::string> collection);

  // The collection name of a collection URL: the last path segment (after
  // trailing "/" are removed), percent-decoded.
  virtual std::string get_collection_from_url(std::string_view url) const;

  const DiscoveryKind& kind() const { return kind_; }
  const DAVSession& session() const { return *session_; }

  // The request bodies, exactly as sent.
  static const std::string& collection_xml();
  static const std::string& principal_xml();
  std::string homeset_xml() const;
  std::string mkcol_xml() const;

 private:
  async::Task<std::string> find_principal_at(std::string url);
  async::Task<std::vector<std::string>> find_collections_at(std::string url);

  std::shared_ptr<DAVSession> session_;
  Args arguments_;
  DiscoveryKind kind_;
};

// Calendars: resource type caldav:calendar, home set caldav:calendar-home-set.
class CalDiscover : public Discover {
 public:
  static const DiscoveryKind& variant();
  CalDiscover(std::shared_ptr<DAVSession> session, Args arguments)
      : Discover(std::move(session), std::move(arguments), variant()) {}

 protected:
  // For variants with other values (Google's).
  CalDiscover(std::shared_ptr<DAVSession> session, Args arguments, DiscoveryKind kind)
      : Discover(std::move(session), std::move(arguments), std::move(kind)) {}
};

// Address books: resource type carddav:addressbook, home set
// carddav:addressbook-home-set.
class CardDiscover : public Discover {
 public:
  static const DiscoveryKind& variant();
  CardDiscover(std::shared_ptr<DAVSession> session, Args arguments)
      : Discover(std::move(session), std::move(arguments), variant()) {}

 protected:
  CardDiscover(std::shared_ptr<DAVSession> session, Args arguments, DiscoveryKind kind)
      : Discover(std::move(session), std::move(arguments), std::move(kind)) {}
};

}  // namespace kithsail
