// The vector service as the front ends and the sharded service see it:
// core::VectorService, the types it exchanges, and the capability set through
// which an implementation says which optional operations it offers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/capabilities.h"
#include "base/error.h"
#include "base/result.h"
#include "core/service/shard_transfer.h"
#include "core/storage/delta_log.h"
#include "core/vector_batch.h"
#include "index/vector.h"

namespace brindlow::core {

// Input errors shared by every layer and mapped to answers by identity.
inline const Error ErrInvalidID = Error::New(ErrorCode::kInvalidArgument, "id is required");
inline const Error ErrInvalidValues = Error::New(ErrorCode::kInvalidArgument, "values are required");
inline const Error ErrVectorDimTooHigh = Error::New(ErrorCode::kInvalidArgument, "vector dimension exceeds configured max");
inline const Error ErrInvalidK = Error::New(ErrorCode::kInvalidArgument, "k must be greater than 0");
inline const Error ErrKTooHigh = Error::New(ErrorCode::kInvalidArgument, "k exceeds configured max");
inline const Error ErrInvalidMetric = Error::New(ErrorCode::kInvalidArgument, "unsupported search metric");
inline const Error ErrFilteredUnsupported = Error::New(ErrorCode::kUnimplemented, "filtered search is not supported by a shard");
// A value that is NaN or infinite, or that overflows single precision.
inline const Error ErrValuesNotFinite = Error::New(ErrorCode::kInvalidArgument, "values must be finite");
// The shard's store keeps no change log the service can reach.
inline const Error ErrDeltaLogUnavailable = Error::New(ErrorCode::kFailedPrecondition, "delta WAL is unavailable");

// One search hit: a public ID and its distance (smaller is closer).
struct SearchResult {
  std::string id;
  double distance = 0;
};

// "l2", "cosine" or "inner_product".
using DistanceMetric = std::string;
inline constexpr const char* kMetricL2 = "l2";
inline constexpr const char* kMetricCosine = "cosine";
inline constexpr const char* kMetricInnerProduct = "inner_product";

struct BatchSearchQuery {
  std::string id;
  std::vector<double> values;
  std::vector<float> values32;  // used instead of Values when not empty
  int64_t k = 0;
};

struct BatchSearchResult {
  std::string id;
  std::vector<SearchResult> results;
};

struct ListVectorsOptions {
  std::string after_id;
  int64_t limit = 0;
  bool ids_only = false;
};

struct ListVectorsPage {
  std::vector<index::Vector> vectors;
  std::string next_cursor;  // the page's last ID when more exist, else empty
};

// The sources of a stream: each call hands out the next batch, no batch
// (std::nullopt) once the source is exhausted, or an error. An empty batch
// is not the end: the stream passes over it.
using VectorBatchSource = std::function<Result<std::optional<std::vector<index::Vector>>>()>;
using VectorBatch32Source = std::function<Result<std::optional<std::vector<VectorBatch32>>>()>;

// The work a service did on a batch ahead of its write; its own type,
// opaque to everyone else.
struct PreparedWork;

// A batch readied for its write by PrepareVectors: the vectors, their
// metadata (empty, or one entry per vector) and the preparing service's
// work. Only that service reads the work; another one prepares again.
struct PreparedVectors {
  PreparedVectors();
  PreparedVectors(PreparedVectors&&) noexcept;
  PreparedVectors& operator=(PreparedVectors&&) noexcept;
  ~PreparedVectors();

  // Puts more's vectors after these as one batch, written as one call would
  // write them. The work done ahead is kept where both hold the same
  // service's work of the same kind, else dropped (the write then prepares
  // again). Refused, with both left as they were, unless both or neither
  // carry metadata.
  Error Append(PreparedVectors&& more);

