// MemoryStorage: a complete storage that keeps one collection in memory for
// the life of the instance, metadata included. It stands on either side of
// item sync, metadata sync and repair wherever no files or servers are
// wanted; it cannot be configured.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/base.h"
#include "storage/storage_type.h"

namespace kithsail {

// The descriptor of "memory" (class MemoryStorage, parameter fileext with
// default ""). Not among the configurable types.
const StorageType& memory_storage_type();

class MemoryStorage : public Storage {
 public:
  // Named arguments: fileext (default "") and the base arguments. A
  // non-null collection fails with UserError "MemoryStorage does not
  // support collections." after argument validation and before anything
  // else.
  explicit MemoryStorage(const Args& args = Args::object());

  std::string fileext() const override { return fileext_; }

  // Entries in insertion order; an update keeps the entry's place.
  async::Task<std::vector<ListEntry>> list() override;
  async::Task<Fetched> get(std::string href) override;
  // Whether the href is stored; fetches nothing.
  async::Task<bool> has(std::string href) override;
  async::Task<std::optional<std::string>> get_meta(std::string key) override;

 protected:
  // href = ident + fileext; AlreadyExistingError (existing_href) when taken.
  async::Task<Uploaded> do_upload(Item item) override;
  // NotFoundError(href); WrongEtagError(given, stored) when the given etag
  // (null included) differs. The href stays even if the ident changes.
  async::Task<std::optional<std::string>> do_update(std::string href, Item item,
                                                    std::optional<std::string> etag) override;
  // NotFoundError(href); WrongEtagError(given) when the given etag differs.
  async::Task<void> do_delete(std::string href, std::optional<std::string> etag) override;
  // Null removes the key; anything else is stored normalised.
  async::Task<void> do_set_meta(std::string key, std::optional<std::string> value) override;

 private:
  explicit MemoryStorage(const StorageArgs& args);

  struct Entry {
    std::string href;
    std::string etag;
    Item item;
  };
  // Insertion order lives in the list; the index gives O(1) lookup by href.
  using Entries = std::list<Entry>;

  Entries::iterator find(const std::string& href);
  // The entry of `href` after checking it exists and `etag` matches.
  Entries::iterator checked(const std::string& href, const std::optional<std::string>& etag,
                            bool report_stored_etag);

  std::string fileext_;
  Entries entries_;
  std::unordered_map<std::string, Entries::iterator> index_;
  std::map<std::string, std::string> metadata_;
};

// A fresh random etag: a uniform number in [0, 1) with nine decimals,
// such as "0.482913370".
std::string random_etag();

}  // namespace kithsail
