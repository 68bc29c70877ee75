// DAVStorage: one collection on a WebDAV server. Listing asks only for etags
// and media types, fetching gets many items in one multiget REPORT, writes
// are conditional PUTs and DELETEs, and collection properties are read and
// written with PROPFIND and PROPPATCH. Abstract: the CalDAV and CardDAV
// storages (and Google's, through them) supply the media type, the multiget
// body and the discovery variant. Hrefs are the normalised, host-relative
// paths of normalize_href.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/task.h"
#include "storage/base.h"
#include "storage/dav/discover.h"
#include "storage/dav/session.h"
#include "storage/dav/xml.h"
#include "storage/storage_type.h"

namespace kithsail {

class DAVStorage : public Storage {
 public:
  // Metadata key to property element.
  using PropertyTable = std::vector<std::pair<std::string, QName>>;

  // The media type of the items ("text/calendar").
  virtual std::string item_mimetype() const = 0;
  // The multiget REPORT body with the placeholder "{hrefs}".
  virtual std::string get_multi_template() const = 0;
  // The property that holds an item's text in a multiget answer.
  virtual QName get_multi_data_query() const = 0;
  // The supported metadata keys. DAVStorage's own: "displayname".
  virtual const PropertyTable& property_table() const;

  DAVSession& session() const { return *session_; }

  // (href, etag) of every item: one Depth 1 PROPFIND, read by the response
  // rules of read_responses().
  async::Task<std::vector<ListEntry>> list() override;
  // The sync-collection REPORT (RFC 6578, sync-level 1, Depth 0) asking for
  // the listing's properties: without a token the whole listing with a
  // token (one request, `complete`), with one the changes since then. A
  // member whose status is 404, or that the listing rules would skip, is
  // removed. A report cut short (507 on the collection itself) continues
  // from the token it returned. A token the server refuses (any error
  // status; 403 or 409 with the valid-sync-token precondition by the
  // standard) gives one info line and the whole listing. When the server
  // answers the request without a token with an error status or without a
  // token (no support), it is not asked again while the connection pool
  // lives (the run, or the daemon's process; noted there by collection
  // URL), and the storage answers with its state (check_changed) and then
  // its whole listing: a state token, complete, and, given a state token,
  // whether the collection moved since; a state token is never sent as a
  // sync token. Null, so that the caller uses list(), when the server
  // offers no state either, and when KITHSAIL_DAV_FULL_LISTING is "1" (a
  // switch for tests and measurements that compare with the full listing).
  async::Task<std::optional<IncrementalListing>> list_changes(
      std::optional<std::string> token) override;
  // One Depth 0 PROPFIND of the collection's getctag and sync-token; the
  // state is a state token of both values. Null when the server offers
  // neither.
  async::Task<std::optional<ChangeCheck>> check_changed(std::optional<std::string> state) override;
  // get_multi() of the one href.
  async::Task<Fetched> get(std::string href) override;
  // One REPORT for all distinct hrefs. NotFoundError, before anything is
  // sent, for an href that is not in normalised form; NotFoundError when
  // the server leaves a requested item out; unsolicited items are dropped
  // with a warning. Triples in the order of the answer. The items' text
  // gets back the CR LF line ends that XML parsing took from it.
  async::Task<std::vector<FetchedHref>> get_multi(std::vector<std::string> hrefs) override;
  // The first non-empty normalised value of the key's property (PROPFIND
  // Depth 0); null when there is none. UnsupportedMetadataError for a key
  // the property table lacks.
  async::Task<std::optional<std::string>> get_meta(std::string key) override;
  // "the server refused it (403 Forbidden: valid-calendar-data: ...)" for
  // an error status or a failed multistatus answer, with the precondition
  // of the answer's DAV error element and its first line of readable
  // text when it carries them; e.what() for everything else.
  std::string describe_item_failure(const std::exception& e) const override;

 protected:
  // `session` is built by the caller (its class decides how requests go
  // out); `remaining` holds the base storage's arguments (instance_name,
  // read_only, no_delete, collection), anything else fails with
  // ArgumentError "unexpected argument 'x'".
  DAVStorage(const StorageType& type, std::shared_ptr<DAVSession> session, const Args& remaining);

