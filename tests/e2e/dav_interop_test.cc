// The caldav and carddav storages against real servers, through the built
// binary: discovery and creation of collections, item sync both ways with
// changes, deletions and conflicts, metadata, the time window and component
// filter, a large collection, UIDs that cannot be hrefs, and Digest
// authentication and TLS through Apache. What the servers hold is checked
// with curl, independently of kithsail's own HTTP code.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/workspace.h"
#include "support/servers.h"

namespace kithsail::testing {
namespace {

// --- items -----------------------------------------------------------------------

std::string event_at(const std::string& uid, const std::string& summary,
                     const std::string& dtstart) {
  // `dtstart` goes in as given, so the caller supplies the complete value: "20240110T100000Z"
  // makes an event from 10:00 to 11:00 UTC, the end coming from the one-hour DURATION. DTSTAMP is
  // fixed, which keeps the text the same for the same arguments.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kithsail//tests//EN\r\nBEGIN:VEVENT\r\nUID:" +
         uid + "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + dtstart +
         "\r\nDURATION:PT1H\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string todo_due(const std::string& uid, const std::string& summary, const std::string& due) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kithsail//tests//EN\r\nBEGIN:VTODO\r\nUID:" +
         uid + "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + due + "\r\nDUE:" + due +
         "\r\nSUMMARY:" + summary + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

// `name` fills the FN line and also the first part of N whole; the four semicolons leave the other
// parts of N empty. vCard 3.0 requires both properties.
std::string vcard(const std::string& uid, const std::string& name) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name +
         ";;;;\r\nEND:VCARD\r\n";
}

// A weekly event with a moved and a cancelled occurrence, in a time zone
// the item defines itself.
std::string recurring_event(const std::string& uid) {
  // The series starts on Monday 8 January 2024 at 09:00 and counts ten weeks. EXDATE drops 22
  // January, and the second VEVENT, tied to the first by the same UID and a RECURRENCE-ID, moves
  // 15 January from 09:00 to 10:00. The two VEVENTs are one item and have to travel together.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kithsail//tests//EN\r\n"
         "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
         "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
         "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nEND:STANDARD\r\n"
         "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
         "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nEND:DAYLIGHT\r\n"
         "END:VTIMEZONE\r\n"
         "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\n"
         "DTSTART;TZID=Europe/Berlin:20240108T090000\r\nDTEND;TZID=Europe/Berlin:20240108T093000\r\n"
         "RRULE:FREQ=WEEKLY;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:20240122T090000\r\n"
         "SUMMARY:Weekly\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\n"
         "RECURRENCE-ID;TZID=Europe/Berlin:20240115T090000\r\n"
         "DTSTART;TZID=Europe/Berlin:20240115T100000\r\nDTEND;TZID=Europe/Berlin:20240115T103000\r\n"
         "SUMMARY:Weekly (moved)\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A contact whose PHOTO line is folded (CR LF and a blank every 75 octets).
std::string vcard_with_photo(const std::string& uid) {
  // The unfolded line is 27 + 40 * 14 = 587 octets. Cut every 74 octets it gives eight pieces, the
  // last of 69; the blank in front of a continuation brings a full one to 75, the longest line the
  // format recommends. The first piece gets no line break before it.
  std::string photo = "PHOTO;ENCODING=b;TYPE=JPEG:";
  for (int i = 0; i < 40; ++i) photo += "/9j/4AAQSkZJRg";
  std::string folded;
  for (size_t at = 0; at < photo.size(); at += 74)
    folded += (at ? "\r\n " : "") + photo.substr(at, 74);
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:Pat Photo\r\nN:Photo;Pat;;;\r\n" +
         folded + "\r\nEND:VCARD\r\n";
}

// `text` with every CR LF turned into LF.
std::string with_lf(std::string text) {
  // Erasing the CR leaves `at` on the LF, so the search goes on from there without rescanning: in
  // "a\r\nb" the match is at 1 and the next search starts at the LF. A CR with no LF after it
  // stays.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
    text.erase(at, 1);
  return text;
}

// --- the servers ------------------------------------------------------------------

// One kind of server, with where it keeps the collections of its user.
struct ServerKind {
  std::string name;
  // A factory and not a running server: the kinds are constants built at program start and copied
  // into the test parameters, while a process should exist only for the test that calls this.
  std::function<std::unique_ptr<ServerProcess>()> start;
  std::string calendar_home;     // path of the calendar home set
  std::string addressbook_home;  // path of the address book home set
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of ServerKind. Without it the parameter would be shown as raw bytes.
void PrintTo(const ServerKind& kind, std::ostream* os) { *os << kind.name; }

// Both home sets are the same path here, so a calendar and an address book used in one test need
// different names, as "work" and "people" have.
const ServerKind kRadicale{"Radicale", [] { return std::make_unique<Radicale>(); }, "/user/",
                           "/user/"};
const ServerKind kXandikos{"Xandikos", [] { return std::make_unique<Xandikos>(); },
                           std::string(Xandikos::calendar_home_path),
                           std::string(Xandikos::addressbook_home_path)};

// curl's view of a server's collections, as user "user" with password "pw"
// (`auth` gives curl's authentication option: "--basic" or "--digest").
class ServerView {
 public:
  // `tls` holds further curl options, put ahead of the others on each request, such as
  // {"--cacert", file} for a certificate the system does not know. It stays empty for plain HTTP.
  explicit ServerView(std::string auth = "--basic", std::vector<std::string> tls = {})
      : auth_(std::move(auth)), tls_(std::move(tls)) {}

  CurlResult request(const std::string& method, const std::string& url,
                     const std::string& body = "", std::vector<std::string> headers = {}) const {
    // The method is set with -X because curl would otherwise turn a request with a body into a
    // POST. An empty `body` sends no data option at all, which is what GET and DELETE need.
    // Callers with a body name its Content-Type in `headers`, since curl's own default is that of
    // a web form.
    std::vector<std::string> args = tls_;
    args.insert(args.end(), {auth_, "-u", "user:pw", "-X", method});
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    // --data-binary sends the text unaltered, so the CR LF line ends reach the server and later
    // byte comparisons mean something.
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back(url);
    return curl(args);
  }

  // The hrefs of the items directly in the collection at `url`, sorted.
  std::vector<std::string> hrefs(const std::string& url) const {
    // Depth 1 reports the collection itself along with its direct members, so the answer holds one
    // href more than there are items; the loop below takes that one out by its trailing slash.
    CurlResult r =
        request("PROPFIND", url, "<propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                {"Depth: 1", "Content-Type: application/xml"});
    // An EXPECT, because GoogleTest's ASSERT macros return without a value and so work only in
    // void functions. After a failure the function still returns whatever hrefs the body holds.
    EXPECT_EQ(r.status, 207) << url << "\n" << r.body;
    // Servers choose their own namespace prefix, so it is optional: <href>, <D:href> and
    // <ns0:href> all match. The captured text keeps its percent-encoding and can be used in a URL
    // as it is.
    static const std::regex href("<(?:[A-Za-z0-9]+:)?href>([^<]*)</");
    std::set<std::string> out;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), href), end; it != end; ++it) {
      std::string h = (*it)[1];
      // A path ending in a slash is a collection, such as the one asked about. The set sorts what
      // is left and drops repeats.
      if (!h.empty() && h.back() != '/') out.insert(h);
    }
    return {out.begin(), out.end()};
  }

  // UID -> (href, text) of every item in the collection at `url`; `origin`
  // is the server's "scheme://host:port".
  std::map<std::string, std::pair<std::string, std::string>> items(const std::string& origin,
                                                                   const std::string& url) const {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& h : hrefs(url)) {
      CurlResult r = request("GET", origin + h);
      EXPECT_EQ(r.status, 200) << h;
      // Keyed by the UID in the text, not by the href, because the name of an uploaded item is not
      // the test's to choose. Two items with one UID would fall into one entry, so the size of the
      // map counts distinct UIDs.
      out[uid_of(r.body)] = {h, r.body};
    }
    return out;
  }

