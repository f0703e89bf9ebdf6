// The per-metric approximate indexes of a shard: one segmented index per
// "cosine" or "inner_product", built from the store on first use or at
// warm-up, kept in step with ingest and delete, dropped when keeping it in
// step fails, and closed with the shard. Never persisted.
//
// mu_ guards the map and the remembered failures; a build holds the core's
// write lock from the pass over the store to the storing of the index.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/service/internal/shard_core.h"
#include "core/service/internal/store_part.h"
#include "core/service/internal/write_path.h"
#include "core/service/shard.h"
#include "core/service/vector_service.h"
#include "index/ann/approximate_index.h"

namespace brindlow::core {

class MetricANNPart final : public Component {
 public:
  MetricANNPart(ShardCore& core, MetricANNFactory factory, StorePart& store, ResolverPart& resolver);
  MetricANNPart(const MetricANNPart&) = delete;
  MetricANNPart& operator=(const MetricANNPart&) = delete;

  // The metric's index, built on first use under the write lock (not for
  // callers holding it). A failed build is remembered: until the shard
  // next changes, the same error comes back without a new pass.
  Result<std::shared_ptr<ann::ApproximateIndex>> Index(const DistanceMetric& metric);
  // The metric's candidates: its index searched under the map's read lock,
  // so a drop or close waits for the query; an index replaced meanwhile is
  // looked up again, a few times.
  Error Search(const DistanceMetric& metric, std::span<const double> values, const ann::SearchParams& params,
               std::vector<ann::Neighbor>& out);
  // Builds the indexes of metrics ("l2" has the main index). Indexes built
  // before a failure stay built.
  Error Warm(const std::vector<DistanceMetric>& metrics);
  // Drops every index, to be built afresh on next use; write lock held.
  void Invalidate();
  // The indexes' figures into st.
  void Stats(ServiceStats& st) const;

  Error Apply(WriteBatch& batch, WriteRecord& rec) override;
  Error ApplyDelete(WriteRecord& rec) override;
  // As the main index: an earlier version goes back, a new ID goes.
  void Undo(const WriteRecord& rec) override;
  // A failed delete puts the vector back under the internal ID the main
  // index's AfterUndo gave it again. An index that cannot take it back is
  // built afresh on next use.
  void AfterUndo(const WriteRecord& rec) override;
  void Close(bool write_checkpoint, std::vector<Error>& errs) override;

 private:
  using Map = std::map<DistanceMetric, std::shared_ptr<ann::ApproximateIndex>, std::less<>>;

  Result<std::shared_ptr<ann::ApproximateIndex>> BuildLocked(const DistanceMetric& metric);
  // A removed vector back in every index under the internal ID the
  // resolver gives it again; false when one refuses it.
  bool PutBackRemoved(std::string_view id, const std::vector<double>& values);
  // The remembered failure of metric's build at the current generation;
  // mu_ held (either side).
  Error FailureLocked(std::string_view metric) const;
  Error AddLocked(const WriteBatch& batch);
  // Takes every index out of the map, to be closed outside the lock.
  std::vector<std::shared_ptr<ann::ApproximateIndex>> Take();

  ShardCore& core_;
  const MetricANNFactory factory_;
  StorePart& store_;
  ResolverPart& resolver_;

  mutable std::shared_mutex mu_;
  std::optional<Map> map_;  // absent until the first index is stored; guarded by mu_
  // A failed build with the write generation it saw; guarded by mu_.
  std::map<DistanceMetric, std::pair<uint64_t, Error>, std::less<>> failed_;
};

}  // namespace brindlow::core
