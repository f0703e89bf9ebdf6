// VectorIndex: the role through which the vector service drives its index
// view (the exact in-memory index, or a view over the segment store).
//
// The role declares every operation, the optional single-precision ones
// included. A view derives from VectorIndexBase, which answers each optional
// operation with its fallback or "not offered", and overrides what it does
// itself; its Capabilities(), callers and wrappers keep the rule of
// base/capabilities.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/capabilities.h"
#include "base/error.h"
#include "base/result.h"
#include "index/vector.h"

namespace brindlow::index {

// Error values compared by identity by the callers.
inline const Error ErrVectorExists = Error::New(ErrorCode::kAlreadyExists, "vector with this ID already exists");
inline const Error ErrVectorNotFound = Error::New(ErrorCode::kNotFound, "vector not found");
inline const Error ErrAddVectors32NotOffered =
    Error::New(ErrorCode::kUnimplemented, "vector index: AddVectors32 not offered");

// The optional operations of an index view.
enum class VectorIndexCapability : uint8_t {
  kAddVectors32 = 0,  // AddVectors32 stores a single-precision batch all or nothing
  kRangeVectors32,    // RangeVectors32 walks the stored single-precision lists without copying
};
using VectorIndexCapabilities = CapabilitySet<VectorIndexCapability>;

using Vector32Visitor = absl::FunctionRef<bool(std::string_view id, std::span<const float> values)>;

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;

  // The optional operations this view offers.
  virtual VectorIndexCapabilities Capabilities() const = 0;

  virtual Error AddVector(const Vector& v) = 0;
  // Single-precision insert of one vector. Fallback: the values widened,
  // through AddVector.
  virtual Error AddVector32(std::string_view id, std::span<const float> values) = 0;
  // All-or-nothing single-precision batch insert. Not offered:
  // ErrAddVectors32NotOffered.
  virtual Error AddVectors32(std::span<const Vector32> batch) = 0;
  virtual Error DeleteVector(std::string_view id) = 0;
  virtual std::vector<Vector> ListVectors() const = 0;
  // Calls fn once per vector; fn returning false ends the walk with success.
  // A failed read ends it with its error.
  virtual Error RangeVectors(absl::FunctionRef<bool(const Vector&)> fn) const = 0;
  // The same over single-precision lists, valid until fn returns; fn must
  // not call back into the same object. Fallback: RangeVectors, each list
  // narrowed into one reused buffer.
  virtual Error RangeVectors32(Vector32Visitor fn) const = 0;
  virtual Result<Vector> SearchVector(std::string_view id) const = 0;
};

// The fallbacks and "not offered" answers of the optional operations, for a
// view to override what it offers.
class VectorIndexBase : public VectorIndex {
 public:
  VectorIndexCapabilities Capabilities() const override { return {}; }
  Error AddVector32(std::string_view id, std::span<const float> values) override;
  Error AddVectors32(std::span<const Vector32> batch) override { return ErrAddVectors32NotOffered; }
  Error RangeVectors32(Vector32Visitor fn) const override;
};

}  // namespace brindlow::index
