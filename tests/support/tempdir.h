// A temporary directory removed with everything in it when the object dies.
#pragma once

#include <filesystem>
#include <string>

namespace kithsail::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path() / rel
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes `content` to path()/rel, creating parent directories.
  void write(const std::string& rel, const std::string& content) const;
  // Reads path()/rel whole.
  std::string read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace kithsail::testing
