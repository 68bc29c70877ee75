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
#include "storage/dav/caldav.h"
#include "storage/dav/discover.h"
#include "storage/dav/session.h"
#include "storage/registry.h"
#include "support/http_server.h"
#include "util/log.h"

namespace kithsail {
namespace {

using json = nlohmann::ordered_json;
using Server = testing::HttpServer;

// --- Multistatus answers ---------------------------------------------------

std::string multistatus(const std::vector<std::string>& responses) {
  // The prefixes d, c and card are declared once on the root, so the fragments handed in can use
  // them freely. A fragment with any other prefix has to declare it itself, as the calendar-color
  // answer in the Metadata test does.
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
      "xmlns:card=\"urn:ietf:params:xml:ns:carddav\">";
  // The fragments are joined in the order given and nothing is escaped. An empty list still gives
  // a well-formed answer with no responses in it, which the refused MKCOL test uses as a listing.
  for (const auto& r : responses) out += r;
  return out + "</d:multistatus>";
}

// Both arguments go in as raw XML, so a caller can pass markup in props and whitespace around the
// href. The properties are reported under a 200 propstat; tests that need a response with no href,
// no propstat or a failed status write the element by hand.
std::string response(const std::string& href, const std::string& props) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// A listed collection; `types` goes inside resourcetype.
std::string collection(const std::string& href, const std::string& types) {
  return response(href, "<d:resourcetype>" + types + "</d:resourcetype>");
}
// A calendar carries two types, the plain collection and the calendar one. Discovery tells it from
// an ordinary folder or an address book by the second.
const std::string kCalendarType = "<d:collection/><c:calendar/>";

Server::Response xml(int status, std::string body) {
  return Server::Response(status, std::move(body),
                          {{"Content-Type", "application/xml; charset=utf-8"}});
}
// The tests pass a bare path as location, so the client has to resolve it against the URL it asked
// before it can follow it.
Server::Response redirect(const std::string& location) {
  return Server::Response(301, "", {{"Location", location}});
}

// The method of a recorded request, followed by its Depth header when it
// has one: "PROPFIND 1", "PROPPATCH".
std::string method_and_depth(const Server::Request& r) {
  // A request without a Depth header gives the method alone, so a comparison with "REPORT" also
  // proves that no Depth was sent, while "REPORT 1" demands one.
  auto depth = r.header("Depth");
  return depth ? r.method + " " + *depth : r.method;
}

// Checks a recorded request: its method and Depth as method_and_depth()
// gives them, and its whole body.
void expect_request(const Server::Request& r, const std::string& method_depth,
                    const std::string& body) {
  // The helper is called for several requests of one test, and a failure inside it would point
  // only at these lines. The trace adds the method and target of the request being checked.
  SCOPED_TRACE(r.method + " " + r.target);
  EXPECT_EQ(method_and_depth(r), method_depth);
  EXPECT_EQ(r.body, body);
}

// --- Fixture ---------------------------------------------------------------

class DavTest : public ::testing::Test {
 protected:
  // Drives the loop until the task has finished and hands back its result. An exception thrown in
  // the task comes out of this call, which is what lets the tests wrap run() in EXPECT_THROW or a
  // try block.
  template <typename T>
  T run(async::Task<T> task) {
    return loop_.run(std::move(task));
  }

  // Every storage and session of one test gets a pointer to the same pool, so what is remembered
  // per pool is shared between them. The context must not outlive the fixture.
  StorageContext context() { return StorageContext{&pool_}; }

  // Session arguments for a URL on the server.
  Args args(const std::string& path) { return Args{{"url", server_.url(path)}}; }

  // Keeps only the session and drops the arguments it did not consume. Discovery gets the whole
  // configuration separately, so tests pass the same path to both.
  std::shared_ptr<DAVSession> session(const std::string& path) {
    return DAVSession::init_and_remaining_args(args(path), context()).first;
  }

  // (method, target, Depth) of every request so far.
  std::vector<std::string> requests() const {
    // A missing Depth is written as "-", so an entry always has three fields. Targets are compared
    // as they were sent, with their percent escapes.
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      out.push_back(r.method + " " + r.target + " " + r.header("Depth").value_or("-"));
    return out;
  }

