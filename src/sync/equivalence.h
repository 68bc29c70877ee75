// Comparing two copies of one item for meaning. Servers store what they are
// sent in their own spelling (parameters in another order, quotes added or
// dropped, lines folded elsewhere, RRULE parts reordered, commas escaped),
// so a copy that a server wrote back differs in text, and in hash, from the
// copy that was sent. The sync asks this before it calls two differing
// copies a conflict.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "item/vobject.h"

namespace kithsail {

// Whether `a` and `b` say the same thing: equal once each is brought to the
// canonical form below. Only rewrites that keep the meaning are undone;
// anything else that differs (a value, a parameter value, a property or
// component more or less) makes them different. Text that does not parse
// as nested components is equivalent only to the same text.
bool equivalent_items(const Item& a, const Item& b);

// The canonical form that equivalent_items compares; nullopt when the text
// does not parse or nests deeper than any real item. Per component: its
// name, then its own properties sorted, then its subcomponents sorted, with
// the calendar's own lines, its time zones and the properties the hash
// ignores left out.
// Per property, after unfolding: name and parameter names in capitals,
// parameters sorted by name with repeated ones merged, parameter values
// unquoted and sorted; the parts of RRULE and EXRULE sorted with their
// lists; in single-valued text properties (SUMMARY, DESCRIPTION, NOTE, ...)
// escaped commas, semicolons and colons read as the plain character and
// "\N" as "\n"; trailing blanks dropped. A vCard parameter without a value
// ("TEL;CELL:") reads as TYPE=CELL.
std::optional<std::string> canonical_item_text(const Item& item);

// One unfolded content line in the canonical form above; the line itself
// when it cannot be read as "NAME;PARAMS:VALUE".
std::string canonical_property(std::string_view line);

// The property lines of `c` (not of its subcomponents) with their
// continuation lines joined to them.
std::vector<std::string> unfolded_properties(const Component& c);

}  // namespace kithsail
