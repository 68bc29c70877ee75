// Speed of the local storages against the plain tools that do the least the
// same job can take, run in the same program on the same files:
// - listing a directory of N item files (the whole cost of a no-op sync on
//   that side) against a stat-only walk, `find DIR -printf '%T@ %i\n'`;
// - writing N items one by one against `cp -r` of the same directory;
// - a single file of N items: one batch writing all of them, and a listing
//   (read and split) of that file, against `cp` of the file.
// Wall-clock times, best of several runs, page cache warm; the tools' times
// include starting them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "async/loop.h"
#include "gen.h"
#include "item/vobject.h"
#include "storage/local/filesystem.h"
#include "storage/local/singlefile.h"

namespace {

namespace stdfs = std::filesystem;
using kithsail::Args;
using kithsail::Item;

template <typename T>
T run(kithsail::async::Task<T> task) {
  kithsail::async::EventLoop loop;
  return loop.run(std::move(task));
}

size_t sink = 0;

// Best wall-clock time of `reps` runs of `f`, in seconds; `prepare` runs
// untimed before each.
template <class Prepare, class F>
double best_of(int reps, Prepare&& prepare, F&& f) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    prepare();
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void report(const char* what, double ours, const char* tool, double theirs) {
  std::printf("%-44s %9.2f ms   %-30s %9.2f ms   ratio %.2f\n", what, ours * 1e3, tool,
              theirs * 1e3, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  char tmpl[] = "/tmp/kithsail-local-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const stdfs::path root = tmpl;
  const stdfs::path items = root / "items";
  stdfs::create_directory(items);

  std::vector<Item> generated;
  generated.reserve(n);
  for (int i = 0; i < n; ++i) generated.emplace_back(kithsail::bench::make_event_item(i));
  const Args dir_args{{"path", items.string()}, {"fileext", ".ics"}};
  std::printf("%d items of %zu bytes on average\n", n,
              generated.empty() ? 0 : generated[n / 2].raw().size());

  // Writing: one upload per item into an empty directory, against cp -r.
  const stdfs::path copy = root / "copy";
  double upload = best_of(
      3, [&] { stdfs::remove_all(items); stdfs::create_directory(items); },
      [&] {
        kithsail::FilesystemStorage s(dir_args);
        for (const Item& item : generated) sink += run(s.upload(item)).href.size();
      });
  double cp = best_of(
      3, [&] { stdfs::remove_all(copy); },
      [&] { shell("cp -r '" + items.string() + "' '" + copy.string() + "'"); });
  report("filesystem: upload N items", upload, "cp -r of the directory", cp);

  // Listing: readdir and one status call per file, against find.
  kithsail::FilesystemStorage storage(dir_args);
  double list = best_of(
      7, [] {}, [&] { sink += run(storage.list()).size(); });
  double find = best_of(
      7, [] {},
      [&] { shell("find '" + items.string() + "' -printf '%T@ %i\\n' > /dev/null"); });
  report("filesystem: list N files", list, "find -printf '%T@ %i\\n'", find);

  // Single file: all items written in one batch, then listed back.
  const stdfs::path file = root / "cal.ics";
  double batch = best_of(
      3, [&] { std::ofstream(file, std::ios::trunc).flush(); },
      [&] {
        kithsail::SingleFileStorage s(Args{{"path", file.string()}});
        run(s.at_once([&]() -> kithsail::async::Task<void> {
          for (const Item& item : generated) co_await s.upload(item);
        }));
      });
  double cp_file = best_of(
      3, [] {}, [&] { shell("cp '" + file.string() + "' '" + (root / "copy.ics").string() + "'"); });
  report("singlefile: one batch of N uploads", batch, "cp of the file", cp_file);
  kithsail::SingleFileStorage single(Args{{"path", file.string()}});
  double read = best_of(
      3, [] {}, [&] { sink += run(single.list()).size(); });
  report("singlefile: list (read and split) N items", read, "cp of the file", cp_file);

  stdfs::remove_all(root);
  return sink == 0 ? 1 : 0;
}
