// Writes: routed adds and deletes, and the batches (the batch add and each
// batch of the two streams), all or nothing across shards.
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "absl/functional/function_ref.h"
#include "base/finite.h"
#include "base/strings.h"
#include "core/shard/internal/batch_journal.h"
#include "core/shard/internal/id_locks.h"
#include "core/shard/sharded_service.h"
#include "index/vector_index.h"

namespace brindlow::core {

using shard_internal::BatchMetadataChecksum;
using shard_internal::BatchValuesChecksum;
using shard_internal::IDHold;
using shard_internal::IntentEntry;
using shard_internal::IntentWriter;
using shard_internal::PutBackCounts;
using Metadata = std::map<std::string, std::string>;
// Row numbers of a batch, one list per shard.
using Parts = std::vector<std::vector<uint32_t>>;
// The metadata of a row or vector that has none.
const Metadata kNoMetadata;

namespace shard_internal {

// The rows of one batch, double or single precision, as the write path
// needs them.
class BatchRows {
 public:
  virtual ~BatchRows() = default;
  virtual size_t size() const = 0;
  virtual const std::string& id(uint32_t row) const = 0;
  virtual bool has_metadata(uint32_t row) const = 0;
  // The row's metadata; empty without.
  virtual const Metadata& metadata(uint32_t row) const = 0;
  // BatchValuesChecksum of the row's values.
  virtual uint32_t checksum(uint32_t row) const = 0;
  // What every shard would refuse alike, found before the fan-out.
  virtual Error Check() const = 0;
  // The error of a part the shard cannot take at all, before anything is
  // written.
  virtual Error Refusal(const ServiceCapabilities& caps, const std::vector<uint32_t>& part) const = 0;
  // Whether the shard takes the part in one call of its own (which is all
  // or nothing).
  virtual bool OneCall(const ServiceCapabilities& caps, const std::vector<uint32_t>& part) const = 0;
  virtual Error Add(VectorService& shard, const std::vector<uint32_t>& part) const = 0;
};

}  // namespace shard_internal

namespace {

using shard_internal::BatchRows;

// Double-precision rows, each with its own metadata. A part without
// metadata goes to the shard's AddVectors, which leaves a replaced vector's
// metadata alone; one with metadata to its batch metadata ingest, or one
// by one.
class Rows64 final : public BatchRows {
 public:
  explicit Rows64(const std::vector<index::Vector>& rows) : rows_(rows) {}
  size_t size() const override { return rows_.size(); }
  const std::string& id(uint32_t row) const override { return rows_[row].id; }
  bool has_metadata(uint32_t row) const override { return !rows_[row].metadata.empty(); }
  const Metadata& metadata(uint32_t row) const override { return rows_[row].metadata; }
  uint32_t checksum(uint32_t row) const override { return BatchValuesChecksum(rows_[row].values); }

  Error Check() const override {
    for (const index::Vector& v : rows_) {
      if (IsAsciiBlank(v.id)) return ErrInvalidID;
      if (v.values.empty()) return ErrInvalidValues;
      if (!AllFiniteAsFloat32(v.values)) return ErrValuesNotFinite;
    }
    return {};
  }

  Error Refusal(const ServiceCapabilities& caps, const std::vector<uint32_t>& part) const override {
    if (caps.Has(ServiceCapability::kBatchMetadataIngest) || caps.Has(ServiceCapability::kMetadataIngest)) return {};
    for (uint32_t r : part) {
      if (has_metadata(r)) return ErrShardMetadataUnsupported;
    }
    return {};
  }

  bool OneCall(const ServiceCapabilities& caps, const std::vector<uint32_t>& part) const override {
    size_t tagged = 0;
    for (uint32_t r : part) tagged += has_metadata(r);
    return tagged == 0 || (tagged == part.size() && caps.Has(ServiceCapability::kBatchMetadataIngest));
  }

  Error Add(VectorService& shard, const std::vector<uint32_t>& part) const override {
    size_t tagged_rows = 0;
    for (uint32_t r : part) tagged_rows += has_metadata(r);
    // The whole batch as the caller gave it, without a copy, when it is all
    // this part.
    if (tagged_rows == 0 && part.size() == rows_.size()) return shard.AddVectors(rows_);
    std::vector<index::Vector> plain, tagged;
    plain.reserve(part.size() - tagged_rows);
    tagged.reserve(tagged_rows);
    for (uint32_t r : part) (has_metadata(r) ? tagged : plain).push_back(rows_[r]);
    if (!plain.empty()) {
      if (Error err = shard.AddVectors(plain); !err.ok()) return err;
    }
    if (tagged.empty()) return {};
    if (shard.Capabilities().Has(ServiceCapability::kBatchMetadataIngest)) {
      std::vector<Metadata> metadata;
      metadata.reserve(tagged.size());
      for (index::Vector& v : tagged) metadata.push_back(std::move(v.metadata));
      return shard.AddVectorsWithMetadata(tagged, metadata);
    }
    for (const index::Vector& v : tagged) {
      if (Error err = shard.AddVectorWithMetadata(v.id, v.values, v.metadata); !err.ok()) return err;
    }
    return {};
  }

