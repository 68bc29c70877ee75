// `cmake --install` of the build tree puts every file where Debian expects
// it, and the shipped systemd user units pass systemd-analyze.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "programs.h"
#include "support/tempdir.h"

namespace kithsail::testing {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as empty text, so the searches for expected lines then fail
// in the calling test.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `key` in the build tree's CMakeCache.txt.
std::string cache_value(const std::string& key) {
  // Cache lines have the form NAME:TYPE=value. Matching the key with its colon keeps a longer name
  // with the same beginning from matching; "CMAKE_INSTALL_PREFIX:PATH=/opt/x" gives "/opt/x", and
  // an absent key gives an empty string.
  std::istringstream lines(read_file(build_dir() / "CMakeCache.txt"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key + ":")) return line.substr(line.find('=') + 1);
  return {};
}

// Installs the build tree once into a temporary prefix that the tests share. They only read from
// it, so their order does not matter.
class InstallTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    auto cmake = find_program("cmake");
    ASSERT_TRUE(cmake);
    // --prefix redirects where files are copied, without configuring the build again. Paths
    // already written into the unit files keep the configured prefix, which is why the service
    // tests ask cache_value for it.
    RunResult r = run_program(*cmake, {"--install", build_dir().string(), "--prefix",
                                       prefix_->str()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  static TempDir* prefix_;
};
TempDir* InstallTree::prefix_ = nullptr;

TEST_F(InstallTree, PutsEveryFileInItsPlace) {
  for (const char* rel : {
           "bin/kithsail",
           "share/man/man1/kithsail.1",
           "share/man/man5/kithsail-config.5",
           "share/bash-completion/completions/kithsail",
           "share/zsh/vendor-completions/_kithsail",
           "lib/systemd/user/kithsail.service",
           "lib/systemd/user/kithsail.timer",
           "lib/systemd/user/kithsail-daemon.service",
           "share/doc/kithsail/examples/config",
       }) {
    EXPECT_TRUE(stdfs::is_regular_file(*prefix_ / rel)) << rel;
  }
  // Running the copied program shows that it starts from its installed place, not just that the
  // file exists. The version below has to change together with the program's.
  RunResult version = run_program((*prefix_ / "bin/kithsail").string(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("0.20.0"), std::string::npos) << version.out;
}

TEST_F(InstallTree, ServiceRunsTheInstalledProgramOnATimer) {
  std::string service = read_file(*prefix_ / "lib/systemd/user/kithsail.service");
  // The expected path comes from the build's configured prefix, not from the temporary directory
  // the files were installed into.
  std::string bindir = cache_value("CMAKE_INSTALL_PREFIX") + "/bin";
  EXPECT_NE(service.find("\nType=oneshot\n"), std::string::npos) << service;
  // The newlines at both ends make this match a complete line, so an additional argument or
  // another program path would fail the test.
  EXPECT_NE(service.find("\nExecStart=" + bindir + "/kithsail sync --keep-going\n"), std::string::npos)
      << service;
  std::string timer = read_file(*prefix_ / "lib/systemd/user/kithsail.timer");
  // "*:0/15" fires at minutes 0, 15, 30 and 45 of each hour. RandomizedDelaySec is searched
  // without a closing newline, so its value may change freely.
  for (const char* line : {"\nOnCalendar=*:0/15\n", "\nPersistent=true\n",
                           "\nRandomizedDelaySec=", "\nWantedBy=timers.target\n"})
    EXPECT_NE(timer.find(line), std::string::npos) << line;
}

TEST_F(InstallTree, DaemonServiceRunsTheInstalledDaemonUnderNotify) {
  std::string service = read_file(*prefix_ / "lib/systemd/user/kithsail-daemon.service");
  std::string bindir = cache_value("CMAKE_INSTALL_PREFIX") + "/bin";
  // Type=notify makes systemd wait for the daemon's own readiness message, and ExecReload sends it
  // SIGHUP. Each entry is a complete line, but their order in the unit is free.
  for (const std::string& line : std::vector<std::string>{"\nType=notify\n", "\nRestart=on-failure\n",
                                 "\nExecReload=/bin/kill -HUP $MAINPID\n",
                                 "\nWantedBy=default.target\n",
                                 "\nExecStart=" + bindir + "/kithsail daemon\n"})
    EXPECT_NE(service.find(line), std::string::npos) << line;
}

TEST_F(InstallTree, UnitsPassSystemdAnalyzeVerify) {
  auto analyze = find_program("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed; the units were not verified";
  // The units as installed, with the service pointing at the program of
  // this install tree (verify checks that the program is executable).
  TempDir units;
  std::string installed_bin = (*prefix_ / "bin/kithsail").string();
  std::string service = read_file(*prefix_ / "lib/systemd/user/kithsail.service");
  size_t start = service.find("ExecStart=");
  ASSERT_NE(start, std::string::npos);
  start += std::string("ExecStart=").size();
  // Replaces the program path up to the first space and keeps the arguments:
  // "ExecStart=/opt/x/bin/kithsail sync --keep-going" keeps " sync --keep-going" after the new
  // path. The command must therefore have at least one argument.
  service.replace(start, service.find(' ', start) - start, installed_bin);
  units.write("kithsail.service", service);
  // The timer is copied unchanged beside the service of the same name, which is the unit it starts
  // by default.
  units.write("kithsail.timer", read_file(*prefix_ / "lib/systemd/user/kithsail.timer"));
  std::string daemon = read_file(*prefix_ / "lib/systemd/user/kithsail-daemon.service");
  start = daemon.find("ExecStart=");
  ASSERT_NE(start, std::string::npos);
  start += std::string("ExecStart=").size();
  // The same replacement for the daemon, whose " daemon" argument supplies the space that ends the
  // path.
  daemon.replace(start, daemon.find(' ', start) - start, installed_bin);
  units.write("kithsail-daemon.service", daemon);
  TempDir runtime;  // a user manager needs a runtime directory of its own
  // The XDG specification requires the runtime directory to be accessible to its owner alone.
  chmod(runtime.str().c_str(), 0700);
  RunResult r = run_program(*analyze,
                            {"--user", "--man=no", "verify", (units / "kithsail.service").string(),
                             (units / "kithsail.timer").string(),
                             (units / "kithsail-daemon.service").string()},
                            {{"XDG_RUNTIME_DIR", runtime.str()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // systemd-analyze can print warnings and still exit with 0, so the output must be empty too.
  EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
}  // namespace kithsail::testing
