#include "core/storage/memory_vector_store.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <optional>

#include "vector/distance.h"

namespace brindlow::core {

using ordered_internal::Key;

namespace {

// A block holds at most this many values (256 KiB), and at least one row.
// A shelf's blocks double from kFirstBlockRows up to that size, so a store
// of a few short vectors stays small.
constexpr size_t kBlockFloats = size_t{1} << 16;
constexpr size_t kFirstBlockRows = 8;

// Counts an unlocked walk from its start (under the shared lock) to its end.
class UnlockedWalk {
 public:
  explicit UnlockedWalk(std::atomic<int>& walks) : walks_(walks) { walks_.fetch_add(1, std::memory_order_relaxed); }
  ~UnlockedWalk() { walks_.fetch_sub(1, std::memory_order_release); }
  UnlockedWalk(const UnlockedWalk&) = delete;
  UnlockedWalk& operator=(const UnlockedWalk&) = delete;

 private:
  std::atomic<int>& walks_;
};

// A loan names its row: the shelf in the high half, the row in the low.
uint64_t LoanHandle(uint32_t shelf, uint32_t row) { return (uint64_t{shelf} << 32) | row; }

}  // namespace

// Loans per row, and the blocks themselves, so that lent rows stay valid
// while a borrower outlives the store. Its lock is taken alone by
// ReturnRows, from any thread, and inside mu_ by the store; nothing else is
// taken under it.
class MemoryVectorStore::Loans final : public RowLender {
 public:
  void ReturnRows(std::span<const uint64_t> handles) override {
    std::lock_guard lock(mu);
    for (const uint64_t h : handles) {
      const uint64_t shelf = h >> 32, row = h & 0xffffffffu;
      // A handle this store never lent is a reader's fault; it must not
      // corrupt another row's count.
      assert(shelf < counts.size() && row < counts[shelf].size() && counts[shelf][row] > 0);
      if (shelf >= counts.size() || row >= counts[shelf].size() || counts[shelf][row] == 0) continue;
      if (--counts[shelf][row] == 0) returned.push_back(h);
    }
  }

  bool OnLoan(Slot slot) {
    std::lock_guard lock(mu);
    return counts[slot.shelf][slot.row] > 0;
  }

