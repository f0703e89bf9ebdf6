/*
 * Trains IVF centroids, either by evenly spaced picks or by a farthest-point start followed by
 * Lloyd passes, and keeps an inverted-file index over them. Each added vector goes to the list of
 * its nearest centroid, together with its ID, a slot number and its values in the blocked row
 * layout the distance kernels read. positions_ maps each ID back to its list, row and slot. A
 * search ranks the centroids, scans the probed lists, skips repeated slots using epoch marks, and
 * keeps the k nearest in (distance, ID) order. Scratch buffers live in pooled Workspaces, so const
 * calls on several threads each take their own.
 */
#include "index/ann/ivf/ivf_index.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "vector/distance64.h"

namespace brindlow::ann {
namespace {

const Error ErrTrainArgs = Error::New(ErrorCode::kInvalidArgument, "vectors and positive k are required");
const Error ErrKMeansArgs = Error::New(ErrorCode::kInvalidArgument, "vectors, k and iterations are required");
const Error ErrNoDimension = Error::New(ErrorCode::kInvalidArgument, "vector dimension is required");
const Error ErrNoCentroids = Error::New(ErrorCode::kInvalidArgument, "centroids are required");
const Error ErrCentroidDim = Error::New(ErrorCode::kInvalidArgument, "centroid dimension mismatch");
const Error ErrIndexIsFull = Error::New(ErrorCode::kResourceExhausted, "IVF index is full");

// ---- Ordering -----------------------------------------------------------------

// Ascending distance, equal distances by ascending ID. A NaN distance (only
// non-finite stored values produce one) sorts after every number, so the
// order stays a strict weak ordering whatever the values.
bool NeighborBefore(const Neighbor& a, const Neighbor& b) {
  // Example: (2, id 5), (NaN, id 1) and (2, id 3) order as id 3, id 5, id 1. Two NaNs order by ID.
  const bool an = std::isnan(a.distance);
  const bool bn = std::isnan(b.distance);
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.id < b.id;
}

// Leaves the k first results of (distance, ID) order, sorted, in v.
void KeepNearest(std::vector<Neighbor>& v, int64_t k) {
  // The unsigned cast makes a negative k compare above any size, so nothing is cut; SearchInto
  // rejects k <= 0 before calling this anyway. nth_element moves the k smallest before cut in
  // linear time, so only those k are sorted: 1000 candidates with k = 10 sort just 10.
  if (static_cast<uint64_t>(k) < v.size()) {
    const auto cut = v.begin() + k;
    std::nth_element(v.begin(), cut, v.end(), NeighborBefore);
    v.resize(static_cast<size_t>(k));
  }
  std::sort(v.begin(), v.end(), NeighborBefore);
}

// ---- Training helpers -----------------------------------------------------------

std::vector<std::span<const double>> Views(const std::vector<std::vector<double>>& vectors) {
  // Each span views one inner vector without copying, so the result is valid only while vectors
  // lives and its rows are not resized.
  return std::vector<std::span<const double>>(vectors.begin(), vectors.end());
}

}  // namespace

// Returns the i-th of m indexes spread over 0..n-1, rounded down; the first index and, when m > 1,
// the last are always included. Example: n = 10, m = 4 gives 0, 3, 6, 9. With m = 1 the max guard
// gives 0 and keeps the divisor from being zero.
int64_t EvenlySpacedPick(int64_t n, int64_t m, int64_t i) { return ((n - 1) * i) / std::max<int64_t>(m - 1, 1); }

double IVFDistance(std::span<const double> a, std::span<const double> b) {
  assert(a.size() == b.size());
  // The value is squared, not rooted: it ranks the same as Euclidean distance, and DriftScore
  // averages these squared values.
  return vector::SquaredEuclideanDistance64(a, b);
}

brindlow::Result<Centroids> TrainIVFCentroids(std::span<const std::span<const double>> vectors, int k) {
  if (vectors.empty() || k <= 0) return ErrTrainArgs;
  // The first vector sets the dimension, and only the picked vectors are checked against it.
  const size_t dim = vectors[0].size();
  if (dim == 0) return ErrNoDimension;
  const int64_t n = static_cast<int64_t>(vectors.size());
  // Fewer vectors than k give one centroid per vector: k = 8 over 5 vectors picks all 5.
  const int64_t m = std::min<int64_t>(k, n);
  Centroids out;
  out.reserve(static_cast<size_t>(m));
  for (int64_t i = 0; i < m; ++i) {
    const auto v = vectors[static_cast<size_t>(EvenlySpacedPick(n, m, i))];
    if (v.size() != dim) return ErrIVFVectorDim;
    out.emplace_back(v.begin(), v.end());
  }
  return out;
}

brindlow::Result<Centroids> TrainIVFCentroids(const std::vector<std::vector<double>>& vectors, int k) {
  const auto views = Views(vectors);
  return TrainIVFCentroids(std::span<const std::span<const double>>(views), k);
}

brindlow::Result<Centroids> TrainIVFCentroidsKMeans(std::span<const std::span<const double>> vectors, int k,
                                                    int iterations, int sample_limit) {
  if (vectors.empty() || k <= 0 || iterations <= 0) return ErrKMeansArgs;
  const int64_t n = static_cast<int64_t>(vectors.size());
  // A sample_limit of zero or below, or above n, uses every vector; otherwise exactly sample_limit
  // evenly spaced vectors are used.
  const int64_t s = (sample_limit > 0 && sample_limit <= n) ? sample_limit : n;
  const size_t dim = vectors[0].size();
  if (dim == 0) return ErrNoDimension;

  // The samples, copied into one row-major block so the kernel can stream them.
  std::vector<double> samples(static_cast<size_t>(s) * dim);
  for (int64_t i = 0; i < s; ++i) {
    const auto v = vectors[static_cast<size_t>(EvenlySpacedPick(n, s, i))];
    if (v.size() != dim) return ErrIVFVectorDim;
    std::copy(v.begin(), v.end(), samples.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * dim));
  }
  const size_t ns = static_cast<size_t>(s);
  // There cannot be more centroids than samples, so c is capped at s.
  const size_t c = static_cast<size_t>(std::min<int64_t>(k, s));
  auto sample = [&](size_t i) { return samples.data() + i * dim; };

