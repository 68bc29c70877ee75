// The merge program of a pair: for a pair whose conflict_resolution is a
// command, both versions of an item changed on both sides are written into
// two files of a fresh temporary directory, the program runs on them and,
// when it leaves both files equal, that content is the merged item. The
// program runs on the event loop; the programs that work on a conflict's
// copies (merge programs, and the editor of `kithsail resolve`) run one at a
// time, as they share kithsail's terminal.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "config/config.h"
#include "item/vobject.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

// The merge program of one pair. Copyable, so that it serves as the
// engines' ConflictResolver; the pair must outlive it.
class MergeProgram {
 public:
  // `command`: the program, then its fixed arguments. Checks nothing.
  MergeProgram(PairConfig& pair, nlohmann::ordered_json command)
      : pair_(&pair), command_(std::move(command)) {}

  // Merges with the file names taken from the instance_name of the pair's
  // two storage sections (the section names; nothing is fetched). The task runs
  // the program on the event loop; merge() runs that task on a private
  // loop and returns when the program has ended.
  async::Task<Item> merge_async(Item a, Item b) const;
  Item merge(const Item& a, const Item& b) const;
  Item operator()(const Item& a, const Item& b) const { return merge(a, b); }

  const nlohmann::ordered_json& command() const { return command_; }

 private:
  PairConfig* pair_;
  nlohmann::ordered_json command_;
};

// The merge program of a pair whose conflict_resolution is a command.
MergeProgram merge_program_of(PairConfig& pair);

// Does the work of one merge:
// 1. creates a directory "kithsail-conflict.XXXXXX" in the system's
//    directory for temporary files (private to the user);
// 2. writes a's raw text to the file `a_name` in it and b's to `b_name`
//    (equal names become "{name}-a" and "{name}-b", so that neither
//    version hides the other);
// 3. runs expand_path(program) with the other elements of `command`
//    unchanged, then the two file paths, without a shell, sharing
//    kithsail's standard streams, and waits for it (on the event loop, and
//    after any other merge program of this process has ended);
// 4. reads both files back byte for byte; unequal contents fail with
//    UserError "The two files are not completely equal.";
// 5. returns an Item of the common content.
// The directory is removed with everything in it whatever happens. A
// program that cannot be started or ends with a non-zero status is a
// SystemError. A command that is empty or holds anything but texts, and a
// file name that is empty, "." or "..", or holds "/", fail with UserError
// before anything is created.
// Cancelling the task ends the program (async::run_process) and removes the
// directory. The plain call runs the task on a private loop.
async::Task<Item> run_merge_program_async(Item a, Item b, nlohmann::ordered_json command,
                                          std::string a_name, std::string b_name);
Item run_merge_program(const Item& a, const Item& b, const nlohmann::ordered_json& command,
                       const std::string& a_name, const std::string& b_name);

// One file a program works on: its name in the directory, and what it holds
// at first.
struct ConflictFile {
  std::string name;
  std::string content;
};

// What merge programs and editors share: waits until no other such program
// of this process runs, writes `files` into a fresh private directory
// "kithsail-conflict.XXXXXX" in the system's directory for temporary files,
// runs `argv` followed by the files' paths without a shell, sharing
// kithsail's standard streams, and returns what each file holds when it has
// ended, in order. The directory is removed with everything in it whatever
// happens; cancelling the task ends the program. A file name that is empty,
// "." or "..", or holds "/" fails with UserError before anything is
// created; a program that cannot be started or ends with a non-zero status
// (named `program` then) is a SystemError.
async::Task<std::vector<std::string>> run_on_conflict_files(std::vector<std::string> argv,
                                                            std::vector<ConflictFile> files,
                                                            std::string program);

}  // namespace kithsail::jobs::pairs
