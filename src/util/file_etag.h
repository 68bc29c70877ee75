// The etags of local files: what tells a sync that a file changed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/fs_ops.h"

namespace kithsail {

// "{mtime};{inode}": the modification time in nanoseconds converted to a
// double and printed with exactly nine decimals, then the inode in decimal.
// 1712345678901234567 ns and inode 1234567 give
// "1712345678901234688.000000000;1234567". Etags from earlier runs are
// compared with fresh ones as plain strings, so this form never changes.
std::string format_file_etag(std::int64_t mtime_ns, std::uint64_t inode);

// The etag of the file whose status is `st`.
std::string get_etag_from_stat(const struct stat& st);

// The etag of the file at `path` (following symbolic links). A missing file
// is a SystemError with error_number() ENOENT.
std::string get_etag_from_file(fs::FileOps& files, const std::filesystem::path& path);

// The etag of an open file, e.g. one still being written.
std::string get_etag_from_fd(fs::FileOps& files, int fd);

}  // namespace kithsail
