#include "item/vobject.h"

#include <openssl/evp.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/exceptions.h"
#include "util/digest.h"

namespace kithsail {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// Properties that do not count towards an item's hash.
constexpr std::array<std::string_view, 9> IGNORE_PROPS = {
    "PRODID", "METHOD", "X-RADICALE-NAME", "X-WR-CALNAME", "REV",
    "LAST-MODIFIED", "CREATED", "DTSTAMP", "UID"};

// Calendar properties that RFC 5545 allows once per calendar.
constexpr std::array<std::string_view, 4> CALENDAR_SINGLETON_PROPS = {"PRODID", "VERSION",
                                                                      "CALSCALE", "METHOD"};

// --- Text rules -------------------------------------------------------------
//
// Text is UTF-8 but never assumed valid: the multi-byte line boundaries and
// white-space characters are recognised as byte sequences, so invalid input
// is cut and trimmed like any other bytes.

// Bytes that may start a line boundary: LF, VT, FF, CR, U+001C..U+001E, and
// the lead bytes of U+0085 (C2 85) and U+2028/U+2029 (E2 80 A8/A9).
constexpr std::array<bool, 256> make_boundary_starts() {
  std::array<bool, 256> t{};
  for (int c : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2}) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kBoundaryStart = make_boundary_starts();

// Length of the line boundary that starts at p (CR LF counts as one), or 0.
inline size_t boundary_at(const unsigned char* p, const unsigned char* end) {
  switch (*p) {
    case '\r':
      return (p + 1 < end && p[1] == '\n') ? 2 : 1;
    case '\n': case '\v': case '\f': case 0x1C: case 0x1D: case 0x1E:
      return 1;
    case 0xC2:
      return (p + 1 < end && p[1] == 0x85) ? 2 : 0;
    case 0xE2:
      return (p + 2 < end && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) ? 3 : 0;
    default:
      return 0;
  }
}

// The first line boundary in [p, end): its position, or `end` when there is
// none, and its length in `length` (0 when none). Sixteen bytes at a time
// where the processor allows, since most bytes of a line are plain.
inline const unsigned char* find_boundary(const unsigned char* p, const unsigned char* end,
                                          size_t& length) {
#ifdef __SSE2__
  const __m128i controls = _mm_set1_epi8(0x1E);
  const __m128i lead2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i lead3 = _mm_set1_epi8(static_cast<char>(0xE2));
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i candidates = _mm_or_si128(
        _mm_cmpeq_epi8(_mm_min_epu8(x, controls), x),  // bytes up to 0x1E
        _mm_or_si128(_mm_cmpeq_epi8(x, lead2), _mm_cmpeq_epi8(x, lead3)));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(candidates)); mask;
         mask &= mask - 1) {
      const unsigned char* q = p + __builtin_ctz(mask);
      if ((length = boundary_at(q, end))) return q;
    }
    p += 16;
  }
#endif
  for (; p < end; ++p)
    if (kBoundaryStart[*p] && (length = boundary_at(p, end))) return p;
  length = 0;
  return end;
}

// Yields the lines of a text one by one, by the line-splitting rule.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()) {}

  // Stores the next line in `line`; false when the text is exhausted.
  bool next(std::string_view& line) {
    if (p_ == end_) return false;
    size_t length;
    const unsigned char* q = find_boundary(p_, end_, length);
    line = view(p_, q);
    p_ = q + length;
    return true;
  }

 private:
  static std::string_view view(const unsigned char* a, const unsigned char* b) {
    return {reinterpret_cast<const char*>(a), static_cast<size_t>(b - a)};
  }
  const unsigned char* p_;
  const unsigned char* end_;
};

void split_lines_into(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  LineCursor cursor(text);
  std::string_view line;
  while (cursor.next(line)) out.push_back(line);
}

bool has_line_boundary(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  size_t length;
  find_boundary(p, p + text.size(), length);
  return length != 0;
}

