// Items and the shallow component parser behind them.
//
// An Item is the exact text of one iCalendar object or one vCard. It is an
// immutable value that is cheap to copy (it shares one buffer); its UID,
// content hash and ident are computed once, on first use. The parser
// (Component) only nests BEGIN:/END: lines and keeps every other line
// verbatim, so nothing about dates or properties is ever validated.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kithsail {

// One node of the component tree: its upper-case name, its own lines exactly
// as read (continuation lines are separate entries) and its children.
// Component names are upper-cased and compared letter by letter in ASCII;
// other characters of a name are kept as they are.
class Component {
 public:
  Component(std::string name, std::vector<std::string> props = {},
            std::vector<Component> subcomponents = {});
  // Copying and destruction walk the tree without recursion, so trees of any
  // depth (for example from hostile input) are safe to copy and drop.
  Component(const Component& other);
  Component(Component&& other) noexcept = default;
  Component& operator=(const Component& other);
  Component& operator=(Component&& other) noexcept = default;
  ~Component();

  std::string name;
  std::vector<std::string> props;
  std::vector<Component> subcomponents;

  // Exactly one top-level component; fails with InvalidValueError carrying
  // the parser's message ("Parsing error at line N", ...).
  static Component parse(std::string_view text);
  // All top-level components, possibly none.
  static std::vector<Component> parse_multiple(std::string_view text);

  // "BEGIN:NAME", the props, each subcomponent's lines, "END:NAME".
  std::vector<std::string> dump_lines() const;

  // Value of the first property named `key`, unfolded; LookupFailure when
  // there is none.
  std::string operator[](std::string_view key) const;
  std::optional<std::string> get(std::string_view key) const;
  // Removes every property named `key` with its continuation lines.
  void remove(std::string_view key);
  // Replaces every property named `key` by one line "key:value" at the end.
  // `value` must be a single line; one holding a line boundary fails with
  // InvalidValueError and leaves the component unchanged.
  void set(std::string_view key, std::string_view value);
};

class Item {
 public:
  explicit Item(std::string raw);

  const std::string& raw() const;
  // The first UID anywhere in the text, trimmed; absent when empty or none.
  const std::optional<std::string>& uid() const;
  // SHA-256 (lowercase hex) of the normalised text.
  const std::string& hash() const;
  // The UID when present, else the hash.
  const std::string& ident() const;
  // The component tree, parsed anew on every call; nullopt when the text
  // does not parse.
  std::optional<Component> parsed() const;
  // A copy whose event, task, journal and contact components carry `uid` as
  // their only UID (none when empty/absent). Fails like Component::parse.
  Item with_uid(const std::optional<std::string>& uid) const;

  bool operator==(const Item& o) const { return raw() == o.raw(); }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The normalised text that the hash is taken over: the lines of the item
// without the properties that do not count (PRODID, METHOD, DTSTAMP, UID,
// ...), sorted and trimmed. A text that parses is taken in its dumped form
// (upper-case BEGIN/END names, no blank lines, each component's own lines
// ahead of its subcomponents), so an item read back from a collection file
// keeps its hash. A calendar's own lines and its time zones do not count: a
// collection file has one set of them for all its items; the line
// "VERSION:2.0" stands for the calendar's lines, so a calendar carrying just
// that (and lines that do not count) hashes as it always did.
std::string normalize_item(const Item& item);
std::string normalize_item(std::string_view raw);
// Lowercase hexadecimal SHA-256 of normalize_item(raw).
std::string hash_item(std::string_view raw);
// Whether the property of `line` (a line starting with its name, followed
// by ":" or ";") is one of those that do not count towards the hash.
bool ignored_by_hash(std::string_view line);

// Line splitting and trimming rules shared by the parser and the collection
// splitter (Unicode line boundaries and white space, on UTF-8 text).
std::vector<std::string_view> split_lines(std::string_view text);
std::string_view trim(std::string_view text);

// Splits a collection text (a calendar file or a vCard file) into the texts
// of its items: one calendar item per UID (entries without UID each alone),
// carrying its calendar's properties (never METHOD) and every time zone of
// the text, and one text per contact. When giving every item every time zone
// would repeat more than SPLIT_TIMEZONE_BUDGET bytes of time zones in all,
// each item carries only the time zones its entries name in TZID parameters
// (hashes, which leave time zones out, are the same either way). Entries
// that stand outside any calendar (at the top, or in an address book) are
// wrapped in a calendar without properties; contacts never receive time
// zones. Fails with InvalidValueError on malformed text or on a component it
// does not know ("Unknown component: NAME"); then no item is produced.
inline constexpr size_t SPLIT_TIMEZONE_BUDGET = 32 * 1024 * 1024;
std::vector<std::string> split_collection(std::string_view text);
// Joins items into one collection text (every line ends in CR LF): calendar
// items into one VCALENDAR, contacts into one VADDRESSBOOK. Repeated wrapper
// properties (compared together with their continuation lines) are written
// once, and of PRODID, VERSION, CALSCALE and METHOD, which a calendar holds
// once, only the first. Repeated items and repeated time zones are written
// once; the components within one item are all written, repeats included.
// So splitting the result gives back the items with their hashes. Fails
// with InvalidValueError when an item does not parse as one component or
// when no item has a known wrapper.
std::string join_collection(const std::vector<Item>& items);

}  // namespace kithsail
