// What the local storages (filesystem and single file) share: the text
// encoding of their files (the `encoding` parameter, converted strictly
// through the system's iconv), reading a file whole, the rule for the
// collection names they create, and the type-level answers of a local type
// (what to watch, how `kithsail check` probes it).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/storage_type.h"

namespace kithsail {

class TextEncoding {
 public:
  // `name` is an encoding name such as "utf-8", "latin-1" or "cp1252",
  // compared without regard to case, "-", "_" and blanks. InvalidValueError
  // "Unknown encoding: {name}" when the system has no converter for it.
  explicit TextEncoding(std::string name);

  const std::string& name() const { return name_; }

  // Bytes in this encoding to UTF-8 text. InvalidValueError naming the first
  // byte position that does not decode; nothing is replaced or dropped.
  std::string decode(std::string bytes) const;
  // UTF-8 text to bytes in this encoding. InvalidValueError naming the first
  // character position that this encoding cannot represent.
  std::string encode(std::string text) const;

 private:
  std::string name_;
  std::string iconv_name_;  // empty: UTF-8, handled without a converter
};

// Reads the file `path` whole (through `files`) and decodes it into `text`; false when
// nothing exists there. A decoding failure is an InvalidValueError
// "Cannot decode '{path}': ..."; other failures are SystemErrors naming the
// path (a directory gives "{path} is not a file."). With `etag`, also sets
// the file etag of the opened file as it was before its first byte was
// read: should the file change while it is read, the etag is older than
// the text, never newer, so the change is seen at the next listing.
bool read_text_file(fs::FileOps& files, const std::string& path, const TextEncoding& encoding, std::string& text,
                    std::string* etag = nullptr);

// Runs `body(begin, end)` over [0, count) split in two halves, the second on
// a helper thread, when `count` is at least `parallel_from`, the machine has
// more than one processor and `files` makes the system's own calls
// (see FileOps::makes_system_calls); else over the whole range on this thread.
// The halves must touch disjoint data. A failure of either half is thrown
// once both have ended, the first half's first.
void split_in_two(const fs::FileOps& files, std::size_t count, std::size_t parallel_from,
                  const std::function<void(std::size_t, std::size_t)>& body);

// A collection name must name exactly one entry inside its base directory:
// InvalidValueError for "", ".", ".." and names holding "/" or NUL.
void check_collection_name(const std::string& collection);

// `path` made absolute against the current directory, then normalised like
// expand_path (which it applies first).
std::string absolute_path(std::string_view path);

// A storage that lives at a local path (a directory or one file): the path,
// expanded, shown in its printable form.
class LocalStorage : public Storage {
 public:
  const std::string& path() const { return path_; }

 protected:
  // `env` gives the file operations the storage works through.
  LocalStorage(const StorageType& type, const Args& args, std::string path, const Env& env)
      : Storage(type, args), path_(std::move(path)), env_(env) {}

  fs::FileOps& files() const { return env_.files(); }

  std::vector<std::pair<std::string, std::optional<std::string>>> repr_attributes() const override {
    return {{"path", path_}};
  }

  const std::string path_;
  const Env env_;
};

// The directory part of `path`: "." when it has none, "/" for a file in the
// root.
std::string directory_of(std::string_view path);

// What `kithsail check` finds at `dir`, the directory a local storage
// writes into: usable when it exists, is a directory and this user may
// write and enter it; otherwise what is wrong and what to do, in words.
StorageProbe probe_directory(fs::FileOps& files, const std::string& dir);

// Makes `type` a local type: local_watch gives `watch(expanded path)` and
// the probe probes `probed(expanded path)` with probe_directory, for the
// text `path` of the argument map; without one, no watch and the probe
// says "no path configured".
void set_local_operations(StorageType& type, LocalWatch (*watch)(const std::string& path),
                          std::string (*probed)(const std::string& path));

}  // namespace kithsail
