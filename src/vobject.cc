#include "vobject.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "exceptions.h"

namespace kithsail {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// Properties that do not count towards an item's hash.
constexpr std::array<std::string_view, 9> IGNORE_PROPS = {
    "PRODID", "METHOD", "X-RADICALE-NAME", "X-WR-CALNAME", "REV",
    "LAST-MODIFIED", "CREATED", "DTSTAMP", "UID"};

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

// Yields the lines of a text one by one, by the line-splitting rule.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()) {}

  // Stores the next line in `line`; false when the text is exhausted.
  bool next(std::string_view& line) {
    if (p_ == end_) return false;
    const unsigned char* start = p_;
    for (const unsigned char* q = p_; q < end_; ++q) {
      if (!kBoundaryStart[*q]) continue;
      if (size_t n = boundary_at(q, end_)) {
        line = view(start, q);
        p_ = q + n;
        return true;
      }
    }
    line = view(start, end_);
    p_ = end_;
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
  auto end = p + text.size();
  for (; p < end; ++p)
    if (kBoundaryStart[*p] && boundary_at(p, end)) return true;
  return false;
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

// Property deletion: drops every line for which `is_deleted` holds, with the
// continuation lines that follow it; everything else keeps its order.
template <class Line, class Pred>
void remove_properties(std::vector<Line>& lines, Pred&& is_deleted) {
  bool dropping = false;
  size_t kept = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!is_continuation(line)) dropping = is_deleted(line);
    if (dropping) continue;
    if (kept != i) lines[kept] = std::move(lines[i]);
    ++kept;
  }
  lines.resize(kept, Line());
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

// Walks lines by the nesting rules of the parser and reports them to `sink`:
// begin(line, name) and end(line, name) with the trimmed (not upper-cased)
// name, prop(line) for every non-blank line inside a component. `open` is
// scratch space for the names of open components. Returns the parser's
// failure message, or nullopt when the lines nest correctly (and, when
// `single`, form exactly one top-level component).
template <class Sink>
std::optional<std::string> walk_components(const std::vector<std::string_view>& lines,
                                           bool single, Sink& sink,
                                           std::vector<std::string_view>& open) {
  open.clear();
  size_t top_level = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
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

std::vector<Component> parse_components(std::string_view text, bool single) {
  std::vector<std::string_view> lines;
  split_lines_into(text, lines);
  TreeSink sink;
  std::vector<std::string_view> open;
  if (auto failure = walk_components(lines, single, sink, open))
    throw InvalidValueError(std::move(*failure));
  return std::move(sink.result);
}

// Calls emit(prefix, text) for every line of the component's dump: the
// "BEGIN:"/"END:" lines as the prefix and the name, property lines with an
// empty prefix. Walks without recursion.
template <class Emit>
void dump_component(const Component& root, Emit&& emit) {
  struct Frame {
    const Component* component;
    size_t next_child;
  };
  std::vector<Frame> stack;
  auto open = [&](const Component& c) {
    emit(std::string_view("BEGIN:"), std::string_view(c.name));
    for (const std::string& line : c.props) emit(std::string_view(), std::string_view(line));
    stack.push_back({&c, 0});
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_child < top.component->subcomponents.size()) {
      open(top.component->subcomponents[top.next_child++]);
    } else {
      emit(std::string_view("END:"), std::string_view(top.component->name));
      stack.pop_back();
    }
  }
}

// Appends the component's lines to `out`, each followed by CR LF.
void append_terminated(std::string& out, const Component& c) {
  dump_component(c, [&](std::string_view prefix, std::string_view text) {
    out.append(prefix).append(text).append(kCrLf);
  });
}

// The component's lines joined by CR LF, with no terminator after the last.
std::string dump_text(const Component& c) {
  std::string out;
  append_terminated(out, c);
  out.resize(out.size() - kCrLf.size());
  return out;
}

// --- Hashing ----------------------------------------------------------------

// Collects the lines that the hash sees when the text parses as one VCALENDAR
// whose components keep their own lines ahead of their subcomponents (the
// usual shape): the lines in order, blank lines and the calendar's direct
// VTIMEZONEs left out, BEGIN/END lines in their dumped form. Texts of other
// shapes are detected (`interleaved`, `top_is_calendar`) and handled by the
// caller.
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
    if (depth == 2 && same_name(name, "VTIMEZONE")) {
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
    if (has_child.back()) interleaved = true;
    if (!skip_depth) out.push_back(line);
  }
};

// Reusable buffers of the normaliser, so hashing an item allocates nothing
// once they have grown. Oversized buffers are released after use.
struct NormalizeScratch {
  std::vector<std::string_view> raw_lines;
  std::vector<std::string_view> lines;
  std::vector<std::string_view> open;
  std::vector<char> has_child;
  std::string arena;
  std::string text;

