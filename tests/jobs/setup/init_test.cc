// The questions of `kithsail init`, answered from a script: a refused
// password is said in plain words and asked again, and the configuration
// is written only once the server accepted it; the typed password is
// stored in the file and never shown.
#include "jobs/setup/init.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/connector.h"
#include "async/loop.h"
#include "config/context.h"
#include "support/scripted_prompts.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace kithsail::testing {
namespace {

TEST(InitQuestions, ARefusedPasswordIsAskedAgainBeforeAnythingIsWritten) {
  const std::string password = "Right-pw-7";
  Radicale server(Radicale::Options{Radicale::Auth::htpasswd, {{"user", password}}});
  ASSERT_EQ(curl({"-u", "user:" + password, "-X", "MKCALENDAR", server.user_url() + "work/"}).status,
            201);
  TempDir dir;
  config::AppContext run;
  ScriptedPrompts prompts(run.prompts);
  // address, local copies, user, "-" (type it), wrong password, then
  // user, "-", the right password, and the choice.
  prompts.answer(server.url() + "\n" + (dir / "copies").string() + "\nuser\n-\nwrong\nuser\n-\n" +
                 password + "\n\n");
  jobs::setup::InitOptions options;
  options.config_path = (dir / "config").string();
  async::EventLoop loop;
  async::Connector connector(loop);
  const jobs::setup::InitResult result = loop.run(jobs::setup::run_init(options, run, connector));

  const std::string asked = prompts.asked();
  EXPECT_NE(asked.find("refuses the user name or the password (401)"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Please give the user name and the password again."), std::string::npos);
  EXPECT_NE(asked.find("1. calendar \"work\""), std::string::npos) << asked;
  EXPECT_EQ(asked.find(password), std::string::npos) << asked;
  EXPECT_EQ(result.pairs, (std::vector<std::string>{"calendars"}));
  std::ifstream file(result.config_path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("password = \"" + password + "\""), std::string::npos) << text.str();
  EXPECT_EQ(std::filesystem::status(result.config_path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace kithsail::testing
