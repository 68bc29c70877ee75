#include "sync/item_diff.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "sync/equivalence.h"

namespace kithsail {

namespace {

// Deeper than any calendar or contact nests (as in equivalence.cc).
constexpr int MAX_DEPTH = 32;

// The name of a canonical line: up to its first ";" or ":".
std::string property_name(const std::string& canonical) {
  return canonical.substr(0, canonical.find_first_of(";:"));
}

// What a person reads of a canonical line: its value, followed by its
// parameters in parentheses when `with_parameters` ("123 (TYPE=CELL)").
std::string shown_value(const std::string& canonical, bool with_parameters) {
  const std::size_t name_end = canonical.find_first_of(";:");
  if (name_end == std::string::npos) return canonical;
  // The value starts at the first ":" outside the quoted parameter values.
  std::size_t colon = std::string::npos;
  bool quoted = false;
  for (std::size_t i = name_end; i < canonical.size() && colon == std::string::npos; ++i) {
    if (canonical[i] == '"') quoted = !quoted;
    if (canonical[i] == ':' && !quoted) colon = i;
  }
  if (colon == std::string::npos) return canonical;
  std::string value = canonical.substr(colon + 1);
  if (!with_parameters || colon == name_end) return value;
  std::string params;
  for (char c : canonical.substr(name_end + 1, colon - name_end - 1)) {
    if (c == '"') continue;
    params += c == ';' ? std::string("; ") : std::string(1, c);
  }
  return value + " (" + params + ")";
}

// The component's own properties in canonical form by name, in the order
// of their first appearance; the properties the hash ignores left out.
using Properties = std::vector<std::pair<std::string, std::vector<std::string>>>;
Properties properties_of(const Component& c) {
  Properties out;
  for (const std::string& line : unfolded_properties(c)) {
    std::string canonical = canonical_property(line);
    if (ignored_by_hash(canonical)) continue;
    std::string name = property_name(canonical);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
    if (it == out.end()) it = out.insert(out.end(), {name, {}});
    it->second.push_back(std::move(canonical));
  }
  return out;
}

const std::vector<std::string>* find(const Properties& props, const std::string& name) {
  for (const auto& [n, lines] : props)
    if (n == name) return &lines;
  return nullptr;
}

// The text that tells a subcomponent apart from its siblings of one name.
std::optional<std::string> distinguishing(const Component& c) {
  for (const char* key : {"RECURRENCE-ID", "TRIGGER"}) {
    if (std::optional<std::string> value = c.get(key)) return std::string(key) + "=" + *value;
  }
  return std::nullopt;
}

std::string joined(const std::string& where, const std::string& what) {
  return where.empty() ? what : where + " > " + what;
}

class Differ {
 public:
  explicit Differ(ItemDifference& out) : out_(out) {}

  // Compares two components taken as the same one, found at `where`.
  void compare(const Component& a, const Component& b, const std::string& where, int depth) {
    if (depth > MAX_DEPTH) return;
    // A calendar's own lines belong to the collection, not to the item.
    const bool calendar = depth == 0 && a.name == "VCALENDAR";
    if (!calendar) compare_properties(a, b, where);
    compare_children(a, b, where, depth, calendar);
  }

 private:
  void compare_properties(const Component& a, const Component& b, const std::string& where) {
    const Properties pa = properties_of(a), pb = properties_of(b);
    std::vector<std::string> names;
    for (const auto& [name, lines] : pa) names.push_back(name);
    for (const auto& [name, lines] : pb)
      if (!find(pa, name)) names.push_back(name);
    static const std::vector<std::string> none;
    for (const std::string& name : names) {
      const std::vector<std::string>* la = find(pa, name);
      const std::vector<std::string>* lb = find(pb, name);
      std::vector<std::string> sa = la ? *la : none, sb = lb ? *lb : none;
      std::sort(sa.begin(), sa.end());
      std::sort(sb.begin(), sb.end());
      if (sa == sb) continue;
      PropertyDifference d{.where = where, .name = name, .a = {}, .b = {}};
      auto values = [](const std::vector<std::string>* lines, bool params) {
        std::vector<std::string> v;
        if (lines)
          for (const std::string& l : *lines) v.push_back(shown_value(l, params));
        return v;
      };
      d.a = values(la, false);
      d.b = values(lb, false);
      if (d.a == d.b) {  // only the parameters differ: show them
        d.a = values(la, true);
        d.b = values(lb, true);
      }
      out_.properties.push_back(std::move(d));
    }
  }

