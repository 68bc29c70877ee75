// libFuzzer harness for the stability of an item's hash: an item that parses
// has the hash of its dumped form (what a collection file stores and gives
// back), whatever its top component, blank lines or letter case of names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "item/vobject.h"

using namespace kithsail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  fuzz::QuietLogs logs;
  const Item item{std::string(text)};
  const auto tree = item.parsed();
  if (!tree) return 0;
  std::string dumped;
  for (const std::string& line : tree->dump_lines()) dumped.append(line).append("\r\n");
  const Item again{dumped};
  if (again.hash() != item.hash()) std::abort();
  if (again.parsed()->dump_lines() != tree->dump_lines()) std::abort();
  return 0;
}
