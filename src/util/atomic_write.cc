#include "util/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/exceptions.h"
#include "util/fs_ops.h"
#include "util/log.h"

extern char** environ;

namespace kithsail {
namespace {

// --- Paths -----------------------------------------------------------------

std::string home_of(std::string_view user) {
  if (user.empty()) {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return {};
  }
  if (passwd* pw = getpwnam(std::string(user).c_str())) return pw->pw_dir;
  return {};
}

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// --- Randomness ------------------------------------------------------------

// Draws from the system's generator a block at a time: each call into it
// costs a system call (its fork check), and a sync names one file per item.
// The process never forks without executing another program, so no two
// processes share a block.
void random_bytes(unsigned char* out, size_t n) {
  thread_local std::array<unsigned char, 512> block;
  thread_local size_t used = block.size();
  while (n > 0) {
    if (used == block.size()) {
      if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1)
        throw SystemError("Cannot get random bytes from the system");
      used = 0;
    }
    size_t take = std::min(n, block.size() - used);
    std::memcpy(out, block.data() + used, take);
    OPENSSL_cleanse(block.data() + used, take);
    used += take;
    out += take;
    n -= take;
  }
}

// `n` characters drawn uniformly from `alphabet` (at most 256 characters).
std::string random_chars(size_t n, std::string_view alphabet) {
  const unsigned limit = 256 - 256 % alphabet.size();  // rejects the biased tail
  std::string out;
  while (out.size() < n) {
    std::array<unsigned char, 16> buf;
    random_bytes(buf.data(), buf.size());
    for (unsigned char b : buf)
      if (b < limit && out.size() < n) out += alphabet[b % alphabet.size()];
  }
  return out;
}

std::string random_uuid4() {
  std::array<unsigned char, 16> b;
  random_bytes(b.data(), b.size());
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

// --- Files -----------------------------------------------------------------

std::string etag_of(const struct stat& st) {
  std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                    st.st_mtim.tv_nsec;
  return format_file_etag(ns, static_cast<std::uint64_t>(st.st_ino));
}

// True when something is at `path` (following symbolic links), with its
// status in `st`; false when nothing is. Other failures are SystemErrors.
bool status_of(const std::filesystem::path& path, struct stat& st) {
  if (fs::ops().stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw SystemError::from_errno(fmt::format("Cannot access {}", path.string()));
}

// The etag of the open file `fd`, which is `path`.
std::string etag_of_open(int fd, const std::filesystem::path& path) {
  struct stat st;
  if (fs::ops().fstat(fd, &st) != 0)
    throw SystemError::from_errno(fmt::format("Cannot access {}", path.string()));
  return etag_of(st);
}

void close_quietly(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// mkdir -p: parents with the default mode, the last directory with `mode`.
void make_dirs(const std::filesystem::path& path, mode_t mode) {
  if (fs::ops().mkdir(path.c_str(), mode) == 0) return;
  if (errno == ENOENT) {
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      make_dirs(parent, 0777);
      if (fs::ops().mkdir(path.c_str(), mode) == 0) return;
    }
  }
  if (errno == EEXIST) {
    struct stat st;
    if (fs::ops().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;  // made meanwhile
    errno = EEXIST;
  }
  throw SystemError::from_errno(fmt::format("Cannot create directory {}", path.string()));
}

// `path` without trailing separators (the root stays "/").
std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// --- Processes -------------------------------------------------------------

// Owns a file descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_quietly(fd); }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SystemError::from_errno("Cannot create a pipe");
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const SpawnSetup& setup) {
  if (argv.empty()) throw InvalidValueError("No program to run");

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> env_ptrs;
  char** envp = environ;
  if (setup.env && !setup.env->empty()) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [k, v] : *setup.env) replaced = replaced || k == name;
      if (!replaced) env_storage.emplace_back(entry);
    }
    for (const auto& [k, v] : *setup.env) env_storage.push_back(k + "=" + v);
    for (auto& e : env_storage) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
  }

  // The program's output on our standard error comes after our lines.
  log::flush();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (setup.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.stdin_fd, 0);
  if (setup.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (setup.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.stdout_fd, 1);
  if (setup.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.stderr_fd, 2);
  if (setup.stderr_null) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0)
    throw SystemError(fmt::format("Cannot run {}: {}", kithsail::quoted(argv[0]), std::strerror(err)), err);
  return pid;
}

