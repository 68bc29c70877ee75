// Listing one side of a sync: its listing, from the stored token where the
// storage lists incrementally, the download of every item not known
// unchanged, and the renewal of the token after the sync's own writes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/exceptions.h"
#include "sync/sync_run.h"
#include "util/sequences.h"

namespace kithsail::item_sync {

namespace {

// Hrefs fetched by one get_multi, while preparing a side and while fetching
// the items of a window of actions again.
constexpr std::size_t DOWNLOAD_BATCH = 256;
// Raw bytes of downloaded items kept from preparation until their action
// runs. Items beyond this are dropped once hashed and fetched again, a
// window at a time, when an action copies them: memory stays bounded by
// this budget and one window, not by the size of the collection.
constexpr std::size_t KEPT_ITEM_BYTES = std::size_t{12} << 20;

[[noreturn]] void throw_ident_conflict(const Storage& storage, const std::string& first_href,
                                       const std::string& second_href) {
  throw IdentAlreadyExists({}, {{"old_href", first_href}, {"new_href", second_href}})
      .to_ident_conflict(storage.ref());
}

}  // namespace

void StorageInfo::note_write(const std::optional<std::string>& href_before,
                             const SideEntry& after) {
  if (after && after->href) {
    deleted_.erase(*after->href);
    written_[*after->href] = after->etag;
  } else if (href_before) {
    written_.erase(*href_before);
    deleted_.insert(*href_before);
  }
}

async::Task<void> StorageInfo::renew_token() {
  if (!token_ || !status_exact || (written_.empty() && deleted_.empty())) co_return;
  if (is_state_token(*token_)) {
    // A state lists no changes to check the writes against: the state
    // after them is taken as it is. A change behind an etag that someone
    // else made while this sync ran then goes unseen until the state moves
    // again.
    std::optional<ChangeCheck> after;
    try {
      after = co_await storage.check_changed(std::nullopt);
    } catch (...) {
      if (!handling_ordinary_failure()) throw;
    }
    if (after && is_state_token(after->state))
      token_ = std::move(after->state);
    else
      token_.reset();
    co_return;
  }
  std::optional<IncrementalListing> changes;
  try {
    changes = co_await storage.list_changes(token_);
  } catch (...) {
    if (!handling_ordinary_failure()) throw;
    changes.reset();  // the writes are done; only the token is lost
  }
  bool own = changes && !changes->complete;
  if (own) {
    for (const ListEntry& entry : changes->changed) {
      auto it = written_.find(entry.href);
      own = own && it != written_.end() && (!it->second || *it->second == entry.etag);
    }
    for (const std::string& href : changes->removed) own = own && deleted_.count(href) > 0;
  }
  if (own)
    token_ = std::move(changes->token);
  else
    token_.reset();
}

async::Task<bool> StorageInfo::prepare(std::size_t& kept_bytes) {
  std::vector<std::string> download;  // duplicates are fetched once
  bool listed_any = false;
  {
    std::vector<ListEntry> listed = co_await list_storage();
    listed_any = !listed.empty();
    // Row numbers with the listing position that matched them, to name the
    // href of a row matched twice.
    std::vector<std::pair<std::int64_t, std::size_t>> matched;
    const std::unordered_map<std::string, HrefMatch> known_hrefs = status.items().href_matches(side);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      auto known = known_hrefs.find(listed[i].href);
      if (known != known_hrefs.end() && known->second.etag == listed[i].etag &&
          !reported_changed(listed[i].href))
        matched.emplace_back(known->second.rowid, i);
      else
        download.push_back(std::move(listed[i].href));
    }
    std::sort(matched.begin(), matched.end());
    for (std::size_t i = 1; i < matched.size(); ++i)
      if (matched[i].first == matched[i - 1].first) {
        // One href listed twice, both times with its old etag.
        const auto& [first, second] = std::minmax(matched[i].second, matched[i - 1].second);
        throw_ident_conflict(storage, listed[first].href, listed[second].href);
      }
    if (moved_ && download.empty() && matched.size() == known_hrefs.size() && !matched.empty()) {
      // The collection changed, yet every member shows its recorded etag
      // and none came or went: an etag was handed out again for other
      // content. Every member is compared by content, once.
      logger()->info("{} changed though none of its items' etags did; comparing its items by "
                     "content.",
                     storage.display());
      for (ListEntry& entry : listed) {
        reported_.insert(entry.href);
        download.push_back(std::move(entry.href));
      }
      matched.clear();
    }
    unchanged_.reserve(matched.size());
    for (const auto& m : matched) unchanged_.push_back(m.first);
  }
  if (!download.empty()) {
    // One at_once around all batches, so that a storage that reads whole
    // collections (a single file) reads once and, changing nothing, writes
    // nothing.
    async::Task<void> downloading = storage.at_once(
        [this, &download, &kept_bytes] { return download_all(uniq(download), kept_bytes); });
    co_await std::move(downloading);
  }
  co_return listed_any;
}

