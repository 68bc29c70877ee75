// libFuzzer harness for items: any text must give a UID (trimmed, never
// empty), a hash equal to hash_item of the text, a component tree or none,
// and copies with another UID or none, or fail with a declared error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "item/vobject.h"

using namespace kithsail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  fuzz::QuietLogs logs;
  const Item item{std::string(text)};
  const auto& uid = item.uid();
  if (uid && (uid->empty() || trim(*uid) != *uid)) std::abort();
  if (item.hash().size() != 64 || item.hash() != hash_item(text)) std::abort();
  if (item.ident() != (uid ? *uid : item.hash())) std::abort();

  if (auto tree = item.parsed()) {
    Component copy = *tree;
    copy.dump_lines();
    fuzz::allow_declared_failures([&] { copy["UID"]; });
    copy.remove("UID");
    copy.set("UID", "fuzz");
    if (copy.get("UID") != "fuzz") std::abort();
  }
  for (const std::optional<std::string>& new_uid :
       {std::optional<std::string>("fuzz-uid"), std::optional<std::string>(), uid}) {
    fuzz::allow_declared_failures([&] {
      const Item changed = item.with_uid(new_uid);
      changed.hash();
      changed.parsed();
    });
  }
  return 0;
}
