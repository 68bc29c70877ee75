// Secrets the configuration file holds in the clear. A literal `password`
// in a storage section is safe only in a file no one else can read; when
// others can, every command says so once as it starts, with the command
// that closes the file.
#pragma once

#include <string>

namespace kithsail::fs {
class FileOps;
}

namespace kithsail::config {

class Config;

// Whether a storage section holds a `password` written into the file
// itself (not one produced by a `password.fetch`).
bool holds_literal_password(const Config& config);

// Logs the warning "config holds a password and can be read by others:
// chmod 600 {path}" when `config` holds a literal password and the file at
// `path` (as the run names it) can be read by its group or by others.
// A file whose mode cannot be read (through `files`) says nothing.
void warn_if_password_readable(const Config& config, const std::string& path,
                               fs::FileOps& files);

}  // namespace kithsail::config
