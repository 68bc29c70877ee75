/*
 * Goes through the waiting conflicts of one collection and lists, drops or settles each. The entry
 * point builds a ConflictSettler, whose run() opens the status and both storages before its loop;
 * one() then reads both copies afresh and decides which way the conflict goes. A choice comes from
 * the options or from a question and becomes a Settlement, which settle_conflict carries out on
 * the storages and the status. The quit flag, the count of conflicts left and the JSON objects are
 * kept in a SettleRun that outlives the single collection.
 */
#include "jobs/settle/settle_job.h"

#include <sys/stat.h>

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "jobs/pairs/merge_program.h"
#include "jobs/pairs/pair_jobs.h"
#include "jobs/pairs/status_files.h"
#include "jobs/pairs/storage_factory.h"
#include "jobs/settle/conflict_editor.h"
#include "jobs/settle/conflict_screens.h"
#include "storage/base.h"
#include "sync/item_diff.h"
#include "sync/settle_conflict.h"
#include "sync/status.h"
#include "util/exceptions.h"
#include "util/hrefs.h"
#include "util/output.h"

namespace kithsail::jobs::settle {

using namespace kithsail::config;
using namespace kithsail::jobs::pairs;

namespace {

using Json = nlohmann::ordered_json;

// The choices, one key each.
enum class Choice { keep_a, keep_b, keep_both, edit, skip, quit };

std::optional<Choice> choice_of_key(char key) {
  switch (key) {
    case 'a': return Choice::keep_a;
    case 'b': return Choice::keep_b;
    case '2': return Choice::keep_both;
    case 'e': return Choice::edit;
    case 's': return Choice::skip;
    case 'q': return Choice::quit;
    default: return std::nullopt;
  }
}

// Nullopt means that nothing was given and the caller has to ask. A value outside the three throws
// instead, so a mistyped option does not turn into a question.
std::optional<Choice> choice_of_take(const std::optional<std::string>& take) {
  if (!take) return std::nullopt;
  if (*take == "a") return Choice::keep_a;
  if (*take == "b") return Choice::keep_b;
  if (*take == "both") return Choice::keep_both;
  throw UserError(fmt::format("Invalid value for --take: {}; use a, b or both.",
                              kithsail::quoted(*take)));
}

// Repeats the question until the answer is exactly one known key: an empty line, "A" and "ab" are
// all asked again.
Choice ask_choice(const Prompts& prompts) {
  for (;;) {
    const std::string answer =
        prompts.prompt("Keep [a], keep [b], keep [2] both, [e]dit, [s]kip or [q]uit");
    if (answer.size() == 1)
      if (std::optional<Choice> choice = choice_of_key(answer[0])) return *choice;
  }
}

// Only keep_both reads `kept_copy`, which settlement_for fills for that choice alone. The default
// stands for the edit, since skip and quit never get as far as a settlement.
std::string settled_text(Choice choice, const Settlement& settlement) {
  switch (choice) {
    case Choice::keep_a: return "kept copy a";
    case Choice::keep_b: return "kept copy b";
    case Choice::keep_both:
      return fmt::format("kept copy a, and copy b as the new item {}",
                         settlement.kept_copy->ident());
    default: return "kept the edited version";
  }
}

// The version a person wrote for the conflict of `ident`, through the
// pair's merge program when it has one, else their editor on copy a;
// nullopt when the edit gives nothing usable (said why).
async::Task<std::optional<Item>> edited_version(PairConfig& pair, const std::string& ident,
                                                const Item& a, const Item& b) {
  std::optional<Item> edited;
  try {
    // The merge program is given both copies; the editor sees only the text of copy a.
    if (pair.conflict_resolution_is_command()) {
      edited = co_await merge_program_of(pair).merge_async(a, b);
    } else {
      // The text itself decides the file name, as no item type is passed in: "BEGIN:VCARD"
      // anywhere gives item.vcf, everything else item.ics.
      const bool card = a.raw().find("BEGIN:VCARD") != std::string::npos;
      edited = Item(co_await edit_in_editor(a.raw(), card ? "item.vcf" : "item.ics"));
    }
  } catch (const Error& e) {
    // A failed edit costs only this conflict: with nullopt the caller counts it as left and goes
    // on to the next one, where a passed-on exception would end the whole run.
    print_line(fmt::format("  The edit failed: {}; the conflict stays waiting.", e.text()));
    co_return std::nullopt;
  } catch (const SystemError& e) {
    print_line(fmt::format("  The edit failed: {}; the conflict stays waiting.", e.what()));
    co_return std::nullopt;
  }
  bool one_item = false;
  try {
    // The parsed component is thrown away; all that counts is whether parsing throws.
    Component::parse(edited->raw());
    one_item = true;
  } catch (const std::exception&) {
  }
  // `one_item` is tested first, so the UID is compared only for text that parsed. Another UID
  // would make the result a different item from the one the conflict is recorded under.
  if (!one_item || edited->ident() != ident) {
    print_line(fmt::format("  The edited text is not one item with the UID {}; the conflict stays "
                           "waiting.",
                           ident));
    co_return std::nullopt;
  }
  co_return edited;
}

// One collection's waiting conflicts and what it needs to settle them.
class ConflictSettler {
 public:
  // `status_name_` is computed from `collection_`, which is declared earlier and so already holds
  // the moved-in value; the parameter must not be used there. `options` and `run` are kept as
  // references and must outlive the settler.
  ConflictSettler(CollectionConfig collection, StorageSource source,
                  const SettleOptions& options, SettleRun& run)
      : collection_(std::move(collection)),
        source_(std::move(source)),
        options_(options),
        run_(run),
        status_name_(get_status_name(collection_.pair->name, collection_.name)) {}

