// VectorIndex: the role through which the vector service drives its index
// view (the exact in-memory index, or a view over the segment store), and the
// optional single-precision capabilities, discovered with dynamic_cast.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "base/result.h"
#include "index/vector.h"

namespace brindlow::index {

// Error values compared by identity by the callers.
inline const Error ErrVectorExists = Error::New(ErrorCode::kAlreadyExists, "vector with this ID already exists");
inline const Error ErrVectorNotFound = Error::New(ErrorCode::kNotFound, "vector not found");

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;

  virtual Error AddVector(const Vector& v) = 0;
  virtual Error DeleteVector(std::string_view id) = 0;
  virtual std::vector<Vector> ListVectors() const = 0;
  // Calls fn once per vector until it returns false.
  virtual void RangeVectors(absl::FunctionRef<bool(const Vector&)> fn) const = 0;
  virtual Result<Vector> SearchVector(std::string_view id) const = 0;
};

// Single-precision insert of one vector.
class VectorAdder32 {
 public:
  virtual ~VectorAdder32() = default;
  virtual Error AddVector32(std::string_view id, std::span<const float> values) = 0;
};

// All-or-nothing single-precision batch insert.
class BatchAdder32 {
 public:
  virtual ~BatchAdder32() = default;
  virtual Error AddVectors32(std::span<const Vector32> batch) = 0;
};

// Walk over the stored single-precision lists without copying. The values
// are valid until fn returns; fn must not call back into the same object.
class Ranger32 {
 public:
  virtual ~Ranger32() = default;
  virtual void RangeVectors32(absl::FunctionRef<bool(std::string_view id, std::span<const float> values)> fn) const = 0;
};

}  // namespace brindlow::index
