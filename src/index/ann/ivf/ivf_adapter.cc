/*
 * Wraps an IVFIndex with a tombstone set and an ID census, all guarded by mu_. Public calls take
 * mu_ (shared for reads, exclusive for writes) and hand off to the *Locked bodies. The retrain
 * replay also calls those bodies on a fresh adapter that no other thread can reach yet. Every
 * retrain path takes retrain_mu_, turns recording on, then calls RebuildAndSwap, which always
 * turns recording off again. The factory functions at the end train centroids and return an
 * adapter with an empty index.
 */
#include "index/ann/ivf/ivf_adapter.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <limits>

namespace brindlow::ann {
namespace {

const Error ErrDriftArgs = Error::New(ErrorCode::kInvalidArgument, "index and entries are required");
const Error ErrEntryDim = Error::New(ErrorCode::kInvalidArgument, "entry dimension mismatch");
const Error ErrNegativeThreshold = Error::New(ErrorCode::kInvalidArgument, "threshold must be non-negative");
const Error ErrLoopArgs = Error::New(ErrorCode::kInvalidArgument, "context and source are required");
const Error ErrRetrainInterval = Error::New(ErrorCode::kInvalidArgument, "retrain interval must be positive");
const Error ErrDriftLoopArgs = Error::New(ErrorCode::kInvalidArgument, "positive interval and non-negative threshold are required");
const Error ErrNoSamples = Error::New(ErrorCode::kInvalidArgument, "ivf requires training samples");

// Saturates instead of truncating: 5'000'000'000 becomes INT_MAX and anything below INT_MIN
// becomes INT_MIN, so an oversized count cannot wrap to a small or negative one.
int ClampToInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// Precondition: index is non-null. The assert checks this only in builds with assertions, and
// every method dereferences index_ without a check.
IVFANNIndex::IVFANNIndex(std::unique_ptr<IVFIndex> index) : index_(std::move(index)) { assert(index_ != nullptr); }

size_t IVFANNIndex::dim() const {
  std::shared_lock lock(mu_);
  return index_->dim();
}

int IVFANNIndex::centroid_count() const {
  std::shared_lock lock(mu_);
  return index_->centroid_count();
}

int IVFANNIndex::nprobe() const {
  std::shared_lock lock(mu_);
  return index_->nprobe();
}

// The caller holds mu_ exclusively or owns the adapter outright, as in the replay. The tombstone
// is cleared and the ID counted only after the index accepts the vector, so a failed add leaves
// both as they were. known_.insert reports whether the ID is new, so a re-add is never counted
// twice.
Error IVFANNIndex::AddLocked(int64_t id, std::span<const double> values) {
  if (Error err = index_->Add(id, values); !err.ok()) return err;
  deleted_.erase(id);
  if (known_.insert(id).second) ++nodes_;
  return Error();
}

void IVFANNIndex::DeleteLocked(int64_t id) { deleted_.insert(id); }

Error IVFANNIndex::AddVector(int64_t id, std::span<const double> values) {
  std::unique_lock lock(mu_);
  if (Error err = AddLocked(id, values); !err.ok()) return err;
  // A change is recorded only after it succeeded, with its values copied, because the caller's
  // span need not live until the replay. A failed add is never replayed.
  if (recording_) changes_.push_back(Change{id, false, std::vector<double>(values.begin(), values.end())});
  return Error();
}

void IVFANNIndex::DeleteVector(int64_t id) {
  std::unique_lock lock(mu_);
  DeleteLocked(id);
  if (recording_) changes_.push_back(Change{id, true, {}});
}

// Results arrive nearest first, so one forward pass that keeps the first k live ones preserves the
// order. Example: k = 2 and ids [7, 3, 9, 4] with 3 tombstoned compacts to [7, 9]. With no
// tombstones the index was asked for exactly k, so only the trim is left.
void IVFANNIndex::FilterLocked(int k, std::vector<Neighbor>& dst) const {
  if (deleted_.empty()) {
    if (dst.size() > static_cast<size_t>(k)) dst.resize(static_cast<size_t>(k));
    return;
  }
  size_t kept = 0;
  for (size_t i = 0; i < dst.size() && kept < static_cast<size_t>(k); ++i) {
    if (deleted_.contains(dst[i].id)) continue;
    dst[kept++] = dst[i];
  }
  dst.resize(kept);
}

Error IVFANNIndex::Search(std::span<const double> query, const SearchParams& params, std::vector<Neighbor>& dst) {
  const int k = params.k;
  // The shared lock is held through both the search and the filter, so the tombstones that size
  // the request and filter it belong to the index being searched.
  std::shared_lock lock(mu_);
  // Summed in 64 bits so that k plus many tombstones cannot overflow int. A k of zero or below is
  // passed through unchanged, so the index itself rejects it.
  const int64_t want = static_cast<int64_t>(k) + static_cast<int64_t>(deleted_.size());
  Error err = params.adaptive_probing
                  ? index_->SearchAdaptiveInto(query, k <= 0 ? k : want, params.min_candidates, params.max_probe, dst)
                  : index_->SearchInto(query, k <= 0 ? k : want, index_->nprobe(), dst, nullptr);
  if (!err.ok()) {
    dst.clear();
    return err;
  }
  FilterLocked(k, dst);
  return Error();
}

ann::Stats IVFANNIndex::Stats() const {
  std::shared_lock lock(mu_);
  ann::Stats s;
  s.nodes = nodes_;
  s.deleted = static_cast<int64_t>(deleted_.size());
  return s;
}

void IVFANNIndex::StartRecording() {
  std::unique_lock lock(mu_);
  recording_ = true;
  changes_.clear();
}

void IVFANNIndex::StopRecording() {
  std::unique_lock lock(mu_);
  StopRecordingLocked();
}

void IVFANNIndex::StopRecordingLocked() {
  recording_ = false;
  changes_.clear();
  // shrink_to_fit frees the copied vectors of a long retrain. The Locked form serves the
  // replay-failure path, which already holds mu_.
  changes_.shrink_to_fit();
}

Error IVFANNIndex::RebuildAndSwap(std::span<const IVFVector> entries, int centroid_count, int nprobe) {
  // The samples only view the entries' values, so the entries must stay alive and unchanged until
  // training returns.
  std::vector<std::span<const double>> samples;
  samples.reserve(entries.size());
  for (const auto& e : entries) samples.emplace_back(e.values);
  auto fresh = NewIVFANNIndexFromSamples(samples, centroid_count, nprobe);
  if (!fresh.ok()) {
    StopRecording();
    return fresh.error();
  }
  // The fresh index is private to this call until the swap: no lock of its own.
  IVFANNIndex& next = **fresh;
  // Entries are added in order, so a repeated ID ends with its last values. A failure here returns
  // before mu_ is taken, and the live index is never touched.
  for (const auto& e : entries) {
    if (Error err = next.AddLocked(e.id, e.values); !err.ok()) {
      StopRecording();
      return err;
    }
  }

  // The lock is held exclusively from here to the swap, so no add or delete can land between
  // replay and swap. Replay keeps arrival order: an add then a delete of one ID ends tombstoned,
  // and a delete then an add ends live.
  std::unique_lock lock(mu_);
  for (const Change& c : changes_) {
    if (c.deleted) {
      next.DeleteLocked(c.id);
    } else if (Error err = next.AddLocked(c.id, c.values); !err.ok()) {
      // Only a vector the fresh centroids cannot take (entries of another
      // dimension) gets here; the old index holds everything, so it stays.
      StopRecordingLocked();
      return err;
    }
  }
  // Only the fields move across; this adapter keeps its own mutexes. The hollow next is destroyed
  // with fresh on return. nodes_ becomes the fresh count (distinct IDs among the entries and the
  // replayed adds), so Stats can drop after a retrain.
  index_ = std::move(next.index_);
  deleted_ = std::move(next.deleted_);
  known_ = std::move(next.known_);
  nodes_ = next.nodes_;
  StopRecordingLocked();
  return Error();
}

// Holding retrain_mu_ for the whole rebuild makes a second retrain or a loop step wait. Two
// retrains therefore never share one change list.
Error IVFANNIndex::Retrain(std::span<const IVFVector> entries, int centroid_count, int nprobe) {
  std::lock_guard retrain_lock(retrain_mu_);
  StartRecording();
  return RebuildAndSwap(entries, centroid_count, nprobe);
}

brindlow::Result<double> IVFANNIndex::DriftScore(std::span<const IVFVector> entries) const {
  std::shared_lock lock(mu_);
  // An empty span is refused before any work, since the mean below would divide by zero.
  if (entries.empty()) return ErrDriftArgs;
  double sum = 0;
  for (const auto& e : entries) {
    // The length is checked before ClosestCentroid, which answers centroid 0 for a wrong-length
    // vector. Example: entries at squared distances 1 and 3 from their nearest centroids score 2.
    if (e.values.size() != index_->dim()) return ErrEntryDim;
    sum += IVFDistance(e.values, index_->centroid(index_->ClosestCentroid(e.values)));
  }
  return sum / static_cast<double>(entries.size());
}

brindlow::Result<bool> IVFANNIndex::NeedsRetrain(std::span<const IVFVector> entries, double threshold) const {
  // The threshold is checked first, so a negative one fails even when the entries are bad.
  // DriftScore takes the shared lock itself.
  if (threshold < 0) return ErrNegativeThreshold;
  auto score = DriftScore(entries);
  if (!score.ok()) return score.error();
  return *score > threshold;
}

template <typename Step>
Error IVFANNIndex::RunLoop(const std::stop_token& stop, std::chrono::nanoseconds interval, Step step) {
  if (stop.stop_requested()) return ErrStopped;
  if (Error err = step(); !err.ok()) return err;
  using Clock = std::chrono::steady_clock;
  // The schedule is anchored at the end of the first step, not its start.
  auto next = Clock::now() + interval;
  // Only the stop request wakes the sleeps early; nothing else notifies.
  std::mutex sleep_mu;
  std::condition_variable_any sleep_cv;
  for (;;) {
    {
      std::unique_lock lock(sleep_mu);
      // The stop is checked again: this library's wait may answer false
      // when the request lands between its own checks.
      if (sleep_cv.wait_until(lock, stop, next, [&] { return stop.stop_requested(); }) || stop.stop_requested()) {
        return ErrStopped;
      }
    }
    if (Error err = step(); !err.ok()) return err;
    // A tick missed while a step ran is dropped, not made up in a burst.
    const auto now = Clock::now();
    next += interval;
    // Example: interval 10 s, next at 10 s, a step ends at 35 s. next becomes 20, then (35 - 20) /
    // 10 + 1 = 2 more intervals put it at 40, the first tick still ahead. A step ending exactly on
    // a tick also moves on one interval.
    if (next <= now) next += ((now - next) / interval + 1) * interval;
  }
}

Error IVFANNIndex::RunRetrainLoop(std::stop_token stop, std::chrono::nanoseconds interval, const Source& source,
                                  int centroid_count, int nprobe) {
  // A default-constructed token has no stop source, so no request could ever end the loop. Calling
  // an empty std::function would throw.
  if (!stop.stop_possible() || !source) return ErrLoopArgs;
  if (interval <= std::chrono::nanoseconds::zero()) return ErrRetrainInterval;
  return RunLoop(stop, interval, [&] {
    // Recording starts before the entries are taken, so a change made while
    // source() runs is replayed rather than lost.
    std::lock_guard retrain_lock(retrain_mu_);
    StartRecording();
    const std::vector<IVFVector> entries = source();
    return RebuildAndSwap(entries, centroid_count, nprobe);
  });
}

Error IVFANNIndex::RunDriftAwareLoop(std::stop_token stop, std::chrono::nanoseconds interval, const Source& source,
                                     double threshold, int centroid_count, int nprobe) {
  if (!stop.stop_possible() || !source) return ErrLoopArgs;
  if (interval <= std::chrono::nanoseconds::zero() || threshold < 0) return ErrDriftLoopArgs;
  return RunLoop(stop, interval, [&]() -> Error {
    std::lock_guard retrain_lock(retrain_mu_);
    StartRecording();
    const std::vector<IVFVector> entries = source();
    auto needed = NeedsRetrain(entries, threshold);
    // A step that finds no retrain needed ends the recording it started and counts as success, so
    // the loop sleeps and measures again. A measurement error, such as empty or wrong-length
    // entries, ends the loop with that error.
    if (!needed.ok() || !*needed) {
      StopRecording();
      return needed.ok() ? Error() : needed.error();
    }
    return RebuildAndSwap(entries, centroid_count, nprobe);
  });
}

brindlow::Result<std::unique_ptr<IVFANNIndex>> NewIVFANNIndex(const Centroids& centroids, int nprobe) {
  auto index = NewIVFIndex(centroids, nprobe);
  if (!index.ok()) return index.error();
  return std::make_unique<IVFANNIndex>(std::move(*index));
}

brindlow::Result<std::unique_ptr<IVFANNIndex>> NewIVFANNIndexFromSamples(
    std::span<const std::span<const double>> samples, int centroid_count, int nprobe) {
  auto centroids = TrainIVFCentroids(samples, centroid_count);
  if (!centroids.ok()) return centroids.error();
  return NewIVFANNIndex(*centroids, nprobe);
}

brindlow::Result<std::unique_ptr<IVFANNIndex>> BuildIVFANNIndex(std::span<const index::Vector> vectors,
                                                                int64_t centroid_count, int64_t nprobe) {
  // Checked here so the caller gets this message rather than the k-means argument error.
  if (vectors.empty()) return ErrNoSamples;
  std::vector<std::span<const double>> samples;
  samples.reserve(vectors.size());
  for (const auto& v : vectors) samples.emplace_back(v.values);
  // centroid_count above INT_MAX asks for INT_MAX centroids, which training caps at the sample
  // count. nprobe is narrowed the same way, and NewIVFIndex caps it at the centroid count and
  // raises zero or below to 1.
  auto centroids =
      TrainIVFCentroidsKMeans(samples, ClampToInt(centroid_count), kIVFBuildIterations, kIVFBuildSampleLimit);
  if (!centroids.ok()) return centroids.error();
  return NewIVFANNIndex(*centroids, ClampToInt(nprobe));
}

}  // namespace brindlow::ann
