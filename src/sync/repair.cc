/*
 * Goes through one storage item by item, decides for each whether it needs a fresh UID, and writes
 * back only what changed. The decision is kept apart from the writing: it sees the item, its href
 * and the UIDs met so far, and returns the item to store. The caller compares raw texts to learn
 * whether a write is needed.
 */
#include "sync/repair.h"

#include <optional>
#include <string_view>

#include "util/log.h"
#include "util/hrefs.h"

namespace kithsail {

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("kithsail.repair");
  return l;
}

// The text after the last "/" of an href, or the whole href.
std::string_view last_segment(std::string_view href) {
  auto slash = href.rfind('/');
  return slash == std::string_view::npos ? href : href.substr(slash + 1);
}

// The one-line quoted form: quoted(), except that a text holding a single
// quote and no double quote goes in double quotes, its single quotes bare.
std::string one_line_quoted(std::string_view text) {
  std::string q = quoted(text);
  if (text.find('\'') == std::string_view::npos || text.find('"') != std::string_view::npos)
    return q;
  std::string out = "\"";
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    // An escape is taken as a pair, so the second half of an escaped backslash is not read as the
    // start of another escape. Only the pair \' loses its backslash: a quoted form 'it\'s' comes
    // out as "it's".
    if (q[i] == '\\') {
      if (q[i + 1] != '\'') out += '\\';
      out += q[++i];
    } else {
      out += q[i];
    }
  }
  return out + '"';
}

Item with_fresh_uid(const Item& item) { return item.with_uid(generate_href()); }

}  // namespace

Item repair_item(const std::string& href, const Item& item,
                 const std::set<std::string>& seen_uids, bool repair_unsafe_uid) {
  if (!item.parsed()) throw IrreparableItem();

  std::optional<Item> repaired;
  const auto& uid = item.uid();
  if (!uid) {
    logger()->warn("No UID, assigning random UID.");
    repaired = with_fresh_uid(item);
  } else if (seen_uids.count(*uid)) {
    // This case comes before the unsafe one, so a duplicate gets a new UID even when
    // repair_unsafe_uid is off.
    logger()->warn("Duplicate UID, assigning random UID.");
    repaired = with_fresh_uid(item);
  } else if (!href_safe(*uid) || !href_safe(last_segment(href))) {
    if (repair_unsafe_uid) {
      logger()->warn("UID or href is unsafe, assigning random UID.");
      repaired = with_fresh_uid(item);
    } else {
      logger()->warn("UID may cause problems, add --repair-unsafe-uid to repair.");
    }
  }

  const Item& result = repaired ? *repaired : item;
  // An item without a component to carry a UID still has none after with_fresh_uid. Throwing here
  // lets the caller dereference uid() unchecked.
  if (!result.uid()) throw IrreparableItem();
  return result;
}

async::Task<void> repair_storage(Storage& storage, bool repair_unsafe_uid) {
  const std::vector<ListEntry> listing = co_await storage.list();
  const size_t n = listing.size();
  std::set<std::string> seen_uids;

  for (size_t i = 0; i < n; ++i) {
    const std::string& href = listing[i].href;
    const Fetched fetched = co_await storage.get(href);
    logger()->info("[{}/{}] Processing {}", i, n, href);

    std::optional<Item> repaired;
    try {
      repaired = repair_item(href, fetched.item, seen_uids, repair_unsafe_uid);
    } catch (const IrreparableItem&) {
      logger()->error(
          "Item {} is malformed beyond repair. The PRODID property may indicate which "
          "software created this item.",
          one_line_quoted(href));
      logger()->error("Item content: {}", one_line_quoted(fetched.item.raw()));
      continue;
    }

    // Noted for unchanged items too, and before any write, so that a later item with the same UID
    // counts as the duplicate.
    seen_uids.insert(*repaired->uid());
    if (repaired->raw() == fetched.item.raw()) continue;
    if (repaired->uid() != fetched.item.uid()) {
      co_await storage.upload(*repaired);
      co_await storage.delete_(href, fetched.etag);
    } else {
      co_await storage.update(href, *repaired, fetched.etag);
    }
  }
}

}  // namespace kithsail
