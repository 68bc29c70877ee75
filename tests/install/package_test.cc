// The Debian package made by CPack from this build tree: it installs under
// /usr whatever prefix the build was configured for, holds what Debian's
// policy asks for (compressed manual pages, copyright, changelog) and
// Debian's own checker, lintian, reports nothing about it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "programs.h"
#include "support/tempdir.h"

namespace kithsail::testing {
namespace {

namespace stdfs = std::filesystem;

// Builds the package once for the suite. The static pointers record how far that got, and SetUp
// turns them into a result for each test: a null dir_ means missing tools and a skip, while a
// failed cpack run or a null deb_ is a failure.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cpack = find_program("cpack");
    // Returning before dir_ is set is the signal that SetUp skips on, so this check must stay
    // ahead of the allocation.
    if (!cpack || !find_program("dpkg-deb") || !find_program("dpkg-shlibdeps")) return;
    dir_ = new TempDir;
    RunOptions options;
    // run_kithsail serves as a general launcher here, with cpack put in as the program and the
    // temporary directory as its working directory.
    options.binary = *cpack;
    options.argv0 = "cpack";
    options.args = {"-G", "DEB", "--config", (build_dir() / "CPackConfig.cmake").string(), "-B",
                    dir_->str()};
    options.cwd = dir_->str();
    packing_ = new RunResult(run_kithsail(options));
    // The package is found by its extension, so the test need not know the full file name that
    // CPack chooses.
    for (const auto& entry : stdfs::directory_iterator(dir_->path()))
      if (entry.path().extension() == ".deb") deb_ = new std::string(entry.path().string());
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete packing_;
    delete deb_;
    dir_ = nullptr;
    packing_ = nullptr;
    deb_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "cpack or dpkg-dev is not installed; no package was built";
    ASSERT_EQ(packing_->status, 0) << packing_->out << packing_->err;
    ASSERT_TRUE(deb_) << packing_->out;
  }

  static TempDir* dir_;
  static RunResult* packing_;
  static std::string* deb_;
};
TempDir* Package::dir_ = nullptr;
RunResult* Package::packing_ = nullptr;
std::string* Package::deb_ = nullptr;

TEST_F(Package, InstallsUnderUsrWithWhatDebianAsksFor) {
  RunResult list = run_program(*find_program("dpkg-deb"), {"--contents", *deb_});
  ASSERT_EQ(list.status, 0) << list.err;
  // dpkg-deb ends each line of the listing with the path, so the added newline demands the
  // complete name; "changelog.gz" would not match a longer name that starts the same way.
  for (const char* path : {"./usr/bin/kithsail", "./usr/share/man/man1/kithsail.1.gz",
                           "./usr/share/man/man5/kithsail-config.5.gz",
                           "./usr/share/doc/kithsail/copyright",
                           "./usr/share/doc/kithsail/changelog.gz",
                           "./usr/lib/systemd/user/kithsail.service"})
    EXPECT_NE(list.out.find(std::string(path) + "\n"), std::string::npos) << path << list.out;
  EXPECT_EQ(list.out.find("/usr/local"), std::string::npos) << list.out;

  TempDir unpacked;
  RunResult extract = run_program(*find_program("dpkg-deb"), {"-x", *deb_, unpacked.str()});
  ASSERT_EQ(extract.status, 0) << extract.err;
  // The unit inside the package must name /usr/bin even when the build was configured for another
  // prefix, so it is compared with a fixed path and not with the cached one.
  EXPECT_NE(unpacked.read("usr/lib/systemd/user/kithsail.service")
                .find("\nExecStart=/usr/bin/kithsail sync --keep-going\n"),
            std::string::npos);
}

TEST_F(Package, LintianReportsNothing) {
  auto lintian = find_program("lintian");
  if (!lintian) GTEST_SKIP() << "lintian is not installed; the package was not checked";
  // A limit of 0 makes lintian show all occurrences of a tag instead of cutting the list short.
  RunResult r = run_program(*lintian, {"--tag-display-limit", "0", *deb_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Findings arrive on standard output, which must be empty; standard error is shown for diagnosis
  // but not judged.
  EXPECT_EQ(r.out, "") << r.out << r.err;
}

}  // namespace
}  // namespace kithsail::testing
