// IVFANNIndex: the IVF index in the ApproximateIndex role, with tombstone deletes,
// statistics, retraining and drift measurement; and the builder of the "ivf"
// backend.
//
// Deletes only tombstone an ID: its vector stays in its list and is still
// scored, and searches ask the index for k plus the tombstone count so that k
// live results survive the filter. Re-adding an ID clears its tombstone.
//
// Retrain trains and fills a fresh index without holding the lock, so
// searches keep using the old one. Adds and deletes that arrive meanwhile are
// recorded and replayed onto the fresh index under the write lock just
// before the swap, so none is lost (the loops start recording before they
// call their source, so nothing slips between the two). A failed retrain
// leaves the old index whole. One retrain runs at a time.
//
// Thread safety: a reader-writer lock. Searches, Stats and DriftScore share
// it; AddVector, DeleteVector and the swap hold it exclusively.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "base/result.h"
#include "index/ann/approximate_index.h"
#include "index/ann/ann_types.h"
#include "index/ann/ivf/ivf_index.h"
#include "index/vector.h"

namespace brindlow::ann {

// One vector handed to retraining and drift measurement.
struct IVFVector {
  int64_t id = 0;
  std::vector<double> values;
};

class IVFANNIndex final : public ApproximateIndexBase {
 public:
  // The current vectors, for the retrain loops.
  using Source = std::function<std::vector<IVFVector>()>;

  explicit IVFANNIndex(std::unique_ptr<IVFIndex> index);
  IVFANNIndex(const IVFANNIndex&) = delete;
  IVFANNIndex& operator=(const IVFANNIndex&) = delete;

  // ApproximateIndex. Batches, single-precision inserts, memory statistics,
  // the segment count and Close take the fallbacks.
  // A wrong length fails with ErrIVFVectorDim.
  Error AddVector(int64_t id, std::span<const double> values) override;
  void DeleteVector(int64_t id) override;
  // The search over nprobe lists, or with params.adaptive_probing the
  // adaptive search (IVFIndex::SearchAdaptive), for k plus the tombstone
  // count, filtered to k live results; min_candidates <= 0 means k plus the
  // tombstone count. A wrong query length fails with ErrIVFQueryDim; a
  // failed search leaves dst empty.
  Error Search(std::span<const double> query, const SearchParams& params, std::vector<Neighbor>& dst) override;
  // Nodes: distinct IDs ever added (deletes do not lower it); Deleted: the
  // tombstones, IDs never added included.
  ann::Stats Stats() const override;
  // False: distances are summed over double-precision values, not in the
  // single-precision order the service answers with, so it re-scores them.
  bool ExactDistances() const override { return false; }

  // Replaces the index by one trained on the entries' values with evenly
  // spaced picks (TrainIVFCentroids) and filled with the entries in order;
  // tombstones and every vector not among the entries are dropped, except
  // changes made while the retrain ran, which are replayed.
  Error Retrain(std::span<const IVFVector> entries, int centroid_count, int nprobe);

  // The mean squared distance from each entry to its nearest centroid.
  brindlow::Result<double> DriftScore(std::span<const IVFVector> entries) const;
  // Whether DriftScore is strictly above threshold (>= 0).
  brindlow::Result<bool> NeedsRetrain(std::span<const IVFVector> entries, double threshold) const;

  // Retrains from source() at once, then once per interval on the caller's
  // thread, until a stop is requested (ErrStopped; the sleep between two
  // retrains ends at once) or a retrain fails (that error is returned). A
  // token without a stop source could never end the loop and is refused.
  Error RunRetrainLoop(std::stop_token stop, std::chrono::nanoseconds interval, const Source& source,
                       int centroid_count, int nprobe);
  // The same schedule; each step retrains from source() only when
  // NeedsRetrain answers true for those entries.
  Error RunDriftAwareLoop(std::stop_token stop, std::chrono::nanoseconds interval, const Source& source,
                          double threshold, int centroid_count, int nprobe);

  size_t dim() const;
  int centroid_count() const;
  int nprobe() const;

 private:
  // An add or delete made while a retrain was building its fresh index.
  struct Change {
    int64_t id = 0;
    bool deleted = false;
    std::vector<double> values;  // adds only
  };

  // Change recording around a retrain; the caller holds retrain_mu_.
  void StartRecording();
  void StopRecording();
  void StopRecordingLocked();
  // Builds a fresh index from the entries, replays the recorded changes onto
  // it and swaps it in; ends the recording whatever the outcome.
  Error RebuildAndSwap(std::span<const IVFVector> entries, int centroid_count, int nprobe);

  // The unlocked bodies, shared by the public calls and the replay.
  Error AddLocked(int64_t id, std::span<const double> values);
  void DeleteLocked(int64_t id);
  // Drops tombstoned hits from the (k + tombstones) results in dst, keeping
  // at most k.
  void FilterLocked(int k, std::vector<Neighbor>& dst) const;
  template <typename Step>
  Error RunLoop(const std::stop_token& stop, std::chrono::nanoseconds interval, Step step);

  mutable std::shared_mutex mu_;
  std::unique_ptr<IVFIndex> index_;        // guarded by mu_
  absl::flat_hash_set<int64_t> deleted_;   // guarded by mu_
  absl::flat_hash_set<int64_t> known_;     // guarded by mu_
  int64_t nodes_ = 0;                      // guarded by mu_: known_.size()
  bool recording_ = false;                 // guarded by mu_: a retrain is running
  std::vector<Change> changes_;            // guarded by mu_

  std::mutex retrain_mu_;  // one retrain at a time; taken before mu_
};

// NewIVFIndex wrapped in an adapter with no tombstones.
brindlow::Result<std::unique_ptr<IVFANNIndex>> NewIVFANNIndex(const Centroids& centroids, int nprobe);

// TrainIVFCentroids over the samples, then NewIVFANNIndex.
brindlow::Result<std::unique_ptr<IVFANNIndex>> NewIVFANNIndexFromSamples(
    std::span<const std::span<const double>> samples, int centroid_count, int nprobe);

// The builder of the "ivf" backend: k-means centroids (centroid_count,
// kIVFBuildIterations Lloyd passes, at most kIVFBuildSampleLimit samples)
// trained on the vectors' values in list order, and an index with nprobe
// probes, returned EMPTY. The builder sees public IDs only, so the caller
// fills the index under the internal IDs its ID resolver assigns. No vectors:
// "ivf requires training samples".
inline constexpr int kIVFBuildIterations = 8;
inline constexpr int kIVFBuildSampleLimit = 4096;
brindlow::Result<std::unique_ptr<IVFANNIndex>> BuildIVFANNIndex(std::span<const index::Vector> vectors,
                                                                int64_t centroid_count, int64_t nprobe);

}  // namespace brindlow::ann
