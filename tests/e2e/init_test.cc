// `kithsail init` through the binary against Radicale, asking nothing
// (--yes, standard input not a terminal): the server found from its
// address, from an e-mail address through the domain's well-known
// addresses and through its SRV and TXT records; the configuration written
// readable by the user alone, then synced and checked by the usual
// commands; a wrong password and an existing configuration end the command
// without writing anything, no output shows the password, and the password
// command runs once for the whole command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/workspace.h"
#include "support/dns_server.h"
#include "support/servers.h"

namespace kithsail::testing {
namespace {

// Distinctive enough that finding it in some output means it leaked. It has no blanks or quotes,
// so "echo" followed by it splits into exactly the two words expected in the configuration.
const std::string kPassword = "Pw-never-shown-42";

// Radicale whose user "user" has one calendar "work" with two events and one
// address book "friends" with one card.
class Filled {
 public:
  // Starts the server with the one account, then fills it over HTTP with curl as that user, so
  // that the collections and items exist before a test runs init.
  Filled() : server(Radicale::Options{Radicale::Auth::htpasswd, {{"user", kPassword}}}) {
    const std::string home = server.user_url();
    const std::vector<std::string> auth = {"-u", "user:" + kPassword};
    // Puts the credentials before the given arguments. Each request creates something, hence the
    // one accepted status 201. The URL has to come last, because a failure is reported with the
    // last argument.
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), auth.begin(), auth.end());
      EXPECT_EQ(curl(args).status, 201) << args.back();
    };
    run({"-X", "MKCALENDAR", home + "work/"});
    // The request body makes this collection an address book and gives it the display name
    // "Friends", which init is later expected to show in parentheses after "friends".
    run({"-X", "MKCOL", "-H", "Content-Type: application/xml", "--data",
         "<?xml version=\"1.0\"?><D:mkcol xmlns:D=\"DAV:\" "
         "xmlns:CR=\"urn:ietf:params:xml:ns:carddav\"><D:set><D:prop><D:resourcetype>"
         "<D:collection/><CR:addressbook/></D:resourcetype><D:displayname>Friends"
         "</D:displayname></D:prop></D:set></D:mkcol>",
         home + "friends/"});
    for (const std::string uid : {"e1", "e2"})
      run({"-X", "PUT", "-H", "Content-Type: text/calendar", "--data-binary",
           event_item(uid, "Meeting"), home + "work/" + uid + ".ics"});
    run({"-X", "PUT", "-H", "Content-Type: text/vcard", "--data-binary",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c1\r\nFN:Bob\r\nN:;Bob;;;\r\nEND:VCARD\r\n",
         home + "friends/c1.vcf"});
  }
  Radicale server;
};

// The arguments of an init that needs no answers: `where` says how to find the server, and the
// password comes from an echo command. A test can pass another password to be refused, or append
// further options to the result.
std::vector<std::string> init_args(std::vector<std::string> where,
                                   const std::string& password = kPassword) {
  std::vector<std::string> args = {"init"};
  args.insert(args.end(), where.begin(), where.end());
  args.insert(args.end(), {"--username", "user", "--password-command", "echo " + password,
                           "--local", "copies", "--yes"});
  return args;
}

// The UIDs of the items in `rel` (the files of metadata have none).
std::vector<std::string> item_uids(const Workspace& w, const std::string& rel) {
  std::vector<std::string> out = w.uids(rel);
  std::erase(out, "");
  return out;
}