  // The order of these members matters: pool_ is built from loop_, so the loop has to be declared
  // first. Members are destroyed in reverse, so the loop also outlives the pool.
  async::EventLoop loop_;
  async::Connector pool_{loop_};
  Server server_;
};

// --- Session ----------------------------------------------------------------

TEST_F(DavTest, SessionUrlEndsInExactlyOneSlash) {
  // "/dav" gains a slash, "/dav/" stays as it is and "/dav///" loses two, so the three spellings
  // end in the same URL.
  for (std::string path : {"/dav", "/dav/", "/dav///"})
    EXPECT_EQ(session(path)->url(), server_.url("/dav/")) << path;
}

// With the session at /dav/, "x.ics" becomes /dav/x.ics, a path with a leading slash replaces the
// whole path, and an empty path means the session URL itself. An existing %20 must go out
// unchanged and not be encoded a second time as %2520.
TEST_F(DavTest, RequestPathsResolveAgainstTheSessionUrl) {
  // The server answers 404 where nothing is routed, and that would surface as an exception from
  // run(). So the four expected targets are routed, not the four paths as they are given below.
  for (std::string path : {"/dav/x.ics", "/other/x.ics", "/dav/", "/dav/sub/a%20b.ics"})
    server_.route(path, Server::Response(200));
  auto s = session("/dav");
  for (std::string path : {"x.ics", "/other/x.ics", "", "sub/a%20b.ics"})
    run(s->request("GET", path, s->get_default_headers()));
  auto seen = server_.requests();
  // A fatal check, because the lines after it index into the list and would read past its end if a
  // request had not gone out.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/dav/x.ics");
  EXPECT_EQ(seen[1].target, "/other/x.ics");
  EXPECT_EQ(seen[2].target, "/dav/");
  EXPECT_EQ(seen[3].target, "/dav/sub/a%20b.ics");
}

// Follows a caller's way through the session: take the default headers, add to them, send them
// with a body. The configured user agent and the XML content type come from the defaults, Depth
// from the caller.
TEST_F(DavTest, DefaultHeadersAndBodyGoOut) {
  // (An empty success answer to a PROPFIND counts as cut short.)
  server_.route("/dav/", Server::Response(207, "<multistatus xmlns=\"DAV:\"/>"));
  Args a = args("/dav/");
  a["useragent"] = "agent/1";
  auto s = DAVSession::init_and_remaining_args(a, context()).first;
  http::Headers headers = s->get_default_headers();
  // Changes only the local copy. The last check of the test asks for the defaults again and
  // expects no Depth, so one caller's header cannot leak into the next request.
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

// The session takes the arguments it knows and returns the others for the storage. No request is
// sent here: the host "h" is made up and no task is run, so the checks are those made while the
// session is built.
TEST_F(DavTest, SessionSplitsItsArgumentsAndChecksThem) {
  Args given = {{"url", "http://h/"}, {"username", "u"}, {"instance_name", "x"},
                {"read_only", true}};
  auto [s, rest] = DAVSession::init_and_remaining_args(given, context());
  // The url and username have been consumed. The remaining two belong to the storage and must come
  // back with their values unchanged, or the storage would be built without them.
  EXPECT_EQ(rest, (Args{{"instance_name", "x"}, {"read_only", true}}));
  EXPECT_EQ(s->username(), "u");
  EXPECT_EQ(s->useragent(), http::USERAGENT);

  // A url that is absent is an ArgumentError, as for a call with a wrong set of arguments. A url
  // that is present but is a number is reported to the user as a bad setting.
  EXPECT_THROW(DAVSession::init_and_remaining_args(Args{{"username", "u"}}, context()),
               ArgumentError);
  EXPECT_THROW(DAVSession::init_and_remaining_args(Args{{"url", 5}}, context()), UserError);
  // A bad auth is reported before a bad verify.
  try {
    // Two settings are wrong at once: digest auth has no credentials, and verify is false. The
    // text of the error shows which check ran first.
    DAVSession::init_and_remaining_args(
        Args{{"url", "http://h/"}, {"auth", "digest"}, {"verify", false}}, context());
    FAIL();
  } catch (const UserError& e) {
    EXPECT_NE(e.text().find("username and password"), std::string::npos) << e.text();
  }
}

// --- Discovery ----------------------------------------------------------------

TEST_F(DavTest, ConfiguredHomeSetIsDiscoveredWithOneRequest) {
  // Five responses lead to two collections. /dav/ is a plain folder, /dav/books/ is an address
  // book and so not for the calendar discovery, and the second /dav/work/ repeats one already
  // counted.
  server_.route("/dav/", xml(207, multistatus({
                                      collection("/dav/", "<d:collection/>"),
                                      collection("/dav/work/", kCalendarType),
                                      collection("/dav/books/", "<d:collection/><card:addressbook/>"),
                                      collection("/dav/Work%20Calendar/", kCalendarType),
                                      collection("/dav/work/", kCalendarType),
                                  })));
  Args config = args("/dav/");
  config["type"] = "caldav";
  // A null collection counts as not given, so the constructor accepts it. A name in its place
  // would be refused, as GivenCollectionIsRefused shows.
  config["collection"] = nullptr;
  CalDiscover discovery(session("/dav/"), config);
  auto maps = run(discovery.discover());

  ASSERT_EQ(maps.size(), 2u);
  // Each map is the configuration with url and collection overwritten, so type survives and the
  // null collection is replaced by the name taken from the URL.
  EXPECT_EQ(maps[0], (Args{{"url", server_.url("/dav/work/")}, {"type", "caldav"},
                           {"collection", "work"}}));
  // The URL keeps its escape because it is used for requests, while the collection name is the
  // decoded last path segment and is meant for people and configuration.
  EXPECT_EQ(maps[1]["url"], server_.url("/dav/Work%20Calendar/"));
  EXPECT_EQ(maps[1]["collection"], "Work Calendar");

  // The listing of the configured URL already held calendars, so neither the principal nor the
  // home set was asked for.
  EXPECT_EQ(requests(), std::vector<std::string>{"PROPFIND /dav/ 1"});
  EXPECT_EQ(server_.requests()[0].body, Discover::collection_xml());
}

// The configured URL is first tried as a home set. Its listing holds no calendar, so discovery
// asks for the principal, then asks the principal for its home set, and lists that.
TEST_F(DavTest, ConfiguredPrincipalTakesFourRequests) {
  // The answers of a route are given out in order, one per request. Three different questions go
  // to this path, so the list has to follow the order in which discovery asks them.
  server_.route("/principal/",
                {xml(207, multistatus({collection("/principal/", "<d:collection/>")})),
                 xml(207, multistatus({response("/principal/",
                                                "<d:current-user-principal><d:href>/principal/"
                                                "</d:href></d:current-user-principal>")})),
                 xml(207, multistatus({response("/principal/",
                                                "<c:calendar-home-set><d:href>/cals</d:href>"
                                                "</c:calendar-home-set>")}))});
  // The home set was announced as "/cals" without a slash. The route has one, so the test passes
  // only if discovery adds it before listing.
  server_.route("/cals/", xml(207, multistatus({collection("/cals/home/", kCalendarType)})));

  CalDiscover discovery(session("/principal/"), args("/principal/"));
  auto urls = run(discovery.find_collections());
  EXPECT_EQ(urls, std::vector<std::string>{server_.url("/cals/home/")});
  EXPECT_EQ(requests(), (std::vector<std::string>{"PROPFIND /principal/ 1",
                                                  "PROPFIND /principal/ 0",
                                                  "PROPFIND /principal/ 0",
                                                  "PROPFIND /cals/ 1"}));
  auto seen = server_.requests();
  EXPECT_EQ(seen[1].body, Discover::principal_xml());
  // The property asked for is the calendar one, in the CalDAV namespace. The address book
  // discovery asks for addressbook-home-set instead, as the next test's answers show.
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
  // The hrefs in these answers are relative and resolve against the URL that answered, which after
  // the redirect is /dav/p/. So "me/" becomes /dav/p/me/, "books/" becomes /dav/p/me/books/, and
  // "contacts/" is appended to that. Resolving against the configured "/" would lead to paths that
  // answer 404.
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
  // The threshold is lowered for the run so that the two progress lines checked below can reach
  // the capture, and put back to info afterwards so that the rest of the run logs as usual.
  log::set_threshold(spdlog::level::debug);
  CardDiscover discovery(session("/"), args("/"));
  auto urls = run(discovery.find_collections());
  log::set_threshold(spdlog::level::info);

  EXPECT_EQ(urls, std::vector<std::string>{server_.url("/dav/p/me/books/contacts/")});
  // The root is asked twice, once as a possible home set with Depth 1 and once for the principal
  // with Depth 0. The redirect is followed with the same method and Depth, so /dav/p/ also sees a
  // PROPFIND 0.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "PROPFIND / 1", "PROPFIND / 0", "PROPFIND /.well-known/carddav 0",
                            "PROPFIND /dav/p/ 0", "PROPFIND /dav/p/me/ 0",
                            "PROPFIND /dav/p/me/books/ 1"}));
  auto texts = capture.texts();
  auto has = [&](const std::string& line) {
    // The whole line has to match; a line that merely contains the text does not count.
    return std::find(texts.begin(), texts.end(), line) != texts.end();
  };
  EXPECT_TRUE(has("Given URL is not a homeset URL"));
  EXPECT_TRUE(has("Trying out well-known URI"));
}

