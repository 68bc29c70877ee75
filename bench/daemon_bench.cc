// The long-running sync mode against Radicale on loopback, each figure next
// to a baseline measured in the same run against the same server:
//
// (latency) a local edit reaching the server: write the file, then GET it
//     with curl until the new text is there, --edits times; against the same
//     edit carried by one `kithsail sync` run (the timer's way, without the
//     timer's wait). Median and 95th percentile.
// (remote) a server edit (curl PUT) reaching the directory with --interval
//     5: the worst of --remote-edits edits, against interval + 1 s.
// (idle) --collections calendars, --interval 10, --idle seconds of nothing
//     happening: the daemon's CPU time as a share of wall time, the requests
//     the server received against collections x polls, and the bytes of
//     one poll's answer (the REPORT from the stored token, asked again by
//     curl) against the Depth 1 PROPFIND a full listing would take.
// (soak) --soak edit cycles alternating sides: resident memory and open
//     descriptors of the daemon before and after, items on both sides.
// (check) `kithsail check` of 3 pairs: requests the server received.
//
//   daemon_bench [--cases LIST] [--edits N] [--remote-edits N]
//                [--collections N] [--idle SECONDS] [--soak N]
//
// --cases: comma-separated subset of latency, remote, idle, soak, check.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kithsail::testing::Radicale;
using kithsail::testing::TempDir;

