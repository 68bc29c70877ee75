// What the local storages (filesystem and single file) share: the text
// encoding of their files (the `encoding` parameter, converted strictly
// through the system's iconv), reading a file whole, and the rule for the
// collection names they create.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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

// Reads the file `path` whole and decodes it into `text`; false when
// nothing exists there. A decoding failure is an InvalidValueError
// "Cannot decode '{path}': ..."; other failures are SystemErrors naming the
// path (a directory gives "{path} is not a file."). With `etag`, also sets
// the file etag of the opened file as it was before its first byte was
// read: should the file change while it is read, the etag is older than
// the text, never newer, so the change is seen at the next listing.
bool read_text_file(const std::string& path, const TextEncoding& encoding, std::string& text,
                    std::string* etag = nullptr);

// Runs `body(begin, end)` over [0, count) split in two halves, the second on
// a helper thread, when `count` is at least `parallel_from`, the machine has
// more than one processor and the file-system calls are the system's own
// (see fs::ops_are_system_calls); else over the whole range on this thread.
// The halves must touch disjoint data. A failure of either half is thrown
// once both have ended, the first half's first.
void split_in_two(std::size_t count, std::size_t parallel_from,
                  const std::function<void(std::size_t, std::size_t)>& body);

// A collection name must name exactly one entry inside its base directory:
// InvalidValueError for "", ".", ".." and names holding "/" or NUL.
void check_collection_name(const std::string& collection);

// `path` made absolute against the current directory, then normalised like
// expand_path (which it applies first).
std::string absolute_path(std::string_view path);

}  // namespace kithsail