TEST_F(DavTest, PrincipalFallsBackToTheAnswersUrlWithoutCurrentUserPrincipal) {
  server_.route("/dav/x%20y/", xml(207, multistatus({response("/dav/x%20y/", "<d:displayname/>")})));
  CalDiscover discovery(session("/dav/x%20y/"), args("/dav/x%20y/"));
  // The answer holds no current-user-principal, so the URL that answered is taken as the
  // principal. It comes back with its escape decoded: "/dav/x%20y/" turns into "/dav/x y/".
  EXPECT_EQ(run(discovery.find_principal()), server_.url("/dav/x y/"));
}

// Refused credentials are reported for the configured URL, not for the
// well-known fallback that was refused as well; other failures of the
// fallback are its own.
TEST_F(DavTest, PrincipalLookupRefusedEverywhereNamesTheConfiguredUrl) {
  // The status the well-known URI answers with, and the path the resulting error should name. The
  // configured URL answers 401 in each case.
  struct Case {
    int fallback_status;
    std::string named_path;
  };
  for (const Case& c : {Case{401, "/dav/me/"}, Case{404, "/.well-known/caldav"},
                        Case{500, "/.well-known/caldav"}}) {
    // Routed again on every pass, so that each case starts with fresh answers and its own status
    // for the fallback.
    server_.route("/dav/me/", Server::Response(401));
    server_.route("/.well-known/caldav", Server::Response(c.fallback_status));
    CalDiscover discovery(session("/dav/me/"), args("/dav/me/"));
    try {
      run(discovery.find_principal());
      ADD_FAILURE() << "no failure for " << c.fallback_status;
    } catch (const http::HttpStatusError& e) {
      EXPECT_EQ(e.url(), server_.url(c.named_path)) << c.fallback_status;
    } catch (const NotFoundError&) {
      EXPECT_EQ(c.fallback_status, 404);  // a missing resource is not a status error
    }
  }
}

TEST_F(DavTest, HomeSetErrors) {
  // This answer has no principal, so /dav/ itself stands in for it. The question for the home set
  // then goes to the same URL and finds no home-set element either, which is the error expected
  // here.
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
  // The principal is read from the first answer without trouble, and the form feed in the second
  // one raises the error. Listing a storage is more lenient: HostileListingAnswers expects such a
  // character to cost only a warning.
  EXPECT_THROW(run(discovery.find_home()), InvalidValueError);
}

// Without a type to look for there is nothing to filter by. The configured folder itself, a
// resource with no properties and one with no propstat are then listed in the order of the answer.
TEST_F(DavTest, NullResourceTypeCountsEveryListedResource) {
  server_.route("/dav/", xml(207, multistatus({collection("/dav/", "<d:collection/>"),
                                               response("/dav/other/", ""),
                                               "<d:response><d:href>/dav/bare/</d:href></d:response>"})));
  // The test changes its own copy of the address book variant and hands it to the base class,
  // which works from the kind alone.
  DiscoveryKind kind = CardDiscover::variant();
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
// The tag is the element name with its prefix, such as "c:calendar-home-set" or
// "card:addressbook-home-set". Both prefixes are declared by multistatus().
Server::Response home_answer(const std::string& tag) {
  return xml(207, multistatus({response("/dav/", "<" + tag + "><d:href>/dav/</d:href></" + tag +
                                                     ">")}));
}

TEST_F(DavTest, CountedResponseWithoutHrefFailsTheListing) {
  // The response carries the calendar type, so it passes the filter and its href is needed. A
  // response that had been filtered out would not need one.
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
  // Listing, principal, home set and the second listing. The first failure is taken to mean that
  // the URL is no home set, so only the second one reaches the caller.
  EXPECT_EQ(server_.requests().size(), 4u);
}

// The name is the last path segment, once trailing slashes are gone and percent escapes are
// decoded. "%C3%A9" becomes the two UTF-8 bytes of one character, "home///" gives "home", and a
// bare path works as well as a full URL.
TEST_F(DavTest, CollectionNamesFromUrls) {
  CalDiscover discovery(session("/"), args("/"));
  struct Case {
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
    // The refusal comes from the constructor, so no discovery runs and no request is sent with a
    // configuration that already names a collection.
    CalDiscover discovery(session("/"), a);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.text(), "collection argument must not be given.");
  }
}

// Creating starts with a discovery. The name "work" is found in the listing, so its map is
// returned at once; this makes it harmless to create a collection that is already there.
TEST_F(DavTest, CreateReturnsAnExistingCollectionWithoutMkcol) {
  server_.route("/dav/", xml(207, multistatus({collection("/dav/work/", kCalendarType)})));
  CalDiscover discovery(session("/dav/"), args("/dav/"));
  Args created = run(discovery.create("work"));
  EXPECT_EQ(created["url"], server_.url("/dav/work/"));
  EXPECT_EQ(created["collection"], "work");
  EXPECT_EQ(requests(), std::vector<std::string>{"PROPFIND /dav/ 1"});
}

