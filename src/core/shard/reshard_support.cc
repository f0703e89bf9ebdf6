// What the prebuilt reshard's phases share: data-node tests, source
// offsets, the single-vector write, the filtered replay, the settings and
// names, and the deduper of the versioned sources.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>

#include "base/env.h"
#include "base/strings.h"
#include "core/service/shard.h"
#include "core/shard/internal/reshard_parts.h"
#include "core/shard/migration.h"
#include "core/shard/prebuilt_reshard.h"
#include "core/shard/vector_checksum.h"
#include "index/vector_index.h"

namespace brindlow::core {

bool SameDataNode(VectorService& left, VectorService& right) {
  // One service object is always its own data node. Any other pair needs both sides to report
  // kDataNodeIdentity.
  if (&left == &right) return true;
  ShardTransfer* l = left.Transfer();
  ShardTransfer* r = right.Transfer();
  if (l == nullptr || r == nullptr || !l->Capabilities().Has(ShardTransferCapability::kDataNodeIdentity) ||
      !r->Capabilities().Has(ShardTransferCapability::kDataNodeIdentity)) {
    return false;
  }
  const std::string identity = l->DataNodeIdentity();
  // An empty identity never matches, so two services that both report "" count as different nodes.
  return !identity.empty() && r->DataNodeIdentity() == identity;
}

// True as soon as any source/target pair shares a node. If either layout has no shards, the result
// is false.
bool LayoutsShareDataNodes(const ShardedService& source, const ShardedService& target) {
  for (const ShardHandle& s : source.shards()) {
    for (const ShardHandle& t : target.shards()) {
      if (SameDataNode(*s.service, *t.service)) return true;
    }
  }
  return false;
}

Result<uint64_t> MigrationSourceOffset(VectorService& source) {
  ShardTransfer* transfer = source.Transfer();
  // The checked offset from the transfer is preferred; the service's plain offset is used only
  // when no checked one is offered.
  if (transfer != nullptr && transfer->Capabilities().Has(ShardTransferCapability::kCheckedDeltaOffset)) {
    return transfer->CurrentDeltaOffsetChecked();
  }
  if (source.Capabilities().Has(ServiceCapability::kDeltaReplay)) return source.CurrentDeltaOffset();
  return ErrPrebuiltSourceNoOffset;
}

namespace reshard_internal {

// Returns true when the destination already holds id with the same checksum. Returns false when it
// does not hold id, or when it held a differing copy, which is then deleted so that a following
// add is not refused.
Result<bool> HeldForReshard(VectorService& destination, const std::string& id, std::span<const double> values) {
  Result<index::Vector> held = destination.GetVector(id);
  if (!held.ok()) {
    if (held.error().Is(index::ErrVectorNotFound)) return false;
    return held.error();
  }
  // The held copy's metadata counts: a vector that carries any is replaced
  // by one without, as the source's record has none.
  if (destination.Capabilities().Has(ServiceCapability::kMetadataRead)) {
    Result<std::map<std::string, std::string>> metadata = destination.VectorMetadata(id);
    // If reading the metadata fails, the copy from GetVector is checksummed as it came.
    if (metadata.ok()) held->metadata = std::move(*metadata);
  }
  VectorChecksummer have, want;
  have.Add(*held);
  want.AddParts(id, values);
  Result<Sha256Sum> have_sum = have.Sum();
  Result<Sha256Sum> want_sum = want.Sum();
  if (!have_sum.ok()) return have_sum.error();
  if (!want_sum.ok()) return want_sum.error();
  if (*have_sum == *want_sum) return true;
  // Not-found is tolerated here, since the copy may have gone between the read and the delete.
  if (Error err = destination.DeleteVector(id); !err.ok() && !err.Is(index::ErrVectorNotFound)) return err;
  return false;
}

namespace {

// Single-precision values that widen back to exactly these: only then does
// a float32 batch write what a single write of the doubles would.
bool NarrowExactly(std::span<const double> values, std::vector<float>& out) {
  // If this returns false, out is left partly filled; callers do not use it then. Example: 0.5
  // narrows exactly, while 0.1 does not, because its float widens to a slightly different double.
  out.resize(values.size());
  for (size_t i = 0; i < values.size(); i++) {
    out[i] = static_cast<float>(values[i]);
    if (static_cast<double>(out[i]) != values[i]) return false;
  }
  return true;
}

Error TailVectorError(const Error& err, size_t source, size_t target, std::string_view id) {
  return WrapText(err, fmt::format("mutable tail source={} target={} vector={}: {}", source, target, QuoteGo(id),
                                   err.message()));
}

}  // namespace

Error ApplyReshardTail(VectorService& destination, std::span<const PrebuiltANNRecord* const> records, size_t source,
                       size_t target) {
  return ApplyReshardRecords(destination, records, [source, target](const Error& err, std::string_view id) {
    return TailVectorError(err, source, target, id);
  });
}

Error ApplyReshardRecords(VectorService& destination, std::span<const PrebuiltANNRecord* const> records,
                          const std::function<Error(const Error& err, std::string_view id)>& describe) {
  // Records are batched only when the destination takes float32 batches and every value of the
  // record narrows exactly. All other records go one by one through ApplyReshardVector.
  const bool batched = destination.Capabilities().Has(ServiceCapability::kFloat32Batch);
  std::vector<VectorBatch32> batch;
  std::vector<const PrebuiltANNRecord*> in_batch;
  // A failed batch is written again vector by vector: a write is repeated
  // harmlessly (an equal held copy is left alone), and the error then names
  // the vector it belongs to.
  auto flush = [&]() -> Error {
    if (batch.empty()) return {};
    Error err = destination.AddVectors32(batch);
    // The batch is cleared before the error check, while in_batch is kept, so the retry can go
    // through the records again.
    batch.clear();
    if (!err.ok()) {
      for (const PrebuiltANNRecord* r : in_batch) {
        if (Error e = ApplyReshardVector(destination, r->id, r->values); !e.ok()) {
          return describe(e, r->id);
        }
      }
    }
    in_batch.clear();
    return {};
  };
  for (const PrebuiltANNRecord* r : records) {
    VectorBatch32 v;
    if (!batched || !NarrowExactly(r->values, v.values)) {
      // The target sees its writes in the tail's order.
      if (Error err = flush(); !err.ok()) return err;
      if (Error err = ApplyReshardVector(destination, r->id, r->values); !err.ok()) {
        return describe(err, r->id);
      }
      continue;
    }
    // The held check runs before batching: an equal copy is skipped, and a differing copy is
    // deleted so the batch add will accept the ID.
    Result<bool> held = HeldForReshard(destination, r->id, r->values);
    if (!held.ok()) return describe(held.error(), r->id);
    if (*held) continue;
    v.id = r->id;
    batch.push_back(std::move(v));
    in_batch.push_back(r);
    // A batch is flushed once it reaches kTailBatchRecords. Any remainder is flushed at the end.
    if (batch.size() == kTailBatchRecords) {
      if (Error err = flush(); !err.ok()) return err;
    }
  }
  return flush();
}

}  // namespace reshard_internal

Error ApplyReshardVector(VectorService& destination, const std::string& id, const std::vector<double>& values) {
  // An equal copy already held makes this a no-op, which is what lets a failed batch be retried
  // vector by vector.
  Result<bool> held = reshard_internal::HeldForReshard(destination, id, values);
  if (!held.ok()) return held.error();
  if (*held) return {};
  return destination.AddVector(id, values);
}

PrebuiltANNReplay FilterPrebuiltANNReplay(PrebuiltANNReplay source, std::function<bool(std::string_view id)> include) {
  // Null arguments are reported when the replay runs, not when the filter is built.
  return [source = std::move(source), include = std::move(include)](const PrebuiltANNRecordVisitor& visit) -> Error {
    if (!source || !include) return ErrPrebuiltReplayFilterArgs;
    return source([&](const PrebuiltANNRecord& record) -> Error {
      // A record that is filtered out returns success, so the replay goes on to the next record.
      if (!include(record.id)) return {};
      return visit(record);
    });
  };
}

namespace reshard_internal {

VersionedSettings VersionedSettings::FromEnv() {
  VersionedSettings s;
  // Each setting is the positive value read from the environment, or the default, capped at its
  // maximum.
  s.queue_depth = std::min(PositiveEnvInt(kTargetQueueDepthEnv, kDefaultTargetQueueDepth), kMaxTargetQueueDepth);
  s.workers = std::min(PositiveEnvInt(kTargetWorkersEnv, kDefaultTargetWorkers), kMaxTargetWorkers);
  return s;
}

int64_t VersionedSourceParallelism(size_t sources) {
  const int64_t n = static_cast<int64_t>(sources);
  const int64_t set = PositiveEnvInt(kReshardSourceParallelismEnv, 0);
  // Example: with 10 sources, a setting of 3 gives 3 and a setting of 50 gives 10. With nothing
  // set, the result is min(10, kDefaultVersionedSources).
  const int64_t p = set > 0 ? std::min(set, n) : std::min(n, kDefaultVersionedSources);
  // Zero sources still yield a parallelism of 1.
  return std::max<int64_t>(p, 1);
}

uint64_t TopologyHash(const ShardedService& target) {
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t hash = StableFNV64(target.routing() == ShardRouting::kRendezvous ? "rendezvous-v1" : "modulo-v1");
  // Each shard ID is mixed in order, so the same IDs in a different order, or under a different
  // routing, give a different hash.
  for (const std::string& id : target.shard_ids()) hash = (hash ^ StableFNV64(id)) * kPrime;
  return hash;
}

std::string SealedSegmentID(uint64_t topology, size_t source, int64_t segment, size_t target) {
  // Example: topology 0xab, source 3, segment 12, target 1 gives
  // "reshard-00000000000000ab-s0003-g000012-t0001". Values wider than the padding simply widen the
  // field.
  return fmt::format("reshard-{:016x}-s{:04d}-g{:06d}-t{:04d}", topology, source, segment, target);
}

// The sequence is not padded: 7 is written as "-7".
std::string VersionedSegmentID(uint64_t cut_offset, size_t source, size_t target, int64_t sequence) {
  return fmt::format("versioned-{:016x}-s{:04d}-t{:04d}-{}", cut_offset, source, target, sequence);
}

ann::Options DefaultPartitionOptions() { return ApplyANNProfile("balanced", ann::Options{}); }

// Returns true for the first sighting of an ID, false for a repeat with identical values, and an
// error for a repeat with different values.
Result<bool> PrebuiltMigrationDeduper::Accept(size_t source_index, const PrebuiltANNRecord& record) {
  // The digest is taken outside the lock: sources hash at once.
  VectorChecksummer sum;
  sum.AddParts(record.id, record.values);
  Result<Sha256Sum> digest = sum.Sum();
  if (!digest.ok()) return digest.error();
  std::lock_guard lock(mu_);
  auto it = index_.find(std::string_view(record.id));
  if (it == index_.end()) {
    // An entry records where its ID starts in ids_ and how long it is. The ID bytes go into one
    // shared string instead of one string per entry, and index_ holds only entry numbers looked up
    // by ID.
    entries_.push_back(Entry{ids_.size(), static_cast<uint32_t>(record.id.size()), *digest});
    ids_.append(record.id);
    index_.insert(static_cast<uint32_t>(entries_.size() - 1));
    return true;
  }
  if (entries_[*it].digest == *digest) return false;
  return WrapText(ErrVersionedConflictingDuplicate,
                  fmt::format("versioned ANN source={} has conflicting duplicate vector {}", source_index,
                              QuoteGo(record.id)));
}

size_t PrebuiltMigrationDeduper::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t PrebuiltMigrationDeduper::MemoryBytes() const {
  std::lock_guard lock(mu_);
  // A table slot is an entry number and one control byte.
  return ids_.capacity() + entries_.capacity() * sizeof(Entry) + index_.capacity() * (sizeof(uint32_t) + 1);
}

}  // namespace reshard_internal
}  // namespace brindlow::core
