// The `filesystem` storage: one collection is one directory, every item one
// file in it named by its href, and the etag is the file's "{mtime};{inode}",
// so listing a collection reads no file. Collections are the subdirectories
// of a base directory; metadata lives in files named after the key.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/base.h"
#include "storage/local/local_files.h"
#include "storage/storage_type.h"

namespace kithsail {

class FilesystemStorage : public LocalStorage {
 public:
  // Named arguments: path and fileext (required), encoding ("utf-8"),
  // post_hook and pre_deletion_hook (null), fileignoreext (".tmp"; an empty
  // value ignores no file), plus the base arguments. The expanded `path`
  // must be a directory: CollectionNotFound "Directory {path} does not
  // exist." when missing, SystemError "{path} is not a directory." when
  // something else is there. Nothing is created.
  // The files are read and written through `env`'s file operations.
  explicit FilesystemStorage(const Args& args, const Env& env = {});

  std::string fileext() const override { return fileext_; }
  // path(): the expanded collection directory.

  // (file name, file etag) of every regular file (symbolic links followed)
  // whose name ends with fileext and not with fileignoreext, in directory
  // order. Opens no item file.
  async::Task<std::vector<ListEntry>> list() override;
  // NotFoundError carrying the href when the file is missing. The etag is
  // that of the opened file before reading (see read_text_file): a file
  // changed while it is read is downloaded again at the next sync instead
  // of hiding its change behind a newer etag.
  async::Task<Fetched> get(std::string href) override;
  // Reads a large batch on two threads at once (each file read, decoded
  // and hashed whole by one of them); the result and the first failure, in
  // the order of `hrefs`, are those of reading them one after another.
  async::Task<std::vector<FetchedHref>> get_multi(std::vector<std::string> hrefs) override;
  // The normalised content of the file named `key`; null when absent.
  async::Task<std::optional<std::string>> get_meta(std::string key) override;

 protected:
  // The href is generate_href(ident) + fileext; AlreadyExistingError when
  // that file exists; a name the file system rejects as too long (or with a
  // missing component) is retried once under a random name.
  async::Task<Uploaded> do_upload(Item item) override;
  // NotFoundError (the item's UID) when nothing is at href; WrongEtagError
  // (given, actual) when the file changed; the file keeps its name.
  async::Task<std::optional<std::string>> do_update(std::string href, Item item,
                                                    std::optional<std::string> etag) override;
  // NotFoundError (href) unless a regular file; WrongEtagError on a changed
  // file; the pre-deletion hook runs while the file still exists.
  async::Task<void> do_delete(std::string href, std::optional<std::string> etag) override;
  // Null removes the metadata file (a missing one is fine); anything else
  // replaces it with the normalised value, without a line terminator.
  async::Task<void> do_set_meta(std::string key, std::optional<std::string> value) override;

 private:
  FilesystemStorage(const StorageArgs& args, const Env& env);

  std::string item_path(const std::string& href) const { return path_ + "/" + href; }
  // The item at `href` with the etag of the file it was read from;
  // NotFoundError when there is none. Safe to call from several threads.
  Fetched read_item(const std::string& href) const;
  // Writes `item` to `href` atomically; returns the etag of the file now in
  // place. SystemError (with its errno) when the write fails.
  std::string write_item(const std::string& href, const Item& item, bool overwrite) const;
  // Runs the hook named `name` (configured as `program`) on `file` and
  // waits for it to end, on the event loop, which goes on with its other
  // tasks meanwhile; a hook that cannot be started only warns. Without a
  // program nothing runs and the task does not suspend. The writes of a
  // storage with hooks take turns with the writes of every such storage,
  // each running its hook before the next begins.
  async::Task<void> run_hook(const char* name, std::optional<std::string> program,
                             std::string file) const;

  std::string fileext_;
  TextEncoding encoding_;
  std::optional<std::string> post_hook_;
  std::optional<std::string> pre_deletion_hook_;
  std::string fileignoreext_;
};

// The descriptor of the `filesystem` type: parameters, constructor,
// discover (one map per subdirectory of `path` whose name does not begin
// with "."; "collection" set, "path" the expanded base joined with it) and
// create_collection (refusing names that are empty, ".", ".." or contain
// "/"; returns "path" joined but not expanded).
const StorageType& filesystem_storage_type();

}  // namespace kithsail
