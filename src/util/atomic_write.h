// Helpers shared by every subsystem: path normalisation, safe hrefs, atomic
// file writes, file etags, directory and file checks, starting programs
// without a shell, opening a graphical browser and two small collection
// operations. None keeps state between calls.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kithsail {

// Replaces a leading "~" (or "~user") by the home directory, then normalises
// the path lexically: repeated separators and "." components go, "x/.." pairs
// go without looking at the file system, trailing separators are dropped and
// an empty path becomes ".". Symbolic links are not resolved; relative paths
// stay relative. A "~user" naming no known user is left as it is.
std::string expand_path(std::string_view path);

// The value of the environment variable `name` when it is a whole decimal
// number from `min` to `max`; nullopt when it is unset or anything else.
// For the settings that exist for tests and measurements only.
std::optional<long> env_number(const char* name, long min, long max);

// --- Hrefs and UIDs ------------------------------------------------------

// Characters that may appear unchanged in a file name, a URL path segment
// and a UID.
inline constexpr std::string_view SAFE_UID_CHARS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+";

// True when every byte of `ident` is in `safe`; the empty text is safe.
bool href_safe(std::string_view ident, std::string_view safe = SAFE_UID_CHARS);

// `ident` itself when it is non-empty and safe, otherwise a fresh random
// version-4 UUID in canonical form (36 characters, lowercase hexadecimal,
// hyphens after 8, 12, 16 and 20 digits). The randomness comes from a
// cryptographic source; failing to get it is a SystemError.
std::string generate_href(std::string_view ident = {},
                          std::string_view safe = SAFE_UID_CHARS);

// --- Digests -------------------------------------------------------------

// Lowercase hexadecimal form of `size` bytes.
std::string to_hex(const unsigned char* bytes, std::size_t size);
// The lowercase hexadecimal digest of `data` with the algorithm OpenSSL
// knows as `algorithm` ("MD5", "SHA256"); InternalError for an unknown name.
std::string hex_digest(std::string_view algorithm, std::string_view data);
inline std::string sha256_hex(std::string_view data) { return hex_digest("SHA256", data); }
// `bytes` random bytes from a cryptographic source, in hexadecimal;
// SystemError when none can be had.
std::string random_hex(std::size_t bytes);

// --- File etags ----------------------------------------------------------

// "{mtime};{inode}": the modification time in nanoseconds converted to a
// double and printed with exactly nine decimals, then the inode in decimal.
// 1712345678901234567 ns and inode 1234567 give
// "1712345678901234688.000000000;1234567". Etags from earlier runs are
// compared with fresh ones as plain strings, so this form never changes.
std::string format_file_etag(std::int64_t mtime_ns, std::uint64_t inode);

// The etag of the file at `path` (following symbolic links). A missing file
// is a SystemError with error_number() ENOENT.
std::string get_etag_from_file(const std::filesystem::path& path);

// The etag of an open file, e.g. one still being written.
std::string get_etag_from_fd(int fd);

// --- Whole-file reads ----------------------------------------------------

// A whole file as read_whole_file() found it: its text, or the errno of the
// step that failed (`opened` tells whether the file was opened first, so a
// caller can say "cannot open" or "cannot read").
struct WholeFile {
  std::string text;
  int error = 0;  // 0 when the whole file was read
  bool opened = false;
};

// Reads the file at `path` whole, through fs::ops(). Never throws for a
// failure of the file system: a missing file is an error ENOENT before
// opening, a directory an error EISDIR after it.
WholeFile read_whole_file(const std::string& path);

// --- Atomic writes -------------------------------------------------------