  std::vector<index::Vector> vectors;
  std::vector<std::map<std::string, std::string>> metadata;
  std::unique_ptr<PreparedWork> work;  // null: nothing done ahead
};

// True for "l2", "cosine" and "inner_product", byte for byte.
inline bool IsValidMetric(std::string_view metric) {
  return metric == kMetricL2 || metric == kMetricCosine || metric == kMetricInnerProduct;
}

// One stored vector as a scan sees it, valid only during the call it is
// passed to: a filter must neither keep nor change what it points at. values
// may be empty where a path has none to give; metadata is null for a vector
// without an entry.
struct VectorView {
  std::string_view id;
  std::span<const double> values;
  const std::map<std::string, std::string>* metadata = nullptr;
};

// A predicate over a vector with its metadata: true when it may be returned.
using VectorFilter = std::function<bool(const VectorView&)>;

// Gives a search result its new distance (re-ranking).
using Reranker = std::function<double(const SearchResult&)>;

struct StructuredFilter {
  std::set<std::string, std::less<>> ids;       // empty: no restriction
  std::string text_query;                        // blank: none
  std::map<std::string, std::string> metadata;  // required key/value pairs

  // Allowed IDs first, then the required pairs (byte for byte; a vector
  // without metadata has none of them, an absent key reads as ""), then
  // the text query: trimmed and lower-cased, it must be contained in the
  // lower-cased ID, or in a lower-cased key or value.
  bool Match(const VectorView& v) const;
  // Match with the text query already through NormalizeTextQuery.
  bool MatchNormalized(const VectorView& v, std::string_view query) const;
};

// A text query as Match compares it: Unicode blanks trimmed, lower-cased
// as the text index lowers its words.
std::string NormalizeTextQuery(std::string_view text_query);

// One ID as VectorService::WriteChanges leaves it: holding the vector's
// values and metadata, whole, or, removed, holding nothing.
struct VectorChange {
  index::Vector vector;  // the ID, and unless removed what it holds
  bool removed = false;
};

// The figures of one shard, in their fixed order.
struct ServiceStats {
  int64_t shard_count = 0;
  uint64_t replication_committed = 0, replication_applied = 0, replication_pending = 0, replication_failures = 0,
           replication_term = 0, replication_failovers = 0;
  uint64_t search_requests_total = 0, exact_searches_total = 0, ann_searches_total = 0, ann_search_hits_total = 0,
           ann_search_fallbacks = 0, ann_search_errors_total = 0, ann_candidates_returned = 0, ann_eval_samples_total = 0,
           ann_eval_top1_matches = 0, ann_eval_overlap_results = 0, ann_eval_compared_results = 0;
  int64_t ann_nodes = 0;
  int64_t ann_deleted = 0;
  uint64_t ann_vector_bytes = 0, ann_adjacency_bytes = 0, ann_map_bytes = 0, ann_route_bytes = 0, ann_structural_bytes = 0;
  int64_t ann_metric_indexes = 0;
  int64_t ann_metric_nodes = 0;
  uint64_t ann_metric_structural_bytes = 0;
  int64_t ann_segments = 0;
  bool ann_checkpoint_loaded = false;
  uint64_t cache_hits_total = 0, cache_misses_total = 0, cache_evictions_total = 0, cache_items = 0, cache_bytes = 0;
  uint64_t disk_file_bytes = 0, disk_records = 0, disk_stale_records = 0, disk_compactions_total = 0;
  bool disk_compaction_active = false;
  uint64_t disk_segments = 0;
  std::string ann_profile;
  int64_t ann_m = 0, ann_ef_construction = 0, ann_ef_search = 0;
  bool ann_segment_routing = false, ann_diversified_pruning = false;
};

// The optional operations of VectorService, one each. The stream, float32
// batch, filtered, metadata read and delta replay flags are for the sharded
// service and the gRPC front end, which ask before they call.
enum class ServiceCapability : uint8_t {
  kMetadataIngest,       // AddVectorWithMetadata
  kBatchMetadataIngest,  // AddVectorsWithMetadata
  kFloat32Batch,         // AddVectors32
  kFiltered,             // SearchFiltered
  kFilteredMetric,       // SearchFilteredMetric
  kStructured,           // SearchStructured
  kMetricWarmup,         // WarmMetricANN
  kCheckpoint,           // Checkpoint
  kVectorCount,          // VectorCount
  kMetadataRead,         // VectorMetadata
  kDeltaReplay,          // ReplayDeltasSince, CurrentDeltaOffset
  kMetadataBatchRead,    // VectorMetadataBatch
  kCheckedPage,          // ListVectorsPageChecked
  kPreparedIngest,       // PrepareVectors, AddPreparedVectors
  kRetire,               // Retire
  kChangeBatch,          // WriteChanges
};
using ServiceCapabilities = CapabilitySet<ServiceCapability>;

// The role. Every operation is declared here; an implementation derives from
// VectorServiceBase, overrides the optional operations it offers and names
// them in Capabilities(). A wrapper (a sharded or replicated service) keeps
// the rule of base/capabilities.h.
class VectorService {
 public:
  virtual ~VectorService() = default;