inline bool ascii_space(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// The three-byte white-space characters: U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
inline bool space3(unsigned char a, unsigned char b, unsigned char c) {
  if (a == 0xE2) {
    if (b == 0x80) return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF;
    return b == 0x81 && c == 0x9F;
  }
  if (a == 0xE1) return b == 0x9A && c == 0x80;
  if (a == 0xE3) return b == 0x80 && c == 0x80;
  return false;
}

// Two-byte white space: U+0085, U+00A0.
inline bool space2(unsigned char a, unsigned char b) {
  return a == 0xC2 && (b == 0x85 || b == 0xA0);
}

// Length of the white-space character at the start of [p, p+n), or 0.
inline size_t leading_space(const unsigned char* p, size_t n) {
  if (ascii_space(p[0])) return 1;
  if (n >= 2 && space2(p[0], p[1])) return 2;
  if (n >= 3 && space3(p[0], p[1], p[2])) return 3;
  return 0;
}

// Length of the white-space character at the end of [p, p+n), or 0.
inline size_t trailing_space(const unsigned char* p, size_t n) {
  if (ascii_space(p[n - 1])) return 1;
  if (n >= 2 && space2(p[n - 2], p[n - 1])) return 2;
  if (n >= 3 && space3(p[n - 3], p[n - 2], p[n - 1])) return 3;
  return 0;
}

inline bool is_blank(std::string_view line) {
  if (line.empty()) return true;
  // Fast answer for the usual line, which starts with a printable character.
  unsigned char c = static_cast<unsigned char>(line[0]);
  if (c > 0x20 && c < 0x80) return false;
  return trim(line).empty();
}

inline bool is_continuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

inline bool is_upper(std::string_view s) {
  for (char c : s)
    if (c >= 'a' && c <= 'z') return false;
  return true;
}

// True when a and b are equal after upper-casing.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

// --- Properties -------------------------------------------------------------

// True when `line` is a property named `key` (the key followed by ":" or ";").
inline bool is_property(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
         (line[key.size()] == ':' || line[key.size()] == ';');
}

// The value on the first line of a property named `key`, if `line` is one.
std::optional<std::string_view> property_value(std::string_view line, std::string_view key) {
  if (!is_property(line, key)) return std::nullopt;
  std::string_view rest = line.substr(key.size() + 1);
  if (line[key.size()] == ':') return rest;
  size_t colon = rest.find(':');
  return colon == std::string_view::npos ? rest : rest.substr(colon + 1);
}

// Property lookup over lines produced by `next(line)`: the unfolded value of
// the first property named `key`.
template <class Next>
std::optional<std::string> lookup_property(Next&& next, std::string_view key) {
  std::string_view line;
  while (next(line)) {
    auto first = property_value(line, key);
    if (!first) continue;
    std::string value(*first);
    while (next(line) && is_continuation(line)) value.append(line.substr(1));
    return value;
  }
  return std::nullopt;
}

// Property lookup over a list of lines.
template <class Lines>
std::optional<std::string> lookup_in(const Lines& lines, std::string_view key) {
  size_t i = 0;
  return lookup_property(
      [&](std::string_view& line) {
        if (i == lines.size()) return false;
        line = lines[i++];
        return true;
      },
      key);
}

// Property deletion: drops every line of [first, last) for which
// `is_deleted` holds, with the continuation lines that follow it; everything
// else keeps its order. Returns the new end of the range.
template <class It, class Pred>
It remove_properties(It first, It last, Pred&& is_deleted) {
  bool dropping = false;
  It kept = first;
  for (It it = first; it != last; ++it) {
    std::string_view line = *it;
    if (!is_continuation(line)) dropping = is_deleted(line);
    if (dropping) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  return kept;
}

template <class Line, class Pred>
void remove_properties(std::vector<Line>& lines, Pred&& is_deleted) {
  lines.erase(remove_properties(lines.begin(), lines.end(), is_deleted), lines.end());
}

inline bool is_ignored_property(std::string_view line) {
  if (line.empty()) return false;
  switch (line[0]) {
    case 'P': return is_property(line, "PRODID");
    case 'M': return is_property(line, "METHOD");
    case 'X': return is_property(line, "X-RADICALE-NAME") || is_property(line, "X-WR-CALNAME");
    case 'R': return is_property(line, "REV");
    case 'L': return is_property(line, "LAST-MODIFIED");
    case 'C': return is_property(line, "CREATED");
    case 'D': return is_property(line, "DTSTAMP");
    case 'U': return is_property(line, "UID");
    default: return false;
  }
}

// --- Nesting ----------------------------------------------------------------

// Walks the lines produced by `next(line)` by the nesting rules of the parser
// and reports them to `sink`: begin(line, name) and end(line, name) with the
// trimmed (not upper-cased) name, prop(line) for every non-blank line inside
// a component. `open` is scratch space for the names of open components.
// Returns the parser's failure message, or nullopt when the lines nest
// correctly (and, when `single`, form exactly one top-level component).
template <class Next, class Sink>
std::optional<std::string> walk_components(Next&& next, bool single, Sink& sink,
                                           std::vector<std::string_view>& open) {
  open.clear();
  size_t top_level = 0;
  std::string_view line;
  for (size_t i = 0; next(line); ++i) {
    if (line.starts_with("BEGIN:")) {
      std::string_view name = trim(line.substr(6));
      open.push_back(name);
      sink.begin(line, name);
    } else if (line.starts_with("END:")) {
      if (open.empty()) return "Parsing error at line " + std::to_string(i + 1);
      std::string_view name = trim(line.substr(4));
      if (!same_name(name, open.back()))
        return "Got END:" + upper(name) + ", expected END:" + upper(open.back()) +
               " at line " + std::to_string(i + 1);
      open.pop_back();
      sink.end(line, name);
      if (open.empty()) ++top_level;
    } else if (!is_blank(line)) {
      if (open.empty()) return "Parsing error at line " + std::to_string(i + 1);
      sink.prop(line);
    }
  }
  if (!open.empty()) {
    std::string message = "Missing END for component(s): ";
    for (size_t i = 0; i < open.size(); ++i) {
      if (i) message += ", ";
      message += upper(open[i]);
    }
    return message;
  }
  if (single && top_level != 1)
    return "Found " + std::to_string(top_level) + " components, expected one.";
  return std::nullopt;
}

// Builds Component trees from the walk.
struct TreeSink {
  std::vector<Component> stack;
  std::vector<Component> result;

  void begin(std::string_view, std::string_view name) { stack.emplace_back(upper(name)); }
  void end(std::string_view, std::string_view) {
    Component done = std::move(stack.back());
    stack.pop_back();
    (stack.empty() ? result : stack.back().subcomponents).push_back(std::move(done));
  }
  void prop(std::string_view line) { stack.back().props.emplace_back(line); }
};

// Walks the lines of `text` straight from the text.
template <class Sink>
std::optional<std::string> walk_text(std::string_view text, bool single, Sink& sink,
                                     std::vector<std::string_view>& open) {
  LineCursor cursor(text);
  return walk_components([&](std::string_view& line) { return cursor.next(line); }, single,
                         sink, open);
}

std::vector<Component> parse_components(std::string_view text, bool single) {
  TreeSink sink;
  std::vector<std::string_view> open;
  if (auto failure = walk_text(text, single, sink, open))
    throw InvalidValueError(std::move(*failure));
  return std::move(sink.result);
}

// Read access to a Component tree for dump_tree.
struct ComponentTree {
  using Node = const Component*;
  std::string_view name(Node n) const { return n->name; }
  const std::vector<std::string>& props(Node n) const { return n->props; }
  size_t child_count(Node n) const { return n->subcomponents.size(); }
  Node child(Node n, size_t i) const { return &n->subcomponents[i]; }
};

// A parsed text whose nodes refer to the lines of the text instead of owning
// copies of them: what splitting and joining need, with a few flat arrays
// instead of allocations per line or per component. Valid only while the
// parsed texts live. No depth of nesting is a risk.
class ViewTree {
 public:
  using Node = uint32_t;

  std::string_view name(Node n) const { return nodes_[n].name; }
  std::span<const std::string_view> props(Node n) const {
    const Entry& e = nodes_[n];
    return {props_.data() + e.props_begin, e.props_end - e.props_begin};
  }
  size_t child_count(Node n) const { return nodes_[n].children_end - nodes_[n].children_begin; }
  Node child(Node n, size_t i) const { return children_[nodes_[n].children_begin + i]; }
  // Top-level components of every parsed text, in order.
  const std::vector<Node>& roots() const { return roots_; }

  // Property deletion on the own lines of `n`.
  void remove_property(Node n, std::string_view key) {
    Entry& e = nodes_[n];
    auto first = props_.begin() + static_cast<std::ptrdiff_t>(e.props_begin);
    auto last = props_.begin() + static_cast<std::ptrdiff_t>(e.props_end);
    auto end = remove_properties(first, last,
                                 [key](std::string_view line) { return is_property(line, key); });
    e.props_end = static_cast<size_t>(end - props_.begin());
  }

  // Adds the top-level components of `text` to roots(); fails like
  // Component::parse (with `single`, the text must hold exactly one), and
  // then leaves the tree as it was.
  void parse(std::string_view text, bool single) {
    struct Sink {
      ViewTree& tree;
      void begin(std::string_view, std::string_view name) {
        Node parent = tree.stack_.empty() ? kNoParent : tree.stack_.back();
        tree.stack_.push_back(static_cast<Node>(tree.nodes_.size()));
        tree.nodes_.push_back({upper(name), parent, 0, 0, 0, 0});
      }
      void end(std::string_view, std::string_view) { tree.stack_.pop_back(); }
      void prop(std::string_view line) {
        tree.pending_.push_back({tree.stack_.back(), line});
      }
    };
    const size_t first = nodes_.size();
    stack_.clear();
    pending_.clear();
    Sink sink{*this};
    if (auto failure = walk_text(text, single, sink, open_)) {
      nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(first), nodes_.end());
      throw InvalidValueError(std::move(*failure));
    }
    place_new_nodes(first);
  }

 private:
  static constexpr Node kNoParent = UINT32_MAX;
  struct Entry {
    std::string name;  // upper case
    Node parent;
    size_t props_begin, props_end;        // range in props_
    size_t children_begin, children_end;  // range in children_
  };
  struct PendingProp {
    Node owner;
    std::string_view line;
  };

  // Lays out the lines and the children of the nodes from `first` on
  // contiguously per node, keeping their order (a counting sort by owner),
  // and records the new top-level nodes.
  void place_new_nodes(size_t first) {
    const size_t count = nodes_.size() - first;
    offsets_.assign(count, 0);
    for (const PendingProp& p : pending_) ++offsets_[p.owner - first];
    size_t next = props_.size();
    for (size_t i = 0; i < count; ++i) {
      Entry& e = nodes_[first + i];
      e.props_begin = e.props_end = next;
      next += offsets_[i];
    }
    props_.resize(next);
    for (const PendingProp& p : pending_) props_[nodes_[p.owner].props_end++] = p.line;

    offsets_.assign(count, 0);
    for (size_t i = first; i < nodes_.size(); ++i) {
      if (nodes_[i].parent == kNoParent)
        roots_.push_back(static_cast<Node>(i));
      else
        ++offsets_[nodes_[i].parent - first];
    }
    next = children_.size();
    for (size_t i = 0; i < count; ++i) {
      Entry& e = nodes_[first + i];
      e.children_begin = e.children_end = next;
      next += offsets_[i];
    }
    children_.resize(next);
    for (size_t i = first; i < nodes_.size(); ++i)
      if (Node parent = nodes_[i].parent; parent != kNoParent)
        children_[nodes_[parent].children_end++] = static_cast<Node>(i);
  }

  std::vector<Entry> nodes_;
  std::vector<std::string_view> props_;
  std::vector<Node> children_;
  std::vector<Node> roots_;
  // Scratch space of parse().
  std::vector<std::string_view> open_;
  std::vector<Node> stack_;
  std::vector<PendingProp> pending_;
  std::vector<size_t> offsets_;
};

// Calls emit(prefix, text) for every line of a component's dump: the
// "BEGIN:"/"END:" lines as the prefix and the name, property lines with an
// empty prefix. Walks without recursion.
template <class Tree, class Emit>
void dump_tree(const Tree& tree, typename Tree::Node root, Emit&& emit) {
  struct Frame {
    typename Tree::Node node;
    size_t next_child;
  };
  std::vector<Frame> stack;
  auto open = [&](typename Tree::Node n) {
    emit(std::string_view("BEGIN:"), tree.name(n));
    for (std::string_view line : tree.props(n)) emit(std::string_view(), line);
    stack.push_back({n, 0});
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_child < tree.child_count(top.node)) {
      open(tree.child(top.node, top.next_child++));
    } else {
      emit(std::string_view("END:"), tree.name(top.node));
      stack.pop_back();
    }
  }
}

