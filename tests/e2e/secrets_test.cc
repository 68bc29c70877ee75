// A password written into the configuration stays between the user and
// the server: a file that others can read draws one warning as the command
// starts, and no log line shows the password, even at -vdebug.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/workspace.h"
#include "support/servers.h"

namespace kithsail::testing {
namespace {

const std::vector<std::pair<std::string, std::optional<std::string>>> kYes = {
    {"KITHSAIL_ALWAYS_YES", "1"}};

const std::string kWarning =
    "warning: config holds a password and can be read by others: chmod 600 config\n";

// Pair "cal" between the directory "cal" and Radicale, whose section ends
// with `credentials`.
std::string cal_pair(const Radicale& server, const std::string& credentials) {
  return "[pair cal]\na = \"local\"\nb = \"remote\"\ncollections = [\"from a\"]\n\n"
         "[storage local]\ntype = \"filesystem\"\npath = \"cal\"\nfileext = \".ics\"\n\n"
         "[storage remote]\ntype = \"caldav\"\nurl = \"" +
         server.user_url() + "\"\nusername = \"user\"\n" + credentials;
}

TEST(Secrets, AReadablePasswordIsNamedOnceAndNeverShown) {
  Radicale server;
  const std::string password = "Zq7-unshown-pw";
  struct Case {
    std::string credentials;
    mode_t mode;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"password = \"" + password + "\"\n", 0644, true},
      {"password = \"" + password + "\"\n", 0640, true},
      {"password = \"" + password + "\"\n", 0600, false},
      {"password.fetch = [\"command\", \"printf\", \"" + password + "\"]\n", 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials + " at " + std::to_string(c.mode));
    Workspace w;
    w.configure(cal_pair(server, c.credentials));
    ASSERT_EQ(::chmod(w.path("config").c_str(), c.mode), 0);
    w.write("cal/work/one.ics", event_item("one", "One"));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-vdebug", "discover"}, {"-vdebug", "sync"}, {"showconfig"}}) {
      RunResult r = w.run(args, std::nullopt, kYes);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(count_of(r.err, kWarning), c.warns ? 1u : 0u) << r.err;
      if (c.warns) {
        EXPECT_TRUE(r.err.starts_with(kWarning)) << r.err;
      }
      EXPECT_FALSE(contains(r.err, password)) << r.err;
      // showconfig prints the configuration as stored, for scripts.
      if (args.back() != "showconfig") {
        EXPECT_FALSE(contains(r.out, password)) << r.out;
      }
    }
    EXPECT_EQ(w.uids("cal/work"), std::vector<std::string>{"one"});
  }
}

}  // namespace
}  // namespace kithsail::testing
