// Secrets the configuration file holds in the clear. A literal `password`
// in a storage section is safe only in a file no one else can read; when
// others can, every command says so once as it starts, with the command
// that closes the file.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kithsail::fs {
class FileOps;
}

namespace kithsail::config {

// Whether a storage section of `storages` (storage name -> option map, as
// Config::storages holds them) holds a `password` written into the file
// itself (not one produced by a `password.fetch`).
bool holds_literal_password(const nlohmann::ordered_json& storages);

// Logs the warning "config holds a password and can be read by others:
// chmod 600 {path}" when `storages` hold a literal password and the file at
// `path` (as the run names it) can be read by its group or by others.
// A file whose mode cannot be read (through `files`) says nothing.
void warn_if_password_readable(const nlohmann::ordered_json& storages, const std::string& path,
                               fs::FileOps& files);

}  // namespace kithsail::config