  // Farthest-point start.
  std::vector<double> centroids(c * dim);
  // The first centroid is sample 0. From here on, nearest[i] tracks each sample's squared distance
  // to its closest chosen centroid.
  std::copy(sample(0), sample(0) + dim, centroids.begin());
  std::vector<double> nearest(ns);
  // dist serves two shapes: one centroid against all ns samples here, and one sample against all c
  // centroids in the Lloyd passes, hence the larger of the two sizes.
  std::vector<double> dist(std::max(ns, c));
  vector::SquaredEuclideanRows64(centroids.data(), samples.data(), ns, dim, nearest.data());
  for (size_t next = 1; next < c; ++next) {
    // Each new centroid is the sample farthest from all chosen ones. The strict > keeps the
    // earliest on ties, and a NaN never wins. When every sample already sits on a centroid, all
    // nearest values are zero and sample 0 is picked again.
    size_t pick = 0;
    double far = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < ns; ++i) {
      if (nearest[i] > far) {
        far = nearest[i];
        pick = i;
      }
    }
    double* centroid = centroids.data() + next * dim;
    std::copy(sample(pick), sample(pick) + dim, centroid);
    vector::SquaredEuclideanRows64(centroid, samples.data(), ns, dim, dist.data());
    for (size_t i = 0; i < ns; ++i) {
      // Taking the running minimum keeps nearest current after each pick, so each pick costs one
      // pass over the samples rather than one per chosen centroid.
      if (dist[i] < nearest[i]) nearest[i] = dist[i];
    }
  }

  // Lloyd passes; the sums take the samples in order.
  std::vector<double> sums(c * dim);
  std::vector<int64_t> counts(c);
  // Runs a fixed number of passes, with no convergence test.
  for (int it = 0; it < iterations; ++it) {
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    for (size_t i = 0; i < ns; ++i) {
      vector::SquaredEuclideanRows64(sample(i), centroids.data(), c, dim, dist.data());
      size_t best = 0;  // in range even when every distance is NaN
      double best_dist = std::numeric_limits<double>::infinity();
      for (size_t j = 0; j < c; ++j) {
        // The strict < sends a sample equidistant from two centroids to the lower index.
        if (dist[j] < best_dist) {
          best_dist = dist[j];
          best = j;
        }
      }
      double* sum = sums.data() + best * dim;
      const double* v = sample(i);
      for (size_t j = 0; j < dim; ++j) sum[j] += v[j];
      ++counts[best];
    }
    for (size_t j = 0; j < c; ++j) {
      // A centroid that drew no samples keeps its previous position instead of dividing by zero.
      if (counts[j] == 0) continue;
      const double count = static_cast<double>(counts[j]);
      for (size_t d = 0; d < dim; ++d) centroids[j * dim + d] = sums[j * dim + d] / count;
    }
  }

  Centroids out(c);
  for (size_t j = 0; j < c; ++j) out[j].assign(centroids.begin() + j * dim, centroids.begin() + (j + 1) * dim);
  return out;
}

