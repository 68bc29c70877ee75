// libFuzzer harness for the INI reader of the configuration file: any text
// gives sections without "DEFAULT" whose option names are lower case, or
// one UserError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/ini.h"
#include "fuzz/fuzz_support.h"

using namespace kithsail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  fuzz::allow_declared_failures([&] {
    for (const config::IniSection& section : config::read_ini(text)) {
      if (section.name == "DEFAULT") std::abort();
      for (const auto& [name, value] : section.options)
        for (char c : name)
          if (c >= 'A' && c <= 'Z') std::abort();
    }
  });
  return 0;
}
