/*
 * Turns a waiting conflict, and the difference already worked out between its two copies, into
 * text for a person or JSON for a program. Nothing here reads an item from a storage: the callers
 * pass in what was found. Two of the public functions print at once, while the JSON one returns
 * its object for the caller to collect. One helper formats the times, local for a person and UTC
 * in the JSON.
 */
#include "jobs/settle/conflict_screens.h"

#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/output.h"

namespace kithsail::jobs::settle {

namespace {

using Json = nlohmann::ordered_json;

// "2026-03-01 14:05" in local time, or with `utc` "2026-03-01T13:05:00Z".
std::string time_text(std::int64_t seconds, bool utc) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (utc)
    gmtime_r(&t, &parts);
  else
    localtime_r(&t, &parts);
  // The longer form, such as "2026-03-01T13:05:00Z", takes 20 characters and a closing null, so 32
  // bytes leave room to spare.
  char text[32];
  std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M", &parts);
  return text;
}

Json difference_json(const ItemDifference& difference) {
  Json out = Json::array();
  for (const PropertyDifference& d : difference.properties)
    out.push_back(Json{{"where", d.where}, {"property", d.name}, {"a", d.a}, {"b", d.b}});
  // Both kinds of difference go into one array; a reader tells them apart by the key "property" or
  // "component".
  for (const ComponentDifference& d : difference.components)
    out.push_back(Json{{"where", d.where}, {"component", d.component}, {"only_in", d.only_in}});
  return out;
}

}  // namespace

void show_conflict(const std::string& status_name, const WaitingConflict& conflict,
                   const Storage& storage_a, const Storage& storage_b,
                   const ItemDifference& difference) {
  print_line(fmt::format("{}: item {} changed on both sides (first seen {})", status_name,
                         conflict.ident, time_text(conflict.first_seen, false)));
  print_line(fmt::format("  a: {} {}", storage_a.display(), conflict.a.href.value_or("")));
  print_line(fmt::format("  b: {} {}", storage_b.display(), conflict.b.href.value_or("")));
  const std::vector<std::string> lines = difference_lines(difference);
  // With no property to name, the screen says so instead of ending after the two addresses.
  if (lines.empty()) print_line("  The copies differ only in how they are written.");
  for (const std::string& line : lines) print_line("  " + line);
}

void print_conflict_line(const std::string& status_name, const WaitingConflict& conflict,
                         const std::optional<std::string>& gone,
                         const ItemDifference& difference) {
  std::vector<std::string> names;
  // An empty `where` adds nothing, not even a space: "VALARM" and "TRIGGER" give "VALARM TRIGGER",
  // while "" and "SUMMARY" give "SUMMARY".
  for (const PropertyDifference& d : difference.properties)
    names.push_back(d.where.empty() ? d.name : d.where + " " + d.name);
  for (const ComponentDifference& d : difference.components) names.push_back(d.component);
  print_line(fmt::format("{} {}  a: {}  b: {}  first seen {}  {}", status_name, conflict.ident,
                         conflict.a.href.value_or(""), conflict.b.href.value_or(""),
                         time_text(conflict.first_seen, false),
                         gone ? "gone: " + *gone
                              : fmt::format("differs in {}", fmt::join(names, ", "))));
}

Json conflict_json(const std::string& status_name, const WaitingConflict& conflict,
                   const std::optional<std::string>& gone, const ItemDifference& difference) {
  // A default Json() is null, so a missing href or reason keeps its key with the value null
  // instead of dropping out of the object.
  return Json{{"collection", status_name},
              {"ident", conflict.ident},
              {"href_a", conflict.a.href ? Json(*conflict.a.href) : Json()},
              {"href_b", conflict.b.href ? Json(*conflict.b.href) : Json()},
              {"first_seen", time_text(conflict.first_seen, true)},
              {"gone", gone ? Json(*gone) : Json()},
              {"differences", difference_json(difference)}};
}

}  // namespace kithsail::jobs::settle
