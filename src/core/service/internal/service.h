// Service: the vector service of one shard, a facade over its parts.
//
// One vector store (reached through the read cache when that is on), one
// index view over the same vectors (the exact in-memory index), one main
// approximate (ANN) index over internal IDs, one ID resolver between public
// string IDs and those internal IDs, and one snapshot-and-WAL backend that
// keeps a memory store durable. Each is a part that owns its state and its
// lock (internal/store_part.h, ann_part.h, metric_ann_part.h,
// metadata_part.h, text_part.h); the shard core holds what they share
// (internal/shard_core.h), the write path runs every change through them
// (internal/write_path.h) and the searcher reads them
// (search/internal/searcher.h).
//
// Writes (ingest, delete, checkpoint) are serialised by the core's write
// lock and are all or nothing: a failed write leaves every structure as it
// was. With the memory store, ingest and delete calls that arrive together
// run as one group under one holder of the write lock and share one WAL
// flush; each still returns only after that flush, and all of them fail
// when it fails. Reads and searches take no service-wide lock.
//
// Construction restores the saved state; a failure there is returned to the
// caller. Close (or destruction) syncs the WAL and closes the parts once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "core/service/internal/ann_part.h"
#include "core/service/internal/metadata_part.h"
#include "core/service/internal/metric_ann_part.h"
#include "core/service/internal/shard_core.h"
#include "core/service/internal/store_part.h"
#include "core/service/internal/text_part.h"
#include "core/service/internal/write_path.h"
#include "core/service/prebuilt_ann_records.h"
#include "core/service/search/internal/searcher.h"
#include "core/service/shard.h"
#include "core/service/shard_transfer.h"
#include "core/service/transfer/internal/local_transfer.h"
#include "core/service/vector_service.h"
#include "index/ann/approximate_index.h"
#include "index/ann/ann_types.h"

namespace brindlow::core {

class Service;
// Builds a service and restores its saved state. Every failure (an
// unavailable setting, an unreadable snapshot or WAL) is returned.
Result<std::unique_ptr<Service>> NewServiceWithDeps(ServiceOptions opts, ServiceDeps deps);

class Service final : public VectorServiceBase {
 public:
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- VectorService ----
  ServiceCapabilities Capabilities() const override {
    return {ServiceCapability::kFloat32Batch,   ServiceCapability::kCheckpoint,
            ServiceCapability::kVectorCount,    ServiceCapability::kMetadataIngest,
            ServiceCapability::kBatchMetadataIngest, ServiceCapability::kMetadataRead,
            ServiceCapability::kMetadataBatchRead, ServiceCapability::kDeltaReplay,
            ServiceCapability::kFiltered,       ServiceCapability::kFilteredMetric,
            ServiceCapability::kStructured,     ServiceCapability::kMetricWarmup,
            ServiceCapability::kPreparedIngest, ServiceCapability::kCheckedPage,
            ServiceCapability::kRetire,         ServiceCapability::kChangeBatch};
  }
  Error AddVector(const std::string& id, const std::vector<double>& values) override;
  Error AddVectors(const std::vector<index::Vector>& vectors) override;
  Error Close() override;
  // Close without writing an ANN checkpoint.
  Error Retire() override;
  Error DeleteVector(const std::string& id) override;
  Result<index::Vector> GetVector(const std::string& id) override;
  std::vector<index::Vector> ListVectors() override;
  // A vector the store cannot read is left out; a store that cannot list
  // its IDs gives an empty page.
  core::ListVectorsPage ListVectorsPage(const ListVectorsOptions& opts) override;
  Result<std::vector<SearchResult>> Search(const std::vector<double>& values, int64_t k) override;
  Result<std::vector<BatchSearchResult>> SearchBatch(const std::vector<BatchSearchQuery>& queries) override;
  ServiceStats Stats() override;

  // ---- the optional operations it offers ----
  Error AddVectors32(const std::vector<VectorBatch32>& vectors) override;
  Error Checkpoint() override;
  Result<int64_t> VectorCount() override;
  // The failing snapshot (until one succeeds), else the failed WAL append
  // (until one succeeds), else the store write the disk refused (until a
  // store write succeeds); Health's probes clear them too.
  Error PersistenceHealth() override;
  // PersistenceHealth, after a probe write beside each path that failed,
  // then whether the store's files can be written: the vector directory of
  // a persistent store, else the directories of the snapshot and the WAL.
  Error Health() override;
  Error ReplayDeltasSince(uint64_t offset, DeltaVisitor fn) override;
  uint64_t CurrentDeltaOffset() override;
  // The page, or the store's error when it cannot list its IDs or read a
  // listed vector; a vector deleted since its ID was listed is left out.
  Result<core::ListVectorsPage> ListVectorsPageChecked(const ListVectorsOptions& opts) override;

