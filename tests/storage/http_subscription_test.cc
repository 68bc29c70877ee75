/*
 * Runs a read-only HTTP calendar storage against a loopback server whose scripted answers are used
 * up one download at a time. Each test builds the storage through its registered type and drives
 * its tasks on the fixture's event loop. Listing downloads the feed, splits it into items and
 * names each by a hash of its content; get() then reads from that listing. The order of calls
 * therefore matters: each list() or check_changed() takes the next answer, while a get() after a
 * listing takes none.
 */
#include "storage/http_subscription.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "async/connector.h"
#include "async/loop.h"
#include "storage/registry.h"
#include "support/http_server.h"
#include "support/tempdir.h"
#include "util/log.h"

namespace kithsail {
namespace {

using json = nlohmann::ordered_json;
using testing::HttpServer;

// The TZID is the one that event() refers to in its DTSTART, so an item split from the feed is
// complete only if it carries this block.
const std::string TIMEZONE =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// An empty uid leaves out the UID line altogether, which gives events that differ only by their
// summary.
std::string event(const std::string& uid, const std::string& summary) {
  return "BEGIN:VEVENT\r\n" + (uid.empty() ? std::string() : "UID:" + uid + "\r\n") +
         "SUMMARY:" + summary + "\r\nDTSTART;TZID=Europe/Berlin:20240101T100000\r\nEND:VEVENT\r\n";
}

// METHOD belongs to the feed as a whole; it is included so that a test can check that single items
// do not inherit it.
std::string calendar(const std::vector<std::string>& parts) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:PUBLISH\r\n";
  for (const auto& p : parts) out += p;
  return out + "END:VCALENDAR\r\n";
}

// The content type names no charset on purpose, so tests using this helper also depend on the
// storage choosing UTF-8.
HttpServer::Response ics(const std::string& body) {
  return HttpServer::Response(200, body, {{"Content-Type", "text/calendar"}});
}

class HttpStorageTest : public ::testing::Test {
 protected:
  // The feed URL is filled in only when the test gives none. The arguments are taken by value, so
  // the caller's object stays unchanged.
  std::unique_ptr<Storage> storage(json args = json::object()) {
    if (!args.contains("url")) args["url"] = server.url("/feed.ics");
    return http_storage_type().construct(args, context);
  }
  template <typename T>
  T run(async::Task<T> task) {
    return loop.run(std::move(task));
  }
  // Each call runs a new listing and so uses up one scripted answer, which matters when a route
  // has several.
  std::vector<std::string> hrefs(Storage& s) {
    std::vector<std::string> out;
    for (const auto& e : run(s.list())) out.push_back(e.href);
    return out;
  }
  // An executable shell script in the temporary directory.
  std::string script(const std::string& name, const std::string& body) {
    dir.write(name, "#!/bin/sh\n" + body + "\n");
    // Without the execute permission the filter could not be started, and the storage would keep
    // items unfiltered.
    chmod((dir / name).c_str(), 0700);
    return (dir / name).string();
  }

