// Atomic file writes: readers see the old file or the complete new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/fs_ops.h"

namespace kithsail {

// Writes a file, through the file operations `files`, so that readers see either the old `dest` or the complete
// new one, never a partial file. The data goes to a temporary file created
// exclusively, with permissions 0600, in the directory of `dest` and named
// after it plus eight random characters from [a-z0-9_]. commit() closes it
// and puts it in place: by rename (replacing any existing `dest`) when
// `overwrite`, else by a rename that refuses to replace (a hard link and
// the removal of the temporary name where the file system cannot refuse),
// which fails with SystemError whose error_number() is EEXIST when `dest`
// exists. Every failure, and the
// destruction of an uncommitted writer (a failed scope, a cancelled task),
// removes the temporary file and leaves `dest` unchanged. The final file
// keeps the temporary file's inode, so every write gives `dest` a new etag.
// The data is not forced to stable storage.
//
// With `Temp::unnamed` (only without `overwrite`) the temporary file has no
// name at all where the file system and the kernel allow it (O_TMPFILE):
// commit() links it as `dest`, which fails with EEXIST as above, and a
// killed process leaves nothing behind. temp_path() is then empty. Where
// an unnamed file cannot be made or linked, the writer falls back to the
// named temporary file, copying what was written.
class AtomicWrite {
 public:
  enum class Temp { named, unnamed };

  // Creates the temporary file; fails with SystemError (e.g. ENOENT when the
  // directory of `dest` does not exist).
  // `files` must outlive the writer.
  AtomicWrite(fs::FileOps& files, std::filesystem::path dest, bool overwrite = false,
              Temp temp = Temp::named);
  ~AtomicWrite();
  AtomicWrite(AtomicWrite&& other) noexcept;
  AtomicWrite(const AtomicWrite&) = delete;
  AtomicWrite& operator=(const AtomicWrite&) = delete;
  AtomicWrite& operator=(AtomicWrite&&) = delete;

  // The open temporary file, for callers that write on their own. Valid
  // until commit().
  int fd() const { return fd_; }
  // Appends all of `data` to the temporary file.
  void write(std::string_view data);
  // The etag of the file written: before commit() that of the temporary
  // file so far, afterwards the one it had when it was put in place (which
  // is what a later status of `dest` gives until someone changes it).
  std::string etag() const;
  // Closes the temporary file and puts it in place as described above.
  // Must be called at most once.
  void commit();

  const std::filesystem::path& dest() const { return dest_; }
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  void discard() noexcept;
  void open_named();
  // Links the unnamed temporary file as dest_; false when this system
  // cannot name an unnamed file (nothing changed then).
  bool link_unnamed();
  // Moves what the unnamed temporary file holds into a named one.
  void name_temporary();

  fs::FileOps* files_;
  std::filesystem::path dest_;
  std::filesystem::path temp_;
  bool overwrite_;
  int fd_ = -1;
  bool committed_ = false;
  std::string final_etag_;
};

// Writes `content` to `dest` through an AtomicWrite (an unnamed one when
// not `overwrite`) and returns the etag of the new file.
std::string atomic_write(fs::FileOps& files, const std::filesystem::path& dest, std::string_view content,
                         bool overwrite = false);

}  // namespace kithsail
