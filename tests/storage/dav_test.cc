// The DAV session, collection discovery, the DAV storage and the CalDAV and
// CardDAV storages against a scripted loopback server that records every
// request, so the exact requests and the error paths can be checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "async/connector.h"
#include "async/loop.h"
#include "http/request.h"
#include "log.h"
#include "storage/dav_discover.h"
#include "storage/dav_session.h"
#include "support/http_server.h"

namespace kithsail {
namespace {

using json = nlohmann::ordered_json;
using Server = testing::HttpServer;

// --- Multistatus answers ---------------------------------------------------

std::string multistatus(const std::vector<std::string>& responses) {
  // The root binds the prefixes d, c and card. The fragments passed in use them without declaring
  // them, so another prefix would make the answer unreadable. An empty vector gives a valid answer
  // that lists nothing.
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
      "xmlns:card=\"urn:ietf:params:xml:ns:carddav\">";
  for (const auto& r : responses) out += r;
  return out + "</d:multistatus>";
}

std::string response(const std::string& href, const std::string& props) {
  // Both arguments go in as raw XML without escaping, so callers pass hrefs already
  // percent-encoded and properties as complete elements.
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// A listed collection; `types` goes inside resourcetype.
std::string collection(const std::string& href, const std::string& types) {
  return response(href, "<d:resourcetype>" + types + "</d:resourcetype>");
}
// A calendar carries both types, while the plain home sets in these tests carry only d:collection.
// That difference is what lets a listing skip the home set itself.
const std::string kCalendarType = "<d:collection/><c:calendar/>";

Server::Response xml(int status, std::string body) {
  return Server::Response(status, std::move(body),
                          {{"Content-Type", "application/xml; charset=utf-8"}});
}
Server::Response redirect(const std::string& location) {
  return Server::Response(301, "", {{"Location", location}});
}

// --- Fixture ---------------------------------------------------------------

class DavTest : public ::testing::Test {
 protected:
  // Drives the task on the fixture's loop until it finishes and returns its result. An exception
  // from the task comes out of this call, which the error tests rely on.
  template <typename T>
  T run(async::Task<T> task) {
    return loop_.run(std::move(task));
  }

  // The context holds a pointer to the fixture's pool, so sessions built from it must not outlive
  // the fixture.
  StorageContext context() { return StorageContext{&pool_}; }

  // Session arguments for a URL on the server.
  Args args(const std::string& path) { return Args{{"url", server_.url(path)}}; }

  std::shared_ptr<DAVSession> session(const std::string& path) {
    return DAVSession::init_and_remaining_args(args(path), context()).first;
  }

  // (method, target, Depth) of every request so far.
  std::vector<std::string> requests() const {
    // A request without a Depth header shows "-" in that place, so a listing reads "PROPFIND /dav/
    // 1" and a missing header is still visible in comparisons.
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      out.push_back(r.method + " " + r.target + " " + r.header("Depth").value_or("-"));
    return out;
  }

  // The order of these members matters: the pool is constructed from the loop, and reverse
  // destruction takes the pool down while the loop still exists.
  async::EventLoop loop_;
  async::Connector pool_{loop_};
  Server server_;
};

// --- Session ----------------------------------------------------------------

TEST_F(DavTest, SessionUrlEndsInExactlyOneSlash) {
  // The closing slash decides how relative paths resolve: "x.ics" against "/dav" would give
  // "/x.ics", but against "/dav/" it gives "/dav/x.ics".
  for (std::string path : {"/dav", "/dav/", "/dav///"})
    EXPECT_EQ(session(path)->url(), server_.url("/dav/")) << path;
}

TEST_F(DavTest, RequestPathsResolveAgainstTheSessionUrl) {
  for (std::string path : {"/dav/x.ics", "/other/x.ics", "/dav/", "/dav/sub/a%20b.ics"})
    server_.route(path, Server::Response(200));
  auto s = session("/dav");
  // A relative path is appended to the session URL, an absolute path replaces the whole path, and
  // an empty one asks for the session URL itself. The escaped %20 must go out unchanged, not as
  // %2520.
  for (std::string path : {"x.ics", "/other/x.ics", "", "sub/a%20b.ics"})
    run(s->request("GET", path, s->get_default_headers()));
  auto seen = server_.requests();
  // Fatal on purpose, because the lines below index into the list.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/dav/x.ics");
  EXPECT_EQ(seen[1].target, "/other/x.ics");
  EXPECT_EQ(seen[2].target, "/dav/");
  EXPECT_EQ(seen[3].target, "/dav/sub/a%20b.ics");
}

TEST_F(DavTest, DefaultHeadersAndBodyGoOut) {
  server_.route("/dav/", Server::Response(200));
  Args a = args("/dav/");
  // The useragent argument ends up in the User-Agent header; the content type checked below comes
  // from the session's defaults, as the test never sets it.
  a["useragent"] = "agent/1";
  auto s = DAVSession::init_and_remaining_args(a, context()).first;
  http::Headers headers = s->get_default_headers();
  headers.set("Depth", "0");
  run(s->request("PROPFIND", "", headers, std::string("<x/>")));
  auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.method, "PROPFIND");
  EXPECT_EQ(seen.header("User-Agent"), "agent/1");
  EXPECT_EQ(seen.header("Content-Type"), "application/xml; charset=UTF-8");
  EXPECT_EQ(seen.header("Depth"), "0");
  EXPECT_EQ(seen.body, "<x/>");
  // Each call gives a fresh map.
  EXPECT_FALSE(s->get_default_headers().contains("Depth"));
}

TEST_F(DavTest, SessionSplitsItsArgumentsAndChecksThem) {
  Args given = {{"url", "http://h/"}, {"username", "u"}, {"instance_name", "x"},
                {"read_only", true}};
  // The session takes the arguments it understands, here url and username, and hands back the
  // others untouched for its caller.
  auto [s, rest] = DAVSession::init_and_remaining_args(given, context());
  EXPECT_EQ(rest, (Args{{"instance_name", "x"}, {"read_only", true}}));
  EXPECT_EQ(s->username(), "u");
  EXPECT_EQ(s->useragent(), http::USERAGENT);

  // A missing url is an ArgumentError, while a url of the wrong type, here a number, is a
  // UserError.
  EXPECT_THROW(DAVSession::init_and_remaining_args(Args{{"username", "u"}}, context()),
               ArgumentError);
  EXPECT_THROW(DAVSession::init_and_remaining_args(Args{{"url", 5}}, context()), UserError);
  // A bad auth is reported before a bad verify.
  try {
    DAVSession::init_and_remaining_args(
        Args{{"url", "http://h/"}, {"auth", "digest"}, {"verify", false}}, context());
    FAIL();
  } catch (const UserError& e) {
    // Digest authentication needs a username and a password and neither is given, so this wording
    // shows which of the two arguments was complained about.
    EXPECT_NE(e.text().find("username and password"), std::string::npos) << e.text();
  }
}

// --- Discovery ----------------------------------------------------------------

TEST_F(DavTest, ConfiguredHomeSetIsDiscoveredWithOneRequest) {
  server_.route("/dav/", xml(207, multistatus({
                                      collection("/dav/", "<d:collection/>"),
                                      collection("/dav/work/", kCalendarType),
                                      collection("/dav/books/", "<d:collection/><card:addressbook/>"),
                                      collection("/dav/Work%20Calendar/", kCalendarType),
                                      collection("/dav/work/", kCalendarType),
                                  })));
  Args config = args("/dav/");
  config["type"] = "caldav";
  // A null collection is accepted by the constructor; each result below replaces it with the name
  // of the collection found.
  config["collection"] = nullptr;
  CalDiscover discovery(session("/dav/"), config);
  auto maps = run(discovery.discover());

  // Five entries shrink to two: the home set is a plain collection, the address book has the wrong
  // type, and the second "/dav/work/" is a duplicate.
  ASSERT_EQ(maps.size(), 2u);
  // Other configuration keys, here type, are carried over into each result, so a map can be used
  // directly as storage arguments.
  EXPECT_EQ(maps[0], (Args{{"url", server_.url("/dav/work/")}, {"type", "caldav"},
                           {"collection", "work"}}));
  EXPECT_EQ(maps[1]["url"], server_.url("/dav/Work%20Calendar/"));
  // The URL keeps its escape, while the collection name is the decoded last segment.
  EXPECT_EQ(maps[1]["collection"], "Work Calendar");

  // A depth 1 listing that already contains calendars ends the search, so neither the principal
  // nor the home set is asked for.
  EXPECT_EQ(requests(), std::vector<std::string>{"PROPFIND /dav/ 1"});
  EXPECT_EQ(server_.requests()[0].body, Discover::collection_xml());
}

TEST_F(DavTest, ConfiguredPrincipalTakesFourRequests) {
  // The answers of a route are handed out in order. The first lists no calendar, which starts the
  // search; the second names the principal and the third its home set. All three go to the same
  // path because the principal is the configured URL.
  server_.route("/principal/",
                {xml(207, multistatus({collection("/principal/", "<d:collection/>")})),
                 xml(207, multistatus({response("/principal/",
                                                "<d:current-user-principal><d:href>/principal/"
                                                "</d:href></d:current-user-principal>")})),
                 xml(207, multistatus({response("/principal/",
                                                "<c:calendar-home-set><d:href>/cals</d:href>"
                                                "</c:calendar-home-set>")}))});
  // The home set was announced as "/cals" without a slash, but the listing is requested from
  // "/cals/".
  server_.route("/cals/", xml(207, multistatus({collection("/cals/home/", kCalendarType)})));

  CalDiscover discovery(session("/principal/"), args("/principal/"));
  auto urls = run(discovery.find_collections());
  EXPECT_EQ(urls, std::vector<std::string>{server_.url("/cals/home/")});
  // Depth 0 asks about the resource itself and is used for the principal and the home set; depth 1
  // includes its members and is used for listings.
  EXPECT_EQ(requests(), (std::vector<std::string>{"PROPFIND /principal/ 1",
                                                  "PROPFIND /principal/ 0",
                                                  "PROPFIND /principal/ 0",
                                                  "PROPFIND /cals/ 1"}));
  auto seen = server_.requests();
  EXPECT_EQ(seen[1].body, Discover::principal_xml());
  // The body is compared exactly, so white space and the leading line feed count.
  EXPECT_EQ(seen[2].body,
            "\n<propfind xmlns=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n"
            "    <prop>\n"
            "        <c:calendar-home-set />\n"
            "    </prop>\n"
            "</propfind>\n");
}

TEST_F(DavTest, BareRootFallsBackToTheWellKnownUriAndFollowsItsRedirect) {
  // "/" answers 404 to everything (unscripted).
  server_.route("/.well-known/carddav", redirect("/dav/p/"));
  // From here on each href is relative and must be resolved against the URL that answered: "me/"
  // gives "/dav/p/me/", "books/" gives "/dav/p/me/books/" and "contacts/" is added to that.
  // Resolving against the configured "/" would miss these routes.
  server_.route("/dav/p/",
                {xml(207, multistatus({response("/dav/p/",
                                                "<d:current-user-principal><d:href>me/</d:href>"
                                                "</d:current-user-principal>")}))});
  server_.route("/dav/p/me/",
                xml(207, multistatus({response("/dav/p/me/",
                                               "<card:addressbook-home-set><d:href>books/"
                                               "</d:href></card:addressbook-home-set>")})));
  server_.route("/dav/p/me/books/",
                xml(207, multistatus({collection(
                             "contacts/", "<d:collection/><card:addressbook/>")})));

  log::Capture capture;
  log::set_threshold(spdlog::level::debug);
  CardDiscover discovery(session("/"), args("/"));
  auto urls = run(discovery.find_collections());
  log::set_threshold(spdlog::level::info);

  EXPECT_EQ(urls, std::vector<std::string>{server_.url("/dav/p/me/books/contacts/")});
  // After the 301 the request is repeated as a PROPFIND with its Depth header, not turned into a
  // GET.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "PROPFIND / 1", "PROPFIND / 0", "PROPFIND /.well-known/carddav 0",
                            "PROPFIND /dav/p/ 0", "PROPFIND /dav/p/me/ 0",
                            "PROPFIND /dav/p/me/books/ 1"}));
  auto texts = capture.texts();
  // Looks for a whole line anywhere in the log, since other debug lines may come in between.
  auto has = [&](const std::string& line) {
    return std::find(texts.begin(), texts.end(), line) != texts.end();
  };
  EXPECT_TRUE(has("Given URL is not a homeset URL"));
  EXPECT_TRUE(has("Trying out well-known URI"));
}

