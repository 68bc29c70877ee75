// Checks that a storage's directory or file is there, making it on request,
// through the file operations `files`.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "util/fs_ops.h"

namespace kithsail {

// Returns when `path` is a directory (following symbolic links). Otherwise
// creates it with all missing parents when `create` (the last one with
// `mode`, parents with the default mode, both reduced by the umask), or
// fails with CollectionNotFound "Directory {path} does not exist.".
// Something else at `path` is a SystemError "{path} is not a directory.",
// whatever `create` says.
void checkdir(fs::FileOps& files, const std::filesystem::path& path, bool create = false, mode_t mode = 0750);

// Applies checkdir(create) to the directory part of `path` (the current
// directory when it has none), then returns when `path` is a regular file.
// Otherwise creates it empty when `create`, or fails with CollectionNotFound
// "File {path} does not exist.". Something else at `path` is a SystemError
// "{path} is not a file.".
void checkfile(fs::FileOps& files, const std::filesystem::path& path, bool create = false);

}  // namespace kithsail
