// libFuzzer harness for the promise a collection file keeps: splitting a
// text, joining the items and splitting the join again gives the same items
// with the same idents and hashes, so a collection written and read back
// looks unchanged to the sync. Items that are one item (identical ident and
// hash) are written once; a calendar with a UID of its own is left out,
// because a file holds one set of calendar lines for all its items, and that
// UID would become the ident of every item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "item/vobject.h"

using namespace kithsail;

namespace {

using Identity = std::pair<std::string, std::string>;  // ident, hash

// The distinct (ident, hash) pairs of `texts`, in order of first occurrence.
std::vector<Identity> identities(const std::vector<std::string>& texts) {
  std::vector<Identity> out;
  for (const std::string& text : texts) {
    const Item item(text);
    Identity id{item.ident(), item.hash()};
    bool seen = false;
    for (const Identity& known : out) seen = seen || known == id;
    if (!seen) out.push_back(std::move(id));
  }
  return out;
}

// True when a calendar of the text carries a UID line of its own.
bool calendar_has_uid(std::string_view text) {
  bool found = false;
  fuzz::allow_declared_failures([&] {
    std::vector<Component> work = Component::parse_multiple(text);
    while (!work.empty() && !found) {
      Component c = std::move(work.back());
      work.pop_back();
      if (c.name == "VCALENDAR" && c.get("UID")) found = true;
      for (Component& child : c.subcomponents)
        if (child.name == "VCALENDAR" || child.name == "VADDRESSBOOK")
          work.push_back(std::move(child));
    }
  });
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  fuzz::QuietLogs logs;
  std::vector<std::string> first;
  fuzz::allow_declared_failures([&] { first = split_collection(text); });
  if (first.empty() || calendar_has_uid(text)) return 0;
  std::vector<Item> items(first.begin(), first.end());
  // Every text that splits gives items that join and split again.
  const std::string joined = join_collection(items);
  const std::vector<std::string> second = split_collection(joined);
  if (identities(first) != identities(second)) std::abort();
  // And the file written from those items is the same file.
  if (join_collection(std::vector<Item>(second.begin(), second.end())) != joined) std::abort();
  return 0;
}
