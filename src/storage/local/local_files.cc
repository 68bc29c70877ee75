#include "storage/local/local_files.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/exceptions.h"
#include "util/fs_ops.h"
#include "util/file_etag.h"
#include "util/paths.h"

namespace kithsail {
namespace {

// Lower case without "-", "_" and blanks: "UTF_8" and "utf-8" are one name.
std::string canonical_name(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '-' && c != '_' && c != ' ')
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Position of the first byte that is not part of a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF), or
// npos when the whole text is well formed.
size_t invalid_utf8_at(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    i += len;
  }
  return std::string_view::npos;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using Converter = std::unique_ptr<void, IconvCloser>;

// A converter for `to` <- `from`, or an empty one when the system has none.
Converter open_converter(const std::string& to, const std::string& from) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return Converter();
  return Converter(cd);
}

// The iconv name under which the system knows `name`: as given, or in its
// canonical spelling ("latin-1" is "latin1" to glibc).
std::string system_name(const std::string& name) {
  for (const std::string& candidate : {name, canonical_name(name)})
    if (open_converter("UTF-8", candidate)) return candidate;
  throw InvalidValueError("Unknown encoding: " + name);
}

// Converts all of `in`; on an unconvertible or truncated sequence fails with
// `what` and the byte offset into `in`.
std::string convert(const std::string& to, const std::string& from, std::string_view in,
                    const char* what, const std::string& encoding) {
  Converter cd = open_converter(to, from);
  if (!cd) throw InvalidValueError("Unknown encoding: " + encoding);
  std::string out(in.size() + in.size() / 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  size_t done = 0;
  // Runs iconv once over the remaining input (or, with flush, over none, to
  // end any shift state); true when it made it through.
  auto step = [&](bool flush) {
    char* dst = out.data() + done;
    size_t dst_left = out.size() - done;
    size_t r = flush ? iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, &dst, &dst_left)
                     : iconv(static_cast<iconv_t>(cd.get()), &src, &src_left, &dst, &dst_left);
    done = out.size() - dst_left;
    if (r != static_cast<size_t>(-1)) return true;
    if (errno == E2BIG) {
      out.resize(out.size() * 2 + 16);
      return false;
    }
    size_t pos = static_cast<size_t>(src - in.data());
    throw InvalidValueError(fmt::format("{} at position {} ({}).", what, pos, encoding));
  };
  while (src_left > 0) step(false);
  while (!step(true)) {
  }
  out.resize(done);
  return out;
}

}  // namespace

TextEncoding::TextEncoding(std::string name) : name_(std::move(name)) {
  std::string canonical = canonical_name(name_);
  if (canonical != "utf8") iconv_name_ = system_name(name_);
}

std::string TextEncoding::decode(std::string bytes) const {
  if (iconv_name_.empty()) {
    size_t bad = invalid_utf8_at(bytes);
    if (bad != std::string::npos)
      throw InvalidValueError(fmt::format("Invalid byte 0x{:02x} at position {} ({}).",
                                          static_cast<unsigned char>(bytes[bad]), bad, name_));
    return bytes;
  }
  return convert("UTF-8", iconv_name_, bytes, "Undecodable bytes", name_);
}

std::string TextEncoding::encode(std::string text) const {
  if (iconv_name_.empty()) return text;
  return convert(iconv_name_, "UTF-8", text, "Character not representable", name_);
}

namespace {

// The whole content of the file `path`; false when nothing exists there.
// `etag`, when given, receives the etag of the opened file before reading.
bool read_file(fs::FileOps& files, const std::string& path, std::string& out, std::string* etag) {
  int fd = files.open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw SystemError::from_errno(path);
  }
  struct FdCloser {
    int fd;
    fs::FileOps& files;
    ~FdCloser() { files.close(fd); }  // nothing was written: nothing to lose
  } closer{fd, files};
  struct stat st;
  if (files.fstat(fd, &st) != 0) throw SystemError::from_errno(path);
  if (S_ISDIR(st.st_mode)) throw SystemError(path + " is not a file.", EISDIR);
  if (etag)
    *etag = format_file_etag(
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
        static_cast<std::uint64_t>(st.st_ino));
  // Read straight into `out`, asking for one byte more than the size seen:
  // a regular file that gives exactly its size and no more is read whole
  // in one call. Anything else (a file that grew or shrank meanwhile, or
  // one without a size) is read on to its end.
  const size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  out.clear();
  size_t have = 0;
  for (size_t want = expected + 1;; want = std::max<size_t>(65536, out.size())) {
    out.resize(have + want);
    ssize_t n = files.read(fd, out.data() + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError::from_errno(path);
    }
    have += static_cast<size_t>(n);
    if (n == 0 || (S_ISREG(st.st_mode) && have == expected && static_cast<size_t>(n) < want))
      break;
  }
  out.resize(have);
  return true;
}

}  // namespace

