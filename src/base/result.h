// Result<T>: a value or an Error, for operations that produce something.
//
//   Result<Vector> r = idx.SearchVector("a");
//   if (!r.ok()) return r.error();
//   use(*r);
//
// A Result built from an Error must hold a real error (asserted). Reading the
// value of a failed Result is a programming fault (asserted).
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace brindlow {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(!error_.ok()); }  // NOLINT

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or fallback when this holds an error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace brindlow