 private:
  const std::vector<index::Vector>& rows_;
};

// Single-precision rows, without metadata, for shards that take them.
class Rows32 final : public BatchRows {
 public:
  explicit Rows32(const std::vector<VectorBatch32>& rows) : rows_(rows) {}
  size_t size() const override { return rows_.size(); }
  const std::string& id(uint32_t row) const override { return rows_[row].id; }
  bool has_metadata(uint32_t) const override { return false; }
  const Metadata& metadata(uint32_t) const override { return kNoMetadata; }
  uint32_t checksum(uint32_t row) const override { return BatchValuesChecksum(rows_[row].values); }

  Error Check() const override {
    for (const VectorBatch32& v : rows_) {
      if (IsAsciiBlank(v.id)) return ErrInvalidID;
      if (v.values.empty()) return ErrInvalidValues;
      if (!AllFinite(v.values)) return ErrValuesNotFinite;
    }
    return {};
  }

  Error Refusal(const ServiceCapabilities& caps, const std::vector<uint32_t>&) const override {
    return caps.Has(ServiceCapability::kFloat32Batch) ? Error() : ErrShardFloat32Unsupported;
  }
  bool OneCall(const ServiceCapabilities&, const std::vector<uint32_t>&) const override { return true; }

  Error Add(VectorService& shard, const std::vector<uint32_t>& part) const override {
    if (part.size() == rows_.size()) return shard.AddVectors32(rows_);
    std::vector<VectorBatch32> group;
    group.reserve(part.size());
    for (uint32_t r : part) group.push_back(rows_[r]);
    return shard.AddVectors32(group);
  }