// Appends a component's lines to `out`, each followed by CR LF.
template <class Tree>
void append_terminated(std::string& out, const Tree& tree, typename Tree::Node node) {
  dump_tree(tree, node, [&](std::string_view prefix, std::string_view text) {
    out.append(prefix).append(text).append(kCrLf);
  });
}

void append_terminated(std::string& out, const Component& c) {
  append_terminated(out, ComponentTree(), &c);
}

// The component's lines joined by CR LF, with no terminator after the last.
std::string dump_text(const Component& c) {
  std::string out;
  append_terminated(out, c);
  out.resize(out.size() - kCrLf.size());
  return out;
}

// --- Hashing ----------------------------------------------------------------

// Collects the lines that the hash sees when the text parses as one
// component whose components keep their own lines ahead of their
// subcomponents (the usual shape): the lines in order, blank lines left out,
// BEGIN/END lines in their dumped form; for a VCALENDAR, also its own lines
// and its direct VTIMEZONEs left out. Texts of other shapes are detected
// (`interleaved`) and handled by the caller.
struct HashLineSink {
  std::vector<std::string_view>& out;
  std::string& arena;   // storage for rewritten BEGIN/END lines
  size_t arena_limit;   // the arena never grows beyond this, so views stay valid
  std::vector<char>& has_child;  // per open component: a child was closed
  size_t skip_depth = 0;         // depth of the VTIMEZONE being left out, or 0
  bool top_is_calendar = false;
  bool interleaved = false;

