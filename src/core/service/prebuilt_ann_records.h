// The records a shard hands out when its approximate index moves to other
// shards, and the segment ID rule of the prebuilt files: shared by the
// shards that send (the state export, the sealed replays, the segment
// files) and the ones that receive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/ann/ann_types.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::core {

// One vector of an exported approximate index: its public ID, its internal
// ID in the exporting shard, and the index's single-precision values
// widened unchanged.
struct PrebuiltANNRecord {
  std::string id;
  int64_t internal_id = 0;
  std::vector<double> values;
};

// Sees each record once. The record is valid only during the call: the
// exporter reuses its buffers for the next one.
using PrebuiltANNRecordVisitor = std::function<Error(const PrebuiltANNRecord& record)>;

// A record stream that may be run any number of times; each run reads its
// source afresh and calls the visitor once per record. The visitor's first
// error ends the run and is its result. A replay of a sealed segment holds
// that segment, so it stays valid through a compaction or a close of the
// index it came from.
using PrebuiltANNReplay = std::function<Error(const PrebuiltANNRecordVisitor& visit)>;

// The kinds of the state export's events, numbered as on the wire.
enum class PrebuiltANNStateEventKind : int {
  kBegin = 0,
  kSealedRecord = 1,
  kEndSegment = 2,
  kTailRecord = 3,
  kEnd = 4,
};

// One event of the state export. Every event carries the cut's epoch and
// delta offset; segment_index is set for sealed records and segment ends,
// record for sealed and tail records, cardinality (records sent) for the
// end only; the other fields are zero or empty.
struct PrebuiltANNStateEvent {
  PrebuiltANNStateEventKind kind = PrebuiltANNStateEventKind::kBegin;
  uint64_t epoch = 0;
  uint64_t delta_offset = 0;
  int64_t segment_index = 0;
  PrebuiltANNRecord record;
  uint64_t cardinality = 0;
};

// Sees each event once; valid only during the call, like a record.
using PrebuiltANNStateVisitor = std::function<Error(const PrebuiltANNStateEvent& event)>;

// Sees each sealed segment's position in the list, from 0, and a replay of
// its live records.
using SealedANNVisitor = std::function<Error(int64_t segment_index, const PrebuiltANNReplay& replay)>;

// One sealed segment written as a prebuilt snapshot file.
struct PrebuiltANNSegmentExport {
  std::string path;                 // the file written
  ann::SegmentManifest manifest;    // of that file
  PrebuiltANNReplay replay;         // the segment's live records
};
using PrebuiltANNSegmentExportVisitor = std::function<Error(const PrebuiltANNSegmentExport& segment)>;

// Where a shard puts its outgoing snapshot files, and the graph options a
// receiver rebuilds with.
struct ANNMigrationConfig {
  std::string outgoing_dir;
  ann::Options options;
};

// Whether generation may begin a segment ID: at least one character, only
// ASCII letters, digits, '-' and '_'. Segment IDs become file names, so
// anything that could name another directory or a hidden file is refused.
inline bool SafeSegmentGeneration(std::string_view generation) {
  if (generation.empty()) return false;
  for (char c : generation) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace brindlow::core