brindlow::Result<Centroids> TrainIVFCentroidsKMeans(const std::vector<std::vector<double>>& vectors, int k,
                                                    int iterations, int sample_limit) {
  const auto views = Views(vectors);
  return TrainIVFCentroidsKMeans(std::span<const std::span<const double>>(views), k, iterations, sample_limit);
}

// ---- IVFIndex -----------------------------------------------------------------------

// The scratch of one search, reused across searches: no allocation per
// candidate once warm.
struct IVFIndex::Workspace {
  std::vector<double> centroid_dist;
  std::vector<std::pair<int, double>> probes;  // (centroid, distance), nearest first
  std::vector<double> dist;                    // distances of one list's rows
  std::vector<uint32_t> marks;                 // slot -> epoch of the search that scored it
  uint32_t epoch = 0;

  // Starts a new de-duplication round over `slots` slots.
  void NextEpoch(size_t slots) {
    // marks is indexed by slot, and growing it fills new entries with 0, which no current epoch
    // equals. When the epoch wraps, every mark is reset and counting restarts at 1, so a stale
    // mark cannot hide a row.
    if (marks.size() < slots) marks.resize(slots, 0);
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
  }
};

IVFIndex::~IVFIndex() = default;

brindlow::Result<std::unique_ptr<IVFIndex>> NewIVFIndex(const Centroids& centroids, int nprobe) {
  // The first centroid fixes the dimension, which must be positive, and every other centroid must
  // match it.
  if (centroids.empty() || centroids[0].empty()) return ErrNoCentroids;
  const size_t dim = centroids[0].size();
  for (const auto& c : centroids) {
    if (c.size() != dim) return ErrCentroidDim;
  }
  // Centroid numbers are held in 32-bit fields; Add casts the target to uint32_t.
  if (centroids.size() > std::numeric_limits<uint32_t>::max()) return ErrIndexIsFull;
  std::unique_ptr<IVFIndex> idx(new IVFIndex());
  idx->dim_ = dim;
  idx->centroid_count_ = centroids.size();
  idx->centroids_.reserve(centroids.size() * dim);
  for (const auto& c : centroids) idx->centroids_.insert(idx->centroids_.end(), c.begin(), c.end());
  const int count = static_cast<int>(std::min<size_t>(centroids.size(), std::numeric_limits<int>::max()));
  // nprobe <= 0 becomes 1, and anything above the centroid count is capped: 10 probes over 4
  // centroids become 4.
  idx->nprobe_ = nprobe <= 0 ? 1 : std::min(nprobe, count);
  // Creates one list per centroid, indexed by centroid number.
  idx->lists_.resize(centroids.size());
  return idx;
}