  void emit_tag(std::string_view line, std::string_view prefix, std::string_view name) {
    if (line.size() == prefix.size() + name.size() && is_upper(name)) {
      out.push_back(line);
      return;
    }
    if (arena.capacity() < arena_limit) arena.reserve(arena_limit);
    size_t start = arena.size();
    arena.append(prefix);
    for (char c : name) arena.push_back(ascii_upper(c));
    out.emplace_back(arena.data() + start, arena.size() - start);
  }
  void begin(std::string_view line, std::string_view name) {
    has_child.push_back(0);
    size_t depth = has_child.size();
    if (depth == 1) top_is_calendar = same_name(name, "VCALENDAR");
    if (skip_depth) return;
    if (depth == 2 && top_is_calendar && same_name(name, "VTIMEZONE")) {
      skip_depth = depth;
      return;
    }
    emit_tag(line, "BEGIN:", name);
  }
  void end(std::string_view line, std::string_view name) {
    size_t depth = has_child.size();
    has_child.pop_back();
    if (!has_child.empty()) has_child.back() = 1;
    if (skip_depth) {
      if (depth == skip_depth) skip_depth = 0;
      return;
    }
    emit_tag(line, "END:", name);
  }
  void prop(std::string_view line) {
    if (has_child.size() == 1 && top_is_calendar) return;  // the calendar's own line
    if (has_child.back()) interleaved = true;
    if (!skip_depth) out.push_back(line);
  }
};

// What the hash sees of a calendar's own lines, whatever they are: a
// collection file holds one set of calendar lines for all its items, so they
// cannot belong to an item's content. This is the line nearly every calendar
// carries, so the hashes of such calendars stay what they were when the
// calendar's lines still counted.
constexpr std::string_view kCalendarLinesStandIn = "VERSION:2.0";

// A line with its first eight bytes as a big-endian number (zero-padded), so
// that most comparisons while sorting lines by byte order are one integer
// comparison: a smaller prefix always means a smaller line.
struct SortKey {
  uint64_t prefix;
  std::string_view line;
  bool operator<(const SortKey& o) const {
    return prefix != o.prefix ? prefix < o.prefix : line < o.line;
  }
};

inline uint64_t sort_prefix(std::string_view line) {
  unsigned char bytes[8] = {};
  if (!line.empty()) std::memcpy(bytes, line.data(), std::min<size_t>(line.size(), 8));
  uint64_t prefix = 0;
  for (unsigned char b : bytes) prefix = (prefix << 8) | b;
  return prefix;
}

// Reusable buffers of the normaliser, so hashing an item allocates nothing
// once they have grown. Oversized buffers are released after use.
struct NormalizeScratch {
  std::vector<std::string_view> raw_lines;
  std::vector<std::string_view> lines;
  std::vector<std::string_view> open;
  std::vector<char> has_child;
  std::vector<SortKey> sorted;
  std::string arena;
  std::string text;

