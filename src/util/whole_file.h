// Reading a whole file without throwing.
#pragma once

#include <string>

#include "util/fs_ops.h"

namespace kithsail {

// A whole file as read_whole_file() found it: its text, or the errno of the
// step that failed (`opened` tells whether the file was opened first, so a
// caller can say "cannot open" or "cannot read").
struct WholeFile {
  std::string text;
  int error = 0;  // 0 when the whole file was read
  bool opened = false;
};

// Reads the file at `path` whole, through `files`. Never throws for a
// failure of the file system: a missing file is an error ENOENT before
// opening, a directory an error EISDIR after it.
WholeFile read_whole_file(fs::FileOps& files, const std::string& path);

}  // namespace kithsail