  // What the optional operations below offer; callers ask before they call.
  virtual ServiceCapabilities Capabilities() const = 0;

  virtual Error AddVector(const std::string& id, const std::vector<double>& values) = 0;
  virtual Error AddVectors(const std::vector<index::Vector>& vectors) = 0;
  // Closes once; a second call returns the first result.
  virtual Error Close() = 0;
  virtual Error DeleteVector(const std::string& id) = 0;
  virtual Result<index::Vector> GetVector(const std::string& id) = 0;
  virtual std::vector<index::Vector> ListVectors() = 0;
  // A shard that cannot answer gives an empty page; ListVectorsPageChecked
  // reports it instead.
  virtual core::ListVectorsPage ListVectorsPage(const ListVectorsOptions& opts) = 0;
  // Ascending Euclidean distances; an empty answer is an empty list.
  virtual Result<std::vector<SearchResult>> Search(const std::vector<double>& values, int64_t k) = 0;
  // One entry per query, in query order.
  virtual Result<std::vector<BatchSearchResult>> SearchBatch(const std::vector<BatchSearchQuery>& queries) = 0;
  virtual ServiceStats Stats() = 0;
  // Whether the service's files take its writes: success, or the failure
  // that keeps them from it (a snapshot that cannot be written on a full
  // disk while writes still succeed through the WAL). Readiness reports it.
  // VectorServiceBase answers success: a service without files of its own
  // has nothing to report.
  virtual Error PersistenceHealth() = 0;
  // Whether the service can serve writes, for readiness: PersistenceHealth's
  // failure wrapped as "persistence is failing", then the failure of a
  // store whose files cannot be written. VectorServiceBase answers
  // PersistenceHealth's part alone: a service without files of its own has
  // no store to check.
  virtual Error Health() = 0;

  // Pulls batches until next hands out no batch (success) or an error
  // (returned); empty batches are passed over. Each batch is written on its
  // own, as AddVectors writes it: the batches before a failure stay stored.
  // No source at all is ErrInvalidValues. VectorServiceBase writes each
  // batch with AddVectors.
  virtual Error AddVectorsStream(const VectorBatchSource& next) = 0;
  // As AddVectorsStream, single precision; VectorServiceBase writes each
  // batch with AddVectors32, so a service without kFloat32Batch fails at
  // the first batch.
  virtual Error AddVectorsStream32(const VectorBatch32Source& next) = 0;

  // The shard's data-moving role; null when it offers none.
  virtual ShardTransfer* Transfer() = 0;

  // ---- optional: each answers "not offered" (kUnimplemented) unless its
  // capability is in Capabilities() ----

