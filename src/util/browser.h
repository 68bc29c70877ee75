// Opening a page in the user's graphical web browser.
#pragma once

#include <string>

namespace kithsail {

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

}  // namespace kithsail