TEST_F(DavTest, PrincipalFallsBackToTheAnswersUrlWithoutCurrentUserPrincipal) {
  // The answer is a success but names no principal, so the URL that answered serves as the
  // principal.
  server_.route("/dav/x%20y/", xml(207, multistatus({response("/dav/x%20y/", "<d:displayname/>")})));
  CalDiscover discovery(session("/dav/x%20y/"), args("/dav/x%20y/"));
  // The fallback URL comes back with its path decoded: a space where the request had %20.
  EXPECT_EQ(run(discovery.find_principal()), server_.url("/dav/x y/"));
}

TEST_F(DavTest, HomeSetErrors) {
  // This one answer serves both steps. The principal lookup falls back to "/dav/" itself, and the
  // home-set lookup then finds no home set in it.
  server_.route("/dav/", {xml(207, multistatus({response("/dav/", "<d:displayname/>")}))});
  CalDiscover discovery(session("/dav/"), args("/dav/"));
  try {
    run(discovery.find_home());
    FAIL();
  } catch (const InvalidXMLResponse& e) {
    EXPECT_EQ(e.text(), "Couldn't find home-set.");
  }
  // The home-set answer is parsed strictly: a control character is an error.
  server_.route("/dav/", {xml(207, multistatus({response("/dav/",
                                                         "<d:current-user-principal><d:href>/dav/"
                                                         "</d:href></d:current-user-principal>")})),
                          xml(207, "<a>\f</a>")});
  // The first answer is a valid principal, so the failure can only come from the second, whose
  // form feed is not cleaned away.
  EXPECT_THROW(run(discovery.find_home()), InvalidValueError);
}

