// libFuzzer harness for legacy JSON statuses: a text that reads as a JSON
// object is loaded into an in-memory status database as the migration does,
// and written back as a legacy map; any text loads or fails with a declared
// error (an invalid legacy status), never with a JSON library exception.
#include <cstddef>
#include <cstdint>

#include "config/json_text.h"
#include "fuzz/fuzz_support.h"
#include "sync/status.h"

using namespace kithsail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  fuzz::QuietLogs logs;
  fuzz::allow_declared_failures([&] {
    const auto legacy = config::parse_json(text);
    if (!legacy.is_object()) return;
    SqliteStatus status(":memory:");
    status.load_legacy_status(legacy);
    config::to_compact_json(status.to_legacy_status());
  });
  return 0;
}