  void release_if_large() {
    constexpr size_t kKeep = 1 << 20;
    if (arena.capacity() > kKeep) std::string().swap(arena);
    if (text.capacity() > kKeep) std::string().swap(text);
    if (raw_lines.capacity() > kKeep / 16) std::vector<std::string_view>().swap(raw_lines);
    if (lines.capacity() > kKeep / 16) std::vector<std::string_view>().swap(lines);
    if (open.capacity() > kKeep / 16) std::vector<std::string_view>().swap(open);
    if (sorted.capacity() > kKeep / 32) std::vector<SortKey>().swap(sorted);
    if (has_child.capacity() > kKeep) std::vector<char>().swap(has_child);
  }
};

// Writes the normalised form of `raw` into `out` (replacing its content).
void normalize_into(std::string_view raw, NormalizeScratch& s, std::string& out) {
  split_lines_into(raw, s.raw_lines);
  s.lines.clear();
  s.arena.clear();
  s.has_child.clear();
  HashLineSink sink{s.lines, s.arena, raw.size(), s.has_child};
  size_t next_line = 0;
  auto next = [&](std::string_view& line) {
    if (next_line == s.raw_lines.size()) return false;
    line = s.raw_lines[next_line++];
    return true;
  };
  bool parses = !walk_components(next, /*single=*/true, sink, s.open);

  // A text that parses is hashed in its dumped form, so reading it back from
  // a collection file (which stores the dump) never changes its hash; a
  // calendar without its own lines (see kCalendarLinesStandIn) and without
  // its VTIMEZONEs. Anything else is hashed as it stands.
  std::vector<std::string> dumped;  // owns the lines of the rare general case
  std::vector<std::string_view>* lines = &s.lines;
  if (!parses) {
    lines = &s.raw_lines;
  } else if (sink.interleaved) {
    Component top = Component::parse(raw);
    if (sink.top_is_calendar) {
      top.props.clear();
      std::erase_if(top.subcomponents, [](const Component& c) { return c.name == "VTIMEZONE"; });
    }
    dumped = top.dump_lines();
    s.lines.assign(dumped.begin(), dumped.end());
  }
  if (parses && sink.top_is_calendar) s.lines.push_back(kCalendarLinesStandIn);

  remove_properties(*lines, is_ignored_property);
  s.sorted.clear();
  for (std::string_view line : *lines) s.sorted.push_back({sort_prefix(line), line});
  std::sort(s.sorted.begin(), s.sorted.end());
  out.clear();
  for (const SortKey& key : s.sorted) {
    std::string_view trimmed = trim(key.line);
    if (trimmed.empty()) continue;
    if (!out.empty()) out.append(kCrLf);
    out.append(trimmed);
  }
}

NormalizeScratch& scratch() {
  thread_local NormalizeScratch s;
  return s;
}

// SHA-256 with one reusable context per thread.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (!md_ || !ctx_) throw InternalError("SHA-256 is not available");
  }
  ~Sha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Lowercase hexadecimal digest of `data`.
  std::string hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_DigestInit_ex(ctx_, md_, nullptr) ||
        !EVP_DigestUpdate(ctx_, data.data(), data.size()) ||
        !EVP_DigestFinal_ex(ctx_, digest, &size))
      throw InternalError("SHA-256 computation failed");
    return to_hex(digest, size);
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

std::optional<std::string> find_uid(std::string_view raw) {
  LineCursor cursor(raw);
  auto value = lookup_property(
      [&](std::string_view& line) { return cursor.next(line); }, "UID");
  if (!value) return std::nullopt;
  std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() == value->size()) return value;
  return std::string(trimmed);
}

}  // namespace

// --- Text rules -------------------------------------------------------------

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  split_lines_into(text, lines);
  return lines;
}

std::string_view trim(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  // The usual line starts and ends with a printable ASCII character.
  auto printable = [](unsigned char c) { return c > 0x20 && c < 0x7F; };
  if (text.empty() || (printable(p[0]) && printable(p[text.size() - 1]))) return text;
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t n = leading_space(p + begin, end - begin);
    if (!n) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = trailing_space(p + begin, end - begin);
    if (!n) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// --- Component --------------------------------------------------------------

Component::Component(std::string name, std::vector<std::string> props,
                     std::vector<Component> subcomponents)
    : name(std::move(name)), props(std::move(props)), subcomponents(std::move(subcomponents)) {}

Component::Component(const Component& other) : name(other.name), props(other.props) {
  // Copies level by level through an explicit work list; each destination's
  // child vector is sized before any child is visited, so pointers into it
  // stay valid.
  std::vector<std::pair<const Component*, Component*>> work{{&other, this}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    to->subcomponents.reserve(from->subcomponents.size());
    for (const Component& child : from->subcomponents) {
      to->subcomponents.emplace_back(child.name, child.props);
      work.emplace_back(&child, &to->subcomponents.back());
    }
  }
}

Component& Component::operator=(const Component& other) {
  if (this != &other) *this = Component(other);
  return *this;
}

Component::~Component() {
  // Detaches descendants into a flat list before they are destroyed, so no
  // destructor ever has children of its own to recurse into.
  if (subcomponents.empty()) return;
  std::vector<Component> pending = std::move(subcomponents);
  while (!pending.empty()) {
    Component last = std::move(pending.back());
    pending.pop_back();
    for (Component& child : last.subcomponents) pending.push_back(std::move(child));
    last.subcomponents.clear();
  }
}

Component Component::parse(std::string_view text) {
  return std::move(parse_components(text, /*single=*/true).front());
}

std::vector<Component> Component::parse_multiple(std::string_view text) {
  return parse_components(text, /*single=*/false);
}

std::vector<std::string> Component::dump_lines() const {
  std::vector<std::string> lines;
  dump_tree(ComponentTree(), this, [&](std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size());
    line.append(prefix).append(text);
    lines.push_back(std::move(line));
  });
  return lines;
}

