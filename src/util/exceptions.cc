/*
 * Builds the texts of the failure types and the quoted forms they share. An Error checks its
 * fields against the declared names first and then derives its text from the message; UserError
 * afterwards replaces that text with a longer one.
 */
#include "util/exceptions.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>


namespace kithsail {

LookupFailure::LookupFailure(std::string_view key) { set_text(quoted(key)); }

SystemError SystemError::from_errno(std::string_view what) {
  // Saved first, because the formatting below may itself change errno.
  int err = errno;
  return SystemError(fmt::format("{}: {}", what, std::strerror(err)), err);
}

// A single value appears bare, several as a tuple: the values "a" and 3 give "('a', 3)".
std::string message_text(const Message& message) {
  if (message.empty()) return {};
  if (message.size() == 1) return message.front().text;
  std::string out = "(";
  for (size_t i = 0; i < message.size(); ++i) {
    if (i) out += ", ";
    out += message[i].is_text ? quoted(message[i].text) : message[i].text;
  }
  return out + ")";
}

// The declared names are kept as views, so their characters must outlive the error; string
// literals, as the subclasses pass, do.
Error::Error(Message message, Fields fields,
             std::initializer_list<std::string_view> declared)
    : message_(std::move(message)), declared_(declared), fields_(std::move(fields)) {
  for (const auto& [name, value] : fields_) {
    bool known = false;
    for (auto d : declared_) known = known || d == name;
    if (!known) throw ArgumentError("Invalid argument: " + name);
  }
  set_text(message_text(message_));
}

const FieldValue& Error::field(std::string_view name) const {
  // Static, because the function returns a reference that must stay valid after the call.
  static const FieldValue null;
  bool known = false;
  for (auto d : declared_) known = known || d == name;
  if (!known) throw ArgumentError("Invalid argument: " + std::string(name));
  // If a name was given twice, the first value wins.
  for (const auto& [n, v] : fields_)
    if (n == name) return v;
  return null;
}

std::string Error::field_text(std::string_view name) const {
  const FieldValue& v = field(name);
  if (auto s = std::get_if<std::string>(&v)) return *s;
  return {};
}

// Unlike message_text, this quotes a lone text too, and kind() is virtual, so the name is that of
// the actual class.
std::string Error::debug_form() const {
  std::string out = std::string(kind()) + "(";
  for (size_t i = 0; i < message_.size(); ++i) {
    if (i) out += ", ";
    out += message_[i].is_text ? quoted(message_[i].text) : message_[i].text;
  }
  return out + ")";
}

UserError::UserError(std::string message, std::vector<std::string> problems)
    : Error(Message{std::move(message)}), problems_(std::move(problems)) {
  // The parameter `message` hides the method and has been moved from, hence "this->".
  std::string t = message_text(this->message());
  for (const auto& p : problems_) t += "\n  - " + p;
  replace_text(std::move(t));
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as below 0x20; they
  // pass through unchanged, while 0x1b becomes "\x1b".
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '\'';
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out + "]";
}

// Rethrowing is the way to reach the object behind the pointer; `e` must not be null.
std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace kithsail