  // kMetadataIngest.
  virtual Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                                      const std::map<std::string, std::string>& metadata) = 0;
  // kBatchMetadataIngest; metadata[i] belongs to vectors[i].
  virtual Error AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                                       const std::vector<std::map<std::string, std::string>>& metadata) = 0;
  // kFloat32Batch.
  virtual Error AddVectors32(const std::vector<VectorBatch32>& vectors) = 0;
  // kFiltered: Euclidean search over the vectors filter accepts.
  virtual Result<std::vector<SearchResult>> SearchFiltered(const std::vector<double>& values, int64_t k,
                                                           const VectorFilter& filter) = 0;
  // kFilteredMetric: as SearchFiltered under metric; a null filter accepts all.
  virtual Result<std::vector<SearchResult>> SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                                 const VectorFilter& filter,
                                                                 const DistanceMetric& metric) = 0;
  // kStructured.
  virtual Result<std::vector<SearchResult>> SearchStructured(const std::vector<double>& values, int64_t k,
                                                             const StructuredFilter& filter,
                                                             const DistanceMetric& metric) = 0;
  // kMetricWarmup: builds the per-metric indexes before the first search.
  virtual Error WarmMetricANN(const std::vector<DistanceMetric>& metrics) = 0;
  // kCheckpoint.
  virtual Error Checkpoint() = 0;
  // kVectorCount.
  virtual Result<int64_t> VectorCount() = 0;
  // kMetadataRead.
  virtual Result<std::map<std::string, std::string>> VectorMetadata(const std::string& id) = 0;
  // kDeltaReplay: every change after offset, in log order; fn's error ends
  // the replay and is returned unchanged. ErrDeltaLogUnavailable when the
  // shard's store keeps no reachable log.
  virtual Error ReplayDeltasSince(uint64_t offset, DeltaVisitor fn) = 0;
  // kDeltaReplay: the offset of the last change, read between writes; 0
  // without a reachable log.
  virtual uint64_t CurrentDeltaOffset() = 0;

  // kMetadataBatchRead: the metadata of each listed ID that has an entry (an
  // empty map for an entry without pairs); IDs without one are left out.
  virtual Result<std::map<std::string, std::map<std::string, std::string>>> VectorMetadataBatch(
      const std::vector<std::string>& ids) = 0;

  // kCheckedPage: as ListVectorsPage, with a failure to read as an error
  // instead of an empty page.
  virtual Result<core::ListVectorsPage> ListVectorsPageChecked(const ListVectorsOptions& opts) = 0;

  // kPreparedIngest: the checks and the lock-free work of AddVectors (of
  // AddVectorsWithMetadata when metadata is not empty), done ahead of the
  // write, so a stream can ready its next batch while the current one is
  // written. Fails as those calls would before touching anything. The
  // vectors and metadata move into the result.
  virtual Result<PreparedVectors> PrepareVectors(std::vector<index::Vector> vectors,
                                                 std::vector<std::map<std::string, std::string>> metadata) = 0;
  // kPreparedIngest: writes the batch as AddVectors (AddVectorsWithMetadata)
  // would, with the same answer.
  virtual Error AddPreparedVectors(PreparedVectors& batch) = 0;

  // kChangeBatch: leaves each listed ID as its change says, in one write
  // of the shard (one durable write of its files, however many IDs): a kept
  // vector replaces the values and the metadata the ID holds, whole (an
  // empty map leaves it none); a removed one is deleted, passed over when
  // absent. Each ID at most once. All or nothing, but for files that refuse
  // the write (a full disk): a shard that can hold the change in front of
  // its reads (a shard of this process) then lets it stand for reads, the
  // call fails, and the shard owes its files the change, writing it first
  // at any later write of its own (this call included, where an empty list
  // writes only that), which fail until it can; a restart before then
  // finds the files without it.
  virtual Error WriteChanges(std::span<const VectorChange> changes) = 0;

  // kRetire: Close for a service that is going away (a layout a migration
  // has replaced): nothing a restart would reuse, such as an ANN
  // checkpoint, is written. Closes once, with Close: whichever comes first
  // decides.
  virtual Error Retire() = 0;
};

// The loop of the streaming ingests: next's batches, each handed to write
// unless empty, until next hands out none (success) or it or write fails.
template <typename Batch>
Error PullBatches(const std::function<Result<std::optional<std::vector<Batch>>>()>& next,
                  std::type_identity_t<absl::FunctionRef<Error(const std::vector<Batch>&)>> write) {
  if (!next) return ErrInvalidValues;
  for (;;) {
    Result<std::optional<std::vector<Batch>>> batch = next();
    if (!batch.ok()) return batch.error();
    if (!batch->has_value()) return {};
    if ((*batch)->empty()) continue;
    if (Error err = write(**batch); !err.ok()) return err;
  }
}

