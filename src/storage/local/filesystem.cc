#include "storage/local/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>

#include "async/mutex.h"
#include "async/process.h"
#include "util/fs_ops.h"
#include "util/log.h"
#include "util/atomic_write.h"
#include "util/file_checks.h"
#include "util/file_etag.h"
#include "util/hrefs.h"
#include "util/paths.h"
#include "util/sequences.h"

namespace kithsail {
namespace {

log::Logger logger() {
  static const log::Logger l = log::get("kithsail.storage.filesystem");
  return l;
}

// Hooks share kithsail's terminal, and each write of a storage with hooks
// is done with its hook before the next such write begins: they take turns
// through this lock, in the order they asked, as when a hook held up the
// whole run. Whatever stops a run, at most one written file has not had its
// hook run.
async::AsyncMutex& hook_lock() {
  static async::AsyncMutex lock;
  return lock;
}

// The turn of one write of a storage with hooks (`hooked`); none, and no
// wait, for a storage without.
async::Task<std::optional<async::AsyncMutex::Guard>> hook_turn(bool hooked) {
  if (!hooked) co_return std::nullopt;
  co_return co_await hook_lock().lock();
}

bool ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string join_path(const std::string& base, std::string_view name) {
  if (base.empty() || base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

std::string etag_of(const struct stat& st) {
  return format_file_etag(
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
      static_cast<std::uint64_t>(st.st_ino));
}

// An open directory, read entry by entry; closed when it goes out of scope.
class DirReader {
 public:
  // nullptr from get() when `path` does not exist and `missing_ok`.
  DirReader(fs::FileOps& files, const std::string& path, bool missing_ok) : files_(files) {
    int fd = files_.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (missing_ok && errno == ENOENT) return;
      throw SystemError::from_errno(path);
    }
    dir_ = files_.fdopendir(fd);
    if (!dir_) {
      int saved = errno;
      files_.close(fd);
      errno = saved;
      throw SystemError::from_errno(path);
    }
  }
  ~DirReader() {
    if (dir_) files_.closedir(dir_);
  }
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  bool exists() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and "..", or nullptr at the end.
  const dirent* next(const std::string& path) {
    while (true) {
      errno = 0;
      const dirent* e = files_.readdir(dir_);
      if (!e) {
        if (errno) throw SystemError::from_errno(path);
        return nullptr;
      }
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      return e;
    }
  }

 private:
  fs::FileOps& files_;
  DIR* dir_ = nullptr;
};

// Listings and batches of reads at least this large are split between two
// threads; below them starting a thread costs more than it saves (a stat
// costs far less than a whole read).
constexpr std::size_t PARALLEL_LISTING_FROM = 512;
constexpr std::size_t PARALLEL_READS_FROM = 64;

// Status of `name` in the directory `dirfd`, following symbolic links; false
// when there is nothing (or only a dangling link) there.
bool stat_entry(fs::FileOps& files, int dirfd, const char* name, struct stat& st, const std::string& dir) {
  if (files.fstatat(dirfd, name, &st, 0) == 0) return true;
  if (errno == ENOENT) return false;
  throw SystemError::from_errno(join_path(dir, name));
}

async::Task<std::vector<Args>> discover(Args args, Env env) {
  if (args.contains("collection") && !args["collection"].is_null())
    throw ArgumentError("collection argument must not be given.");
  auto given = text_argument("path", args.value("path", nlohmann::ordered_json()));
  if (!given) throw ArgumentError("missing required argument 'path'");
  std::string base = expand_path(*given);

  std::vector<Args> out;
  DirReader dir(env.files(), base, /*missing_ok=*/true);
  if (!dir.exists()) co_return out;
  while (const dirent* e = dir.next(base)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (!stat_entry(env.files(), dir.fd(), e->d_name, st, base) || !S_ISDIR(st.st_mode)) continue;
    Args map = args;
    map["collection"] = e->d_name;
    map["path"] = join_path(base, e->d_name);
    out.push_back(std::move(map));
  }
  co_return out;
}

async::Task<Args> create_collection(Args args, Env env) {
  auto path = text_argument("path", args.value("path", nlohmann::ordered_json()));
  if (!path) throw ArgumentError("missing required argument 'path'");
  auto collection = text_argument("collection", args.value("collection", nlohmann::ordered_json()));
  if (collection) {
    check_collection_name(*collection);
    *path = join_path(*path, *collection);
  }
  checkdir(env.files(), expand_path(*path), /*create=*/true, 0750);
  args["path"] = *path;
  args["collection"] = collection ? nlohmann::ordered_json(*collection) : nlohmann::ordered_json();
  co_return args;
}

}  // namespace

FilesystemStorage::FilesystemStorage(const Args& args, const Env& env)
    : FilesystemStorage(StorageArgs(filesystem_storage_type(), args), env) {}

FilesystemStorage::FilesystemStorage(const StorageArgs& args, const Env& env)
    : LocalStorage(filesystem_storage_type(), args.all(), expand_path(args.text("path")), env),
      fileext_(args.text("fileext")),
      encoding_(args.text("encoding")),
      post_hook_(args.optional_text("post_hook")),
      pre_deletion_hook_(args.optional_text("pre_deletion_hook")),
      fileignoreext_(args.optional_text("fileignoreext").value_or("")) {
  // An empty hook is no hook, like an absent one.
  if (post_hook_ && post_hook_->empty()) post_hook_.reset();
  if (pre_deletion_hook_ && pre_deletion_hook_->empty()) pre_deletion_hook_.reset();
  checkdir(files(), path_, /*create=*/false);
}

async::Task<std::vector<ListEntry>> FilesystemStorage::list() {
  std::vector<std::string> names;
  DirReader dir(files(), path_, /*missing_ok=*/false);
  const int dirfd = dir.fd();
  while (const dirent* e = dir.next(path_)) {
    std::string_view name(e->d_name);
    if (!ends_with(name, fileext_)) continue;
    // An empty fileignoreext ignores nothing (it would match every name).
    if (!fileignoreext_.empty() && ends_with(name, fileignoreext_)) continue;
    if (e->d_type == DT_DIR) continue;
    names.emplace_back(name);
  }
  // Each name's etag, empty for what is not a regular file (any more).
  std::vector<std::string> etags(names.size());
  split_in_two(files(), names.size(), PARALLEL_LISTING_FROM, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      struct stat st;
      if (stat_entry(files(), dirfd, names[i].c_str(), st, path_) && S_ISREG(st.st_mode))
        etags[i] = etag_of(st);
    }
  });
  std::vector<ListEntry> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!etags[i].empty()) out.push_back({std::move(names[i]), std::move(etags[i])});
  co_return out;
}