  async::Task<void> run(const std::string& status_path) {
    fs::FileOps& files = source_.env.files();
    const std::string path =
        get_status_path(status_path, collection_.pair->name, collection_.name, "items", files);
    struct stat st {};
    // Without a status file there is nothing to settle, so the status is not even opened.
    if (files.stat(path.c_str(), &st) != 0) co_return;
    status_ = std::make_unique<ManagedSyncStatus>(manage_sync_status(
        status_path, collection_.pair->name, collection_.name, nullptr, files));
    // A list of its own, so that dropping or settling a conflict in the status does not disturb
    // the loop below.
    std::vector<WaitingConflict> conflicts = (*status_)->conflicts().all();
    std::erase_if(conflicts, [&](const WaitingConflict& c) {
      return options_.ident && c.ident != *options_.ident;
    });
    // Leaving here spares a collection with nothing selected the setting up of its two storages.
    if (conflicts.empty()) co_return;
    storage_a_ = co_await storage_instance_from_config(collection_.config_a,
                                                       MissingCollection::fail, source_);
    storage_b_ = co_await storage_instance_from_config(collection_.config_b,
                                                       MissingCollection::fail, source_);
    for (const WaitingConflict& conflict : conflicts) {
      // Checked before each conflict, so those after a quit are neither read nor counted in
      // `left`.
      if (run_.quit) co_return;
      co_await one(conflict);
    }
  }

 private:
  // Reads the conflict's copies again, then lists it, drops it when it is
  // gone, or shows it and settles it as chosen.
  async::Task<void> one(const WaitingConflict& conflict) {
    const ConflictCopies copies =
        co_await fetch_conflict_copies(*storage_a_, *storage_b_, conflict);
    const std::optional<std::string> gone = conflict_gone(conflict, copies);
    // The copies are dereferenced only when conflict_gone gave no reason, since a gone conflict
    // may lack one. settle() and settlement_for() rely on the same check.
    const ItemDifference difference =
        gone ? ItemDifference{} : item_difference(copies.a->item, copies.b->item);
    // Listing returns before the drop below, so it leaves the status alone even for a conflict
    // that is gone.
    if (options_.list) {
      if (options_.json)
        run_.listed.push_back(conflict_json(status_name_, conflict, gone, difference));
      else
        print_conflict_line(status_name_, conflict, gone, difference);
      co_return;
    }
    if (gone) {
      drop(conflict, *gone);
      co_return;
    }
    show_conflict(status_name_, conflict, *storage_a_, *storage_b_, difference);
    std::optional<Choice> choice = choice_of_take(options_.take);
    // Matters only when --take gave no choice. The conflict counts as left and the loop goes on,
    // so the remaining ones are still shown.
    if (!choice && (!options_.ask || !source_.prompts)) {
      print_line("  No terminal to ask on: settle it with --take a, --take b or --take both.");
      ++run_.left;
      co_return;
    }
    if (!choice) choice = ask_choice(*source_.prompts);
    // Quitting leaves this conflict waiting just as skipping does, and also sets the shared flag,
    // which ends the loop in run() and makes the jobs of later collections return at once.
    if (*choice == Choice::quit) run_.quit = true;
    if (*choice == Choice::quit || *choice == Choice::skip) {
      ++run_.left;
      co_return;
    }
    co_await settle(*choice, conflict, copies);
  }

