// An exact index that forwards every call to the index::Index it holds: a
// test's view derives from it and overrides only the calls it changes.
#pragma once

#include <string_view>
#include <vector>

#include "index/index.h"

namespace brindlow::testing {

class ForwardingIndex : public index::VectorIndexBase {
 public:
  Error AddVector(const index::Vector& v) override { return inner.AddVector(v); }
  Error DeleteVector(std::string_view id) override { return inner.DeleteVector(id); }
  std::vector<index::Vector> ListVectors() const override { return inner.ListVectors(); }
  Error RangeVectors(absl::FunctionRef<bool(const index::Vector&)> fn) const override {
    return inner.RangeVectors(fn);
  }
  Result<index::Vector> SearchVector(std::string_view id) const override { return inner.SearchVector(id); }

  index::Index inner;
};

}  // namespace brindlow::testing
