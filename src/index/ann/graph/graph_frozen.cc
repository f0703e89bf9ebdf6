// The frozen forms of GraphIndex: packed adjacency, the route signatures
// rebuilt with it, and 8-bit quantisation.
#include <algorithm>
#include <cmath>
#include <limits>

#include "index/ann/graph/graph_index.h"
#include "vector/batch_distance.h"

namespace brindlow::ann {

namespace {

// Coordinates a route signature reads.
constexpr size_t kRouteDims = 24;

const Error kArenaOverflow = Error::New(ErrorCode::kResourceExhausted, "quantized ANN arena exceeds address space");

}  // namespace

// Packs each node's neighbour row into one flat adjacency array with n + 1 offsets; for counts 2,
// 0 and 3 the offsets become 0, 2, 2, 5, and node i's neighbours are adjacency[offsets[i],
// offsets[i + 1]).
Error GraphIndex::CompactAdjacencyLocked() {
  // An index that is already packed or mapped has nothing to pack, so this returns success
  // unchanged.
  if (CompactInUseLocked() || MappedInUseLocked()) return {};
  const size_t n = ids_.size();
  uint64_t total = 0;
  // Element 0 of a link row is its neighbour count; the neighbour slots follow it.
  for (size_t i = 0; i < n; ++i) total += static_cast<uint32_t>(LinkRowLocked(i)[0]);
  // The offsets are 32-bit, so a total above that range cannot be indexed and is refused before
  // anything is allocated.
  if (total > std::numeric_limits<uint32_t>::max()) return ErrAdjacencyOverflow;
  std::vector<uint32_t> offsets(n + 1);
  std::vector<int32_t> adjacency(static_cast<size_t>(total));
  for (size_t i = 0; i < n; ++i) {
    const int32_t* row = LinkRowLocked(i);
    offsets[i + 1] = offsets[i] + static_cast<uint32_t>(row[0]);
    std::copy(row + 1, row + 1 + row[0], adjacency.begin() + offsets[i]);
  }
  // Swapping with empty containers releases their memory, which clear() alone would keep.
  decltype(links_)().swap(links_);
  decltype(link_dist_)().swap(link_dist_);
  decltype(link_gen_)().swap(link_gen_);
  std::vector<uint32_t>().swap(vector_gen_);
  link_stride_ = 1;
  adjacency_ = std::move(adjacency);
  adjacency_offsets_ = std::move(offsets);
  return {};
}

// Collects the sorted, distinct sign patterns of live nodes over the first min(dim, 24)
// coordinates, so each pattern fits in 32 bits.
void GraphIndex::RebuildRouteSignaturesLocked() const {
  // The flag is reset first, so an early return for an empty index still counts as settled.
  route_signatures_pending_ = false;
  route_signatures_.clear();
  const size_t n = NodeCountLocked();
  if (n == 0 || dim_ == 0) return;
  const size_t bits = std::min(static_cast<size_t>(dim_), kRouteDims);
  std::vector<float> buf(static_cast<size_t>(dim_));
  // A quantised row is decoded only as far as its signature reads: opening
  // a quantised snapshot would otherwise decode every code it maps.
  std::vector<float> span;
  if (quantized_) {
    for (size_t d = 0; d < bits; ++d) span.push_back(quant_max_[d] - quant_min_[d]);
  }
  for (size_t slot = 0; slot < n; ++slot) {
    if (IsDeletedLocked(slot)) continue;
    const float* row = buf.data();
    if (quantized_) {
      // Only the first bits coordinates are decoded, from each dimension's min and its
      // max-minus-min span.
      vector::DecodeCodes(qvectors_.data() + slot * static_cast<size_t>(dim_), quant_min_.data(), span.data(), bits, buf.data());
    } else {
      row = RowLocked(slot, buf.data());
    }
    uint32_t sig = 0;
    for (size_t d = 0; d < bits; ++d) {
      // A row of [0.5, -2, 0] sets bits 0 and 2, giving signature 5.
      if (row[d] >= 0) sig |= uint32_t{1} << d;  // NaN fails, -0 passes
    }
    route_signatures_.push_back(sig);
  }
  std::sort(route_signatures_.begin(), route_signatures_.end());
  route_signatures_.erase(std::unique(route_signatures_.begin(), route_signatures_.end()), route_signatures_.end());
}

// Packs the adjacency and rebuilds signatures under the exclusive lock; a closed index is refused.
Error GraphIndex::CompactAdjacency() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrIndexClosed;
  OwnViewedRowsLocked();
  if (Error err = CompactAdjacencyLocked(); !err.ok()) return err;
  RebuildRouteSignaturesLocked();
  return {};
}

