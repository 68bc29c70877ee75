/*
 * Keeps a collection in one text file. A reading splits the text into items held in memory, with
 * an index from href to position; uploads, updates and deletions edit these held items and then
 * write the joined whole back, or leave that to the open batch. The etag, size and missing flag
 * recorded by a reading decide later whether the held items can be reused and whether the file may
 * be replaced, so a reading has to come before a write. The free functions at the top serve the
 * type's descriptor: they find collection files by wildcard, create one, and name the directory to
 * watch or probe.
 */
#include "storage/local/singlefile.h"

#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "util/fs_ops.h"
#include "util/log.h"
#include "util/atomic_write.h"
#include "util/file_checks.h"
#include "util/file_etag.h"
#include "util/sequences.h"

namespace kithsail {
namespace {

log::Logger logger() {
  static const log::Logger l = log::get("kithsail.storage.singlefile");
  return l;
}

// Position of the one "%s" in `path`, or npos when there is none, more than
// one, or any other "%" in the path.
size_t placeholder_position(std::string_view path) {
  size_t pos = path.find("%s");
  if (pos == std::string_view::npos) return pos;
  // This also catches a second "%s", whose "%" sits at another position: "/c/%s.ics" gives 3,
  // while "/c/%s/%s.ics" gives npos.
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '%' && i != pos) return std::string_view::npos;
  return pos;
}

// Start of the path component that holds position `pos`.
size_t component_start(std::string_view path, size_t pos) {
  size_t slash = path.rfind('/', pos);
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// End (exclusive) of the path component that holds position `pos`.
size_t component_end(std::string_view path, size_t pos) {
  size_t slash = path.find('/', pos);
  return slash == std::string_view::npos ? path.size() : slash;
}

// The collection name inside the glob match `match` of `path` (whose "%s"
// is at `pos`): the placeholder's stretch of the placeholder's component.
// Components are compared one to one (a wildcard never crosses "/"), so the
// name can never hold "/"; nullopt when the match does not line up.
std::optional<std::string> collection_in_match(std::string_view path, size_t pos,
                                               std::string_view match) {
  // Components are counted because character positions in `path` and `match` can differ: a "*" in
  // an earlier directory may match a longer or shorter name. Example: "/c/cal_%s.ics" has its
  // placeholder at 7, after two slashes, so in "/c/cal_work.ics" the component starts at 3.
  size_t index = 0;  // the placeholder's component number
  for (size_t i = 0; i < pos; ++i) index += path[i] == '/';
  size_t start = 0;
  for (size_t n = 0; n < index; ++n) {
    start = match.find('/', start);
    if (start == std::string_view::npos) return std::nullopt;
    ++start;
  }
  std::string_view component = match.substr(start, component_end(match, start) - start);
  size_t pattern_start = component_start(path, pos);
  size_t pattern_len = component_end(path, pos) - pattern_start;
  size_t offset = pos - pattern_start;
  // Keeps the unsigned subtraction below from wrapping when the component is shorter than the
  // pattern's fixed text.
  if (component.size() + 2 < pattern_len) return std::nullopt;
  // The component's length less the fixed text, which is the pattern without its two placeholder
  // characters. For "cal_%s.ics" (10) and "cal_work.ics" (12) this is 12 + 2 - 10 = 4, taken from
  // offset 4: "work".
  size_t len = component.size() + 2 - pattern_len;
  if (offset + len > component.size()) return std::nullopt;
  return std::string(component.substr(offset, len));
}

// Gives one argument map per matching regular file: a copy of `args` with the path and collection
// filled in, so that other settings such as the encoding carry over.
async::Task<std::vector<Args>> discover(Args args, Env env) {
  if (args.contains("collection") && !args["collection"].is_null())
    throw ArgumentError("collection argument must not be given.");
  auto given = text_argument("path", args.value("path", nlohmann::ordered_json()));
  if (!given) throw ArgumentError("missing required argument 'path'");
  std::string path = absolute_path(*given);
  size_t pos = placeholder_position(path);
  // Without exactly one placeholder there is no name to derive, which is reported as unsupported,
  // not as an empty result.
  if (pos == std::string::npos) throw NotSupportedError();

  std::string pattern = path;
  pattern.replace(pos, 2, "*");
  glob_t found{};
  // GLOB_NOESCAPE makes a backslash in the path an ordinary character, and GLOB_NOSORT leaves the
  // matches in no particular order. A "*" at the start of a component does not match a leading
  // dot, so "/c/%s.ics" does not find "/c/.old.ics".
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &found);
  // Frees the matches on every way out below, the early return and the exceptions included.
  struct Free {
    glob_t& g;
    ~Free() { ::globfree(&g); }
  } free_found{found};
  std::vector<Args> out;
  if (rc == GLOB_NOMATCH) co_return out;
  if (rc != 0) throw SystemError("Cannot look up the files matching " + kithsail::quoted(pattern));

  for (size_t i = 0; i < found.gl_pathc; ++i) {
    std::string match = found.gl_pathv[i];
    struct stat st;
    // A match that is a directory, or that vanished after the glob, is left out without failing
    // the discovery.
    if (env.files().stat(match.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto collection = collection_in_match(path, pos, match);
    if (!collection) continue;
    try {
      // The matched part can be empty: "/c/cal_.ics" matches "/c/cal_%s.ics" with the name "",
      // which is refused here and skipped.
      check_collection_name(*collection);
    } catch (const InvalidValueError&) {
      logger()->debug("Skipping {}: no usable collection name", kithsail::quoted(match));
      continue;
    }
    Args map = args;
    map["path"] = match;
    map["collection"] = *collection;
    out.push_back(std::move(map));
  }
  co_return out;
}

async::Task<Args> create_collection(Args args, Env env) {
  auto given = text_argument("path", args.value("path", nlohmann::ordered_json()));
  if (!given) throw ArgumentError("missing required argument 'path'");
  std::string path = absolute_path(*given);
  auto collection = text_argument("collection", args.value("collection", nlohmann::ordered_json()));
  if (collection) {
    size_t pos = placeholder_position(path);
    if (pos == std::string::npos)
      throw InvalidValueError("Exactly one %s required in path if collection is not null.");
    // Checked before the name goes into the path, since a "/" in it would move the file to another
    // directory.
    check_collection_name(*collection);
    path.replace(pos, 2, *collection);
  }
  checkfile(env.files(), path, /*create=*/true);
  // The returned map holds the final path, with the placeholder already replaced when a collection
  // was given, and an explicit null collection otherwise.
  args["path"] = path;
  args["collection"] = collection ? nlohmann::ordered_json(*collection) : nlohmann::ordered_json();
  co_return args;
}

// The collection file's directory, watched for the entry of the file's name.
LocalWatch watch_of_file(const std::string& path) {
  size_t slash = path.rfind('/');
  return {directory_of(path), slash == std::string::npos ? path : path.substr(slash + 1)};
}

// The directory the file (or, with "%s", every file) goes into: the file
// itself need not exist yet.
std::string directory_of_files(const std::string& path) {
  // Cutting at the placeholder drops whatever depends on the collection name: "/c/cal_%s.ics"
  // becomes "/c/cal_", whose directory is "/c". Without a placeholder, find gives npos and the
  // whole path is kept.
  return directory_of(std::string_view(path).substr(0, path.find("%s")));
}

}  // namespace

// Wraps the map once, so that the path and the encoding are read from the same StorageArgs.
SingleFileStorage::SingleFileStorage(const Args& args, const Env& env)
    : SingleFileStorage(StorageArgs(singlefile_storage_type(), args), env) {}

SingleFileStorage::SingleFileStorage(const StorageArgs& args, const Env& env)
    : LocalStorage(singlefile_storage_type(), args.all(), absolute_path(args.text("path")), env),
      encoding_(args.text("encoding")) {
  checkfile(files(), path_, /*create=*/false);
}

namespace {

// The file's etag and size; nullopt when nothing is there.
std::optional<std::pair<std::string, std::int64_t>> file_version(fs::FileOps& files,
                                                                 const std::string& path) {
  struct stat st;
  if (files.stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing. Any other failure, such as a denied permission, must not pass
    // for an empty collection.
    if (errno == ENOENT) return std::nullopt;
    throw SystemError::from_errno(path);
  }
  // The modification time goes in as whole nanoseconds (5 s and 7 ns give 5000000007), together
  // with the inode number, so a file put in place by a rename differs even when the times agree.
  return std::pair{format_file_etag(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                        st.st_mtim.tv_nsec,
                                    static_cast<std::uint64_t>(st.st_ino)),
                   static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

std::vector<ListEntry> SingleFileStorage::read() {
  // Dropped first, so that a reading that fails further down leaves nothing held and the next
  // operation reads again.
  forget();
  bool present = true;
  // Taken before the text is read: a change in between leaves an etag older than the text, and the
  // next comparison sees the difference.
  if (auto version = file_version(files(), path_)) {
    last_etag_ = std::move(version->first);
    last_size_ = version->second;
  } else {
    present = false;
  }
  std::string text;
  // Both steps must have found the file. One that appeared between them counts as missing, so the
  // held items are not reused and write() refuses to replace it.
  present = read_text_file(files(), path_, encoding_, text) && present;
  missing_at_read_ = !present;

  std::vector<std::string> texts;
  if (!text.empty()) {
    try {
      texts = split_collection(text);
    } catch (const InvalidValueError& e) {
      throw InvalidValueError("Cannot split " + kithsail::quoted(path_) + ": " + e.text());
    }
  }

  std::vector<Held> held;
  held.reserve(texts.size());
  // Collected in full before any href is given out, so that a made-up href cannot take the ident
  // of a later item. With the idents x, x, x~2 the hrefs become x, x~3, x~2.
  std::unordered_set<std::string> idents;
  for (auto& t : texts) {
    Item item(std::move(t));
    idents.insert(item.ident());
    held.push_back({std::string(), std::move(item), std::string()});
  }
  // The first item of an ident is listed under it; later ones of the same
  // ident get hrefs of their own, so that no item is shadowed and lost when
  // the file is written back.
  std::unordered_map<std::string, size_t> index;
  std::vector<ListEntry> out;
  out.reserve(held.size());
  for (size_t i = 0; i < held.size(); ++i) {
    Held& h = held[i];
    h.href = h.item.ident();
    if (index.count(h.href)) {
      const std::string& ident = h.item.ident();
      for (size_t n = 2;; ++n) {
        h.href = ident + "~" + std::to_string(n);
        if (!index.count(h.href) && !idents.count(h.href)) break;
      }
      logger()->debug("{} holds several items with the ident {}; listing one as {}",
                      kithsail::quoted(path_), kithsail::quoted(ident), kithsail::quoted(h.href));
    }
    h.etag = h.item.hash();
    index.emplace(h.href, i);
    out.push_back({h.href, h.etag});
  }
  // Stored together and only after every item has its href, so that the positions in index_ fit
  // items_.
  items_ = std::move(held);
  index_ = std::move(index);
  return out;
}

// Leaves the recorded etag, size and missing flag alone; write() still needs the etag, and resets
// it itself.
void SingleFileStorage::forget() {
  items_.reset();
  index_.clear();
}

bool SingleFileStorage::held_items_current() const {
  if (!items_) return false;
  auto version = file_version(files(), path_);
  // A file that was missing and still is counts as unchanged; one that has since been removed does
  // not.
  if (!version) return missing_at_read_;
  return !missing_at_read_ && last_etag_ == version->first && last_size_ == version->second;
}

void SingleFileStorage::ensure_held() {
  // Inside a batch the file is not looked at again, as its changes exist only in the held items;
  // write() compares the etag at the end.
  if (!(items_ && (at_once_ || held_items_current()))) read();
}

// The pointer lasts only until items_ grows or is forgotten. Deleted entries are not found,
// because do_delete takes them out of the index.
SingleFileStorage::Held* SingleFileStorage::find(const std::string& href) {
  auto it = index_.find(href);
  return it == index_.end() ? nullptr : &(*items_)[it->second];
}

SingleFileStorage::Held& SingleFileStorage::checked(const std::string& href,
                                                    const std::optional<std::string>& etag) {
  Held* h = find(href);
  if (!h) throw NotFoundError({href});
  // An absent etag differs from any held one, so callers have to pass the etag they know.
  if (etag != h->etag) throw WrongEtagError({etag.value_or("None"), h->etag});
  return *h;
}

std::string SingleFileStorage::joined_or_named_failure(const std::vector<Item>& items) const {
  try {
    return join_collection(items);
  } catch (const InvalidValueError& whole) {
    // The parser's message names neither the item nor the file: find the
    // first item that cannot be joined on its own and name both.
    for (const Held& h : items_ ? *items_ : std::vector<Held>{}) {
      if (h.deleted) continue;
      try {
        join_collection({h.item});
      } catch (const InvalidValueError& e) {
        throw UserError(fmt::format(
            "Cannot write {}: item {} ({}) is malformed: {}. The file was left as it was; "
            "correct or remove the item where it came from.",
            kithsail::quoted(path_), h.item.ident(), h.href, e.text()));
      }
    }
    // Reached when each item can be joined alone but not all of them together.
    throw InvalidValueError(
        fmt::format("Cannot write {}: {}", kithsail::quoted(path_), whole.text()));
  }
}

void SingleFileStorage::write() {
  std::string modified =
      "Some other program modified the file " + kithsail::quoted(path_) +
      ". Re-run the synchronization and make sure absolutely no other program is writing into "
      "the same file.";
  if (missing_at_read_) {
    // The last reading found no file: one that appeared since is another
    // program's and must not be replaced.
    struct stat st;
    if (files().stat(path_.c_str(), &st) == 0) throw PreconditionFailed({modified});
    if (errno != ENOENT) throw SystemError::from_errno(path_);
  } else if (last_etag_ && get_etag_from_file(files(), path_) != *last_etag_) {
    throw PreconditionFailed({modified});
  }

  std::vector<Item> items;
  if (items_) {
    items.reserve(items_->size());
    for (const Held& h : *items_)
      if (!h.deleted) items.push_back(h.item);
  }
  // Joining and encoding come before the file is touched, so a malformed item or a character the
  // encoding lacks leaves it as it was.
  std::string bytes = encoding_.encode(joined_or_named_failure(items));
  try {
    atomic_write(files(), path_, bytes, /*overwrite=*/true);
  } catch (...) {
    // After a failed replacement the held items can no longer be assumed to match the file, so the
    // next operation has to read it.
    forget();
    last_etag_.reset();
    throw;
  }
  // The file now has a new etag, and entries marked deleted are still among the held items; both
  // are settled by reading afresh.
  forget();
  last_etag_.reset();
}

void SingleFileStorage::write_unless_batched() {
  if (at_once_)
    changed_in_batch_ = true;
  else
    write();
}

async::Task<std::vector<ListEntry>> SingleFileStorage::list() { co_return read(); }

async::Task<Fetched> SingleFileStorage::get(std::string href) {
  ensure_held();
  Held* h = find(href);
  if (!h) throw NotFoundError({href});
  co_return Fetched{h->item, h->etag};
}

SingleFileStorage::Batch::Batch(SingleFileStorage& storage, bool rewrite)
    : storage_(storage), opened_(!storage.at_once_), rewrite_(rewrite) {
  if (!opened_) return;
  // Read before the flag is set: if this throws, the destructor does not run, and the flag would
  // stay set.
  if (!storage_.held_items_current()) storage_.read();
  storage_.at_once_ = true;
  storage_.changed_in_batch_ = false;
}

SingleFileStorage::Batch::~Batch() {
  // finish() clears the flag first, so this applies only when it was not reached. Held items
  // without changes still fit the file and are kept.
  if (opened_ && storage_.at_once_) {  // failed or cancelled: drop the changes
    storage_.at_once_ = false;
    if (storage_.changed_in_batch_) storage_.forget();
  }
}

void SingleFileStorage::Batch::finish() {
  if (!opened_) return;
  storage_.at_once_ = false;
  if (!storage_.read_only() && (storage_.changed_in_batch_ || rewrite_)) storage_.write();
}

async::Task<std::vector<FetchedHref>> SingleFileStorage::get_multi(std::vector<std::string> hrefs) {
  Batch batch(*this, /*rewrite=*/true);
  std::vector<FetchedHref> out;
  // A repeated href is returned once. One that is not found throws, which ends the batch without
  // writing.
  std::vector<std::string> distinct = uniq(hrefs);
  for (std::string& href : distinct) {
    Fetched f = co_await get(href);
    out.push_back({std::move(href), std::move(f.item), std::move(f.etag)});
  }
  batch.finish();
  co_return out;
}

async::Task<void> SingleFileStorage::at_once(std::function<async::Task<void>()> body) {
  Batch batch(*this, /*rewrite=*/false);
  co_await body();
  batch.finish();
}

async::Task<Uploaded> SingleFileStorage::do_upload(Item item) {
  ensure_held();
  std::string href = item.ident();
  if (find(href)) throw AlreadyExistingError({}, {{"existing_href", href}});
  // Taken before the item is moved into the held entry below.
  std::string etag = item.hash();
  items_->push_back({href, std::move(item), etag});
  index_[href] = items_->size() - 1;
  write_unless_batched();
  co_return Uploaded{std::move(href), std::move(etag)};
}

async::Task<std::optional<std::string>> SingleFileStorage::do_update(
    std::string href, Item item, std::optional<std::string> etag) {
  ensure_held();
  Held& held = checked(href, etag);
  // A copy of its own, since an unbatched write forgets the held items and `held` with them. The
  // entry keeps its position and href, so the index needs no change.
  std::string new_etag = item.hash();
  held.item = std::move(item);
  held.etag = new_etag;
  write_unless_batched();
  co_return new_etag;
}

async::Task<void> SingleFileStorage::do_delete(std::string href, std::optional<std::string> etag) {
  ensure_held();
  // Marked and not erased, so that later positions in the index stay right: with a, b, c at 0, 1,
  // 2, deleting b leaves c at 2. Without its index entry, the href can be uploaded again in the
  // same batch.
  checked(href, etag).deleted = true;
  index_.erase(href);
  write_unless_batched();
  co_return;
}

const StorageType& singlefile_storage_type() {
  using json = nlohmann::ordered_json;
  // Built once, on first use, with the watch and probe functions set before anyone can see it.
  static const StorageType type = [] {
    StorageType t = plain_storage_type<SingleFileStorage>(
        "singlefile", "SingleFileStorage", {{"path", std::nullopt}, {"encoding", json("utf-8")}},
        discover, create_collection);
    set_local_operations(t, watch_of_file, directory_of_files);
    return t;
  }();
  return type;
}

}  // namespace kithsail