// Writes a file so that readers see either the old `dest` or the complete
// new one, never a partial file. The data goes to a temporary file created
// exclusively, with permissions 0600, in the directory of `dest` and named
// after it plus eight random characters from [a-z0-9_]. commit() closes it
// and puts it in place: by rename (replacing any existing `dest`) when
// `overwrite`, else by a rename that refuses to replace (a hard link and
// the removal of the temporary name where the file system cannot refuse),
// which fails with SystemError whose error_number() is EEXIST when `dest`
// exists. Every failure, and the
// destruction of an uncommitted writer (a failed scope, a cancelled task),
// removes the temporary file and leaves `dest` unchanged. The final file
// keeps the temporary file's inode, so every write gives `dest` a new etag.
// The data is not forced to stable storage.
//
// With `Temp::unnamed` (only without `overwrite`) the temporary file has no
// name at all where the file system and the kernel allow it (O_TMPFILE):
// commit() links it as `dest`, which fails with EEXIST as above, and a
// killed process leaves nothing behind. temp_path() is then empty. Where
// an unnamed file cannot be made or linked, the writer falls back to the
// named temporary file, copying what was written.
class AtomicWrite {
 public:
  enum class Temp { named, unnamed };

  // Creates the temporary file; fails with SystemError (e.g. ENOENT when the
  // directory of `dest` does not exist).
  explicit AtomicWrite(std::filesystem::path dest, bool overwrite = false,
                       Temp temp = Temp::named);
  ~AtomicWrite();
  AtomicWrite(AtomicWrite&& other) noexcept;
  AtomicWrite(const AtomicWrite&) = delete;
  AtomicWrite& operator=(const AtomicWrite&) = delete;
  AtomicWrite& operator=(AtomicWrite&&) = delete;

  // The open temporary file, for callers that write on their own. Valid
  // until commit().
  int fd() const { return fd_; }
  // Appends all of `data` to the temporary file.
  void write(std::string_view data);
  // The etag of the file written: before commit() that of the temporary
  // file so far, afterwards the one it had when it was put in place (which
  // is what a later status of `dest` gives until someone changes it).
  std::string etag() const;
  // Closes the temporary file and puts it in place as described above.
  // Must be called at most once.
  void commit();

  const std::filesystem::path& dest() const { return dest_; }
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  void discard() noexcept;
  void open_named();
  // Links the unnamed temporary file as dest_; false when this system
  // cannot name an unnamed file (nothing changed then).
  bool link_unnamed();
  // Moves what the unnamed temporary file holds into a named one.
  void name_temporary();

  std::filesystem::path dest_;
  std::filesystem::path temp_;
  bool overwrite_;
  int fd_ = -1;
  bool committed_ = false;
  std::string final_etag_;
};

// Writes `content` to `dest` through an AtomicWrite (an unnamed one when
// not `overwrite`) and returns the etag of the new file.
std::string atomic_write(const std::filesystem::path& dest, std::string_view content,
                         bool overwrite = false);

// --- Storage directories and files ---------------------------------------

// Returns when `path` is a directory (following symbolic links). Otherwise
// creates it with all missing parents when `create` (the last one with
// `mode`, parents with the default mode, both reduced by the umask), or
// fails with CollectionNotFound "Directory {path} does not exist.".
// Something else at `path` is a SystemError "{path} is not a directory.",
// whatever `create` says.
void checkdir(const std::filesystem::path& path, bool create = false, mode_t mode = 0750);

// Applies checkdir(create) to the directory part of `path` (the current
// directory when it has none), then returns when `path` is a regular file.
// Otherwise creates it empty when `create`, or fails with CollectionNotFound
// "File {path} does not exist.". Something else at `path` is a SystemError
// "{path} is not a file.".
void checkfile(const std::filesystem::path& path, bool create = false);

// --- Serialised calls ----------------------------------------------------

// Wraps `f` so that every call runs while holding `lock`, which must outlive
// the wrapper. The lock is not recursive: the wrapped function must not call
// itself through the wrapper.
template <class F>
auto synchronized(std::mutex& lock, F f) {
  return [&lock, f = std::move(f)](auto&&... args) -> decltype(auto) {
    std::lock_guard<std::mutex> guard(lock);
    return f(std::forward<decltype(args)>(args)...);
  };
}

