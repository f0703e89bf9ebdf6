// The inverted-file (IVF) index: vectors partitioned into one list per
// centroid, a query compared only with the lists of its nearest centroids.
//
// Everything here is double precision and every distance is the squared
// Euclidean distance, summed over the positions in order: sum += (a[j] -
// b[j])^2. The vectorised kernel runs its lanes across stored vectors, never
// across positions, so each sum is bit-identical to the plain loop and a
// search that probes every list returns exactly the brute-force answer.
//
// Layout: each list is a flat array of IDs and a flat array of values in
// blocks of eight rows, position-major inside a block, so one load gives one
// position of eight rows; a vector leaving a list is replaced by the list's
// last entry, so both arrays stay dense. A position map records, for every ID, its list,
// its row and a dense slot number that indexes the per-search de-duplication
// marks.
//
// IVFIndex has no lock of its own for its data: callers serialise changes
// against searches (IVFANNIndex holds a reader-writer lock). Concurrent
// searches are safe; each borrows a pooled workspace.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "base/result.h"
#include "index/ann/ann_types.h"

namespace brindlow::ann {

// A vector, sample or centroid whose length differs from the first one.
inline const Error ErrIVFVectorDim = Error::New(ErrorCode::kInvalidArgument, "vector dimension mismatch");
// A query whose length differs from the index's dimension. Deliberately not
// ErrInvalidVectorDim, although the text is the same.
inline const Error ErrIVFQueryDim = Error::New(ErrorCode::kInvalidArgument, "query dimension mismatch");

using Centroids = std::vector<std::vector<double>>;

// The i-th of m evenly spaced picks from n items: ((n - 1) * i) / max(m - 1, 1).
// With m == 1 it is item 0; with m >= 2 the first and last items are picked.
int64_t EvenlySpacedPick(int64_t n, int64_t m, int64_t i);

// min(k, n) centroids copied from evenly spaced vectors.
brindlow::Result<Centroids> TrainIVFCentroids(std::span<const std::span<const double>> vectors, int k);
brindlow::Result<Centroids> TrainIVFCentroids(const std::vector<std::vector<double>>& vectors, int k);

// k-means over at most sample_limit evenly spaced samples (all vectors when
// sample_limit <= 0 or above their number): farthest-point start, then
// exactly `iterations` Lloyd passes with ties going to the lowest centroid.
// A centroid that attracts no sample keeps its place. Returns min(k, samples)
// centroids; the same input always gives the same centroids.
brindlow::Result<Centroids> TrainIVFCentroidsKMeans(std::span<const std::span<const double>> vectors, int k,
                                                    int iterations, int sample_limit);
brindlow::Result<Centroids> TrainIVFCentroidsKMeans(const std::vector<std::vector<double>>& vectors, int k,
                                                    int iterations, int sample_limit);

class IVFIndex {
 public:
  // The results of one probe search and the number of distinct IDs scored.
  struct ProbeSearch {
    std::vector<Neighbor> results;
    int64_t candidates = 0;
  };

  IVFIndex(const IVFIndex&) = delete;
  IVFIndex& operator=(const IVFIndex&) = delete;
  ~IVFIndex();

  size_t dim() const { return dim_; }
  int centroid_count() const { return static_cast<int>(centroid_count_); }
  int nprobe() const { return nprobe_; }
  // Number of distinct IDs held.
  size_t size() const { return positions_.size(); }
  // Copies of the centroids, in order.
  Centroids centroids() const;
  std::span<const double> centroid(int c) const {
    return std::span<const double>(centroids_).subspan(static_cast<size_t>(c) * dim_, dim_);
  }
  // The IDs of one list in storage order.
  std::span<const int64_t> list_ids(int list) const { return lists_[list].ids; }

  // Puts the vector into the list of its nearest centroid. An ID already in
  // that list is replaced in place; an ID in another list is moved (the old
  // list's last entry takes its slot). A wrong length: ErrIVFVectorDim, and
  // nothing changes.
  Error Add(int64_t id, std::span<const double> vector);

