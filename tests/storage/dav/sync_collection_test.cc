// Incremental listing of the DAV storages with the sync-collection REPORT
// against a scripted loopback server: how answers are read (changes,
// removals, skipped members, truncated reports) and how refused tokens and
// servers without the report fall back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/connector.h"
#include "async/loop.h"
#include "storage/dav/caldav.h"
#include "storage/dav/xml.h"
#include "support/http_server.h"

namespace kithsail {
namespace {

using Server = testing::HttpServer;

// A sync-collection answer: the responses, then the token (none when
// empty).
Server::Response report(const std::vector<std::string>& responses, const std::string& token) {
  // The pieces are joined as they are, without escaping, so callers pass finished XML fragments
  // and tokens that need no escaping.
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<d:multistatus xmlns:d=\"DAV:\">";
  for (const auto& r : responses) body += r;
  if (!token.empty()) body += "<d:sync-token>" + token + "</d:sync-token>";
  body += "</d:multistatus>";
  return Server::Response(207, std::move(body), {{"Content-Type", "application/xml"}});
}

std::string member(const std::string& href, const std::string& etag,
                   const std::string& type = "text/calendar") {
  // The etag is inserted with whatever quotes the caller wrote, and the tests expect those quotes
  // back in the listing. An empty etag still produces the element, only with no text.
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag +
         "</d:getetag><d:getcontenttype>" + type +
         "</d:getcontenttype><d:resourcetype/></d:prop>"
         "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

std::string with_status(const std::string& href, int status) {
  // The status sits directly under the response, with no propstat, so it speaks for the whole
  // href: 404 for a member that is gone, 507 on the collection for a truncated report.
  return "<d:response><d:href>" + href + "</d:href><d:status>HTTP/1.1 " +
         std::to_string(status) + " X</d:status></d:response>";
}

std::vector<std::string> hrefs(const std::vector<ListEntry>& entries) {
  std::vector<std::string> out;
  // Href and etag are joined by a space so that one vector comparison checks both, along with the
  // order of the entries.
  for (const auto& e : entries) out.push_back(e.href + " " + e.etag);
  return out;
}

class DavSyncCollectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Storage> caldav(Args extra = Args::object()) {
    Args args{{"url", server_.url("/cal/")}};
    // Entries in extra are applied last, so they add to the defaults or replace them, the url
    // included.
    for (auto& [key, value] : extra.items()) args[key] = value;
    StorageContext context{&pool_};
    context.env = env_;
    return caldav_storage_type().construct(args, context);
  }
  std::optional<IncrementalListing> changes(std::optional<std::string> token,
                                            Args extra = Args::object()) {
    // Each call constructs a new storage, so between two calls in one test only the token handed
    // back in and whatever pool_ keeps can carry over. The local variable keeps the storage alive
    // until the loop has finished the listing.
    auto storage = caldav(std::move(extra));
    return loop_.run(storage->list_changes(std::move(token)));
  }
  // The sync-token element of each request's body ("<sync-token/>" for
  // none).
  std::vector<std::string> tokens_sent() const {
    std::vector<std::string> out;
    // Covers every request since the fixture was created, not just those of the last call. It also
    // expects each one to be a REPORT, so it does not suit a test in which PROPFIND is sent.
    for (const auto& r : server_.requests()) {
      EXPECT_EQ(r.method, "REPORT");
      EXPECT_EQ(r.header("Depth"), "0");
      EXPECT_NE(r.body.find("<sync-level>1</sync-level>"), std::string::npos);
      EXPECT_NE(r.body.find("<getetag/>"), std::string::npos);
      auto start = r.body.find("<sync-token");
      // The first '>' closes the opening tag and the second closes the end tag, so the substring
      // spans the whole element, with its text still escaped as it was sent.
      auto end = r.body.find('>', r.body.find('>', start) + 1);
      // The empty form has a single '>', so the search above would run on into the next element.
      // The form is 13 characters long, which puts its '>' at start + 12.
      if (r.body.compare(start, 13, "<sync-token/>") == 0) end = start + 12;
      out.push_back(r.body.substr(start, end - start + 1));
    }
    return out;
  }

  Env env_;

  async::EventLoop loop_;
  // Declared after loop_ because it is built on it; members are destroyed in reverse order, so the
  // loop outlives the pool.
  async::Connector pool_{loop_};
  Server server_;
};

TEST_F(DavSyncCollectionTest, WithoutTokenOneReportGivesTheWholeListingAndAToken) {
  server_.route("/cal/", report({member("/cal/", "\"c\"", "httpd/unix-directory"),
                                 member("/cal/a.ics", "\"1\""), member("/cal/b%20c.ics", "\"2\""),
                                 member("/cal/page.html", "\"3\"", "text/html"),
                                 with_status("/cal/gone.ics", 404)},
                                "http://server/sync/1"));
  auto listing = changes(std::nullopt);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->complete);
  EXPECT_EQ(listing->token, "http://server/sync/1");
  EXPECT_EQ(hrefs(listing->changed),
            (std::vector<std::string>{"/cal/a.ics \"1\"", "/cal/b%20c.ics \"2\""}));
  // The 404 for gone.ics is dropped: without a token there is no earlier state from which
  // something could have been removed.
  EXPECT_TRUE(listing->removed.empty());
  EXPECT_EQ(tokens_sent(), std::vector<std::string>{"<sync-token/>"});
}

TEST_F(DavSyncCollectionTest, ChangesSinceATokenNameChangedAndRemovedHrefs) {
  server_.route("/cal/",
                report({member("/cal/a.ics", "\"5\""), with_status("/cal/b.ics", 404),
                        // Not something the listing shows: counts as gone.
                        member("/cal/page.html", "\"3\"", "text/html"),
                        member("/cal/noetag.ics", ""),
                        // A repeated href keeps its first report.
                        member("/cal/a.ics", "\"6\""), with_status("/cal/a.ics", 404),
                        // Normalised like every listed href.
                        member("/cal/sub/../d%7e.ics", "\"7\"")},
                       "t2"));
  // The ampersand checks that the token is escaped when it is written into the request body.
  auto listing = changes("t&1");
  ASSERT_TRUE(listing);
  EXPECT_FALSE(listing->complete);
  EXPECT_EQ(listing->token, "t2");
  // a.ics keeps etag "5": within one report the later "6" and the 404 for the same href are both
  // ignored, which is also why it is missing from removed. The last href loses its "sub/.." and
  // has %7e decoded to "~".
  EXPECT_EQ(hrefs(listing->changed),
            (std::vector<std::string>{"/cal/a.ics \"5\"", "/cal/d~.ics \"7\""}));
  EXPECT_EQ(listing->removed,
            (std::vector<std::string>{"/cal/b.ics", "/cal/page.html", "/cal/noetag.ics"}));
  EXPECT_EQ(tokens_sent(), std::vector<std::string>{"<sync-token>t&amp;1</sync-token>"});
}

TEST_F(DavSyncCollectionTest, TruncatedReportContinuesFromTheReturnedToken) {
  // The 507 on the collection marks the first page as partial, so its token t1 is where the next
  // request starts. The second page then overrides the first: a.ics goes and b.ics gets etag "2".
  // Across pages the later word wins, unlike repeats within one report.
  const std::vector<Server::Response> pages = {
      report({member("/cal/a.ics", "\"1\""), member("/cal/b.ics", "\"1\""),
              with_status("/cal/", 507)},
             "t1"),
      report({with_status("/cal/a.ics", 404), member("/cal/b.ics", "\"2\""),
              member("/cal/c.ics", "\"1\"")},
             "t2")};
  for (std::optional<std::string> start : {std::optional<std::string>(), std::optional<std::string>("t0")}) {
    // Set again in each round so that the second start also begins at the first page.
    server_.route("/cal/", pages);
    auto listing = changes(start);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->token, "t2");
    // Complete depends on where the listing started, not on how many pages it took.
    EXPECT_EQ(listing->complete, !start);
    EXPECT_EQ(hrefs(listing->changed),
              (std::vector<std::string>{"/cal/b.ics \"2\"", "/cal/c.ics \"1\""}));
    // From a token, a.ics is gone; in a whole listing it is simply absent.
    EXPECT_EQ(listing->removed, start ? std::vector<std::string>{"/cal/a.ics"}
                                      : std::vector<std::string>{});
  }
  // Two requests for each round: the starting token, then t1 from the truncated page.
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"<sync-token/>", "<sync-token>t1</sync-token>",
                                                     "<sync-token>t0</sync-token>",
                                                     "<sync-token>t1</sync-token>"}));
}

