// Speed and memory of `kithsail sync` and `kithsail discover` through the
// real command line, on local collections, each against the plain tools that
// do the least the same job can take, measured in the same run on the same
// files (so that ratios, not seconds, are compared across machines):
//
// - directory pairs (filesystem storage on both sides) of 1 x 10,000,
//   1 x 100,000 and 200 x 50 events: the first sync against `cp -r` of side a
//   followed by `sync -f` on the copy; a sync with nothing to do against a
//   stat walk of both sides (`find a b -type f -printf '%s %T@\n'`); a sync
//   after 1% of side a changed against the same walk; peak memory;
// - single-file pairs (singlefile storage on both sides) of 1,000, 20,000
//   and 50,000 events: the no-op sync against reading and hashing both files
//   once, as the least a sync must do (reading, splitting and hashing every
//   item, measured in this process) and as a plain tool does it
//   (`sha256sum`); whether the no-op rewrote a file (inode or mtime moved);
//   and whether one changed event rewrites exactly the other side's file
//   once;
// - `discover` of a pair whose side a is a 50,000-event single file: time
//   and peak memory.
//
// Every figure is the median of --repeat runs; peak memory is the largest
// maximum resident set of the measured program. It is taken by a small
// intermediate process (this program started again with --measured-child),
// because a program started straight from a large process inherits that
// process's resident set as its own maximum when it starts.
//
//   cli_bench [--repeat R] [--binary PATH] [--dir DIR] [--cases LIST]
//             [--scale F] [--keep 1]
//
// --cases takes a comma-separated subset of: dir10k, dir100k, dir200x50,
// single, discover (default: all). --scale multiplies every item count (for
// a quick look, e.g. 0.1). --keep 1 leaves the files of every scenario in
// place, synchronised, for profiling single runs by hand. Defaults: 3 repetitions, the kithsail binary of
// the same build tree, a temporary directory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen.h"
#include "item/vobject.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

struct Measure {
  double seconds = 0;
  long max_rss_kb = 0;
};

// This program, for the intermediate of every measured run.
std::string self_path;

// The intermediate: runs argv[3...] with fork and exec, writes its maximum
// resident set in KiB to the file argv[2], and exits as it did.
int measured_child(int argc, char** argv) {
  if (argc < 4) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) return 126;
  std::ofstream(argv[2]) << usage.ru_maxrss << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `argv` in `cwd` with its output sent to /dev/null and returns its
// wall time and peak memory. Fails unless it exits with 0.
Measure run(const std::vector<std::string>& argv, const stdfs::path& cwd) {
  const stdfs::path rss_file = stdfs::temp_directory_path() /
                            ("kithsail-cli-bench-rss." + std::to_string(getpid()));
  std::vector<std::string> full = {self_path, "--measured-child", rss_file.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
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
  if (waitpid(pid, &status, 0) < 0) throw std::runtime_error("waitpid failed");
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream(rss_file) >> m.max_rss_kb;
  stdfs::remove(rss_file);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("failed: " + line + "(status " + std::to_string(status) + ")");
  }
  return m;
}

Measure sh(const std::string& script, const stdfs::path& cwd) { return run({"sh", "-c", script}, cwd); }

// The median time; the largest peak memory of all runs.
Measure median(std::vector<Measure> ms) {
  std::sort(ms.begin(), ms.end(), [](auto& x, auto& y) { return x.seconds < y.seconds; });
  Measure m = ms[ms.size() / 2];
  for (const auto& x : ms) m.max_rss_kb = std::max(m.max_rss_kb, x.max_rss_kb);
  return m;
}

