/*
 * Checks how open_graphical_browser() picks a program from the BROWSER variable. Each test writes
 * small shell scripts that stand in for browsers and append their name and arguments to a shared
 * log, then reads that log to see what was started, in which order and with which arguments.
 */
#include "util/browser.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/file_test.h"
#include "support/tempdir.h"
#include "util/exceptions.h"

namespace kithsail {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::text_of;

class BrowserTest : public ::testing::Test {
 protected:
  // A script at dir/name that appends its arguments to dir/log and exits
  // with `status`.
  std::string script(const std::string& name, int status) {
    std::string path = (dir_ / name).string();
    dir_.write(name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + (dir_ / "log").string() +
                         "'\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }
  // A missing log reads as empty, meaning that no script ran.
  std::string log() const { return stdfs::exists(dir_ / "log") ? dir_.read("log") : ""; }

  TempDir dir_;
  // Both display variables are cleared so that the desktop running the tests cannot influence the
  // result.
  testing::ScopedEnv display_{"DISPLAY", nullptr};
  testing::ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
};

TEST_F(BrowserTest, TriesBrowserEntriesInOrderUntilOneSucceeds) {
  std::string failing = script("failing", 1);
  std::string good = script("good", 0);
  // Entries are separated by colons; the URL replaces %s, or follows the command when there is no
  // %s.
  testing::ScopedEnv browser("BROWSER", (failing + ":" + good + " --new %s --x").c_str());
  open_graphical_browser("http://127.0.0.1:8080/?a=b&c");
  EXPECT_EQ(log(), "failing http://127.0.0.1:8080/?a=b&c\ngood --new http://127.0.0.1:8080/?a=b&c --x\n");
}

TEST_F(BrowserTest, NeverStartsTextModeBrowsers) {
  std::string entries;
  // These scripts would exit with 0, so only the refusal to start them leads to the error.
  for (const char* name : {"www-browser", "w3m", "lynx", "links", "elinks", "links2"})
    entries += script(name, 0) + ":";
  testing::ScopedEnv browser("BROWSER", entries.c_str());
  EXPECT_EQ(text_of<SystemError>([] { open_graphical_browser("http://x/"); }),
            "No graphical browser found. Please open the URL manually.");
  EXPECT_EQ(log(), "");
}

TEST_F(BrowserTest, NoBrowserAndNoDisplayFails) {
  testing::ScopedEnv browser("BROWSER", nullptr);
  EXPECT_THROW(open_graphical_browser("http://x/"), SystemError);
}

}  // namespace
}  // namespace kithsail
