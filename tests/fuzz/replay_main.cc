// Replays committed fuzzing inputs through one harness without fuzzing, so
// the normal build and its tests catch a regression of any input that once
// crashed, hung or leaked. Usage: replay DIR-OR-FILE...; every regular file
// (directories are searched recursively, in name order) is passed to
// LLVMFuzzerTestOneInput once. A finding ends the process as it would under
// the fuzzer (abort, sanitizer report, uncaught exception); an unreadable or
// empty corpus is an error, so a lost corpus does not pass silently.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace stdfs = std::filesystem;
  std::vector<stdfs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const stdfs::path arg(argv[i]);
    if (stdfs::is_directory(arg)) {
      for (const auto& entry : stdfs::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (stdfs::is_regular_file(arg)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "No such corpus: %s\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "No inputs to replay\n");
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const stdfs::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "Cannot read %s\n", path.c_str());
      return 2;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Named first, so the log of a failing run shows which input it was.
    std::fprintf(stderr, "Replaying %s\n", path.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("Replayed %zu inputs\n", inputs.size());
  return 0;
}
