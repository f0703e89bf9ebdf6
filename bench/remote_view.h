// A shard of this process seen as a layout sees a shard on another node:
// every operation reaches the shard, but its transfer role offers nothing
// that only a shard of this process can (its facts, its store's own
// float32 walk and staged ingest, its incoming files), so a reshard moves
// it by what remains, as it would a peer's.
#pragma once

#include <memory>
#include <utility>

#include "core/service/vector_service.h"

namespace brindlow::bench {

// A transfer role laid over another ShardTransfer. Capabilities takes the inner set minus four,
// and each method that belongs to a removed capability answers NotOffered with its own name. Every
// other method hands its arguments to the inner object unchanged and returns its result.
class RemoteTransferView final : public core::ShardTransferBase {
 public:
  // The pointer is stored as given and never owned or freed, so the inner transfer must stay valid
  // for as long as this view is used. RemoteView takes it from the service it holds by shared_ptr.
  explicit RemoteTransferView(core::ShardTransfer* inner) : inner_(inner) {}

  // The view starts from the inner set, so it never offers more than the inner does. For example,
  // an inner offering kShardFacts, kStagedIngest and some other capability X leaves only X here.
  core::ShardTransferCapabilities Capabilities() const override {
    return inner_->Capabilities()
        .Without(core::ShardTransferCapability::kShardFacts)
        .Without(core::ShardTransferCapability::kStoreRange32)
        .Without(core::ShardTransferCapability::kStagedIngest)
        .Without(core::ShardTransferCapability::kIncomingFiles);
  }
  // From here to BuildPrebuiltSegment every call forwards. These are the prebuilt-ANN export,
  // reserve, upload, apply and build steps that stay open to a layout that sees this shard as
  // remote.
  uint64_t DestinationPrebuiltBuilds() override { return inner_->DestinationPrebuiltBuilds(); }
  int64_t MigrationPageLimit() override { return inner_->MigrationPageLimit(); }
  Error ExportANNState(const core::PrebuiltANNStateVisitor& visit) override { return inner_->ExportANNState(visit); }
  Error VisitSealedANNRecords(const core::SealedANNVisitor& visit) override {
    return inner_->VisitSealedANNRecords(visit);
  }
  Result<std::vector<core::PrebuiltANNRecord>> SnapshotMutableANNRecords() override {
    return inner_->SnapshotMutableANNRecords();
  }
  Result<core::ANNMigrationConfig> PrebuiltANNMigrationConfig() override {
    return inner_->PrebuiltANNMigrationConfig();
  }
  Result<ann::Options> ANNProfile() override { return inner_->ANNProfile(); }
  Result<std::vector<core::IDMappingEntry>> ReservePrebuiltIDs(const std::vector<std::string>& ids) override {
    return inner_->ReservePrebuiltIDs(ids);
  }
  Result<std::string> UploadPrebuiltSnapshot(const ann::SegmentManifest& manifest,
                                             const std::string& source_path) override {
    return inner_->UploadPrebuiltSnapshot(manifest, source_path);
  }
  Error ApplyPrebuiltSegment(const ann::SegmentManifest& manifest, const core::PrebuiltANNReplay& replay) override {
    return inner_->ApplyPrebuiltSegment(manifest, replay);
  }
  Error ApplyPrebuiltANNSnapshotFile(const std::string& path, const ann::SegmentManifest& manifest,
                                     const core::PrebuiltANNReplay& replay) override {
    return inner_->ApplyPrebuiltANNSnapshotFile(path, manifest, replay);
  }
  Error ApplyPrebuiltANNSnapshotSpoolFile(const std::string& snapshot_path, const ann::SegmentManifest& manifest,
                                          const std::string& records_path) override {
    return inner_->ApplyPrebuiltANNSnapshotSpoolFile(snapshot_path, manifest, records_path);
  }
  Result<ann::SegmentManifest> BuildPrebuiltSegment(const std::string& segment_id, const std::string& metric,
                                                    const ann::Options& options,
                                                    const core::PrebuiltANNReplay& replay) override {
    return inner_->BuildPrebuiltSegment(segment_id, metric, options, replay);
  }
  // NewIncomingSpool is refused through NotOffered instead of forwarded, matching the removed
  // kIncomingFiles, so even a caller that skips the Capabilities check cannot reach this process's
  // incoming-file path.
  Result<std::unique_ptr<core::PrebuiltRecordSpool>> NewIncomingSpool(const ann::SegmentManifest&) override {
    return NotOffered("NewIncomingSpool");
  }
  // ApplyIncomingSpool is refused for the same reason as NewIncomingSpool, so no spool can be
  // applied through the view.
  Error ApplyIncomingSpool(const ann::SegmentManifest&, const std::string&) override {
    return NotOffered("ApplyIncomingSpool");
  }
  // NewBuildDirectory is refused as well, so the view never hands out a build directory of this
  // process.
  Result<std::string> NewBuildDirectory() override { return NotOffered("NewBuildDirectory"); }
  // The node identity and delta offset are the inner's own, so the view reports the same node and
  // position as the shard it wraps.
  std::string DataNodeIdentity() override { return inner_->DataNodeIdentity(); }
  Result<uint64_t> CurrentDeltaOffsetChecked() override { return inner_->CurrentDeltaOffsetChecked(); }
  // RangeStoreVectors32From is refused to match the removed kStoreRange32, so a reshard cannot
  // take the store's own float32 walk through this view.
  Error RangeStoreVectors32From(uint64_t, core::Vector32Visitor) override {
    return NotOffered("RangeStoreVectors32From");
  }
  // AddVectors32Staged is refused to match the removed kStagedIngest.
  Error AddVectors32Staged(const std::vector<core::VectorBatch32>&) override {
    return NotOffered("AddVectors32Staged");
  }
  // Not offered (no kShardFacts), so no caller asks.
  bool HoldsMetadata() override { return inner_->HoldsMetadata(); }
  // These three flags and the segment size pass through, so segment cutting and prebuilt
  // application behave as the inner shard's do.
  bool CutsSealedSegments() override { return inner_->CutsSealedSegments(); }
  bool AppliesPrebuilt() override { return inner_->AppliesPrebuilt(); }
  int64_t SegmentMaxNodes() override { return inner_->SegmentMaxNodes(); }