Centroids IVFIndex::centroids() const {
  Centroids out(centroid_count_);
  for (size_t c = 0; c < centroid_count_; ++c) {
    out[c].assign(centroids_.begin() + c * dim_, centroids_.begin() + (c + 1) * dim_);
  }
  return out;
}

// The lock covers only the pop, and a new Workspace is allocated outside it. The pool grows to the
// peak number of concurrent calls and never shrinks.
std::unique_ptr<IVFIndex::Workspace> IVFIndex::Borrow() const {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!pool_.empty()) {
      auto ws = std::move(pool_.back());
      pool_.pop_back();
      return ws;
    }
  }
  return std::make_unique<Workspace>();
}

// Returned workspaces keep their grown buffers, which is what makes warm searches allocation-free.
void IVFIndex::Return(std::unique_ptr<Workspace> ws) const {
  std::lock_guard<std::mutex> lock(pool_mu_);
  pool_.push_back(std::move(ws));
}

int IVFIndex::ClosestCentroid(std::span<const double> vector) const {
  // A wrong-length vector answers centroid 0, not an error, so callers check the length first, as
  // Add and DriftScore do. Only a strictly smaller distance replaces best, so ties and NaNs keep
  // the lower index.
  if (vector.size() != dim_) return 0;
  auto ws = Borrow();
  ws->centroid_dist.resize(centroid_count_);
  vector::SquaredEuclideanRows64(vector.data(), centroids_.data(), centroid_count_, dim_, ws->centroid_dist.data());
  size_t best = 0;
  double best_dist = ws->centroid_dist[0];
  for (size_t c = 1; c < centroid_count_; ++c) {
    if (ws->centroid_dist[c] < best_dist) {
      best_dist = ws->centroid_dist[c];
      best = c;
    }
  }
  Return(std::move(ws));
  return static_cast<int>(best);
}

void IVFIndex::NearestCentroids(std::span<const double> query, size_t probes, Workspace& ws) const {
  ws.centroid_dist.resize(centroid_count_);
  vector::SquaredEuclideanRows64(query.data(), centroids_.data(), centroid_count_, dim_, ws.centroid_dist.data());
  // Insertion into a list of at most `probes` entries; an equal distance goes
  // after the entries already there, so earlier centroids stay first.
  auto& list = ws.probes;
  list.clear();
  for (size_t c = 0; c < centroid_count_; ++c) {
    const double d = ws.centroid_dist[c];
    size_t at = 0;
    while (at < list.size() && !(list[at].second > d)) ++at;
    // When the list is full, a distance past every kept entry cannot make the cut and is skipped.
    // Example: probes = 2 and distances 5, 3, 3 give [c0], then [c1, c0], then c2 lands after c1
    // and c0 is popped, leaving [c1, c2]. A NaN always goes last.
    if (at == list.size() && list.size() == probes) continue;
    list.insert(list.begin() + static_cast<ptrdiff_t>(at), {static_cast<int>(c), d});
    if (list.size() > probes) list.pop_back();
  }
}

std::vector<int> IVFIndex::ClosestCentroids(std::span<const double> query, int probes) const {
  if (query.size() != dim_) return {};
  // Here probes <= 0 means every centroid; in SearchInto it means one list.
  const size_t p = (probes <= 0 || static_cast<size_t>(probes) > centroid_count_) ? centroid_count_
                                                                                   : static_cast<size_t>(probes);
  auto ws = Borrow();
  NearestCentroids(query, p, *ws);
  std::vector<int> out;
  out.reserve(ws->probes.size());
  for (const auto& [c, d] : ws->probes) out.push_back(c);
  Return(std::move(ws));
  return out;
}