  std::mutex mu;
  std::vector<std::unique_ptr<float[]>> blocks;  // every shelf's, never moved
  std::vector<std::vector<uint32_t>> counts;     // per shelf, per row
  std::vector<uint64_t> returned;             // rows whose count fell to zero, until the store looks
};

const std::string MemoryVectorStore::kOnLoan;

MemoryVectorStore::MemoryVectorStore() : loans_(std::make_shared<Loans>()) {}

// Loans still out (an index outliving the store) return into loans_,
// which they keep alive.
MemoryVectorStore::~MemoryVectorStore() = default;

std::shared_ptr<RowLender> MemoryVectorStore::Lender() const { return loans_; }

MemoryVectorStore::Slot MemoryVectorStore::TakeRowLocked(size_t dim) {
  auto [it, added] = shelf_of_dim_.try_emplace(dim, static_cast<uint32_t>(shelves_.size()));
  if (added) shelves_.emplace_back().dim = dim;
  const uint32_t shelf_index = it->second;
  Shelf& shelf = shelves_[shelf_index];
  if (!shelf.free_rows.empty()) {
    const uint32_t row = shelf.free_rows.back();
    shelf.free_rows.pop_back();
    return {shelf_index, row};
  }
  float* row = nullptr;  // an empty vector needs no room
  if (dim > 0) {
    if (shelf.spare == 0) {
      const size_t most = std::max<size_t>(1, kBlockFloats / dim);
      const size_t rows = std::clamp(shelf.rows.size(), std::min(kFirstBlockRows, most), most);
      auto block = std::make_unique_for_overwrite<float[]>(rows * dim);
      shelf.next = block.get();
      std::lock_guard lock(loans_->mu);
      loans_->blocks.push_back(std::move(block));
      shelf.spare = rows;
    }
    row = shelf.next;
    shelf.next += dim;
    shelf.spare--;
  }
  shelf.rows.push_back(row);
  shelf.owners.push_back(nullptr);
  {
    std::lock_guard lock(loans_->mu);
    if (loans_->counts.size() <= shelf_index) loans_->counts.resize(shelf_index + 1);
    loans_->counts[shelf_index].push_back(0);
  }
  return {shelf_index, static_cast<uint32_t>(shelf.rows.size() - 1)};
}

void MemoryVectorStore::FreeRowLocked(Slot slot) {
  if (loans_->OnLoan(slot)) {
    shelves_[slot.shelf].owners[slot.row] = &kOnLoan;
    return;
  }
  RecycleRowLocked(slot);
}

void MemoryVectorStore::ReclaimReturnedRowsLocked() {
  std::vector<uint64_t> returned;
  {
    std::lock_guard lock(loans_->mu);
    if (loans_->returned.empty()) return;
    returned.swap(loans_->returned);
  }
  for (const uint64_t h : returned) {
    const Slot slot{static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(h)};
    // Only a row its owner left; the count is read again, as the row may
    // have been lent anew before its owner left.
    if (shelves_[slot.shelf].owners[slot.row] != &kOnLoan || loans_->OnLoan(slot)) continue;
    RecycleRowLocked(slot);
  }
}

void MemoryVectorStore::RecycleRowLocked(Slot slot) {
  Shelf& shelf = shelves_[slot.shelf];
  shelf.owners[slot.row] = nullptr;
  // The acquire pairs with the release at the end of each unlocked walk:
  // a row reused after it was read is written after the read.
  if (unlocked_walks_.load(std::memory_order_acquire) > 0) {
    shelf.parked_rows.push_back(slot.row);
    parked_++;
  } else {
    shelf.free_rows.push_back(slot.row);
  }
}

void MemoryVectorStore::UnparkRowsLocked() {
  if (parked_ == 0 || unlocked_walks_.load(std::memory_order_acquire) > 0) return;
  for (Shelf& shelf : shelves_) {
    shelf.free_rows.insert(shelf.free_rows.end(), shelf.parked_rows.begin(), shelf.parked_rows.end());
    shelf.parked_rows.clear();
  }
  parked_ = 0;
}

Error MemoryVectorStore::UpsertVector(const index::Vector& v) { return UpsertVectors(std::span(&v, 1)); }

Error MemoryVectorStore::UpsertVectors(std::span<const index::Vector> vectors) {
  if (vectors.empty()) return {};
  std::unique_lock lock(mu_);
  ReclaimReturnedRowsLocked();
  UnparkRowsLocked();
  // A row an unlocked walk may be reading, or one on loan, is never
  // written: replacements then take a new row and free the old one.
  const bool in_place = unlocked_walks_.load(std::memory_order_acquire) == 0;
  for (const index::Vector& v : vectors) {
    auto [it, added] = slots_.try_emplace(v.id);
    Slot& slot = it->second;
    if (added || !in_place || shelves_[slot.shelf].dim != v.values.size() || loans_->OnLoan(slot)) {
      if (!added) FreeRowLocked(slot);
      slot = TakeRowLocked(v.values.size());
      shelves_[slot.shelf].owners[slot.row] = &it->first;
      ordered_.Upsert(v.id, slot);
    }
    float* row = shelves_[slot.shelf].rows[slot.row];
    for (size_t i = 0; i < v.values.size(); i++) row[i] = static_cast<float>(v.values[i]);
  }
  assert(ordered_.Size() == slots_.size());
  return {};
}

Result<index::Vector> MemoryVectorStore::GetVector(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = slots_.find(Key(id));
  if (it == slots_.end()) return index::ErrVectorNotFound;
  const std::span<const float> row = RowLocked(it->second);
  return index::Vector{std::string(id), std::vector<double>(row.begin(), row.end()), {}};
}

Result<SharedValues32> MemoryVectorStore::GetVectorReadOnly32(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = slots_.find(Key(id));
  if (it == slots_.end()) return index::ErrVectorNotFound;
  const std::span<const float> row = RowLocked(it->second);
  return SharedValues32(std::make_shared<const std::vector<float>>(row.begin(), row.end()));
}

Error MemoryVectorStore::DeleteVector(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = slots_.find(Key(id));
  if (it == slots_.end()) return index::ErrVectorNotFound;
  ReclaimReturnedRowsLocked();
  UnparkRowsLocked();
  FreeRowLocked(it->second);
  ordered_.Delete(id);
  slots_.erase(it);
  return {};
}

std::vector<index::Vector> MemoryVectorStore::ListVectors() const {
  // Widened outside the lock, from the rows pinned by the walk.
  std::vector<index::Vector> out;
  (void)RangeVectorsByID32([&](std::string_view id, std::span<const float> values) {
    out.push_back(index::Vector{std::string(id), std::vector<double>(values.begin(), values.end()), {}});
    return true;
  });
  return out;
}

Error MemoryVectorStore::RangeVectorsByID32(Vector32Visitor fn) const {
  std::vector<std::pair<std::string, std::span<const float>>> entries;
  std::optional<UnlockedWalk> walk;
  {
    std::shared_lock lock(mu_);
    walk.emplace(unlocked_walks_);
    entries.reserve(ordered_.Size());
    ordered_.Range([&](std::string_view id, const Slot& slot) {
      entries.emplace_back(id, RowLocked(slot));
      return true;
    });
  }
  for (const auto& [id, values] : entries) {
    if (!fn(id, values)) break;
  }
  return {};
}

Error MemoryVectorStore::ScanVectors32(Vector32Visitor fn) const {
  std::shared_lock lock(mu_);
  // The visitor is usually a distance computation: load the values two rows
  // ahead while it runs.
  constexpr size_t kAhead = 2;
  for (const Shelf& shelf : shelves_) {
    const size_t n = shelf.rows.size();
    for (size_t i = 0; i < n; i++) {
      if (i + kAhead < n) vector::Prefetch(std::span<const float>(shelf.rows[i + kAhead], shelf.dim));
      const std::string* owner = shelf.owners[i];
      if (!Owned(owner)) continue;
      if (!fn(*owner, std::span<const float>(shelf.rows[i], shelf.dim))) return {};
    }
  }
  return {};
}

Result<int64_t> MemoryVectorStore::VectorCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(slots_.size());
}