std::optional<std::string> Component::get(std::string_view key) const {
  return lookup_in(props, key);
}

std::string Component::operator[](std::string_view key) const {
  auto value = get(key);
  if (!value) throw LookupFailure(key);
  return std::move(*value);
}

void Component::remove(std::string_view key) {
  remove_properties(props, [key](std::string_view line) { return is_property(line, key); });
}

void Component::set(std::string_view key, std::string_view value) {
  if (has_line_boundary(value))
    throw InvalidValueError("Property value must be a single line: " + quoted(value));
  remove(key);
  std::string line;
  line.reserve(key.size() + 1 + value.size());
  line.append(key).append(":").append(value);
  props.push_back(std::move(line));
}

// --- Item -------------------------------------------------------------------

// The shared, logically immutable state of an Item. The remembered values
// are filled on first use and never change afterwards.
struct Item::Impl {
  explicit Impl(std::string r) : raw(std::move(r)) {}
  const std::string raw;
  mutable bool uid_known = false;
  mutable std::optional<std::string> uid;
  mutable std::string hash;  // empty until computed
};

Item::Item(std::string raw) : impl_(std::make_shared<const Impl>(std::move(raw))) {}

const std::string& Item::raw() const { return impl_->raw; }

const std::optional<std::string>& Item::uid() const {
  if (!impl_->uid_known) {
    impl_->uid = find_uid(impl_->raw);
    impl_->uid_known = true;
  }
  return impl_->uid;
}

const std::string& Item::hash() const {
  if (impl_->hash.empty()) impl_->hash = hash_item(impl_->raw);
  return impl_->hash;
}

const std::string& Item::ident() const {
  const auto& id = uid();
  return id ? *id : hash();
}

std::optional<Component> Item::parsed() const {
  try {
    return Component::parse(impl_->raw);
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

Item Item::with_uid(const std::optional<std::string>& uid) const {
  Component root = Component::parse(impl_->raw);
  bool assign = uid && !uid->empty();
  std::vector<Component*> work{&root};
  while (!work.empty()) {
    Component* c = work.back();
    work.pop_back();
    if (c->name == "VEVENT" || c->name == "VTODO" || c->name == "VJOURNAL" ||
        c->name == "VCARD") {
      c->remove("UID");
      if (assign) c->set("UID", *uid);
    }
    for (Component& child : c->subcomponents) work.push_back(&child);
  }
  return Item(dump_text(root));
}

std::string normalize_item(const Item& item) { return normalize_item(item.raw()); }

std::string normalize_item(std::string_view raw) {
  NormalizeScratch& s = scratch();
  std::string out;
  normalize_into(raw, s, out);
  s.release_if_large();
  return out;
}

bool ignored_by_hash(std::string_view line) { return is_ignored_property(line); }

std::string hash_item(std::string_view raw) {
  thread_local Sha256 sha;
  NormalizeScratch& s = scratch();
  normalize_into(raw, s, s.text);
  std::string digest = sha.hex(s.text);
  s.release_if_large();
  return digest;
}

// --- Collections ------------------------------------------------------------

namespace {

// The values of the TZID parameters in `text` (content lines, possibly
// folded), in order, repeats kept.
std::vector<std::string> referenced_tzids(std::string_view text) {
  std::string unfolded;
  unfolded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
        (text[i + 2] == ' ' || text[i + 2] == '\t')) {
      i += 2;
      continue;
    }
    unfolded += text[i];
  }
  std::vector<std::string> out;
  constexpr std::string_view kParam = ";TZID=";
  for (size_t at = 0; at + kParam.size() <= unfolded.size(); ++at) {
    if (!same_name(std::string_view(unfolded).substr(at, kParam.size()), kParam)) continue;
    size_t start = at + kParam.size();
    size_t end;
    if (start < unfolded.size() && unfolded[start] == '"') {
      ++start;
      end = unfolded.find('"', start);
    } else {
      end = unfolded.find_first_of(":;\r\n", start);
    }
    if (end == std::string::npos) end = unfolded.size();
    out.emplace_back(unfolded.substr(start, end - start));
    at = end;
  }
  return out;
}

using SplitNode = ViewTree::Node;
// Wrapper marks: a contact stands alone; an entry found outside any
// calendar is wrapped in a calendar without lines of its own.
constexpr SplitNode kNoWrapper = UINT32_MAX, kBareCalendar = UINT32_MAX - 1;

// One produced item: its wrapper (the calendar it came from, whose own
// lines it carries) and the entries in it, or a contact alone.
struct SplitGroup {
  SplitNode wrapper;
  std::vector<SplitNode> members;
};

// What a collection's components come to: the items with a UID, one per
// UID in order of first appearance; the items without one (entries without
// UID and contacts), in order; and every time zone, in order.
struct SplitParts {
  std::vector<SplitGroup> grouped, ungrouped;
  std::vector<SplitNode> timezones;
};

// Walks every component of `tree` and sorts it into the parts; removes the
// METHOD of every calendar. InvalidValueError "Unknown component: NAME" for
// a component it does not know.
SplitParts group_components(ViewTree& tree) {
  SplitParts parts;
  std::unordered_map<std::string, size_t> group_of_uid;
  auto add_entry = [&](SplitNode entry, SplitNode wrapper) {
    std::string uid = lookup_in(tree.props(entry), "UID").value_or(std::string());
    if (trim(uid).empty()) {
      parts.ungrouped.push_back({wrapper, {entry}});
      return;
    }
    auto [it, fresh] = group_of_uid.try_emplace(std::move(uid), parts.grouped.size());
    if (fresh) parts.grouped.push_back({wrapper, {}});
    parts.grouped[it->second].members.push_back(entry);
  };

  // Containers are walked with an explicit stack, so nesting depth is no risk.
  struct Frame {
    SplitNode container;
    size_t next_child;
  };
  std::vector<Frame> stack;
  auto visit = [&](SplitNode c, SplitNode parent) {
    std::string_view name = tree.name(c);
    if (name == "VTIMEZONE") {
      parts.timezones.push_back(c);
    } else if (name == "VCARD") {
      parts.ungrouped.push_back({kNoWrapper, {c}});
    } else if (name == "VEVENT" || name == "VTODO" || name == "VJOURNAL") {
      // Only a calendar's lines go with its entries; an entry elsewhere (at
      // the top, or in an address book) is wrapped in a bare calendar, so
      // every calendar item can be joined again.
      add_entry(c, parent != kNoWrapper && tree.name(parent) == "VCALENDAR" ? parent
                                                                            : kBareCalendar);
    } else if (name == "VCALENDAR" || name == "VADDRESSBOOK") {
      if (name == "VCALENDAR") tree.remove_property(c, "METHOD");
      stack.push_back({c, 0});
    } else {
      throw InvalidValueError("Unknown component: " + std::string(name));
    }
  };
  for (SplitNode top : tree.roots()) {
    visit(top, kNoWrapper);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next_child == tree.child_count(frame.container)) {
        stack.pop_back();
        continue;
      }
      SplitNode parent = frame.container;
      visit(tree.child(parent, frame.next_child++), parent);
    }
  }
  return parts;
}

