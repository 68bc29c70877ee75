// A calendar subscription synchronised into a local directory through the
// built binary: the http storage on one side of a pair, a filesystem
// storage on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/workspace.h"
#include "support/http_server.h"

namespace kithsail::testing {
namespace {

// Builds one calendar holding an event for each pair of UID and summary. Everything else in an
// event is constant, so two feeds that share a UID but differ in summary stand for an edited
// event. The METHOD line is there for the test to find gone from the stored files.
std::string feed(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:PUBLISH\r\n";
  for (const auto& [uid, summary] : events)
    out += "BEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20240101T000000Z\r\n"
           "DTSTART:20240102T100000Z\r\nSUMMARY:" +
           summary + "\r\nEND:VEVENT\r\n";
  return out + "END:VCALENDAR\r\n";
}

// The SUMMARY values of the items in `rel`, sorted.
std::vector<std::string> summaries(const Workspace& w, const std::string& rel) {
  std::vector<std::string> out;
  for (const auto& [name, text] : w.files(rel)) {
    // The 8 is the length of "SUMMARY:", so "SUMMARY:Spring\r\n" yields "Spring". Each file needs
    // a SUMMARY line ended by a carriage return.
    auto at = text.find("SUMMARY:") + 8;
    out.push_back(text.substr(at, text.find('\r', at) - at));
  }
  // The files are named after content hashes, so their order says nothing about the titles;
  // sorting gives the lists a fixed order to compare.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HttpStorage, SyncCopiesTheSubscriptionAndReplacesEditedEvents) {
  HttpServer server;
  // The expectations below need the first answer at the first sync and the second at the next one.
  // Only the summary of "b" differs between them.
  server.route("/holidays.ics",
               {HttpServer::Response(200, feed({{"a", "New year"}, {"b", "Spring"}}),
                                     {{"Content-Type", "text/calendar"}}),
                HttpServer::Response(200, feed({{"a", "New year"}, {"b", "Spring (moved)"}}),
                                     {{"Content-Type", "text/calendar"}})});
  Workspace w;
  w.configure("[storage feed]\ntype = \"http\"\nurl = \"" + server.url("/holidays.ics") +
              "\"\n\n[storage local]\ntype = \"filesystem\"\npath = \"cal\"\nfileext = \".ics\"\n\n"
              "[pair holidays]\na = \"feed\"\nb = \"local\"\ncollections = null\n");
  w.mkdir("cal");

  RunResult r = w.run({"discover"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = w.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(summaries(w, "cal"), (std::vector<std::string>{"New year", "Spring"}));
  for (const auto& [name, text] : w.files("cal")) {
    EXPECT_EQ(name, uid_of(text) + ".ics");  // the content hash is the UID
    EXPECT_FALSE(contains(text, "METHOD"));
  }

  r = w.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The edited event has a new hash and so a new file name. Comparing the whole list shows that
  // the old "Spring" file is gone, not left beside its successor.
  EXPECT_EQ(summaries(w, "cal"), (std::vector<std::string>{"New year", "Spring (moved)"}));
  EXPECT_EQ(server.requests().back().header("User-Agent"), "kithsail/0.20.0");
}

TEST(HttpStorage, AWritableSubscriptionIsRefused) {
  // No server is started here: the expected message is about read_only = false, not about a failed
  // connection.
  Workspace w;
  w.configure(
      "[storage feed]\ntype = \"http\"\nurl = \"http://127.0.0.1:9/x.ics\"\n"
      "read_only = false\n\n[storage local]\ntype = \"filesystem\"\npath = \"cal\"\n"
      "fileext = \".ics\"\n\n[pair p]\na = \"feed\"\nb = \"local\"\ncollections = null\n");
  w.mkdir("cal");
  RunResult r = w.run({"discover"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "This storage can only be read-only.")) << r.err;
}

}  // namespace
}  // namespace kithsail::testing
