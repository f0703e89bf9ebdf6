// The stored vectors of a shard, as three parts of its write path: the index
// view (the exact index over the same vectors), the vector store (reached
// through the read cache when that is on) and the ID resolver between
// public string IDs and the internal IDs of the approximate indexes. Each
// guards itself: the structures take their own locks, so reads need none
// of the shard's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "base/result.h"
#include "core/service/internal/shard_core.h"
#include "core/service/internal/write_path.h"
#include "core/service/vector_service.h"
#include "core/storage/delta_log.h"
#include "core/storage/id_resolver.h"
#include "core/storage/vector_store.h"
#include "index/vector_index.h"

namespace brindlow::core {

// The exact index view. A segment store's view reads the store; a memory
// store's arena keeps the values and the view only the IDs.
class ViewPart final : public Component {
 public:
  // scan_in_view: the exact scan walks the view rather than the store's
  // ID-ordered walk, since the view scans the store's values where they lie.
  ViewPart(std::shared_ptr<index::VectorIndex> view, bool scan_in_view)
      : view_(std::move(view)), scan_in_view_(scan_in_view) {}

  index::VectorIndex& view() const { return *view_; }
  bool scan_in_view() const { return scan_in_view_; }

  Error Apply(WriteBatch& batch, WriteRecord& rec) override;
  Error ApplyDelete(WriteRecord& rec) override;
  // An ID the store held before gets its earlier version back.
  void Undo(const WriteRecord& rec) override;
  Error ReplayUpsert(const index::Vector& v, bool* repeated) override;
  void ReplayDelete(const WALOp& op) override;

 private:
  const std::shared_ptr<index::VectorIndex> view_;
  const bool scan_in_view_;
};

// The vector store: the shard's stored vectors and its reads.
class StorePart final : public Component {
 public:
  StorePart(std::shared_ptr<VectorStore> store, ShardHealth& health)
      : store_(std::move(store)), health_(health), persistent_(store_->IsPersistent()) {}

  VectorStore& store() const { return *store_; }
  // The store keeps its own files: the log holds only metadata lines.
  bool persistent() const { return persistent_; }
  // Whether the store holds id, read without a copy where it can.
  bool Holds(std::string_view id) const;
  // Notes in rec the version the store holds of each distinct ID of the
  // batch (its removals too), so that an undo puts it back.
  Error RecordPreviousVersions(const WriteBatch& batch, WriteRecord& rec) const;
  // A write of the store's outside the write path, for the health.
  void NoteWrite(const Error& err) { health_.NoteStoreWrite(err); }
  // Writes a batch of changes the store holds for reads but could not
  // write (ErrChangesOwed); write lock held. Its failure is the answer of
  // the write that asked.
  Error PayOwed();
  // Steps after every removal from the store (delete, rollback) and before
  // its text is dropped (TextPart::Ensure reads it).
  void CountRemoval() { removals_.fetch_add(1); }
  uint64_t removals() const { return removals_.load(); }

  // ---- reads ----
  // Every vector, sorted by ID; a vector the store cannot read is the
  // error.
  Result<std::vector<index::Vector>> ListSorted() const;
  // A page of IDs after opts.after_id with their vectors. A vector deleted
  // since its ID was selected is left out; one the store cannot read is
  // the error when strict, else left out too.
  Result<ListVectorsPage> Page(const ListVectorsOptions& opts, bool strict) const;
  Result<int64_t> Count() const;
  // The store's change log when it keeps one.
  DeltaLog* ChangeLog() const;
  // The log's current offset; 0 without one. For callers holding the
  // write lock, so the offset never falls inside a write.
  uint64_t DeltaOffset() const;
  bool OffersRange32() const { return store_->Capabilities().Has(StoreCapability::kRange32); }
  // RangeVectors32From: the store's own order with the first n entries
  // passed over.
  Error Range32From(uint64_t n, Vector32Visitor fn) const;

  Error Apply(WriteBatch& batch, WriteRecord& rec) override;
  Error ApplyDelete(WriteRecord& rec) override;
  void Undo(const WriteRecord& rec) override;
  Error ReplayUpsert(const index::Vector& v, bool* repeated) override;
  void ReplayDelete(const WALOp& op) override;
  void Close(bool write_checkpoint, std::vector<Error>& errs) override;

 private:
  const std::shared_ptr<VectorStore> store_;
  ShardHealth& health_;
  const bool persistent_;
  std::atomic<uint64_t> removals_{0};
  bool owes_ = false;  // the store holds a batch of changes it owes its files; guarded by the write lock
};

// The ID resolver. Ingest assigns internal IDs in the ANN stages; a delete
// looks the ID up here and gives it up once every index has let it go.
class ResolverPart final : public Component {
 public:
  explicit ResolverPart(std::shared_ptr<IDResolver> resolver) : resolver_(std::move(resolver)) {}

  IDResolver& resolver() const { return *resolver_; }
  // For a reader that outlives a call (a sealed segment's replay).
  const std::shared_ptr<IDResolver>& shared() const { return resolver_; }

  Result<int64_t> Assign(std::string_view id) { return resolver_->AssignID(id); }
  Result<std::optional<std::string>> Lookup(int64_t internal_id) const { return resolver_->LookupID(internal_id); }
  // Tells the observer first (internal_id when the caller knows it, else
  // looked up).
  Error Remove(std::string_view id, std::optional<int64_t> internal_id = std::nullopt);
  // Whether any of the IDs has an internal ID already (a staged
  // publication would refuse it as a duplicate); true when the resolver
  // cannot tell.
  Result<bool> AnyMapped(size_t n, absl::FunctionRef<std::string_view(size_t)> id_at) const;

  // Called before every removal of a pair, with the pair: the exports in
  // flight keep it. Set once, before the shard is handed out.
  using RemovalObserver = std::function<void(int64_t internal_id, std::string_view id)>;
  void SetRemovalObserver(RemovalObserver observer) { before_remove_ = std::move(observer); }

  // A batch of changes: the removals' internal IDs, given up at Seal once
  // every index has let them go.
  Error Apply(WriteBatch& batch, WriteRecord& rec) override;
  Error ApplyDelete(WriteRecord& rec) override;
  Error Seal(const WriteBatch* batch, WriteRecord& rec) override;
  void ReplayDelete(const WALOp& op) override;
  void Close(bool write_checkpoint, std::vector<Error>& errs) override;

 private:
  const std::shared_ptr<IDResolver> resolver_;
  RemovalObserver before_remove_;
};

}  // namespace brindlow::core