Fetched FilesystemStorage::read_item(const std::string& href) const {
  std::string text, etag;
  if (!read_text_file(files(), item_path(href), encoding_, text, &etag)) throw NotFoundError({href});
  return Fetched{Item(std::move(text)), std::move(etag)};
}

async::Task<Fetched> FilesystemStorage::get(std::string href) { co_return read_item(href); }

async::Task<std::vector<FetchedHref>> FilesystemStorage::get_multi(
    std::vector<std::string> hrefs) {
  hrefs = uniq(std::move(hrefs));
  std::vector<std::optional<FetchedHref>> read(hrefs.size());
  std::vector<std::exception_ptr> failed(hrefs.size());
  // Reads hrefs [begin, end); touches nothing but its own slots.
  const auto read_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        Fetched f = read_item(hrefs[i]);
        f.item.hash();  // computed here, where the bytes are still in the cache
        f.item.uid();
        read[i] = FetchedHref{hrefs[i], std::move(f.item), std::move(f.etag)};
      } catch (...) {
        failed[i] = std::current_exception();
      }
    }
  };
  split_in_two(files(), hrefs.size(), PARALLEL_READS_FROM, read_range);
  std::vector<FetchedHref> out;
  out.reserve(hrefs.size());
  for (std::size_t i = 0; i < hrefs.size(); ++i) {
    if (failed[i]) std::rethrow_exception(failed[i]);
    out.push_back(std::move(*read[i]));
  }
  co_return out;
}

std::string FilesystemStorage::write_item(const std::string& href, const Item& item,
                                          bool overwrite) const {
  std::string bytes = encoding_.encode(item.raw());
  return atomic_write(files(), item_path(href), bytes, overwrite);
}

