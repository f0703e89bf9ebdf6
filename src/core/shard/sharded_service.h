// ShardedService: one logical vector collection spread over a fixed list of
// shards, each a complete VectorService (a shard of this process in its own
// directory, opened by the caller's opener, or a shard given by the
// caller). Shards are reached only through their roles: VectorService and
// the ShardTransfer it hands out. An ID lives on the shard that
// ShardForID names, under "modulo-v1" or "rendezvous-v1" routing; every
// operation either goes to that shard or fans out to all of them and merges
// the answers.
//
// The layout holds no lock while a shard works: the shard list, IDs,
// hashes, routing and width are fixed at construction, and each shard
// guards itself (writes wait only for the put-back of an earlier failed
// batch, below). A fan-out runs
// one task per shard, at most the width at once, on the caller and on
// threads of its own (no shared pool, so fan-outs nest), and joins them all
// before it returns; errors come back joined in the order the shards failed.
//
// A shard may be held by several layouts at once (a migration builds the new
// layout from some of the old one's handles): the handles of one shard share
// a count of the layouts holding it, and Close and Retire close a shard only
// for its last holder.
//
// A batch that spans shards is all or nothing: the layout reads what the
// shards hold of its IDs, and, when it keeps files (LayoutFiles), writes
// that down as the batch's intent before any shard applies its part. A
// batch answered with an error is put back on every shard; an intent that
// a crash or a failed put-back left is rolled back when the layout opens,
// and a put-back that failed is tried again before the next write.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "core/service/shard.h"
#include "core/service/shard_transfer.h"
#include "core/service/vector_service.h"

namespace brindlow::core {

inline const Error ErrNoShardsConfigured = Error::New(ErrorCode::kFailedPrecondition, "no shards configured");
inline const Error ErrShardMetadataUnsupported =
    Error::New(ErrorCode::kUnimplemented, "shard does not support vector metadata");
inline const Error ErrShardFloat32Unsupported =
    Error::New(ErrorCode::kUnimplemented, "shard does not support float32 bulk ingestion");
// Carries the shard: "shard 1 is still held by another layout".
inline const Error ErrShardHeldElsewhere =
    Error::New(ErrorCode::kFailedPrecondition, "shard is still held by another layout");

enum class ShardRouting : uint8_t {
  kModulo,      // "modulo-v1": the ID's hash modulo the shard count
  kRendezvous,  // "rendezvous-v1": the highest score of the ID against each durable shard ID
};

// How many layouts hold one shard; every handle of that shard shares it.
struct ShardHolders {
  std::atomic<int64_t> layouts{0};
};

// One shard: the service every operation goes through. holders is shared by
// every layout holding the shard; a handle without one gets a fresh count
// when a layout takes it.
struct ShardHandle {
  std::shared_ptr<VectorService> service;
  std::shared_ptr<ShardHolders> holders;
};

// The shard's transfer role when it offers cap; null otherwise.
inline ShardTransfer* TransferOffering(VectorService& shard, ShardTransferCapability cap) {
  ShardTransfer* transfer = shard.Transfer();
  return transfer != nullptr && transfer->Capabilities().Has(cap) ? transfer : nullptr;
}

// Opens the shard of the given options (its own directories set): the
// node hands in core::OpenShard, so that the layout knows shards only by
// their roles.
using ShardOpener = std::function<Result<std::unique_ptr<VectorService>>(const ServiceOptions& options)>;

// Refuses an empty list ("at least one durable shard ID is required"), an
// ID that is blank after trimming ("durable shard ID is required") and an
// ID byte-equal to an earlier one ("durable shard IDs must be unique").
Error ValidateShardIDs(const std::vector<std::string>& shard_ids);

// 64-bit FNV-1a over the bytes of value.
uint64_t StableFNV64(std::string_view value);
// The SplitMix64 finaliser over key_hash XOR shard_hash.
uint64_t RendezvousScoreHashes(uint64_t key_hash, uint64_t shard_hash);

// Shard index's options: "shard-%04d" under the vector path (a persistent
// store with a blank path first takes kDefaultVectorPath, as a single
// Service does) and between the snapshot's and the WAL's directory and base
// name; each path only when set.
ServiceOptions ShardServiceOptions(const ServiceOptions& opts, size_t index);

// Hits of every group by ascending distance, then ID byte-wise; each ID
// once, with its smallest distance; at most k (all when k <= 0).
std::vector<SearchResult> MergeSearchResults(const std::vector<std::vector<SearchResult>>& groups, int64_t k);

class ShardedService;
namespace shard_internal {
class FanOutPool;
class BatchJournal;
class BatchRows;
struct IntentEntry;
struct PutBackCounts;
class IDLocks;
class IDHold;
struct UnsettledBatch;
struct LayoutInternals;
}  // namespace shard_internal

// Where a layout keeps the intents of its batches in flight
// ("<dir>/batch-intents"). Without a directory a failed batch is put back
// in process only, and a crash may leave part of it.
struct LayoutFiles {
  std::string dir;
  FileSystem* file_system = nullptr;  // null: FileSystem::Default()
  uint32_t dir_mode = 0755;           // of the intents' directory
  // The locks of the layout's data directories, held as long as the layout.
  std::shared_ptr<const std::vector<DirLock>> dir_locks;
};

// "modulo-v1" over shard_count shards (0 or less: 1) opened by open, all at
// once, one task each. The layout's own data directories (ShardLayoutDirs)
// are locked first, before anything reads them, and held as long as the
// layout; each shard locks its own as it opens them. A shard that fails to
// open makes the call return its error, the shards opened by then closed. A width of 0, negative or above
// the count is the count. The data directories must hold this layout or
// none (layout_record.h: ErrShardLayoutMismatch otherwise); the layout is
// recorded in them once the shards are open, and keeps its batch intents in
// the first.
Result<std::unique_ptr<ShardedService>> NewShardedService(const ServiceOptions& opts, int64_t shard_count,
                                                          int64_t fanout_concurrency, const ShardOpener& open);
// "rendezvous-v1" over one shard per durable ID (ValidateShardIDs first);
// shard i carries shard_ids[i].
Result<std::unique_ptr<ShardedService>> NewShardedServiceWithIDs(const ServiceOptions& opts,
                                                                 const std::vector<std::string>& shard_ids,
                                                                 int64_t fanout_concurrency, const ShardOpener& open);
// A layout over given shards. Under kRendezvous shard_ids holds one valid
// durable ID per shard; under kModulo it is empty or holds one entry per
// shard. Every shard needs a service. With files.dir set, the intents a
// crash left there are rolled back before the call returns; one that cannot
// be is the error ("put back a batch a crash interrupted: ...").
Result<std::unique_ptr<ShardedService>> NewShardedServiceFromShards(std::vector<ShardHandle> shards,
                                                                    std::vector<std::string> shard_ids,
                                                                    ShardRouting routing,
                                                                    int64_t fanout_concurrency,
                                                                    const LayoutFiles& files = {});

class ShardedService final : public VectorService {
 public:
  using ShardFn = std::function<Error(size_t index, VectorService& shard)>;