  // The k nearest among the nprobe nearest lists, ascending by (distance, ID).
  brindlow::Result<std::vector<Neighbor>> Search(std::span<const double> query, int k) const;

  // Probes nprobe lists (at most max_probe), then doubles the probes and
  // searches again from scratch until a pass scores at least min_candidates
  // distinct IDs and finds k results, or max_probe lists were searched.
  // min_candidates <= 0 means k; max_probe <= 0 or above the centroid count
  // means the centroid count.
  brindlow::Result<std::vector<Neighbor>> SearchAdaptive(std::span<const double> query, int k, int min_candidates,
                                                       int max_probe) const;

  // One search over max(probes, 1) nearest lists (all lists when probes is
  // above the centroid count). A wrong query length: ErrIVFQueryDim; k <= 0:
  // ErrInvalidK.
  brindlow::Result<ProbeSearch> SearchWithProbesCount(std::span<const double> query, int k, int probes) const;

  // Centroid indexes, nearest first, equal distances in index order; probes
  // <= 0 or above the centroid count means all of them. A query of another
  // length gets none.
  std::vector<int> ClosestCentroids(std::span<const double> query, int probes) const;

  // The nearest centroid; a later centroid wins only when strictly nearer.
  // A vector of another length gets 0.
  int ClosestCentroid(std::span<const double> vector) const;

  // The allocation-free forms behind the searches above, for callers that
  // keep a result buffer: dst is replaced. k is 64-bit so a caller may ask
  // for k plus its tombstones without overflow. candidates may be null.
  Error SearchInto(std::span<const double> query, int64_t k, int probes, std::vector<Neighbor>& dst,
                   int64_t* candidates) const;
  Error SearchAdaptiveInto(std::span<const double> query, int64_t k, int64_t min_candidates, int max_probe,
                           std::vector<Neighbor>& dst) const;

 private:
  friend brindlow::Result<std::unique_ptr<IVFIndex>> NewIVFIndex(const Centroids& centroids, int nprobe);

  struct Position {
    uint32_t list = 0;
    uint32_t row = 0;
    uint32_t slot = 0;  // dense, fixed for the life of the ID
  };
  struct List {
    std::vector<int64_t> ids;
    std::vector<uint32_t> slots;
    std::vector<double> values;  // ids.size() rows of dim_ values, blocked (vector/distance64.h)
  };
  struct Workspace;

  IVFIndex() = default;

  // Values for `rows` blocked rows, the last block padded.
  size_t BlockedSize(size_t rows) const;
  void StoreRow(List& list, size_t row, const double* values) const;

  std::unique_ptr<Workspace> Borrow() const;
  void Return(std::unique_ptr<Workspace> ws) const;
  // Fills ws.probes with the nearest `probes` centroid indexes (probes in
  // 1..centroid_count).
  void NearestCentroids(std::span<const double> query, size_t probes, Workspace& ws) const;

  size_t dim_ = 0;
  size_t centroid_count_ = 0;
  std::vector<double> centroids_;  // centroid_count_ rows of dim_ values
  std::vector<List> lists_;
  absl::flat_hash_map<int64_t, Position> positions_;
  int nprobe_ = 1;

  mutable std::mutex pool_mu_;
  mutable std::vector<std::unique_ptr<Workspace>> pool_;  // guarded by pool_mu_
};

// An index over private copies of the centroids with no vectors. nprobe <= 0
// becomes 1; above the centroid count it becomes the centroid count.
brindlow::Result<std::unique_ptr<IVFIndex>> NewIVFIndex(const Centroids& centroids, int nprobe);

// The squared Euclidean distance in position order; a and b have one length.
double IVFDistance(std::span<const double> a, std::span<const double> b);

}  // namespace brindlow::ann