// The time zones that go into each calendar item. Every calendar item
// normally carries every time zone of the text. When that would repeat more
// than SPLIT_TIMEZONE_BUDGET bytes of time zones in all (a feed with
// thousands of zones and events), each item carries only the zones its
// entries name in TZID parameters instead, which bounds every item by its
// own size. Item hashes leave time zones out, so both forms of an item have
// the same hash and ident.
class ItemZones {
 public:
  ItemZones(const ViewTree& tree, const std::vector<SplitNode>& timezones, size_t calendar_items)
      : tree_(tree), timezones_(timezones) {
    for (SplitNode tz : timezones) append_terminated(all_lines_, tree, tz);
    referenced_only_ =
        calendar_items > 0 && all_lines_.size() > SPLIT_TIMEZONE_BUDGET / calendar_items;
    if (referenced_only_)
      for (size_t i = 0; i < timezones.size(); ++i)
        by_tzid_[lookup_in(tree.props(timezones[i]), "TZID").value_or(std::string())].push_back(i);
  }

  // Appends to `text` the zones of the item whose entries start at
  // `entries_start`.
  void append(std::string& text, size_t entries_start) const {
    if (!referenced_only_) {
      text.append(all_lines_);
      return;
    }
    std::vector<size_t> wanted;
    for (const std::string& tzid : referenced_tzids(std::string_view(text).substr(entries_start)))
      if (auto it = by_tzid_.find(tzid); it != by_tzid_.end())
        wanted.insert(wanted.end(), it->second.begin(), it->second.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (size_t i : wanted) append_terminated(text, tree_, timezones_[i]);
  }

 private:
  const ViewTree& tree_;
  const std::vector<SplitNode>& timezones_;
  std::string all_lines_;  // every zone, each line terminated
  bool referenced_only_ = false;
  std::unordered_map<std::string, std::vector<size_t>> by_tzid_;  // TZID -> zone indexes
};

// Writes the text of the item of `group` into `out` (cleared first).
void write_item(std::string& out, const ViewTree& tree, const SplitGroup& group,
                const ItemZones& zones) {
  out.clear();
  if (group.wrapper == kNoWrapper) {
    append_terminated(out, tree, group.members.front());
    out.resize(out.size() - kCrLf.size());
    return;
  }
  bool bare = group.wrapper == kBareCalendar;
  std::string_view name = bare ? "VCALENDAR" : tree.name(group.wrapper);
  out.append("BEGIN:").append(name).append(kCrLf);
  if (!bare)
    for (std::string_view line : tree.props(group.wrapper)) out.append(line).append(kCrLf);
  size_t entries_start = out.size();
  for (SplitNode member : group.members) append_terminated(out, tree, member);
  zones.append(out, entries_start);
  out.append("END:").append(name);
}

}  // namespace