  // Raw distances (squared Euclidean for "l2", 1 - cos, the negated dot)
  // ordered by distance then ID; only an unfiltered "l2" search answers
  // Search's Euclidean distances.
  Result<std::vector<SearchResult>> SearchFiltered(const std::vector<double>& values, int64_t k,
                                                   const VectorFilter& filter) override;
  Result<std::vector<SearchResult>> SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                         const VectorFilter& filter,
                                                         const DistanceMetric& metric) override;
  Result<std::vector<SearchResult>> SearchStructured(const std::vector<double>& values, int64_t k,
                                                     const StructuredFilter& filter,
                                                     const DistanceMetric& metric) override;
  // Builds the per-metric ANN indexes of metrics ("l2" has the main index);
  // nothing in "exact" mode. Indexes built before a failure stay built.
  Error WarmMetricANN(const std::vector<DistanceMetric>& metrics) override;
  Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                              const Metadata& metadata) override;
  Error AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                               const std::vector<Metadata>& metadata) override;
  // PrepareBatch ahead of the write; a batch prepared by another service
  // is prepared again at its write.
  Result<PreparedVectors> PrepareVectors(std::vector<index::Vector> vectors, std::vector<Metadata> metadata) override;
  Error AddPreparedVectors(PreparedVectors& batch) override;
  Result<Metadata> VectorMetadata(const std::string& id) override;
  // WritePath::WriteChanges.
  Error WriteChanges(std::span<const VectorChange> changes) override;
  Result<std::map<std::string, Metadata>> VectorMetadataBatch(const std::vector<std::string>& ids) override;

  // The shard's data-moving role, owned by the service; valid while it
  // lives.
  ShardTransfer* Transfer() override { return &transfer_; }

 private:
  friend Result<std::unique_ptr<Service>> NewServiceWithDeps(ServiceOptions opts, ServiceDeps deps);
  friend class ServiceInternals;

  // What NewServiceWithDeps builds before the service.
  struct Parts {
    std::vector<DirLock> dir_locks;
    ShardSettings settings;
    std::shared_ptr<PersistenceBackend> persistence;
    std::shared_ptr<index::VectorIndex> view;
    bool scan_in_view = false;
    std::shared_ptr<VectorStore> store;
    std::shared_ptr<IDResolver> resolver;
    ANNBuilderFunc ann_builder;
    MetricANNFactory metric_ann_factory;
    LocalTransferOptions transfer;
  };
  explicit Service(Parts parts);
  Error CloseOnce(bool write_ann_checkpoint);
  // First, so that they go last: the service may write until it goes, and
  // by then every part has closed its files.
  std::vector<DirLock> dir_locks_;
  ShardCore core_;
  ViewPart view_;
  StorePart store_;
  ResolverPart resolver_;
  ANNPart ann_;
  MetricANNPart metric_ann_;
  // Bound to metadata_ before it is built; reads it only once both are.
  TextPart text_;
  MetadataPart metadata_;
  WritePath writes_;
  Searcher search_;

  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  Error close_err_;       // guarded by close_mu_

  LocalTransfer transfer_;
};

// A shard's parts as this module's tests and benchmarks reach them, to look
// at what the role does not show (the index a write built, the text index,
// the normalised settings); the server's code goes through the roles.
class ServiceInternals {
 public:
  explicit ServiceInternals(Service& s) : s_(s) {}
  LocalTransfer& transfer() const { return s_.transfer_; }
  ANNPart& ann() const { return s_.ann_; }
  MetadataPart& metadata() const { return s_.metadata_; }
  TextPart& text() const { return s_.text_; }
  Searcher& search() const { return s_.search_; }
  const ShardSettings& settings() const { return s_.core_.settings; }

 private:
  Service& s_;
};

inline ServiceInternals Internals(Service& s) { return ServiceInternals(s); }

}  // namespace brindlow::core