// The base of an implementation: no capabilities, and every optional
// operation answers "not offered".
class VectorServiceBase : public VectorService {
 public:
  ServiceCapabilities Capabilities() const override { return {}; }

  ShardTransfer* Transfer() override { return nullptr; }

  Error PersistenceHealth() override { return {}; }
  Error Health() override {
    if (Error err = PersistenceHealth(); !err.ok()) return Wrap(err, "persistence is failing");
    return {};
  }

  Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                              const std::map<std::string, std::string>& metadata) override {
    return NotOffered("AddVectorWithMetadata");
  }
  Error AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                               const std::vector<std::map<std::string, std::string>>& metadata) override {
    return NotOffered("AddVectorsWithMetadata");
  }
  Error AddVectorsStream(const VectorBatchSource& next) override {
    return PullBatches(next, [this](const std::vector<index::Vector>& batch) { return AddVectors(batch); });
  }
  Error AddVectorsStream32(const VectorBatch32Source& next) override {
    return PullBatches(next, [this](const std::vector<VectorBatch32>& batch) { return AddVectors32(batch); });
  }
  Error AddVectors32(const std::vector<VectorBatch32>& vectors) override { return NotOffered("AddVectors32"); }
  Result<std::vector<SearchResult>> SearchFiltered(const std::vector<double>& values, int64_t k,
                                                   const VectorFilter& filter) override {
    return NotOffered("SearchFiltered");
  }
  Result<std::vector<SearchResult>> SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                         const VectorFilter& filter,
                                                         const DistanceMetric& metric) override {
    return NotOffered("SearchFilteredMetric");
  }
  Result<std::vector<SearchResult>> SearchStructured(const std::vector<double>& values, int64_t k,
                                                     const StructuredFilter& filter,
                                                     const DistanceMetric& metric) override {
    return NotOffered("SearchStructured");
  }
  Error WarmMetricANN(const std::vector<DistanceMetric>& metrics) override { return NotOffered("WarmMetricANN"); }
  Error Checkpoint() override { return NotOffered("Checkpoint"); }
  Result<int64_t> VectorCount() override { return NotOffered("VectorCount"); }
  Result<std::map<std::string, std::string>> VectorMetadata(const std::string& id) override {
    return NotOffered("VectorMetadata");
  }
  Error ReplayDeltasSince(uint64_t offset, DeltaVisitor fn) override { return NotOffered("ReplayDeltasSince"); }
  // Nothing to follow.
  uint64_t CurrentDeltaOffset() override { return 0; }

  Result<std::map<std::string, std::map<std::string, std::string>>> VectorMetadataBatch(
      const std::vector<std::string>& ids) override {
    return NotOffered("VectorMetadataBatch");
  }
  Result<core::ListVectorsPage> ListVectorsPageChecked(const ListVectorsOptions& opts) override {
    return NotOffered("ListVectorsPageChecked");
  }
  Result<PreparedVectors> PrepareVectors(std::vector<index::Vector> vectors,
                                         std::vector<std::map<std::string, std::string>> metadata) override {
    return NotOffered("PrepareVectors");
  }
  Error AddPreparedVectors(PreparedVectors& batch) override { return NotOffered("AddPreparedVectors"); }
  Error WriteChanges(std::span<const VectorChange> changes) override { return NotOffered("WriteChanges"); }
  Error Retire() override { return NotOffered("Retire"); }

 protected:
  // "vector service: <operation> not offered", code kUnimplemented.
  static Error NotOffered(std::string_view operation) {
    return Error::New(ErrorCode::kUnimplemented, "vector service: " + std::string(operation) + " not offered");
  }
};

// A page of svc's listing, through ListVectorsPageChecked where svc offers
// it: a read that failed is the error, never an empty last page. A service
// without it answers ListVectorsPage.
inline Result<core::ListVectorsPage> ReadVectorsPage(VectorService& svc, const ListVectorsOptions& opts) {
  if (svc.Capabilities().Has(ServiceCapability::kCheckedPage)) return svc.ListVectorsPageChecked(opts);
  return svc.ListVectorsPage(opts);
}

}  // namespace brindlow::core
