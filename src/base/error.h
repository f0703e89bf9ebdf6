// Error values.
//
// An Error is either empty (success) or holds a fixed lower-case text. Errors
// are compared by identity, not by text: a sentinel such as ErrVectorNotFound
// is one object, and Is() finds it through any number of context prefixes
// ("load config: " + cause) and inside joined errors. Copies share the same
// immutable node, so passing errors around is cheap.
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

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);

  // True when this is an error (not success).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, prefixes included; empty for success.
  const std::string& message() const;

  // True when target is this error, or is wrapped or joined inside it.
  // Is(success) is true only for success.
  bool Is(const Error& target) const;

  // The members of a joined error, in order; empty for any other error.
  std::vector<Error> Members() const;

  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WrapText(const Error& cause, std::string text);
  friend Error Join(const std::vector<Error>& errors);
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// "context: cause", keeping the identity of cause. A success cause stays success.
Error Wrap(const Error& cause, std::string_view context);

// An error with any text that keeps the identity of cause; for forms where the
// cause is not at the end, such as "%w (%d)". A success cause stays success.
Error WrapText(const Error& cause, std::string text);

// "cause (limit)": a configured limit appended to an error.
Error WithLimit(const Error& cause, int64_t limit);

// One error holding every non-empty member in order, their texts joined by
// line feeds. No member gives success; one member gives that member itself.
Error Join(const std::vector<Error>& errors);
Error Join(std::initializer_list<Error> errors);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

}  // namespace brindlow