TEST_F(DavTest, CreateSendsMkcolToTheHomeSet) {
  // These answers are kept in constants because the sequence below uses the principal and the home
  // set twice.
  const auto principal = principal_answer();
  const auto home = home_answer("c:calendar-home-set");
  const auto listing = xml(207, multistatus({collection("/dav/", "<d:collection/>")}));
  // listing, principal, home set, listing (discover); principal, home set (create)
  server_.route("/dav/", {listing, principal, home, listing, principal, home});
  // The space in the name is encoded, the "@" is left as it is, and the target has no trailing
  // slash. MKCOL has to hit exactly this path.
  server_.route("/dav/new%20one@x", Server::Response(201));

  Args config = args("/dav/");
  // An empty user name is still a value. It has to appear in the created configuration and must
  // not be dropped as if it were unset.
  config["username"] = "";
  CalDiscover discovery(session("/dav/"), config);
  Args created = run(discovery.create("new one@x"));
  EXPECT_EQ(created["collection"], "new one@x");
  EXPECT_EQ(created["url"], server_.url("/dav/new%20one@x"));
  EXPECT_EQ(created["username"], "");

  auto seen = server_.requests();
  // Six PROPFINDs on /dav/ and the MKCOL. The principal and home set are looked up again for the
  // creation, not kept from the discovery before it.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[6].target, "/dav/new%20one@x");
  EXPECT_EQ(seen[6].header("Content-Type"), "application/xml; charset=UTF-8");
  // The new collection gets both types: the plain collection, and the calendar one with a
  // namespace prefix of its own. Leaving out the second would create an ordinary folder.
  expect_request(seen[6], "MKCOL",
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
  // The session's URL ends in a slash, so its three PROPFINDs arrive here: the listing, the
  // principal for discovery and the principal for the creation. The home set /dav/ is asked in
  // between and has its own list below.
  server_.route("/dav/book/", {listing, principal, principal});
  // This path without a slash is where the MKCOL goes: the name "book" from the configured URL,
  // joined to the home set /dav/.
  server_.route("/dav/book", Server::Response(403));
  server_.route("/dav/", {home_answer("card:addressbook-home-set"), listing,
                          home_answer("card:addressbook-home-set")});
  // A null collection takes the name of the configured URL.
  CardDiscover discovery(session("/dav/book"), args("/dav/book"));
  try {
    run(discovery.create(std::nullopt));
    FAIL();
  } catch (const NotSupportedError& e) {
    // The refusal's status has to appear in the message, since the exception type alone does not
    // tell the user why the server would not create the collection.
    EXPECT_NE(e.text().find("403"), std::string::npos) << e.text();
  }
  EXPECT_EQ(server_.requests().back().method, "MKCOL");
  EXPECT_EQ(server_.requests().back().target, "/dav/book");
}


// --- DAV storage ----------------------------------------------------------------

std::string item_response(const std::string& href, const std::string& etag,
                          const std::string& content_type) {
  // The resourcetype is present but empty, which marks a plain resource and not a collection. An
  // empty etag or content type leaves its element out altogether, so a test can tell a missing
  // property from an unsuitable one.
  std::string props = "<d:resourcetype/>";
  if (!etag.empty()) props += "<d:getetag>" + etag + "</d:getetag>";
  if (!content_type.empty()) props += "<d:getcontenttype>" + content_type + "</d:getcontenttype>";
  return response(href, props);
}

// The data goes in unescaped. That lets a test choose how the text is spelled in the XML, for
// example as CDATA or with &#13; in place of a raw CR.
std::string data_response(const std::string& href, const std::string& etag,
                          const std::string& data) {
  return response(href, "<d:getetag>" + etag + "</d:getetag><c:calendar-data>" + data +
                            "</c:calendar-data>");
}

// The UID decides the name of an upload, so this event goes to /cal/one.ics. Tests that need
// another name replace the "UID:one" part.
const std::string kEvent =
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:one\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Builds storages on the /cal/ collection of the scripted server. They go through the storage
// types, as a configured storage would, so the option checks run too.
class DavStorageTest : public DavTest {
 protected:
  std::unique_ptr<Storage> make(const StorageType& type, Args extra = Args::object()) {
    Args a = args("/cal/");
    a["instance_name"] = "remote";
    // The extra arguments are applied last and overwrite the defaults, so a test can replace even
    // the url.
    for (auto& [key, value] : extra.items()) a[key] = value;
    return type.construct(a, context());
  }
  std::unique_ptr<Storage> caldav(Args extra = Args::object()) {
    return make(caldav_storage_type(), std::move(extra));
  }
  std::unique_ptr<Storage> carddav(Args extra = Args::object()) {
    return make(carddav_storage_type(), std::move(extra));
  }
  bool logged(const log::Capture& capture, const std::string& line) {
    auto texts = capture.texts();
    return std::find(texts.begin(), texts.end(), line) != texts.end();
  }
};

TEST_F(DavStorageTest, ListingKeepsOnlyItemsOfTheRightType) {
  // Nine responses, of which three survive. A missing content type is accepted, and parameters
  // such as "; charset=utf-8" are ignored when the type is compared. A folder, a missing etag, a
  // wrong type, a missing href and missing properties each cause a skip, not a failure of the
  // listing.
  server_.route("/cal/", xml(207, multistatus({
                                      collection("/cal/", "<d:collection/><c:calendar/>"),
                                      item_response("/cal/noetag.ics", "", "text/calendar"),
                                      item_response("/cal/a.ics", "\"1\"", "text/calendar; charset=utf-8"),
                                      item_response("/cal/b c.ics", "\"2\"", ""),
                                      item_response("\n    /cal/d.ics\n  ", "\"4\"", ""),
                                      item_response("/cal/page.html", "\"3\"", "text/html"),
                                      item_response("/cal/a.ics", "\"9\"", "text/calendar"),
                                      "<d:response><d:propstat/></d:response>",
                                      "<d:response><d:href>/cal/x.ics</d:href></d:response>",
                                  })));
  log::Capture capture;
  log::set_threshold(spdlog::level::debug);
  auto entries = run(caldav()->list());
  log::set_threshold(spdlog::level::info);

  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].href, "/cal/a.ics");
  // The first of two responses for one href wins: the later one with etag "9" is skipped.
  EXPECT_EQ(entries[0].etag, "\"1\"");
  // The server sent a raw space. The listing normalises hrefs to their escaped form, the same form
  // that get_multi demands.
  EXPECT_EQ(entries[1].href, "/cal/b%20c.ics");
  EXPECT_EQ(entries[1].etag, "\"2\"");
  EXPECT_EQ(entries[2].href, "/cal/d.ics");  // indented href
  EXPECT_TRUE(logged(capture, "Skipping '/cal/', is collection."));
  EXPECT_TRUE(logged(capture, "Skipping '/cal/noetag.ics', etag property is missing."));
  EXPECT_TRUE(logged(capture, "Skipping '/cal/page.html', 'text/html' != 'text/calendar'."));
  EXPECT_TRUE(logged(capture, "Skipping identical href: '/cal/a.ics'"));
  EXPECT_TRUE(logged(capture, "Skipping response, href is missing."));
  EXPECT_TRUE(logged(capture, "Skipping '/cal/x.ics', properties are missing."));

  auto seen = server_.requests().at(0);
  expect_request(seen, "PROPFIND 1",
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<propfind xmlns=\"DAV:\">\n"
            "    <prop>\n"
            "        <resourcetype/>\n"
            "        <getcontenttype/>\n"
            "        <getetag/>\n"
            "    </prop>\n"
            "</propfind>\n");
}

TEST_F(DavStorageTest, HostileListingAnswers) {
  // One answer per list() call below: markup that is cut short, a control character, a document
  // type with an external reference, and a response whose href is empty.
  server_.route("/cal/", {xml(207, "<html>Login</html"), xml(207, "<x>\f</x>"),
                          xml(207, "<!DOCTYPE x SYSTEM \"file:///etc/passwd\"><x/>"),
                          xml(207, multistatus({item_response("", "\"1\"", "")}))});
  auto storage = caldav();
  EXPECT_THROW(run(storage->list()), InvalidXMLResponse);
  log::Capture capture;
  // The form feed is dropped and the rest is parsed, which leaves a document with no responses.
  // The result is an empty listing and a single warning, where the other three answers make the
  // call throw.
  EXPECT_TRUE(run(storage->list()).empty());
  EXPECT_EQ(capture.texts(spdlog::level::warn).size(), 1u);
  EXPECT_THROW(run(storage->list()), InvalidXMLResponse);
  EXPECT_THROW(run(storage->list()), InvalidValueError);  // empty href
}

