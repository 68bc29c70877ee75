// The `singlefile` storage: one whole collection in one local file (an
// iCalendar file of many events, a vCard file of many contacts). Reading
// splits the file into items; every change rewrites the whole file,
// atomically, and only if no other program changed it since it was read.
// Writes inside at_once() are collected and written once; a batch that
// changed nothing writes nothing. The items of a reading are held and used
// again while the file keeps the etag and size it had when it was read, so
// a sync reads and splits the file once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/base.h"
#include "storage/local/local_files.h"
#include "storage/storage_type.h"

namespace kithsail {

class SingleFileStorage : public LocalStorage {
 public:
  // Named arguments: path (required), encoding ("utf-8"), plus the base
  // arguments. The path is expanded and made absolute; its directory must
  // exist (CollectionNotFound "Directory {dir} does not exist."), and so
  // must the file (CollectionNotFound "File {path} does not exist."); a
  // directory there is a SystemError "{path} is not a file.". Nothing is
  // read or created.
  // The file is read and written through `env`'s file operations.
  explicit SingleFileStorage(const Args& args, const Env& env = {});

  // path(): the absolute path of the collection file.

  // Reads and splits the file; one (href, etag) per item in file order.
  // The href is the item's ident, the etag its hash. When several items of
  // the file share an ident, the first keeps it as href and each later one
  // gets "{ident}~{n}" (n = 2, 3, ... skipping taken hrefs), so that all of
  // them stay addressable and are written back; the sync then reports them
  // as items sharing one ident. A missing or empty file is an empty
  // collection. Undecodable or unsplittable text fails with an
  // InvalidValueError naming the file.
  async::Task<std::vector<ListEntry>> list() override;
  // From the held items inside a batch, else after reading the file.
  async::Task<Fetched> get(std::string href) override;
  // One reading of the file for all hrefs. Called outside a batch it is a
  // batch of its own, which writes the file back in joined form unless the
  // storage is read-only; inside a batch it only reads the held items.
  async::Task<std::vector<FetchedHref>> get_multi(std::vector<std::string> hrefs) override;
  // Reads the file once (unless the held items are still current), runs
  // `body` on the held items, and writes the file once when `body`
  // succeeds and changed something (never for a read-only storage). Inside
  // an open batch, simply runs `body`.
  async::Task<void> at_once(std::function<async::Task<void>()> body) override;
  bool buffers_writes() const override { return true; }

 protected:
  async::Task<Uploaded> do_upload(Item item) override;
  async::Task<std::optional<std::string>> do_update(std::string href, Item item,
                                                    std::optional<std::string> etag) override;
  async::Task<void> do_delete(std::string href, std::optional<std::string> etag) override;

 private:
  SingleFileStorage(const StorageArgs& args, const Env& env);

  struct Held {
    std::string href;
    Item item;
    std::string etag;
    bool deleted = false;  // kept in place until the write, then left out
  };

  // join_collection(items) of the held items `items`; when that fails,
  // UserError naming the file and the first malformed item (its ident and
  // href) with the parser's message (InvalidValueError naming the file
  // when no single item is at fault).
  std::string joined_or_named_failure(const std::vector<Item>& items) const;
  // Replaces the held items with the file's current content.
  std::vector<ListEntry> read();
  // Whether held items exist and the file still has the etag and size (or
  // is still missing) that it had when they were read.
  bool held_items_current() const;
  // A batch for the length of a scope: reads the file (unless the held
  // items are current) and sets the batch flag, unless a batch is open
  // already (then it does nothing). finish() clears the flag and writes the
  // file when the batch changed something, or always when `rewrite`, unless
  // the storage is read-only; leaving the scope without finish() (a
  // failure, a cancelled task) clears the flag and drops the batch's
  // changes.
  class Batch {
   public:
    Batch(SingleFileStorage& storage, bool rewrite);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void finish();

   private:
    SingleFileStorage& storage_;
    bool opened_;
    bool rewrite_;
  };
  // Reads unless a batch holds the items already or the held items are
  // current.
  void ensure_held();
  // After a writing operation on the held items: writes the file unless a
  // batch is open (the batch writes it at its end).
  void write_unless_batched();
  // The held entry for `href`, or nullptr.
  Held* find(const std::string& href);
  // Checks the etag, joins and writes the held items; PreconditionFailed
  // "Some other program modified the file ..." when the file changed since
  // it was read (or appeared when the reading found none). Forgets the held
  // items after any attempted replacement.
  void write();
  void forget();
  // The held entry's etag must equal `etag`: NotFoundError, WrongEtagError.
  Held& checked(const std::string& href, const std::optional<std::string>& etag);

  TextEncoding encoding_;
  // The items of the last reading plus the changes since, in file order;
  // absent when nothing is held.
  std::optional<std::vector<Held>> items_;
  std::unordered_map<std::string, size_t> index_;  // href -> position in items_
  // The file etag taken at the last reading (kept from an earlier reading
  // when the file was missing), and whether that reading found no file.
  std::optional<std::string> last_etag_;
  std::int64_t last_size_ = -1;  // the file's size at the last reading
  bool missing_at_read_ = false;
  bool at_once_ = false;
  bool changed_in_batch_ = false;  // the open batch changed the held items
};

// The descriptor of the `singlefile` type: parameters, constructor,
// discover (the path holds "%s" once: every regular file matching it with
// "%s" as a wildcard, the collection name being the matched part) and
// create_collection (the collection must not be empty, ".", ".." nor hold
// "/"; the file is created empty, with its directories).
const StorageType& singlefile_storage_type();

}  // namespace kithsail
