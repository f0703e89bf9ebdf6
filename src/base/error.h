// Error values.
//
// An Error is either empty (success) or holds a fixed lower-case text and a
// code from a closed set. Errors are compared by identity, not by text: a
// sentinel such as ErrVectorNotFound is one object, and Is() finds it through
// any number of context prefixes ("load config: " + cause) and inside joined
// errors. Copies share the same immutable node, so passing errors around is
// cheap.
//
// The code says what kind of failure this is, so a front end can choose its
// answer (an HTTP or gRPC status) with one switch instead of a list of known
// errors. It is chosen where an error is created and kept by wrapping.
//
// Errors are values returned next to results; nothing here throws.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindlow {

// The closed set of failure kinds.
enum class ErrorCode : uint8_t {
  kOk = 0,              // success; never the code of an error
  kInvalidArgument,     // the caller's input is malformed or out of bounds
  kNotFound,            // the named thing does not exist
  kAlreadyExists,       // the thing to create exists already
  kFailedPrecondition,  // the system is not in a state that allows the call
  kResourceExhausted,   // a capacity or quota is used up
  kUnavailable,         // try again later (closed, shutting down, overloaded)
  kUnimplemented,       // the operation is not offered by this implementation
  kCanceled,            // the caller gave up
  kDataLoss,            // stored bytes are damaged or cannot be decoded
  kIOError,             // the operating system refused a file or socket call
  kInternal,            // a broken invariant or an unexpected failure
};

// "invalid_argument", "not_found", ...: stable names for logs and tests.
std::string_view ErrorCodeName(ErrorCode code);

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with its own identity. code must not be kOk.
  static Error New(ErrorCode code, std::string text);

  bool ok() const { return node_ == nullptr; }

  // kOk for success; otherwise the code given at creation, kept by Wrap and
  // WrapText; a joined error has the code of its first member.
  ErrorCode code() const;

  // The whole text, prefixes included; empty for success.
  const std::string& message() const;

  // True when target is this error, or is wrapped or joined inside it.
  // Is(success) is true only for success.
  bool Is(const Error& target) const;

  // The members of a joined error, in order; empty for any other error.
  std::vector<Error> Members() const;

  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WrapText(const Error& cause, std::string text);
  friend Error Wrap(const Error& cause, std::string_view context, ErrorCode code);
  friend Error WrapText(const Error& cause, std::string text, ErrorCode code);
  friend Error Join(const std::vector<Error>& errors);
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// "context: cause", keeping the identity and code of cause. A success cause
// stays success.
Error Wrap(const Error& cause, std::string_view context);

// As Wrap, with another code: for a cause whose kind depends on where it
// happened (invalid JSON is bad input in a request, damage in a file).
Error Wrap(const Error& cause, std::string_view context, ErrorCode code);

// An error with any text that keeps the identity and code of cause; for forms
// where the cause is not at the end, such as "%w (%d)". A success cause stays
// success.
Error WrapText(const Error& cause, std::string text);

// As WrapText, with another code.
Error WrapText(const Error& cause, std::string text, ErrorCode code);

// "cause (limit)": a configured limit appended to an error.
Error WithLimit(const Error& cause, int64_t limit);

// One error holding every non-empty member in order, their texts joined by
// line feeds. No member gives success; one member gives that member itself.
Error Join(const std::vector<Error>& errors);
Error Join(std::initializer_list<Error> errors);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

}  // namespace brindlow