 private:
  const std::vector<VectorBatch32>& rows_;
};

// What the shard holds of each of n IDs (id_at gives them), values and
// metadata; nullopt: nothing.
Result<std::vector<std::optional<index::Vector>>> ReadHeld(VectorService& shard, size_t n,
                                                           absl::FunctionRef<const std::string&(size_t)> id_at) {
  std::vector<std::optional<index::Vector>> held(n);
  std::vector<std::string> found;
  std::vector<size_t> found_at;
  for (size_t k = 0; k < n; k++) {
    const std::string& id = id_at(k);
    Result<index::Vector> got = shard.GetVector(id);
    if (!got.ok()) {
      if (!got.error().Is(index::ErrVectorNotFound)) return got.error();
      continue;
    }
    got->id = id;
    held[k] = std::move(*got);
    found.push_back(id);
    found_at.push_back(k);
  }
  if (found.empty()) return held;
  const ServiceCapabilities caps = shard.Capabilities();
  if (caps.Has(ServiceCapability::kMetadataBatchRead)) {
    Result<std::map<std::string, Metadata>> md = shard.VectorMetadataBatch(found);
    if (!md.ok()) return md.error();
    for (size_t k : found_at) {
      auto it = md->find(held[k]->id);
      if (it != md->end()) held[k]->metadata = it->second;
    }
  } else if (caps.Has(ServiceCapability::kMetadataRead)) {
    for (size_t k : found_at) {
      Result<Metadata> md = shard.VectorMetadata(held[k]->id);
      if (!md.ok()) return md.error();
      held[k]->metadata = std::move(*md);
    }
  }
  return held;
}

// The intent's entries of the shard's part: each row's ID, what the batch
// leaves it holding (values, and its metadata, or the metadata held before
// for a row without: the shard's plain ingest keeps a replaced vector's
// metadata), and what the shard held before.
Error ReadEntries(VectorService& shard, const BatchRows& rows, const std::vector<uint32_t>& part,
                  std::vector<IntentEntry>& entries) {
  Result<std::vector<std::optional<index::Vector>>> held =
      ReadHeld(shard, part.size(), [&](size_t k) -> const std::string& { return rows.id(part[k]); });
  if (!held.ok()) return held.error();
  entries.clear();
  entries.reserve(part.size());
  for (size_t k = 0; k < part.size(); k++) {
    const uint32_t r = part[k];
    std::optional<index::Vector>& prior = (*held)[k];
    const Metadata& left = rows.has_metadata(r) ? rows.metadata(r) : prior ? prior->metadata : kNoMetadata;
    entries.push_back(IntentEntry{.id = rows.id(r),
                                  .written = rows.checksum(r),
                                  .written_metadata = BatchMetadataChecksum(left),
                                  .prior = std::move(prior)});
  }
  return {};
}

// What a put-back does with one ID.
enum class Verdict : uint8_t {
  kLeave,    // as before the batch, or written by someone else since
  kRemove,   // created by the batch
  kRestore,  // replaced by the batch, or gone (a put-back one ID at a time cut between its delete and its add)
};

// An ID whose values and metadata are each either the batch's or what it
// held before holds the batch's doing, whole or in part (a crash can fall
// between a shard's vector write and its metadata line), and is put back.
// One holding anything else was written by someone else since, and stays.
Verdict Judge(const IntentEntry& e, const std::optional<index::Vector>& held) {
  if (!held) return e.prior ? Verdict::kRestore : Verdict::kLeave;
  const uint32_t values = BatchValuesChecksum(held->values);
  const bool prior_values = e.prior && values == BatchValuesChecksum(e.prior->values);
  const bool prior_metadata = held->metadata == (e.prior ? e.prior->metadata : kNoMetadata);
  if (prior_values && prior_metadata) return Verdict::kLeave;
  const bool values_ours = prior_values || values == e.written;
  const bool metadata_ours =
      prior_metadata || !e.metadata_known || BatchMetadataChecksum(held->metadata) == e.written_metadata;
  if (!values_ours || !metadata_ours) return Verdict::kLeave;
  return e.prior ? Verdict::kRestore : Verdict::kRemove;
}

// The changes one at a time, for a shard without batch changes: each
// replaced ID deleted first, so that no pair of the batch stays.
Error WriteChangesOneByOne(VectorService& shard, std::span<const VectorChange> changes) {
  std::vector<Error> errs;
  const bool metadata = shard.Capabilities().Has(ServiceCapability::kMetadataIngest);
  for (const VectorChange& c : changes) {
    const index::Vector& v = c.vector;
    if (Error err = shard.DeleteVector(v.id); !err.ok() && !err.Is(index::ErrVectorNotFound)) {
      errs.push_back(err);
      continue;
    }
    if (c.removed) continue;
    errs.push_back(!v.metadata.empty() && metadata ? shard.AddVectorWithMetadata(v.id, v.values, v.metadata)
                                                   : shard.AddVector(v.id, v.values));
  }
  return Join(errs);
}

// Puts the shard's entries back as one write of the shard: an ID the batch
// created is deleted, one it replaced gets its earlier values and metadata
// again; each as Judge says. A shard offering batch changes is always
// asked, with nothing to change too: that finishes a put-back it owes.
Error PutBackPart(VectorService& shard, std::span<const IntentEntry* const> entries, PutBackCounts* counts) {
  Result<std::vector<std::optional<index::Vector>>> held =
      ReadHeld(shard, entries.size(), [&](size_t k) -> const std::string& { return entries[k]->id; });
  if (!held.ok()) return held.error();
  std::vector<VectorChange> changes;
  for (size_t k = 0; k < entries.size(); k++) {
    const IntentEntry& e = *entries[k];
    switch (Judge(e, (*held)[k])) {
      case Verdict::kLeave:
        counts->left++;
        break;
      case Verdict::kRemove:
        counts->removed++;
        changes.push_back(VectorChange{.vector = index::Vector{e.id, {}, {}}, .removed = true});
        break;
      case Verdict::kRestore:
        counts->restored++;
        changes.push_back(VectorChange{.vector = *e.prior});
        break;
    }
  }
  if (shard.Capabilities().Has(ServiceCapability::kChangeBatch)) return shard.WriteChanges(changes);
  return WriteChangesOneByOne(shard, changes);
}

}  // namespace

Result<IDHold> ShardedService::HoldIDs(std::span<const std::string_view> ids, bool exclusive) {
  for (;;) {
    if (Error err = SettleUnresolved(); !err.ok()) return err;
    shard_internal::IDLocks::Acquired got = exclusive ? id_locks_->Exclusive(ids) : id_locks_->Shared(ids);
    if (!got.settle_first) return std::move(got.hold);
  }
}

Error ShardedService::WriteBatch(const BatchRows& rows) {
  if (shards_.empty()) return ErrNoShardsConfigured;
  std::vector<std::string_view> ids(rows.size());
  for (uint32_t r = 0; r < rows.size(); r++) ids[r] = rows.id(r);
  Parts parts(shards_.size());
  if (shards_.size() == 1) {
    parts[0].resize(rows.size());
    for (uint32_t r = 0; r < rows.size(); r++) parts[0][r] = r;
  } else {
    for (uint32_t r = 0; r < rows.size(); r++) parts[ShardForID(rows.id(r))].push_back(r);
  }
  size_t used = 0, only = 0;
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i].empty()) continue;
    used++;
    only = i;
    if (Error err = rows.Refusal(shards_[i].service->Capabilities(), parts[i]); !err.ok()) return err;
  }
  // Within one shard, the shard's own call is all or nothing: nothing to
  // put back, so it writes beside other plain writes.
  if (used == 1 && rows.OneCall(shards_[only].service->Capabilities(), parts[only])) {
    Result<IDHold> held = HoldIDs(ids, false);
    if (!held.ok()) return held.error();
    return rows.Add(*shards_[only].service, parts[only]);
  }
  if (Error err = rows.Check(); !err.ok()) return err;

  // From before it reads what it replaces until it is cleared or put back,
  // no other write touches the batch's IDs: its put-back can only undo its
  // own writes.
  Result<IDHold> held = HoldIDs(ids, true);
  if (!held.ok()) return held.error();
  std::vector<std::vector<IntentEntry>> entries(shards_.size());
  Error err = ParallelShards([&](size_t i, VectorService& shard) -> Error {
    return parts[i].empty() ? Error() : ReadEntries(shard, rows, parts[i], entries[i]);
  });
  if (!err.ok()) return err;

  // The intent is durable before any shard applies its part.
  std::optional<size_t> slot;
  if (journal_) {
    Result<size_t> acquired = journal_->Acquire();
    if (!acquired.ok()) return Wrap(acquired.error(), "write batch intent");
    slot = *acquired;
    Error written = journal_->Write(*slot, [&](IntentWriter& out) {
      for (const std::vector<IntentEntry>& part : entries) {
        for (const IntentEntry& e : part) out.Add(e);
      }
    });
    if (!written.ok()) {
      // No shard has its part; what may stand in the slot is cleared.
      if (!journal_->Clear(*slot).ok()) {
        KeepUnresolved(std::make_unique<shard_internal::UnsettledBatch>(*slot, held->Park()));
      }
      return Wrap(written, "write batch intent");
    }
  }

  err = ParallelShards([&](size_t i, VectorService& shard) -> Error {
    return parts[i].empty() ? Error() : rows.Add(shard, parts[i]);
  });
  if (err.ok()) {
    if (!slot) return {};
    Error cleared = journal_->Clear(*slot);
    if (cleared.ok()) return {};
    // Left pending, the intent would undo an answered batch at the next
    // open: the batch fails instead.
    err = Wrap(cleared, "clear batch intent");
  }

  // Every shard with a part, its own failed call included: a shard may
  // have taken part of its part (one by one, or plain before metadata).
  Error back = ParallelShards([&](size_t i, VectorService& shard) -> Error {
    if (parts[i].empty()) return {};
    std::vector<const IntentEntry*> mine;
    mine.reserve(entries[i].size());
    for (const IntentEntry& e : entries[i]) mine.push_back(&e);
    PutBackCounts counts;
    return PutBackPart(shard, mine, &counts);
  });
  if (slot) {
    if (back.ok()) back = journal_->Clear(*slot);
    // The IDs stay held until the put-back is finished.
    if (!back.ok()) KeepUnresolved(std::make_unique<shard_internal::UnsettledBatch>(*slot, held->Park()));
  }
  if (back.ok()) return err;
  return Join({err, Wrap(back, slot ? "put back the batch (tried again before the next write, or at the next open)"
                                    : "put back the batch")});
}

