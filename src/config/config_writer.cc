/*
 * Produces configuration text and puts it on disk, either as a new file or at the end of an
 * existing one. ini_text renders the sections, while create_private_file and append_to_file write
 * through write_all, which returns only after an fsync or a failure. Failed system calls surface
 * as SystemError, with errno saved across the cleanup calls.
 */
#include "config/config_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "config/json_text.h"
#include "util/exceptions.h"

namespace kithsail::cli {
namespace {

// Writes all of `text` to `fd` and syncs it; false with errno on failure.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write() may accept only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ::fsync(fd) == 0;
}

void make_parents(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::filesystem::path partial;
  for (const auto& part : parent) {
    partial /= part;
    // For "a/b/config" this tries "a", then "a/b". Directories that already exist keep their mode.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw SystemError::from_errno("Cannot create directory " + partial.string());
  }
}

}  // namespace

std::string ini_text(const std::vector<IniSectionText>& sections) {
  std::string out;
  for (const auto& section : sections) {
    if (!out.empty()) out += "\n";
    for (const auto& line : section.comment) out += line.empty() ? "#\n" : "# " + line + "\n";
    out += "[" + section.header + "]\n";
    for (const auto& option : section.options)
      out += option.name + " = " + to_compact_json(option.value) + "\n";
  }
  return out;
}

bool create_private_file(const std::string& path, std::string_view text) {
  make_parents(path);
  // O_EXCL makes the existence test and the creation one step, so an existing file is never
  // overwritten; the caller gets false instead.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw SystemError::from_errno("Cannot create " + path);
  }
  // The umask may only take permissions away; none is left to add.
  const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text);
  const int saved = errno;
  if (::close(fd) != 0 && written) throw SystemError::from_errno("Cannot write " + path);
  // Removes the partial file, which would otherwise make a second attempt return false.
  if (!written) {
    ::unlink(path.c_str());
    errno = saved;
    throw SystemError::from_errno("Cannot write " + path);
  }
  return true;
}

void append_to_file(const std::string& path, std::string_view text, bool make_private) {
  // Without O_CREAT the file must already exist.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw SystemError::from_errno("Cannot open " + path);
  // The mode is narrowed before the new text goes in, and a failure here skips the writing.
  bool ok = !make_private || ::fchmod(fd, 0600) == 0;
  // The newline ends an unterminated last line, or leaves a blank line before the new text.
  ok = ok && write_all(fd, "\n") && write_all(fd, text);
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    errno = saved;
    throw SystemError::from_errno("Cannot write " + path);
  }
}

}  // namespace kithsail::cli