std::vector<std::string> split_collection(std::string_view text) {
  ViewTree tree;
  tree.parse(text, /*single=*/false);
  const SplitParts parts = group_components(tree);
  const ItemZones zones(tree, parts.timezones, parts.grouped.size() + parts.ungrouped.size());

  std::vector<std::string> items;
  items.reserve(parts.grouped.size() + parts.ungrouped.size());
  std::string out;  // reused; each item is copied out at its exact size
  for (const auto* groups : {&parts.grouped, &parts.ungrouped})
    for (const SplitGroup& group : *groups) {
      write_item(out, tree, group, zones);
      items.emplace_back(out);
    }
  return items;
}

namespace {

// Keeps `out` free of repeated fragments: a fragment is appended at the end
// of `out`, then kept only if no equal fragment was kept before.
class UniqueFragments {
 public:
  explicit UniqueFragments(std::string& out)
      : out_(out), seen_(16, Hash{&out}, Equal{&out}) {}

  // Call before appending a candidate fragment to `out`.
  void start() { start_ = out_.size(); }
  // Call after appending it: removes it again if it is a repeat.
  void finish() {
    Span span{start_, out_.size() - start_};
    if (!seen_.insert(span).second) out_.resize(start_);
  }

 private:
  struct Span {
    size_t offset, size;
  };
  struct Hash {
    const std::string* text;
    size_t operator()(const Span& s) const {
      return std::hash<std::string_view>()(std::string_view(*text).substr(s.offset, s.size));
    }
  };
  struct Equal {
    const std::string* text;
    bool operator()(const Span& a, const Span& b) const {
      std::string_view t(*text);
      return t.substr(a.offset, a.size) == t.substr(b.offset, b.size);
    }
  };
  std::string& out_;
  std::unordered_set<Span, Hash, Equal> seen_;
  size_t start_ = 0;
};

// The wrapper that items of a component kind are joined into, if any.
std::optional<std::string_view> join_wrapper(std::string_view name) {
  if (name == "VCALENDAR" || name == "VEVENT" || name == "VTODO") return "VCALENDAR";
  if (name == "VCARD") return "VADDRESSBOOK";
  return std::nullopt;
}

}  // namespace

std::string join_collection(const std::vector<Item>& items) {
  if (items.empty()) return {};
  // The tree refers to the items' texts, which `items` keeps alive.
  ViewTree tree;
  size_t total = 0;
  for (const Item& item : items) {
    tree.parse(item.raw(), /*single=*/true);
    total += item.raw().size();
  }
  const std::vector<ViewTree::Node>& parsed = tree.roots();

  std::optional<std::string_view> wrapper;
  for (ViewTree::Node node : parsed)
    if ((wrapper = join_wrapper(tree.name(node)))) break;
  if (!wrapper) throw InvalidValueError("Not sure how to join components.");

  std::string out;
  out.reserve(total + total / 8 + 64);
  out.append("BEGIN:").append(*wrapper).append(kCrLf);

  // Wrapper properties, each compared together with its continuation lines,
  // so a folded property is never cut apart or merged with another. Of the
  // calendar properties that may occur only once, the first is kept.
  UniqueFragments properties(out);
  std::vector<std::string_view> singletons_seen;
  auto is_repeated_singleton = [&](std::string_view line) {
    if (*wrapper != "VCALENDAR") return false;
    for (std::string_view name : CALENDAR_SINGLETON_PROPS) {
      if (!is_property(line, name)) continue;
      if (std::find(singletons_seen.begin(), singletons_seen.end(), name) !=
          singletons_seen.end())
        return true;
      singletons_seen.push_back(name);
      return false;
    }
    return false;
  };
  for (ViewTree::Node node : parsed) {
    if (tree.name(node) != *wrapper) continue;
    const auto& props = tree.props(node);
    for (size_t i = 0; i < props.size();) {
      const bool repeated = is_repeated_singleton(props[i]);
      properties.start();
      do {
        if (!repeated) out.append(props[i]).append(kCrLf);
      } while (++i < props.size() && is_continuation(props[i]));
      properties.finish();
    }
  }

  // An item's components are written together and only the item as a whole
  // is dropped as a repeat of an earlier one, so an item keeps every
  // component it holds, repeated ones included; time zones, which many items
  // carry, are written once each, after the first item that carried them.
  UniqueFragments items_written(out);
  UniqueFragments timezones(out);
  for (ViewTree::Node node : parsed) {
    items_written.start();
    if (tree.name(node) != *wrapper) {
      append_terminated(out, tree, node);
      items_written.finish();
      continue;
    }
    const size_t children = tree.child_count(node);
    for (size_t i = 0; i < children; ++i)
      if (tree.name(tree.child(node, i)) != "VTIMEZONE")
        append_terminated(out, tree, tree.child(node, i));
    items_written.finish();
    for (size_t i = 0; i < children; ++i) {
      if (tree.name(tree.child(node, i)) != "VTIMEZONE") continue;
      timezones.start();
      append_terminated(out, tree, tree.child(node, i));
      timezones.finish();
    }
  }

  out.append("END:").append(*wrapper).append(kCrLf);
  return out;
}

}  // namespace kithsail
