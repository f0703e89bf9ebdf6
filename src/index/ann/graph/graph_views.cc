// The live-vector views of GraphIndex that the segmented index's exports, and
// its duplicate checks, rely on.
#include <algorithm>

#include "index/ann/graph/graph_index.h"

namespace brindlow::ann {

namespace {
const Error kLiveVisitorRequired = Error::New(ErrorCode::kInvalidArgument, "live vector visitor is required");
const Error kSlotNotHeld = Error::New(ErrorCode::kFailedPrecondition, "vector slot is not in the index");
}

// Each copy comes from NodeVectorLocked, so a quantised index exports decoded values, not its
// codes.
std::vector<BatchVector32> GraphIndex::ExportLiveVectors32() const {
  std::shared_lock lock(mu_);
  std::vector<BatchVector32> out;
  const size_t n = NodeCountLocked();
  // The reserve is the node count less the tombstones, clamped at zero so that a deleted count
  // above n cannot wrap the unsigned size.
  out.reserve(static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(n) - deleted_count_)));
  for (size_t slot = 0; slot < n; ++slot) {
    if (IsDeletedLocked(slot)) continue;
    out.push_back(BatchVector32{NodeIDLocked(slot), NodeVectorLocked(slot)});
  }
  return out;
}

Error GraphIndex::VisitLiveVectors32(const LiveVectorVisitor& visit) const {
  if (!visit) return kLiveVisitorRequired;
  std::shared_lock lock(mu_);
  const size_t n = NodeCountLocked();
  const size_t d = static_cast<size_t>(dim_);
  // Only a quantised index needs a buffer: RowLocked decodes codes into it, while a float index
  // hands back a pointer to the stored row and ignores the empty buffer.
  std::vector<float> buf(quantized_ ? d : 0);
  for (size_t slot = 0; slot < n; ++slot) {
    if (IsDeletedLocked(slot)) continue;
    const float* row = RowLocked(slot, buf.data());
    // The visitor runs while the shared lock is held, so it must not change this index.
    if (Error err = visit(NodeIDLocked(slot), std::span<const float>(row, d)); !err.ok()) return err;
  }
  return {};
}

std::vector<int32_t> GraphIndex::LiveSlots() const {
  std::shared_lock lock(mu_);
  const size_t n = NodeCountLocked();
  std::vector<int32_t> slots;
  slots.reserve(static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(n) - deleted_count_)));
  for (size_t slot = 0; slot < n; ++slot) {
    if (!IsDeletedLocked(slot)) slots.push_back(static_cast<int32_t>(slot));
  }
  return slots;
}

Error GraphIndex::VisitVectors32AtSlots(std::span<const int32_t> slots, const LiveVectorVisitor& visit) const {
  if (!visit) return kLiveVisitorRequired;
  std::shared_lock lock(mu_);
  // Only this walk reports a closed index as an error; the other views walk no nodes there and so
  // return nothing.
  if (closed_) return ErrIndexClosed;
  const size_t n = NodeCountLocked();
  const size_t d = static_cast<size_t>(dim_);
  std::vector<float> buf(quantized_ ? d : 0);
  for (const int32_t slot : slots) {
    // The bound is the node count now, not when the slots were pinned; tombstones are deliberately
    // not checked.
    if (slot < 0 || static_cast<size_t>(slot) >= n) return kSlotNotHeld;
    const float* row = RowLocked(static_cast<size_t>(slot), buf.data());
    if (Error err = visit(NodeIDLocked(static_cast<size_t>(slot)), std::span<const float>(row, d)); !err.ok()) {
      return err;
    }
  }
  return {};
}

std::optional<std::pair<int64_t, int64_t>> GraphIndex::LiveIDRange() const {
  std::shared_lock lock(mu_);
  // The range a snapshot reader found is returned as it stands, without reading any IDs.
  if (read_live_range_known_) return read_live_range_;
  std::optional<std::pair<int64_t, int64_t>> range;
  const size_t n = NodeCountLocked();
  // Example: sorted IDs [3, 5, 8, 9] with slots 0 and 3 tombstoned stop lo at 1 and hi at 3,
  // giving (5, 8).
  if (!id_map_present_ && ids_sorted_) {
    // Ascending IDs: the first and last live slots bound the range, and the
    // IDs between them (mapped pages, perhaps) stay untouched.
    size_t lo = 0, hi = n;
    while (lo < hi && IsDeletedLocked(lo)) ++lo;
    while (hi > lo && IsDeletedLocked(hi - 1)) --hi;
    if (lo < hi) range.emplace(NodeIDLocked(lo), NodeIDLocked(hi - 1));
    return range;
  }
  // Without that ordering, every live slot's ID is read to find the minimum and maximum.
  for (size_t slot = 0; slot < n; ++slot) {
    if (IsDeletedLocked(slot)) continue;
    const int64_t id = NodeIDLocked(slot);
    if (!range) {
      range.emplace(id, id);
    } else {
      range->first = std::min(range->first, id);
      range->second = std::max(range->second, id);
    }
  }
  return range;
}

std::vector<int64_t> GraphIndex::NodeIDs() const {
  std::shared_lock lock(mu_);
  const size_t n = NodeCountLocked();
  // Sized for every slot, so tombstoned slots keep their IDs at their positions.
  std::vector<int64_t> ids(n);
  for (size_t slot = 0; slot < n; ++slot) ids[slot] = NodeIDLocked(slot);
  return ids;
}

std::optional<int64_t> GraphIndex::FirstLiveID(std::span<const int64_t> ids) const {
  std::shared_lock lock(mu_);
  for (const int64_t id : ids) {
    // An unknown ID has no slot, and a tombstoned one is not live; the order of ids decides which
    // match is returned.
    const std::optional<int32_t> slot = LookupSlotLocked(id);
    if (slot && !IsDeletedLocked(static_cast<size_t>(*slot))) return id;
  }
  return std::nullopt;
}

}  // namespace brindlow::ann
