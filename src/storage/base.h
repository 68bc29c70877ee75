// The interface every storage type implements: one collection of items, each
// addressed by an href and versioned by an etag. The sync engine, metadata
// sync, repair, discovery and the command layer reach storages only here.
//
// The four writing operations (upload, update, delete_, set_meta) are
// non-virtual: they check read_only() and only then call the type's own
// protected do_* implementation, so no type can bypass the read-only guard.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "item/vobject.h"
#include "util/exceptions.h"
#include "util/env.h"

namespace kithsail {

namespace async {
class Connector;  // the command's HTTP connection pool
}

// What a storage receives from the run besides its argument map. Passed by
// reference to constructors and type-level operations; it must outlive the
// storage. A test hands a storage its own pool here.
struct StorageContext {
  // The command's HTTP connection pool; null in runs without network storages.
  async::Connector* connector = nullptr;
  // When set, counts every HTTP request the storage sends (for the run
  // report); it must outlive the storage.
  std::uint64_t* request_count = nullptr;
  // The same for the requests it tries again after a failure of the network.
  std::uint64_t* retry_count = nullptr;
  // Log the storage's "Trying ... again" lines at debug level: for a
  // caller that already reported the collection failing.
  bool quiet_retries = false;
  // The run's environment: the file operations, the clock and the test-only
  // settings a storage works with.
  Env env;
};

// A storage's named construction arguments (a storage section's values, with
// "instance_name", "collection", ...). Keys keep their insertion order.
using Args = nlohmann::ordered_json;

// What a storage reads of its type: the names the type goes by and its
// type-level flags. Every StorageType (storage/storage_type.h) is one, with
// its parameters and operations besides.
struct StorageTypeBasics {
  std::string name;        // "filesystem": the `type` value in a storage section
  std::string class_name;  // "FilesystemStorage": used in printable forms
  bool read_only = false;  // type-level defaults
  bool no_delete = false;
};

// read_only and no_delete of a storage as configured, decided once.
struct StorageFlags {
  bool read_only = false;
  bool no_delete = false;
};

// read_only and no_delete of a storage of `type` configured with `args`
// (with or without "type"): the type-level flag or the argument's
// truthiness. The Storage constructor additionally refuses an argument
// that tries to lower a type-level flag.
StorageFlags resolved_flags(const StorageTypeBasics& type, const Args& args);

struct ListEntry {
  std::string href;
  std::string etag;
};

struct Fetched {
  Item item;
  std::string etag;
};

struct FetchedHref {
  std::string href;
  Item item;
  std::string etag;
};

// What changed in a collection since an earlier state named by a token:
// the listing entries of new and changed items and the hrefs of removed
// ones, with the token of the state they lead to. When `complete` is true,
// `changed` is the whole listing (the storage could not, or was not asked
// to, answer relative to a token) and the caller discards what it knew.
struct IncrementalListing {
  std::string token;
  std::vector<ListEntry> changed;
  std::vector<std::string> removed;
  bool complete = false;
  // For a whole listing answered for a state token (is_state_token):
  // whether the collection changed since that state. When it did and no
  // member shows it (none added, removed or with a new etag), a member
  // changed behind an etag handed out again, and only its content tells.
  bool moved = false;
};

// A listing token that names a collection's state as a cheap look shows it
// (a server's ctag), for a server that lists no changes since a point of
// its history: list_changes answers it with the whole listing and whether
// the collection moved since, and check_changed takes it as its state.
// Such a token starts with "state ", which no change token (a URI) can.
inline constexpr std::string_view STATE_TOKEN_PREFIX = "state ";
inline bool is_state_token(std::string_view token) {
  return token.substr(0, STATE_TOKEN_PREFIX.size()) == STATE_TOKEN_PREFIX;
}

// What a cheap look at a collection found (Storage::check_changed): the
// state it saw, to be handed to the next look, and whether that state
// differs from the one it was given.
struct ChangeCheck {
  std::string state;
  bool changed = true;
};

// Result of upload: the chosen href (never empty) and the new etag, null
// when the storage cannot learn it in the same step as the write.
struct Uploaded {
  std::string href;
  std::optional<std::string> etag;
};

class Storage {
 public:
  virtual ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Type attributes.
  const StorageTypeBasics& type() const { return type_; }
  std::string_view storage_name() const;
  virtual std::string fileext() const { return ".txt"; }

  // Instance state fixed at construction.
  const std::optional<std::string>& instance_name() const { return instance_name_; }
  const std::optional<std::string>& collection() const { return collection_; }
  bool read_only() const { return read_only_; }
  bool no_delete() const { return no_delete_; }

  // The instance name when non-empty, else "<Type(**{'attr': 'value'})>".
  std::string display() const;
  StorageRef ref() const { return {instance_name_.value_or(""), display()}; }