async::Task<std::vector<ListEntry>> StorageInfo::list_storage() {
  std::optional<IncrementalListing> changes =
      co_await storage.list_changes(status.tokens().get(side));
  if (!changes) co_return co_await storage.list();
  token_ = std::move(changes->token);
  moved_ = changes->moved;
  if (changes->complete) co_return std::move(changes->changed);
  // The old state of the side, without what was removed or changed, then
  // the changes. Rows without an href (recorded for a read-only side) are
  // not on the storage; a row without an etag is listed with an empty one,
  // which matches no row, so its item is downloaded.
  std::unordered_set<std::string> replaced(changes->removed.begin(), changes->removed.end());
  for (const ListEntry& entry : changes->changed) replaced.insert(entry.href);
  std::vector<ListEntry> listed;
  for (StatusRow& row : status.items().old_rows()) {
    std::optional<ItemMetadata>& meta = row.side(side);
    if (!meta || !meta->href || replaced.count(*meta->href)) continue;
    listed.push_back(ListEntry{std::move(*meta->href), meta->etag.value_or("")});
  }
  for (ListEntry& entry : changes->changed) {
    reported_.insert(entry.href);
    listed.push_back(std::move(entry));
  }
  co_return listed;
}

async::Task<void> StorageInfo::download_all(std::vector<std::string> hrefs,
                                            std::size_t& kept_bytes) {
  for (std::size_t start = 0; start < hrefs.size(); start += DOWNLOAD_BATCH) {
    const std::size_t end = std::min(hrefs.size(), start + DOWNLOAD_BATCH);
    std::vector<std::string> batch(std::make_move_iterator(hrefs.begin() + start),
                                   std::make_move_iterator(hrefs.begin() + end));
    bool vanished = false;
    std::vector<FetchedHref> fetched;
    try {
      fetched = co_await storage.get_multi(batch);
    } catch (const NotFoundError&) {
      vanished = true;
    }
    // An item listed and gone when fetched was deleted meanwhile: the
    // batch is fetched again one by one, and what is gone counts as
    // deleted on this side.
    for (std::size_t i = 0; vanished && i < batch.size(); ++i) {
      std::optional<Fetched> one = co_await storage.get_if_present(batch[i]);
      if (one)
        fetched.push_back(FetchedHref{std::move(batch[i]), std::move(one->item),
                                      std::move(one->etag)});
      else
        logger()->warn("Item {} of {} was deleted while it was being synchronised",
                       kithsail::quoted(batch[i]), storage.display());
    }
    for (FetchedHref& f : fetched) record_download(std::move(f), kept_bytes);
  }
}

void StorageInfo::record_download(FetchedHref f, std::size_t& kept_bytes) {
  std::string ident = f.item.ident();
  if (std::optional<OldRow> old = status.items().old_row(ident)) {
    if (unchanged(old->rowid)) {
      const std::optional<ItemMetadata>& listed = old->row.side(side);
      throw_ident_conflict(storage, listed && listed->href ? *listed->href : std::string(),
                           f.href);
    }
    ++downloaded_known_;
  }
  if (auto it = downloaded.find(ident); it != downloaded.end())
    throw_ident_conflict(storage, it->second.entry(side)->href.value_or(""), f.href);
  Pending p;
  p.entry(side) = ItemMetadata{.href = std::move(f.href), .hash = f.item.hash(),
                               .etag = std::move(f.etag)};
  if (kept_bytes + f.item.raw().size() <= KEPT_ITEM_BYTES) {
    kept_bytes += f.item.raw().size();
    p.hold_item(side) = std::move(f.item);
  }
  auto placed = downloaded.emplace(std::move(ident), std::move(p)).first;
  placed->second.id = &placed->first;
}

}  // namespace kithsail::item_sync