  // Whether a PUT of `text` to `url` succeeded (servers answer 201 or 204
  // for replacements, as they please).
  bool put(const std::string& url, const std::string& text,
           const std::string& type = "text/calendar") const {
    // 201 stands for a new resource and 204 for a replaced one. Any other status counts as
    // failure, so a caller can assert on the result before it relies on the item.
    int status = request("PUT", url, text, {"Content-Type: " + type}).status;
    return status == 201 || status == 204;
  }

  // An empty collection made with an extended MKCOL; `kind` is "calendar"
  // (CalDAV) or "addressbook" (CardDAV).
  int make_collection(const std::string& url, const std::string& kind) const {
    // The element is named after `kind`, so only the namespace has to be picked: "calendar" gives
    // an element x:calendar in the CalDAV namespace, and any other value is put in the CardDAV
    // one. The result is the HTTP status, 201 when the collection was made.
    std::string ns =
        kind == "calendar" ? "urn:ietf:params:xml:ns:caldav" : "urn:ietf:params:xml:ns:carddav";
    return request("MKCOL", url,
                   "<?xml version=\"1.0\" encoding=\"utf-8\" ?><mkcol "
                   "xmlns=\"DAV:\"><set><prop><resourcetype>"
                   "<collection/><x:" +
                       kind + " xmlns:x=\"" + ns + "\"/></resourcetype></prop></set></mkcol>",
                   {"Content-Type: application/xml"})
        .status;
  }

  // The body of a Depth 0 PROPFIND for one property element.
  std::string property(const std::string& url, const std::string& element) const {
    // The default namespace of the request is DAV:, so an element from another one must declare
    // its own, as the callers do for calendar-color. The status is not looked at; the callers
    // search the raw XML for the value they expect.
    return request("PROPFIND", url,
                   "<propfind xmlns=\"DAV:\"><prop>" + element + "</prop></propfind>",
                   {"Depth: 0", "Content-Type: application/xml"})
        .body;
  }