TEST_F(DavSyncCollectionTest, TruncationWithoutProgressFails) {
  // The truncated report hands back the token that was sent, so continuing would repeat the same
  // request without end. The href "/cal" lacks the final slash and still counts as the collection.
  server_.route("/cal/", report({member("/cal/a.ics", "\"1\""), with_status("/cal", 507)}, "t1"));
  EXPECT_THROW(changes("t1"), InvalidResponse);
  // A single request shows that this failure is neither retried nor turned into a whole listing.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(DavSyncCollectionTest, RefusedTokenFallsBackToTheWholeListing) {
  for (int status : {403, 409, 400, 500}) {
    server_.route("/cal/", std::vector<Server::Response>{
                               Server::Response(status, "<d:error xmlns:d=\"DAV:\">"
                                                        "<d:valid-sync-token/></d:error>"),
                               report({member("/cal/a.ics", "\"1\"")}, "fresh")});
    // The server's request log grows over all four rounds, so this marks where the current round's
    // requests begin.
    std::size_t before = server_.requests().size();
    auto listing = changes("expired");
    ASSERT_TRUE(listing) << status;
    // The caller must be able to tell that this is a whole listing and not the changes since
    // "expired", because nothing is reported as removed.
    EXPECT_TRUE(listing->complete) << status;
    EXPECT_EQ(listing->token, "fresh");
    EXPECT_EQ(hrefs(listing->changed), std::vector<std::string>{"/cal/a.ics \"1\""});
    auto sent = tokens_sent();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + before, sent.end()),
              (std::vector<std::string>{"<sync-token>expired</sync-token>", "<sync-token/>"}));
  }
}