Error ShardedService::RollBack(const std::vector<IntentEntry>& entries, PutBackCounts* counts) const {
  std::vector<std::vector<const IntentEntry*>> by_shard(shards_.size());
  for (const IntentEntry& e : entries) by_shard[ShardForID(e.id)].push_back(&e);
  std::vector<PutBackCounts> per_shard(shards_.size());
  Error err = ParallelShards(
      [&](size_t i, VectorService& shard) -> Error { return PutBackPart(shard, by_shard[i], &per_shard[i]); });
  for (const PutBackCounts& c : per_shard) {
    counts->removed += c.removed;
    counts->restored += c.restored;
    counts->left += c.left;
  }
  return err;
}

Error ShardedService::ResolveSlot(size_t slot, bool at_open) {
  Result<std::optional<std::vector<IntentEntry>>> intent = journal_->Read(slot);
  if (!intent.ok()) return intent.error();
  if (*intent) {
    const auto started = std::chrono::steady_clock::now();
    if (at_open) {
      fmt::print(stderr, "sharded service: rolling back the batch intent {} ({} IDs) left pending\n",
                 journal_->SlotPath(slot), (*intent)->size());
    }
    PutBackCounts counts;
    Error err = RollBack(**intent, &counts);
    if (at_open) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (err.ok()) {
        fmt::print(stderr,
                   "sharded service: rolled back the batch intent {} in {:.1f} s: {} IDs deleted, {} restored, {} "
                   "left as they were\n",
                   journal_->SlotPath(slot), seconds, counts.removed, counts.restored, counts.left);
      } else {
        fmt::print(stderr, "sharded service: the batch intent {} could not be rolled back after {:.1f} s: {}\n",
                   journal_->SlotPath(slot), seconds, err.message());
      }
    }
    if (!err.ok()) return err;
  }
  return journal_->Clear(slot);
}

