// The program's failure types: the tree under Error, the five general failure
// kinds that are not Errors, and the markers for ends of a run that are not
// failures to report (keyboard interrupt, declined confirmation, exit request).
//
// Every type names itself through kind() (its class name), which the start-up
// layer prints in "KITHSAIL_ERROR: {kind}: {text}" and the reporter uses in the
// debug form of an error.
#pragma once

#include <exception>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kithsail {

#define KITHSAIL_KIND(Name) \
  const char* kind() const noexcept override { return #Name; }

// Root of everything this program throws on purpose. what() is the text.
class Exception : public virtual std::exception {
 public:
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  virtual const char* kind() const noexcept = 0;

 protected:
  Exception() = default;
  void set_text(std::string text) { text_ = std::move(text); }

 private:
  std::string text_;
};

// --- The five general failure kinds -------------------------------------

// A value of acceptable form but unacceptable content.
class InvalidValueError : public virtual Exception {
 public:
  explicit InvalidValueError(std::string text) { set_text(std::move(text)); }
  KITHSAIL_KIND(InvalidValueError)
 protected:
  InvalidValueError() = default;
};

// An operation that this storage type does not offer.
class NotSupportedError : public virtual Exception {
 public:
  explicit NotSupportedError(std::string text = {}) { set_text(std::move(text)); }
  KITHSAIL_KIND(NotSupportedError)
 protected:
  struct NoText {};
  explicit NotSupportedError(NoText) {}
};

// A call with undeclared arguments or without required ones.
class ArgumentError : public virtual Exception {
 public:
  explicit ArgumentError(std::string text) { set_text(std::move(text)); }
  KITHSAIL_KIND(ArgumentError)
};

// A required key missing from a map; the text is the key in single quotes.
class LookupFailure : public virtual Exception {
 public:
  explicit LookupFailure(std::string_view key);
  KITHSAIL_KIND(LookupFailure)
};

// A failed operating-system operation, with the system's message.
class SystemError : public virtual Exception {
 public:
  explicit SystemError(std::string text, int error_number = 0)
      : error_number_(error_number) {
    set_text(std::move(text));
  }
  // "{what}: {strerror(errno)}" for the current errno.
  static SystemError from_errno(std::string_view what);
  int error_number() const noexcept { return error_number_; }
  KITHSAIL_KIND(SystemError)
 private:
  int error_number_;
};

// A broken internal invariant; travels like any other failure.
class InternalError : public virtual Exception {
 public:
  explicit InternalError(std::string text) { set_text(std::move(text)); }
  KITHSAIL_KIND(InternalError)
};

// --- Ends of a run that are not reported --------------------------------

// The user interrupted from the keyboard.
class KeyboardInterrupt : public virtual Exception {
 public:
  KeyboardInterrupt() = default;
  KITHSAIL_KIND(KeyboardInterrupt)
};

// The user answered no to a confirmation that aborts the command.
class Abort : public virtual Exception {
 public:
  Abort() = default;
  KITHSAIL_KIND(Abort)
};

// A request to end the run with a status; an absent status means 1.
class ExitRequest : public virtual Exception {
 public:
  explicit ExitRequest(std::optional<int> status) : status_(status) {}
  std::optional<int> status() const noexcept { return status_; }
  KITHSAIL_KIND(ExitRequest)
 private:
  std::optional<int> status_;
};

// Marker: a pair or collection job failed and has already reported why.
class JobFailed : public virtual Exception {
 public:
  JobFailed() = default;
  KITHSAIL_KIND(JobFailed)
};

// --- The Error tree -----------------------------------------------------

// One message value: a text (shown quoted inside a tuple) or an integer.
struct MessageValue {
  MessageValue(std::string t) : text(std::move(t)) {}
  MessageValue(const char* t) : text(t) {}
  MessageValue(std::string_view t) : text(t) {}
  MessageValue(long long n) : text(std::to_string(n)), is_text(false) {}
  MessageValue(int n) : MessageValue(static_cast<long long>(n)) {}

  std::string text;
  bool is_text = true;
};
using Message = std::vector<MessageValue>;

// The two things a message needs from a storage named in an error: its
// instance name and its printable form. Taken when the error is made, so an
// error never outlives the storage it names in a dangling way.
struct StorageRef {
  std::string instance_name;
  std::string display;
  bool operator==(const StorageRef&) const = default;
};

// A named field value; monostate is null.
using FieldValue = std::variant<std::monostate, std::string,
                                std::vector<std::string>, StorageRef>;
using Fields = std::vector<std::pair<std::string, FieldValue>>;

class Error : public virtual Exception {
 public:
  explicit Error(Message message = {}, Fields fields = {})
      : Error(std::move(message), std::move(fields), {}) {}
  KITHSAIL_KIND(Error)

  const Message& message() const noexcept { return message_; }
  // The field's value; null when it was not given. Asking for a field the
  // class does not declare fails with ArgumentError "Invalid argument: x".
  const FieldValue& field(std::string_view name) const;
  // "{kind}('v1', 'v2')": the class name and the message values quoted.
  std::string debug_form() const;

 protected:
  // Subclasses pass the names of the fields they declare; giving a field
  // outside that list fails with ArgumentError "Invalid argument: {name}".
  Error(Message message, Fields fields,
        std::initializer_list<std::string_view> declared);
  // Overrides the text derived from the message (UserError's problems).
  void replace_text(std::string text) { set_text(std::move(text)); }
  std::string field_text(std::string_view name) const;

 private:
  Message message_;
  std::vector<std::string_view> declared_;
  Fields fields_;
};

// Text of a message: "" for none, the value for one, "('a', 'b')" for more.
std::string message_text(const Message& message);

// A problem the user can fix; reported at critical level without a trace.
class UserError : public Error, public InvalidValueError {
 public:
  explicit UserError(std::string message, std::vector<std::string> problems = {});
  KITHSAIL_KIND(UserError)
  const std::vector<std::string>& problems() const noexcept { return problems_; }
 private:
  std::vector<std::string> problems_;
};

class CollectionNotFound : public Error {
 public:
  using Error::Error;
  KITHSAIL_KIND(CollectionNotFound)
};

class PairNotFound : public Error {
 public:
  explicit PairNotFound(Message message = {}, Fields fields = {})
      : Error(std::move(message), std::move(fields), {"pair_name"}) {}
  KITHSAIL_KIND(PairNotFound)
  std::string pair_name() const { return field_text("pair_name"); }
};

class PreconditionFailed : public Error {
 public:
  explicit PreconditionFailed(Message message = {}, Fields fields = {})
      : Error(std::move(message), std::move(fields), {}) {}
  KITHSAIL_KIND(PreconditionFailed)
 protected:
  using Error::Error;
};

class NotFoundError : public PreconditionFailed {
 public:
  explicit NotFoundError(Message message = {}, Fields fields = {})
      : PreconditionFailed(std::move(message), std::move(fields), {}) {}
  KITHSAIL_KIND(NotFoundError)
};

class AlreadyExistingError : public PreconditionFailed {
 public:
  explicit AlreadyExistingError(Message message = {}, Fields fields = {})
      : PreconditionFailed(std::move(message), std::move(fields), {"existing_href"}) {}
  KITHSAIL_KIND(AlreadyExistingError)
  std::string existing_href() const { return field_text("existing_href"); }
};

class WrongEtagError : public PreconditionFailed {
 public:
  explicit WrongEtagError(Message message = {}, Fields fields = {})
      : PreconditionFailed(std::move(message), std::move(fields), {}) {}
  KITHSAIL_KIND(WrongEtagError)
};

class ReadOnlyError : public Error {
 public:
  ReadOnlyError() : Error(Message{"This storage is read-only."}) {}
  KITHSAIL_KIND(ReadOnlyError)
};

class InvalidResponse : public Error, public InvalidValueError {
 public:
  explicit InvalidResponse(Message message = {}) : Error(std::move(message)) {}
  KITHSAIL_KIND(InvalidResponse)
};

class UnsupportedMetadataError : public Error, public NotSupportedError {
 public:
  explicit UnsupportedMetadataError(Message message = {})
      : Error(std::move(message)), NotSupportedError(NoText{}) {}
  KITHSAIL_KIND(UnsupportedMetadataError)
};

class CollectionRequired : public Error {
 public:
  CollectionRequired() = default;
  KITHSAIL_KIND(CollectionRequired)
};

// The quoted form of a text in messages: single quotes, backslash escapes for the
// backslash, the quote and control characters. Used wherever a message shows
// a value "in single quotes".
std::string quoted(std::string_view text);

// "['a', 'b']": names in their quoted form, joined by ", ", in brackets.
std::string quoted_list(const std::vector<std::string>& names);

// An exception as text: what() of a std::exception, else "unknown failure".
std::string describe_exception(const std::exception_ptr& e);

}  // namespace kithsail
