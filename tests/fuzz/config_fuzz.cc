// libFuzzer harness for whole configuration texts: INI reading, JSON values,
// section names, the general section and the pairs' options are read and
// validated; any text loads or fails with a declared error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "fuzz/fuzz_support.h"

using namespace kithsail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  fuzz::QuietLogs logs;
  fuzz::allow_declared_failures([&] {
    auto config = config::Config::from_text(text, std::string("/nonexistent/kithsail/config"));
    config->status_path();
    for (const auto& name : config->pair_names()) config->get_pair(name);
  });
  return 0;
}
