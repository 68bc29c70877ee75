/*
 * Keeps items in a linked list in insertion order, with a hash index from href to list position,
 * and metadata in a separate map. Construction validates the arguments, refuses a collection, then
 * keeps the extension that uploads append to an item's ident. Uploads and deletions must change
 * list and index together, because lookups go through the index while listing walks the list. Each
 * upload or update issues a new random etag, and a caller must present the current one to change
 * or delete an entry.
 */
#include "storage/memory.h"

#include <random>

#include <fmt/format.h>

namespace kithsail {

const StorageType& memory_storage_type() {
  static const StorageType type = plain_storage_type<MemoryStorage>(
      "memory", "MemoryStorage", {{"fileext", nlohmann::ordered_json("")}});
  return type;
}

std::string random_etag() {
  // One engine, seeded on first use, serves every storage; a draw of 4821 is padded to
  // "0.000004821", so etags all have the same length.
  static std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<unsigned> nanos(0, 999'999'999);
  return fmt::format("0.{:09d}", nanos(engine));
}

namespace {

// Refuses collections before the base construction sees the arguments.
const Args& without_collection(const StorageArgs& args) {
  if (!args["collection"].is_null())
    throw UserError("MemoryStorage does not support collections.");
  return args.all();
}

}  // namespace

MemoryStorage::MemoryStorage(const Args& args)
    : MemoryStorage(StorageArgs(memory_storage_type(), args)) {}

MemoryStorage::MemoryStorage(const StorageArgs& args)
    : Storage(memory_storage_type(), without_collection(args)), fileext_(args.text("fileext")) {}

MemoryStorage::Entries::iterator MemoryStorage::find(const std::string& href) {
  auto it = index_.find(href);
  return it == index_.end() ? entries_.end() : it->second;
}

MemoryStorage::Entries::iterator MemoryStorage::checked(const std::string& href,
                                                        const std::optional<std::string>& etag,
                                                        bool report_stored_etag) {
  auto it = find(href);
  if (it == entries_.end()) throw NotFoundError({href});
  if (etag != it->etag) {
    std::string given = etag.value_or("None");
    if (report_stored_etag) throw WrongEtagError({given, it->etag});
    throw WrongEtagError({given});
  }
  return it;
}

async::Task<std::vector<ListEntry>> MemoryStorage::list() {
  std::vector<ListEntry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({e.href, e.etag});
  co_return out;
}

async::Task<Fetched> MemoryStorage::get(std::string href) {
  auto it = find(href);
  if (it == entries_.end()) throw NotFoundError({href});
  co_return Fetched{it->item, it->etag};
}

async::Task<bool> MemoryStorage::has(std::string href) { co_return index_.count(href) > 0; }

async::Task<std::optional<std::string>> MemoryStorage::get_meta(std::string key) {
  auto it = metadata_.find(key);
  if (it == metadata_.end()) co_return std::nullopt;
  co_return it->second;  // stored normalised
}

async::Task<Uploaded> MemoryStorage::do_upload(Item item) {
  std::string href = item.ident() + fileext_;
  // Checked before anything is stored: for a duplicate href, emplace would keep the old position
  // and leave the new list entry out of reach of lookups.
  if (index_.count(href))
    throw AlreadyExistingError({}, {{"existing_href", href}});
  std::string etag = random_etag();
  entries_.push_back({href, etag, std::move(item)});
  // List iterators survive insertions and erasures elsewhere, so a stored position stays valid
  // until its own entry is erased.
  index_.emplace(href, std::prev(entries_.end()));
  co_return Uploaded{std::move(href), std::move(etag)};
}

async::Task<std::optional<std::string>> MemoryStorage::do_update(std::string href, Item item,
                                                                 std::optional<std::string> etag) {
  // A missing entry or stale etag throws here, before either field changes.
  auto it = checked(href, etag, true);
  it->etag = random_etag();
  it->item = std::move(item);
  co_return it->etag;
}

async::Task<void> MemoryStorage::do_delete(std::string href, std::optional<std::string> etag) {
  auto it = checked(href, etag, false);
  // The index goes first, since its key is read from the entry that the next line destroys.
  index_.erase(it->href);
  entries_.erase(it);
  co_return;
}

async::Task<void> MemoryStorage::do_set_meta(std::string key, std::optional<std::string> value) {
  // Null, and values that normalise to null ("None"), leave the key unset.
  if (auto normalized = normalize_meta_value(value))
    metadata_[key] = std::move(*normalized);
  else
    metadata_.erase(key);
  co_return;
}

}  // namespace kithsail
