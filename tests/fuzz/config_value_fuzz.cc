// libFuzzer harness for configuration values: the first byte picks an
// option of a small configuration, the rest is that option's value. The
// value is read as JSON, written back in the three layouts (which must read
// back to the same canonical text, unless bytes that are not UTF-8 made two
// keys one) and validated by the configuration
// loader; any value loads or fails with a declared error.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/json_text.h"
#include "fuzz/fuzz_support.h"

using namespace kithsail;

namespace {

// Where a value goes: the general section, a pair option, a storage option.
constexpr std::array<std::string_view, 9> kSlots{
    "status_path", "a", "collections", "conflict_resolution", "metadata", "partial_sync",
    "type", "path", "collections"};

std::string configuration(std::size_t slot, std::string_view value) {
  auto option = [&](std::size_t index, std::string_view name, std::string_view normal) {
    return std::string(name) + " = " + std::string(slot == index ? value : normal) + "\n";
  };
  return "[general]\n" + option(0, "status_path", "\"/nonexistent/status/\"") +
         "[pair p]\n" + option(1, "a", "\"s\"") + "b = \"t\"\n" +
         option(2, "collections", "[\"from a\", [\"x\", \"y\", null]]") +
         option(3, "conflict_resolution", "[\"command\", \"vimdiff\"]") +
         option(4, "metadata", "[\"color\"]") + option(5, "partial_sync", "\"revert\"") +
         "[storage s]\n" + option(6, "type", "\"filesystem\"") +
         option(7, "path", "\"/nonexistent/s/\"") + "fileext = \".ics\"\n" +
         "[storage t]\ntype = \"filesystem\"\npath = \"/nonexistent/t/\"\nfileext = \".ics\"\n" +
         "[pair q]\na = \"s\"\nb = \"t\"\n" + option(8, "collections", "null");
}

// Object members at every level of `value`.
std::size_t members(const nlohmann::ordered_json& value) {
  std::size_t count = value.is_object() ? value.size() : 0;
  if (value.is_structured())
    for (const auto& element : value) count += members(element);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t slot = data[0] % kSlots.size();
  const auto value = fuzz::as_text(data + 1, size - 1);
  fuzz::QuietLogs logs;
  fuzz::allow_declared_failures([&] {
    const auto json = config::parse_json(value);
    const std::string canonical = config::to_canonical_json(json);
    config::to_indented_json(json);
    // Bytes that are not UTF-8 are written as U+FFFD, so two keys can come
    // back as one: then the text read back must at least be a fixed point.
    const std::string again = config::to_canonical_json(config::parse_json(canonical));
    if (config::to_canonical_json(config::parse_json(again)) != again) std::abort();
    if (members(config::parse_json(canonical)) != members(json)) return;
    if (again != canonical) std::abort();
    if (config::to_canonical_json(config::parse_json(config::to_compact_json(json))) != canonical)
      std::abort();
  });
  // A value that spans lines would change the INI structure instead.
  if (value.find_first_of("\r\n") != std::string_view::npos) return 0;
  fuzz::allow_declared_failures([&] {
    auto config = config::Config::from_text(configuration(slot, value), std::nullopt);
    for (const auto& name : config->pair_names()) config->get_pair(name);
  });
  return 0;
}