  // Gives up this layout's hold on its shards; closes none of them.
  ~ShardedService() override;
  ShardedService(const ShardedService&) = delete;
  ShardedService& operator=(const ShardedService&) = delete;

  // ---- layout ----
  // The shard index of a public ID, hashed byte for byte; 0 with no shards.
  int ShardForID(std::string_view id) const;
  // Whether shard owns id under this layout; a copy of id on any other
  // shard is a stray, which reads pass over and copies leave behind.
  bool Owns(size_t shard, std::string_view id) const { return static_cast<size_t>(ShardForID(id)) == shard; }
  // One task per shard, at most limit (1 when limit <= 0) running fn at
  // once; every task runs, and the errors come back joined in the order
  // they arose. ErrNoShardsConfigured with no shards.
  Error ParallelShardsLimit(int64_t limit, const ShardFn& fn) const;
  // ParallelShardsLimit at the layout's width.
  Error ParallelShards(const ShardFn& fn) const;

  const std::vector<ShardHandle>& shards() const { return shards_; }
  // One entry per shard: its durable ID under rendezvous routing, else "".
  const std::vector<std::string>& shard_ids() const { return shard_ids_; }
  ShardRouting routing() const { return routing_; }
  int64_t fanout_concurrency() const { return fanout_concurrency_; }

  // The two moments of a prebuilt reshard at which a caller may act: right
  // after the source offsets are captured, and before the source logs are
  // drained. Set before a reshard runs, not during one.
  void SetReshardHooks(std::function<void()> after_snapshot, std::function<void()> before_drain);
  const std::function<void()>& after_snapshot_hook() const { return after_snapshot_; }
  const std::function<void()>& before_drain_hook() const { return before_drain_; }