TEST_F(DavTest, NullResourceTypeCountsEveryListedResource) {
  server_.route("/dav/", xml(207, multistatus({collection("/dav/", "<d:collection/>"),
                                               response("/dav/other/", ""),
                                               "<d:response><d:href>/dav/bare/</d:href></d:response>"})));
  DiscoveryKind kind = CardDiscover::variant();
  // The kind is a local copy, so clearing its type filter changes this discovery only. Without a
  // filter the home set itself, an entry with empty properties and one with no propstat at all are
  // returned too.
  kind.resourcetype.reset();
  Discover discovery(session("/dav/"), args("/dav/"), kind);
  EXPECT_EQ(run(discovery.find_collections()),
            (std::vector<std::string>{server_.url("/dav/"), server_.url("/dav/other/"),
                                      server_.url("/dav/bare/")}));
}

// Answers of a server whose principal and home set are both "/dav/".
Server::Response principal_answer() {
  return xml(207, multistatus({response("/dav/",
                                        "<d:current-user-principal><d:href>/dav/</d:href>"
                                        "</d:current-user-principal>")}));
}
// The tag is a prefixed name whose prefix must be one that multistatus() binds, such as c or card.
Server::Response home_answer(const std::string& tag) {
  return xml(207, multistatus({response("/dav/", "<" + tag + "><d:href>/dav/</d:href></" + tag +
                                                     ">")}));
}