  void compare_children(const Component& a, const Component& b, const std::string& where,
                        int depth, bool calendar) {
    // Subcomponents grouped by name and distinguishing text, in order.
    using Group = std::pair<std::vector<const Component*>, std::vector<const Component*>>;
    std::vector<std::pair<std::string, Group>> groups;
    auto add = [&](const Component& parent, bool side_a) {
      for (const Component& child : parent.subcomponents) {
        if (calendar && child.name == "VTIMEZONE") continue;
        std::string key = child.name;
        if (child.name != "VALARM")
          if (std::optional<std::string> d = distinguishing(child)) key += " " + *d;
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == key; });
        if (it == groups.end()) it = groups.insert(groups.end(), {key, {}});
        (side_a ? it->second.first : it->second.second).push_back(&child);
      }
    };
    add(a, true);
    add(b, false);
    for (auto& [key, group] : groups) {
      auto& [in_a, in_b] = group;
      // The main component of a calendar item is where "" names.
      const bool main = calendar && key.find(' ') == std::string::npos;
      const std::string here = main ? where : joined(where, key);
      if (in_a.size() == 1 && in_b.size() == 1) {
        compare(*in_a[0], *in_b[0], here, depth + 1);
        continue;
      }
      // Several of one kind (alarms): equal ones pair up, the rest are
      // compared one to one when one of each remains, else listed.
      auto canonical = [](const Component* c) {
        return canonical_item_text(Item(fmt::format("{}", fmt::join(c->dump_lines(), "\r\n"))));
      };
      for (auto ia = in_a.begin(); ia != in_a.end();) {
        auto match = std::find_if(in_b.begin(), in_b.end(),
                                  [&](const Component* c) { return canonical(c) == canonical(*ia); });
        if (match == in_b.end()) {
          ++ia;
          continue;
        }
        in_b.erase(match);
        ia = in_a.erase(ia);
      }
      if (in_a.size() == 1 && in_b.size() == 1) {
        compare(*in_a[0], *in_b[0], here, depth + 1);
        continue;
      }
      auto list = [&](const std::vector<const Component*>& only, const char* side) {
        for (const Component* c : only) {
          std::string name = c->name;
          if (std::optional<std::string> d = distinguishing(*c)) name += " " + *d;
          out_.components.push_back({.where = where, .component = name,
                                     .only_in = side});
        }
      };
      list(in_a, "a");
      list(in_b, "b");
    }
  }

  ItemDifference& out_;
};

}  // namespace

ItemDifference item_difference(const Item& a, const Item& b) {
  ItemDifference out;
  std::optional<Component> ta = a.parsed(), tb = b.parsed();
  if (!ta || !tb) {
    if (a.raw() != b.raw())
      out.properties.push_back({.where = "", .name = "(text)", .a = {a.raw()}, .b = {b.raw()}});
    return out;
  }
  Differ(out).compare(*ta, *tb, "", 0);
  return out;
}

std::vector<std::string> difference_lines(const ItemDifference& difference) {
  auto label = [](const std::string& where, const std::string& name) {
    return where.empty() ? name : where + " " + name;
  };
  auto values = [](const std::vector<std::string>& v) {
    return v.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(v, ", "));
  };
  std::size_t first = 0, second = 0;
  for (const PropertyDifference& d : difference.properties) {
    first = std::max(first, label(d.where, d.name).size());
    second = std::max(second, ("a: " + values(d.a)).size());
  }
  for (const ComponentDifference& d : difference.components)
    first = std::max(first, label(d.where, d.component).size());
  first = std::max<std::size_t>(first + 2, 10);
  std::vector<std::string> lines;
  for (const PropertyDifference& d : difference.properties)
    lines.push_back(fmt::format("{:<{}}{:<{}}b: {}", label(d.where, d.name), first,
                                "a: " + values(d.a), second + 3, values(d.b)));
  for (const ComponentDifference& d : difference.components)
    lines.push_back(fmt::format("{:<{}}only in {}", label(d.where, d.component), first, d.only_in));
  return lines;
}

}  // namespace kithsail