TEST_F(DavStorageTest, GetMultiFetchesEverythingInOneReport) {
  server_.route("/cal/", xml(207, multistatus({
                                      data_response("/cal/b.ics", "\"b\"", ""),
                                      data_response("/cal/other.ics", "\"o\"", "x"),
                                      response("/cal/nodata.ics", "<d:getetag>\"n\"</d:getetag>"),
                                      data_response("/cal/a.ics", "\"a\"", kEvent),
                                  })));
  log::Capture capture;
  // a.ics is asked for twice but appears once in the request and once in the result. The items
  // come back in the server's order, so b.ics is first although it was named second.
  auto fetched = run(caldav()->get_multi({"/cal/a.ics", "/cal/b.ics", "/cal/a.ics"}));
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].href, "/cal/b.ics");
  // An empty calendar-data element is still content and gives an empty item. Only a response
  // without that element, such as nodata.ics, is skipped as having none.
  EXPECT_EQ(fetched[0].item.raw(), "");
  EXPECT_EQ(fetched[1].href, "/cal/a.ics");
  EXPECT_EQ(fetched[1].etag, "\"a\"");
  // XML turns the CR LF line ends of the raw text into LF; the item gets
  // them back.
  EXPECT_EQ(fetched[1].item.raw(), kEvent);
  EXPECT_TRUE(logged(capture, "Server sent unsolicited item: '/cal/other.ics'"));
  EXPECT_TRUE(logged(capture, "Skipping '/cal/nodata.ics', the item content is missing."));

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The expected name is "REPORT" without a number, so the multiget must carry no Depth, unlike
  // the filtered listing, which is sent with Depth 1.
  expect_request(seen[0], "REPORT",
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<C:calendar-multiget xmlns=\"DAV:\"\n"
            "    xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
            "    <prop>\n"
            "        <getetag/>\n"
            "        <C:calendar-data/>\n"
            "    </prop>\n"
            "    <href>/cal/a.ics</href>\n<href>/cal/b.ics</href>\n"
            "</C:calendar-multiget>\n");
}

TEST_F(DavStorageTest, ItemsFromAMultigetKeepTheirCrLfLineEnds) {
  // What the server holds is always kEvent, with CR LF; XML parsing turns
  // each CR LF into LF unless the CR is escaped.
  struct Case {
    std::string name;
    std::string data;  // as it stands in the answer
    std::string raw;   // the item's text
  };
  // Each spelling has to end as the same CR LF text. With "&#13;" the CR survives parsing, so
  // restoring the line ends must not add a second one and produce CR CR LF. The folded line shows
  // that the space that begins a continuation is kept.
  const std::vector<Case> cases = {
      {"raw text", kEvent, kEvent},
      {"CDATA", "<![CDATA[" + kEvent + "]]>", kEvent},
      {"escaped CR", "BEGIN:VCALENDAR&#13;\nBEGIN:VEVENT&#13;\nUID:one&#13;\nEND:VEVENT&#13;\n"
                     "END:VCALENDAR&#13;\n",
       kEvent},
      {"bare LF", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:one\nEND:VEVENT\nEND:VCALENDAR\n", kEvent},
      {"folded line", "BEGIN:VCARD\r\nPHOTO:aGVs\r\n bG8=\r\nEND:VCARD\r\n",
       "BEGIN:VCARD\r\nPHOTO:aGVs\r\n bG8=\r\nEND:VCARD\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/cal/", xml(207, multistatus({data_response("/cal/a.ics", "\"a\"", c.data)})));
    auto fetched = run(caldav()->get_multi({"/cal/a.ics"}));
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].item.raw(), c.raw);
  }
}

TEST_F(DavStorageTest, GetMultiFailsForMissingOrUnnormalisedHrefs) {
  server_.route("/cal/", xml(207, multistatus({data_response("/cal/a.ics", "\"a\"", kEvent),
                                               data_response("/cal/b.ics", "\"b\"", kEvent)})));
  log::Capture capture;  // the unsolicited items' warnings
  auto storage = caldav();
  // None of these is in normal form: a raw space, a relative path, an escaped "~" that needs no
  // escape, and nothing at all. They can match no href of a listing, so the call fails before a
  // request is sent, even with a good href beside them.
  for (std::string href : {"/cal/a b.ics", "a.ics", "/cal/%7e.ics", ""})
    EXPECT_THROW(run(storage->get_multi({"/cal/a.ics", href})), NotFoundError) << href;
  EXPECT_TRUE(server_.requests().empty());

  try {
    // Two of the three items are in the answer, but one that is absent fails the whole call, and
    // the error names exactly that href.
    run(storage->get_multi({"/cal/a.ics", "/cal/c.ics", "/cal/b.ics"}));
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.text(), "/cal/c.ics");
  }
  EXPECT_THROW(run(storage->get("/cal/c.ics")), NotFoundError);
  auto [item, etag] = run(storage->get("/cal/b.ics"));
  EXPECT_EQ(etag, "\"b\"");
  EXPECT_TRUE(run(storage->get_multi({})).empty());
  // The failed multiget and the two single fetches. The empty list returns at once without asking
  // the server.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(DavStorageTest, UploadPutsANewItemUnderItsIdent) {
  // One answer per upload, in the order of the calls: an ETag, no ETag, and the header name in
  // lower case, which has to be found as well.
  std::vector<Server::Response> answers = {
      Server::Response(201, "", {{"ETag", "\"new\""}}),
      Server::Response(200),
      Server::Response(201, "", {{"etag", "\"lower\""}}),
  };
  size_t next = 0;
  // The lambda holds answers and next by reference, so both must live as long as the server can be
  // asked. A fourth request would make at() throw.
  server_.fallback([&](const Server::Request&) { return answers.at(next++); });
  auto storage = caldav();

  auto plain = run(storage->upload(Item(kEvent)));
  EXPECT_EQ(plain.href, "/cal/one.ics");
  EXPECT_EQ(plain.etag, "\"new\"");

  std::string at = kEvent;
  at.replace(at.find("UID:one"), 7, "UID:me@host");
  auto uuid = run(storage->upload(Item(at)));
  // The UID "me@host" is not used as a file name; a generated one of 36 characters replaces it.
  // The href is then 5 + 36 + 4 = 45 characters long, counting "/cal/" and ".ics".
  EXPECT_EQ(uuid.href.size(), std::string("/cal/").size() + 36 + 4) << uuid.href;
  EXPECT_EQ(uuid.href.substr(uuid.href.size() - 4), ".ics");
  // Without an ETag header the etag stays unset; the storage neither invents one nor treats the
  // upload as failed.
  EXPECT_FALSE(uuid.etag);

  std::string plus = kEvent;
  plus.replace(plus.find("UID:one"), 7, "UID:a+b");
  auto encoded = run(storage->upload(Item(plus)));
  EXPECT_EQ(encoded.href, "/cal/a%2Bb.ics");
  EXPECT_EQ(encoded.etag, "\"lower\"");

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/cal/one.ics");
  // "If-None-Match: *" makes the PUT succeed only if nothing is there yet, so an upload cannot
  // overwrite an item that appeared since the last listing. If-Match would mean the opposite and
  // must be absent.
  EXPECT_EQ(seen[0].header("If-None-Match"), "*");
  EXPECT_FALSE(seen[0].header("If-Match"));
  EXPECT_EQ(seen[0].header("Content-Type"), "text/calendar");
  EXPECT_EQ(seen[0].body, kEvent);
  EXPECT_EQ(seen[2].target, "/cal/a%2Bb.ics");
}

