#include "core/storage/owed_changes_store.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "index/vector_index.h"

namespace brindlow::core {
namespace {

SharedValues32 NarrowedList(const std::vector<double>& values) {
  auto out = std::make_shared<std::vector<float>>(values.size());
  for (size_t i = 0; i < values.size(); i++) (*out)[i] = static_cast<float>(values[i]);
  return out;
}

index::Vector Widened(std::string_view id, const std::vector<float>& values) {
  return index::Vector{std::string(id), std::vector<double>(values.begin(), values.end()), {}};
}

vector::PackedFloats Packed(const std::vector<float>& values) {
  return vector::PackedFloats{reinterpret_cast<const unsigned char*>(values.data()), values.size()};
}

}  // namespace

std::shared_ptr<const OwedChangesStore::Held> OwedChangesStore::Snapshot() const {
  if (!holding_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(mu_);
  return held_;
}

void OwedChangesStore::SetHeld(std::shared_ptr<const Held> held) {
  std::lock_guard lock(mu_);
  held_ = std::move(held);
  holding_.store(held_ != nullptr, std::memory_order_release);
}

Error OwedChangesStore::WriteHeld(const Held& held) {
  std::vector<index::Vector> upserts;
  std::vector<std::string> deletes;
  for (const auto& [id, values] : held) {
    if (values) {
      upserts.push_back(Widened(id, *values));
    } else {
      deletes.push_back(id);
    }
  }
  return inner_->WriteChanges(upserts, deletes);
}

Error OwedChangesStore::PayLocked() {
  const std::shared_ptr<const Held> held = Snapshot();
  if (!held) return {};
  if (Error err = WriteHeld(*held); !err.ok()) return err;
  SetHeld(nullptr);
  return {};
}

Error OwedChangesStore::PayFirst() {
  if (!holding_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(write_mu_);
  return PayLocked();
}

// ---- writes -----------------------------------------------------------------------

Error OwedChangesStore::UpsertVector(const index::Vector& v) {
  if (Error err = PayFirst(); !err.ok()) return err;
  return inner_->UpsertVector(v);
}

Error OwedChangesStore::UpsertVectors(std::span<const index::Vector> vectors) {
  if (Error err = PayFirst(); !err.ok()) return err;
  return inner_->UpsertVectors(vectors);
}

Error OwedChangesStore::UpsertVectors32(std::span<const VectorBatch32> vectors) {
  if (Error err = PayFirst(); !err.ok()) return err;
  return inner_->UpsertVectors32(vectors);
}

Error OwedChangesStore::DeleteVector(std::string_view id) {
  if (Error err = PayFirst(); !err.ok()) return err;
  return inner_->DeleteVector(id);
}

Error OwedChangesStore::WriteChanges(std::span<const index::Vector> upserts, std::span<const std::string> deletes) {
  std::lock_guard lock(write_mu_);
  const std::shared_ptr<const Held> before = Snapshot();
  if (!before && upserts.empty() && deletes.empty()) return {};
  // What is held, with this change over it.
  auto held = std::make_shared<Held>(before ? *before : Held{});
  for (const index::Vector& v : upserts) (*held)[v.id] = NarrowedList(v.values);
  for (const std::string& id : deletes) (*held)[id] = nullptr;
  const Error err = before ? WriteHeld(*held) : inner_->WriteChanges(upserts, deletes);
  if (err.ok()) {
    SetHeld(nullptr);
    return {};
  }
  // Only what the disk refuses is held: any other refusal is the answer,
  // and what was held before stays so.
  if (err.code() != ErrorCode::kIOError) return err;
  SetHeld(std::move(held));
  return WrapText(ErrChangesOwed, err.message() + " (held for reads until the disk takes it)");
}

Error OwedChangesStore::Close() {
  {
    std::lock_guard lock(write_mu_);
    // Whatever the answer: what is not written now is dropped with the
    // store, for its writer's record to roll back.
    (void)PayLocked();
    SetHeld(nullptr);
  }
  return inner_->Close();
}

// ---- point reads ------------------------------------------------------------------

// The held change of id: its values (null for a delete), or nullopt when
// nothing of id is held.
std::optional<SharedValues32> OwedChangesStore::HeldChange(std::string_view id) const {
  const std::shared_ptr<const Held> held = Snapshot();
  if (!held) return std::nullopt;
  auto it = held->find(id);
  if (it == held->end()) return std::nullopt;
  return it->second;
}

Result<index::Vector> OwedChangesStore::GetVector(std::string_view id) const {
  std::optional<SharedValues32> change = HeldChange(id);
  if (!change) return inner_->GetVector(id);
  if (!*change) return index::ErrVectorNotFound;
  return Widened(id, **change);
}

Result<index::Vector> OwedChangesStore::GetVectorReadOnly(std::string_view id) const {
  std::optional<SharedValues32> change = HeldChange(id);
  if (!change) return inner_->GetVectorReadOnly(id);
  if (!*change) return index::ErrVectorNotFound;
  return Widened(id, **change);
}

Result<SharedValues32> OwedChangesStore::GetVectorReadOnly32(std::string_view id) const {
  std::optional<SharedValues32> change = HeldChange(id);
  if (!change) return inner_->GetVectorReadOnly32(id);
  if (!*change) return index::ErrVectorNotFound;
  return *change;
}

std::vector<index::Vector> OwedChangesStore::ListVectors() const {
  const std::shared_ptr<const Held> held = Snapshot();
  std::vector<index::Vector> all = inner_->ListVectors();
  if (!held) return all;
  std::erase_if(all, [&](const index::Vector& v) { return held->contains(v.id); });
  for (const auto& [id, values] : *held) {
    if (values) all.push_back(Widened(id, *values));
  }
  return all;
}

Result<int64_t> OwedChangesStore::VectorCount() const {
  const std::shared_ptr<const Held> held = Snapshot();
  Result<int64_t> n = inner_->VectorCount();
  if (!held || !n.ok()) return n;
  int64_t count = *n;
  for (const auto& [id, values] : *held) {
    Result<index::Vector> beneath = inner_->GetVectorReadOnly(id);
    if (!beneath.ok() && !beneath.error().Is(index::ErrVectorNotFound)) return beneath.error();
    count += (values ? 1 : 0) - (beneath.ok() ? 1 : 0);
  }
  return count;
}

// ---- walks ------------------------------------------------------------------------

namespace {

// A walk of the store beneath in its own order (range: the store's walk
// with a visitor of (ID, values as the visitor takes them)), the held IDs
// passed over, then the held vectors (as() gives the visitor's form).
template <typename Visitor, typename Range, typename As>
Error HeldLast(const std::map<std::string, SharedValues32, std::less<>>& held, Visitor fn, Range range, As as) {
  bool stopped = false;
  Error err = range([&](std::string_view id, auto values) {
    if (held.contains(id)) return true;
    stopped = !fn(id, values);
    return !stopped;
  });
  if (!err.ok() || stopped) return err;
  for (const auto& [id, values] : held) {
    if (values && !fn(id, as(*values))) break;
  }
  return {};
}

// A walk of the store beneath by ID (range: the store's walk, whose visitor
// takes the ID and what follows it), with each held vector in its place
// (emit: the visitor given a held entry) and the held IDs of the store
// passed over.
template <typename Visit, typename Range, typename Emit>
Error HeldInPlace(const std::map<std::string, SharedValues32, std::less<>>& held, Visit visit, Range range,
                  Emit emit) {
  auto next = held.begin();
  bool stopped = false;
  // The held vectors before id (all of them with no id).
  auto emit_before = [&](std::optional<std::string_view> id) {
    for (; next != held.end() && (!id || next->first < *id); ++next) {
      if (next->second && !emit(next->first, *next->second)) return false;
    }
    return true;
  };
  Error err = range([&](std::string_view id, auto... rest) {
    if (!emit_before(id)) {
      stopped = true;
      return false;
    }
    if (held.contains(id)) return true;
    stopped = !visit(id, rest...);
    return !stopped;
  });
  if (!err.ok() || stopped) return err;
  (void)emit_before(std::nullopt);
  return {};
}

std::span<const float> AsSpan(const std::vector<float>& values) { return values; }

}  // namespace

// The store's order with the held IDs passed over, then the held vectors.
Error OwedChangesStore::RangeVectors32(Vector32Visitor fn) const {
  const std::shared_ptr<const Held> held = Snapshot();
  if (!held) return inner_->RangeVectors32(fn);
  return HeldLast(
      *held, fn, [&](auto visit) { return inner_->RangeVectors32(visit); }, AsSpan);
}

Error OwedChangesStore::RangeVectors32From(uint64_t n, Vector32Visitor fn) const {
  if (!Snapshot()) return inner_->RangeVectors32From(n, fn);
  uint64_t seen = 0;
  return RangeVectors32([&](std::string_view id, std::span<const float> values) {
    return seen++ < n ? true : fn(id, values);
  });
}

Error OwedChangesStore::RangePackedVectors32(PackedVector32Visitor fn) const {
  const std::shared_ptr<const Held> held = Snapshot();
  if (!held) return inner_->RangePackedVectors32(fn);
  return HeldLast(
      *held, fn, [&](auto visit) { return inner_->RangePackedVectors32(visit); }, Packed);
}

Error OwedChangesStore::ScanVectors32(Vector32Visitor fn) const {
  const std::shared_ptr<const Held> held = Snapshot();
  if (!held) return inner_->ScanVectors32(fn);
  return HeldLast(
      *held, fn, [&](auto visit) { return inner_->ScanVectors32(visit); }, AsSpan);
}

// By ID: each held vector in its place among the store's.
Error OwedChangesStore::RangeVectorsByID32(Vector32Visitor fn) const {
  const std::shared_ptr<const Held> held = Snapshot();
  if (!held) return inner_->RangeVectorsByID32(fn);
  return HeldInPlace(
      *held, fn, [&](auto visit) { return inner_->RangeVectorsByID32(visit); },
      [&](std::string_view id, const std::vector<float>& values) { return fn(id, values); });
}

Error OwedChangesStore::RangeVectorIDs(VectorIDVisitor fn) const {
  const std::shared_ptr<const Held> held = Snapshot();
  if (!held) return inner_->RangeVectorIDs(fn);
  return HeldInPlace(
      *held, fn, [&](auto visit) { return inner_->RangeVectorIDs(visit); },
      [&](std::string_view id, const std::vector<float>&) { return fn(id); });
}

// The store's page, asked for as many more IDs as are held (each may be
// passed over), merged with the held vectors after after_id.
Result<std::vector<std::string>> OwedChangesStore::PageVectorIDs(std::string_view after_id, int limit) const {
  const std::shared_ptr<const Held> held = Snapshot();
  if (!held || limit <= 0) return inner_->PageVectorIDs(after_id, limit);
  const int64_t ask = std::min<int64_t>(INT_MAX, int64_t{limit} + static_cast<int64_t>(held->size()));
  Result<std::vector<std::string>> page = inner_->PageVectorIDs(after_id, static_cast<int>(ask));
  if (!page.ok()) return page.error();
  std::vector<std::string> out;
  for (std::string& id : *page) {
    if (!held->contains(id)) out.push_back(std::move(id));
  }
  for (auto it = after_id.empty() ? held->begin() : held->upper_bound(after_id); it != held->end(); ++it) {
    if (it->second) out.push_back(it->first);
  }
  std::sort(out.begin(), out.end());
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  // Past the store's last page, the held IDs after it are all listed.
  return out;
}

Error OwedChangesStore::RangeSelectedVectors32(const absl::flat_hash_set<std::string>& ids,
                                               Vector32Visitor fn) const {
  const std::shared_ptr<const Held> held = Snapshot();
  if (!held) return inner_->RangeSelectedVectors32(ids, fn);
  absl::flat_hash_set<std::string> beneath;
  for (const std::string& id : ids) {
    if (!held->contains(id)) beneath.insert(id);
  }
  bool stopped = false;
  Error err = inner_->RangeSelectedVectors32(beneath, [&](std::string_view id, std::span<const float> values) {
    stopped = !fn(id, values);
    return !stopped;
  });
  if (!err.ok() || stopped) return err;
  for (const std::string& id : ids) {
    auto it = held->find(id);
    if (it != held->end() && it->second && !fn(id, *it->second)) break;
  }
  return {};
}

// In the list's order: a held ID answered here, the others asked of the
// store in runs.
Error OwedChangesStore::RangeSelectedVectorIDs32(std::span<const std::string> ids, Vector32Visitor fn) const {
  const std::shared_ptr<const Held> held = Snapshot();
  if (!held) return inner_->RangeSelectedVectorIDs32(ids, fn);
  bool stopped = false;
  auto visit = [&](std::string_view id, std::span<const float> values) {
    stopped = !fn(id, values);
    return !stopped;
  };
  size_t run = 0;
  for (size_t i = 0; i <= ids.size() && !stopped; i++) {
    auto it = i < ids.size() ? held->find(ids[i]) : held->end();
    if (i < ids.size() && it == held->end()) continue;
    if (run < i) {
      if (Error err = inner_->RangeSelectedVectorIDs32(ids.subspan(run, i - run), visit); !err.ok()) return err;
      if (stopped) break;
    }
    run = i + 1;
    if (i < ids.size() && it->second) (void)visit(ids[i], *it->second);
  }
  return {};
}

}  // namespace brindlow::core
