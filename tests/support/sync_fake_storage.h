// An in-memory storage for the item sync tests whose hrefs, etags and faults
// the test controls: items can sit at any href (two hrefs may share a UID),
// etags can move without a change, writes can fail, suspend or withhold their
// etag, listings can repeat hrefs, and every list, download and write is
// counted.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "async/loop.h"
#include "storage/base.h"
#include "storage/storage_type.h"
#include "support/test_storage_type.h"

namespace kithsail::testing {

inline const StorageType kFakeStorageType = test_storage_type("fake", "FakeStorage");

class FakeStorage : public Storage {
 public:
  explicit FakeStorage(const Args& args) : Storage(kFakeStorageType, args) {}

  // --- Changes made behind the sync's back; each gives a fresh etag ---
  void put(const std::string& href, Item item) {
    if (Entry* e = find(href)) {
      e->item = std::move(item);
      e->etag = fresh_etag();
    } else {
      entries_.push_back({href, fresh_etag(), std::move(item)});
    }
  }
  void touch(const std::string& href) { find(href)->etag = fresh_etag(); }
  void erase(const std::string& href) {
    std::erase_if(entries_, [&](const Entry& e) { return e.href == href; });
  }
  // href -> item, in href order.
  std::map<std::string, Item> items() const {
    std::map<std::string, Item> out;
    for (const Entry& e : entries_) out.emplace(e.href, e.item);
    return out;
  }

  // --- Quirks and faults ---
  // Called with the href before every write; may throw to fail the write.
  std::function<void(const std::string& href)> before_write;
  // Called with the href before every download; may change the storage.
  std::function<void(const std::string& href)> before_download;
  bool yield_on_write = false;  // every write first waits one turn of the loop
  bool null_etags = false;      // upload and update report no etag
  bool list_twice = false;      // list() names every href twice

  // --- Counters ---
  int lists = 0;
  int downloads = 0;  // hrefs fetched
  int writes = 0;     // successful uploads, updates and deletions
  // With yield_on_write: the most writes waiting in the loop at once.
  int most_waiting_writes = 0;

  // Clears faults, quirks and counters.
  void reset() {
    before_write = before_download = nullptr;
    yield_on_write = null_etags = list_twice = false;
    lists = downloads = writes = most_waiting_writes = 0;
  }

  async::Task<std::vector<ListEntry>> list() override {
    ++lists;
    std::vector<ListEntry> out;
    for (const Entry& e : entries_) {
      out.push_back({e.href, e.etag});
      if (list_twice) out.push_back({e.href, e.etag});
    }
    co_return out;
  }

  async::Task<Fetched> get(std::string href) override {
    if (before_download) before_download(href);
    Entry* e = find(href);
    if (!e) throw NotFoundError({href});
    ++downloads;
    co_return Fetched{e->item, e->etag};
  }

 protected:
  async::Task<Uploaded> do_upload(Item item) override {
    std::string href = item.ident() + ".ics";
    co_await enter_write(href);
    if (find(href)) throw AlreadyExistingError({}, {{"existing_href", href}});
    entries_.push_back({href, fresh_etag(), std::move(item)});
    ++writes;
    co_return Uploaded{href, reported(entries_.back().etag)};
  }

  async::Task<std::optional<std::string>> do_update(std::string href, Item item,
                                                    std::optional<std::string> etag) override {
    co_await enter_write(href);
    Entry& e = checked(href, etag);
    e.item = std::move(item);
    e.etag = fresh_etag();
    ++writes;
    co_return reported(e.etag);
  }

  async::Task<void> do_delete(std::string href, std::optional<std::string> etag) override {
    co_await enter_write(href);
    checked(href, etag);
    erase(href);
    ++writes;
  }

 private:
  struct Entry {
    std::string href;
    std::string etag;
    Item item;
  };

  Entry* find(const std::string& href) {
    for (Entry& e : entries_)
      if (e.href == href) return &e;
    return nullptr;
  }
  Entry& checked(const std::string& href, const std::optional<std::string>& etag) {
    Entry* e = find(href);
    if (!e) throw NotFoundError({href});
    if (etag != e->etag) throw WrongEtagError({etag.value_or("None"), e->etag});
    return *e;
  }
  async::Task<void> enter_write(const std::string& href) {
    if (yield_on_write) {
      most_waiting_writes = std::max(most_waiting_writes, ++waiting_writes_);
      co_await async::EventLoop::current()->yield();
      --waiting_writes_;
    }
    if (before_write) before_write(href);
  }
  std::optional<std::string> reported(const std::string& etag) const {
    if (null_etags) return std::nullopt;
    return etag;
  }
  std::string fresh_etag() { return std::string("e").append(std::to_string(++last_etag_)); }

  std::vector<Entry> entries_;
  int last_etag_ = 0;
  int waiting_writes_ = 0;
};

}  // namespace kithsail::testing
