// The `http` storage: a calendar or address book published as one file at a
// URL (an iCalendar subscription), used read-only as one side of a pair.
// Every listing downloads the whole file and splits it into items, which are
// known by their content: href and etag are content hashes, so an item
// edited upstream is a removal plus a new item.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/request.h"
#include "storage/base.h"
#include "storage/storage_type.h"

namespace kithsail {

class HttpStorage : public Storage {
 public:
  // Named arguments: url (required), username and password (""), verify,
  // auth, verify_fingerprint, auth_cert and filter_hook (null), useragent
  // (USERAGENT), plus the base arguments; `context` must hold the pool. The
  // base rules apply first ("This storage can only be read-only."), then
  // the request settings are prepared (their UserErrors). With a collection,
  // the fetched URL is that name, percent-encoded as one path segment,
  // resolved against `url`.
  HttpStorage(const Args& args, const StorageContext& context);

  // The URL that every listing fetches.
  const std::string& url() const { return url_; }

  // Downloads and splits the file; (hash, hash) per item in file order,
  // items of equal content once. The body must be UTF-8 (InvalidResponse
  // naming the URL otherwise); status errors fail as request() maps them.
  // A failed download keeps the previous listing.
  async::Task<std::vector<ListEntry>> list() override;
  // A conditional GET (If-None-Match and If-Modified-Since from the
  // validators in `state`): 304 is unchanged; a full answer is compared by
  // its validators and content with `state`. The body is not kept.
  async::Task<std::optional<ChangeCheck>> check_changed(std::optional<std::string> state) override;
  // From the last listing (listing first when there was none); the item
  // carries its content hash as UID. NotFoundError carrying the href.
  async::Task<Fetched> get(std::string href) override;

 protected:
  std::vector<std::pair<std::string, std::optional<std::string>>> repr_attributes() const override {
    return {{"username", username_}, {"url", url_}};
  }

 private:
  HttpStorage(const StorageArgs& args, const StorageContext& context);

  // The filter program's standard output for `raw` on its standard input
  // (stderr discarded, exit status ignored), run on the event loop, which
  // goes on with its other tasks meanwhile; `raw` unchanged, with a
  // warning, when the program cannot be started.
  async::Task<std::string> run_filter_hook(std::string raw) const;

  // The items of the last listing in file order, by href.
  struct Listing {
    std::vector<std::pair<std::string, Fetched>> entries;
    std::unordered_map<std::string, std::size_t> index;
  };

  std::string url_;
  std::string username_;
  std::string useragent_;
  async::Connector& connector_;
  std::optional<std::string> filter_hook_;
  http::Settings settings_;
  std::optional<Listing> items_;  // none until the first listing
};

// The descriptor of the `http` type: read-only, takes the pool, no
// discovery and no collection creation; probed by one conditional GET
// ("{url} answers").
const StorageType& http_storage_type();

}  // namespace kithsail