bool read_text_file(fs::FileOps& files, const std::string& path, const TextEncoding& encoding, std::string& text,
                    std::string* etag) {
  std::string bytes;
  if (!read_file(files, path, bytes, etag)) return false;
  try {
    text = encoding.decode(std::move(bytes));
  } catch (const InvalidValueError& e) {
    throw InvalidValueError("Cannot decode " + kithsail::quoted(path) + ": " + e.text());
  }
  return true;
}

void split_in_two(const fs::FileOps& files, std::size_t count, std::size_t parallel_from,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  static const bool several_processors = std::thread::hardware_concurrency() > 1;
  const std::size_t half = count / 2;
  std::exception_ptr second_failed;
  std::optional<std::thread> helper;
  if (count >= parallel_from && several_processors && files.makes_system_calls()) {
    try {
      helper.emplace([&] {
        try {
          body(half, count);
        } catch (...) {
          second_failed = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      helper.reset();  // no thread to be had: all on this one
    }
  }
  std::exception_ptr first_failed;
  try {
    body(0, helper ? half : count);
  } catch (...) {
    first_failed = std::current_exception();
  }
  if (helper) helper->join();
  if (first_failed) std::rethrow_exception(first_failed);
  if (second_failed) std::rethrow_exception(second_failed);
}

void check_collection_name(const std::string& collection) {
  if (collection.empty() || collection == "." || collection == ".." ||
      collection.find('/') != std::string::npos || collection.find('\0') != std::string::npos)
    throw InvalidValueError("Invalid collection name " + kithsail::quoted(collection) +
                            ": it must name a single entry of its directory.");
}

std::string absolute_path(std::string_view path) {
  std::string expanded = expand_path(path);
  if (!expanded.empty() && expanded.front() == '/') return expanded;
  return expand_path(std::filesystem::current_path().string() + "/" + expanded);
}

std::string directory_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

StorageProbe probe_directory(fs::FileOps& files, const std::string& dir) {
  struct stat st {};
  if (files.stat(dir.c_str(), &st) != 0)
    return {false, fmt::format("{} does not exist; create it (mkdir -p {})", dir, dir)};
  if (!S_ISDIR(st.st_mode)) return {false, fmt::format("{} is not a directory", dir)};
  if (files.access(dir.c_str(), W_OK | X_OK) != 0)
    return {false, fmt::format("{} is not writable for this user", dir)};
  return {true, fmt::format("{} exists and is writable", dir)};
}

namespace {

// The expanded text `path` of an argument map; nullopt without one.
std::optional<std::string> configured_path(const Args& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return expand_path(it->get<std::string>());
}

async::Task<StorageProbe> finished(StorageProbe probe) { co_return probe; }

}  // namespace

void set_local_operations(StorageType& type, LocalWatch (*watch)(const std::string& path),
                          std::string (*probed)(const std::string& path)) {
  type.local_watch = [watch](const Args& args) -> std::optional<LocalWatch> {
    std::optional<std::string> path = configured_path(args);
    if (!path) return std::nullopt;
    return watch(*path);
  };
  // Decided before the task is made, so that the task holds no reference
  // to the caller's arguments.
  type.probe = [probed](const Args& args, std::vector<std::string>,
                        const StorageContext& context) {
    std::optional<std::string> path = configured_path(args);
    return finished(path ? probe_directory(context.env.files(), probed(*path)) : StorageProbe{false, "no path configured"});
  };
}

}  // namespace kithsail