  void release_if_large() {
    constexpr size_t kKeep = 1 << 20;
    if (arena.capacity() > kKeep) std::string().swap(arena);
    if (text.capacity() > kKeep) std::string().swap(text);
    if (raw_lines.capacity() > kKeep / 16) std::vector<std::string_view>().swap(raw_lines);
    if (lines.capacity() > kKeep / 16) std::vector<std::string_view>().swap(lines);
    if (open.capacity() > kKeep / 16) std::vector<std::string_view>().swap(open);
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
  bool parses = !walk_components(s.raw_lines, /*single=*/true, sink, s.open);

  // Time zones: a calendar that parses is hashed without its VTIMEZONEs, in
  // its dumped form; anything else is hashed as it stands.
  std::vector<std::string> dumped;  // owns the lines of the rare general case
  std::vector<std::string_view>* lines = &s.lines;
  if (!parses || !sink.top_is_calendar) {
    lines = &s.raw_lines;
  } else if (sink.interleaved) {
    Component calendar = Component::parse(raw);
    std::erase_if(calendar.subcomponents,
                  [](const Component& c) { return c.name == "VTIMEZONE"; });
    dumped = calendar.dump_lines();
    s.lines.assign(dumped.begin(), dumped.end());
  }

  remove_properties(*lines, is_ignored_property);
  std::sort(lines->begin(), lines->end());
  out.clear();
  for (std::string_view line : *lines) {
    std::string_view trimmed = trim(line);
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
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (unsigned int i = 0; i < size; ++i) {
      out[2 * i] = kHex[digest[i] >> 4];
      out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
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
  dump_component(*this, [&](std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size());
    line.append(prefix).append(text);
    lines.push_back(std::move(line));
  });
  return lines;
}

std::optional<std::string> Component::get(std::string_view key) const {
  size_t i = 0;
  return lookup_property(
      [&](std::string_view& line) {
        if (i == props.size()) return false;
        line = props[i++];
        return true;
      },
      key);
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

std::string hash_item(std::string_view raw) {
  thread_local Sha256 sha;
  NormalizeScratch& s = scratch();
  normalize_into(raw, s, s.text);
  std::string digest = sha.hex(s.text);
  s.release_if_large();
  return digest;
}

// --- Collections ------------------------------------------------------------

std::vector<std::string> split_collection(std::string_view text) {
  std::vector<Component> tops = Component::parse_multiple(text);

  // One produced item: a wrapper (the calendar it came from, whose own lines
  // are copied) holding entries, or a contact standing alone (no wrapper).
  struct Group {
    const Component* wrapper;
    std::vector<const Component*> members;
  };
  std::vector<Group> grouped, ungrouped;
  std::unordered_map<std::string, size_t> group_of_uid;
  std::vector<const Component*> timezones;
  // Entries found outside any calendar are wrapped in a bare calendar.
  const Component bare_calendar("VCALENDAR");

  auto add_entry = [&](const Component& entry, const Component* parent) {
    std::string uid = entry.get("UID").value_or(std::string());
    if (trim(uid).empty()) {
      ungrouped.push_back({parent, {&entry}});
      return;
    }
    auto [it, fresh] = group_of_uid.try_emplace(std::move(uid), grouped.size());
    if (fresh) grouped.push_back({parent, {}});
    grouped[it->second].members.push_back(&entry);
  };

  // Containers are walked with an explicit stack, so nesting depth is no risk.
  struct Frame {
    Component* container;
    size_t next_child;
  };
  std::vector<Frame> stack;
  auto visit = [&](Component& c, Component* parent) {
    const std::string& name = c.name;
    if (name == "VTIMEZONE") {
      timezones.push_back(&c);
    } else if (name == "VCARD") {
      ungrouped.push_back({nullptr, {&c}});
    } else if (name == "VEVENT" || name == "VTODO" || name == "VJOURNAL") {
      add_entry(c, parent ? parent : &bare_calendar);
    } else if (name == "VCALENDAR" || name == "VADDRESSBOOK") {
      if (name == "VCALENDAR") c.remove("METHOD");
      stack.push_back({&c, 0});
    } else {
      throw InvalidValueError("Unknown component: " + name);
    }
  };
  for (Component& top : tops) {
    visit(top, nullptr);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next_child == frame.container->subcomponents.size()) {
        stack.pop_back();
        continue;
      }
      Component* parent = frame.container;
      visit(parent->subcomponents[frame.next_child++], parent);
    }
  }

  std::string timezone_lines;
  for (const Component* tz : timezones) append_terminated(timezone_lines, *tz);

  std::vector<std::string> items;
  items.reserve(grouped.size() + ungrouped.size());
  auto produce = [&](const Group& group) {
    std::string out;
    if (!group.wrapper) {
      out = dump_text(*group.members.front());
    } else {
      const Component& w = *group.wrapper;
      out.append("BEGIN:").append(w.name).append(kCrLf);
      for (const std::string& line : w.props) out.append(line).append(kCrLf);
      for (const Component* member : group.members) append_terminated(out, *member);
      out.append(timezone_lines).append("END:").append(w.name);
    }
    items.push_back(std::move(out));
  };
  for (const Group& g : grouped) produce(g);
  for (const Group& g : ungrouped) produce(g);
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
  std::vector<Component> parsed;
  parsed.reserve(items.size());
  for (const Item& item : items) parsed.push_back(Component::parse(item.raw()));

  std::optional<std::string_view> wrapper;
  for (const Component& c : parsed)
    if ((wrapper = join_wrapper(c.name))) break;
  if (!wrapper) throw InvalidValueError("Not sure how to join components.");

  std::string out;
  out.append("BEGIN:").append(*wrapper).append(kCrLf);

  // Wrapper properties, each compared together with its continuation lines,
  // so a folded property is never cut apart or merged with another.
  UniqueFragments properties(out);
  for (const Component& c : parsed) {
    if (c.name != *wrapper) continue;
    const auto& props = c.props;
    for (size_t i = 0; i < props.size();) {
      properties.start();
      do {
        out.append(props[i]).append(kCrLf);
      } while (++i < props.size() && is_continuation(props[i]));
      properties.finish();
    }
  }

  UniqueFragments components(out);
  auto contribute = [&](const Component& c) {
    components.start();
    append_terminated(out, c);
    components.finish();
  };
  for (const Component& c : parsed) {
    if (c.name == *wrapper) {
      for (const Component& child : c.subcomponents) contribute(child);
    } else {
      contribute(c);
    }
  }

  out.append("END:").append(*wrapper).append(kCrLf);
  return out;
}

}  // namespace kithsail
