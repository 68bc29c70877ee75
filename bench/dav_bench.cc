// Speed of kithsail against a real CalDAV server (Radicale on loopback),
// each figure next to the plain requests that do the least the same job can
// take, sent by `curl` in the same run against the same server (so that
// ratios, not seconds, are compared across machines):
//
// (a) item sync through the kithsail binary, between a directory storage
//     and the server, for one calendar of 1,000 events and for 20 calendars
//     of 100 events:
//     - the first sync (every event uploaded) against the same PUTs sent
//       one after another by one curl process;
//     - a sync with nothing to do against the same Depth 1 PROPFINDs sent by
//       one curl process (in parallel, at most 16 at once, where several);
//     - a sync after 1% of the events changed locally against those
//       PROPFINDs plus the changed PUTs, one after another;
//     with the number of requests the server received for each sync.
// (b) `kithsail discover` of a pair whose server side has 20 calendars,
//     against one curl PROPFIND of the home set; and 200 concurrent GETs
//     through kithsail's connection pool (16 connections per host) against
//     curl --parallel --parallel-max 16 of the same 200 GETs.
// (c) incremental listing: a sync with nothing to do of one calendar of
//     10,000 events, listed with one sync-collection REPORT from the token
//     of the last sync, against the same sync listed in full with one Depth
//     1 PROPFIND (KITHSAIL_DAV_FULL_LISTING=1), in the same run against the
//     same server: requests, bytes received and seconds. The bytes are
//     those of the answer to the one request each sync sends, asked again
//     by curl with the same body (the REPORT with the token the status
//     holds). Target: the REPORT's answer under 1/20 of the PROPFIND's.
//     Then, for a server without the report (a proxy makes Radicale refuse
//     it), the sync that reads the collection's state before its listing
//     against the full listing alone, through the same proxy.
//
// (d) latency: the item sync of one calendar between a directory and a
//     server behind a proxy that adds a network round trip (20 ms and
//     100 ms; a new connection costs one more), against Radicale (which
//     closes every connection) and Xandikos (which keeps them): the first
//     upload, a sync after 1% of the events changed, and a sync with
//     nothing to do, each against curl sending the same requests through
//     the same proxy with --parallel --parallel-max 16, and with
//     --parallel-immediate (all 16 connections opened at once). Target: the
//     first upload within 1.3x of the better curl baseline.
//
// Every figure is the median of --repeat runs; each run of (a) and (d)
// starts a fresh server. The servers keep their files under the temporary
// directory (TMPDIR): on a tmpfs their own disk flushes cost nothing, so
// that a large case measures the network and the server's CPU only.
//
//   dav_bench [--repeat R] [--scale F] [--cases LIST] [--binary PATH]
//
// --cases takes a comma-separated subset of: one, many, discover, gets,
// incremental, latency (default: all but latency). --scale multiplies every
// event count (e.g. 0.1 for a quick look); --events sets the events of (d)
// (default 300); --rtts the round trips of (d) in milliseconds (default
// 20,100); --servers those of (d) (default radicale,xandikos).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "async/connector.h"
#include "async/gather.h"
#include "async/loop.h"
#include "async/process.h"
#include "gen.h"
#include "latency_proxy.h"
#include "http/auth.h"
#include "http/request.h"
#include "storage/dav/xml.h"
#include "support/fault_proxy.h"
#include "support/run.h"
#include "support/servers.h"
#include "support/tempdir.h"
#include "sync/status.h"

