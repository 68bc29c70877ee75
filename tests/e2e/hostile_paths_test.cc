// A sync from servers whose listings and items aim at paths outside the local
// storage: hrefs with "..", "%2e%2e", absolute paths elsewhere and other
// hosts, and items whose UID holds "/", "../" or NUL. Afterwards nothing
// outside the local storage and the status directory has changed, and every
// file inside has a safe name.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "e2e/workspace.h"
#include "support/http_server.h"

namespace kithsail::testing {
namespace {

namespace stdfs = std::filesystem;

std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">" +
         responses + "</d:multistatus>";
}

std::string response(const std::string& href, const std::string& props) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// The hrefs the collection /cal/ lists: most lead elsewhere.
const char* const kListed[] = {
    "/cal/../x.ics",         "/cal/%2e%2e/y.ics", "/cal/%2E%2E%2Fz.ics", "/elsewhere/w.ics",
    "/cal/../../../v.ics",   "http://other.example/cal/u.ics",
    "/cal/slash.ics",        "/cal/dots.ics",     "/cal/ok.ics",
};

// The UID the server gives the item at `href`: unsafe ones for most.
std::string uid_for(const std::string& href) {
  if (href == "/cal/ok.ics") return "ok-1";
  if (href == "/cal/slash.ics") return "a/b";
  return "../../escape" + std::to_string(std::hash<std::string>()(href) % 1000);
}

// A CalDAV collection at /cal/ answering PROPFIND with kListed and
// multigets with an item for every href asked for; no sync-collection.
HttpServer::Response answer(const HttpServer::Request& r) {
  if (r.method == "PROPFIND") {
    std::string all = response("/cal/", "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>");
    for (const char* href : kListed)
      all += response(href, "<d:getetag>\"1\"</d:getetag><d:getcontenttype>text/calendar"
                            "</d:getcontenttype><d:resourcetype/>");
    return HttpServer::Response(207, multistatus(all), {{"Content-Type", "application/xml"}});
  }
  if (r.method == "REPORT" && r.body.find("sync-collection") != std::string::npos)
    return HttpServer::Response(501);
  if (r.method == "REPORT") {
    std::string all;
    for (size_t at = r.body.find("<href>"); at != std::string::npos;
         at = r.body.find("<href>", at + 1)) {
      size_t end = r.body.find("</href>", at);
      std::string href = r.body.substr(at + 6, end - at - 6);
      all += response(href, "<d:getetag>\"1\"</d:getetag><c:calendar-data>" +
                                event_item(uid_for(href), "x") + "</c:calendar-data>");
    }
    return HttpServer::Response(207, multistatus(all), {{"Content-Type", "application/xml"}});
  }
  return HttpServer::Response(405);
}

// Every path below `root` (relative), except below the `skipped` ones, with
// its size and modification time.
std::set<std::string> listing(const stdfs::path& root, const std::vector<stdfs::path>& skipped) {
  std::set<std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator();
       ++it) {
    bool skip = false;
    for (const auto& s : skipped) skip = skip || it->path() == s;
    if (skip) {
      it.disable_recursion_pending();
      continue;
    }
    std::string line = stdfs::relative(it->path(), root).string();
    if (it->is_regular_file())
      line += " " + std::to_string(it->file_size()) + " " +
              std::to_string(it->last_write_time().time_since_epoch().count());
    out.insert(line);
  }
  return out;
}

TEST(HostilePaths, NothingIsWrittenOutsideTheStorageAndNamesAreSafe) {
  HttpServer server;
  server.fallback(answer);
  // The NUL cannot travel in XML; a subscription delivers it.
  server.route("/feed.ics",
               HttpServer::Response(200, event_item(std::string("c\0d", 3), "nul") +
                                             event_item("../../feed-escape", "dots")));

  Workspace w;
  w.mkdir("deep/store/cal");
  w.mkdir("deep/store/feed");
  w.write("deep/keep.txt", "outside");
  w.configure("[storage remote]\ntype = \"caldav\"\nurl = \"" + server.url("/cal/") +
              "\"\n\n[storage feed]\ntype = \"http\"\nurl = \"" + server.url("/feed.ics") +
              "\"\n\n[storage local_cal]\ntype = \"filesystem\"\npath = \"deep/store/cal\"\n"
              "fileext = \".ics\"\n\n[storage local_feed]\ntype = \"filesystem\"\n"
              "path = \"deep/store/feed\"\nfileext = \".ics\"\n\n"
              "[pair cal]\na = \"remote\"\nb = \"local_cal\"\ncollections = null\n\n"
              "[pair subscription]\na = \"feed\"\nb = \"local_feed\"\ncollections = null\n");

  const std::vector<stdfs::path> inside = {w.path("deep/store"), w.path("status")};
  RunResult r = w.run({"discover"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> before = listing(w.dir().path(), inside);

  r = w.run({"sync"});
  // Items with unsafe UIDs are stored under fresh names; a sound result.
  EXPECT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(listing(w.dir().path(), inside), before);
  static const std::regex safe("[A-Za-z0-9_+-][A-Za-z0-9_.+-]*\\.ics");
  size_t files = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(w.path("deep/store"))) {
    if (entry.is_directory()) continue;
    ++files;
    EXPECT_TRUE(std::regex_match(entry.path().filename().string(), safe)) << entry.path();
    EXPECT_EQ(entry.path().parent_path().parent_path(), w.path("deep/store")) << entry.path();
  }
  EXPECT_TRUE(w.exists("deep/store/cal/ok-1.ics"));
  EXPECT_GE(files, 3u);  // ok-1, "a/b" and one "../" item at least
}

}  // namespace
}  // namespace kithsail::testing