void write_file(const stdfs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const stdfs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

double mb(long kb) { return kb / 1024.0; }

struct Settings {
  std::string binary;
  int repeat = 3;
  double scale = 1.0;
  bool keep = false;  // leave every scenario's files behind, synchronised
};

int scaled(const Settings& s, int n) { return std::max(1, static_cast<int>(n * s.scale)); }

// --- Directory pairs --------------------------------------------------------

struct DirScenario {
  std::string name;
  int collections;
  int per;
};

struct DirResult {
  Measure first, cp, noop, walk, changed;
};

std::string collection_name(const DirScenario& s, int c) {
  return s.collections == 1 ? std::string("cal") : std::string("c").append(std::to_string(c));
}

const char* const DIR_CONFIG =
    "[general]\nstatus_path = \"status\"\n\n"
    "[storage side_a]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
    "[storage side_b]\ntype = \"filesystem\"\npath = \"b\"\nfileext = \".ics\"\n\n"
    "[pair bench]\na = \"side_a\"\nb = \"side_b\"\ncollections = [\"from a\"]\n";

void generate(const DirScenario& s, const stdfs::path& dir) {
  stdfs::remove_all(dir);
  for (int c = 0; c < s.collections; ++c) {
    stdfs::path col = dir / "a" / collection_name(s, c);
    stdfs::create_directories(col);
    for (int i = 0; i < s.per; ++i) {
      int n = c * s.per + i;
      write_file(col / ("event-" + std::to_string(n) + ".ics"), kithsail::bench::make_event_item(n));
    }
  }
  write_file(dir / "config", DIR_CONFIG);
}

// Side b and the status emptied, then discovery (which creates side b's
// collections), so the next sync is a first sync again. What was there is
// moved aside, not deleted, until the scenario ends: on ext4 without a
// journal, inodes freed in the last minute are skipped one by one when new
// files are made, so deleting 20,000 files just before a run would slow
// whichever of the measured programs comes first.
void reset(const stdfs::path& dir, const Settings& set) {
  static int round = 0;
  const stdfs::path aside = dir / "aside" / std::to_string(++round);
  stdfs::create_directories(aside);
  for (const char* name : {"b", "status", "copy"})
    if (stdfs::exists(dir / name)) stdfs::rename(dir / name, aside / name);
  stdfs::create_directories(dir / "b");
  run({set.binary, "-c", "config", "discover"}, dir);  // answers its questions with yes
}

// Rewrites every hundredth event of side a with a changed summary: 1% of
// the events, however they are spread over collections (of 200 x 50, one
// event in every other collection).
void change_one_percent(const DirScenario& s, const stdfs::path& dir, int round) {
  for (int c = 0; c < s.collections; ++c)
    for (int i = 0; i < s.per; ++i) {
      int n = c * s.per + i;
      if (n % 100 != 0) continue;
      std::string item = kithsail::bench::make_event_item(n);
      size_t pos = item.find("SUMMARY:");
      item.insert(pos + 8, "Changed " + std::to_string(round) + " ");
      write_file(dir / "a" / collection_name(s, c) / ("event-" + std::to_string(n) + ".ics"), item);
    }
}

DirResult measure_dir(const DirScenario& s, const stdfs::path& dir, const Settings& set) {
  generate(s, dir);
  std::vector<Measure> first, cp, noop, walk, changed;
  const std::vector<std::string> sync = {set.binary, "-c", "config", "sync"};
  for (int r = 0; r < set.repeat; ++r) {
    reset(dir, set);
    sh("sync", dir);  // the generated files are not the first sync's business
    first.push_back(run(sync, dir));
    cp.push_back(sh("cp -r a copy && sync -f copy", dir));
    noop.push_back(run(sync, dir));
    walk.push_back(run({"find", "a", "b", "-type", "f", "-printf", "%s %T@\n"}, dir));
    change_one_percent(s, dir, r);
    changed.push_back(run(sync, dir));
  }
  stdfs::remove_all(dir / "aside");
  if (!set.keep) stdfs::remove_all(dir);
  return {median(first), median(cp), median(noop), median(walk), median(changed)};
}

void report_dir(const DirScenario& s, const DirResult& r) {
  std::printf("\n%s (%d collection%s x %d events)\n", s.name.c_str(), s.collections,
              s.collections == 1 ? "" : "s", s.per);
  std::printf("  %-24s %8.3f s  peak %6.1f MB\n", "first sync", r.first.seconds,
              mb(r.first.max_rss_kb));
  std::printf("  %-24s %8.3f s  -> first / (cp -r + sync -f) = %.2fx (target <= 1.5)\n",
              "cp -r + sync -f", r.cp.seconds, r.first.seconds / r.cp.seconds);
  std::printf("  %-24s %8.3f s  peak %6.1f MB\n", "no-op sync", r.noop.seconds,
              mb(r.noop.max_rss_kb));
  std::printf("  %-24s %8.3f s  -> no-op / walk = %.2fx (target <= 2)\n", "stat walk",
              r.walk.seconds, r.noop.seconds / r.walk.seconds);
  std::printf("  %-24s %8.3f s  -> 1%% changed / walk = %.2fx (target <= 2.5)\n",
              "1% changed sync", r.changed.seconds, r.changed.seconds / r.walk.seconds);
}

// --- Single-file pairs ------------------------------------------------------

const char* const SINGLE_CONFIG =
    "[general]\nstatus_path = \"status\"\n\n"
    "[storage side_a]\ntype = \"singlefile\"\npath = \"a/%s.ics\"\n\n"
    "[storage side_b]\ntype = \"singlefile\"\npath = \"b/%s.ics\"\n\n"
    "[pair bench]\na = \"side_a\"\nb = \"side_b\"\ncollections = [\"from a\"]\n";

struct FileId {
  ino_t inode = 0;
  struct timespec mtime {};
  bool operator==(const FileId& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileId file_id(const stdfs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return {st.st_ino, st.st_mtim};
}

// Reads both files once and splits and hashes their items, in this
// process: the least any sync of the pair must do to compare the files.
Measure parse_once(const std::vector<stdfs::path>& files) {
  auto start = std::chrono::steady_clock::now();
  std::size_t sink = 0;
  for (const stdfs::path& file : files) {
    std::string text = read_file(file);
    for (std::string& item : kithsail::split_collection(text))
      sink += kithsail::Item(std::move(item)).hash().size();
  }
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sink == 1) std::printf(" ");  // keeps the work from being optimised away
  return m;
}

struct SingleResult {
  int events;
  long bytes;
  Measure first, noop, hash, parse, changed;
  bool noop_wrote = false;     // a no-op moved an inode or mtime
  int changed_rewrites = 0;    // files rewritten by the one-event change
};

SingleResult measure_single(int events, const stdfs::path& dir, const Settings& set) {
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "a");
  stdfs::create_directories(dir / "b");
  const std::string calendar = kithsail::bench::make_calendar(events);
  write_file(dir / "a" / "cal.ics", calendar);
  write_file(dir / "config", SINGLE_CONFIG);
  const std::vector<std::string> sync = {set.binary, "-c", "config", "sync"};
  const stdfs::path fa = dir / "a" / "cal.ics", fb = dir / "b" / "cal.ics";

  SingleResult out{events, static_cast<long>(calendar.size()), {}, {}, {}, {}, {}};
  std::vector<Measure> first, noop, hash, parse, changed;
  for (int r = 0; r < set.repeat; ++r) {
    write_file(fa, calendar);
    write_file(fb, "");
    stdfs::remove_all(dir / "status");
    run({set.binary, "-c", "config", "discover"}, dir);
    first.push_back(run(sync, dir));

    const FileId a0 = file_id(fa), b0 = file_id(fb);
    noop.push_back(run(sync, dir));
    if (!(file_id(fa) == a0) || !(file_id(fb) == b0)) out.noop_wrote = true;
    hash.push_back(run({"sha256sum", "a/cal.ics", "b/cal.ics"}, dir));
    parse.push_back(parse_once({fa, fb}));

    // One event of side a changed by another program.
    std::string text = read_file(fa);
    size_t pos = text.find("SUMMARY:");
    text.insert(pos + 8, "Changed " + std::to_string(r) + " ");
    write_file(fa, text);
    const FileId a1 = file_id(fa), b1 = file_id(fb);
    changed.push_back(run(sync, dir));
    out.changed_rewrites = (file_id(fa) == a1 ? 0 : 1) + (file_id(fb) == b1 ? 0 : 1);
  }
  if (!set.keep) stdfs::remove_all(dir);
  out.first = median(first);
  out.noop = median(noop);
  out.hash = median(hash);
  out.parse = median(parse);
  out.changed = median(changed);
  return out;
}

void report_single(const SingleResult& r) {
  std::printf("\nsingle file pair (%d events, %.1f MB per file)\n", r.events, r.bytes / 1e6);
  std::printf("  %-24s %8.3f s  peak %6.1f MB\n", "first sync", r.first.seconds,
              mb(r.first.max_rss_kb));
  std::printf("  %-24s %8.3f s  peak %6.1f MB  %s\n", "no-op sync", r.noop.seconds,
              mb(r.noop.max_rss_kb), r.noop_wrote ? "REWROTE A FILE" : "wrote nothing");
  std::printf("  %-24s %8.3f s  -> no-op / sha256sum = %.2fx\n", "sha256sum of both files",
              r.hash.seconds, r.noop.seconds / r.hash.seconds);
  std::printf("  %-24s %8.3f s  -> no-op / read+hash = %.2fx (target <= 2)\n",
              "read, split, hash once", r.parse.seconds, r.noop.seconds / r.parse.seconds);
  std::printf("  %-24s %8.3f s  peak %6.1f MB  files rewritten: %d (expected 1)\n",
              "one event changed", r.changed.seconds, mb(r.changed.max_rss_kb),
              r.changed_rewrites);
}

// --- Discovery of a big single file ------------------------------------------

Measure measure_discover(int events, const stdfs::path& dir, const Settings& set) {
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "a");
  stdfs::create_directories(dir / "b");
  write_file(dir / "a" / "cal.ics", kithsail::bench::make_calendar(events));
  write_file(dir / "b" / "cal.ics", "");
  write_file(dir / "config", SINGLE_CONFIG);
  std::vector<Measure> ms;
  for (int r = 0; r < set.repeat; ++r) {
    stdfs::remove_all(dir / "status");
    ms.push_back(run({set.binary, "-c", "config", "discover"}, dir));
  }
  stdfs::remove_all(dir);
  return median(ms);
}

