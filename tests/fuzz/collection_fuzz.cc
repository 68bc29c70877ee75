// libFuzzer harness for collection files: splitting any text gives items
// that parse, joining them and splitting the join again works, or the
// splitter fails with a declared error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "item/vobject.h"

using namespace kithsail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  fuzz::QuietLogs logs;
  fuzz::allow_declared_failures([&] {
    std::vector<Item> items;
    for (std::string& part : split_collection(text)) {
      items.emplace_back(std::move(part));
      items.back().hash();
      if (!items.back().parsed()) std::abort();  // the splitter only hands out whole components
    }
    if (items.empty()) return;
    const std::string joined = join_collection(items);
    split_collection(joined);
  });
  // The text itself as one item of a collection to be written.
  fuzz::allow_declared_failures([&] { join_collection({Item(std::string(text))}); });
  return 0;
}
