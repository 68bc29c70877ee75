// Speed and memory of `kithsail sync` through the real command line, on
// filesystem collections: a pair of one collection of N events, and a pair of
// C collections of M events each. For each pair: the first sync (everything
// copied), a sync with nothing to do, and a sync after 1% of side a changed.
// Baselines are measured in the same run on the same files: `cp -r` of side
// a for the first sync, a stat-only walk of both sides (`find A B -printf
// '%T@ %i\n'`) for the no-op sync. Peak memory is the child's maximum
// resident set (getrusage through wait4).
//
//   cli_bench [--events N] [--collections C] [--per-collection M]
//             [--repeat R] [--binary PATH] [--dir DIR]
//
// Defaults: 10000 events, 20 collections of 500, 3 repetitions (medians
// shown), the kithsail binary of the same build tree, a temporary directory.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Measure {
  double seconds = 0;
  long max_rss_kb = 0;
};

// Runs `argv` with its output sent to /dev/null (unless `out` names a file)
// and returns its wall time and peak memory. Fails unless it exits with 0.
Measure run(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) < 0) throw std::runtime_error("wait4 failed");
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.max_rss_kb = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : "") +
                             " ... (status " + std::to_string(status) + ")");
  return m;
}

Measure median(std::vector<Measure> ms) {
  std::sort(ms.begin(), ms.end(), [](auto& x, auto& y) { return x.seconds < y.seconds; });
  Measure m = ms[ms.size() / 2];
  for (const auto& x : ms) m.max_rss_kb = std::max(m.max_rss_kb, x.max_rss_kb);
  return m;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// One pair: side a under dir/a with `collections` directories of `per`
// events each, side b under dir/b, and its configuration file.
struct Scenario {
  std::string name;
  int collections;
  int per;
};

struct Result {
  Measure first, cp, noop, walk, changed;
};

std::string collection_name(const Scenario& s, int c) {
  return s.collections == 1 ? "cal" : "c" + std::to_string(c);
}

void generate(const Scenario& s, const fs::path& dir) {
  fs::remove_all(dir);
  for (int c = 0; c < s.collections; ++c) {
    fs::path col = dir / "a" / collection_name(s, c);
    fs::create_directories(col);
    for (int i = 0; i < s.per; ++i) {
      int n = c * s.per + i;
      write_file(col / ("event-" + std::to_string(n) + ".ics"), kithsail::bench::make_event_item(n));
    }
  }
  write_file(dir / "config",
             "[general]\nstatus_path = \"status\"\n\n"
             "[storage side_a]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
             "[storage side_b]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n\n"
             "[pair bench]\na = \"side_a\"\nb = \"side_b\"\ncollections = [\"from a\"]\n");
}

// Side b and the status emptied, then discovery, so the next sync is a
// first sync again.
void reset(const fs::path& dir, const std::string& binary) {
  fs::remove_all(dir / "b");
  fs::remove_all(dir / "status");
  fs::remove_all(dir / "copy");
  fs::create_directories(dir / "b");
  run({binary, "-c", "config", "discover"}, dir);
}

// Rewrites every hundredth event of side a with a changed summary.
void change_one_percent(const Scenario& s, const fs::path& dir, int round) {
  for (int c = 0; c < s.collections; ++c)
    for (int i = 0; i < s.per; i += 100) {
      int n = c * s.per + i;
      std::string item = kithsail::bench::make_event_item(n);
      size_t pos = item.find("SUMMARY:");
      item.insert(pos + 8, "Changed " + std::to_string(round) + " ");
      write_file(dir / "a" / collection_name(s, c) / ("event-" + std::to_string(n) + ".ics"), item);
    }
}

Result measure(const Scenario& s, const fs::path& dir, const std::string& binary, int repeat) {
  generate(s, dir);
  std::vector<Measure> first, cp, noop, walk, changed;
  const std::vector<std::string> sync = {binary, "-c", "config", "sync"};
  for (int r = 0; r < repeat; ++r) {
    reset(dir, binary);
    first.push_back(run(sync, dir));
    cp.push_back(run({"cp", "-r", "a", "copy"}, dir));
    noop.push_back(run(sync, dir));
    walk.push_back(run({"find", "a", "b", "-printf", "%T@ %i\n"}, dir));
    change_one_percent(s, dir, r);
    changed.push_back(run(sync, dir));
  }
  return {median(first), median(cp), median(noop), median(walk), median(changed)};
}

void report(const Scenario& s, const Result& r) {
  std::printf("\n%s (%d collection%s x %d events)\n", s.name.c_str(), s.collections,
              s.collections == 1 ? "" : "s", s.per);
  std::printf("  %-22s %9.3f s  peak %6.1f MB\n", "first sync", r.first.seconds,
              r.first.max_rss_kb / 1024.0);
  std::printf("  %-22s %9.3f s   -> first sync / cp -r = %.2fx (target <= 3)\n", "cp -r baseline",
              r.cp.seconds, r.first.seconds / r.cp.seconds);
  std::printf("  %-22s %9.3f s  peak %6.1f MB\n", "no-op sync", r.noop.seconds,
              r.noop.max_rss_kb / 1024.0);
  std::printf("  %-22s %9.3f s   -> no-op / walk = %.2fx (target <= 5)\n", "stat walk baseline",
              r.walk.seconds, r.noop.seconds / r.walk.seconds);
  std::printf("  %-22s %9.3f s  peak %6.1f MB\n", "1% changed sync", r.changed.seconds,
              r.changed.max_rss_kb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  int events = 10000, collections = 20, per = 500, repeat = 3;
  std::string binary = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kithsail").string();
  std::string dir_arg;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--events") events = std::stoi(value);
    else if (opt == "--collections") collections = std::stoi(value);
    else if (opt == "--per-collection") per = std::stoi(value);
    else if (opt == "--repeat") repeat = std::stoi(value);
    else if (opt == "--binary") binary = value;
    else if (opt == "--dir") dir_arg = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  fs::path dir = dir_arg.empty() ? fs::temp_directory_path() / ("kithsail-cli-bench." + std::to_string(getpid()))
                                 : fs::path(dir_arg);
  try {
    std::printf("kithsail: %s\nwork directory: %s, medians of %d runs\n", binary.c_str(),
                dir.c_str(), repeat);
    Scenario one{"one collection", 1, events};
    Scenario many{"many collections", collections, per};
    Result r1 = measure(one, dir / "one", binary, repeat);
    report(one, r1);
    Result rn = measure(many, dir / "many", binary, repeat);
    report(many, rn);
    std::printf("\n%d collections vs one collection: first sync %.2fx, no-op %.2fx, 1%% changed "
                "%.2fx (target <= 1.2)\n",
                collections, rn.first.seconds / r1.first.seconds, rn.noop.seconds / r1.noop.seconds,
                rn.changed.seconds / r1.changed.seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cli_bench: %s\n", e.what());
    if (dir_arg.empty()) fs::remove_all(dir);
    return 1;
  }
  if (dir_arg.empty()) fs::remove_all(dir);
  return 0;
}