std::optional<int> reap_process(pid_t pid, bool block) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    if (r == pid) break;
    if (r == 0) return std::nullopt;
    if (errno != EINTR) throw SystemError::from_errno("Cannot wait for a program");
  }
  return WIFSIGNALED(st) ? -WTERMSIG(st) : WEXITSTATUS(st);
}

SigpipeBlock::SigpipeBlock() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  sigset_t pending;
  sigpending(&pending);
  if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

namespace {

// Feeds `input` to `to_child` (if open) and reads `from_child` (if open) to
// its end, both at once so that neither side waits for the other. Returns 0
// or the errno of a failure; a child that closed its input early is none.
int pump(Fd& to_child, Fd& from_child, std::string_view input, std::string& output) {
  if (to_child.fd >= 0) ::fcntl(to_child.fd, F_SETFL, ::fcntl(to_child.fd, F_GETFL) | O_NONBLOCK);
  if (to_child.fd >= 0 && input.empty()) close_quietly(to_child.fd);
  size_t sent = 0;
  SigpipeBlock sigpipe;
  while (to_child.fd >= 0 || from_child.fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    int out_index = -1, in_index = -1;
    if (to_child.fd >= 0) {
      in_index = n;
      fds[n++] = {to_child.fd, POLLOUT, 0};
    }
    if (from_child.fd >= 0) {
      out_index = n;
      fds[n++] = {from_child.fd, POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (in_index >= 0 && fds[in_index].revents) {
      ssize_t w = ::write(to_child.fd, input.data() + sent, input.size() - sent);
      if (w >= 0) {
        sent += static_cast<size_t>(w);
        if (sent == input.size()) close_quietly(to_child.fd);
      } else if (errno == EPIPE) {
        close_quietly(to_child.fd);  // the program does not want the rest
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
    if (out_index >= 0 && fds[out_index].revents) {
      char buf[65536];
      ssize_t r = ::read(from_child.fd, buf, sizeof buf);
      if (r > 0) {
        output.append(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        close_quietly(from_child.fd);
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return 0;
}

// --- Browser ---------------------------------------------------------------

constexpr std::string_view kTextModeBrowsers[] = {"www-browser", "w3m",    "lynx",
                                                   "links",       "elinks", "links2"};

bool is_text_mode(const std::string& program) {
  std::string_view base = program;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  for (auto t : kTextModeBrowsers)
    if (base == t) return true;
  return false;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// The browser commands to try, in order, each with "%s" for the url.
std::vector<std::vector<std::string>> browser_commands() {
  std::vector<std::vector<std::string>> commands;
  if (const char* env = std::getenv("BROWSER")) {
    std::string_view entries(env);
    size_t i = 0;
    while (i <= entries.size()) {
      size_t j = entries.find(':', i);
      if (j == std::string_view::npos) j = entries.size();
      auto words = split_words(entries.substr(i, j - i));
      if (!words.empty()) commands.push_back(std::move(words));
      i = j + 1;
    }
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display && *display) || (wayland && *wayland)) {
    for (std::vector<std::string> c :
         {std::vector<std::string>{"xdg-open", "%s"}, {"gio", "open", "%s"},
          {"x-www-browser", "%s"}, {"firefox", "%s"}, {"chromium", "%s"},
          {"google-chrome", "%s"}})
      commands.push_back(std::move(c));
  }
  return commands;
}

// How long a freshly started browser may take to report failure by exiting.
constexpr int kBrowserWaitSteps = 150;
constexpr long kBrowserWaitStepNs = 20'000'000;  // 20 ms, 3 s in all

bool try_browser(std::vector<std::string> command, const std::string& url) {
  bool placed = false;
  for (auto& arg : command) {
    for (size_t at = arg.find("%s"); at != std::string::npos; at = arg.find("%s", at + url.size())) {
      arg.replace(at, 2, url);
      placed = true;
    }
  }
  if (!placed) command.push_back(url);
  pid_t pid;
  try {
    SpawnSetup setup;
    setup.stdin_null = true;
    setup.new_session = true;
    pid = spawn_process(command, setup);
  } catch (const SystemError&) {
    return false;
  }
  for (int i = 0; i < kBrowserWaitSteps; ++i) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (r < 0 && errno != EINTR) return false;
    timespec step{0, kBrowserWaitStepNs};
    ::nanosleep(&step, nullptr);
  }
  return true;  // still running: the browser is showing the page
}

}  // namespace

// --- Public functions --------------------------------------------------------

std::optional<long> env_number(const char* name, long min, long max) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || n < min || n > max) return std::nullopt;
  return n;
}

std::string expand_path(std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.front() == '~') {
    size_t slash = p.find('/');
    std::string_view user =
        std::string_view(p).substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = home_of(user);
    if (!home.empty()) p = home + (slash == std::string::npos ? std::string() : p.substr(slash));
  }
  return normalize(p);
}

bool href_safe(std::string_view ident, std::string_view safe) {
  return ident.find_first_not_of(safe) == std::string_view::npos;
}

std::string generate_href(std::string_view ident, std::string_view safe) {
  if (!ident.empty() && href_safe(ident, safe)) return std::string(ident);
  return random_uuid4();
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = HEX[bytes[i] >> 4];
    out[2 * i + 1] = HEX[bytes[i] & 0xF];
  }
  return out;
}

std::string hex_digest(std::string_view algorithm, std::string_view data) {
  const EVP_MD* md = EVP_get_digestbyname(std::string(algorithm).c_str());
  if (!md) throw InternalError(fmt::format("unknown digest algorithm {}", algorithm));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1)
    throw InternalError(fmt::format("{} digest computation failed", algorithm));
  return to_hex(out, size);
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1)
    throw SystemError("No random bytes could be had from the system.");
  return to_hex(buffer.data(), buffer.size());
}

std::string format_file_etag(std::int64_t mtime_ns, std::uint64_t inode) {
  const double t = static_cast<double>(mtime_ns);
  // A nanosecond count converted to double is always a whole number, so its
  // fixed-point form is the integer followed by nine zeros; printing the
  // integer is far cheaper than exact decimal formatting of a large double.
  if (t >= 0 && t < 18446744073709551616.0)
    return fmt::format("{}.000000000;{}", static_cast<std::uint64_t>(t), inode);
  return fmt::format("{:.9f};{}", t, inode);
}

std::string get_etag_from_file(const std::filesystem::path& path) {
  struct stat st;
  if (fs::ops().stat(path.c_str(), &st) != 0)
    throw SystemError::from_errno(fmt::format("Cannot access {}", path.string()));
  return etag_of(st);
}

std::string get_etag_from_fd(int fd) {
  struct stat st;
  if (fs::ops().fstat(fd, &st) != 0)
    throw SystemError::from_errno("Cannot get the status of an open file");
  return etag_of(st);
}

// --- AtomicWrite ---------------------------------------------------------------

namespace {

// How this process gives an unnamed file its name: through the file's own
// descriptor (kernels from 6.10, or with CAP_DAC_READ_SEARCH), through its
// entry in /proc, or not at all. Learnt from the first link that works.
enum class LinkWay { descriptor, proc_entry, none };
std::atomic<LinkWay> link_way{LinkWay::descriptor};

// Whether `err` from open(O_TMPFILE) means that the file system (or the
// kernel) has no unnamed files, rather than that creating a file failed.
bool no_unnamed_files(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == EISDIR || err == EINVAL;
}

}  // namespace

AtomicWrite::AtomicWrite(std::filesystem::path dest, bool overwrite, Temp temp)
    : dest_(std::move(dest)), overwrite_(overwrite) {
  if (temp == Temp::unnamed && !overwrite_ && link_way != LinkWay::none) {
    std::filesystem::path dir = dest_.parent_path();
    if (dir.empty()) dir = ".";
    int fd = fs::ops().open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      return;
    }
    if (!no_unnamed_files(errno))
      throw SystemError::from_errno(
          fmt::format("Cannot create a temporary file for {}", dest_.string()));
  }
  open_named();
}