Error GraphIndex::Quantize() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrIndexClosed;
  const size_t n = NodeCountLocked();
  // Quantising twice, or an empty index, is a no-op that succeeds.
  if (quantized_ || n == 0) return {};
  OwnViewedRowsLocked();
  OwnLentRowsLocked();
  if (Error err = CompactAdjacencyLocked(); !err.ok()) return err;
  RebuildRouteSignaturesLocked();
  if (dim_ <= 0) return ErrInvalidVectorDim;
  const size_t d = static_cast<size_t>(dim_);
  if (vectors_.size() != n * d) return ErrInvalidVectorDim;

  // Ranges from finite values only: a NaN or infinity must not poison a
  // whole dimension. A dimension with no finite value keeps [0, 0].
  std::vector<float> lo(d, 0.0f), hi(d, 0.0f);
  std::vector<uint8_t> seen(d, 0);
  for (size_t slot = 0; slot < n; ++slot) {
    const float* row = vectors_.data() + slot * d;
    for (size_t j = 0; j < d; ++j) {
      const float v = row[j];
      if (!std::isfinite(v)) continue;
      if (!seen[j]) {
        lo[j] = hi[j] = v;
        seen[j] = 1;
      } else if (v < lo[j]) {
        lo[j] = v;
      } else if (v > hi[j]) {
        hi[j] = v;
      }
    }
  }
  // n is nonzero here, so the division is safe; it keeps n * d within int64 before the code arena
  // is sized.
  if (d > static_cast<size_t>(std::numeric_limits<int64_t>::max()) / n) return kArenaOverflow;

  std::vector<uint8_t> codes(n * d, 0);
  std::vector<int64_t> ids(n);
  // One tombstone bit per slot, rounded up to whole 64-bit words: 65 slots need 2 words.
  std::vector<uint64_t> bits((n + 63) / 64, 0);
  bool sorted = true;
  for (size_t slot = 0; slot < n; ++slot) {
    const float* row = vectors_.data() + slot * d;
    uint8_t* out = codes.data() + slot * d;
    for (size_t j = 0; j < d; ++j) {
      const float span = hi[j] - lo[j];
      // A flat or empty dimension leaves every code at 0.
      if (!(span > 0)) continue;
      float t = (row[j] - lo[j]) / span;
      if (std::isnan(t)) t = 0;  // converting NaN to an integer is undefined
      if (t < 0) t = 0;
      if (t > 1) t = 1;
      // Codes are rounded to the nearest step: with lo = -1 and hi = 3, v = 1 gives t = 0.5 and
      // code 128.
      out[j] = static_cast<uint8_t>(static_cast<int>(255.0f * t + 0.5f));
    }
    ids[slot] = ids_[slot];
    if (slot < deleted_.size() && deleted_[slot]) bits[slot / 64] |= uint64_t{1} << (slot % 64);
    // ids count as sorted only if strictly increasing, so any duplicate clears the flag.
    if (slot > 0 && ids[slot] <= ids[slot - 1]) sorted = false;
  }

  quant_min_ = std::move(lo);
  quant_max_ = std::move(hi);
  qvectors_owned_ = std::move(codes);
  // qvectors_ is pointed at the owned codes, the same field a mapped snapshot would point at its
  // bytes.
  qvectors_ = qvectors_owned_;
  immutable_ids_ = std::move(ids);
  deleted_bits_ = std::move(bits);
  immutable_node_count_ = static_cast<int64_t>(n);
  std::vector<int64_t>().swap(ids_);
  RowValues().swap(vectors_);
  std::vector<uint8_t>().swap(deleted_);
  quantized_ = true;
  ids_sorted_ = sorted;
  // The id-to-slot map is released only when the ids are sorted; otherwise it is kept.
  if (sorted) {
    absl::flat_hash_map<int64_t, int32_t>().swap(id_to_slot_);
    id_map_present_ = false;
  }
  return {};
}

// Rebuilds only when marked pending, serialised by route_mu_ so two readers cannot rebuild at
// once.
void GraphIndex::SettleRouteSignaturesLocked() const {
  std::lock_guard route_lock(route_mu_);
  if (route_signatures_pending_) RebuildRouteSignaturesLocked();
}

// Returns a copy, so callers keep it after the locks drop.
std::vector<uint32_t> GraphIndex::RouteSignatureSnapshot() const {
  std::shared_lock lock(mu_);
  std::lock_guard route_lock(route_mu_);
  if (route_signatures_pending_) RebuildRouteSignaturesLocked();
  return route_signatures_;
}

}  // namespace brindlow::ann
