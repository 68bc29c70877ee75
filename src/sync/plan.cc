// Planning a sync: the action of each ident from both sides' listings and
// the old state, and a dry run's description of the plan.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sync/sync_run.h"

namespace kithsail::item_sync {

void SyncRun::plan(std::int64_t old_rows) {
  // Old rows that are present on both sides without a download need no
  // look at all. Only when some old row is missing from a side are the old
  // idents read, to find the rows absent there.
  std::vector<std::string> absent_somewhere;
  if (static_cast<std::int64_t>(a.old_rows_present()) < old_rows ||
      static_cast<std::int64_t>(b.old_rows_present()) < old_rows) {
    status.items().for_each_old_ident([&](std::int64_t rowid, const std::string& ident) {
      if (a.unchanged(rowid) && b.unchanged(rowid)) return;
      if (a.downloaded.count(ident) || b.downloaded.count(ident)) return;
      absent_somewhere.push_back(ident);
    });
  }
  // Each ident once: A's downloads (taking B's download of the same ident
  // along), B's other downloads, then the old idents absent somewhere.
  // Entries without an action leave the downloads at once.
  pending.reserve(a.downloaded.size() + b.downloaded.size() + absent_somewhere.size());
  for (StorageInfo* side : {&a, &b}) {
    for (auto it = side->downloaded.begin(); it != side->downloaded.end();) {
      if (plan_ident(it->second, side))
        ++it;
      else
        it = side->downloaded.erase(it);
    }
  }
  for (std::string& ident : absent_somewhere) {
    Pending& p = others.emplace_back();
    p.id = &other_idents.emplace_back(std::move(ident));
    if (!plan_ident(p, nullptr)) {
      others.pop_back();
      other_idents.pop_back();
    }
  }
}

bool SyncRun::plan_ident(Pending& p, const StorageInfo* first) {
  const std::optional<OldRow> old = status.items().old_row(p.ident());
  bool changed_a = false, changed_b = false;
  for (StorageInfo* side : {&a, &b}) {
    bool& changed = side == &a ? changed_a : changed_b;
    const std::optional<ItemMetadata> old_entry =
        old ? old->row.side(side->side) : std::optional<ItemMetadata>();
    bool downloaded = side == first;
    if (!downloaded && first == &a && side == &b) {
      // B's download of the same ident joins A's entry.
      if (auto it = b.downloaded.find(p.ident()); it != b.downloaded.end()) {
        p.b = std::move(it->second.b);
        if (std::optional<Item>* item = it->second.item(Side::b); item && *item)
          p.hold_item(Side::b) = std::move(*item);
        b.downloaded.erase(it);
        downloaded = true;
      }
    }
    if (downloaded) {
      // New to the side, or both its etag and its hash moved.
      const ItemMetadata& now = *p.entry(side->side);
      changed = !old_entry || (now.hash != old_entry->hash &&
                               (now.etag != old_entry->etag || side->reported_changed(*now.href)));
    } else if (old && side->unchanged(old->rowid)) {
      p.entry(side->side) = old_entry;
    }
  }

  auto act = [&](ActionKind kind, Side dest) {
    p.kind = kind;
    p.dest = dest;
    pending.push_back(&p);
    return true;
  };
  take_earlier_writes(p, changed_a, changed_b);
  if (p.a && p.b) {
    if (changed_a && changed_b) return act(ActionKind::resolve, Side::a);
    if (changed_a) return act(ActionKind::update, Side::b);
    if (changed_b) return act(ActionKind::update, Side::a);
    if (!old || p.row() != old->row)
      status.items().record_change(p.row());  // an etag or href moved; the content did not
  } else if (p.a) {
    return act(changed_a ? ActionKind::upload : ActionKind::remove, changed_a ? Side::b : Side::a);
  } else if (p.b) {
    return act(changed_b ? ActionKind::upload : ActionKind::remove, changed_b ? Side::a : Side::b);
  } else if (old) {
    status.items().record_change(p.row());  // gone from both sides: leaves the status
  }
  return false;
}

std::string SyncRun::describe_write(ActionKind kind, Side dest, const std::string& ident) {
  const Storage& storage = info(dest).storage;
  const std::string what =
      kind == ActionKind::remove
          ? fmt::format("delete item {} from {}", ident, storage.display())
          : fmt::format("copy ({}) item {} to {}", kind == ActionKind::upload ? "uploading" : "updating",
                        ident, storage.display());
  if (storage.read_only() && partial_sync != PartialSyncMode::revert) {
    return fmt::format("Would not {}: it is read-only and partial_sync is \"{}\"{}", what,
                       partial_sync == PartialSyncMode::error ? "error" : "ignore",
                       partial_sync == PartialSyncMode::error ? ", so the change would be reported"
                                                              : "");
  }
  if (kind == ActionKind::remove && (storage.read_only() || storage.no_delete()))
    return fmt::format("Would skip deletion of item {} from {}", ident, storage.display());
  if (storage.read_only()) {
    return fmt::format(
        "Would not {}: it is read-only, and with partial_sync \"revert\" the next sync reverts "
        "the change on the other side",
        what);
  }
  count(kind == ActionKind::upload   ? &SyncTally::uploads
        : kind == ActionKind::update ? &SyncTally::updates
                                     : &SyncTally::deletions,
        dest);
  return "Would " + what;
}

void SyncRun::describe(const PlanPrinter& print) {
  for (const Pending* p : pending) {
    if (p->kind != ActionKind::resolve) {
      print(describe_write(p->kind, p->dest, p->ident()));
      continue;
    }
    const std::string head = fmt::format("Would resolve conflict for item {}: ", p->ident());
    if (p->a && p->b && p->a->hash == p->b->hash) {
      note_conflict(*p, "same content");
      print(head + "same content on both sides.");
    } else if (std::holds_alternative<std::monostate>(resolution)) {
      note_conflict(*p, "unresolved");
      print(head + "no conflict_resolution is set, so it would be reported as a conflict.");
    } else if (const auto* text = std::get_if<std::string>(&resolution)) {
      note_conflict(*p, "failed");
      print(head + "it would fail with \"Invalid conflict resolution mode: " +
            kithsail::quoted(*text) + "\"");
    } else if (resolution_label == "a wins" || resolution_label == "b wins") {
      // The winner's version goes to the other side only.
      note_conflict(*p, resolution_label);
      print(head + resolution_label + ".");
      print(describe_write(ActionKind::update, resolution_label == "a wins" ? Side::b : Side::a,
                           p->ident()));
    } else {
      note_conflict(*p, resolution_label);
      print(head + "the merge command would merge both versions and its result would be "
                   "copied to each side whose version differs from it.");
    }
  }
}

}  // namespace kithsail::item_sync
