/*
 * Implements Error as a shared pointer to an immutable Node, with a null pointer meaning success.
 * Wrap and WrapText make a new node that points at its cause. Join makes a node that lists its
 * members. Is walks those links comparing node addresses, so identity survives any amount of
 * wrapping or joining.
 */
#include "base/error.h"

#include <cassert>

namespace brindlow {

// A node never changes after it is built, which lets copies of an Error share it. Only one of
// cause or members is set, by WrapText or Join respectively.
struct Error::Node {
  ErrorCode code = ErrorCode::kInternal;
  std::string text;
  std::shared_ptr<const Node> cause;               // set for wrapped errors
  std::vector<std::shared_ptr<const Node>> members;  // set for joined errors
};

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kOk: return "ok";
    case ErrorCode::kInvalidArgument: return "invalid_argument";
    case ErrorCode::kNotFound: return "not_found";
    case ErrorCode::kAlreadyExists: return "already_exists";
    case ErrorCode::kFailedPrecondition: return "failed_precondition";
    case ErrorCode::kResourceExhausted: return "resource_exhausted";
    case ErrorCode::kUnavailable: return "unavailable";
    case ErrorCode::kUnimplemented: return "unimplemented";
    case ErrorCode::kCanceled: return "canceled";
    case ErrorCode::kDataLoss: return "data_loss";
    case ErrorCode::kIOError: return "io_error";
    case ErrorCode::kInternal: return "internal";
  }
  return "internal";
}

Error Error::New(ErrorCode code, std::string text) {
  assert(code != ErrorCode::kOk);
  auto node = std::make_shared<Node>();
  // With assertions compiled out, a kOk code still yields an error, recorded as kInternal.
  node->code = code == ErrorCode::kOk ? ErrorCode::kInternal : code;
  node->text = std::move(text);
  return Error(std::move(node));
}

ErrorCode Error::code() const { return node_ ? node_->code : ErrorCode::kOk; }

const std::string& Error::message() const {
  // A static empty string, so the returned reference stays valid for success.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

bool Error::Is(const Error& target) const {
  // Only success matches success; a non-empty target never matches an empty error.
  if (!target.node_) return node_ == nullptr;
  // Joined errors form a tree; walk it depth first without recursion.
  std::vector<const Node*> pending;
  if (node_) pending.push_back(node_.get());
  while (!pending.empty()) {
    const Node* n = pending.back();
    pending.pop_back();
    if (n == target.node_.get()) return true;
    if (n->cause) pending.push_back(n->cause.get());
    // Members are pushed in reverse so the first member is popped first, keeping the search in
    // member order. For example, Wrap(ErrX, "load config") is matched by Is(ErrX) through its
    // cause link.
    for (auto it = n->members.rbegin(); it != n->members.rend(); ++it) pending.push_back(it->get());
  }
  return false;
}

std::vector<Error> Error::Members() const {
  std::vector<Error> out;
  if (node_) {
    for (const auto& m : node_->members) out.push_back(Error(m));
  }
  return out;
}

Error Wrap(const Error& cause, std::string_view context) {
  if (cause.ok()) return cause;
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return WrapText(cause, std::move(text));
}

Error Wrap(const Error& cause, std::string_view context, ErrorCode code) {
  if (cause.ok()) return cause;
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return WrapText(cause, std::move(text), code);
}

Error WrapText(const Error& cause, std::string text, ErrorCode code) {
  Error wrapped = WrapText(cause, std::move(text));
  if (wrapped.ok() || code == ErrorCode::kOk) return wrapped;
  // Copies the wrapped node, keeping its text and cause link and changing only the code. Is of the
  // original cause therefore still holds.
  auto node = std::make_shared<Error::Node>(*wrapped.node_);
  node->code = code;
  return Error(std::move(node));
}

Error WrapText(const Error& cause, std::string text) {
  if (cause.ok()) return cause;
  auto node = std::make_shared<Error::Node>();
  node->code = cause.node_->code;
  node->text = std::move(text);
  node->cause = cause.node_;
  return Error(std::move(node));
}

Error WithLimit(const Error& cause, int64_t limit) {
  // For example, a cause "too many vectors" with limit 100 becomes "too many vectors (100)". A
  // success cause has empty text and stays success.
  return WrapText(cause, cause.message() + " (" + std::to_string(limit) + ")");
}

Error Join(const std::vector<Error>& errors) {
  std::vector<std::shared_ptr<const Error::Node>> members;
  for (const Error& e : errors) {
    if (!e.ok()) members.push_back(e.node_);
  }
  if (members.empty()) return Error();
  // A single non-empty member is returned as that same node, not wrapped in a one-member join.
  if (members.size() == 1) return Error(members.front());
  auto node = std::make_shared<Error::Node>();
  // The code comes from the first non-empty member. Texts "a" and "b" join into "a\nb".
  node->code = members.front()->code;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) node->text.push_back('\n');
    node->text.append(members[i]->text);
  }
  node->members = std::move(members);
  return Error(std::move(node));
}

Error Join(std::initializer_list<Error> errors) { return Join(std::vector<Error>(errors)); }

}  // namespace brindlow