TEST_F(DavStorageTest, UpdateAndDeleteAreConditional) {
  // The answers serve, in order, the two updates and three deletes that reach the server. The
  // update without an etag is refused earlier and uses none up.
  server_.route("/cal/a.ics", {Server::Response(204, "", {{"ETag", "\"2\""}}),
                               Server::Response(412), Server::Response(204),
                               Server::Response(204), Server::Response(404)});
  auto storage = caldav();
  log::Capture capture;

  // An update with no etag could not be made conditional and might overwrite a change on the
  // server, so it is refused locally.
  EXPECT_THROW(run(storage->update("/cal/a.ics", Item(kEvent), std::nullopt)), InvalidValueError);
  EXPECT_TRUE(server_.requests().empty());

  // The old etag is sent exactly as given, with its W/ mark and quotes, and the call returns the
  // new one from the answer. That new etag is what the next conditional write needs.
  EXPECT_EQ(run(storage->update("/cal/a.ics", Item(kEvent), "W/\"1\"")), "\"2\"");
  EXPECT_THROW(run(storage->update("/cal/a.ics", Item(kEvent), "\"1\"")), PreconditionFailed);
  run(storage->delete_("/cal/a.ics", "\"2\""));
  EXPECT_TRUE(capture.texts(spdlog::level::warn).empty());
  // A delete, unlike an update, is allowed without an etag. It goes out without If-Match, whatever
  // the item's state, and leaves a warning.
  run(storage->delete_("/cal/a.ics", std::nullopt));
  EXPECT_EQ(capture.texts(spdlog::level::warn),
            std::vector<std::string>{"Deleting an item with no etag."});
  EXPECT_THROW(run(storage->delete_("/cal/a.ics", "\"3\"")), NotFoundError);

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("If-Match"), "W/\"1\"");
  EXPECT_FALSE(seen[0].header("If-None-Match"));
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].header("If-Match"), "\"2\"");
  EXPECT_FALSE(seen[3].header("If-Match"));
}

// The outer status 207 reads as success, and the failure is only in the status of the response
// inside. The body of a PUT answer therefore has to be looked at, while an empty body on a 200 is
// fine.
TEST_F(DavStorageTest, PutAnswerWithAFailedStatusFails) {
  server_.route("/cal/one.ics",
                {Server::Response(207, "<multistatus xmlns=\"DAV:\"><response><href>/cal/one.ics"
                                       "</href><status>HTTP/1.1 507 Insufficient Storage</status>"
                                       "</response></multistatus>"),
                 Server::Response(200)});
  auto storage = caldav();
  try {
    run(storage->upload(Item(kEvent)));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Server error: 507");
  }
  EXPECT_EQ(run(storage->upload(Item(kEvent))).href, "/cal/one.ics");
}

TEST_F(DavStorageTest, AFailedWriteIsDescribedWithTheServersReason) {
  struct Case {
    std::string name;
    Server::Response answer;
    std::string description;
  };
  const std::string long_line(300, 'x');
  // The description takes the reason from the most telling place: the DAV condition and the first
  // line of its message, the first non-blank line of plain text, or the title of an HTML page. A
  // 4xx status reads as "refused", the 500 as "failed to handle". The status inside a multistatus
  // is given without its phrase.
  const std::vector<Case> cases = {
      {"DAV error element",
       xml(403, "<d:error xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
                "<c:valid-calendar-data/><d:message>DTEND must occur after DTSTART\nat line 9"
                "</d:message></d:error>"),
       "the server refused it (403 Forbidden: valid-calendar-data: DTEND must occur after "
       "DTSTART)"},
      {"failed multistatus",
       xml(207, multistatus({"<d:response><d:href>/cal/x.ics</d:href><d:status>HTTP/1.1 412 "
                             "Precondition Failed</d:status><d:error><c:no-uid-conflict/>"
                             "</d:error><d:responsedescription>UID already in use."
                             "</d:responsedescription></d:response>"})),
       "the server refused it (412: no-uid-conflict: UID already in use.)"},
      {"plain text",
       Server::Response(400, "\n  Invalid calendar data: line 3  \nTraceback follows\n",
                        {{"Content-Type", "text/plain; charset=utf-8"}}),
       "the server refused it (400 Bad Request: Invalid calendar data: line 3)"},
      {"HTML page",
       Server::Response(500, "<html><head><title>Internal error</title></head><body>"
                             "<h1>Oops</h1></body></html>",
                        {{"Content-Type", "text/html"}}),
       "the server failed to handle it (500 Internal Server Error: Internal error)"},
      {"long line", Server::Response(403, long_line, {{"Content-Type", "text/plain"}}),
       "the server refused it (403 Forbidden: " + long_line.substr(0, 200) + "...)"},
      {"no reason", Server::Response(403), "the server refused it (403 Forbidden)"},
  };
  auto storage = caldav();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/cal/x.ics", c.answer);
    try {
      // The UID "x" sends the upload to /cal/x.ics, the path routed for each case.
      run(storage->upload(Item("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\n"
                               "END:VCALENDAR\r\n")));
      ADD_FAILURE() << "the upload succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(storage->describe_item_failure(e), c.description);
    }
  }
}