void ShardedService::KeepUnresolved(std::unique_ptr<shard_internal::UnsettledBatch> batch) {
  std::lock_guard lock(unresolved_mu_);
  unresolved_.push_back(std::move(batch));
  any_unresolved_.store(true, std::memory_order_release);
}

Error ShardedService::SettleUnresolved() {
  if (!any_unresolved_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(unresolved_mu_);
  // Newest first, as at open; each batch's IDs are freed once it is.
  while (!unresolved_.empty()) {
    if (Error err = ResolveSlot(unresolved_.back()->slot, false); !err.ok()) {
      return Wrap(err, "put back an earlier batch");
    }
    unresolved_.pop_back();
  }
  any_unresolved_.store(false, std::memory_order_release);
  return {};
}

Error ShardedService::AddVector(const std::string& id, const std::vector<double>& values) {
  if (shards_.empty()) return ErrNoShardsConfigured;
  const std::string_view ids[] = {id};
  Result<IDHold> held = HoldIDs(ids, false);
  if (!held.ok()) return held.error();
  return shards_[ShardForID(id)].service->AddVector(id, values);
}

Error ShardedService::AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                                            const std::map<std::string, std::string>& metadata) {
  if (shards_.empty()) return ErrNoShardsConfigured;
  const std::string_view ids[] = {id};
  Result<IDHold> held = HoldIDs(ids, false);
  if (!held.ok()) return held.error();
  VectorService& shard = *shards_[ShardForID(id)].service;
  if (shard.Capabilities().Has(ServiceCapability::kMetadataIngest)) {
    return shard.AddVectorWithMetadata(id, values, metadata);
  }
  // As the batch add: no metadata needs no capability, and metadata the
  // shard cannot keep is refused rather than dropped.
  if (metadata.empty()) return shard.AddVector(id, values);
  return ErrShardMetadataUnsupported;
}

Error ShardedService::AddVectors(const std::vector<index::Vector>& vectors) {
  if (vectors.empty()) return ErrInvalidValues;
  return WriteBatch(Rows64(vectors));
}

Error ShardedService::AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                                             const std::vector<std::map<std::string, std::string>>& metadata) {
  if (metadata.size() != vectors.size()) {
    return Error::New(ErrorCode::kInvalidArgument, fmt::format("metadata count {} does not match vector count {}",
                                                               metadata.size(), vectors.size()));
  }
  std::vector<index::Vector> paired = vectors;
  for (size_t i = 0; i < paired.size(); i++) paired[i].metadata = metadata[i];
  return AddVectors(paired);
}

// Each batch is all or nothing; the batches written before a failure stay.
Error ShardedService::AddVectorsStream(const VectorBatchSource& next) {
  return PullBatches(next, [this](const std::vector<index::Vector>& batch) { return AddVectors(batch); });
}

Error ShardedService::AddVectorsStream32(const VectorBatch32Source& next) {
  return PullBatches(next, [this](const std::vector<VectorBatch32>& batch) { return WriteBatch(Rows32(batch)); });
}

Error ShardedService::DeleteVector(const std::string& id) {
  if (shards_.empty()) return index::ErrVectorNotFound;
  const std::string_view ids[] = {id};
  Result<IDHold> held = HoldIDs(ids, false);
  if (!held.ok()) return held.error();
  return shards_[ShardForID(id)].service->DeleteVector(id);
}

}  // namespace brindlow::core