TEST_F(DavTest, CountedResponseWithoutHrefFailsTheListing) {
  // The entry has a calendar's resourcetype, so it is counted, and only then does its missing href
  // matter.
  auto listing = xml(207, multistatus({"<d:response><d:propstat><d:prop><d:resourcetype>" +
                                       kCalendarType +
                                       "</d:resourcetype></d:prop></d:propstat></d:response>"}));
  // The first failure leads to the home set, whose listing fails for good.
  server_.route("/dav/", {listing, principal_answer(), home_answer("c:calendar-home-set"), listing});
  CalDiscover discovery(session("/dav/"), args("/dav/"));
  try {
    run(discovery.find_collections());
    FAIL();
  } catch (const InvalidXMLResponse& e) {
    EXPECT_EQ(e.text(), "Missing href tag for collection props.");
  }
  // The four are the first listing, the principal, the home set and the second listing; an error
  // that ended the search at once would leave only one.
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(DavTest, CollectionNamesFromUrls) {
  CalDiscover discovery(session("/"), args("/"));
  struct Case {
    // The name is the last segment after trailing slashes are removed, percent-decoded to UTF-8
    // bytes. A bare path without scheme and host works as well.
    std::string url, name;
  } cases[] = {
      {"http://h/dav/Work%20Calendar/", "Work Calendar"},
      {"http://h/dav/home///", "home"},
      {"http://h/dav/caf%C3%A9", "caf\xc3\xa9"},
      {"/a/b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery.get_collection_from_url(c.url), c.name);
}

TEST_F(DavTest, GivenCollectionIsRefused) {
  Args a = args("/");
  a["collection"] = "x";
  try {
    // The constructor itself refuses a collection that is not null, before any request is sent.
    CalDiscover discovery(session("/"), a);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.text(), "collection argument must not be given.");
  }
}

TEST_F(DavTest, CreateReturnsAnExistingCollectionWithoutMkcol) {
  server_.route("/dav/", xml(207, multistatus({collection("/dav/work/", kCalendarType)})));
  CalDiscover discovery(session("/dav/"), args("/dav/"));
  // create() runs discovery first and compares names, so "work" matches the listed "/dav/work/"
  // and its arguments are returned.
  Args created = run(discovery.create("work"));
  EXPECT_EQ(created["url"], server_.url("/dav/work/"));
  EXPECT_EQ(created["collection"], "work");
  EXPECT_EQ(requests(), std::vector<std::string>{"PROPFIND /dav/ 1"});
}

TEST_F(DavTest, CreateSendsMkcolToTheHomeSet) {
  const auto principal = principal_answer();
  const auto home = home_answer("c:calendar-home-set");
  // The listing holds only the home set itself, so both rounds of discovery end without the wanted
  // name and creation has to follow.
  const auto listing = xml(207, multistatus({collection("/dav/", "<d:collection/>")}));
  // listing, principal, home set, listing (discover); principal, home set (create)
  server_.route("/dav/", {listing, principal, home, listing, principal, home});
  // The name is escaped when it is joined to the home set: the space becomes %20, while @ stays as
  // it is.
  server_.route("/dav/new%20one@x", Server::Response(201));

  Args config = args("/dav/");
  config["username"] = "";
  CalDiscover discovery(session("/dav/"), config);
  Args created = run(discovery.create("new one@x"));
  EXPECT_EQ(created["collection"], "new one@x");
  EXPECT_EQ(created["url"], server_.url("/dav/new%20one@x"));
  EXPECT_EQ(created["username"], "");

  auto seen = server_.requests();
  // Six requests go to "/dav/" as scripted above, and the MKCOL is the seventh.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[6].method, "MKCOL");
  EXPECT_EQ(seen[6].target, "/dav/new%20one@x");
  EXPECT_FALSE(seen[6].header("Depth"));
  EXPECT_EQ(seen[6].header("Content-Type"), "application/xml; charset=UTF-8");
  // The new resource is declared as a collection and a calendar at once; the calendar type comes
  // from the discovery kind in use, under its own namespace prefix.
  EXPECT_EQ(seen[6].body,
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<mkcol xmlns=\"DAV:\">\n"
            "    <set>\n"
            "        <prop>\n"
            "            <resourcetype>\n"
            "                <collection/>\n"
            "                <ns0:calendar xmlns:ns0=\"urn:ietf:params:xml:ns:caldav\" />\n"
            "            </resourcetype>\n"
            "        </prop>\n"
            "    </set>\n"
            "</mkcol>\n");
}

TEST_F(DavTest, RefusedMkcolIsNotSupported) {
  const auto listing = xml(207, multistatus({}));
  const auto principal = principal_answer();
  // The session asks "/dav/book/", which lists nothing and names "/dav/" as principal. The home
  // set and the second listing are then read from "/dav/", and creation repeats the principal and
  // home-set lookups. That explains the two principal answers here and the two home-set answers
  // below.
  server_.route("/dav/book/", {listing, principal, principal});
  // This route has no closing slash and is separate from the one above; only the MKCOL goes to it.
  server_.route("/dav/book", Server::Response(403));
  server_.route("/dav/", {home_answer("card:addressbook-home-set"), listing,
                          home_answer("card:addressbook-home-set")});
  // A null collection takes the name of the configured URL.
  CardDiscover discovery(session("/dav/book"), args("/dav/book"));
  try {
    run(discovery.create(std::nullopt));
    FAIL();
  } catch (const NotSupportedError& e) {
    EXPECT_NE(e.text().find("403"), std::string::npos) << e.text();
  }
  // The refused MKCOL is the last request, so nothing else is tried after the 403.
  EXPECT_EQ(server_.requests().back().method, "MKCOL");
  EXPECT_EQ(server_.requests().back().target, "/dav/book");
}

}  // namespace
}  // namespace kithsail