Error MemoryVectorStore::RangeVectors32(Vector32Visitor fn) const {
  std::shared_lock lock(mu_);
  ordered_.Range([&](std::string_view id, const Slot& slot) { return fn(id, RowLocked(slot)); });
  return {};
}

Error MemoryVectorStore::RangeVectors32From(uint64_t n, Vector32Visitor fn) const {
  // A chunk is collected under the shared lock and visited outside it, so
  // a visitor that writes elsewhere (a copy into other shards) keeps no
  // writer of this store waiting, and one that writes back into this store
  // cannot deadlock on it. The next chunk starts after the last ID visited.
  constexpr size_t kChunk = 4096;
  std::vector<std::pair<std::string, std::span<const float>>> entries;
  entries.reserve(kChunk);
  std::optional<std::string> last;
  uint64_t skipped = 0;
  for (;;) {
    entries.clear();
    std::optional<UnlockedWalk> walk;
    {
      std::shared_lock lock(mu_);
      walk.emplace(unlocked_walks_);
      auto collect = [&](std::string_view id, const Slot& slot) {
        if (skipped < n) {
          skipped++;
          return true;
        }
        entries.emplace_back(std::string(id), RowLocked(slot));
        return entries.size() < kChunk;
      };
      if (last) {
        ordered_.RangeAfter(*last, collect);
      } else {
        ordered_.Range(collect);
      }
    }
    for (const auto& [id, values] : entries) {
      if (!fn(id, values)) return {};
    }
    if (entries.size() < kChunk) return {};
    last = std::move(entries.back().first);
  }
}

Error MemoryVectorStore::RangeVectorIDs(VectorIDVisitor fn) const {
  std::shared_lock lock(mu_);
  ordered_.Range([&](std::string_view id, const Slot&) { return fn(id); });
  return {};
}

Error MemoryVectorStore::LendRows(std::span<const std::string_view> ids, std::vector<LentRow>* out) {
  std::shared_lock lock(mu_);
  std::lock_guard loans_lock(loans_->mu);
  const size_t first = out->size();
  for (const std::string_view id : ids) {
    auto it = slots_.find(Key(id));
    if (it == slots_.end()) {
      for (size_t i = first; i < out->size(); i++) {
        const uint64_t h = (*out)[i].handle;
        loans_->counts[h >> 32][static_cast<uint32_t>(h)]--;
      }
      out->resize(first);
      return index::ErrVectorNotFound;
    }
    const Slot slot = it->second;
    loans_->counts[slot.shelf][slot.row]++;
    out->push_back(LentRow{RowLocked(slot), LoanHandle(slot.shelf, slot.row)});
  }
  return {};
}

Result<std::vector<std::string>> MemoryVectorStore::PageVectorIDs(std::string_view after_id, int limit) const {
  std::shared_lock lock(mu_);
  return ordered_.PageAfter(after_id, limit);
}

}  // namespace brindlow::core