 private:
  std::string auth_;
  std::vector<std::string> tls_;
};

// Environment for runs that may have to create collections, so that the question about creating
// them is answered without a terminal. A run that must not ask anything is started without it.
const std::vector<std::pair<std::string, std::optional<std::string>>> kYes = {
    {"KITHSAIL_ALWAYS_YES", "1"}};

// Storage sections "{name}_local" (a filesystem directory) and
// "{name}_remote" (a `type` storage at `url` for user "user" with
// `password` and `remote_options`), paired as "{name}" with `pair_options`.
std::string pair_sections(const std::string& name, const std::string& type, const std::string& url,
                          const std::string& pair_options, const std::string& remote_options = "",
                          const std::string& password = "pw") {
  // For "cal" and "caldav" this gives the storages "cal_local" (directory "cal", files ending in
  // ".ics") and "cal_remote". The local side is a and the server is b, which is what "from a" and
  // "a wins" refer to. `remote_options` stands before the pair's header and so belongs to the
  // remote storage; `pair_options` comes after it and belongs to the pair.
  std::string ext = type == "carddav" ? ".vcf" : ".ics";
  return "[storage " + name + "_local]\ntype = \"filesystem\"\npath = \"" + name +
         "\"\nfileext = \"" + ext + "\"\n\n[storage " + name + "_remote]\ntype = \"" + type +
         "\"\nurl = \"" + url + "\"\nusername = \"user\"\npassword = \"" + password + "\"\n" +
         remote_options + "\n[pair " + name + "]\na = \"" + name + "_local\"\nb = \"" + name +
         "_remote\"\n" + pair_options + "\n";
}

// --- tests over both servers ------------------------------------------------------

class DavInterop : public ::testing::TestWithParam<ServerKind> {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts with its own server and an empty
  // workspace. The configuration is left to the tests, because it needs the server's URL and
  // differs between them.
  void SetUp() override { server_ = GetParam().start(); }

  // "http://127.0.0.1:{port}", in front of the hrefs the server reports.
  std::string origin() const { return server_->url(""); }
  // The account URL the storages are configured with: Radicale's home set,
  // Xandikos' principal; both are discovered from there.
  std::string account_url() const { return server_->url("/user/"); }
  // The home must end in a slash, as the name is added directly. The slash at the end marks a
  // collection and lets callers add an item name, as in calendar_url("work") + "s1.ics".
  std::string calendar_url(const std::string& name) const {
    return server_->url(GetParam().calendar_home + name + "/");
  }
  std::string addressbook_url(const std::string& name) const {
    return server_->url(GetParam().addressbook_home + name + "/");
  }

  // A calendar pair "cal" between the directory "cal" and the server.
  void configure_calendars(const std::string& pair_options = "collections = [\"from a\"]\n",
                           const std::string& remote_options = "") {
    // With the default `pair_options` the collection names come from side a, the local directory.
    // Writing a file below "cal/work" before `discover` is therefore enough to have "work" created
    // on the server.
    w_.configure(pair_sections("cal", "caldav", account_url(), pair_options, remote_options));
  }

  // Passes kYes, so a `discover` started here creates what is missing. To see whether kithsail
  // would ask, a test calls w_.run itself.
  RunResult run(std::vector<std::string> args) const {
    return w_.run(std::move(args), std::nullopt, kYes);
  }
  // Does not end the test on failure. Where later steps depend on the outcome, the tests use run
  // with an ASSERT on the status.
  void expect_ok(std::vector<std::string> args) const {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.err << "\n" << log_tail();
  }

  // The end of the server's log, for failure messages.
  std::string log_tail() const {
    // Keeps the last 4000 bytes: of a log of 10000 bytes the message shows "..." and the part from
    // 6000 on.
    std::string log = server_->log();
    return log.size() > 4000 ? "..." + log.substr(log.size() - 4000) : log;
  }

  // The calendar "work" on both sides, synchronised once: w1 and w2 made
  // locally, s1 on the server.
  void sync_work_both_ways(const std::string& pair_options = "collections = [\"from a\"]\n") {
    // The order matters. The local files come first because "from a" takes the name "work" from
    // the directory; `discover` then creates the calendar on the server, and only after that is
    // there a place to put s1.
    configure_calendars(pair_options);
    w_.write("cal/work/w1.ics", event_item("w1", "Local one"));
    w_.write("cal/work/w2.ics", event_item("w2", "Local two"));
    // A failed ASSERT leaves only this helper, not the test that called it, so the callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(run({"discover"}).status, 0) << log_tail();
    ASSERT_TRUE(view_.put(calendar_url("work") + "s1.ics", event_item("s1", "Server one")));
    expect_ok({"sync"});
  }

  std::map<std::string, std::pair<std::string, std::string>> server_items(
      const std::string& url) const {
    return view_.items(origin(), url);
  }

