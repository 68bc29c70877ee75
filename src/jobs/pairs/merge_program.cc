/*
 * Lets an external program work on conflicting texts: they are written to files in a fresh
 * temporary directory, the program is started with the paths as its last arguments, and the files
 * are read back once it has succeeded. A merge builds on this with two files and accepts the
 * result when both end up byte for byte equal. Command and file names are checked before anything
 * is created. One process-wide lock covers the span from creating the directory to removing it, so
 * such programs follow each other. The synchronous calls wrap the coroutines in async::block_on.
 */
#include "jobs/pairs/merge_program.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "async/loop.h"
#include "async/mutex.h"
#include "async/process.h"
#include "config/external_program.h"
#include "util/exceptions.h"
#include "util/paths.h"
#include "util/whole_file.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

namespace {

namespace stdfs = std::filesystem;

// A fresh private directory for one program on a conflict, removed with its content
// when the object dies: on return, on failure and on cancellation alike.
class ConflictDir {
 public:
  ConflictDir() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and `tmpl` holds the
    // real name afterwards. The directory it makes is accessible to its owner alone.
    std::string tmpl = (stdfs::temp_directory_path() / "kithsail-conflict.XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
      throw SystemError::from_errno("Cannot create a temporary directory in " +
                                    stdfs::temp_directory_path().string());
    path_ = tmpl;
  }
  ~ConflictDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    stdfs::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  ConflictDir(const ConflictDir&) = delete;
  ConflictDir& operator=(const ConflictDir&) = delete;

  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

void write_new_file(const stdfs::path& path, const std::string& content) {
  // O_EXCL makes a second file of the same name fail instead of overwriting the first, and
  // O_CLOEXEC keeps the descriptor out of the program started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw SystemError::from_errno("Cannot create " + path.string());
  // Closes the descriptor on the throwing path as well.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string_view rest = content;
  // write may take fewer bytes than offered: if 4 of 10 are written, the loop goes on with the
  // remaining 6. A call interrupted by a signal is repeated unchanged.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError::from_errno("Cannot write " + path.string());
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_back(const stdfs::path& path) {
  WholeFile file = read_whole_file(kithsail::fs::system_ops(), path.string());
  if (file.error) {
    // The error code travels in the result, so it is put back into errno for from_errno to pick
    // up.
    errno = file.error;
    throw SystemError::from_errno((file.opened ? "Cannot read " : "Cannot open ") + path.string());
  }
  return std::move(file.text);
}

// Keeps the file inside its directory: a slash or ".." would lead out of it. The view is built
// with an explicit length of 2 so that the NUL byte is searched for too; a NUL would cut the name
// short in open().
void check_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    throw UserError(fmt::format("Cannot name a conflict file {}.", kithsail::quoted(name)));
}

std::vector<std::string> command_elements(const nlohmann::ordered_json& command) {
  std::vector<std::string> out;
  if (command.is_array())
    for (const auto& e : command) {
      // Stopping early leaves `out` shorter than the command, which the size check below turns
      // into the error. For ["prog", 3] that is 1 against 2; a value that is no array leaves `out`
      // empty.
      if (!e.is_string()) break;
      out.push_back(e.get<std::string>());
    }
  if (out.empty() || out.size() != command.size())
    throw UserError(
        "Invalid value for `conflict_resolution`: the command must be a program followed by "
        "its arguments, all texts.");
  return out;
}

// The storage section `name` of the pair's configuration as written (its
// instance_name is the same with fetched values); null when there is none.
nlohmann::ordered_json section_of(const PairConfig& pair, const std::string& name) {
  return pair.config->storages.value(name, nlohmann::ordered_json());
}

std::string instance_name(const nlohmann::ordered_json& args, const std::string& fallback) {
  // A missing section arrives here as null, on which find() returns end(), so the fallback name is
  // used.
  auto it = args.find("instance_name");
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Merge programs and editors share kithsail's terminal, so they run one at
// a time.
async::AsyncMutex& terminal_lock() {
  // A function-local static gives the whole process one lock, created on first use.
  static async::AsyncMutex lock;
  return lock;
}

}  // namespace

Item MergeProgram::merge(const Item& a, const Item& b) const {
  return async::block_on(merge_async(a, b));
}

async::Task<Item> MergeProgram::merge_async(Item a, Item b) const {
  std::string a_name = instance_name(section_of(*pair_, pair_->name_a), pair_->name_a);
  std::string b_name = instance_name(section_of(*pair_, pair_->name_b), pair_->name_b);
  co_return co_await run_merge_program_async(std::move(a), std::move(b), command_,
                                             std::move(a_name), std::move(b_name));
}

MergeProgram merge_program_of(PairConfig& pair) {
  return MergeProgram(pair, pair.conflict_resolution);
}

async::Task<std::vector<std::string>> run_on_conflict_files(std::vector<std::string> argv,
                                                            std::vector<ConflictFile> files,
                                                            std::string program) {
  // All names are checked before waiting for the lock, so a bad one fails without a directory or a
  // running program.
  for (const ConflictFile& file : files) check_file_name(file.name);
  // Declared before `dir`, so it is destroyed after it: the directory is gone before the next
  // program gets its turn.
  auto guard = co_await terminal_lock().lock();
  ConflictDir dir;
  std::vector<stdfs::path> paths;
  for (const ConflictFile& file : files) {
    // The paths are appended in the order of `files`, and the contents are read back in that same
    // order, which callers rely on to match them up.
    paths.push_back(dir.path() / file.name);
    write_new_file(paths.back(), file.content);
    argv.push_back(paths.back().string());
  }
  async::ProcessResult result = co_await async::run_process(std::move(argv));
  // Throws on a failed exit status, so the files of a program that gave up are not read.
  check_exit_status(program, result.status);
  std::vector<std::string> contents;
  for (const stdfs::path& path : paths) contents.push_back(read_back(path));
  co_return contents;
}

async::Task<Item> run_merge_program_async(Item a, Item b, nlohmann::ordered_json command,
                                          std::string a_name, std::string b_name) {
  std::vector<std::string> argv = command_elements(command);
  // Checked here although run_on_conflict_files checks too: two equal bad names such as ".." would
  // become "..-a" and "..-b" below and pass the later check.
  check_file_name(a_name);
  check_file_name(b_name);
  // Two sides both named "cal" get the files "cal-a" and "cal-b"; different names are used as they
  // are.
  const bool same = a_name == b_name;
  argv[0] = expand_path(argv[0]);
  // Copied before `argv` is moved away, because the name is still needed for the error about a
  // failed exit status.
  std::string program = argv[0];
  std::vector<ConflictFile> files = {{same ? a_name + "-a" : a_name, a.raw()},
                                     {same ? b_name + "-b" : b_name, b.raw()}};
  std::vector<std::string> merged =
      co_await run_on_conflict_files(std::move(argv), std::move(files), std::move(program));
  // Differing files mean the conflict was not settled, and neither version is preferred. After
  // this test either text may serve as the result.
  if (merged[0] != merged[1]) throw UserError("The two files are not completely equal.");
  co_return Item(std::move(merged[0]));
}

Item run_merge_program(const Item& a, const Item& b, const nlohmann::ordered_json& command,
                       const std::string& a_name, const std::string& b_name) {
  return async::block_on(run_merge_program_async(a, b, command, a_name, b_name));
}

}  // namespace kithsail::jobs::pairs