  // --- Item operations ---
  virtual async::Task<std::vector<ListEntry>> list() = 0;
  // The changes since the state named by `token`, or, without a token, the
  // whole listing (`complete`) with a token for the next call. The entries
  // follow the rules of list(): what list() would skip, a change reports as
  // removed. A storage that can only tell whether its collection changed
  // answers with the whole listing and a state token (is_state_token),
  // and, given one, says whether the collection `moved` since. Null when
  // the storage cannot list incrementally; the caller then uses list().
  // Default: null.
  virtual async::Task<std::optional<IncrementalListing>> list_changes(
      std::optional<std::string> token) {
    (void)token;
    co_return std::nullopt;
  }
  // One cheap request that tells whether the collection changed since an
  // earlier look: `state` is the state an earlier call returned (none for
  // the first look, which counts as changed). Null when the storage cannot
  // tell without listing; the caller then lists. For watchers that poll,
  // and for the sync to renew a state token after its writes. Default:
  // null.
  virtual async::Task<std::optional<ChangeCheck>> check_changed(std::optional<std::string> state) {
    (void)state;
    co_return std::nullopt;
  }
  // NotFoundError (a PreconditionFailed) carrying the href when absent.
  virtual async::Task<Fetched> get(std::string href) = 0;
  // Every requested href or a failure; default: get() per distinct href, in
  // order of first appearance.
  virtual async::Task<std::vector<FetchedHref>> get_multi(std::vector<std::string> hrefs);
  // Default: get(); PreconditionFailed gives false.
  virtual async::Task<bool> has(std::string href);
  // get(), or null when there is no item at `href` (NotFoundError) or no
  // href at all.
  async::Task<std::optional<Fetched>> get_if_present(std::optional<std::string> href);

  async::Task<Uploaded> upload(Item item);
  // Returns the new etag (null when unknown).
  async::Task<std::optional<std::string>> update(std::string href, Item item,
                                                 std::optional<std::string> etag);
  async::Task<void> delete_(std::string href, std::optional<std::string> etag);

  // Runs `body` with writes buffered where the type supports it (written
  // once when `body` succeeds). Default: runs `body`.
  virtual async::Task<void> at_once(std::function<async::Task<void>()> body);
  // Whether writes made inside at_once() reach the storage only when it
  // ends (so a record of them made before then could describe writes that
  // never happen). Default: false.
  virtual bool buffers_writes() const { return false; }

  // Why an item operation of this storage failed with `e`, in words for
  // the user, for messages that name the item: default e.what(); network
  // storages say what the server answered.
  virtual std::string describe_item_failure(const std::exception& e) const;

  // --- Metadata ---
  // Null when the key is not set. Default: NotSupportedError
  // "This storage does not support metadata."
  virtual async::Task<std::optional<std::string>> get_meta(std::string key);
  async::Task<void> set_meta(std::string key, std::optional<std::string> value);

 protected:
  // Applies the base construction rules to the base arguments in `args`
  // (instance_name, read_only, no_delete, collection; absent means null;
  // other keys are ignored, validating them is the type's business):
  // read_only/no_delete null take the type default, otherwise their
  // truthiness; UserError "This storage can only be read-only." /
  // "Nothing can be deleted in this storage." when a type-level default is
  // lowered; instance_name becomes "{instance_name}/{collection}" when both
  // are non-empty. `type` must outlive the instance (types are static).
  Storage(const StorageTypeBasics& type, const Args& args);

  // Attributes shown, in order, in the printable form when there is no
  // instance name: name and value; a null value shows as None.
  virtual std::vector<std::pair<std::string, std::optional<std::string>>> repr_attributes() const {
    return {};
  }

  // Per-type writing operations; defaults fail with NotSupportedError.
  virtual async::Task<Uploaded> do_upload(Item item);
  virtual async::Task<std::optional<std::string>> do_update(std::string href, Item item,
                                                            std::optional<std::string> etag);
  virtual async::Task<void> do_delete(std::string href, std::optional<std::string> etag);
  virtual async::Task<void> do_set_meta(std::string key, std::optional<std::string> value);

 private:
  const StorageTypeBasics& type_;
  std::optional<std::string> instance_name_;
  std::optional<std::string> collection_;
  bool read_only_ = false;
  bool no_delete_ = false;
};

// Null, or the text "None", gives null; anything else is trimmed of white
// space (an empty or blank value gives "").
std::optional<std::string> normalize_meta_value(const std::optional<std::string>& value);

// A colour is written "#RRGGBB" or, by servers that want its opacity too,
// "#RRGGBBAA". "#RRGGBB" as a fully opaque "#RRGGBBFF"; null for any other
// value.
std::optional<std::string> color_with_alpha(std::string_view value);

// Whether two values of the metadata `key` say the same: equal, or for
// "color" one colour written with and without full opacity ("#3a6ea5" and
// "#3A6EA5FF").
bool same_meta_value(std::string_view key, const std::optional<std::string>& a,
                     const std::optional<std::string>& b);

// Truthiness of a JSON argument value: null, false, 0, "", [] and {} are
// false, everything else true.
bool is_truthy(const nlohmann::ordered_json& value);

// A text argument: its string, or nullopt for null when `nullable`. Any
// other JSON value fails with UserError
// "Argument '{name}' must be a text, not {json}.".
std::optional<std::string> text_argument(std::string_view name,
                                         const nlohmann::ordered_json& value,
                                         bool nullable = true);

}  // namespace kithsail