TEST_F(DavSyncCollectionTest, WithoutSupportTheCallerListsWithPropfind) {
  struct Case {
    std::optional<std::string> token;
    Server::Response answer;
  } cases[] = {
      {std::nullopt, Server::Response(501)},
      {std::nullopt, Server::Response(403)},
      {std::nullopt, Server::Response(405)},
      // Refused with a token, and then without one.
      {"t1", Server::Response(501)},
      // A multistatus without a token: the report is not understood.
      {std::nullopt, report({member("/cal/a.ics", "\"1\"")}, "")},
  };
  for (auto& c : cases) {
    server_.route("/cal/", c.answer);
    EXPECT_FALSE(changes(c.token)) << c.answer.status;
  }
}

// A server without the report that offers a ctag: the whole listing comes
// with a state token, which is never sent as a sync token and, given back,
// tells whether the collection moved since.
TEST_F(DavSyncCollectionTest, WithoutSupportTheCtagNamesTheState) {
  // Captured by reference below, so assigning to it later changes what the server answers, as if
  // the collection had been modified.
  std::string ctag = "c1";
  // Answers are picked by method and depth: the REPORT is refused, a Depth 0 request gets the
  // ctag, and the remaining Depth 1 request gets the members.
  server_.fallback([&ctag](const Server::Request& r) {
    if (r.method == "REPORT") return Server::Response(501);
    if (r.header("Depth") == "0")
      return report({"<d:response><d:href>/cal/</d:href><d:propstat><d:prop>"
                     "<cs:getctag xmlns:cs=\"http://calendarserver.org/ns/\">" +
                     ctag + "</cs:getctag></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                            "</d:propstat></d:response>"},
                    "");
    return report({member("/cal/a.ics", "\"1\"")}, "");
  });
  auto first = changes(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->complete);
  // With no earlier token there is nothing to compare with, so a first listing does not count as
  // moved.
  EXPECT_FALSE(first->moved);
  EXPECT_TRUE(is_state_token(first->token)) << first->token;
  EXPECT_EQ(hrefs(first->changed), std::vector<std::string>{"/cal/a.ics \"1\""});

  // The ctag is still c1, so the state token comes back unchanged.
  auto same = changes(first->token);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->moved);
  EXPECT_EQ(same->token, first->token);
  ctag = "c2";
  auto moved = changes(first->token);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->complete);
  EXPECT_TRUE(moved->moved);
  EXPECT_NE(moved->token, first->token);
  EXPECT_EQ(hrefs(moved->changed), std::vector<std::string>{"/cal/a.ics \"1\""});
  // Only the part after the prefix is searched for, so the check also catches a token sent with
  // its prefix stripped.
  for (const auto& r : server_.requests())
    EXPECT_EQ(r.body.find(first->token.substr(STATE_TOKEN_PREFIX.size())), std::string::npos)
        << r.body;
  // The report was refused once and not asked again on this pool: then
  // each look is the state, then the listing.
  std::vector<std::string> asked;
  for (const auto& r : server_.requests()) asked.push_back(r.method + " " + r.header("Depth").value_or(""));
  // The first call makes three requests and the two later calls two each, seven in all.
  EXPECT_EQ(asked, (std::vector<std::string>{"REPORT 0", "PROPFIND 0", "PROPFIND 1", "PROPFIND 0",
                                             "PROPFIND 1", "PROPFIND 0", "PROPFIND 1"}));
}

TEST_F(DavSyncCollectionTest, NothingIsAskedWhenTheListingCannotBeIncremental) {
  // An item type filter, a date range and the full listing setting each rule out an incremental
  // listing on their own. The result is empty even where a token is given.
  EXPECT_FALSE(changes(std::nullopt, Args{{"item_types", {"VEVENT"}}}));
  EXPECT_FALSE(changes("t1", Args{{"start_date", "datetime(2024, 1, 1)"},
                                  {"end_date", "datetime(2024, 2, 1)"}}));
  TestSettings full;
  full.dav_full_listing = true;
  // Takes effect because caldav() reads env_ anew whenever it builds a storage.
  env_ = Env(fs::system_ops(), full);
  EXPECT_FALSE(changes("t1"));
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace kithsail