  Workspace w_;
  std::unique_ptr<ServerProcess> server_;
  ServerView view_;
};

TEST_P(DavInterop, DiscoverCreatesMissingCollectionsAndFindsExistingOnes) {
  w_.configure(
      pair_sections("cal", "caldav", account_url(), "collections = [\"work\", \"home\"]\n") +
      pair_sections("card", "carddav", account_url(), "collections = [\"people\"]\n"));
  w_.mkdir("cal/work");
  w_.mkdir("cal/home");
  w_.mkdir("card/people");
  // Of the two calendars only "home" exists on the server beforehand, so a single `discover` has
  // to create one and recognise the other.
  ASSERT_EQ(view_.make_collection(calendar_url("home"), "calendar"), 201);

  RunResult first = run({"discover"});
  ASSERT_EQ(first.status, 0) << first.err << log_tail();
  EXPECT_TRUE(contains(first.err, "Saved for cal: collections = [\"work\", \"home\"]"))
      << first.err;
  EXPECT_TRUE(contains(first.err, "Saved for card: collections = [\"people\"]")) << first.err;
  // work and people were created, home was found.
  EXPECT_EQ(view_.hrefs(calendar_url("work")).size(), 0u);
  EXPECT_EQ(view_.hrefs(addressbook_url("people")).size(), 0u);
  EXPECT_TRUE(contains(view_.property(calendar_url("work"), "<resourcetype/>"), "calendar"));
  EXPECT_TRUE(
      contains(view_.property(addressbook_url("people"), "<resourcetype/>"), "addressbook"));
  // The log also holds the MKCOL sent by curl above, so the second run is compared with this count
  // and not with zero.
  size_t mkcols = count_of(server_->log(), "MKCOL");

  // Nothing is missing any more: no question, no creation.
  RunResult again = w_.run({"discover"});
  // This run went without kYes, so nothing would have answered a question. The unchanged MKCOL
  // count below shows on the server's side that nothing was created.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(contains(again.err, "create")) << again.err;
  EXPECT_EQ(count_of(server_->log(), "MKCOL"), mkcols);
}

TEST_P(DavInterop, FirstSyncCopiesBothWays) {
  ASSERT_NO_FATAL_FAILURE(sync_work_both_ways());
  EXPECT_EQ(w_.uids("cal/work"), (std::vector<std::string>{"s1", "w1", "w2"}));
  auto items = server_items(calendar_url("work"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(title_of(items["w1"].second), "Local one");
  EXPECT_EQ(title_of(items["w2"].second), "Local two");

  // A second sync finds nothing to do.
  RunResult quiet = run({"sync"});
  // A status of 0 alone would not show that the sync was idle; the lines "Copying" and "Deleting"
  // on stderr are the trace that work leaves.
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_FALSE(contains(quiet.err, "Copying")) << quiet.err;
  EXPECT_FALSE(contains(quiet.err, "Deleting")) << quiet.err;
}

TEST_P(DavInterop, ChangesAndDeletionsOnEitherSideReachTheOther) {
  ASSERT_NO_FATAL_FAILURE(sync_work_both_ways());
  auto items = server_items(calendar_url("work"));
  // Must hold before items["s1"].first is used: operator[] on a missing UID would add an empty
  // entry, and the PUT would go to the bare origin.
  ASSERT_EQ(items.size(), 3u);

  // Three independent changes go into one sync: an edit on side a, an edit on side b and a
  // deletion on side a. The server's item is replaced under the href the server reported, so that
  // it is a change and not a second item.
  w_.write("cal/work/w1.ics", event_item("w1", "Local one changed"));
  ASSERT_TRUE(view_.put(origin() + items["s1"].first, event_item("s1", "Server one changed")));
  std::filesystem::remove(w_.path("cal/work/w2.ics"));
  expect_ok({"sync"});
  items = server_items(calendar_url("work"));
  EXPECT_EQ(items.count("w2"), 0u);
  EXPECT_EQ(title_of(items["w1"].second), "Local one changed");
  // s1 was downloaded, so its local file name was kithsail's choice. The file is looked up by its
  // UID instead.
  for (const auto& [name, text] : w_.files("cal/work"))
    if (uid_of(text) == "s1") {
      EXPECT_EQ(title_of(text), "Server one changed");
    }

  // A deletion on the server.
  int deleted = view_.request("DELETE", origin() + items["s1"].first).status;
  // Servers differ in whether a successful DELETE is answered with 200 or 204.
  EXPECT_TRUE(deleted == 200 || deleted == 204) << deleted;
  expect_ok({"sync"});
  EXPECT_EQ(w_.uids("cal/work"), (std::vector<std::string>{"w1"}));
  EXPECT_EQ(server_items(calendar_url("work")).size(), 1u);
}

TEST_P(DavInterop, AConflictIsResolvedByAWins) {
  ASSERT_NO_FATAL_FAILURE(
      sync_work_both_ways("collections = [\"from a\"]\nconflict_resolution = \"a wins\"\n"));
  auto items = server_items(calendar_url("work"));
  // Both edits are made with no sync between them. A sync after the first would carry it to the
  // other side, and the second would then be a plain change and no conflict.
  w_.write("cal/work/w1.ics", event_item("w1", "Changed locally"));
  ASSERT_TRUE(view_.put(origin() + items["w1"].first, event_item("w1", "Changed on the server")));

  expect_ok({"sync"});
  EXPECT_EQ(title_of(server_items(calendar_url("work"))["w1"].second), "Changed locally");
  EXPECT_EQ(title_of(w_.read("cal/work/w1.ics")), "Changed locally");
}

TEST_P(DavInterop, MetasyncCopiesDisplayNameAndColourBothWays) {
  // discover creates the calendar with the local values, so the first
  // metasync finds them equal; "a wins" settles the later changes.
  configure_calendars(
      "collections = [\"from a\"]\nmetadata = [\"displayname\", \"color\"]\nconflict_resolution = "
      "\"a wins\"\n");
  // The filesystem storage keeps each metadata value in a file of that name inside the
  // collection's directory, next to the items.
  w_.write("cal/work/displayname", "Work things");
  w_.write("cal/work/color", "#ff0000");
  expect_ok({"discover"});
  expect_ok({"metasync"});
  EXPECT_TRUE(contains(view_.property(calendar_url("work"), "<displayname/>"), "Work things"));
  // The colour property lives in Apple's namespace, hence the xmlns in the request. The check
  // looks for a substring, so a server that appends an alpha part, "#ff0000ff", passes too.
  EXPECT_TRUE(contains(
      view_.property(calendar_url("work"), "<calendar-color xmlns=\"http://apple.com/ns/ical/\"/>"),
      "#ff0000"));

  CurlResult patch = view_.request(
      "PROPPATCH", calendar_url("work"),
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><propertyupdate xmlns=\"DAV:\"><set><prop>"
      "<displayname>Renamed on the server</displayname></prop></set></propertyupdate>",
      {"Content-Type: application/xml"});
  // 207 says only that the request was processed; the result for each property is inside the body.
  // That the name really changed shows when metasync brings it back below.
  ASSERT_EQ(patch.status, 207) << patch.body;
  expect_ok({"metasync"});
  // The server's name arrives although the pair says "a wins", since only side b changed after the
  // last metasync. The colour, changed by neither side, stays as it was.
  EXPECT_EQ(w_.read("cal/work/displayname"), "Renamed on the server");
  EXPECT_EQ(w_.read("cal/work/color"), "#ff0000");
}

TEST_P(DavInterop, CollectionsThatDiscoverCreatesStartInAgreement) {
  // Both servers give a new calendar a display name of their own (its path
  // segment); discover must create each side's missing calendar with the
  // other side's values, so metasync has nothing to settle.
  configure_calendars("collections = [\"from a\", \"from b\"]\nmetadata = [\"displayname\", "
                      "\"color\"]\n");
  w_.write("cal/work/displayname", "Work things");
  w_.write("cal/work/color", "#ff0000");
  // The two calendars cover the two directions: "work" exists only locally and "shared" only on
  // the server. The pair sets no conflict_resolution, so a side created with other values would
  // leave a difference that nothing settles.
  ASSERT_EQ(view_.make_collection(calendar_url("shared"), "calendar"), 201);
  CurlResult patch = view_.request(
      "PROPPATCH", calendar_url("shared"),
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><propertyupdate xmlns=\"DAV:\"><set><prop>"
      "<displayname>Shared one</displayname><calendar-color xmlns=\"http://apple.com/ns/ical/\">"
      "#00ff00</calendar-color></prop></set></propertyupdate>",
      {"Content-Type: application/xml"});
  ASSERT_EQ(patch.status, 207) << patch.body;

  expect_ok({"discover"});
  RunResult meta = run({"metasync"});
  EXPECT_EQ(meta.status, 0) << meta.err;
  // The metasync must find nothing to report. The checks after it make sure that the agreement is
  // on the values set above and not on the servers' own defaults.
  EXPECT_FALSE(contains(meta.err, "differs")) << meta.err;
  EXPECT_TRUE(contains(view_.property(calendar_url("work"), "<displayname/>"), "Work things"));
  EXPECT_TRUE(contains(
      view_.property(calendar_url("work"), "<calendar-color xmlns=\"http://apple.com/ns/ical/\"/>"),
      "#ff0000"));
  EXPECT_EQ(w_.read("cal/shared/displayname"), "Shared one");
  EXPECT_EQ(w_.read("cal/shared/color"), "#00ff00");
}

TEST_P(DavInterop, TimeWindowAndItemTypesNarrowTheListing) {
  // The server's calendar "plan": January events and a todo, a March event.
  ASSERT_EQ(view_.make_collection(calendar_url("plan"), "calendar"), 201);
  const std::map<std::string, std::string> on_server = {
      {"jan", event_at("jan", "In January", "20240110T100000Z")},
      {"mar", event_at("mar", "In March", "20240310T100000Z")},
      {"task", todo_due("task", "Due in January", "20240115T100000Z")},
  };
  for (const auto& [uid, text] : on_server)
    ASSERT_TRUE(view_.put(calendar_url("plan") + uid + ".ics", text));

  struct Case {
    std::string remote_options;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"start_date = \"datetime(2024, 1, 1)\"\nend_date = \"start_date + timedelta(days=31)\"\n",
       {"jan", "task"}},
      {"item_types = [\"VTODO\"]\n", {"task"}},
      {"item_types = [\"VEVENT\"]\nstart_date = \"datetime(2024, 3, 1)\"\nend_date = "
       "\"datetime(2024, 4, 1)\"\n",
       {"mar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_options);
    // A new workspace for each case, while the server stays the same. With a shared one, files and
    // sync status from the previous listing would mix with the next.
    Workspace w;
    w.configure(pair_sections("cal", "caldav", account_url(), "collections = [\"plan\"]\n",
                              c.remote_options));
    RunResult d = w.run({"discover"}, std::nullopt, kYes);
    ASSERT_EQ(d.status, 0) << d.err;
    RunResult s = w.run({"sync"}, std::nullopt, kYes);
    EXPECT_EQ(s.status, 0) << s.err;
    // The comparison depends on order, so `listed` has to be in the sorted order in which the UIDs
    // are returned.
    EXPECT_EQ(w.uids("cal/plan"), c.listed);
  }
  // Items outside the window stay untouched on the server.
  EXPECT_EQ(server_items(calendar_url("plan")).size(), 3u);
}

TEST_P(DavInterop, FiveHundredItemsInOneCollection) {
  // cal uploads the items, copy downloads them again from the server.
  w_.configure(pair_sections("cal", "caldav", account_url(), "collections = [\"bulk\"]\n") +
               pair_sections("copy", "caldav", account_url(), "collections = [\"bulk\"]\n"));
  std::vector<std::string> uids;
  for (int i = 0; i < 500; ++i) {
    // Counting from 1000 gives each UID four digits, "bulk-1000" to "bulk-1499", so the order of
    // creation is also the sorted order and `uids` can be compared directly below. Without it
    // "bulk-10" would sort before "bulk-2".
    uids.push_back("bulk-" + std::to_string(1000 + i));
    w_.write("cal/bulk/" + uids.back() + ".ics",
             event_item(uids.back(), "Item " + std::to_string(i)));
  }
  // "cal" goes first in both steps: its `discover` makes the calendar that "copy" then finds, and
  // its sync uploads the items that "copy" downloads.
  expect_ok({"discover", "cal"});
  expect_ok({"discover", "copy"});
  expect_ok({"sync", "cal"});
  EXPECT_EQ(view_.hrefs(calendar_url("bulk")).size(), 500u);
  expect_ok({"sync", "copy"});
  EXPECT_EQ(w_.uids("copy/bulk"), uids);
  // The last item, i = 499, has the UID "bulk-1499". Its title shows that contents, and not just
  // names, made the round trip.
  EXPECT_EQ(title_of(w_.read("copy/bulk/bulk-1499.ics")), "Item 499");
}

TEST_P(DavInterop, ContactsSyncBothWays) {
  w_.configure(pair_sections("card", "carddav", account_url(), "collections = [\"people\"]\n"));
  w_.write("card/people/ann.vcf", vcard("ann", "Ann Example"));
  expect_ok({"discover"});
  // The type is given because `put` otherwise declares text/calendar, which is wrong for a
  // contact.
  ASSERT_TRUE(
      view_.put(addressbook_url("people") + "bob.vcf", vcard("bob", "Bob Example"), "text/vcard"));
  expect_ok({"sync"});
  EXPECT_EQ(w_.uids("card/people"), (std::vector<std::string>{"ann", "bob"}));
  auto items = server_items(addressbook_url("people"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(title_of(items["ann"].second), "Ann Example");

  ASSERT_TRUE(view_.put(origin() + items["ann"].first, vcard("ann", "Ann Renamed"), "text/vcard"));
  expect_ok({"sync"});
  EXPECT_EQ(title_of(w_.read("card/people/ann.vcf")), "Ann Renamed");
}

TEST_P(DavInterop, DownloadedItemsAreByteForByteWhatTheServerHolds) {
  // Everything is put on the server first and the local side starts empty, so each local file
  // compared below is a download.
  ASSERT_EQ(view_.make_collection(calendar_url("work"), "calendar"), 201);
  ASSERT_EQ(view_.make_collection(addressbook_url("people"), "addressbook"), 201);
  ASSERT_TRUE(view_.put(calendar_url("work") + "plain.ics", event_item("plain", "Plain")));
  ASSERT_TRUE(view_.put(calendar_url("work") + "weekly.ics", recurring_event("weekly")));
  ASSERT_TRUE(
      view_.put(addressbook_url("people") + "photo.vcf", vcard_with_photo("photo"), "text/vcard"));
  w_.configure(pair_sections("cal", "caldav", account_url(), "collections = [\"work\"]\n") +
               pair_sections("card", "carddav", account_url(), "collections = [\"people\"]\n"));
  expect_ok({"discover"});
  expect_ok({"sync"});

  // Every local file is exactly what a GET of its href returns.
  const std::vector<std::pair<std::string, std::string>> collections = {
      {"cal/work", calendar_url("work")}, {"card/people", addressbook_url("people")}};
  for (const auto& [local, url] : collections) {
    auto on_server = server_items(url);
    auto files = w_.files(local);
    // Equal sizes, and below one match on the server for each local file, together rule out an
    // item missing on either side.
    ASSERT_EQ(files.size(), on_server.size()) << local;
    for (const auto& [name, text] : files) {
      SCOPED_TRACE(local + "/" + name);
      ASSERT_EQ(on_server.count(uid_of(text)), 1u);
      const std::string& served = on_server[uid_of(text)].second;
      // Makes sure that the served text has CR LF line ends at all. Otherwise the comparison would
      // not show that they were kept, and with_lf would change nothing later.
      EXPECT_TRUE(contains(served, "\r\n"));
      EXPECT_EQ(text, served);
    }
  }

  // Files stored with LF line ends (as earlier versions did) are the same
  // items: the next sync copies nothing.
  for (const auto& [local, url] : collections)
    for (const auto& [name, text] : w_.files(local)) w_.write(local + "/" + name, with_lf(text));
  RunResult again = run({"sync"});
  // The loop above altered the bytes of the files on disk, so a quiet sync shows that items are
  // compared without regard to line ends.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(contains(again.err, "Copying")) << again.err;
}

TEST_P(DavInterop, ARefusedItemIsNamedWithTheServersReasonWhileTheOthersSync) {
  configure_calendars();
  w_.write("cal/work/good.ics", event_item("good", "Fine"));
  // The line ";no name" has no property name, which makes the calendar invalid, while the UID can
  // still be read. UID and file name differ on purpose: the error message has to give both.
  w_.write("cal/work/bad.ics",
           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kithsail//tests//EN\r\n;no name\r\n"
           "BEGIN:VEVENT\r\nUID:bad@example.com\r\nDTSTAMP:20240101T000000Z\r\n"
           "END:VEVENT\r\nEND:VCALENDAR\r\n");
  expect_ok({"discover"});
  RunResult r = run({"sync"});
  // One refused item is enough for status 1, even though the other was uploaded.
  EXPECT_EQ(r.status, 1) << r.err;
  // The text ends after "(4" so that any 4xx status fits, whichever the server picks for invalid
  // data.
  EXPECT_TRUE(contains(r.err, "error: cal/work: Could not upload item bad@example.com (bad.ics) "
                              "to cal_remote/work: the server refused it (4"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "Unknown error")) << r.err;
  // Xandikos names the precondition and says why.
  if (GetParam().name == "Xandikos")
    EXPECT_TRUE(contains(r.err, ": valid-calendar-data: Not a valid calendar file")) << r.err;
  auto items = server_items(calendar_url("work"));
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(items.count("good"), 1u);
}

TEST_P(DavInterop, UidsThatCannotBeHrefsGetUuidHrefs) {
  configure_calendars();
  // The file names differ from the UIDs, so an href can only match these patterns if it was made
  // from the UID or newly generated.
  w_.write("cal/work/at.ics", event_item("meeting@example.com", "At"));
  w_.write("cal/work/slash.ics", event_item("a/b", "Slash"));
  w_.write("cal/work/plus.ics", event_item("a+b", "Plus"));
  expect_ok({"discover"});
  expect_ok({"sync"});

  auto items = server_items(calendar_url("work"));
  ASSERT_EQ(items.size(), 3u);
  // regex_match has to cover the whole href: any path, then a UUID in lower-case hex digits
  // (8-4-4-4-12), then ".ics".
  static const std::regex uuid_href(
      ".*/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.ics");
  EXPECT_TRUE(std::regex_match(items["meeting@example.com"].first, uuid_href))
      << items["meeting@example.com"].first;
  EXPECT_TRUE(std::regex_match(items["a/b"].first, uuid_href)) << items["a/b"].first;
  // A plus sign is allowed in an href, so this UID is kept. Servers may report it literally or as
  // %2B, and both are accepted.
  EXPECT_TRUE(contains(items["a+b"].first, "a%2Bb.ics") || contains(items["a+b"].first, "a+b.ics"))
      << items["a+b"].first;

  // The items are recognised under their new hrefs: nothing to do, and a
  // change on the server comes back to the local file.
  RunResult quiet = run({"sync"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_FALSE(contains(quiet.err, "Copying")) << quiet.err;
  ASSERT_TRUE(view_.put(origin() + items["a/b"].first, event_item("a/b", "Slash changed")));
  expect_ok({"sync"});
  EXPECT_EQ(title_of(w_.read("cal/work/slash.ics")), "Slash changed");
  // Still three files: the change was written to slash.ics and not to a new file named after the
  // UUID href. The count on the server shows likewise that nothing was uploaded a second time.
  EXPECT_EQ(w_.files("cal/work").size(), 3u);
  EXPECT_EQ(server_items(calendar_url("work")).size(), 3u);
}

// The names become part of the test names, such as
// Servers/DavInterop.ContactsSyncBothWays/Xandikos. GoogleTest requires them to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, DavInterop, ::testing::Values(kRadicale, kXandikos),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                           return info.param.name;
                         });

// --- Apache with Digest (and TLS) in front of Radicale --------------------------

TEST(DavThroughApache, DigestAuthenticationSyncsBothWays) {
  ApacheDigestProxy apache;
  // curl has to use Digest as well, since it goes through the same proxy as kithsail.
  ServerView view("--digest");
  Workspace w;
  w.configure(pair_sections("cal", "caldav", apache.user_url(), "collections = [\"from a\"]\n",
                            "auth = \"digest\"\n"));
  w.write("cal/work/w1.ics", event_item("w1", "Local one"));
  RunResult discover = w.run({"discover"}, std::nullopt, kYes);
  ASSERT_EQ(discover.status, 0) << discover.err << apache.log();
  ASSERT_TRUE(view.put(apache.user_url() + "work/s1.ics", event_item("s1", "Server one")));
  RunResult sync = w.run({"sync"}, std::nullopt, kYes);
  ASSERT_EQ(sync.status, 0) << sync.err << apache.log();
  EXPECT_EQ(w.uids("cal/work"), (std::vector<std::string>{"s1", "w1"}));
  auto items = view.items(apache.url(""), apache.user_url() + "work/");
  EXPECT_EQ(title_of(items["w1"].second), "Local one");

  w.write("cal/work/w1.ics", event_item("w1", "Local one changed"));
  sync = w.run({"sync"}, std::nullopt, kYes);
  EXPECT_EQ(sync.status, 0) << sync.err;
  // Fetched again, because `items` holds the texts from before the second sync.
  EXPECT_EQ(title_of(view.items(apache.url(""), apache.user_url() + "work/")["w1"].second),
            "Local one changed");
}

TEST(DavThroughApache, AWrongPasswordFailsNamingTheUrlButNotThePassword) {
  ApacheDigestProxy apache;
  Workspace w;
  // A distinctive text, unlikely to turn up in the output by chance, so finding it there means
  // that the password was printed.
  const std::string password = "not-the-Pa55word";
  w.configure(pair_sections("cal", "caldav", apache.user_url(), "collections = [\"from a\"]\n",
                            "auth = \"digest\"\n", password));
  // An empty directory is enough to give "from a" a collection name; no item is needed, as the run
  // is to fail in `discover`.
  w.mkdir("cal/work");
  // Run once normally and once with debug output, as a password could also get out through the
  // more detailed log.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"discover"}, {"-vdebug", "discover"}}) {
    RunResult r = w.run(args, std::nullopt, kYes);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, apache.url(""))) << r.err;
    EXPECT_TRUE(contains(r.err, "401")) << r.err;
    EXPECT_FALSE(contains(r.err + r.out, password)) << r.err;
  }
  // Confirms in Apache's own log that the 401 came from the wrong password, and not from an
  // unknown user or a request without credentials.
  EXPECT_TRUE(contains(apache.log(), "password mismatch")) << apache.log();
}

TEST(DavThroughApache, TlsWithAPrivateCaFileOrAPinnedCertificate) {
  ApacheDigestProxy apache(ApacheDigestProxy::Options{{ServerUser{}}, true});
  struct Case {
    std::string remote_options;
    // The expected exit status of `discover`.
    int status;
  };
  const std::vector<Case> cases = {
      {"verify = \"" + apache.certificate_file() + "\"\n", 0},
      {"verify_fingerprint = \"" + apache.certificate_fingerprint() + "\"\n", 0},
      {"", 1},  // the system's trust store does not know the certificate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_options);
    Workspace w;
    w.configure(pair_sections("cal", "caldav", apache.user_url(), "collections = [\"from a\"]\n",
                              "auth = \"digest\"\n" + c.remote_options));
    w.write("cal/work/w1.ics", event_item("w1", "Local one"));
    RunResult discover = w.run({"discover"}, std::nullopt, kYes);
    EXPECT_EQ(discover.status, c.status) << discover.err;
    // With `discover` refused there is nothing to sync. The check above is an EXPECT, so a wrong
    // status in one case does not keep the others from running.
    if (c.status != 0) continue;
    RunResult sync = w.run({"sync"}, std::nullopt, kYes);
    EXPECT_EQ(sync.status, 0) << sync.err;
  }
  ServerView view("--digest", {"--cacert", apache.certificate_file()});
  // Two cases succeed, each from its own workspace, yet one item is expected: both hold the same
  // w1, so the second sync meets it on the server already and must not add a copy.
  EXPECT_EQ(view.hrefs(apache.user_url() + "work/").size(), 1u);
}

}  // namespace
}  // namespace kithsail::testing
