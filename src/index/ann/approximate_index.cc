/*
 * Gives ApproximateIndexBase's fallbacks for the optional inserts: single-precision values are
 * widened, and every batch form loops through AddVector or AddVector32 in batch order, stopping at
 * the first error.
 */
#include "index/ann/approximate_index.h"

namespace brindlow::ann {

Error ApproximateIndexBase::AddVector32(int64_t id, std::span<const float> values) {
  const std::vector<double> wide(values.begin(), values.end());
  return AddVector(id, wide);
}

Error ApproximateIndexBase::AddBatch(std::span<const BatchVector> vectors) {
  for (const BatchVector& v : vectors) {
    if (Error err = AddVector(v.id, v.values); !err.ok()) return err;
  }
  return {};
}

Error ApproximateIndexBase::AddBatch32(std::span<const BatchVector32> vectors) {
  for (const BatchVector32& v : vectors) {
    if (Error err = AddVector32(v.id, v.values); !err.ok()) return err;
  }
  return {};
}

Error ApproximateIndexBase::AddBatchLent(std::span<const LentVector32> vectors,
                                         const std::shared_ptr<RowLender>& lender, size_t* taken) {
  *taken = 0;
  for (const LentVector32& v : vectors) {
    if (Error err = AddVector32(v.id, v.row.values); !err.ok()) return err;
    // AddVector32 has already copied the values, so the loan goes back at once and only then is
    // counted in *taken; the failing entry's loan stays the caller's.
    lender->ReturnRows(std::span(&v.row.handle, 1));
    ++*taken;
  }
  return {};
}

Error ApproximateIndexBase::BuildAndPublishBatch(std::span<const BatchVector> vectors) {
  return ErrStagedPublishNotOffered;
}

}  // namespace brindlow::ann
