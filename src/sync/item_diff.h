// What differs between two copies of one item, property by property and
// component by component, for a person who settles a conflict. Differences
// that the sync does not count (folding, parameter order, letter case of
// names, line ends, the properties the hash ignores) are not differences
// here either: properties are compared in the canonical form of
// equivalence.h.
#pragma once

#include <string>
#include <vector>

#include "item/vobject.h"

namespace kithsail {

// One property whose values differ. `where` is "" for the item's main
// component (the event, task, journal or contact), else the component that
// holds it ("VALARM", "VEVENT RECURRENCE-ID=20240109T100000Z", nested
// ones joined by " > "). `a` and `b` are the property's values on each
// side, in the order of the text; empty when that side lacks it.
struct PropertyDifference {
  std::string where;
  std::string name;
  std::vector<std::string> a;
  std::vector<std::string> b;
  bool operator==(const PropertyDifference&) const = default;
};

// A component that only one side has (an alarm, an exception of a
// recurring event). `component` names it with what tells it apart
// ("VALARM TRIGGER=-PT15M"); `only_in` is "a" or "b".
struct ComponentDifference {
  std::string where;
  std::string component;
  std::string only_in;
  bool operator==(const ComponentDifference&) const = default;
};

struct ItemDifference {
  std::vector<PropertyDifference> properties;
  std::vector<ComponentDifference> components;
  // Whether the copies say the same thing (equivalent_items).
  bool empty() const { return properties.empty() && components.empty(); }
};

// The differences of `a` and `b`. A copy that does not parse differs as a
// whole: one PropertyDifference named "(text)" with both raw texts.
ItemDifference item_difference(const Item& a, const Item& b);

// The differences as aligned lines, properties first:
//   "SUMMARY   a: Meeting   b: Team meeting"
//   "VALARM TRIGGER=-PT15M   only in a"
// Several values are joined by ", "; an absent property reads "(none)".
std::vector<std::string> difference_lines(const ItemDifference& difference);

}  // namespace kithsail