  std::vector<std::pair<std::string, std::optional<std::string>>> repr_attributes() const override;

  // PUT with "If-None-Match: *" to generate_href(ident) + fileext.
  async::Task<Uploaded> do_upload(Item item) override;
  // PUT with "If-Match: {etag}"; InvalidValueError "etag must be given and
  // must not be None." before any request when the etag is null.
  async::Task<std::optional<std::string>> do_update(std::string href, Item item,
                                                    std::optional<std::string> etag) override;
  // DELETE with "If-Match: {etag}", or without a condition (and a warning)
  // when the etag is null or empty.
  async::Task<void> do_delete(std::string href, std::optional<std::string> etag) override;
  // PROPPATCH: "set" with the normalised value, "remove" for null.
  async::Task<void> do_set_meta(std::string key, std::optional<std::string> value) override;

  // One usable response of a multistatus answer.
  struct PropResponse {
    std::string href;  // normalised
    std::string etag;  // as the server wrote it
    MergedProps props;
  };
  // Reads every response element of `doc` in document order, skipping (with
  // a log line) those without href, with an href already in `handled`,
  // without properties, of collections, without etag, or of another media
  // type. The hrefs produced are added to `handled`.
  std::vector<PropResponse> read_responses(const XmlDocument& doc,
                                           std::set<std::string>& handled) const;
  // The same rules for one response element whose normalised href is
  // `href`: the usable response, or null (logged) when it is skipped.
  std::optional<PropResponse> read_response(const xmlNode* response, std::string href,
                                            std::set<std::string>& handled) const;
  // (href, etag) of the usable responses of a listing answer.
  std::vector<ListEntry> read_listing(const http::Response& response,
                                      std::set<std::string>& handled) const;

 private:
  // The conditional PUT shared by upload and update: (new href, new etag).
  async::Task<Uploaded> put(std::string href, Item item, std::optional<std::string> etag);
  const QName& property(const std::string& key) const;
  // The sync-collection REPORTs from `token` ("" for the whole listing)
  // until the report is complete; null when the answer carries no token.
  // Error statuses fail as the request layer maps them.
  async::Task<std::optional<IncrementalListing>> sync_collection(std::string token);
  // For a server without the report: the collection's state compared with
  // `state` (a state token), then list(). Null without a state.
  async::Task<std::optional<IncrementalListing>> list_with_state(std::optional<std::string> state);

  std::shared_ptr<DAVSession> session_;
};

// Builders for the type-level operations of the DAV storage types, so that
// every type (Google's included) combines its own session class and
// discovery variant with the same steps.
using DAVSessionFactory = std::function<std::pair<std::shared_ptr<DAVSession>, Args>(
    const Args& args, const StorageContext& context)>;
using DiscoveryFactory =
    std::function<std::unique_ptr<Discover>(std::shared_ptr<DAVSession> session, Args args)>;

// The argument maps of the collections that the discovery finds: all given
// arguments plus "url" and "collection".
async::Task<std::vector<Args>> dav_discover(DAVSessionFactory make_session,
                                            DiscoveryFactory make_discovery, Args args,
                                            StorageContext context);
// Creates args["collection"] (null: the collection the URL names) and
// returns its argument map.
async::Task<Args> dav_create_collection(DAVSessionFactory make_session,
                                        DiscoveryFactory make_discovery, Args args,
                                        StorageContext context);

// `kithsail check` of a CalDAV or CardDAV storage: one PROPFIND (Depth 0)
// of resourcetype and supported-report-set at the first of
// `known_collections`, else at the configured URL. Usable when it is
// answered: the text names the target, verified TLS, the accepted
// credentials, the CalDAV/CardDAV classes of the DAV header, whether
// sync-collection is offered and the known collections. A failure becomes
// its plain words (plain_failure_text).
async::Task<StorageProbe> dav_probe(Args args, std::vector<std::string> known_collections,
                                    StorageContext context);

}  // namespace kithsail
