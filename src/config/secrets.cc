/*
 * Looks for a password in memory first, and reads the file's mode only when one is found.
 */
#include "config/secrets.h"

#include <sys/stat.h>

#include "util/fs_ops.h"
#include "util/log.h"

namespace kithsail::config {

bool holds_literal_password(const nlohmann::ordered_json& storages) {
  // The key alone decides: an empty or null password counts too.
  for (const auto& [name, options] : storages.items())
    if (options.is_object() && options.contains("password")) return true;
  return false;
}

void warn_if_password_readable(const nlohmann::ordered_json& storages, const std::string& path,
                               fs::FileOps& files) {
  if (!holds_literal_password(storages)) return;
  struct stat st {};
  if (files.stat(path.c_str(), &st) != 0) return;
  // Either read bit is enough: 0640 and 0604 warn, 0600 does not.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  log::get("kithsail.cli")
      ->warn("config holds a password and can be read by others: chmod 600 {}", path);
}

}  // namespace kithsail::config
