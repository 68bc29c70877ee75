#include "util/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/faulty_fs.h"
#include "support/tempdir.h"
#include "util/exceptions.h"
#include "util/fs_ops.h"

namespace kithsail {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t permissions_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

template <class E>
std::string text_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no failure>";
}

// --- expand_path ---------------------------------------------------------

TEST(ExpandPath, NormalisesLexically) {
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"~/cal//work/", "/home/tester/cal/work"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"../a/../../b", "../../b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"rel/dir/", "rel/dir"},
      {"./x", "x"},
      {"a~/b", "a~/b"},
      {"~no-such-user-kithsail/x//y", "~no-such-user-kithsail/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_path(c.in), c.out) << "input " << c.in;
}

TEST(ExpandPath, TildeUserUsesThatUsersHome) {
  EXPECT_EQ(expand_path("~root/x/"), "/root/x");
}

// --- hrefs -----------------------------------------------------------------

void expect_uuid4(const std::string& s) {
  static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(s, shape)) << s;
}

TEST(Href, SafeCharacters) {
  EXPECT_EQ(SAFE_UID_CHARS.size(), 66u);
  struct Case {
    std::string ident;
    bool safe;
  } cases[] = {
      {"", true},          {"abc-1.2_X+y", true}, {"a/b", false},   {"a b", false},
      {"caf\xc3\xa9", false}, {"a@b", false},       {"a%20", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(href_safe(c.ident), c.safe) << c.ident;
    std::string href = generate_href(c.ident);
    if (c.safe && !c.ident.empty())
      EXPECT_EQ(href, c.ident);
    else
      expect_uuid4(href);
  }
  EXPECT_TRUE(href_safe("abc", "abc"));
  EXPECT_FALSE(href_safe("abcd", "abc"));
  EXPECT_EQ(generate_href("x/y", "xy/"), "x/y");
}

TEST(Href, FreshUuidsDiffer) {
  std::string a = generate_href(), b = generate_href();
  ASSERT_EQ(a.size(), 36u);
  for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[pos], '-');  // positions 9, 14, 19, 24
  expect_uuid4(a);
  expect_uuid4(b);
  EXPECT_NE(a, b);
}

// --- etags ---------------------------------------------------------------------

TEST(Etag, FormatGoesThroughADouble) {
  EXPECT_EQ(format_file_etag(1712345678901234567, 1234567), "1712345678901234688.000000000;1234567");
  EXPECT_EQ(format_file_etag(1, 2), "1.000000000;2");
  EXPECT_EQ(format_file_etag(0, 0), "0.000000000;0");
}

TEST(Etag, PathAndOpenFileAgree) {
  TempDir dir;
  dir.write("f", "data");
  auto path = dir / "f";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string expected = format_file_etag(
      std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_ino);
  EXPECT_EQ(get_etag_from_file(path), expected);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(get_etag_from_fd(fd), expected);
  ::close(fd);
}

TEST(Etag, MissingFileIsSystemErrorNotFound) {
  TempDir dir;
  try {
    get_etag_from_file(dir / "missing");
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

// --- atomic writes ---------------------------------------------------------

TEST(AtomicWrite, WritesNewFileWithOwnerOnlyPermissions) {
  for (mode_t mask : {022, 002, 077}) {
    ScopedUmask umask(mask);
    TempDir dir;
    std::string etag = atomic_write(dir / "item.ics", "BEGIN");
    EXPECT_EQ(dir.read("item.ics"), "BEGIN");
    EXPECT_EQ(permissions_of(dir / "item.ics"), 0600u) << "umask " << mask;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"item.ics"});
    EXPECT_EQ(etag, get_etag_from_file(dir / "item.ics"));
  }
}

TEST(AtomicWrite, TemporaryFileSitsBesideDest) {
  TempDir dir;
  AtomicWrite w(dir / "x.vcf");
  auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(*names.begin(), std::regex("x\\.vcf[a-z0-9_]{8}")))
      << *names.begin();
  EXPECT_EQ(w.temp_path().parent_path(), dir.path());
  EXPECT_EQ(permissions_of(w.temp_path()) & 077, 0u);
}