// Same, with one new lock owned by the wrapper (and its copies).
template <class F>
auto synchronized(F f) {
  auto lock = std::make_shared<std::mutex>();
  return [lock, f = std::move(f)](auto&&... args) -> decltype(auto) {
    std::lock_guard<std::mutex> guard(*lock);
    return f(std::forward<decltype(args)>(args)...);
  };
}

// (A memoised read-only accessor needs no helper in C++: a value computed
// in the constructor or a std::optional member filled on first use serves.)

// --- External programs ---------------------------------------------------

struct ProcessOptions {
  // Collect standard output instead of sharing kithsail's.
  bool capture_stdout = false;
  // When set, standard input is a pipe that receives this text and is then
  // closed; otherwise the program shares kithsail's standard input.
  std::optional<std::string> input;
  // Send standard error to the null device instead of kithsail's.
  bool discard_stderr = false;
  // Variables added to the inherited environment (replacing equal names).
  std::vector<std::pair<std::string, std::string>> env;
};

struct ProcessResult {
  // The exit status; minus the signal number when a signal ended it.
  int status = 0;
  // Standard output, when captured.
  std::string output;
};

// Runs argv[0] (searched in PATH when it has no "/") with the other elements
// as its arguments, without a shell, and waits for it to end. A program that
// cannot be started is a SystemError "Cannot run '{program}': {reason}" with
// the system's error number; an empty argv is an InvalidValueError. The
// program gets default signal handling and no blocked signals. A program
// that stops reading its input early does not disturb kithsail.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const ProcessOptions& options = {});

// The pieces run_process is made of, for runners of their own (the event
// loop's, src/async/process.h).

// How a child's standard streams and session are set up. A descriptor of
// -1 leaves the stream shared with kithsail (unless the matching *_null
// sends it to the null device).
struct SpawnSetup {
  int stdin_fd = -1;
  bool stdin_null = false;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool stderr_null = false;
  bool new_session = false;
  const std::vector<std::pair<std::string, std::string>>* env = nullptr;
};

// Starts a program as run_process does, without waiting for it; returns its
// process id, which the caller must reap. Failures as for run_process.
pid_t spawn_process(const std::vector<std::string>& argv, const SpawnSetup& setup);

// Reaps the ended child `pid` and returns its status as run_process reports
// it. Without `block`, returns nothing at once while the child still runs.
// SystemError when `pid` cannot be waited for.
std::optional<int> reap_process(pid_t pid, bool block = true);

// While alive, SIGPIPE is blocked for this thread; a SIGPIPE raised meanwhile
// by writing to a pipe nobody reads is consumed, so the write just fails with
// EPIPE. Hold one around single writes, never across a suspension.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// --- Browser -------------------------------------------------------------

// Opens `url` in a graphical web browser: first the entries of $BROWSER
// (separated by ":", each a program and its arguments separated by blanks;
// "%s" stands for the url, which is otherwise appended), then, only when
// DISPLAY or WAYLAND_DISPLAY is set, the usual desktop launchers. Text-mode
// browsers (www-browser, w3m, lynx, links, elinks, links2) are never started.
// A browser counts as opened when it is still running after a short wait or
// has exited with status 0. Programs start without a shell in a session of
// their own, with standard input from the null device. Fails with
// SystemError "No graphical browser found. Please open the URL manually."
// when no browser opened.
void open_graphical_browser(const std::string& url);

// --- Sequences and maps --------------------------------------------------

// The elements in order of first occurrence, later repeats left out.
std::vector<std::string> uniq(const std::vector<std::string>& items);

// Splits a JSON object into (members whose key passes `test`, all others),
// both in the input's order. A value that is not an object is an
// InvalidValueError.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> split_dict(
    const nlohmann::ordered_json& object,
    const std::function<bool(const std::string&)>& test);

}  // namespace kithsail