namespace {

namespace stdfs = std::filesystem;
using kithsail::testing::Radicale;
using kithsail::testing::TempDir;

struct Settings {
  std::string binary = KITHSAIL_BINARY;
  int repeat = 3;
  double scale = 1.0;
  std::set<std::string> cases = {"one", "many", "discover", "gets", "incremental"};
  int latency_events = 300;
  std::vector<int> rtts = {20, 100};
  std::vector<std::string> servers = {"radicale", "xandikos"};
};

std::vector<std::string> split_list(const std::string& val) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= val.size()) {
    size_t end = val.find(',', start);
    if (end == std::string::npos) end = val.size();
    out.push_back(val.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int scaled(const Settings& s, int n) { return std::max(1, static_cast<int>(n * s.scale)); }

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write_file(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// Runs `kithsail -c config {args}` in `dir`, answering questions with yes;
// fails unless it succeeds.
// `env` is added to the environment.
void kithsail_run(const Settings& set, const stdfs::path& dir, std::vector<std::string> args,
                  const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
  kithsail::testing::RunOptions options;
  options.binary = set.binary;
  options.args = {"-c", "config"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd = dir.string();
  options.env = {{"HOME", dir.string()}, {"KITHSAIL_ALWAYS_YES", "1"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  kithsail::testing::RunResult r = kithsail::testing::run_kithsail(options);
  if (r.status != 0) throw std::runtime_error("kithsail " + args[0] + " failed:\n" + r.err);
}

enum class Curl {
  sequential,
  // --parallel: at most 16 at once; curl adds transfers as the first
  // connection shows whether it can multiplex, so connections open gradually.
  parallel,
  // --parallel --parallel-immediate: all 16 connections opened at once, as
  // kithsail's pool does.
  immediate,
};

// One curl process sending the requests of the config file `requests`
// (blocks separated by "next").
void curl_run(const stdfs::path& requests, Curl mode) {
  std::vector<std::string> argv = {"curl",   "-sS", "--no-progress-meter",
                                   "--fail", "-K",  requests.string()};
  if (mode != Curl::sequential)
    argv.insert(argv.begin() + 1, {"--parallel", "--parallel-max", "16"});
  if (mode == Curl::immediate) argv.insert(argv.begin() + 1, "--parallel-immediate");
  if (kithsail::async::run_process_blocking(argv).status != 0)
    throw std::runtime_error("curl -K " + requests.string() + " failed");
}

// A curl config block for one request as user "user"; blocks are joined
// by append_block.
std::string curl_block(const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers, const std::string& data_file = "",
                       bool upload = false) {
  std::string b = "url = \"" + url + "\"\nrequest = \"" + method +
                  "\"\nuser = \"user:pw\"\n"
                  "output = \"/dev/null\"\nheader = \"Expect:\"\n";
  for (const auto& h : headers) b += "header = \"" + h + "\"\n";
  if (!data_file.empty())
    b += (upload ? "upload-file = \"" : "data-binary = \"@") + data_file + "\"\n";
  return b;
}

// Adds a request block to a curl config text.
void append_block(std::string& requests, const std::string& block) {
  if (!requests.empty()) requests += "next\n";
  requests += block;
}

// The listing request of a DAV storage.
const char* const LIST_BODY =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<propfind xmlns=\"DAV:\">\n    <prop>\n        "
    "<resourcetype/>\n"
    "        <getcontenttype/>\n        <getetag/>\n    </prop>\n</propfind>\n";

const std::string MKCALENDAR_BODY =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><mkcol "
    "xmlns=\"DAV:\"><set><prop><resourcetype><collection/>"
    "<ns0:calendar xmlns:ns0=\"urn:ietf:params:xml:ns:caldav\" "
    "/></resourcetype></prop></set></mkcol>";

void make_calendar(const Radicale& server, const std::string& name) {
  auto r = kithsail::testing::curl({"-u", "user:pw", "-X", "MKCOL", "-H",
                                    "Content-Type: application/xml", "--data-binary",
                                    MKCALENDAR_BODY, server.url("/user/" + name + "/")});
  if (r.status != 201)
    throw std::runtime_error("MKCOL " + name + " failed: " + std::to_string(r.status));
}

std::string config_text(const Radicale& server) {
  return "[general]\nstatus_path = \"status\"\n\n"
         "[storage local]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
         "[storage remote]\ntype = \"caldav\"\nurl = \"" +
         server.user_url() +
         "\"\nusername = \"user\"\npassword = \"pw\"\n\n"
         "[pair bench]\na = \"local\"\nb = \"remote\"\ncollections = [\"from a\", \"from b\"]\n";
}

std::string ratio(double x, double base) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.2fx", base > 0 ? x / base : 0.0);
  return buf;
}

// --- (a) item sync -----------------------------------------------------------------

struct SyncScenario {
  std::string name;
  int collections;
  int per;
};

struct SyncFigures {
  std::vector<double> first, noop, changed, curl_puts, curl_propfinds, curl_propfinds_immediate,
      curl_changed_puts;
  int first_requests = 0, noop_requests = 0, changed_requests = 0;
};

std::string collection(int c) { return std::string("c").append(std::to_string(c)); }
std::string item_name(int n) { return "event-" + std::to_string(n) + ".ics"; }

void sync_round(const SyncScenario& s, const Settings& set, int round, SyncFigures& f) {
  Radicale server;
  TempDir dir;
  const stdfs::path d = dir.path();
  write_file(d / "config", config_text(server));
  for (int c = 0; c < s.collections; ++c)
    for (int i = 0; i < s.per; ++i) {
      int n = c * s.per + i;
      write_file(d / "a" / collection(c) / item_name(n), kithsail::bench::make_event_item(n));
    }
  kithsail_run(set, d, {"discover", "--no-list"});  // creates the server's calendars

  // Baseline collections for curl's uploads, and the request files.
  std::string puts, propfinds, changed_puts;
  write_file(d / "list.xml", LIST_BODY);
  for (int c = 0; c < s.collections; ++c) {
    make_calendar(server, "curl-" + collection(c));
    append_block(propfinds, curl_block("PROPFIND", server.url("/user/" + collection(c) + "/"),
                                       {"Depth: 1", "Content-Type: application/xml; charset=UTF-8"},
                                       (d / "list.xml").string()));
    for (int i = 0; i < s.per; ++i) {
      int n = c * s.per + i;
      std::string file = (d / "a" / collection(c) / item_name(n)).string();
      std::string url = server.url("/user/curl-" + collection(c) + "/" + item_name(n));
      append_block(puts, curl_block("PUT", url, {"Content-Type: text/calendar", "If-None-Match: *"},
                                    file, true));
      if (i % 100 == 0)
        append_block(changed_puts,
                     curl_block("PUT", url, {"Content-Type: text/calendar"}, file, true));
    }
  }
  write_file(d / "puts.curl", puts);
  write_file(d / "propfinds.curl", propfinds);
  write_file(d / "changed_puts.curl", changed_puts);

  auto counted = [&](std::vector<double>& times, int& requests, std::vector<std::string> args) {
    int before = server.request_count();
    times.push_back(seconds_of([&] { kithsail_run(set, d, args); }));
    requests = server.request_count() - before;
  };
  counted(f.first, f.first_requests, {"sync"});
  f.curl_puts.push_back(seconds_of([&] { curl_run(d / "puts.curl", Curl::sequential); }));
  counted(f.noop, f.noop_requests, {"sync"});
  f.curl_propfinds.push_back(seconds_of([&] {
    curl_run(d / "propfinds.curl", s.collections > 1 ? Curl::parallel : Curl::sequential);
  }));
  if (s.collections > 1)
    f.curl_propfinds_immediate.push_back(
        seconds_of([&] { curl_run(d / "propfinds.curl", Curl::immediate); }));
  for (int c = 0; c < s.collections; ++c)
    for (int i = 0; i < s.per; i += 100) {
      int n = c * s.per + i;
      std::string item = kithsail::bench::make_event_item(n);
      item.insert(item.find("SUMMARY:") + 8, "Changed " + std::to_string(round) + " ");
      write_file(d / "a" / collection(c) / item_name(n), item);
    }
  counted(f.changed, f.changed_requests, {"sync"});
  f.curl_changed_puts.push_back(
      seconds_of([&] { curl_run(d / "changed_puts.curl", Curl::sequential); }));
}

void bench_sync(const SyncScenario& s, const Settings& set) {
  SyncFigures f;
  for (int r = 0; r < set.repeat; ++r) sync_round(s, set, r, f);
  double puts = median(f.curl_puts), propfinds = median(f.curl_propfinds);
  double changed_base = propfinds + median(f.curl_changed_puts);
  printf("\n%s: %d calendar(s) x %d events (median of %d)\n", s.name.c_str(), s.collections, s.per,
         set.repeat);
  printf("  %-16s %9s %9s   %-28s %9s %8s\n", "kithsail sync", "seconds", "requests",
         "curl baseline", "seconds", "ratio");
  printf("  %-16s %9.3f %9d   %-28s %9.3f %8s\n", "first", median(f.first), f.first_requests,
         "PUTs one after another", puts, ratio(median(f.first), puts).c_str());
  printf("  %-16s %9.3f %9d   %-28s %9.3f %8s\n", "nothing to do", median(f.noop), f.noop_requests,
         "Depth 1 PROPFINDs", propfinds, ratio(median(f.noop), propfinds).c_str());
  if (!f.curl_propfinds_immediate.empty()) {
    double immediate = median(f.curl_propfinds_immediate);
    printf("  %-16s %9s %9s   %-28s %9.3f %8s\n", "", "", "", "  same, --parallel-immediate",
           immediate, ratio(median(f.noop), immediate).c_str());
  }
  printf("  %-16s %9.3f %9d   %-28s %9.3f %8s\n", "1% changed", median(f.changed),
         f.changed_requests, "PROPFINDs + changed PUTs", changed_base,
         ratio(median(f.changed), changed_base).c_str());
  fflush(stdout);
}

// --- (c) incremental listing ------------------------------------------------------------

// The incremental listing request of a DAV storage from `token`.
std::string sync_collection_body(const std::string& token) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<sync-collection xmlns=\"DAV:\">\n"
         "    <sync-token>" +
         kithsail::xml_escape(token) +
         "</sync-token>\n    <sync-level>1</sync-level>\n    <prop>\n        <resourcetype/>\n"
         "        <getcontenttype/>\n        <getetag/>\n    </prop>\n</sync-collection>\n";
}

// The size of the answer to one request as user "user" (without the time
// limit of the test fixtures' curl: Radicale takes long to list 10,000
// events).
std::size_t answer_bytes(const std::string& method, const std::string& url,
                         const std::string& depth, const std::string& body) {
  kithsail::async::ProcessOptions options;
  options.capture_stdout = true;
  options.input = body;
  auto r = kithsail::async::run_process_blocking(
      {"curl", "-sS", "--fail", "-u", "user:pw", "-X", method, "-H", "Depth: " + depth, "-H",
       "Content-Type: application/xml; charset=UTF-8", "--data-binary", "@-", "-o", "/dev/null",
       "-w", "%{size_download}", url},
      options);
  if (r.status != 0) throw std::runtime_error(method + " failed");
  return static_cast<std::size_t>(std::stoull(r.output));
}

void bench_incremental(const Settings& set) {
  const int events = scaled(set, 10000);
  Radicale server;
  TempDir dir;
  const stdfs::path d = dir.path();
  write_file(d / "config", config_text(server));
  // The events are written straight into the server's storage (much
  // faster than uploading them); the first sync downloads them.
  make_calendar(server, "big");
  const stdfs::path stored = server.dir().path() / "collections" / "collection-root" / "user" / "big";
  for (int i = 0; i < events; ++i)
    write_file(stored / item_name(i), kithsail::bench::make_event_item(i));
  stdfs::create_directories(d / "a");
  kithsail_run(set, d, {"discover", "--no-list"});
  // Radicale reads and caches every event once, in the first answer that
  // covers them all, and sends nothing meanwhile.
  kithsail_run(set, d, {"sync"}, {{"KITHSAIL_HTTP_STALL_TIMEOUT", "3600"}});

  const std::vector<std::pair<std::string, std::optional<std::string>>> full = {
      {"KITHSAIL_DAV_FULL_LISTING", "1"}};
  // Times one sync and counts the requests the server received for it.
  auto timed_sync = [&](const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                        std::vector<double>& seconds, int& requests) {
    const int before = server.request_count();
    seconds.push_back(seconds_of([&] { kithsail_run(set, d, {"sync"}, env); }));
    requests = server.request_count() - before;
  };
  std::vector<double> incremental_seconds, full_seconds;
  int incremental_requests = 0, full_requests = 0;
  std::size_t report_bytes = 0, propfind_bytes = 0;
  const std::string url = server.url("/user/big/");
  for (int r = 0; r < set.repeat; ++r) {
    // The status holds the token of the last sync.
    std::optional<std::string> token;
    {
      kithsail::SqliteStatus status((d / "status" / "bench" / "big.items").string());
      token = status.tokens().get(kithsail::Side::b);
    }
    if (!token) throw std::runtime_error("the status holds no sync token");
    report_bytes = answer_bytes("REPORT", url, "0", sync_collection_body(*token));
    propfind_bytes = answer_bytes("PROPFIND", url, "1", LIST_BODY);

    timed_sync({}, incremental_seconds, incremental_requests);
    timed_sync(full, full_seconds, full_requests);
    // A full listing keeps no token: one more sync takes a fresh one.
    kithsail_run(set, d, {"sync"});
  }
  // A server without the report (a proxy makes Radicale refuse it): the
  // sync reads the collection's state (one Depth 0 PROPFIND) before its
  // Depth 1 PROPFIND, against the full listing alone, through the same
  // proxy.
  kithsail::testing::FaultProxy proxy(server.port(), nullptr);
  proxy.refuse_sync_collection();
  std::string proxied = config_text(server);
  proxied.replace(proxied.find(server.user_url()), server.user_url().size(),
                  proxy.url("/user/"));
  write_file(d / "config", proxied);
  kithsail_run(set, d, {"discover", "--no-list"});
  kithsail_run(set, d, {"sync"});  // takes the state
  std::vector<double> state_seconds, proxied_full_seconds;
  int state_requests = 0, proxied_full_requests = 0;
  for (int r = 0; r < set.repeat; ++r) {
    timed_sync({}, state_seconds, state_requests);
    timed_sync(full, proxied_full_seconds, proxied_full_requests);
    kithsail_run(set, d, {"sync"});
  }

  printf("\nincremental: a sync with nothing to do, 1 calendar x %d events (median of %d)\n",
         events, set.repeat);
  printf("  %-26s %9s %9s %12s\n", "listed with", "seconds", "requests", "bytes");
  printf("  %-26s %9.3f %9d %12zu\n", "sync-collection REPORT", median(incremental_seconds),
         incremental_requests, report_bytes);
  printf("  %-26s %9.3f %9d %12zu\n", "Depth 1 PROPFIND", median(full_seconds), full_requests,
         propfind_bytes);
  printf("  bytes: 1/%.0f of the full listing (target: under 1/20); seconds: %s\n",
         report_bytes ? static_cast<double>(propfind_bytes) / report_bytes : 0.0,
         ratio(median(incremental_seconds), median(full_seconds)).c_str());
  printf("  without the report (through a proxy that makes the server refuse it):\n");
  printf("  %-26s %9.3f %9d\n", "state, then Depth 1", median(state_seconds), state_requests);
  printf("  %-26s %9.3f %9d\n", "Depth 1 PROPFIND", median(proxied_full_seconds),
         proxied_full_requests);
  printf("  seconds: %s\n", ratio(median(state_seconds), median(proxied_full_seconds)).c_str());
  fflush(stdout);
}

// --- (b) discovery and concurrent GETs -------------------------------------------------

void bench_discover(const Settings& set) {
  Radicale server;
  TempDir dir;
  const stdfs::path d = dir.path();
  write_file(d / "config", config_text(server));
  const int n = 20;
  for (int c = 0; c < n; ++c) {
    make_calendar(server, collection(c));
    stdfs::create_directories(d / "a" / collection(c));
  }
  // The listing that discovery sends to a home set.
  write_file(d / "home.xml",
             "<propfind xmlns=\"DAV:\">\n    <prop>\n        <resourcetype />\n    "
             "</prop>\n</propfind>\n");
  write_file(d / "home.curl",
             curl_block("PROPFIND", server.user_url(),
                        {"Depth: 1", "Content-Type: application/xml; charset=UTF-8"},
                        (d / "home.xml").string()));
  std::vector<double> quiet, listed, base;
  int quiet_requests = 0, listed_requests = 0;
  for (int r = 0; r < set.repeat; ++r) {
    int before = server.request_count();
    quiet.push_back(seconds_of([&] { kithsail_run(set, d, {"discover", "--no-list"}); }));
    quiet_requests = server.request_count() - before;
    before = server.request_count();
    listed.push_back(seconds_of([&] { kithsail_run(set, d, {"discover"}); }));
    listed_requests = server.request_count() - before;
    base.push_back(seconds_of([&] { curl_run(d / "home.curl", Curl::sequential); }));
  }
  printf("\ndiscover, %d calendars on the server (median of %d)\n", n, set.repeat);
  printf("  %-26s %9.3f s %5d requests   ratio to one curl PROPFIND of the home set (%.3f s): %s\n",
         "discover --no-list", median(quiet), quiet_requests, median(base),
         ratio(median(quiet), median(base)).c_str());
  printf("  %-26s %9.3f s %5d requests   ratio: %s\n", "discover (with --list)", median(listed),
         listed_requests, ratio(median(listed), median(base)).c_str());
  fflush(stdout);
}

kithsail::async::Task<void> get_one(kithsail::http::Client& client, std::string url,
                                    const kithsail::http::Settings& settings) {
  kithsail::http::Request request{"GET", std::move(url), {}, std::nullopt};
  kithsail::http::Response response =
      co_await kithsail::http::request(client, std::move(request), settings);
  if (response.body.empty()) throw std::runtime_error("empty GET answer");
}

void bench_gets(const Settings& set) {
  Radicale server;
  TempDir dir;
  const stdfs::path d = dir.path();
  const int n = 200;
  make_calendar(server, "gets");
  std::string puts, gets;
  std::vector<std::string> urls;
  for (int i = 0; i < n; ++i) {
    write_file(d / "items" / item_name(i), kithsail::bench::make_event_item(i));
    urls.push_back(server.url("/user/gets/" + item_name(i)));
    append_block(puts, curl_block("PUT", urls.back(), {"Content-Type: text/calendar"},
                                  (d / "items" / item_name(i)).string(), true));
    append_block(gets, curl_block("GET", urls.back(), {}));
  }
  write_file(d / "puts.curl", puts);
  write_file(d / "gets.curl", gets);
  curl_run(d / "puts.curl", Curl::sequential);

  kithsail::http::disable_netrc();
  kithsail::http::Settings settings;
  settings.auth = std::make_shared<kithsail::http::BasicAuthMethod>("user", "pw");
  std::vector<double> pool, base, immediate;
  for (int r = 0; r < set.repeat; ++r) {
    pool.push_back(seconds_of([&] {
      kithsail::async::EventLoop loop;
      kithsail::async::Connector connector(loop);
      kithsail::http::PoolClient client(connector);
      std::vector<kithsail::async::Task<void>> tasks;
      for (const auto& u : urls) tasks.push_back(get_one(client, u, settings));
      loop.run(kithsail::async::gather(std::move(tasks)));
    }));
    base.push_back(seconds_of([&] { curl_run(d / "gets.curl", Curl::parallel); }));
    immediate.push_back(seconds_of([&] { curl_run(d / "gets.curl", Curl::immediate); }));
  }
  printf("\n%d concurrent GETs (median of %d)\n", n, set.repeat);
  printf("  connection pool %9.3f s   curl --parallel --parallel-max 16 %9.3f s   ratio %s\n",
         median(pool), median(base), ratio(median(pool), median(base)).c_str());
  printf("  %25s   same, --parallel-immediate       %9.3f s   ratio %s\n", "", median(immediate),
         ratio(median(pool), median(immediate)).c_str());
  fflush(stdout);
}

// --- (d) latency --------------------------------------------------------------------

// One round of (d): a fresh server behind a fresh proxy.
struct LatencyFigures {
  std::vector<double> first, changed, noop, put_parallel, put_immediate, changed_parallel,
      changed_immediate, propfind;
  int first_requests = 0, changed_requests = 0, noop_requests = 0, first_connections = 0;
};

template <typename Server>
void latency_round(Server& server, int rtt, const Settings& set, int round, LatencyFigures& f) {
  kithsail::bench::LatencyProxy proxy(server.port(), std::chrono::milliseconds(rtt));
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string home = base + "/user/" +
                           (std::is_same_v<Server, kithsail::testing::Xandikos> ? "calendars/" : "");
  TempDir dir;
  const stdfs::path d = dir.path();
  write_file(d / "config",
             "[general]\nstatus_path = \"status\"\n\n"
             "[storage local]\ntype = \"filesystem\"\npath = \"a\"\nfileext = \".ics\"\n\n"
             "[storage remote]\ntype = \"caldav\"\nurl = \"" +
                 base + "/user/" +
                 "\"\nusername = \"user\"\npassword = \"pw\"\n\n"
                 "[pair bench]\na = \"local\"\nb = \"remote\"\ncollections = [\"from a\"]\n");
  const std::string cal = "lat" + std::to_string(round);
  const int n = set.latency_events;
  for (int i = 0; i < n; ++i)
    write_file(d / "a" / cal / item_name(i), kithsail::bench::make_event_item(i));
  kithsail_run(set, d, {"discover", "--no-list"});

  // curl's calendars, one per upload run, made without the proxy.
  auto make = [&](const std::string& name) {
    auto r = kithsail::testing::curl(
        {"-u", "user:pw", "-X", "MKCALENDAR", server.url("/user/") +
                                                  (home.ends_with("calendars/") ? "calendars/" : "") +
                                                  name + "/"});
    if (r.status != 201) throw std::runtime_error("MKCALENDAR " + name + " failed");
  };
  std::string puts_p, puts_i, changed_p, changed_i, propfind;
  write_file(d / "list.xml", LIST_BODY);
  make("curl-p");
  make("curl-i");
  for (int i = 0; i < n; ++i) {
    const std::string file = (d / "a" / cal / item_name(i)).string();
    for (auto [text, changed, coll] :
         {std::tuple{&puts_p, &changed_p, "curl-p"}, std::tuple{&puts_i, &changed_i, "curl-i"}}) {
      const std::string url = home + coll + "/" + item_name(i);
      append_block(*text, curl_block("PUT", url, {"Content-Type: text/calendar", "If-None-Match: *"},
                                     file, true));
      if (i % 100 == 0)
        append_block(*changed, curl_block("PUT", url, {"Content-Type: text/calendar"}, file, true));
    }
  }
  append_block(propfind, curl_block("PROPFIND", home + cal + "/",
                                    {"Depth: 1", "Content-Type: application/xml; charset=UTF-8"},
                                    (d / "list.xml").string()));
  write_file(d / "puts_p.curl", puts_p);
  write_file(d / "puts_i.curl", puts_i);
  write_file(d / "changed_p.curl", changed_p);
  write_file(d / "changed_i.curl", changed_i);
  write_file(d / "propfind.curl", propfind);

  auto counted = [&](std::vector<double>& times, int& requests) {
    int before = server.request_count();
    times.push_back(seconds_of([&] { kithsail_run(set, d, {"sync"}); }));
    requests = server.request_count() - before;
  };
  const int connections_before = proxy.connections();
  counted(f.first, f.first_requests);
  f.first_connections = proxy.connections() - connections_before;
  f.put_parallel.push_back(seconds_of([&] { curl_run(d / "puts_p.curl", Curl::parallel); }));
  f.put_immediate.push_back(seconds_of([&] { curl_run(d / "puts_i.curl", Curl::immediate); }));
  counted(f.noop, f.noop_requests);
  f.propfind.push_back(seconds_of([&] { curl_run(d / "propfind.curl", Curl::sequential); }));
  for (int i = 0; i < n; i += 100) {
    std::string item = kithsail::bench::make_event_item(i);
    item.insert(item.find("SUMMARY:") + 8, "Changed " + std::to_string(round) + " ");
    write_file(d / "a" / cal / item_name(i), item);
  }
  counted(f.changed, f.changed_requests);
  f.changed_parallel.push_back(seconds_of([&] {
    curl_run(d / "propfind.curl", Curl::sequential);
    curl_run(d / "changed_p.curl", Curl::parallel);
  }));
  f.changed_immediate.push_back(seconds_of([&] {
    curl_run(d / "propfind.curl", Curl::sequential);
    curl_run(d / "changed_i.curl", Curl::immediate);
  }));
}

void bench_latency(const std::string& server_name, int rtt, const Settings& set) {
  LatencyFigures f;
  for (int r = 0; r < set.repeat; ++r) {
    if (server_name == "xandikos") {
      kithsail::testing::Xandikos server;
      latency_round(server, rtt, set, r, f);
    } else {
      Radicale server;
      latency_round(server, rtt, set, r, f);
    }
  }
  printf("\nlatency: %s behind a %d ms round trip, 1 calendar x %d events (median of %d)\n",
         server_name.c_str(), rtt, set.latency_events, set.repeat);
  printf("  %-14s %8s %8s   %-34s %8s %7s\n", "kithsail sync", "seconds", "requests",
         "curl baseline", "seconds", "ratio");
  auto line = [&](const char* what, const std::vector<double>& mine, int requests,
                  const char* base_name, const std::vector<double>& base) {
    printf("  %-14s %8.3f %8d   %-34s %8.3f %7s\n", what, median(mine), requests, base_name,
           median(base), ratio(median(mine), median(base)).c_str());
  };
  auto again = [&](const std::vector<double>& mine, const char* base_name,
                   const std::vector<double>& base) {
    printf("  %-14s %8s %8s   %-34s %8.3f %7s\n", "", "", "", base_name, median(base),
           ratio(median(mine), median(base)).c_str());
  };
  line("first", f.first, f.first_requests, "PUTs, --parallel-max 16", f.put_parallel);
  again(f.first, "  same, --parallel-immediate", f.put_immediate);
  printf("  %-14s %8s %8s   (%d connections opened)\n", "", "", "", f.first_connections);
  line("1% changed", f.changed, f.changed_requests, "PROPFIND + PUTs, --parallel-max 16",
       f.changed_parallel);
  again(f.changed, "  same, --parallel-immediate", f.changed_immediate);
  line("nothing to do", f.noop, f.noop_requests, "one PROPFIND", f.propfind);
  fflush(stdout);
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--repeat") {
      s.repeat = std::max(1, std::atoi(val.c_str()));
    } else if (opt == "--scale") {
      s.scale = std::atof(val.c_str());
    } else if (opt == "--binary") {
      s.binary = val;
    } else if (opt == "--cases") {
      s.cases.clear();
      for (const auto& c : split_list(val)) s.cases.insert(c);
    } else if (opt == "--events") {
      s.latency_events = std::max(1, std::atoi(val.c_str()));
    } else if (opt == "--rtts") {
      s.rtts.clear();
      for (const auto& r : split_list(val)) s.rtts.push_back(std::atoi(r.c_str()));
    } else if (opt == "--servers") {
      s.servers = split_list(val);
    } else {
      throw std::runtime_error("unknown option " + opt);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Settings set = parse(argc, argv);
    printf("kithsail against Radicale on 127.0.0.1; binary %s\n", set.binary.c_str());
    if (set.cases.count("one")) bench_sync({"one", 1, scaled(set, 1000)}, set);
    if (set.cases.count("many")) bench_sync({"many", 20, scaled(set, 100)}, set);
    if (set.cases.count("discover")) bench_discover(set);
    if (set.cases.count("gets")) bench_gets(set);
    if (set.cases.count("incremental")) bench_incremental(set);
    if (set.cases.count("latency"))
      for (const std::string& server : set.servers)
        for (int rtt : set.rtts) bench_latency(server, rtt, set);
    return 0;
  } catch (const std::exception& e) {
    fprintf(stderr, "dav_bench: %s\n", e.what());
    return 1;
  }
}