TEST(AtomicWrite, NoOverwriteOntoExistingFileFailsWithFileExists) {
  TempDir dir;
  dir.write("a", "old");
  try {
    atomic_write(dir / "a", "new");
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
  }
  EXPECT_EQ(dir.read("a"), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
}

TEST(AtomicWrite, OverwriteReplacesAndChangesEtagForSameContent) {
  TempDir dir;
  std::string first = atomic_write(dir / "a", "same");
  std::string second = atomic_write(dir / "a", "same", /*overwrite=*/true);
  EXPECT_NE(first, second);
  EXPECT_EQ(second, get_etag_from_file(dir / "a"));
  atomic_write(dir / "a", "changed", true);
  EXPECT_EQ(dir.read("a"), "changed");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
}

TEST(AtomicWrite, EtagBeforeCommitMatchesDest) {
  TempDir dir;
  AtomicWrite w(dir / "a");
  w.write("content");
  std::string before = w.etag();
  w.commit();
  EXPECT_EQ(before, get_etag_from_file(dir / "a"));
  EXPECT_EQ(w.etag(), before);
}

TEST(AtomicWrite, FailureOrAbandonLeavesNothing) {
  for (bool existing : {false, true}) {
    TempDir dir;
    if (existing) dir.write("a", "old");
    try {
      AtomicWrite w(dir / "a", /*overwrite=*/true);
      w.write("partial");
      throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
    }
    {
      AtomicWrite abandoned(dir / "a", true);  // e.g. a cancelled task's frame
      abandoned.write("partial");
    }
    {
      AtomicWrite moved_from(dir / "a", true);
      AtomicWrite owner(std::move(moved_from));
      owner.write("partial");
    }
    if (existing) {
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
      EXPECT_EQ(dir.read("a"), "old");
    } else {
      EXPECT_TRUE(names_in(dir.path()).empty());
    }
  }
}

TEST(AtomicWrite, FailedRenameRemovesTemporaryFile) {
  TempDir dir;
  dir.write("a/inside", "x");  // "a" is a non-empty directory: rename onto it fails
  AtomicWrite w(dir / "a", true);
  w.write("data");
  EXPECT_THROW(w.commit(), SystemError);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
}

TEST(AtomicWrite, UnnamedTemporaryFileShowsNoNameUntilLinked) {
  TempDir dir;
  dir.write("taken", "old");
  {
    AtomicWrite w(dir / "new", false, AtomicWrite::Temp::unnamed);
    w.write("content");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken"});
    w.commit();
    EXPECT_EQ(w.etag(), get_etag_from_file(dir / "new"));
  }
  EXPECT_EQ(dir.read("new"), "content");
  EXPECT_EQ(permissions_of(dir / "new") & 077, 0u);
  {
    AtomicWrite w(dir / "taken", false, AtomicWrite::Temp::unnamed);
    w.write("content");
    try {
      w.commit();
      FAIL();
    } catch (const SystemError& e) {
      EXPECT_EQ(e.error_number(), EEXIST);
    }
  }
  {
    AtomicWrite abandoned(dir / "other", false, AtomicWrite::Temp::unnamed);
    abandoned.write("partial");
  }
  EXPECT_EQ(dir.read("taken"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new", "taken"}));
}

// A file system without unnamed files gets a named temporary file; a kernel
// that refuses to link a file by its descriptor (ENOENT) gets the link
// through /proc; a close that reports a failed write takes the name away
// again.
TEST(AtomicWrite, UnnamedFileFallbacksAndFailedClose) {
  TempDir dir;
  {
    testing::FaultyFs no_unnamed(testing::FsCall::open, 1, EOPNOTSUPP);
    kithsail::fs::ScopedFileOps scope(no_unnamed);
    atomic_write(dir / "named", "content");
    EXPECT_TRUE(no_unnamed.fired());
  }
  EXPECT_EQ(dir.read("named"), "content");
  std::filesystem::remove(dir / "named");
  {
    testing::FaultyFs refusing(testing::FsCall::link, 1, ENOENT);
    kithsail::fs::ScopedFileOps scope(refusing);
    atomic_write(dir / "a", "content");
    EXPECT_TRUE(refusing.fired());
  }
  EXPECT_EQ(dir.read("a"), "content");
  {
    testing::FaultyFs failing_close(testing::FsCall::close, 1, EIO);
    kithsail::fs::ScopedFileOps scope(failing_close);
    EXPECT_THROW(atomic_write(dir / "b", "content"), SystemError);
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
}

TEST(AtomicWrite, MissingDirectoryIsSystemError) {
  TempDir dir;
  try {
    AtomicWrite w(dir / "no" / "a");
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// --- checkdir / checkfile ------------------------------------------------------

TEST(CheckDir, ExistingMissingAndCreated) {
  ScopedUmask umask(022);
  TempDir dir;
  EXPECT_NO_THROW(checkdir(dir.path()));
  std::string missing = (dir / "x").string();
  EXPECT_EQ(text_of<CollectionNotFound>([&] { checkdir(missing); }),
            "Directory " + missing + " does not exist.");
  EXPECT_FALSE(fs::exists(missing));

  checkdir(dir / "p" / "q" / "c", true);
  EXPECT_EQ(permissions_of(dir / "p" / "q" / "c"), 0750u);
  EXPECT_EQ(permissions_of(dir / "p"), 0755u);
  checkdir(dir / "m", true, 0700);
  EXPECT_EQ(permissions_of(dir / "m"), 0700u);
  checkdir(dir / "t/", true);
  EXPECT_EQ(permissions_of(dir / "t"), 0750u);
}

TEST(CheckDir, RegularFileIsNotADirectoryEvenWithCreate) {
  TempDir dir;
  dir.write("f", "");
  std::string f = (dir / "f").string();
  for (bool create : {false, true})
    EXPECT_EQ(text_of<SystemError>([&] { checkdir(f, create); }), f + " is not a directory.");
}

TEST(CheckFile, CreatesParentsAndEmptyFile) {
  TempDir dir;
  auto f = dir / "a" / "b" / "cal.ics";
  checkfile(f, true);
  EXPECT_TRUE(fs::is_regular_file(f));
  EXPECT_EQ(fs::file_size(f), 0u);
  dir.write("a/b/cal.ics", "keep");
  checkfile(f, true);
  EXPECT_EQ(dir.read("a/b/cal.ics"), "keep");
}

TEST(CheckFile, Failures) {
  TempDir dir;
  std::string parent = (dir / "nodir").string();
  EXPECT_EQ(text_of<CollectionNotFound>([&] { checkfile(parent + "/deeper/f.ics"); }),
            "Directory " + parent + "/deeper does not exist.");
  std::string missing = (dir / "f.ics").string();
  EXPECT_EQ(text_of<CollectionNotFound>([&] { checkfile(missing); }),
            "File " + missing + " does not exist.");
  std::string d = dir.str();
  for (bool create : {false, true})
    EXPECT_EQ(text_of<SystemError>([&] { checkfile(d, create); }), d + " is not a file.");
}

// --- synchronized ------------------------------------------------------------------

TEST(Synchronized, HoldsTheLockDuringEachCall) {
  std::mutex lock;
  auto add = synchronized(lock, [&](int a, int b) {
    EXPECT_FALSE(lock.try_lock());
    return a + b;
  });
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();

  int calls = 0;
  auto own = synchronized([&calls] { return ++calls; });
  EXPECT_EQ(own(), 1);
  EXPECT_EQ(own(), 2);
}

// --- run_process -----------------------------------------------------------------

TEST(RunProcess, ExitStatusAndCapturedOutput) {
  ProcessOptions capture;
  capture.capture_stdout = true;
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string output;
  } cases[] = {
      {{"true"}, 0, ""},
      {{"sh", "-c", "exit 3"}, 3, ""},
      {{"sh", "-c", "printf out; exit 1"}, 1, "out"},
      {{"sh", "-c", "kill -9 $$"}, -9, ""},
      {{"printf", "%s|", "a b", "c"}, 0, "a b|c|"},
      // No shell: metacharacters reach the program as they are.
      {{"echo", "$HOME; echo hi > x", "*", "`id`"}, 0, "$HOME; echo hi > x * `id`\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run_process(c.argv, capture);
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.output, c.output) << c.argv.back();
  }
}

TEST(RunProcess, FeedsInputWithoutDeadlock) {
  ProcessOptions opts;
  opts.capture_stdout = true;
  opts.input = std::string(3 << 20, 'x') + "end";
  ProcessResult r = run_process({"cat"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, *opts.input);

  // A program that never reads its input must not take kithsail down.
  r = run_process({"sh", "-c", "echo done"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunProcess, ExtraEnvironmentAndDiscardedStderr) {
  TempDir dir;
  ProcessOptions opts;
  opts.capture_stdout = true;
  opts.discard_stderr = true;
  opts.env = {{"KITHSAIL_TEST_VAR", "value"}, {"HOME", "/elsewhere"}};
  // Standard error of this test goes to a file for the call.
  int saved = ::dup(2);
  int file = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
  ::dup2(file, 2);
  ProcessResult r =
      run_process({"sh", "-c", "printf '%s %s' \"$KITHSAIL_TEST_VAR\" \"$HOME\"; echo oops >&2"}, opts);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(r.output, "value /elsewhere");
  EXPECT_EQ(dir.read("stderr"), "");
}

TEST(RunProcess, MissingProgramIsSystemErrorNamingIt) {
  try {
    run_process({"kithsail-no-such-program", "arg"});
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("'kithsail-no-such-program'"), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(run_process({}), InvalidValueError);
}

// --- open_graphical_browser ------------------------------------------------------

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
  std::string log() const { return fs::exists(dir_ / "log") ? dir_.read("log") : ""; }

  TempDir dir_;
  ScopedEnv display_{"DISPLAY", nullptr};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
};

TEST_F(BrowserTest, TriesBrowserEntriesInOrderUntilOneSucceeds) {
  std::string failing = script("failing", 1);
  std::string good = script("good", 0);
  ScopedEnv browser("BROWSER", (failing + ":" + good + " --new %s --x").c_str());
  open_graphical_browser("http://127.0.0.1:8080/?a=b&c");
  EXPECT_EQ(log(), "failing http://127.0.0.1:8080/?a=b&c\ngood --new http://127.0.0.1:8080/?a=b&c --x\n");
}

TEST_F(BrowserTest, NeverStartsTextModeBrowsers) {
  std::string entries;
  for (const char* name : {"www-browser", "w3m", "lynx", "links", "elinks", "links2"})
    entries += script(name, 0) + ":";
  ScopedEnv browser("BROWSER", entries.c_str());
  EXPECT_EQ(text_of<SystemError>([] { open_graphical_browser("http://x/"); }),
            "No graphical browser found. Please open the URL manually.");
  EXPECT_EQ(log(), "");
}

TEST_F(BrowserTest, NoBrowserAndNoDisplayFails) {
  ScopedEnv browser("BROWSER", nullptr);
  EXPECT_THROW(open_graphical_browser("http://x/"), SystemError);
}

// --- uniq / split_dict -------------------------------------------------------------

TEST(Uniq, KeepsFirstOccurrences) {
  EXPECT_EQ(uniq({"a", "b", "a", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(uniq({}), std::vector<std::string>{});
}

TEST(SplitDict, KeepsOrderOnBothSides) {
  auto in = nlohmann::ordered_json::parse(R"({"z": 1, "a.fetch": 2, "m": 3, "b.fetch": [4]})");
  auto [yes, no] = split_dict(in, [](const std::string& k) { return k.ends_with(".fetch"); });
  EXPECT_EQ(yes.dump(), R"({"a.fetch":2,"b.fetch":[4]})");
  EXPECT_EQ(no.dump(), R"({"z":1,"m":3})");
  EXPECT_THROW(split_dict(nlohmann::ordered_json::array(), [](const std::string&) { return true; }),
               InvalidValueError);
}

}  // namespace
}  // namespace kithsail