size_t IVFIndex::BlockedSize(size_t rows) const {
  // Rounds rows up to whole blocks of kRowBlock64 rows, times dim, so a list's values always hold
  // complete blocks. The kernel is passed only the real row count.
  return (rows + vector::kRowBlock64 - 1) / vector::kRowBlock64 * vector::kRowBlock64 * dim_;
}

void IVFIndex::StoreRow(List& list, size_t row, const double* values) const {
  // Precondition: list.values already holds at least BlockedSize(row + 1) entries, because
  // BlockedIndex64 places each (row, column) inside that blocked layout.
  for (size_t j = 0; j < dim_; ++j) list.values[vector::BlockedIndex64(row, j, dim_)] = values[j];
}

Error IVFIndex::Add(int64_t id, std::span<const double> vector) {
  if (vector.size() != dim_) return ErrIVFVectorDim;
  const uint32_t target = static_cast<uint32_t>(ClosestCentroid(vector));
  auto it = positions_.find(id);
  const bool fresh = it == positions_.end();
  // The capacity test applies only when a row will be appended to target; replacing in place adds
  // no row.
  if ((fresh || it->second.list != target) && lists_[target].ids.size() >= std::numeric_limits<uint32_t>::max()) {
    return ErrIndexIsFull;  // rows and slots are 32-bit
  }
  if (fresh) {
    if (positions_.size() >= std::numeric_limits<uint32_t>::max()) return ErrIndexIsFull;
    // A new ID takes slot positions_.size(), so slots run 0..n-1 with no gaps, and a moved ID
    // keeps its slot. The search's marks vector relies on this. The list and row are set below.
    it = positions_.emplace(id, Position{0, 0, static_cast<uint32_t>(positions_.size())}).first;
  } else if (it->second.list == target) {
    // Replaced in place: the ID keeps its row and this call is done.
    StoreRow(lists_[target], it->second.row, vector.data());
    return Error();
  } else {
    // Moved: the old list's last entry fills the hole.
    List& old = lists_[it->second.list];
    const size_t row = it->second.row;
    const size_t last = old.ids.size() - 1;
    // Swap-remove: the last row is copied into the hole and its ID's row is updated, so every
    // positions_ entry still names the row holding its ID. Example: removing row 1 of ids [a, b,
    // c] leaves [a, c] with c at row 1.
    if (row != last) {
      old.ids[row] = old.ids[last];
      old.slots[row] = old.slots[last];
      for (size_t j = 0; j < dim_; ++j) {
        old.values[vector::BlockedIndex64(row, j, dim_)] = old.values[vector::BlockedIndex64(last, j, dim_)];
      }
      positions_.find(old.ids[row])->second.row = static_cast<uint32_t>(row);
    }
    old.ids.pop_back();
    old.slots.pop_back();
    // The values shrink to whole blocks for the remaining rows, leaving less than one block of
    // padding.
    old.values.resize(BlockedSize(last));
  }
  List& list = lists_[target];
  it->second.list = target;
  // The new row goes at the current end of the list, and values grows to whole blocks before the
  // row is written.
  it->second.row = static_cast<uint32_t>(list.ids.size());
  list.ids.push_back(id);
  list.slots.push_back(it->second.slot);
  list.values.resize(BlockedSize(list.ids.size()));
  StoreRow(list, list.ids.size() - 1, vector.data());
  return Error();
}

