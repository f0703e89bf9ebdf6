/*
 * Index keeps every vector's floats in one arena_, a Slot (offset, length, live) per vector in
 * slots_, and slots_by_id_ mapping an ID to its slot position. Inserts append to both vectors.
 * Deletes mark a slot dead and count its floats, and CompactLocked rewrites the arena and slots
 * once the dead part outweighs the live, renumbering the map. Writers hold mu_ exclusively, while
 * readers hold it shared.
 */
#include "index/index.h"

#include <cassert>
#include <mutex>

#include "vector/distance.h"

namespace brindlow::index {
namespace {

// Debian's abseil keeps its own string_view type; lookups convert without copying.
absl::string_view Key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

void Index::InsertLocked(std::string_view id, std::span<const float> values) {
  Slot slot;
  slot.id = std::string(id);
  slot.offset = arena_.size();
  slot.length = static_cast<uint32_t>(values.size());
  slot.live = true;
  arena_.insert(arena_.end(), values.begin(), values.end());
  // slots_.size() is the position the slot gets at the push_back below.
  auto [it, inserted] = slots_by_id_.try_emplace(slot.id, static_cast<uint32_t>(slots_.size()));
  // The callers check for existing IDs first, so only a duplicate inside one batch gets here. For
  // a batch of a(1,2) then a(3), slot 0 becomes dead with 2 dead floats and the map points at slot
  // 1.
  if (!inserted) {
    // A repeated ID within one batch: the later occurrence replaces the earlier.
    RemoveLocked(it->second);
    it->second = static_cast<uint32_t>(slots_.size());
  }
  slots_.push_back(std::move(slot));
}

// The map is left alone: DeleteVector erases the entry and InsertLocked repoints it.
void Index::RemoveLocked(uint32_t slot) {
  Slot& s = slots_[slot];
  assert(s.live);
  s.live = false;
  dead_floats_ += s.length;
  dead_slots_ += 1;
}

void Index::CompactLocked() {
  // Keep amortised O(1) deletes: rewrite only once the dead part outweighs
  // the live one.
  const uint64_t live_floats = arena_.size() - dead_floats_;
  const uint64_t live_slots = slots_.size() - dead_slots_;
  // For a 10-float arena with 6 dead, 6 > 4 live, so it compacts; dead slots outnumbering live
  // ones also triggers it.
  if (dead_floats_ <= live_floats && dead_slots_ <= live_slots) return;
  std::vector<float> arena;
  arena.reserve(live_floats);
  std::vector<Slot> slots;
  slots.reserve(live_slots);
  // Live slots keep their relative order, and each one rewrites its map entry to its new position.
  for (Slot& s : slots_) {
    if (!s.live) continue;
    const uint64_t offset = arena.size();
    arena.insert(arena.end(), arena_.begin() + s.offset, arena_.begin() + s.offset + s.length);
    s.offset = offset;
    // Must precede the move of s on the next line, which empties s.id.
    slots_by_id_[s.id] = static_cast<uint32_t>(slots.size());
    slots.push_back(std::move(s));
  }
  arena_ = std::move(arena);
  slots_ = std::move(slots);
  dead_floats_ = 0;
  dead_slots_ = 0;
}

Error Index::AddVector(const Vector& v) {
  // Narrowed to single precision; metadata is dropped.
  const std::vector<float> values = vector::ToFloat32(v.values);
  return AddVector32(v.id, values);
}

Error Index::AddVector32(std::string_view id, std::span<const float> values) {
  std::unique_lock lock(mu_);
  if (slots_by_id_.contains(Key(id))) return ErrVectorExists;
  InsertLocked(id, values);
  return Error();
}

Error Index::AddVectors32(std::span<const Vector32> batch) {
  if (batch.empty()) return Error();
  std::unique_lock lock(mu_);
  for (const Vector32& v : batch) {
    // All IDs are checked before any insert, which makes the batch all or nothing. Repeats within
    // the batch pass because none of them is stored yet.
    if (slots_by_id_.contains(Key(v.id))) return ErrVectorExists;
  }
  for (const Vector32& v : batch) InsertLocked(v.id, v.values);
  return Error();
}

Result<Vector> Index::SearchVector(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = slots_by_id_.find(Key(id));
  if (it == slots_by_id_.end()) return ErrVectorNotFound;
  const Slot& s = slots_[it->second];
  Vector v;
  v.id = s.id;
  // The stored floats are widened back to doubles in the returned copy.
  v.values.assign(arena_.begin() + s.offset, arena_.begin() + s.offset + s.length);
  return v;
}

Error Index::DeleteVector(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = slots_by_id_.find(Key(id));
  if (it == slots_by_id_.end()) return ErrVectorNotFound;
  RemoveLocked(it->second);
  slots_by_id_.erase(it);
  CompactLocked();
  return Error();
}

std::vector<Vector> Index::ListVectors() const {
  std::shared_lock lock(mu_);
  std::vector<Vector> out;
  out.reserve(slots_by_id_.size());
  for (const Slot& s : slots_) {
    if (!s.live) continue;
    Vector& v = out.emplace_back();
    v.id = s.id;
    v.values.assign(arena_.begin() + s.offset, arena_.begin() + s.offset + s.length);
  }
  return out;
}

Error Index::RangeVectors(absl::FunctionRef<bool(const Vector&)> fn) const {
  std::shared_lock lock(mu_);
  // One Vector is reused, so fn's reference holds only during its call; metadata stays empty.
  Vector v;
  for (const Slot& s : slots_) {
    if (!s.live) continue;
    v.id = s.id;
    v.values.assign(arena_.begin() + s.offset, arena_.begin() + s.offset + s.length);
    if (!fn(v)) break;
  }
  return {};
}

Error Index::RangeVectors32(Vector32Visitor fn) const {
  std::shared_lock lock(mu_);
  // The visitor is usually a distance computation: load the values two slots
  // ahead while it runs.
  constexpr size_t kAhead = 2;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    // The slot two ahead is prefetched whether it is live or not.
    if (i + kAhead < slots_.size()) {
      const Slot& next = slots_[i + kAhead];
      vector::Prefetch(std::span<const float>(arena_.data() + next.offset, next.length));
    }
    if (!s.live) continue;
    // The span points into arena_, which cannot change while the shared lock is held.
    if (!fn(s.id, std::span<const float>(arena_.data() + s.offset, s.length))) break;
  }
  return {};
}

size_t Index::Size() const {
  std::shared_lock lock(mu_);
  // Counts live IDs; dead slots awaiting compaction are not in the map.
  return slots_by_id_.size();
}

}  // namespace brindlow::index