async::Task<Uploaded> FilesystemStorage::do_upload(Item item) {
  auto turn = co_await hook_turn(post_hook_ || pre_deletion_hook_);
  std::string href = generate_href(item.ident()) + fileext_;
  std::string etag;
  try {
    etag = write_item(href, item, /*overwrite=*/false);
  } catch (const SystemError& e) {
    if (e.error_number() == EEXIST) throw AlreadyExistingError({}, {{"existing_href", href}});
    if (e.error_number() != ENAMETOOLONG && e.error_number() != ENOENT) throw;
    logger()->debug("UID as filename rejected, trying with random one.");
    href = generate_href() + fileext_;
    etag = write_item(href, item, /*overwrite=*/false);
  }
  co_await run_hook("post_hook", post_hook_, item_path(href));
  co_return Uploaded{std::move(href), std::move(etag)};
}

async::Task<std::optional<std::string>> FilesystemStorage::do_update(
    std::string href, Item item, std::optional<std::string> etag) {
  auto turn = co_await hook_turn(post_hook_ || pre_deletion_hook_);
  std::string fpath = item_path(href);
  struct stat st;
  if (files().stat(fpath.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) throw SystemError::from_errno(fpath);
    throw NotFoundError({item.uid().value_or(href)});
  }
  std::string actual = etag_of(st);
  if (etag != actual) throw WrongEtagError({etag.value_or("None"), actual});
  std::string new_etag = write_item(href, item, /*overwrite=*/true);
  co_await run_hook("post_hook", post_hook_, fpath);
  co_return new_etag;
}

async::Task<void> FilesystemStorage::do_delete(std::string href, std::optional<std::string> etag) {
  auto turn = co_await hook_turn(post_hook_ || pre_deletion_hook_);
  std::string fpath = item_path(href);
  struct stat st;
  if (files().stat(fpath.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) throw SystemError::from_errno(fpath);
    throw NotFoundError({href});
  }
  if (!S_ISREG(st.st_mode)) throw NotFoundError({href});
  std::string actual = etag_of(st);
  if (etag != actual) throw WrongEtagError({etag.value_or("None"), actual});
  co_await run_hook("pre_deletion_hook", pre_deletion_hook_, fpath);
  if (files().unlink(fpath.c_str()) != 0) throw SystemError::from_errno(fpath);
  co_return;
}

async::Task<std::optional<std::string>> FilesystemStorage::get_meta(std::string key) {
  std::string fpath = item_path(key);
  std::string text;
  if (!read_text_file(files(), fpath, encoding_, text)) co_return std::nullopt;
  co_return normalize_meta_value(text);
}

async::Task<void> FilesystemStorage::do_set_meta(std::string key,
                                                 std::optional<std::string> value) {
  std::string fpath = item_path(key);
  value = normalize_meta_value(value);
  if (!value) {
    files().unlink(fpath.c_str());  // a missing file means the key is unset already
    co_return;
  }
  atomic_write(files(), fpath, encoding_.encode(*value), /*overwrite=*/true);
}

async::Task<void> FilesystemStorage::run_hook(const char* name,
                                              std::optional<std::string> program,
                                              std::string file) const {
  if (!program) co_return;
  logger()->info("Calling {}={} with argument={}", name, *program, file);
  std::vector<std::string> argv{*program, file};
  try {
    co_await async::run_process(std::move(argv));
  } catch (const SystemError& e) {
    logger()->warn("Error executing external hook: {}", e.text());
  }
}

const StorageType& filesystem_storage_type() {
  using json = nlohmann::ordered_json;
  static const StorageType type = [] {
    StorageType t = plain_storage_type<FilesystemStorage>(
        "filesystem", "FilesystemStorage",
        {
            {"path", std::nullopt},
            {"fileext", std::nullopt},
            {"encoding", json("utf-8")},
            {"post_hook", json()},
            {"pre_deletion_hook", json()},
            {"fileignoreext", json(".tmp")},
        },
        discover, create_collection);
    // The collection is the directory: every entry of it is watched, and
    // it is the directory that must exist and be writable.
    set_local_operations(
        t, [](const std::string& path) { return LocalWatch{path, std::nullopt}; },
        [](const std::string& path) { return path; });
    return t;
  }();
  return type;
}

}  // namespace kithsail