// Defaults for every case; main overwrites them from the command line and hands the same object to
// each case.
struct Settings {
  std::set<std::string> cases = {"latency", "remote", "idle", "soak", "check"};
  int edits = 100;
  int remote_edits = 5;
  int collections = 20;
  int idle_seconds = 120;
  // The final count of 50 items per side needs 20 + soak >= 50, because cycles reuse 50 uids and
  // the warm-up supplies the first 20.
  int soak = 1000;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy and picks one sample without interpolating. For 100 values, p = 0.95 gives
// index 95 and p = 0.5 index 50; for 10 values, 0.5 gives index 5, the sixth smallest. The min
// keeps p = 1 on the last element. v must not be empty, as size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Writes under a temporary name in the same directory and renames it over the target, so a daemon
// watching or scanning the directory finds either the old text or the new under the final name,
// not a half-written event.
void write_file(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  stdfs::path tmp = path.parent_path() / (".tmp-" + path.filename().string());
  {
    // The inner block closes the stream, and so flushes it, before the rename; otherwise the
    // renamed file could still lack its text.
    std::ofstream f(tmp, std::ios::binary);
    f << text;
  }
  stdfs::rename(tmp, path);
}

// A file that cannot be opened reads as an empty string. The waits for a server edit rely on this,
// since they poll before the file first exists.
std::string read_file(const stdfs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Only uid and summary vary, so two edits of one uid differ in the summary alone, which is the
// text the cases search for. Both are inserted unescaped and must be plain words.
std::string event(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kithsail//bench//EN\r\nBEGIN:VEVENT\r\nUID:" +
         uid + "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:" + summary +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The credentials must match those Workspace writes into the config. An empty body sends no data
// at all; -X is always given because --data-binary would otherwise turn the request into a POST.
kithsail::testing::CurlResult curl(const std::string& method, const std::string& url,
                                   const std::string& body = "",
                                   std::vector<std::string> headers = {}) {
  std::vector<std::string> args = {"-u", "user:pw", "-X", method};
  for (auto& h : headers) args.insert(args.end(), {"-H", h});
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  args.push_back(url);
  return kithsail::testing::curl(args);
}

// A workspace with pairs between directories under "a" and calendars
// "c0".."c{n-1}" on the server, discovered.
struct Workspace {
  TempDir dir;
  // Held by reference, so the server must outlive the workspace; each case declares the server
  // first.
  const Radicale& server;

  Workspace(const Radicale& s, int collections, int pairs = 1) : server(s) {
    std::string config = "[general]\nstatus_path = \"status\"\n\n";
    for (int p = 0; p < pairs; ++p) {
      // Names carry the pair number, as all pairs share the directory "a": pair 0 with two
      // collections lists "p0c0", "p0c1", while pair 1 starts at "p1c0".
      std::string n = std::to_string(p), names;
      for (int i = 0; i < collections; ++i)
        names += (i ? ", \"" : "\"") + std::string("p") + n + "c" + std::to_string(i) + "\"";
      config += "[storage local" + n + "]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
                "[storage remote" + n + "]\ntype = \"caldav\"\nurl = \"" + server.user_url() +
                "\"\nusername = \"user\"\npassword = \"pw\"\n\n[pair bench" + n + "]\na = \"local" +
                n + "\"\nb = \"remote" + n + "\"\ncollections = [" + names + "]\n\n";
    }
    dir.write("config", config);
    // Runs last because it needs the config on disk; its requests reach the server before any case
    // takes its starting count.
    run({"discover"});
  }

  // url and file name the same item on the two sides, with the same base name, so a case can write
  // through one and look for the result through the other.
  std::string url(const std::string& collection, const std::string& uid) const {
    return server.url("/user/" + collection + "/" + uid + ".ics");
  }
  stdfs::path file(const std::string& collection, const std::string& uid) const {
    return dir / "a" / collection / (uid + ".ics");
  }

  // Runs one command to completion. The config, status and "a" paths are relative, so the working
  // directory must be the workspace. args must start with the subcommand, which is also used in
  // the error text.
  void run(std::vector<std::string> args) const {
    kithsail::testing::RunOptions options;
    options.args = {"-c", "config"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = dir.str();
    options.env = {{"HOME", dir.str()}, {"KITHSAIL_ALWAYS_YES", "1"}};
    auto r = kithsail::testing::run_kithsail(options);
    // A non-zero exit of check is accepted, since that case only counts the requests it caused.
    if (r.status != 0 && args[0] != "check")
      throw std::runtime_error("kithsail " + args[0] + " failed:\n" + r.err);
  }
};

// `kithsail daemon` in the background, ready once constructed.
class Daemon {
 public:
  // Forks the daemon with the pipe's write end as descriptor 3 and blocks until it reports on it,
  // so that start-up time stays out of the measurements.
  Daemon(const Workspace& w, std::vector<std::string> args) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"kithsail", "-c", "config", "daemon", "--ready-fd", "3"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string dir = w.dir.str();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int err = open("daemon.err", O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err, 2);
      dup2(ready[1], 3);
      setenv("HOME", dir.c_str(), 1);
      std::vector<char*> raw;
      // execv needs mutable pointers ended by a null one; argv owns the characters and is not
      // changed after this.
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(KITHSAIL_BINARY, raw.data());
      // Reached only if execv failed. _exit leaves without running the parent's exit handlers or
      // flushing its copied stdio buffers.
      _exit(127);
    }
    // The parent must drop its own write end: then a child that dies early gives end of file (n =
    // 0) below instead of a read that blocks forever.
    close(ready[1]);
    char buffer[16];
    ssize_t n = read(ready[0], buffer, sizeof buffer);
    close(ready[0]);
    if (n != 8) throw std::runtime_error("the daemon did not become ready");
  }
  // Waits after the signal, so the daemon is gone when the destructor returns. Cases declare the
  // daemon after the workspace and server, so it stops before either of those is torn down.
  ~Daemon() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

  // User and system CPU seconds so far.
  double cpu_seconds() const {
    std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    // The command name in field 2 may itself contain spaces or parentheses, so parsing starts
    // after the last ')'. Skipping ") " leaves the stream at field 3, where the loop's count
    // begins.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    // Fields 14 and 15 are in clock ticks: 150 + 50 ticks at 100 per second make 2.0 s.
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // Picks the number out of a line such as "VmRSS:   5120 kB": stol skips the blanks and stops
  // before the unit, giving 5120. Returns -1 if there is no such line.
  long rss_kib() const {
    std::istringstream in(read_file("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
  }
  // Counts the daemon's table from outside, so the descriptor this loop opens for the directory is
  // not included.
  long descriptors() const {
    long n = 0;
    for ([[maybe_unused]] auto& e : stdfs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
      ++n;
    return n;
  }

 private:
  // Stays -1 only if fork fails, and then the constructor throws, so the destructor does not run.
  // That matters because kill with pid -1 would signal every process this user may signal.
  pid_t pid_ = -1;
};

// Tests the condition before the first sleep and checks the limit only after a failed test, so the
// condition runs at least once and a slow one can overrun the limit. Measured latencies include up
// to one step plus one test of polling delay.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 10ms) {
  auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

void latency(const Settings& s) {
  Radicale server;
  Workspace w(server, 1);
  const std::string c = "p0c0";
  std::vector<double> daemon_s, oneshot_s;
  {
    // An interval of 3600 s is far beyond the 30 s limit per edit, so the time measured is not the
    // wait for the next timed poll.
    Daemon d(w, {"--interval", "3600"});
    for (int i = 0; i < s.edits; ++i) {
      // Each edit overwrites the same item, and the rising number ensures that the preceding
      // summary does not contain the new one: "edit10" cannot be found in "edit9".
      std::string summary = "edit" + std::to_string(i);
      auto start = Clock::now();
      write_file(w.file(c, "lat"), event("lat", summary));
      if (!wait_until([&] { return curl("GET", w.url(c, "lat")).body.find(summary) != std::string::npos; },
                      30s, 20ms))
        throw std::runtime_error("edit " + summary + " never reached the server");
      daemon_s.push_back(seconds_since(start));
    }
  }
  // The block above has ended the daemon, so only the one-shot sync can carry these edits. There
  // are a tenth as many, but at least 5: 100 edits give 10, 20 give 5.
  for (int i = 0; i < std::max(5, s.edits / 10); ++i) {
    std::string summary = "oneshot" + std::to_string(i);
    auto start = Clock::now();
    write_file(w.file(c, "lat"), event("lat", summary));
    // Returns once the sync has finished, so a single GET decides, with no waiting loop.
    w.run({"sync"});
    if (curl("GET", w.url(c, "lat")).body.find(summary) == std::string::npos)
      throw std::runtime_error("sync did not carry the edit");
    oneshot_s.push_back(seconds_since(start));
  }
  double med = percentile(daemon_s, 0.5), p95 = percentile(daemon_s, 0.95);
  double base = percentile(oneshot_s, 0.5);
  std::printf("latency local->server (%d edits): daemon median %.3f s, p95 %.3f s; "
              "one `kithsail sync` per edit median %.3f s (daemon/sync %.2fx)\n",
              s.edits, med, p95, base, med / base);
}

void remote(const Settings& s) {
  Radicale server;
  Workspace w(server, 1);
  const std::string c = "p0c0";
  Daemon d(w, {"--interval", "5"});
  double worst = 0;
  for (int i = 0; i < s.remote_edits; ++i) {
    std::string summary = "phone" + std::to_string(i);
    auto start = Clock::now();
    // The reply is not examined; a PUT that did not take effect shows up as the timeout below.
    // Each later PUT follows right after an arrival, hence soon after a poll, so it tends to wait
    // nearly the whole interval.
    curl("PUT", w.url(c, "rem"), event("rem", summary), {"Content-Type: text/calendar"});
    if (!wait_until([&] { return read_file(w.file(c, "rem")).find(summary) != std::string::npos; },
                    30s, 20ms))
      throw std::runtime_error("server edit never arrived");
    worst = std::max(worst, seconds_since(start));
  }
  std::printf("latency server->local, interval 5 s (%d edits): worst %.3f s against 6 s "
              "(%.2fx of interval + 1 s)\n",
              s.remote_edits, worst, worst / 6.0);
}

void idle(const Settings& s) {
  Radicale server;
  Workspace w(server, s.collections);
  Daemon d(w, {"--interval", "10"});
  // Lets work left over from start-up settle before the starting counts are taken.
  std::this_thread::sleep_for(1s);
  const int before = server.request_count();
  const double cpu0 = d.cpu_seconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(s.idle_seconds));
  const double wall = seconds_since(start), cpu = d.cpu_seconds() - cpu0;
  // Must be read before the curl calls below, which go to the same server and would be counted as
  // the daemon's.
  const int requests = server.request_count() - before;
  // Rounds down: 120 s make 12 polls, so 20 collections at one request each would give 240
  // requests and a ratio of 1.00x. Under 10 s it is 0, which the printout raises to 1 before
  // dividing.
  const int polls = static_cast<int>(wall / 10.0);
  // One poll's answer: the REPORT from the token the status holds, asked
  // again by curl; the full listing's for comparison.
  std::string token;
  {
    // An empty sync-token asks for an initial sync, whose answer carries the current token. The
    // token is thus fetched afresh from the server rather than read from the status directory.
    auto r = curl("REPORT", server.url("/user/p0c0/"),
                  "<sync-collection xmlns=\"DAV:\"><sync-token/><sync-level>1</sync-level><prop>"
                  "<getetag/></prop></sync-collection>",
                  {"Depth: 0", "Content-Type: application/xml"});
    // Finds the opening tag with or without a namespace prefix; 11 is the length of "sync-token>".
    // In "<sync-token>abc</sync-token>" a is 1 and b is 15, so the 3 characters from 12 are taken.
    size_t a = r.body.find("sync-token>"), b = r.body.find("</", a);
    token = r.body.substr(a + 11, b - a - 11);
  }
  auto poll = curl("REPORT", server.url("/user/p0c0/"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<sync-collection xmlns=\"DAV:\">\n"
                   "    <sync-token>" + token + "</sync-token>\n    <sync-level>1</sync-level>\n"
                   "    <prop>\n        <resourcetype/>\n        <getcontenttype/>\n"
                   "        <getetag/>\n    </prop>\n</sync-collection>\n",
                   {"Depth: 0", "Content-Type: application/xml"});
  // Asks for the same properties as the poll, so the two body sizes are comparable. This case puts
  // no events into p0c0, so the listing is that of an empty calendar.
  auto full = curl("PROPFIND", server.url("/user/p0c0/"),
                   "<propfind xmlns=\"DAV:\"><prop><resourcetype/><getcontenttype/><getetag/>"
                   "</prop></propfind>",
                   {"Depth: 1", "Content-Type: application/xml"});
  std::printf("idle %d collections, interval 10 s, %.0f s: CPU %.3f s = %.4f%% of wall; "
              "requests %d for %d collections x ~%d polls (%.2fx); one unchanged poll's answer "
              "body %zu bytes (full listing %zu bytes, %.2fx)\n",
              s.collections, wall, cpu, 100.0 * cpu / wall, requests, s.collections, polls,
              static_cast<double>(requests) / (s.collections * std::max(polls, 1)),
              poll.body.size(), full.body.size(),
              static_cast<double>(poll.body.size()) / std::max<size_t>(full.body.size(), 1));
}

void soak(const Settings& s) {
  Radicale server;
  Workspace w(server, 1);
  const std::string c = "p0c0";
  Daemon d(w, {"--interval", "1", "--debounce", "0.1"});
  // Warm up: a few cycles before the first measurement.
  auto cycle = [&](int i) {
    // As 50 is even, a uid keeps its side for the whole run: cycle 52 edits soak2 locally, cycle
    // 53 edits soak3 on the server. Each cycle waits for its edit to arrive, so edits never
    // overlap.
    std::string uid = "soak" + std::to_string(i % 50), summary = "cycle" + std::to_string(i);
    if (i % 2 == 0) {
      write_file(w.file(c, uid), event(uid, summary));
      if (!wait_until([&] { return curl("GET", w.url(c, uid)).body.find(summary) != std::string::npos; },
                      30s, 20ms))
        throw std::runtime_error("local edit lost: " + summary);
    } else {
      curl("PUT", w.url(c, uid), event(uid, summary), {"Content-Type: text/calendar"});
      if (!wait_until([&] { return read_file(w.file(c, uid)).find(summary) != std::string::npos; },
                      30s, 20ms))
        throw std::runtime_error("server edit lost: " + summary);
    }
  };
  for (int i = 0; i < 20; ++i) cycle(i);
  const long rss0 = d.rss_kib(), fds0 = d.descriptors();
  // Continues the numbering from the warm-up, so the sides keep alternating and no summary
  // repeats.
  for (int i = 20; i < 20 + s.soak; ++i) cycle(i);
  // Twice the polling interval, so that work after the last edit can finish before the second
  // reading.
  std::this_thread::sleep_for(2s);
  const long rss1 = d.rss_kib(), fds1 = d.descriptors();
  size_t local = 0;
  // Counts every directory entry, so a leftover temporary file would raise the number above 50.
  for ([[maybe_unused]] auto& e : stdfs::directory_iterator(w.dir / "a" / c)) ++local;
  auto listing = curl("PROPFIND", server.url("/user/" + c + "/"),
                      "<propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                      {"Depth: 1", "Content-Type: application/xml"});
  size_t remote = 0;
  // Matches the end of each item's href just before its closing tag; the calendar's own href ends
  // in "/" and is not counted.
  for (size_t pos = listing.body.find(".ics<"); pos != std::string::npos;
       pos = listing.body.find(".ics<", pos + 1))
    ++remote;
  std::printf("soak %d cycles: resident %ld -> %ld KiB (%+ld KiB, %.3fx), descriptors %ld -> %ld, "
              "items local %zu server %zu (expected 50 each)\n",
              s.soak, rss0, rss1, rss1 - rss0, static_cast<double>(rss1) / rss0, fds0, fds1,
              local, remote);
}

void check(const Settings&) {
  Radicale server;
  Workspace w(server, 1, 3);
  // Taken after the workspace is built, so the requests of its discover run are left out. Three
  // requests for the three storages would print 1.00x.
  const int before = server.request_count();
  w.run({"check"});
  std::printf("check of 3 pairs (3 remote storages): %d requests (%.2fx one per storage)\n",
              server.request_count() - before, (server.request_count() - before) / 3.0);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--cases") {
      // The given list replaces the defaults instead of adding to them; a name that matches no
      // case below selects nothing.
      s.cases.clear();
      std::stringstream in(val);
      for (std::string c; std::getline(in, c, ',');) s.cases.insert(c);
    } else if (opt == "--edits") {
      s.edits = std::stoi(val);
    } else if (opt == "--remote-edits") {
      s.remote_edits = std::stoi(val);
    } else if (opt == "--collections") {
      s.collections = std::stoi(val);
    } else if (opt == "--idle") {
      s.idle_seconds = std::stoi(val);
    } else if (opt == "--soak") {
      s.soak = std::stoi(val);
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  // The cases run in this fixed order, whatever the order in --cases, and each builds its own
  // server and workspace, so any subset works alone. The first exception skips the remaining cases
  // and gives exit status 1.
  try {
    if (s.cases.count("latency")) latency(s);
    if (s.cases.count("remote")) remote(s);
    if (s.cases.count("idle")) idle(s);
    if (s.cases.count("soak")) soak(s);
    if (s.cases.count("check")) check(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