  // Checkpoints every shard that offers it, all at once.
  Error Checkpoint() override;
  // Closes, all at once and with Retire where a shard offers it, the shards
  // this layout is the last holder of: a layout that a migration has
  // replaced. A later Close closes no shard another layout still holds.
  Error Retire() override;
  // Deletes from every shard, at the layout's width, the vectors another
  // shard of this layout owns: the strays a migration into a layout that
  // reuses shards leaves on them. For the caller managing layouts, once
  // this layout serves and the one migrated from (which owns some of them)
  // is retired: while another layout still holds one of the shards nothing
  // is deleted (ErrShardHeldElsewhere). Returns how many it deleted; a
  // shard it cannot list or delete from is the error.
  Result<int64_t> DeleteStrays();
  // The prebuilt segments the shards built on their own side.
  uint64_t DestinationPrebuiltBuilds();

  // ---- VectorService ----
  ServiceCapabilities Capabilities() const override;
  Error AddVector(const std::string& id, const std::vector<double>& values) override;
  // All or nothing. A batch within one shard is that shard's own call;
  // one across shards is checked first (IDs, values), then fans out; when a
  // shard fails, every shard with a part is put back as it was: the vectors
  // the call replaced are restored and only those it created are deleted.
  Error AddVectors(const std::vector<index::Vector>& vectors) override;
  // Once, all shards at once; later calls return the first result.
  Error Close() override;
  Error DeleteVector(const std::string& id) override;
  Result<index::Vector> GetVector(const std::string& id) override;
  // Every vector its owning shard holds, sorted by ID, with metadata.
  std::vector<index::Vector> ListVectors() override;
  core::ListVectorsPage ListVectorsPage(const ListVectorsOptions& opts) override;
  Result<std::vector<SearchResult>> Search(const std::vector<double>& values, int64_t k) override;
  Result<std::vector<BatchSearchResult>> SearchBatch(const std::vector<BatchSearchQuery>& queries) override;
  ServiceStats Stats() override;
  // The shards' answers joined: a failing shard fails the layout.
  Error PersistenceHealth() override;
  Error Health() override;
  ShardTransfer* Transfer() override { return &transfer_; }

  Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                              const std::map<std::string, std::string>& metadata) override;
  Error AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                               const std::vector<std::map<std::string, std::string>>& metadata) override;
  Error AddVectorsStream(const VectorBatchSource& next) override;
  Error AddVectorsStream32(const VectorBatch32Source& next) override;
  Result<std::vector<SearchResult>> SearchFiltered(const std::vector<double>& values, int64_t k,
                                                   const VectorFilter& filter) override;
  Result<std::vector<SearchResult>> SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                         const VectorFilter& filter,
                                                         const DistanceMetric& metric) override;
  Result<std::vector<SearchResult>> SearchStructured(const std::vector<double>& values, int64_t k,
                                                     const StructuredFilter& filter,
                                                     const DistanceMetric& metric) override;
  Error WarmMetricANN(const std::vector<DistanceMetric>& metrics) override;
  // A page without the strays of other shards that never skips a vector;
  // a shard's failure is the error.
  Result<core::ListVectorsPage> ListVectorsPageChecked(const ListVectorsOptions& opts) override;

  // ---- not offered: a count, float32 batches, metadata reads and the
  // delta log belong to single shards ----
  Error AddVectors32(const std::vector<VectorBatch32>& vectors) override;
  Result<int64_t> VectorCount() override;
  Result<std::map<std::string, std::string>> VectorMetadata(const std::string& id) override;
  Error ReplayDeltasSince(uint64_t offset, DeltaVisitor fn) override;
  uint64_t CurrentDeltaOffset() override { return 0; }
  Result<std::map<std::string, std::map<std::string, std::string>>> VectorMetadataBatch(
      const std::vector<std::string>& ids) override;
  // A batch is split across shards at its write, so none can be prepared
  // as a whole ahead of it.
  Result<PreparedVectors> PrepareVectors(std::vector<index::Vector> vectors,
                                         std::vector<std::map<std::string, std::string>> metadata) override;
  Error AddPreparedVectors(PreparedVectors& batch) override;
  // A batch's shards put back their parts with it; the layout offers none.
  Error WriteChanges(std::span<const VectorChange> changes) override;

 private:
  friend struct shard_internal::LayoutInternals;
  friend Result<std::unique_ptr<ShardedService>> NewShardedServiceFromShards(std::vector<ShardHandle> shards,
                                                                            std::vector<std::string> shard_ids,
                                                                            ShardRouting routing,
                                                                            int64_t fanout_concurrency,
                                                                            const LayoutFiles& files);

  // The layout's own data-moving role: the sum of what its shards built.
  class LayoutTransfer final : public ShardTransferBase {
   public:
    explicit LayoutTransfer(ShardedService* owner) : owner_(owner) {}
    ShardTransferCapabilities Capabilities() const override { return {ShardTransferCapability::kDestinationBuilds}; }
    uint64_t DestinationPrebuiltBuilds() override { return owner_->DestinationPrebuiltBuilds(); }

   private:
    ShardedService* owner_;
  };

  ShardedService(std::vector<ShardHandle> shards, std::vector<std::string> shard_ids, ShardRouting routing,
                 int64_t fanout_concurrency);

  // Gives up this layout's hold on shard i, once; true when it was the
  // last holder.
  bool ReleaseShard(size_t i);
  // Whether no layout holds shard i any more.
  bool Unheld(size_t i) const { return shards_[i].holders->layouts.load() == 0; }

  // ---- writes (ingest.cc) ----
  // A batch's parts on their shards, all or nothing.
  Error WriteBatch(const shard_internal::BatchRows& rows);
  // Puts back the IDs of an intent on their shards, every shard asked;
  // counts adds what it did.
  Error RollBack(const std::vector<shard_internal::IntentEntry>& entries, shard_internal::PutBackCounts* counts) const;
  // Rolls back the intent in a slot, if any, and frees the slot; at_open
  // logs the start and the end of the roll-back.
  Error ResolveSlot(size_t slot, bool at_open);
  // A slot whose intent could not be resolved now, with its batch's IDs,
  // parked; every write settles it first.
  void KeepUnresolved(std::unique_ptr<shard_internal::UnsettledBatch> batch);
  // Settles the slots kept so; their failure is the error.
  Error SettleUnresolved();
  // Holds ids for a write, once earlier batches are settled: alone for a
  // batch that may put them back, shared for any other write.
  Result<shard_internal::IDHold> HoldIDs(std::span<const std::string_view> ids, bool exclusive);

  // ---- search (search.cc) ----
  // ask(shard, k) on every shard at the layout's width; strays dropped
  // and the shard asked again for the ones they displaced; merged.
  using ShardSearch = std::function<Result<std::vector<SearchResult>>(VectorService& shard, int64_t k)>;
  Result<std::vector<SearchResult>> FanOutSearch(int64_t k, const ShardSearch& ask) const;
  // Drops the hits of shard i whose ID routes elsewhere; how many it dropped.
  size_t DropStrays(size_t i, std::vector<SearchResult>& hits) const;

  // ---- listing (listing.cc) ----
  // Fills the metadata of listed vectors from their owning shards.
  void EnrichVectorMetadata(std::vector<index::Vector>& vectors) const;

  std::vector<ShardHandle> shards_;
  std::vector<std::string> shard_ids_;
  std::vector<uint64_t> shard_hashes_;  // rendezvous only
  ShardRouting routing_;
  int64_t fanout_concurrency_;
  std::function<void()> after_snapshot_;
  std::function<void()> before_drain_;
  LayoutTransfer transfer_{this};

  // Whether this layout still holds each shard (released by Close, Retire
  // or the destructor).
  std::unique_ptr<std::atomic<bool>[]> held_;

  // The helpers of the data operations' fan-outs, kept between calls.
  std::unique_ptr<shard_internal::FanOutPool> pool_;

  // Keeps other writes off the IDs of a batch across shards until it is
  // cleared or put back.
  std::unique_ptr<shard_internal::IDLocks> id_locks_;
  // Before the journal, so that they go after its files.
  std::shared_ptr<const std::vector<DirLock>> dir_locks_;
  // The intents of batches across shards; null without LayoutFiles.
  std::unique_ptr<shard_internal::BatchJournal> journal_;
  std::mutex unresolved_mu_;  // held while settling
  // The batches whose put-back failed, oldest first; guarded by unresolved_mu_.
  std::vector<std::unique_ptr<shard_internal::UnsettledBatch>> unresolved_;
  std::atomic<bool> any_unresolved_{false};

  std::once_flag close_once_;
  Error close_err_;
};

}  // namespace brindlow::core