TEST_F(DavStorageTest, Metadata) {
  // Two reads and two writes take these answers in order. The colour arrives under a prefix of the
  // server's choosing, so it has to be matched by namespace, and an empty 207 is enough for a
  // write to succeed.
  server_.route("/cal/", {xml(207, multistatus({response("/cal/", "<d:displayname>   </d:displayname>")})),
                          xml(207, multistatus({response("/cal/",
                                                         "<x:calendar-color xmlns:x=\"http://apple.com/ns/ical/\">"
                                                         " #ff0000 </x:calendar-color>")})),
                          Server::Response(207), Server::Response(207)});
  auto storage = caldav();
  // The display name consists of blanks. Values are trimmed, and one with nothing left counts as
  // not set.
  EXPECT_EQ(run(storage->get_meta("displayname")), std::nullopt);
  EXPECT_EQ(run(storage->get_meta("color")), "#ff0000");
  // A null value removes the property and does not set it to an empty string; the body compared
  // below has a remove element instead of set.
  run(storage->set_meta("displayname", std::nullopt));
  run(storage->set_meta("description", " Work & <play> "));
  // Address books have no colour, and "colour" is not a known key for calendars either. Both are
  // refused before anything is sent, so the count below stays at four.
  EXPECT_THROW(run(carddav()->get_meta("color")), UnsupportedMetadataError);
  EXPECT_THROW(run(storage->set_meta("colour", "x")), UnsupportedMetadataError);

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  expect_request(seen[0], "PROPFIND 0",
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<propfind xmlns=\"DAV:\">\n"
            "    <prop>\n"
            "        <ns0:displayname xmlns:ns0=\"DAV:\" />\n"
            "    </prop>\n"
            "</propfind>\n");
  expect_request(seen[2], "PROPPATCH",
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<propertyupdate xmlns=\"DAV:\">\n"
            "    <remove>\n"
            "        <prop>\n"
            "            <ns0:displayname xmlns:ns0=\"DAV:\" />\n"
            "        </prop>\n"
            "    </remove>\n"
            "</propertyupdate>\n");
  // The value was given as " Work & <play> ". Its outer blanks are trimmed and its markup
  // characters escaped, or the body would not be well-formed XML.
  EXPECT_NE(seen[3].body.find("    <set>\n        <prop>\n            <ns0:calendar-description "
                              "xmlns:ns0=\"urn:ietf:params:xml:ns:caldav\">Work &amp; &lt;play&gt;"
                              "</ns0:calendar-description>\n"),
            std::string::npos)
      << seen[3].body;
}

// A server that takes colours only with their opacity: "#RRGGBB" refused
// with 400 goes again as "#RRGGBBFF"; other refusals stand, in words.
TEST_F(DavStorageTest, AColourRefusedInSixDigitsGoesAgainOpaque) {
  const Server::Response refused(400, "Bad color format (should be '#XXXXXXXX').",
                                 {{"Content-Type", "text/plain"}});
  // The first two answers serve one set_meta call, which is refused and then repeated with the
  // longer value. The third is for the second call.
  server_.route("/cal/", {refused, Server::Response(207), refused});
  auto storage = caldav();
  run(storage->set_meta("color", "#3a6ea5"));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find(">#3a6ea5<"), std::string::npos) << seen[0].body;
  // The angle brackets pin the whole element text, so "#3a6ea5" cannot be found by accident inside
  // the longer "#3a6ea5FF".
  EXPECT_NE(seen[1].body.find(">#3a6ea5FF<"), std::string::npos) << seen[1].body;
  try {
    // This value already has eight digits, so there is no opacity to add and nothing to retry. The
    // refusal reaches the caller after one request, which makes three in total.
    run(storage->set_meta("color", "#3a6ea580"));
    ADD_FAILURE() << "the refusal was not reported";
  } catch (const std::exception& e) {
    EXPECT_EQ(storage->describe_item_failure(e),
              "the server refused it (400 Bad Request: Bad color format (should be "
              "'#XXXXXXXX').)");
  }
  EXPECT_EQ(server_.requests().size(), 3u);
}

// A creation refused because something is at the href names that href, so
// that the sync can read what is there.
TEST_F(DavStorageTest, ARefusedCreationNamesTheHrefTaken) {
  server_.fallback([](const Server::Request&) { return Server::Response(412); });
  auto storage = caldav();
  try {
    run(storage->upload(Item(kEvent)));
    ADD_FAILURE() << "the upload succeeded";
  } catch (const AlreadyExistingError& e) {
    // The href is the one chosen for the upload, so it has to equal the target of the PUT.
    EXPECT_EQ(e.existing_href(), server_.requests().at(0).target);
  }
}

// A server that refuses the sync-collection REPORT is asked once per
// connection pool, however many storages are built on it.
TEST_F(DavStorageTest, ARefusedSyncCollectionReportIsNotAskedAgain) {
  server_.route("/cal/", Server::Response(501));
  // Each pass builds a new storage, but they share the fixture's pool, and that is where the
  // refusal has to be remembered. An empty result says that changes cannot be listed this way,
  // without being an error.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(caldav()->list_changes(std::nullopt)).has_value());
  std::size_t reports = 0;
  // The comparison adds 1 or 0. Only REPORTs are counted, so other requests sent on the way do not
  // matter.
  for (const auto& r : server_.requests()) reports += r.method == "REPORT";
  EXPECT_EQ(reports, 1u);
}