  // A conflict whose copies are gone or changed since: the next sync looks
  // at the item afresh.
  void drop(const WaitingConflict& conflict, const std::string& why) {
    print_line(fmt::format("{}: the conflict of item {} is gone: {}; the next sync looks at it "
                           "afresh.",
                           status_name_, conflict.ident, why));
    // The line above is printed in a dry run too; only the change to the status is held back.
    if (options_.dry_run) return;
    SqliteStatus::Transaction transaction = (*status_)->changes_transaction();
    (*status_)->conflicts().drop(conflict.ident);
    transaction.commit();
  }

  async::Task<void> settle(Choice choice, const WaitingConflict& conflict,
                           const ConflictCopies& copies) {
    // Made in a dry run as well: choosing to edit still opens the editor, and only the writes are
    // replaced by lines describing them.
    std::optional<Settlement> settlement = co_await settlement_for(choice, conflict, copies);
    if (!settlement) {
      ++run_.left;
      co_return;
    }
    if (options_.dry_run) {
      for (const std::string& line :
           settlement_writes(*storage_a_, *storage_b_, conflict, copies, *settlement))
        print_line("  " + line);
      co_return;
    }
    // The first star opens the unique_ptr, the second the ManagedSyncStatus around the status
    // itself.
    const SettleResult result = co_await settle_conflict(*storage_a_, *storage_b_, **status_,
                                                         conflict, copies, *settlement);
    if (result.settled) {
      print_line(fmt::format("{}: item {} settled: {}.", status_name_, conflict.ident,
                             settled_text(choice, *settlement)));
    } else {
      ++run_.left;
      print_line(fmt::format("{}: item {} not settled: {}; the conflict stays waiting.",
                             status_name_, conflict.ident, result.reason));
    }
  }

  // The settlement of a choice; nullopt when an edit gives nothing usable.
  async::Task<std::optional<Settlement>> settlement_for(Choice choice,
                                                        const WaitingConflict& conflict,
                                                        const ConflictCopies& copies) {
    // These refer into `copies`, which one() holds until its await of settle() is over, so they
    // stay valid while an editor runs.
    const Item& a = copies.a->item;
    const Item& b = copies.b->item;
    switch (choice) {
      // Each field holds what that side is to receive, and nullopt leaves the side alone: keeping
      // a writes copy a to side b only.
      case Choice::keep_a: co_return Settlement{.a = std::nullopt, .b = a, .kept_copy = {}};
      case Choice::keep_b: co_return Settlement{.a = b, .b = std::nullopt, .kept_copy = {}};
      case Choice::keep_both:
        // Both copies carry the same UID, so copy b needs a fresh one to stand beside copy a as an
        // item of its own.
        co_return Settlement{.a = std::nullopt, .b = a, .kept_copy = b.with_uid(generate_href())};
      default: break;
    }
    std::optional<Item> edited = co_await edited_version(*collection_.pair, conflict.ident, a, b);
    if (!edited) co_return std::nullopt;
    // The edited text may match neither copy, so it goes to both sides.
    co_return Settlement{.a = *edited, .b = *edited, .kept_copy = {}};
  }

  CollectionConfig collection_;
  // Declared before the status and the storages, and therefore destroyed after them.
  StorageSource source_;
  const SettleOptions& options_;
  SettleRun& run_;
  const std::string status_name_;
  std::unique_ptr<ManagedSyncStatus> status_;
  std::unique_ptr<Storage> storage_a_, storage_b_;
};

}  // namespace

async::Task<void> settle_waiting_conflicts(CollectionConfig collection, Json general,
                                           StorageSource source,
                                           const SettleOptions& options, SettleRun& run) {
  if (run.quit) co_return;
  // The settler lives in this coroutine's frame until run() has ended, so the coroutines of its
  // methods can use its members across every await.
  ConflictSettler settler(std::move(collection), std::move(source), options, run);
  co_await settler.run(general.at("status_path").get<std::string>());
}

}  // namespace kithsail::jobs::settle
