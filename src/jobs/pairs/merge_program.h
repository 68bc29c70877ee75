// Conflict resolution by an outside program: for a pair whose
// conflict_resolution is a command, the resolver writes both versions of an
// item changed on both sides into two files of a fresh temporary directory,
// runs the program on them and, when it leaves both files equal, takes that
// content as the merged item. The program runs on the event loop; merge
// programs run one at a time, as they share kithsail's terminal.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "config/config.h"
#include "item/vobject.h"

namespace kithsail::jobs::pairs {

using namespace kithsail::config;

// The resolver of one pair. Copyable, so that it serves as the engines'
// ConflictResolver; the pair must outlive it.
class Resolver {
 public:
  // `command`: the program, then its fixed arguments. Checks nothing.
  Resolver(PairConfig& pair, nlohmann::ordered_json command)
      : pair_(&pair), command_(std::move(command)) {}

  // Resolves with the file names taken from the instance_name of the pair's
  // two storage argument maps (the storage section names). The task runs
  // the program on the event loop; resolve() runs that task on a private
  // loop and returns when the program has ended.
  async::Task<Item> resolve_async(Item a, Item b) const;
  Item resolve(const Item& a, const Item& b) const;
  Item operator()(const Item& a, const Item& b) const { return resolve(a, b); }

  const nlohmann::ordered_json& command() const { return command_; }

 private:
  PairConfig* pair_;
  nlohmann::ordered_json command_;
};

// The resolver of a pair whose conflict_resolution is a command.
Resolver resolver_for(PairConfig& pair);

// Does the work of one resolution:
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
async::Task<Item> resolve_conflict_via_command_async(Item a, Item b, nlohmann::ordered_json command,
                                                     std::string a_name, std::string b_name);
Item resolve_conflict_via_command(const Item& a, const Item& b,
                                  const nlohmann::ordered_json& command,
                                  const std::string& a_name, const std::string& b_name);

// Lets a person edit `text` in their editor: $VISUAL, else $EDITOR, else
// "vi", run through /bin/sh with the path of a file `file_name` in a fresh
// temporary directory (removed afterwards), sharing kithsail's terminal.
// Returns what the file holds when the editor ends. An editor that cannot
// be started or ends with a non-zero status is a SystemError.
async::Task<std::string> edit_in_editor(std::string text, std::string file_name);

}  // namespace kithsail::jobs::pairs