TEST_F(DavStorageTest, ReadOnlyStorageWritesNothing) {
  // The check comes before any network work, which the empty request list at the end confirms for
  // both an upload and a metadata change.
  auto storage = caldav(Args{{"read_only", true}});
  EXPECT_THROW(run(storage->upload(Item(kEvent))), ReadOnlyError);
  EXPECT_THROW(run(storage->set_meta("displayname", "x")), ReadOnlyError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DavStorageTest, PrintableFormShowsUserAndUrl) {
  // The storage is built directly and not through make(), so no instance name is set and the
  // printed form falls back to the user and the URL. The URL appears with the slash that the
  // session added.
  Args a = args("/cal");
  a["username"] = "bob";
  auto storage = caldav_storage_type().construct(a, context());
  EXPECT_EQ(storage->display(),
            "<CalDAVStorage(**{'username': 'bob', 'url': '" + server_.url("/cal/") + "'})>");
}

// --- CalDAV and CardDAV --------------------------------------------------------------

TEST_F(DavStorageTest, CalendarOptionsAreChecked) {
  // Each case is a set of options that must fail while the storage is built. A null end_date
  // counts as missing, so the two dates have to be given together or not at all.
  struct Case {
    Args extra;
    std::string message;
  } cases[] = {
      {{{"item_types", "VEVENT"}}, "item_types must be a list."},
      {{{"end_date", "datetime(2024, 1, 1)"}}, "If start_date is given, end_date has to be given too."},
      {{{"start_date", "datetime(2024, 1, 1)"}, {"end_date", nullptr}},
       "If start_date is given, end_date has to be given too."},
  };
  for (const auto& c : cases) {
    try {
      caldav(c.extra);
      FAIL() << c.message;
    } catch (const UserError& e) {
      EXPECT_EQ(e.text(), c.message);
    }
  }
  // A date must be text that can be evaluated: a number has the wrong type, and "nonsense(" cannot
  // be read as an expression.
  EXPECT_THROW(caldav(Args{{"start_date", 5}, {"end_date", "datetime(2024, 1, 1)"}}), UserError);
  EXPECT_THROW(caldav(Args{{"start_date", "nonsense("}, {"end_date", "datetime(2024, 1, 1)"}}),
               UserError);
  // An option of the sister storage is unknown here, and the other way round, so it is refused as
  // a wrong argument and not ignored.
  EXPECT_THROW(caldav(Args{{"use_vcard_4", true}}), ArgumentError);
  EXPECT_THROW(carddav(Args{{"item_types", Args::array()}}), ArgumentError);
}

TEST_F(DavStorageTest, ComponentFilterWithoutTimeRange) {
  server_.route("/cal/", xml(207, multistatus({item_response("/cal/a.ics", "\"1\"", "")})));
  auto entries = run(caldav(Args{{"item_types", Args::array({"VEVENT"})}})->list());
  ASSERT_EQ(entries.size(), 1u);
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // With a component filter, the listing becomes a calendar-query REPORT instead of a PROPFIND.
  // The line of eight blanks is where the time range would stand; the body is compared whole, so
  // it has to be there.
  expect_request(seen[0], "REPORT 1",
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<C:calendar-query xmlns=\"DAV:\"\n"
            "    xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
            "    <prop>\n"
            "        <getcontenttype/>\n"
            "        <getetag/>\n"
            "    </prop>\n"
            "    <C:filter>\n"
            "<C:comp-filter name=\"VCALENDAR\">\n"
            "    <C:comp-filter name=\"VEVENT\">\n"
            "        \n"
            "    </C:comp-filter>\n"
            "</C:comp-filter>\n"
            "    </C:filter>\n"
            "</C:calendar-query>\n");
}

TEST_F(DavStorageTest, TimeWindowQueriesTasksThenEventsAndListsEachItemOnce) {
  // No item types are given, so the window is asked for once per component, tasks first. The item
  // both.ics is in both answers and keeps its place from the first.
  server_.route("/cal/", {xml(207, multistatus({item_response("/cal/t.ics", "\"t\"", ""),
                                                item_response("/cal/both.ics", "\"b\"", "")})),
                          xml(207, multistatus({item_response("/cal/both.ics", "\"b\"", ""),
                                                item_response("/cal/e.ics", "\"e\"", "")}))});
  log::Capture capture;
  // The end date is an expression that may refer to start_date. One day after 23:59:59 on 31
  // January 2024 is the same time on 1 February, so the range written below crosses the month.
  auto storage = caldav(Args{{"start_date", "datetime(2024, 1, 31, 23, 59, 59)"},
                             {"end_date", "start_date + timedelta(days=1)"}});
  auto entries = run(storage->list());
  std::vector<std::string> hrefs;
  for (const auto& e : entries) hrefs.push_back(e.href);
  EXPECT_EQ(hrefs, (std::vector<std::string>{"/cal/t.ics", "/cal/both.ics", "/cal/e.ics"}));
  EXPECT_TRUE(logged(capture, "Skipping identical href: '/cal/both.ics'"));

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string range =
      "<C:time-range start=\"20240131T235959Z\" end=\"20240201T235959Z\"/>";
  EXPECT_NE(seen[0].body.find("<C:comp-filter name=\"VTODO\">\n        " + range), std::string::npos)
      << seen[0].body;
  EXPECT_NE(seen[1].body.find("<C:comp-filter name=\"VEVENT\">\n        " + range),
            std::string::npos)
      << seen[1].body;
}

TEST_F(DavStorageTest, ComponentNamesAreEscapedInFilters) {
  // The component name comes from the configuration and ends up inside an XML attribute.
  // Unescaped, its quote would end the attribute and change the shape of the query.
  auto storage = caldav(Args{{"item_types", Args::array({"V\"><x"})}});
  // The filters are read straight from the storage without a request. The reference form of
  // dynamic_cast throws if the registry built another type, so the test fails there and does not
  // go on with a null pointer.
  auto filters = dynamic_cast<CalDAVStorage&>(*storage).list_filters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_NE(filters[0].find("name=\"V&quot;&gt;&lt;x\""), std::string::npos) << filters[0];
}

TEST_F(DavStorageTest, VCard4IsAskedForOnlyWhenConfigured) {
  auto card3 = carddav();
  auto card4 = carddav(Args{{"use_vcard_4", true}});
  // Only the template is inspected and nothing is sent. Without the option the address-data
  // element has no attributes, which leaves the choice of vCard version to the server.
  std::string body3 = dynamic_cast<CardDAVStorage&>(*card3).get_multi_template();
  std::string body4 = dynamic_cast<CardDAVStorage&>(*card4).get_multi_template();
  EXPECT_NE(body3.find("        <C:address-data />\n"), std::string::npos) << body3;
  EXPECT_NE(body4.find("<C:address-data Content-Type=\"text/vcard\" version=\"4.0\"/>"),
            std::string::npos)
      << body4;
  EXPECT_NE(body4.find("<C:addressbook-multiget xmlns=\"DAV:\""), std::string::npos);
  EXPECT_EQ(card4->fileext(), ".vcf");
}

TEST_F(DavStorageTest, TypesDeclareSessionParametersFirst) {
  const StorageType& cal = caldav_storage_type();
  std::vector<std::string> names;
  for (const auto& p : cal.params) names.push_back(p.name);
  // The eight session parameters come first, followed by the three that only the calendar storage
  // has. The comparison is by order, so a new parameter has to be added here in its place.
  EXPECT_EQ(names, (std::vector<std::string>{"url", "username", "password", "verify", "auth",
                                             "useragent", "verify_fingerprint", "auth_cert",
                                             "start_date", "end_date", "item_types"}));
  EXPECT_TRUE(cal.takes_connector);
  auto [all, required] = get_storage_init_args(carddav_storage_type());
  // Only the url has no default, so a configuration with nothing else in it is still enough to
  // build either storage.
  EXPECT_EQ(required, std::set<std::string>{"url"});
  EXPECT_TRUE(all.count("use_vcard_4"));
  // The addresses are compared: the registry has to return the very object that the accessor
  // gives, not a copy of it.
  EXPECT_EQ(find_storage_type("caldav"), &caldav_storage_type());
  EXPECT_EQ(find_storage_type("carddav"), &carddav_storage_type());
}

// Exercises discovery and creation through the storage type, as a caller that knows only a
// configured type would. Options that discovery itself has no use for, such as use_vcard_4, must
// pass through to the result.
TEST_F(DavStorageTest, TypeLevelDiscoverAndCreate) {
  server_.route("/dav/", xml(207, multistatus({collection("/dav/books/",
                                                          "<d:collection/><card:addressbook/>")})));
  Args config = args("/dav/");
  config["type"] = "carddav";
  config["instance_name"] = "contacts";
  config["use_vcard_4"] = true;
  auto maps = run(discover_collections(carddav_storage_type(), config, context()));
  ASSERT_EQ(maps.size(), 1u);
  Args expected = config;
  expected["url"] = server_.url("/dav/books/");
  expected["collection"] = "books";
  EXPECT_EQ(maps[0], expected);

  // The creation is called without a type, and its result is expected to have none either;
  // everything else matches the map that discovery produced.
  config.erase("type");
  config["collection"] = "books";
  Args created = run(create_collection(carddav_storage_type(), config, context()));
  expected.erase("type");
  EXPECT_EQ(created, expected);
  EXPECT_EQ(server_.requests().size(), 2u);  // found by discovery: no MKCOL
}

}  // namespace
}  // namespace kithsail
