// OwedChangesStore: a persistent store with the changes it owes its files
// in front of every read.
//
// WriteChanges whose files refuse it (an error of the disk's kind,
// kIOError: a full disk) is held here, served to every read as though
// written, and answered with an error that Is ErrChangesOwed. Every later
// write first writes what is held, in one WriteChanges of the store beneath
// (WriteChanges with nothing to change writes only that), and fails with
// its error while the files refuse it. Only WriteChanges is ever held: a
// shard's put-back of a failed batch, whose batch intent rolls it back
// again after a restart, or a shard's undo of a failed write, which
// without it would leave that write for reads too. Close tries once more
// and then drops what is held.
//
// Reads merge what is held with the store beneath: point reads answer a
// held vector (or "not found" for a held delete); walks pass over the held
// IDs and visit the held vectors, after the store's own order, or in their
// place where the order is by ID; counts and ID pages count and list them.
// While nothing is held every call goes straight to the store beneath,
// after one atomic load.
//
// Capabilities (the wrapper rule of base/capabilities.h): the store's own,
// less kLendRows (a loan reads the store's rows, past what is held), plus
// kBatchChange, which it offers itself over any store.
//
// Thread-safe. Writes that pay or hold changes are serialised among
// themselves (write_mu_); readers take a shared snapshot of what is held
// (mu_), so a read never waits for the store beneath.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/storage/vector_store.h"

namespace brindlow::core {

class OwedChangesStore final : public VectorStore {
 public:
  explicit OwedChangesStore(std::shared_ptr<VectorStore> inner) : inner_(std::move(inner)) {}
  OwedChangesStore(const OwedChangesStore&) = delete;
  OwedChangesStore& operator=(const OwedChangesStore&) = delete;

  StoreCapabilities Capabilities() const override {
    return inner_->Capabilities().Without(StoreCapability::kLendRows).With(StoreCapability::kBatchChange);
  }

  // ---- writes: each pays what is held first ----
  Error UpsertVector(const index::Vector& v) override;
  Error UpsertVectors(std::span<const index::Vector> vectors) override;
  Error UpsertVectors32(std::span<const VectorBatch32> vectors) override;
  Error DeleteVector(std::string_view id) override;
  // What is held and this change, in one write of the store beneath; held
  // (ErrChangesOwed) when its files refuse it.
  Error WriteChanges(std::span<const index::Vector> upserts, std::span<const std::string> deletes) override;

  // ---- reads: merged with what is held ----
  Result<index::Vector> GetVector(std::string_view id) const override;
  Result<index::Vector> GetVectorReadOnly(std::string_view id) const override;
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override;
  std::vector<index::Vector> ListVectors() const override;
  Result<int64_t> VectorCount() const override;
  Error RangeVectors32(Vector32Visitor fn) const override;
  Error RangeVectors32From(uint64_t n, Vector32Visitor fn) const override;
  Error RangePackedVectors32(PackedVector32Visitor fn) const override;
  Error RangeVectorsByID32(Vector32Visitor fn) const override;
  Error ScanVectors32(Vector32Visitor fn) const override;
  Error RangeVectorIDs(VectorIDVisitor fn) const override;
  Result<std::vector<std::string>> PageVectorIDs(std::string_view after_id, int limit) const override;
  Error RangeSelectedVectors32(const absl::flat_hash_set<std::string>& ids, Vector32Visitor fn) const override;
  Error RangeSelectedVectorIDs32(std::span<const std::string> ids, Vector32Visitor fn) const override;

  // ---- forwarded ----
  bool IsPersistent() const override { return inner_->IsPersistent(); }
  DiskStoreStats DiskStats() const override { return inner_->DiskStats(); }
  StoreCacheStats CacheStats() const override { return inner_->CacheStats(); }
  // One more try to write what is held, then the store beneath closes.
  Error Close() override;
  Error SaveRecoveryIndex() override { return inner_->SaveRecoveryIndex(); }
  bool RecoveryIndexLoaded() const override { return inner_->RecoveryIndexLoaded(); }
  Error RebuildRecoveryIndex() override { return inner_->RebuildRecoveryIndex(); }
  Error LendRows(std::span<const std::string_view>, std::vector<LentRow>*) override {
    return StoreOperationNotOffered("LendRows");
  }
  std::shared_ptr<RowLender> Lender() const override { return nullptr; }
  // The log of what the store beneath wrote: a held change reaches it once
  // it is written.
  DeltaLog* ChangeLog() const override { return inner_->ChangeLog(); }

 private:
  // The held change of each ID: its values, or null for a delete.
  using Held = std::map<std::string, SharedValues32, std::less<>>;

  // What is held now; null when nothing is.
  std::shared_ptr<const Held> Snapshot() const;
  // The held change of id: its values (null for a delete); nullopt when
  // nothing of id is held.
  std::optional<SharedValues32> HeldChange(std::string_view id) const;
  // One WriteChanges of the store beneath with held in it.
  Error WriteHeld(const Held& held);
  // Writes what is held, write_mu_ held; its failure is the answer.
  Error PayLocked();
  // Pays what is held before another write; no lock while nothing is.
  Error PayFirst();
  void SetHeld(std::shared_ptr<const Held> held);

  const std::shared_ptr<VectorStore> inner_;
  std::mutex write_mu_;  // one paying or holding write at a time
  mutable std::mutex mu_;
  std::shared_ptr<const Held> held_;  // guarded by mu_
  std::atomic<bool> holding_{false};  // held_ is set
};

}  // namespace brindlow::core