Error IVFIndex::SearchInto(std::span<const double> query, int64_t k, int probes, std::vector<Neighbor>& dst,
                           int64_t* candidates) const {
  if (query.size() != dim_) return ErrIVFQueryDim;
  if (k <= 0) return ErrInvalidK;
  const size_t all =
      (probes <= 0 || static_cast<size_t>(probes) > centroid_count_) ? centroid_count_ : static_cast<size_t>(probes);
  // probes <= 0 searches one list and probes above the centroid count searches them all. Example:
  // 3 probes over 8 centroids scan the 3 nearest lists.
  const size_t searched = std::min(all, probes <= 0 ? size_t{1} : static_cast<size_t>(probes));

  auto ws = Borrow();
  NearestCentroids(query, searched, *ws);
  // Sized by positions_.size() because every slot is below it.
  ws->NextEpoch(positions_.size());
  const uint32_t epoch = ws->epoch;
  dst.clear();
  for (const auto& [c, unused] : ws->probes) {
    const List& list = lists_[static_cast<size_t>(c)];
    const size_t n = list.ids.size();
    if (n == 0) continue;
    // dist only grows, up to the largest list this workspace has scanned.
    if (ws->dist.size() < n) ws->dist.resize(n);
    vector::SquaredEuclideanBlocks64(query.data(), list.values.data(), n, dim_, ws->dist.data());
    for (size_t r = 0; r < n; ++r) {
      uint32_t& mark = ws->marks[list.slots[r]];
      // A slot already marked in this round is skipped, so each ID yields at most one neighbor.
      if (mark == epoch) continue;
      mark = epoch;
      dst.push_back(Neighbor{list.ids[r], ws->dist[r]});
    }
  }
  Return(std::move(ws));
  // candidates counts every distinct row scored, before the trim to k; the adaptive search
  // compares it with min_candidates.
  if (candidates != nullptr) *candidates = static_cast<int64_t>(dst.size());
  KeepNearest(dst, k);
  return Error();
}

Error IVFIndex::SearchAdaptiveInto(std::span<const double> query, int64_t k, int64_t min_candidates, int max_probe,
                                   std::vector<Neighbor>& dst) const {
  const int count = centroid_count();
  // min_candidates <= 0 means k, and max_probe <= 0 or above the centroid count means every
  // centroid.
  if (min_candidates <= 0) min_candidates = k;
  if (max_probe <= 0 || max_probe > count) max_probe = count;
  int probes = std::min(nprobe_, max_probe);
  for (;;) {
    int64_t candidates = 0;
    if (Error err = SearchInto(query, k, probes, dst, &candidates); !err.ok()) return err;
    if (probes >= max_probe) return Error();
    // Stops only when both hold: enough rows were scored and k results were found. Each round
    // reruns SearchInto from scratch, which clears dst.
    if (candidates >= min_candidates && static_cast<int64_t>(dst.size()) >= k) return Error();
    // Doubling is capped at max_probe, which is always reached, so the loop ends. Example: nprobe
    // 3 and max_probe 20 go 3, 6, 12, 20, since 12 is above 10 and jumps straight to 20.
    probes = probes > max_probe / 2 ? max_probe : probes * 2;
  }
}

brindlow::Result<IVFIndex::ProbeSearch> IVFIndex::SearchWithProbesCount(std::span<const double> query, int k,
                                                                       int probes) const {
  ProbeSearch out;
  // Returns the results together with the rows scored before the trim, for measuring what a probe
  // count covers.
  if (Error err = SearchInto(query, k, probes, out.results, &out.candidates); !err.ok()) return err;
  return out;
}

brindlow::Result<std::vector<Neighbor>> IVFIndex::Search(std::span<const double> query, int k) const {
  std::vector<Neighbor> out;
  if (Error err = SearchInto(query, k, nprobe_, out, nullptr); !err.ok()) return err;
  return out;
}

brindlow::Result<std::vector<Neighbor>> IVFIndex::SearchAdaptive(std::span<const double> query, int k,
                                                               int min_candidates, int max_probe) const {
  std::vector<Neighbor> out;
  if (Error err = SearchAdaptiveInto(query, k, min_candidates, max_probe, out); !err.ok()) return err;
  return out;
}

}  // namespace brindlow::ann
