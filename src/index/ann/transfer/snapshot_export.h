// Prebuilt snapshot export: the sending side of a prebuilt segment transfer.
//
// WritePrebuiltSnapshotFile writes a sealed graph segment as its compact
// snapshot ("BRANN004", exactly what WriteCompactBinary of format/snapshot.h
// writes) and returns the manifest that describes the file. The bytes pass
// once through one buffered writer into the file and a SHA-256 at the same
// time; the file goes through a hidden unique temporary
// (".outgoing-ann-snapshot-*.tmp", mode 0600) that is flushed and renamed
// over the target. On failure nothing is left behind.
//
// All file work goes through the options' FileSystem.
//
// The manifest's node count, ID range and the absence of tombstones are read
// off the very bytes written, so a delete or insert on the segment while it
// is exported can never produce a file its manifest misdescribes: such a
// file is refused instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::ann {

inline const Error ErrPrebuiltArgumentsRequired = Error::New(ErrorCode::kInvalidArgument, "snapshot path, segment ID and segment are required");
inline const Error ErrPrebuiltNotLive = Error::New(ErrorCode::kFailedPrecondition, "prebuilt snapshot source must contain live vectors only");
inline const Error ErrPrebuiltChanged = Error::New(ErrorCode::kUnavailable, "prebuilt snapshot source changed while it was written");
inline const Error ErrSnapshotTooLarge = Error::New(ErrorCode::kResourceExhausted, "snapshot is too large");

// The segment's manifest without payload size, checksum and time: Version
// 1, state "sealed", the caller's segment_id and metric (the segment's own
// metric is not consulted), first_id and last_id the smallest and largest ID,
// nodes the slot count, dimension, m and ef_construction the segment's. An
// empty segment, or one with any tombstone, is ErrPrebuiltNotLive. Read
// under one hold of the segment's read lock.
brindlow::Result<SegmentManifest> ManifestForPrebuiltSegment(std::string_view segment_id, std::string_view metric,
                                                             const GraphIndex& segment);

struct PrebuiltExportOptions {
  FileSystem* file_system = FileSystem::Default();
};

// Writes segment to path and returns its complete manifest (validated).
// An empty path or segment_id, or no segment: ErrPrebuiltArgumentsRequired.
brindlow::Result<SegmentManifest> WritePrebuiltSnapshotFile(const std::string& path, std::string_view segment_id,
                                                            std::string_view metric, const GraphIndex* segment,
                                                            const PrebuiltExportOptions& options = {});

// What the head of a compact "BRANN004" stream says about its segment, read
// as the bytes go by in chunks of any size: the header, then the ID and
// tombstone sections. Bytes after the tombstones are not looked at.
class CompactSnapshotShape {
 public:
  // Takes the stream's next bytes; once done() further bytes are ignored.
  void Feed(const uint8_t* data, size_t n);

  // True once the tombstone section has been read.
  bool done() const { return done_; }
  // A stream that is not "BRANN004" or has impossible sizes.
  const Error& error() const { return err_; }

  int64_t nodes() const { return nodes_; }
  int64_t dimension() const { return dim_; }
  int64_t m() const { return m_; }
  int64_t ef_construction() const { return ef_construction_; }
  int64_t tombstones() const { return tombstones_; }  // tombstone bytes set
  int64_t header_deleted() const { return header_deleted_; }
  int64_t min_id() const { return min_id_; }
  int64_t max_id() const { return max_id_; }

 private:
  static constexpr size_t kHeaderSize = 74;

  void ParseHeader();
  void TakeID(int64_t id);
  void PendByte(uint8_t b);

  uint64_t pos_ = 0;  // stream bytes consumed
  uint8_t header_[kHeaderSize] = {};
  // An ID split across chunks, gathered little-endian as its bytes come:
  // a value rather than a byte array, so no index into it needs a bound.
  uint64_t pending_id_ = 0;
  size_t pending_len_ = 0;  // its bytes so far, below 8 between calls
  uint64_t id_start_ = 0, id_end_ = 0, tomb_end_ = 0;

  int64_t nodes_ = 0, dim_ = 0, m_ = 0, ef_construction_ = 0, header_deleted_ = 0, tombstones_ = 0;
  int64_t min_id_ = 0, max_id_ = 0, ids_seen_ = 0;
  bool done_ = false;
  Error err_;
};

}  // namespace brindlow::ann