  // The pool is built from the loop and the context points to the pool, so this order of
  // declaration has to stay.
  HttpServer server;
  testing::TempDir dir;
  async::EventLoop loop;
  async::Connector pool{loop};
  StorageContext context{&pool};
};

TEST_F(HttpStorageTest, CheckChangedAsksConditionallyAndReadsA304AsUnchanged) {
  const std::string first = calendar({event("a", "one")}), second = calendar({event("a", "two")});
  // Four answers for four checks: a version with both validators, a 304, a new version with only
  // an ETag, and that same version with no validators.
  server.route("/feed.ics",
               {HttpServer::Response(200, first, {{"ETag", "\"v1\""},
                                                  {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}),
                HttpServer::Response(304), HttpServer::Response(200, second, {{"ETag", "\"v2\""}}),
                HttpServer::Response(200, second)});
  auto s = storage();
  auto look = run(s->check_changed(std::nullopt));
  ASSERT_TRUE(look);
  EXPECT_TRUE(look->changed);  // a first look knows nothing to compare with
  auto unchanged = run(s->check_changed(look->state));
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->changed);
  // A 304 hands back the same state, validators included. That is why the third request can still
  // send "v1".
  EXPECT_EQ(unchanged->state, look->state);
  auto changed = run(s->check_changed(unchanged->state));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->changed);
  // Without validators, the same content counts as unchanged.
  auto same = run(s->check_changed(changed->state));
  // The last answer is a plain 200 without an ETag, so only a comparison of the content can tell
  // that nothing changed.
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[0].header("If-None-Match"));
  EXPECT_EQ(requests[1].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(requests[1].header("If-Modified-Since"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(requests[2].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(requests[3].header("If-None-Match"), "\"v2\"");
}

TEST_F(HttpStorageTest, SplitsTheFileAndGivesEveryItemTheTimeZone) {
  server.route(
      "/feed.ics",
      ics(calendar({TIMEZONE, event("a", "one"), event("b", "two"), event("c", "three")})));
  auto s = storage();
  auto listed = run(s->list());
  ASSERT_EQ(listed.size(), 3u);
  std::vector<std::string> summaries;
  for (const auto& entry : listed) {
    Fetched f = run(s->get(entry.href));
    EXPECT_EQ(entry.etag, f.etag);
    EXPECT_EQ(f.item.hash(), f.etag);
    // The feed's own UIDs a, b and c are replaced, so UID, href and etag all derive from the
    // content.
    EXPECT_EQ(f.item.uid(), entry.href);  // content hash as UID
    EXPECT_EQ(entry.href.size(), 64u);
    EXPECT_NE(f.item.raw().find("TZID:Europe/Berlin"), std::string::npos);
    EXPECT_EQ(f.item.raw().find("METHOD"), std::string::npos);
    // Takes three characters after the 8 of "SUMMARY:", so "three" is compared as "thr".
    summaries.push_back(f.item.raw().substr(f.item.raw().find("SUMMARY:") + 8, 3));
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{"one", "two", "thr"}));
  EXPECT_EQ(server.requests().size(), 1u);  // get() is served from the listing
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "kithsail/0.20.0");
}

TEST_F(HttpStorageTest, AnUpstreamEditGivesANewHref) {
  server.route("/feed.ics", {ics(calendar({event("a", "one"), event("b", "two")})),
                             ics(calendar({event("a", "one"), event("b", "edited")}))});
  auto s = storage();
  auto before = hrefs(*s);
  auto after = hrefs(*s);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  // The href depends only on an item's content: the untouched event keeps its href, and the edited
  // one gets a new href although its UID is still b.
  EXPECT_EQ(before[0], after[0]);
  EXPECT_NE(before[1], after[1]);
  // The second listing has replaced the first, so the old href no longer leads anywhere.
  EXPECT_THROW(run(s->get(before[1])), NotFoundError);
}

TEST_F(HttpStorageTest, IdenticalEventsWithoutUidAreOneItem) {
  server.route("/feed.ics",
               ics(calendar({event("", "same"), event("", "same"), event("", "other")})));
  // The first two events have equal content and therefore the same hash, so three events give two
  // hrefs.
  EXPECT_EQ(hrefs(*storage()).size(), 2u);
}

TEST_F(HttpStorageTest, TheFilterRewritesOrDropsItems) {
  server.route("/feed.ics", ics(calendar({event("keep", "one"), event("drop", "two")})));
  // The item arrives on standard input, and standard output replaces it. Exit status 3 drops the
  // item. The match on UID:drop works only because the filter sees the feed's own UID, before the
  // content hash takes its place.
  std::string filter = script("filter",
                              "input=$(cat)\n"
                              "case \"$input\" in *UID:drop*) exit 3;; esac\n"
                              "echo \"filtered\" >&2\n"
                              "printf '%s' \"$input\" | sed 's/SUMMARY:one/SUMMARY:changed/'");
  auto s = storage({{"filter_hook", filter}});
  auto listed = run(s->list());
  ASSERT_EQ(listed.size(), 1u);
  std::string raw = run(s->get(listed[0].href)).item.raw();
  EXPECT_NE(raw.find("SUMMARY:changed"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("filtered"), std::string::npos);  // standard error is not the item
}

TEST_F(HttpStorageTest, AFilterThatCannotStartWarnsAndKeepsTheItem) {
  server.route("/feed.ics", ics(calendar({event("a", "one")})));
  log::Capture capture;
  // A filter that cannot be started differs from one that exits with an error: the item is kept,
  // and one warning is logged.
  auto s = storage({{"filter_hook", (dir / "missing").string()}});
  ASSERT_EQ(hrefs(*s).size(), 1u);
  auto warnings = capture.texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Error executing external command: ", 0), 0u) << warnings[0];
  EXPECT_EQ(capture.records().back().logger, "kithsail.storage.http");
}

TEST_F(HttpStorageTest, IsReadOnlyWithoutExceptions) {
  try {
    // An explicit false is refused when the storage is constructed, while an explicit true is
    // accepted below.
    storage({{"read_only", false}});
    FAIL() << "no exception";
  } catch (const UserError& e) {
    EXPECT_EQ(e.text(), "This storage can only be read-only.");
  }
  auto s = storage({{"read_only", true}});
  EXPECT_TRUE(s->read_only());
  EXPECT_THROW(run(s->upload(Item("BEGIN:VCARD\r\nUID:x\r\nEND:VCARD\r\n"))), ReadOnlyError);
}

TEST_F(HttpStorageTest, GetBeforeAnyListingDownloads) {
  server.route("/feed.ics", ics(calendar({event("a", "one")})));
  auto s = storage();
  // With no listing yet, get() downloads the feed once before it reports the href as not found.
  EXPECT_THROW(run(s->get("unknown")), NotFoundError);
  EXPECT_EQ(server.requests().size(), 1u);
  auto other = storage();
  auto href = hrefs(*other)[0];
  // This storage has not listed anything, yet it finds an href learned from another one, because
  // equal content gives equal hrefs.
  auto fresh = storage();
  EXPECT_EQ(run(fresh->get(href)).item.uid(), href);
}

TEST_F(HttpStorageTest, ATextTypeWithoutCharsetIsStillReadAsUtf8) {
  // The text is sent as UTF-8 bytes under a text type without charset. Reading it as Latin-1, the
  // old HTTP default for such types, would turn each of the two special letters into two wrong
  // characters.
  server.route("/feed.ics", ics(calendar({event("a", "Grüße")})));
  log::Capture capture;
  log::set_threshold(spdlog::level::debug);
  auto s = storage();
  auto listed = run(s->list());
  log::set_threshold(spdlog::level::info);
  EXPECT_NE(run(s->get(listed[0].href)).item.raw().find("Grüße"), std::string::npos);
  auto lines = capture.texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Removing latin1 fallback"), lines.end());
}

TEST_F(HttpStorageTest, DownloadFailuresAndBadTextFailTheListing) {
  // Three failures follow the good feed: a 410, a byte that is not valid UTF-8, and a component
  // the splitter does not know. The get() further down must not download, or it would use up one
  // of these answers.
  server.route("/feed.ics", {ics(calendar({event("a", "one")})), HttpServer::Response(410),
                             ics(calendar({event("a", "caf\xe9")})),
                             ics(calendar({"BEGIN:VFREEBUSY\r\nEND:VFREEBUSY\r\n"}))});
  auto s = storage();
  auto href = hrefs(*s)[0];
  EXPECT_THROW(run(s->list()), NotFoundError);
  EXPECT_EQ(run(s->get(href)).item.uid(), href);  // a failed download keeps the listing
  try {
    run(s->list());
    FAIL() << "no exception";
  } catch (const InvalidResponse& e) {
    // The message has to name the feed's URL so that the user can tell which subscription is
    // broken.
    EXPECT_NE(e.text().find(server.url("/feed.ics")), std::string::npos) << e.text();
  }
  EXPECT_THROW(run(s->list()), InvalidValueError);  // Unknown component: VFREEBUSY
}

TEST_F(HttpStorageTest, ACollectionNameReplacesTheLastSegment) {
  server.route("/cal/holidays%20de.ics", ics(calendar({event("a", "one")})));
  // The collection takes the place of "index", and its space is escaped in the request. The
  // display name keeps the unescaped form after the instance name.
  auto s = storage({{"url", server.url("/cal/index")},
                    {"collection", "holidays de.ics"},
                    {"instance_name", "feed"}});
  EXPECT_EQ(hrefs(*s).size(), 1u);
  EXPECT_EQ(s->display(), "feed/holidays de.ics");
  // Without an instance name the storage is shown by its class and arguments instead.
  auto unnamed = storage({{"username", "me"}});
  EXPECT_EQ(unnamed->display(),
            "<HttpStorage(**{'username': 'me', 'url': '" + server.url("/feed.ics") + "'})>");
}

TEST_F(HttpStorageTest, TheTypeIsRegisteredWithItsParameters) {
  const StorageType* type = find_storage_type("http");
  // Compares addresses: the registry must return the very same object, not an equal copy.
  ASSERT_EQ(type, &http_storage_type());
  std::vector<std::string> names;
  for (const auto& p : type->params) names.push_back(p.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"url", "username", "password", "verify", "auth", "useragent",
                                      "verify_fingerprint", "auth_cert", "filter_hook"}));
  EXPECT_TRUE(type->takes_connector);
  EXPECT_TRUE(type->read_only);
  EXPECT_EQ(type->class_name, "HttpStorage");
  // A feed is a single file with nothing to discover, so the attempt is reported as not supported.
  EXPECT_THROW(run(discover_collections(*type, json::object(), context)), NotSupportedError);
  try {
    // A username alone is not enough for digest; the missing password is reported at construction,
    // before any request.
    storage({{"auth", "digest"}, {"username", "me"}});
    FAIL() << "no exception";
  } catch (const UserError& e) {
    EXPECT_EQ(e.text(), "You need to specify username and password for digest authentication.");
  }
}

}  // namespace
}  // namespace kithsail