std::set<std::string> split_cases(const std::string& list) {
  std::set<std::string> out;
  std::stringstream s(list);
  for (std::string item; std::getline(s, item, ',');)
    if (!item.empty()) out.insert(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--measured-child") return measured_child(argc, argv);
  self_path = stdfs::read_symlink("/proc/self/exe").string();
  Settings set;
  set.binary =
      (stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kithsail").string();
  std::string dir_arg, cases_arg = "dir10k,dir100k,dir200x50,single,discover";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--repeat") set.repeat = std::stoi(value);
    else if (opt == "--binary") set.binary = value;
    else if (opt == "--dir") dir_arg = value;
    else if (opt == "--cases") cases_arg = value;
    else if (opt == "--scale") set.scale = std::stod(value);
    else if (opt == "--keep") set.keep = value == "1";
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  const std::set<std::string> cases = split_cases(cases_arg);
  stdfs::path dir = dir_arg.empty() ? stdfs::temp_directory_path() /
                                       ("kithsail-cli-bench." + std::to_string(getpid()))
                                 : stdfs::path(dir_arg);
  try {
    std::printf("kithsail: %s\nwork directory: %s, medians of %d runs\n", set.binary.c_str(),
                dir.c_str(), set.repeat);
    std::fflush(stdout);
    DirScenario ten{"10k directory", 1, scaled(set, 10000)};
    DirScenario hundred{"100k directory", 1, scaled(set, 100000)};
    DirScenario many{"200 x 50 directories", 200, scaled(set, 50)};
    std::optional<DirResult> r10, r100, rmany;
    if (cases.count("dir10k") || cases.count("dir100k") || cases.count("dir200x50")) {
      r10 = measure_dir(ten, dir / "ten", set);
      report_dir(ten, *r10);
      std::fflush(stdout);
    }
    if (cases.count("dir100k")) {
      r100 = measure_dir(hundred, dir / "hundred", set);
      report_dir(hundred, *r100);
      double per_item = (r100->noop.seconds / hundred.per) / (r10->noop.seconds / ten.per);
      double walk_per_item = (r100->walk.seconds / hundred.per) / (r10->walk.seconds / ten.per);
      std::printf("  no-op per item, 100k vs 10k: %.2fx (the walk: %.2fx; target <= 1.2)\n",
                  per_item, walk_per_item);
      std::printf("  peak memory of the first sync: %.1f MB at 10k (target <= 50), %.1f MB at "
                  "100k (target <= 100)\n",
                  mb(r10->first.max_rss_kb), mb(r100->first.max_rss_kb));
      std::fflush(stdout);
    }
    if (cases.count("dir200x50")) {
      rmany = measure_dir(many, dir / "many", set);
      report_dir(many, *rmany);
      std::printf("  200 x 50 vs 1 x 10,000: first sync %.2fx, no-op %.2fx, 1%% changed %.2fx "
                  "(target <= 1.2)\n",
                  rmany->first.seconds / r10->first.seconds, rmany->noop.seconds / r10->noop.seconds,
                  rmany->changed.seconds / r10->changed.seconds);
      std::fflush(stdout);
    }
    if (cases.count("single")) {
      for (int n : {1000, 20000, 50000}) {
        report_single(
            measure_single(scaled(set, n), dir / ("single" + std::to_string(n)), set));
        std::fflush(stdout);
      }
    }
    if (cases.count("discover")) {
      int n = scaled(set, 50000);
      Measure d = measure_discover(n, dir / "discover", set);
      std::printf("\ndiscover of a %d-event single file: %.3f s, peak %.1f MB (target <= 30)\n", n,
                  d.seconds, mb(d.max_rss_kb));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cli_bench: %s\n", e.what());
    if (dir_arg.empty()) stdfs::remove_all(dir);
    return 1;
  }
  if (dir_arg.empty() && !set.keep) stdfs::remove_all(dir);
  return 0;
}
