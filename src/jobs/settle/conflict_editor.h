// The editor of a waiting conflict: `kithsail resolve` lets a person write
// the version of an item to keep in their own editor, which runs on the
// event loop like a merge program and, like one, alone on the terminal.
#pragma once

#include <string>

#include "async/task.h"

namespace kithsail::jobs::settle {

// Lets a person edit `text` in their editor: $VISUAL, else $EDITOR, else
// "vi", run through /bin/sh with the path of a file `file_name` in a fresh
// temporary directory (removed afterwards), sharing kithsail's terminal.
// Returns what the file holds when the editor ends. An editor that cannot
// be started or ends with a non-zero status is a SystemError; a file name
// that is empty, "." or "..", or holds "/" is a UserError.
async::Task<std::string> edit_in_editor(std::string text, std::string file_name);

}  // namespace kithsail::jobs::settle
