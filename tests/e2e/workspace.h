// A place for end-to-end runs of the job commands: a temporary directory
// that is the home, the working directory and the location of the
// configuration and status files, with helpers to write items and to look
// at what a run left behind.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/tempdir.h"

namespace kithsail::testing {

// An iCalendar item with one event; `uid` empty for an item without UID.
inline std::string event_item(const std::string& uid, const std::string& summary) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kithsail//tests//EN\r\nBEGIN:VEVENT\r\n";
  if (!uid.empty()) text += "UID:" + uid + "\r\n";
  text += "DTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:" + summary +
          "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return text;
}

// The text after "UID:" up to the line end, or "" when there is none.
inline std::string uid_of(const std::string& item) {
  size_t pos = item.find("\nUID:");
  if (pos == std::string::npos) return "";
  pos += 5;
  size_t end = item.find_first_of("\r\n", pos);
  return item.substr(pos, end - pos);
}

// The text after "FN:" or "SUMMARY:" up to the line end.
inline std::string title_of(const std::string& item) {
  for (const std::string key : {"\nSUMMARY:", "\nFN:"}) {
    size_t pos = item.find(key);
    if (pos == std::string::npos) continue;
    pos += key.size();
    return item.substr(pos, item.find_first_of("\r\n", pos) - pos);
  }
  return "";
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Sections for the pair "cal" between the directory "cal" (storage "local")
// and the CalDAV home at `url` (storage "remote", user "user" with
// `password`), collections from side a; `pair_options` end the pair section.
inline std::string local_caldav_pair(const std::string& url, const std::string& password,
                                     const std::string& pair_options = "") {
  return "[pair cal]\na = \"local\"\nb = \"remote\"\ncollections = [\"from a\"]\n" + pair_options +
         "\n[storage local]\ntype = \"filesystem\"\npath = \"cal\"\nfileext = \".ics\"\n\n"
         "[storage remote]\ntype = \"caldav\"\nurl = \"" +
         url + "\"\nusername = \"user\"\npassword = \"" + password + "\"\n";
}

class Workspace {
 public:
  const TempDir& dir() const { return dir_; }
  std::filesystem::path path(const std::string& rel) const { return dir_ / rel; }

  // Writes "config" with a general section (status_path "status") in front
  // of `sections`.
  void configure(const std::string& sections) const {
    dir_.write("config", "[general]\nstatus_path = \"status\"\n\n" + sections);
  }
  void write(const std::string& rel, const std::string& text) const { dir_.write(rel, text); }
  std::string read(const std::string& rel) const { return dir_.read(rel); }
  bool exists(const std::string& rel) const { return std::filesystem::exists(dir_ / rel); }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(dir_ / rel); }

  // Runs `kithsail -c config {args}` in the workspace, with the workspace
  // as home and KITHSAIL_ALWAYS_YES unset, then the changes of `env`.
  RunResult run(std::vector<std::string> args, std::optional<std::string> stdin_text = {},
                const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) const {
    RunOptions options = options_for(std::move(args), env);
    options.stdin_text = std::move(stdin_text);
    return run_kithsail(options);
  }

  // The options of such a run, for starting it in another way (in the
  // background, on a terminal).
  RunOptions options_for(
      std::vector<std::string> args,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) const {
    RunOptions options;
    options.args = {"-c", "config"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = dir_.str();
    options.env = {{"HOME", dir_.str()},
                   {"KITHSAIL_CONFIG", std::nullopt},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"KITHSAIL_ALWAYS_YES", std::nullopt}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return options;
  }

  // File name -> content of the regular files directly in `rel`.
  std::map<std::string, std::string> files(const std::string& rel) const {
    std::map<std::string, std::string> out;
    if (!std::filesystem::is_directory(dir_ / rel)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / rel))
      if (entry.is_regular_file()) {
        std::ifstream f(entry.path(), std::ios::binary);
        std::stringstream text;
        text << f.rdbuf();
        out[entry.path().filename().string()] = text.str();
      }
    return out;
  }

  // The UIDs of the items in `rel`, sorted, repeats kept.
  std::vector<std::string> uids(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& [name, text] : files(rel)) out.push_back(uid_of(text));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace kithsail::testing
