/*
 * Builds an ordered list of candidate commands, each already split into words, and tries them one
 * after another until one seems to have opened the page. A candidate that cannot be started, or
 * that ends badly while it is being polled, just gives way to the next, so failure is reported
 * only once the list is used up.
 */
#include "util/browser.h"

#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "util/exceptions.h"
#include "util/process.h"

namespace kithsail {
namespace {

constexpr std::string_view kTextModeBrowsers[] = {"www-browser", "w3m",    "lynx",
                                                   "links",       "elinks", "links2"};

// Compares only the part after the last slash, and compares it whole: "/usr/bin/w3m" matches,
// "w3m-other" does not.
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
    // j equals i only when blanks run to the end of the text, so no empty word is stored.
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
    // With "a:b" (size 3) the entries start at 0 and 2, then i becomes 4 and the loop ends. The
    // "<=" also lets an empty last entry through, which the check on words then drops; that check
    // is what makes front() valid in open_graphical_browser.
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
    // The search resumes behind the inserted url; a url that itself contains "%s" would otherwise
    // be expanded again without end.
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
    // A result equal to pid means the child has ended and is reaped; death by a signal counts as
    // failure. A result of 0 means it still runs, so the polling goes on.
    if (r == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (r < 0 && errno != EINTR) return false;
    timespec step{0, kBrowserWaitStepNs};
    ::nanosleep(&step, nullptr);
  }
  return true;  // still running: the browser is showing the page
}

}  // namespace

void open_graphical_browser(const std::string& url) {
  for (auto& command : browser_commands()) {
    if (is_text_mode(command.front())) continue;
    if (try_browser(std::move(command), url)) return;
  }
  throw SystemError("No graphical browser found. Please open the URL manually.");
}

}  // namespace kithsail
