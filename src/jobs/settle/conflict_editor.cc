#include "jobs/settle/conflict_editor.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "jobs/pairs/merge_program.h"

namespace kithsail::jobs::settle {

async::Task<std::string> edit_in_editor(std::string text, std::string file_name) {
  std::string editor = "vi";
  for (const char* name : {"VISUAL", "EDITOR"})
    if (const char* value = std::getenv(name); value && *value) {
      editor = value;
      break;
    }
  // The editor may be given with arguments ("emacs -nw"): the shell splits
  // it; the file's path comes last, as "$1".
  std::vector<std::string> argv = {"/bin/sh", "-c", editor + " \"$1\"", "sh"};
  std::vector<pairs::ConflictFile> files = {{std::move(file_name), std::move(text)}};
  std::vector<std::string> edited =
      co_await pairs::run_on_conflict_files(std::move(argv), std::move(files), editor);
  co_return std::move(edited[0]);
}

}  // namespace kithsail::jobs::settle
