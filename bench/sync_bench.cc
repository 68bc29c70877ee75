// Speed of the item synchronisation between two in-memory storages of N
// items with the status in a database file: the first sync (everything
// downloaded and uploaded), a sync with nothing to do, and a sync after 1% of
// the items changed on one side. For each: time per item, SQLite statements
// per item, downloads and writes.
//
// Statements are counted by tracing every database connection the process
// opens (an SQLite auto-extension installs the trace), so the status store
// needs no hook of its own.
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "async/loop.h"
#include "gen.h"
#include "storage/memory.h"
#include "sync/status.h"
#include "sync/sync.h"
#include "util/log.h"

namespace {

using namespace kithsail;

// --- Counting statements ---------------------------------------------------

long statements = 0;
std::map<std::string, long> statements_by_text;

int count_statement(unsigned, void*, void*, void* sql) {
  ++statements;
  ++statements_by_text[static_cast<const char*>(sql)];
  return 0;
}

int trace_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_statement, nullptr);
  return SQLITE_OK;
}

// --- A memory storage that counts its downloads and writes -----------------

class CountingStorage : public MemoryStorage {
 public:
  explicit CountingStorage(const Args& args) : MemoryStorage(args) {}
  long downloads = 0;
  long writes = 0;

  async::Task<Fetched> get(std::string href) override {
    ++downloads;
    return MemoryStorage::get(std::move(href));
  }

 protected:
  async::Task<Uploaded> do_upload(Item item) override {
    ++writes;
    return MemoryStorage::do_upload(std::move(item));
  }
  async::Task<std::optional<std::string>> do_update(std::string href, Item item,
                                                    std::optional<std::string> etag) override {
    ++writes;
    return MemoryStorage::do_update(std::move(href), std::move(item), std::move(etag));
  }
};

struct Phase {
  const char* name;
  double seconds = 1e30;      // wall clock, best of the repetitions
  double cpu_seconds = 1e30;  // processor time of the same run
  long statements = 0;
  long downloads = 0;
  long writes = 0;
};

double cpu_now() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs one sync and records it into `phase` when it is the fastest so far.
void measure(Phase& phase, CountingStorage& a, CountingStorage& b, SqliteStatus& status) {
  a.downloads = a.writes = b.downloads = b.writes = 0;
  statements = 0;
  statements_by_text.clear();
  async::EventLoop loop;
  auto start = std::chrono::steady_clock::now();
  double cpu_start = cpu_now();
  loop.run(sync(a, b, status));
  double cpu = cpu_now() - cpu_start;
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (took.count() < phase.seconds) {
    phase.seconds = took.count();
    phase.cpu_seconds = cpu;
    phase.statements = statements;
    phase.downloads = a.downloads + b.downloads;
    phase.writes = a.writes + b.writes;
  }
}

template <typename T>
T run(async::Task<T> task) {
  async::EventLoop loop;
  return loop.run(std::move(task));
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments: the number of items, and the directory for the status file.
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string parent =
      argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  const int reps = 3;
  log::set_threshold(spdlog::level::warn);  // no per-item lines on the terminal
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection));

  std::vector<std::string> texts;
  texts.reserve(n);
  for (int i = 0; i < n; ++i) texts.push_back(bench::make_event_item(i));

  std::string dir_template = parent + "/kithsail-sync-bench.XXXXXX";
  const char* made = mkdtemp(dir_template.data());
  if (!made) {
    std::perror(dir_template.c_str());
    return 1;
  }
  const std::filesystem::path dir = made;

  Phase first{"first sync"}, quiet{"no-op sync"}, changed{"1% changed"};
  std::map<std::string, long> quiet_statements;
  for (int rep = 0; rep < reps; ++rep) {
    std::filesystem::remove(dir / "bench.items");
    SqliteStatus status((dir / "bench.items").string());
    CountingStorage a(Args{{"instance_name", "a"}}), b(Args{{"instance_name", "b"}});
    // Fresh items each time, so that the first sync pays for hashing them.
    for (const std::string& text : texts) run(a.upload(Item(text)));

    measure(first, a, b, status);
    measure(quiet, a, b, status);
    quiet_statements = statements_by_text;

    // 1% of A's items get a new summary; B receives them.
    std::vector<ListEntry> listed = run(a.list());
    for (std::size_t i = 0; i < listed.size(); i += 100) {
      Fetched f = run(a.get(listed[i].href));
      std::string raw = f.item.raw();
      raw.insert(raw.find("SUMMARY:") + 8, "Changed " + std::to_string(rep) + " ");
      run(a.update(listed[i].href, Item(raw), f.etag));
    }
    measure(changed, a, b, status);
  }
  std::filesystem::remove_all(dir);

  std::printf("item sync of %d items, memory storage <-> memory storage, status file in %s;\n"
              "best wall-clock time of %d runs, with the processor time of that run\n\n",
              n, parent.c_str(), reps);
  std::printf("%-12s %9s %9s %9s %9s %16s %10s %7s\n", "phase", "wall ms", "wall us", "cpu ms",
              "cpu us", "statements", "downloads", "writes");
  std::printf("%-12s %9s %9s %9s %9s %16s\n", "", "", "/item", "", "/item", "/item");
  for (const Phase* p : {&first, &quiet, &changed}) {
    std::printf("%-12s %9.1f %9.2f %9.1f %9.2f %16.2f %10ld %7ld\n", p->name, p->seconds * 1e3,
                p->seconds * 1e6 / n, p->cpu_seconds * 1e3, p->cpu_seconds * 1e6 / n,
                static_cast<double>(p->statements) / n, p->downloads, p->writes);
  }
  std::printf("\nno-op / first sync: wall %.3f, cpu %.3f\n"
              "1%% changed / first sync: wall %.3f, cpu %.3f\n",
              quiet.seconds / first.seconds, quiet.cpu_seconds / first.cpu_seconds,
              changed.seconds / first.seconds, changed.cpu_seconds / first.cpu_seconds);
  std::printf("\nstatements of one no-op sync:\n");
  for (const auto& [sql, count] : quiet_statements) std::printf("%8ld  %s\n", count, sql.c_str());
  return 0;
}