void AtomicWrite::open_named() {
  static constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::filesystem::path dir = dest_.parent_path();
  std::string base = dest_.filename().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = dir / (base + random_chars(8, kNameChars));
    int fd = fs::ops().open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST)
      throw SystemError::from_errno(
          fmt::format("Cannot create a temporary file for {}", dest_.string()));
  }
  throw SystemError(fmt::format("Cannot create a temporary file for {}: {}", dest_.string(),
                                std::strerror(EEXIST)),
                    EEXIST);
}

bool AtomicWrite::link_unnamed() {
  const auto failed = [this] {
    return SystemError::from_errno(fmt::format("Cannot create {}", dest_.string()));
  };
  if (link_way == LinkWay::descriptor) {
    if (fs::ops().linkat(fd_, "", AT_FDCWD, dest_.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Older kernels refuse a descriptor without the capability: ENOENT.
    if (errno != ENOENT && errno != EPERM) throw failed();
  }
  if (link_way != LinkWay::none) {
    const std::string entry = fmt::format("/proc/self/fd/{}", fd_);
    if (fs::ops().linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, dest_.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      link_way = LinkWay::proc_entry;
      return true;
    }
    const int err = errno;
    // ENOENT with /proc in place is the destination's directory missing.
    if ((err != ENOENT && err != EPERM) || fs::ops().access("/proc/self/fd", X_OK) == 0) {
      errno = err;
      throw failed();
    }
    link_way = LinkWay::none;
  }
  return false;
}

void AtomicWrite::name_temporary() {
  const int unnamed = std::exchange(fd_, -1);
  struct Closer {
    int fd;
    ~Closer() { fs::ops().close(fd); }  // the unnamed file vanishes with it
  } closer{unnamed};
  open_named();
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(unnamed, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError::from_errno(fmt::format("Cannot write {}", temp_.string()));
    if (n == 0) break;
    write(std::string_view(buf, static_cast<size_t>(n)));
    at += n;
  }
}

AtomicWrite::AtomicWrite(AtomicWrite&& other) noexcept
    : dest_(std::move(other.dest_)),
      temp_(std::move(other.temp_)),
      overwrite_(other.overwrite_),
      fd_(std::exchange(other.fd_, -1)),
      committed_(std::exchange(other.committed_, true)),
      final_etag_(std::move(other.final_etag_)) {}

AtomicWrite::~AtomicWrite() {
  if (!committed_) discard();
}

void AtomicWrite::discard() noexcept {
  if (fd_ >= 0) fs::ops().close(std::exchange(fd_, -1));
  if (!temp_.empty()) fs::ops().unlink(temp_.c_str());
  committed_ = true;  // nothing left to clean up
}

void AtomicWrite::write(std::string_view data) {
  if (fd_ < 0) throw InternalError("AtomicWrite::write after commit");
  while (!data.empty()) {
    ssize_t w = fs::ops().write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      throw SystemError::from_errno(
          fmt::format("Cannot write {}", (temp_.empty() ? dest_ : temp_).string()));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
}

std::string AtomicWrite::etag() const {
  if (fd_ >= 0) return etag_of_open(fd_, temp_.empty() ? dest_ : temp_);
  if (!final_etag_.empty()) return final_etag_;
  throw InternalError("AtomicWrite::etag of a discarded write");
}

void AtomicWrite::commit() {
  if (committed_) throw InternalError("AtomicWrite::commit called twice");
  try {
    if (temp_.empty()) {
      if (link_unnamed()) {
        std::string etag = etag_of_open(fd_, dest_);
        if (fs::ops().close(std::exchange(fd_, -1)) != 0) {
          // What was written may not be whole: the name goes again.
          const int err = errno;
          fs::ops().unlink(dest_.c_str());
          errno = err;
          throw SystemError::from_errno(fmt::format("Cannot write {}", dest_.string()));
        }
        final_etag_ = std::move(etag);
        committed_ = true;
        return;
      }
      name_temporary();
    }
    std::string etag = etag_of_open(fd_, temp_);
    int fd = std::exchange(fd_, -1);
    if (fs::ops().close(fd) != 0)
      throw SystemError::from_errno(fmt::format("Cannot write {}", temp_.string()));
    if (overwrite_) {
      if (fs::ops().rename(temp_.c_str(), dest_.c_str()) != 0)
        throw SystemError::from_errno(fmt::format("Cannot replace {}", dest_.string()));
    } else if (fs::ops().renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, dest_.c_str(),
                                   RENAME_NOREPLACE) != 0) {
      // One directory change instead of two; a file system without the
      // flag gets a hard link and the removal of the temporary name.
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        throw SystemError::from_errno(fmt::format("Cannot create {}", dest_.string()));
      if (fs::ops().link(temp_.c_str(), dest_.c_str()) != 0)
        throw SystemError::from_errno(fmt::format("Cannot create {}", dest_.string()));
      if (fs::ops().unlink(temp_.c_str()) != 0) {
        // dest is complete and in place; only a stray name remains.
        log::get("kithsail.utils")
            ->warn("Cannot remove temporary file {}: {}", temp_.string(), std::strerror(errno));
      }
    }
    final_etag_ = std::move(etag);
    committed_ = true;
  } catch (...) {
    discard();
    throw;
  }
}

WholeFile read_whole_file(const std::string& path) {
  WholeFile out;
  int fd = fs::ops().open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  out.opened = true;
  char buf[65536];
  for (;;) {
    ssize_t n = fs::ops().read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      out.text.clear();
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  fs::ops().close(fd);
  return out;
}

std::string atomic_write(const std::filesystem::path& dest, std::string_view content,
                         bool overwrite) {
  AtomicWrite w(dest, overwrite, AtomicWrite::Temp::unnamed);
  w.write(content);
  w.commit();
  return w.etag();
}

// --- Checks --------------------------------------------------------------------

void checkdir(const std::filesystem::path& path, bool create, mode_t mode) {
  struct stat st;
  if (status_of(path, st)) {
    if (S_ISDIR(st.st_mode)) return;
    throw SystemError(fmt::format("{} is not a directory.", path.string()));
  }
  if (!create)
    throw CollectionNotFound({fmt::format("Directory {} does not exist.", path.string())});
  make_dirs(without_trailing_separators(path), mode);
}

void checkfile(const std::filesystem::path& path, bool create) {
  std::filesystem::path dir = path.parent_path();
  checkdir(dir.empty() ? std::filesystem::path(".") : dir, create);
  struct stat st;
  if (status_of(path, st)) {
    if (S_ISREG(st.st_mode)) return;
    throw SystemError(fmt::format("{} is not a file.", path.string()));
  }
  if (!create) throw CollectionNotFound({fmt::format("File {} does not exist.", path.string())});
  int fd = fs::ops().open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw SystemError::from_errno(fmt::format("Cannot create {}", path.string()));
  if (fs::ops().close(fd) != 0)
    throw SystemError::from_errno(fmt::format("Cannot create {}", path.string()));
}

// --- Processes -----------------------------------------------------------------

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Fd stdin_read, stdin_write, stdout_read, stdout_write;
  if (options.input) make_pipe(stdin_read, stdin_write);
  if (options.capture_stdout) make_pipe(stdout_read, stdout_write);

  SpawnSetup setup;
  setup.stdin_fd = stdin_read.fd;
  setup.stdout_fd = stdout_write.fd;
  setup.stderr_null = options.discard_stderr;
  setup.env = &options.env;
  pid_t pid = spawn_process(argv, setup);
  close_quietly(stdin_read.fd);
  close_quietly(stdout_write.fd);

  ProcessResult result;
  std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  int err = pump(stdin_write, stdout_read, input, result.output);
  close_quietly(stdin_write.fd);
  close_quietly(stdout_read.fd);
  result.status = *reap_process(pid);
  if (err != 0)
    throw SystemError(
        fmt::format("Cannot talk to {}: {}", kithsail::quoted(argv[0]), std::strerror(err)), err);
  return result;
}

// --- Browser ---------------------------------------------------------------------

void open_graphical_browser(const std::string& url) {
  for (auto& command : browser_commands()) {
    if (is_text_mode(command.front())) continue;
    if (try_browser(std::move(command), url)) return;
  }
  throw SystemError("No graphical browser found. Please open the URL manually.");
}

// --- Sequences and maps ----------------------------------------------------------

std::vector<std::string> uniq(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& item : items)
    if (seen.insert(item).second) out.push_back(item);
  return out;
}

std::pair<nlohmann::ordered_json, nlohmann::ordered_json> split_dict(
    const nlohmann::ordered_json& object,
    const std::function<bool(const std::string&)>& test) {
  if (!object.is_object()) throw InvalidValueError("Expected a map, found " + object.dump());
  auto yes = nlohmann::ordered_json::object();
  auto no = nlohmann::ordered_json::object();
  for (const auto& [key, value] : object.items()) (test(key) ? yes : no)[key] = value;
  return {std::move(yes), std::move(no)};
}

}  // namespace kithsail
