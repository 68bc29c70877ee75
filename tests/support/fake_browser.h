// A stand-in for the user's browser in tests of the OAuth authorisation
// flow: a shell script, named through BROWSER, that follows the
// authorisation address straight to its loopback redirect as if the user had
// granted access.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kithsail::testing {

// Writes the script to `path` (executable). Given the authorisation address
// as its argument, it requests "{redirect_uri}/?code={code}&state={state}"
// with curl (the issued state unless `state` is given), appends the address
// and the page it received to `log`, and exits with `status`.
inline void write_fake_browser(const std::filesystem::path& path, const std::filesystem::path& log,
                               const std::string& code = "abc", const std::string& state = "",
                               int status = 0) {
  std::ofstream out(path);
  out << "#!/bin/sh\n"
         "param() { printf '%s' \"$1\" | sed -n \"s/.*[?\\&]$2=\\([^&]*\\).*/\\1/p\"; }\n"
         "redirect=$(param \"$1\" redirect_uri | sed 's/%3A/:/g; s/%2F/\\//g')\n"
         "state='"
      << state
      << "'\n"
         "[ -n \"$state\" ] || state=$(param \"$1\" state)\n"
         "page=$(curl -s --noproxy '*' \"$redirect/?code="
      << code
      << "&state=$state\")\n"
         "printf '%s\\n%s\\n' \"$1\" \"$page\" >> '"
      << log.string()
      << "'\n"
         "exit "
      << status << "\n";
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace kithsail::testing
