// Syncs of local storages on a disk that fails: every file-system call of a
// first sync and of a changing sync is failed in turn, with each of ENOSPC,
// EIO, EACCES and EROFS. Whatever call fails, the run reports an error that
// names a path, leaves no temporary file, loses and duplicates no item,
// never records in the status an item that is not on disk as recorded, and
// a rerun on a sound disk converges to what a run without faults gives.
// Also: the power-cut barrier runs once per file system, before the status
// commits, and not at all when nothing was written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "async/loop.h"
#include "item/vobject.h"
#include "storage/local/filesystem.h"
#include "storage/local/singlefile.h"
#include "support/faulty_fs.h"
#include "sync/status.h"
#include "sync/sync.h"
#include "util/fs_ops.h"
#include "util/log.h"
#include "util/file_etag.h"

namespace kithsail {
namespace {

namespace stdfs = std::filesystem;
using testing::FaultyFs;
using testing::FsCall;

std::string event(int uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" +
         std::to_string(uid) + "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:" + summary +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A temporary directory in memory where the system has one (so that
// SQLite's own syncs do not wait for a disk), else in the usual place.
class Scratch {
 public:
  Scratch() {
    std::error_code ec;
    stdfs::path base = stdfs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                           ? stdfs::path("/dev/shm")
                           : stdfs::temp_directory_path();
    std::string tmpl = (base / "kithsail-faults.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  stdfs::path path_;
};

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file under a new inode, so that its etag changes even within
// one tick of the file system's clock.
void put_file(const stdfs::path& p, const std::string& content) {
  stdfs::path tmp = p.string() + ".new";
  std::ofstream(tmp, std::ios::binary) << content;
  stdfs::rename(tmp, p);
}

// ident -> raw text as written by the test, or content hash as read back
using Items = std::map<std::string, std::string>;

// One side of the pair: a directory of files, or one single file.
struct Place {
  bool single;
  stdfs::path dir;

  stdfs::path file() const { return dir / "cal.ics"; }

  // The storage of this side, making its calls through `files`.
  std::unique_ptr<Storage> open(fs::FileOps& files) const {
    if (single)
      return std::make_unique<SingleFileStorage>(Args{{"path", file().string()}}, Env(files));
    return std::make_unique<FilesystemStorage>(
        Args{{"path", dir.string()}, {"fileext", ".ics"}}, Env(files));
  }

  void create() const {
    stdfs::create_directories(dir);
    if (single) std::ofstream(file()).flush();
  }

  void set(const Items& items) const {
    if (single) {
      std::vector<Item> list;
      for (const auto& [ident, raw] : items) list.emplace_back(raw);
      put_file(file(), join_collection(list));
      return;
    }
    for (const auto& entry : stdfs::directory_iterator(dir)) stdfs::remove(entry.path());
    for (const auto& [ident, raw] : items) put_file(dir / (ident + ".ics"), raw);
  }

  // The items on this side, ident -> content hash; `problems` receives
  // every stray file (a name that is no item's) and every ident held twice.
  Items read(std::vector<std::string>& problems) const {
    Items out;
    static const std::regex item_name("[A-Za-z0-9_.+-]+\\.ics");
    std::vector<std::string> texts;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (single ? name != "cal.ics" : !std::regex_match(name, item_name)) {
        problems.push_back("stray file " + entry.path().string());
        continue;
      }
      if (single) {
        for (auto& t : split_collection(read_file(entry.path()))) texts.push_back(std::move(t));
      } else {
        texts.push_back(read_file(entry.path()));
      }
    }
    for (auto& t : texts) {
      Item item(t);
      if (!out.emplace(item.ident(), item.hash()).second)
        problems.push_back("ident " + item.ident() + " twice in " + dir.string());
    }
    return out;
  }

  // Whether the item recorded with `meta` is on this side as recorded.
  bool holds(const ItemMetadata& meta) const {
    if (!meta.href || !meta.etag) return false;
    if (single) {
      for (const auto& t : split_collection(read_file(file()))) {
        Item item(t);
        if (item.ident() == *meta.href) return item.hash() == *meta.etag;
      }
      return false;
    }
    try {
      return get_etag_from_file(kithsail::fs::system_ops(), dir / *meta.href) == *meta.etag;
    } catch (const SystemError&) {
      return false;
    }
  }
};

struct Pair {
  Place a, b;
  stdfs::path status_dir;
  stdfs::path status_path() const { return status_dir / "pair.items"; }
};

Pair make_pair(const stdfs::path& root, bool single_b) {
  Pair p{{false, root / "a"}, {single_b, root / "b"}, root / "status"};
  p.a.create();
  p.b.create();
  stdfs::create_directories(p.status_dir);
  return p;
}

// What one run reported: the failure that ended it and the item failures.
struct Outcome {
  std::vector<std::string> errors;
};

// One sync, as a job runs it: storages and status opened afresh, every
// file-system call of both made through `files`, item failures collected,
// conflicts won by side a.
Outcome run_sync(const Pair& p, fs::FileOps& files) {
  Outcome out;
  try {
    auto a = p.a.open(files);
    auto b = p.b.open(files);
    SqliteStatus status(p.status_path().string(), DEFAULT_BUSY_TIMEOUT, nullptr, files);
    async::EventLoop loop;
    loop.run(sync(*a, *b, status, std::string("a wins"), false,
                  [&](std::exception_ptr e) {
                    try {
                      std::rethrow_exception(e);
                    } catch (const std::exception& x) {
                      out.errors.push_back(x.what());
                    }
                  }));
  } catch (const std::exception& e) {
    out.errors.push_back(e.what());
  }
  return out;
}

using StatusRows = std::map<std::string, std::pair<ItemMetadata, ItemMetadata>>;

StatusRows status_rows(const Pair& p) {
  StatusRows out;
  if (!stdfs::exists(p.status_path())) return out;
  SqliteStatus status(p.status_path().string());
  for (const std::string& ident : status.items().iter_old())
    out[ident] = {status.items().get(Side::a, ident).value_or(ItemMetadata{}),
                  status.items().get(Side::b, ident).value_or(ItemMetadata{})};
  return out;
}

// Status rows, other than those kept unchanged from `earlier`, whose item is
// not on disk as recorded.
std::vector<std::string> unrecorded(const Pair& p, const StatusRows& earlier = {}) {
  std::vector<std::string> out;
  for (const auto& [ident, row] : status_rows(p)) {
    auto old = earlier.find(ident);
    if (old != earlier.end() && old->second == row) continue;
    if (!p.a.holds(row.first)) out.push_back("side a lacks recorded " + ident);
    if (!p.b.holds(row.second)) out.push_back("side b lacks recorded " + ident);
  }
  return out;
}

// --- Scenarios -------------------------------------------------------------

struct Scenario {
  const char* name;
  bool single_b;
  bool changing;
};

Items numbered(int from, int to, const std::string& summary) {
  Items out;
  for (int i = from; i <= to; ++i) out[std::to_string(i)] = event(i, summary);
  return out;
}

// Puts the pair in the state just before the sync under test: ten items
// split between the sides, and for a changing sync a first sync followed by
// changes, deletions and additions on both sides and one conflict (its
// first sync making its calls through `files`).
void prepare(const Scenario& s, const Pair& p, fs::FileOps& files) {
  p.a.set(numbered(1, 6, "first"));
  p.b.set(numbered(7, 10, "first"));
  if (!s.changing) return;
  Outcome first = run_sync(p, files);
  ASSERT_TRUE(first.errors.empty()) << first.errors.front();
  Items a = numbered(1, 10, "first"), b = a;
  a["1"] = event(1, "changed on a");
  a.erase("2");
  a["11"] = event(11, "new on a");
  b["3"] = event(3, "changed on b");
  b.erase("4");
  b["12"] = event(12, "new on b");
  a["5"] = event(5, "conflict a");
  b["5"] = event(5, "conflict b");
  p.a.set(a);
  p.b.set(b);
}

std::string describe(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

class FaultInjection : public ::testing::TestWithParam<Scenario> {
 protected:
  FaultInjection() { log::set_threshold(spdlog::level::critical); }
};

TEST_P(FaultInjection, EveryFailingCallLeavesSoundStateAndRerunConverges) {
  const Scenario& s = GetParam();
  // Durability is not what is tested here: no run waits for the disk.
  FaultyFs no_flush;
  no_flush.flush_to_disk(false);

  // What a run on a sound disk gives.
  Items expected;
  std::set<std::string> known;  // "{ident} {hash}" of every version before the sync
  {
    Scratch root;
    Pair p = make_pair(root.path(), s.single_b);
    prepare(s, p, no_flush);
    std::vector<std::string> problems;
    for (const auto& side : {p.a, p.b})
      for (const auto& [ident, hash] : side.read(problems)) known.insert(ident + " " + hash);
    Outcome clean = run_sync(p, no_flush);
    ASSERT_TRUE(clean.errors.empty()) << describe(clean.errors);
    expected = p.a.read(problems);
    ASSERT_EQ(p.b.read(problems), expected);
    ASSERT_TRUE(problems.empty()) << describe(problems);
  }

  int tried = 0, lost = 0, duplicated = 0;
  std::set<std::string> absorbed;  // kinds of calls whose failure cost nothing
  // Every call index meets every errno; under AddressSanitizer, which makes
  // each run several times slower, the errnos take turns instead (no code
  // path tells them apart).
  const std::vector<int> errors = {ENOSPC, EIO, EACCES, EROFS};
#if defined(__SANITIZE_ADDRESS__)
  const size_t rounds = 1;
#else
  const size_t rounds = errors.size();
#endif
  for (size_t round = 0; round < rounds; ++round) {
    for (int n = 1;; ++n) {
      const int error = errors[(round + static_cast<size_t>(n)) % errors.size()];
      ASSERT_LT(n, 5000) << "the sync never got past the faults";
      Scratch root;
      Pair p = make_pair(root.path(), s.single_b);
      prepare(s, p, no_flush);
      const StatusRows earlier = status_rows(p);
      FaultyFs faulty(FsCall::any, n, error);
      faulty.flush_to_disk(false);
      Outcome faulted = run_sync(p, faulty);
      if (!faulty.fired()) {
        EXPECT_TRUE(faulted.errors.empty()) << describe(faulted.errors);
        break;
      }
      ++tried;
      SCOPED_TRACE(std::string(std::strerror(error)) + " at call " + std::to_string(n) + ": " +
                   faulty.failed_call());

      std::vector<std::string> problems;
      Items a = p.a.read(problems), b = p.b.read(problems);
      for (const auto& side : {&a, &b})
        for (const auto& [ident, hash] : *side)
          if (!known.count(ident + " " + hash))
            problems.push_back("half-written or unknown " + ident);
      for (const auto& [ident, hash] : expected)
        if (!a.count(ident) && !b.count(ident)) {
          problems.push_back("lost " + ident);
          ++lost;
        }
      for (const auto& line : problems) duplicated += line.find(" twice ") != std::string::npos;
      for (const auto& entry : stdfs::directory_iterator(p.status_dir))
        if (entry.path() != p.status_path())
          problems.push_back("stray file " + entry.path().string());
      for (auto& line : unrecorded(p, earlier)) problems.push_back(std::move(line));
      EXPECT_TRUE(problems.empty()) << describe(problems);

      if (faulted.errors.empty()) {
        // A fault the run could absorb must have cost nothing.
        const std::string& call = faulty.failed_call();
        absorbed.insert(call.substr(0, call.find(' ')));
        EXPECT_EQ(a, expected);
        EXPECT_EQ(b, expected);
      } else {
        bool named = false;
        for (const auto& e : faulted.errors) named = named || e.find(root.str()) != std::string::npos;
        EXPECT_TRUE(named) << "no message names a path:" << describe(faulted.errors);
      }

      Outcome rerun = run_sync(p, no_flush);
      EXPECT_TRUE(rerun.errors.empty()) << describe(rerun.errors);
      problems.clear();
      EXPECT_EQ(p.a.read(problems), expected);
      EXPECT_EQ(p.b.read(problems), expected);
      EXPECT_TRUE(unrecorded(p).empty()) << describe(unrecorded(p));
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::string kinds;
  for (const auto& k : absorbed) kinds += " " + k;
  std::printf("%s: %d faults injected (calls x errnos), %d items lost, %d duplicated; "
              "failures absorbed without cost:%s\n",
              s.name, tried, lost, duplicated, kinds.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Syncs, FaultInjection,
    ::testing::Values(Scenario{"first_dir_dir", false, false},
                      Scenario{"first_dir_single", true, false},
                      Scenario{"changing_dir_dir", false, true},
                      Scenario{"changing_dir_single", true, true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// --- The power-cut barrier -------------------------------------------------

// The position of the first recorded call that begins with `prefix`, or -1.
int position(const std::vector<std::string>& calls, const std::string& prefix, bool last = false) {
  int found = -1;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].rfind(prefix, 0) == 0) {
      found = static_cast<int>(i);
      if (!last) break;
    }
  return found;
}

TEST(PowerCutBarrier, OneSyncfsPerFileSystemAfterTheWritesAndBeforeTheCommit) {
  Scratch root;
  Pair p = make_pair(root.path(), false);
  p.a.set(numbered(1, 5, "x"));
  p.b.set(numbered(6, 8, "x"));
  fs::barrier(fs::system_ops());  // forget what the preparation wrote

  FaultyFs recorder;
  {
    Outcome out = run_sync(p, recorder);
    ASSERT_TRUE(out.errors.empty()) << describe(out.errors);
  }
  const auto& calls = recorder.calls();
  int syncs = 0;
  for (const auto& c : calls) syncs += c.rfind("syncfs ", 0) == 0;
  EXPECT_EQ(syncs, 1) << describe(calls);  // both sides are on one file system
  // After the last item file was put in place (linked, or renamed where
  // unnamed files cannot be made) and the last status file.
  EXPECT_GT(position(calls, "syncfs "), position(calls, "link ", /*last=*/true));
  EXPECT_GT(position(calls, "syncfs "), position(calls, "rename ", /*last=*/true));

  // Nothing to do: nothing written, no barrier.
  FaultyFs idle;
  {
    Outcome out = run_sync(p, idle);
    ASSERT_TRUE(out.errors.empty()) << describe(out.errors);
  }
  EXPECT_EQ(position(idle.calls(), "syncfs "), -1) << describe(idle.calls());
}

TEST(PowerCutBarrier, AFailedBarrierCommitsNothing) {
  Scratch root;
  Pair p = make_pair(root.path(), false);
  p.a.set(numbered(1, 3, "x"));
  FaultyFs failing(FsCall::sync, 1, EIO);  // the barrier, which the new status file waits for too
  {
    Outcome out = run_sync(p, failing);
    ASSERT_TRUE(failing.fired());
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_NE(out.errors[0].find("durable"), std::string::npos) << out.errors[0];
  }
  int failed = position(failing.calls(), "syncfs ");
  ASSERT_GE(failed, 0);
  EXPECT_NE(failing.calls()[failed].find("FAILED"), std::string::npos) << describe(failing.calls());
  SqliteStatus status(p.status_path().string());
  EXPECT_TRUE(status.items().iter_old().empty());
}

}  // namespace
}  // namespace kithsail