 private:
  core::ShardTransfer* inner_;
};

// A VectorService that forwards every data, search, delta and lifecycle call to a shared inner
// service. The one exception is Transfer, which returns the narrowed transfer view held inside
// this object.
class RemoteView final : public core::VectorService {
 public:
  // transfer_ is built from inner_ after inner_ has taken the moved pointer. This works only
  // because inner_ is declared before transfer_; reordering the fields would call Transfer on an
  // empty pointer. A null inner is dereferenced at once.
  explicit RemoteView(std::shared_ptr<core::VectorService> inner)
      : inner_(std::move(inner)), transfer_(inner_->Transfer()) {}

  // Service capabilities pass through unchanged: only the transfer role is narrowed.
  core::ServiceCapabilities Capabilities() const override { return inner_->Capabilities(); }
  Error AddVector(const std::string& id, const std::vector<double>& values) override {
    return inner_->AddVector(id, values);
  }
  Error AddVectors(const std::vector<index::Vector>& vectors) override { return inner_->AddVectors(vectors); }
  Error Close() override { return inner_->Close(); }
  Error DeleteVector(const std::string& id) override { return inner_->DeleteVector(id); }
  Result<index::Vector> GetVector(const std::string& id) override { return inner_->GetVector(id); }
  std::vector<index::Vector> ListVectors() override { return inner_->ListVectors(); }
  core::ListVectorsPage ListVectorsPage(const core::ListVectorsOptions& opts) override {
    return inner_->ListVectorsPage(opts);
  }
  Result<std::vector<core::SearchResult>> Search(const std::vector<double>& values, int64_t k) override {
    return inner_->Search(values, k);
  }
  Result<std::vector<core::BatchSearchResult>> SearchBatch(const std::vector<core::BatchSearchQuery>& queries) override {
    return inner_->SearchBatch(queries);
  }
  core::ServiceStats Stats() override { return inner_->Stats(); }
  Error PersistenceHealth() override { return inner_->PersistenceHealth(); }
  Error Health() override { return inner_->Health(); }
  // Transfer returns this object's own member, never the inner's transfer, so whoever reaches the
  // transfer through this service sees the reduced capabilities. The address stays valid as long
  // as the RemoteView does.
  core::ShardTransfer* Transfer() override { return &transfer_; }
  Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                              const std::map<std::string, std::string>& metadata) override {
    return inner_->AddVectorWithMetadata(id, values, metadata);
  }
  Error AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                               const std::vector<std::map<std::string, std::string>>& metadata) override {
    return inner_->AddVectorsWithMetadata(vectors, metadata);
  }
  Error AddVectorsStream(const core::VectorBatchSource& next) override { return inner_->AddVectorsStream(next); }
  Error AddVectorsStream32(const core::VectorBatch32Source& next) override { return inner_->AddVectorsStream32(next); }
  Error AddVectors32(const std::vector<core::VectorBatch32>& vectors) override { return inner_->AddVectors32(vectors); }
  Result<std::vector<core::SearchResult>> SearchFiltered(const std::vector<double>& values, int64_t k,
                                                         const core::VectorFilter& filter) override {
    return inner_->SearchFiltered(values, k, filter);
  }
  Result<std::vector<core::SearchResult>> SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                               const core::VectorFilter& filter,
                                                               const core::DistanceMetric& metric) override {
    return inner_->SearchFilteredMetric(values, k, filter, metric);
  }
  Result<std::vector<core::SearchResult>> SearchStructured(const std::vector<double>& values, int64_t k,
                                                           const core::StructuredFilter& filter,
                                                           const core::DistanceMetric& metric) override {
    return inner_->SearchStructured(values, k, filter, metric);
  }
  Error WarmMetricANN(const std::vector<core::DistanceMetric>& metrics) override {
    return inner_->WarmMetricANN(metrics);
  }
  Error Checkpoint() override { return inner_->Checkpoint(); }
  Result<int64_t> VectorCount() override { return inner_->VectorCount(); }
  Result<std::map<std::string, std::string>> VectorMetadata(const std::string& id) override {
    return inner_->VectorMetadata(id);
  }
  // The visitor is moved on rather than copied.
  Error ReplayDeltasSince(uint64_t offset, core::DeltaVisitor fn) override {
    return inner_->ReplayDeltasSince(offset, std::move(fn));
  }
  uint64_t CurrentDeltaOffset() override { return inner_->CurrentDeltaOffset(); }
  Result<std::map<std::string, std::map<std::string, std::string>>> VectorMetadataBatch(
      const std::vector<std::string>& ids) override {
    return inner_->VectorMetadataBatch(ids);
  }
  Result<core::ListVectorsPage> ListVectorsPageChecked(const core::ListVectorsOptions& opts) override {
    return inner_->ListVectorsPageChecked(opts);
  }
  Result<core::PreparedVectors> PrepareVectors(std::vector<index::Vector> vectors,
                                               std::vector<std::map<std::string, std::string>> metadata) override {
    // Both vectors and metadata arrive by value and are moved on, so the inner service takes them
    // without a further copy.
    return inner_->PrepareVectors(std::move(vectors), std::move(metadata));
  }
  Error AddPreparedVectors(core::PreparedVectors& batch) override { return inner_->AddPreparedVectors(batch); }
  Error WriteChanges(std::span<const core::VectorChange> changes) override { return inner_->WriteChanges(changes); }
  Error Retire() override { return inner_->Retire(); }

 private:
  // Shared ownership keeps the wrapped service, and with it the pointer transfer_ holds, alive as
  // long as this view.
  std::shared_ptr<core::VectorService> inner_;
  RemoteTransferView transfer_;
};

}  // namespace brindlow::bench
