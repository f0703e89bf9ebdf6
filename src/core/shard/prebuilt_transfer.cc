/*
 * Turns one partition's records into a prebuilt graph segment on a destination shard. A
 * destination that can build segments itself is handed the whole job. Otherwise the records are
 * replayed at least twice: once to collect distinct IDs and reserve internal IDs at the
 * destination, then again to build a local graph under those IDs. The graph is written to a
 * snapshot file, uploaded, and applied together with a third replay that carries the reserved IDs.
 * A stop token, when it can fire, is checked during every replay, between chunks, and before
 * upload and apply.
 */
#include "core/shard/prebuilt_transfer.h"

#include <filesystem>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/file_system.h"
#include "base/context.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/transfer/snapshot_export.h"

namespace brindlow::core {

namespace {

const Error kTransferArguments =
    Error::New(ErrorCode::kInvalidArgument, "partition directory, safe segment ID, source and destination are required");
const Error kInvalidPartitionRecord = Error::New(ErrorCode::kInvalidArgument, "invalid prebuilt ANN partition record");
const Error kDuplicatePartitionID = Error::New(ErrorCode::kInvalidArgument, "duplicate partition vector ID");
const Error kCardinalityMismatch =
    Error::New(ErrorCode::kFailedPrecondition, "destination reservation cardinality mismatch");
const Error kInvalidReservation =
    Error::New(ErrorCode::kFailedPrecondition, "destination returned an invalid ID reservation");
const Error kCollidingReservation =
    Error::New(ErrorCode::kFailedPrecondition, "destination returned colliding internal IDs");
const Error kOmittedReservation =
    Error::New(ErrorCode::kFailedPrecondition, "destination omitted one or more ID reservations");
const Error kMissingReservation = Error::New(ErrorCode::kFailedPrecondition, "missing destination reservation");

Error MissingReservation(std::string_view id) {
  return WrapText(kMissingReservation, fmt::format("missing destination reservation for {}", QuoteGo(id)));
}

// Graph inserts go in chunks this large: each links on every processor.
constexpr size_t kBuildChunk = ann::GraphIndex::kBatchChunk;
// With a stop to watch: a first chunk large enough to link in parallel,
// then small ones, which link in parallel into the graph the first made.
constexpr size_t kStoppableFirstChunk = ann::GraphIndex::kParallelBatchMin;
constexpr size_t kStoppableChunk = 1024;

}  // namespace

Result<ann::SegmentManifest> TransferPrebuiltANNPartition(const std::string& dir, const std::string& segment_id,
                                                          const std::string& metric, const ann::Options& options,
                                                          const PrebuiltANNReplay& given, ShardTransfer& destination,
                                                          std::stop_token stop) {
  // Checked before any replay runs, so bad arguments leave the destination untouched.
  if (dir.empty() || !SafeSegmentGeneration(segment_id) || !given) return kTransferArguments;
  // Every pass over the records, the destination's own included, ends at
  // a requested stop.
  PrebuiltANNReplay source = given;
  // The wrapper refers to given and stop, so it stays usable only while this call runs; the
  // destination's own replays below go through it too.
  if (stop.stop_possible()) {
    source = [&given, &stop](const PrebuiltANNRecordVisitor& visit) {
      return given([&](const PrebuiltANNRecord& r) { return stop.stop_requested() ? ErrCanceled : visit(r); });
    };
  }

  if (destination.Capabilities().Has(ShardTransferCapability::kPrebuiltBuilder)) {
    auto built = destination.BuildPrebuiltSegment(segment_id, metric, options, source);
    // Only ErrDestinationPrebuiltBuildUnsupported falls back to the local build below; any other
    // builder error is returned as is.
    if (built.ok()) return built;
    if (!built.error().Is(ErrDestinationPrebuiltBuildUnsupported)) return built.error();
  }

  // Collect: the distinct IDs in first-seen order.
  std::vector<std::string> ids;
  absl::flat_hash_set<std::string> seen;
  // A record with an empty ID or empty values, or a repeated ID, fails the whole partition before
  // anything is reserved.
  Error err = source([&](const PrebuiltANNRecord& r) -> Error {
    if (r.id.empty() || r.values.empty()) return kInvalidPartitionRecord;
    if (!seen.insert(r.id).second) {
      return WrapText(kDuplicatePartitionID, fmt::format("duplicate partition vector ID {}", QuoteGo(r.id)));
    }
    ids.push_back(r.id);
    return {};
  });
  if (!err.ok()) return err;
  // A replay with no records reserves nothing and returns this distinct error, which callers can
  // treat as a skip.
  if (ids.empty()) return ErrEmptyPrebuiltANNPartition;

  auto reserved = destination.ReservePrebuiltIDs(ids);
  if (!reserved.ok()) return reserved.error();
  if (reserved->size() != ids.size()) return kCardinalityMismatch;
  absl::flat_hash_map<std::string, int64_t> internal_of;
  absl::flat_hash_map<int64_t, std::string_view> public_of;
  internal_of.reserve(ids.size());
  public_of.reserve(ids.size());
  for (const IDMappingEntry& e : *reserved) {
    // Each reservation must name a collected ID with an internal ID of at least 1, and no internal
    // ID may serve two public IDs.
    if (!seen.contains(e.id) || e.internal_id < 1) return kInvalidReservation;
    auto [at, fresh] = public_of.emplace(e.internal_id, e.id);
    if (!fresh && at->second != e.id) return kCollidingReservation;
    internal_of[e.id] = e.internal_id;
  }
  // This catches a repeated ID that hides an omitted one: ids {a,b} reserved as {a:1, a:1} pass
  // the size and collision checks, but internal_of holds one entry, not two.
  if (internal_of.size() != ids.size()) return kOmittedReservation;
  // After this point only internal_of is needed to map IDs.
  seen = {};

  // Build: the graph at the reserved IDs.
  std::unique_ptr<ann::GraphIndex> graph = ann::NewGraphIndexWithOptionsCapacity(options, 0);
  // The buffer never exceeds the partition: 10 IDs allocate 10 slots, whatever the chunk constant.
  std::vector<ann::BatchVector32> chunk(
      std::min(stop.stop_possible() ? kStoppableFirstChunk : kBuildChunk, ids.size()));
  size_t filled = 0;
  auto flush = [&]() -> Error {
    if (filled == 0) return {};
    Error e = graph->AddBatch32(std::span<const ann::BatchVector32>(chunk.data(), filled));
    filled = 0;
    // After the first stoppable flush, the buffer drops to kStoppableChunk slots, so a stop is
    // seen at least every 1024 inserts.
    if (stop.stop_possible() && chunk.size() > kStoppableChunk) chunk.resize(kStoppableChunk);
    if (e.ok() && stop.stop_requested()) return ErrCanceled;
    return e;
  };
  err = source([&](const PrebuiltANNRecord& r) -> Error {
    auto it = internal_of.find(r.id);
    // The build replay must yield only IDs the first pass collected; a record that appears only
    // now has no reservation and fails here.
    if (it == internal_of.end()) return MissingReservation(r.id);
    ann::BatchVector32& slot = chunk[filled++];
    slot.id = it->second;
    slot.values.resize(r.values.size());
    // Values are narrowed from double to float for the graph.
    for (size_t i = 0; i < r.values.size(); i++) slot.values[i] = static_cast<float>(r.values[i]);
    return filled == chunk.size() ? flush() : Error();
  });
  // Inserts the final partial chunk left after the replay ends.
  if (err.ok()) err = flush();
  chunk = {};
  // A failed build closes the graph without writing a snapshot.
  if (!err.ok()) {
    (void)graph->Close();
    return err;
  }

  const std::string snapshot_path = (std::filesystem::path(dir) / (segment_id + ".snapshot")).string();
  auto manifest = ann::WritePrebuiltSnapshotFile(snapshot_path, segment_id, metric, graph.get());
  (void)graph->Close();
  graph.reset();
  if (!manifest.ok()) return manifest.error();
  // The destination keeps its own copy from the upload on: once it has
  // applied the segment, or the transfer failed, the file has done its work.
  absl::Cleanup remove_snapshot = [&snapshot_path] { (void)FileSystem::Default()->Remove(snapshot_path); };

  if (stop.stop_requested()) return ErrCanceled;
  if (auto uploaded = destination.UploadPrebuiltSnapshot(*manifest, snapshot_path); !uploaded.ok()) {
    return uploaded.error();
  }

  // The source again, each record under its reserved internal ID, as often
  // as the destination runs it.
  const PrebuiltANNReplay reserved_replay = [&source, &internal_of](const PrebuiltANNRecordVisitor& visit) -> Error {
    PrebuiltANNRecord out;
    return source([&](const PrebuiltANNRecord& r) -> Error {
      auto it = internal_of.find(r.id);
      if (it == internal_of.end()) return MissingReservation(r.id);
      out.id.assign(r.id);
      out.internal_id = it->second;
      out.values.assign(r.values.begin(), r.values.end());
      return visit(out);
    });
  };
  // The last stop check, made before the destination commits the segment.
  if (stop.stop_requested()) return ErrCanceled;
  if (Error apply = destination.ApplyPrebuiltSegment(*manifest, reserved_replay); !apply.ok()) return apply;
  return manifest;
}

}  // namespace brindlow::core