// What a successful init leaves on disk when started with init_args: the contents of Filled, split
// into calendars and contacts below the "copies" directory, each collection under its name on the
// server.
void expect_synced(const Workspace& w) {
  EXPECT_EQ(item_uids(w, "copies/calendars/work"), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(item_uids(w, "copies/contacts/friends"), (std::vector<std::string>{"c1"}));
}

TEST(Init, FromAnAddressWritesAPrivateConfigurationThatSyncsAndPassesCheck) {
  Filled filled;
  Workspace w;
  RunResult r = w.run(init_args({"--url", filled.server.url()}));
  ASSERT_EQ(r.status, 0) << r.err;
  // The text between the parentheses is left open; only the start of the entry and its count are
  // checked. The count's wording follows the number: "2 items" here, "1 item" for the address
  // book.
  EXPECT_TRUE(contains(r.err, "1. calendar \"work\" (")) << r.err;
  EXPECT_TRUE(contains(r.err, "): 2 items\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "address book \"friends\" (Friends): 1 item")) << r.err;
  EXPECT_TRUE(contains(r.err, "systemctl --user enable --now kithsail.timer")) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(w.path("config").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 means that group and others
  // get no access at all.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string config = w.read("config");
  // The password is part of the echo command, so the configuration does contain it. That is why
  // the search for leaks at the end covers output of the commands and not this file.
  EXPECT_TRUE(contains(config, "password.fetch = [\"command\", \"echo\", \"" + kPassword + "\"]"))
      << config;
  EXPECT_TRUE(contains(config, "# ")) << config;
  expect_synced(w);  // init ran discover and the first sync

  // An item made locally has to reach the server, which shows that the written pair also uploads
  // and not merely downloads.
  w.write("copies/calendars/work/e3.ics", event_item("e3", "Local"));
  RunResult sync = w.run({"sync"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(curl({"-u", "user:" + kPassword, filled.server.user_url() + "work/e3.ics"}).status,
            200);
  RunResult check = w.run({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  for (const auto& out : {r.out, r.err, sync.err, check.out, check.err})
    EXPECT_FALSE(contains(out, kPassword)) << out;
}

TEST(Init, ThePasswordCommandRunsOnceForTheServerSearchDiscoverAndTheFirstSync) {
  Filled filled;
  Workspace w;
  // A password command that counts its runs in a file.
  w.write("print-password", "#!/bin/sh\necho run >> '" + w.path("runs").string() +
                                "'\necho " + kPassword + "\n");
  // The file is run as a program of its own, so it needs the execute permission.
  std::filesystem::permissions(w.path("print-password"), std::filesystem::perms(0700));
  RunResult r = w.run({"init", "--url", filled.server.url(), "--username", "user",
                       "--password-command", w.path("print-password").string(), "--local",
                       "copies", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_synced(w);
  // The script appends a line at each run, so a second call would leave "run\nrun\n". Comparing
  // the whole file catches that.
  EXPECT_EQ(w.read("runs"), "run\n");
}

TEST(Init, FromAnEmailAddressThroughTheDomainsWellKnownAddresses) {
  Filled filled;
  Workspace w;
  // The variable passed to the run maps example.test to this origin, so the well-known addresses
  // of the domain are looked up on the local server.
  const std::string origin = "http://127.0.0.1:" + std::to_string(filled.server.port());
  RunResult r = w.run(init_args({"--email", "user@example.test"}), std::nullopt,
                      {{"KITHSAIL_TEST_WELL_KNOWN_ORIGIN", "example.test=" + origin}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string config = w.read("config");
  // The configuration is expected to keep the well-known address itself, one for calendars and one
  // for contacts, rather than the address it leads to.
  EXPECT_TRUE(contains(config, "url = \"" + origin + "/.well-known/caldav\"")) << config;
  EXPECT_TRUE(contains(config, "url = \"" + origin + "/.well-known/carddav\"")) << config;
  expect_synced(w);
}

TEST(Init, FromAnEmailAddressThroughSrvAndTxtRecords) {
  Filled filled;
  DnsServer::Options dns;
  // Both services lead to the same server: the SRV record supplies host and port, the TXT record
  // the path.
  for (const std::string service : {"_caldav._tcp.example.test", "_carddav._tcp.example.test"}) {
    dns.srv.push_back({service, "localhost", filled.server.port()});
    dns.txt.push_back({service, {"path=/user/"}});
  }
  DnsServer server(dns);
  Workspace w;
  RunResult r = w.run(init_args({"--email", "user@example.test"}), std::nullopt,
                      {{"KITHSAIL_TEST_DNS_SERVER", server.address()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Put together from the records: "localhost" and the port from SRV, "/user/" from TXT. It is
  // counted twice below, once for the calendar storage and once for the contacts storage.
  const std::string url = "http://localhost:" + std::to_string(filled.server.port()) + "/user/";
  EXPECT_EQ(count_of(w.read("config"), "url = \"" + url + "\""), 2u) << w.read("config");
  expect_synced(w);
}

TEST(Init, AWrongPasswordOrAnExistingConfigurationEndsWithoutWriting) {
  Filled filled;
  Workspace w;
  // This run has to come first, since it checks that neither the configuration nor the local
  // copies were created; the second half then writes a configuration itself.
  RunResult wrong = w.run(init_args({"--url", filled.server.url()}, "wrong-pw"));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(contains(wrong.err, "refuses the user name or the password")) << wrong.err;
  EXPECT_TRUE(contains(wrong.err, "Nothing was written.")) << wrong.err;
  EXPECT_FALSE(w.exists("config"));
  EXPECT_FALSE(w.exists("copies"));

  w.write("config", "# mine\n");
  // The password is right this time, so the existing file is the reason for the failure.
  RunResult kept = w.run(init_args({"--url", filled.server.url()}));
  EXPECT_EQ(kept.status, 1);
  EXPECT_TRUE(contains(kept.err, "exists already and is kept as it is")) << kept.err;
  EXPECT_EQ(w.read("config"), "# mine\n");
}

TEST(Init, AppendAddsThePairsToAnExistingConfiguration) {
  Filled filled;
  Workspace w;
  // The section takes the name calendars_local beforehand, so the appended pair has to move on to
  // a numbered name, calendars_2, while the old section keeps its path.
  w.configure("[storage calendars_local]\ntype = \"filesystem\"\npath = \"old\"\nfileext = \".ics\"\n");
  std::vector<std::string> args = init_args({"--url", filled.server.url()});
  args.push_back("--append");
  RunResult r = w.run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string config = w.read("config");
  // Appending must not bring a second [general] section, which would make the count 2.
  EXPECT_EQ(count_of(config, "[general]"), 1u) << config;
  EXPECT_TRUE(contains(config, "[pair calendars_2]")) << config;
  EXPECT_TRUE(contains(config, "path = \"old\"")) << config;
  EXPECT_TRUE(contains(r.err, "These sections will be added")) << r.err;
  expect_synced(w);
}

}  // namespace
}  // namespace kithsail::testing
