/*
 * Exports prebuilt segments by streaming a segment's compact snapshot through a ByteSink and
 * reading the stream's head as the bytes pass. ManifestForPrebuiltSegment streams into ShapeSink,
 * which stops the writer with kShapeComplete once the tombstone section has been read.
 * WritePrebuiltSnapshotFile runs that first, then streams again through ExportSink into a unique
 * temporary file while hashing and shaping the same bytes, and compares the two node counts before
 * renaming the file. CompactSnapshotShape tracks one stream position across consecutive ranges
 * (header, skipped bytes, IDs, tombstones), so chunks of any size give the same result.
 */
#include "index/ann/transfer/snapshot_export.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/file_util.h"
#include "index/ann/format/byte_io.h"
#include "index/ann/format/snapshot.h"

namespace brindlow::ann {
namespace {

constexpr char kMagic[] = "BRANN004";
// Capping the dimension and node count keeps the section ends computed in ParseHeader (8 bytes per
// node, and so on) from overflowing uint64.
constexpr uint64_t kMaxSection = uint64_t{1} << 40;  // far beyond any real node count or dimension

// Stops a snapshot stream once its head has been read.
const Error kShapeComplete = Error::New(ErrorCode::kCanceled, "compact ANN snapshot head read");

// Reads the head of the stream and throws the rest away.
class ShapeSink final : public ByteSink {
 public:
  WriteOutcome Write(std::span<const uint8_t> data) override {
    shape.Feed(data.data(), data.size());
    // A shape error reports zero bytes taken. When the head is complete, all bytes are counted and
    // kShapeComplete stops WriteCompactBinary early.
    if (!shape.error().ok()) return {0, shape.error()};
    if (shape.done()) return {data.size(), kShapeComplete};
    return {data.size(), {}};
  }

  CompactSnapshotShape shape;
};

// Passes every byte to the file, then to the digest and the shape reader.
class ExportSink final : public ByteSink {
 public:
  explicit ExportSink(File& file) : file_(file) {}

  WriteOutcome Write(std::span<const uint8_t> data) override {
    const WriteOutcome out = file_.Write(data);
    // Only the bytes the file accepted (out.n) are hashed and shaped, so after a short or failed
    // write the digest covers exactly what reached the file.
    hash.Update(data.data(), out.n);
    shape.Feed(data.data(), out.n);
    return out;
  }

  Sha256 hash;
  CompactSnapshotShape shape;

 private:
  FileSink file_;
};

// Removes a temporary file when the export does not get as far as renaming it.
class TemporaryFile {
 public:
  TemporaryFile(FileSystem* fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~TemporaryFile() {
    // Remove's error is ignored, so a failed cleanup cannot change the export's result.
    if (!path_.empty()) (void)fs_->Remove(path_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void Release() { path_.clear(); }

 private:
  FileSystem* const fs_;
  std::string path_;
};

brindlow::Result<SegmentManifest> ManifestFromShape(std::string_view segment_id, std::string_view metric,
                                                    const CompactSnapshotShape& shape) {
  if (!shape.error().ok()) return shape.error();
  if (!shape.done()) return Error::New(ErrorCode::kInternal, "compact ANN snapshot stream ended early");
  // The ID range is meaningful only when nodes is above zero: done() then means every ID was
  // passed to TakeID.
  if (shape.nodes() == 0 || shape.tombstones() > 0 || shape.header_deleted() != 0) return ErrPrebuiltNotLive;
  SegmentManifest m;
  m.version = 1;
  m.segment_id = std::string(segment_id);
  m.state = std::string(kSegmentStateSealed);
  m.first_id = shape.min_id();
  m.last_id = shape.max_id();
  m.nodes = shape.nodes();
  m.dimension = shape.dimension();
  m.metric = std::string(metric);
  m.m = shape.m();
  m.ef_construction = shape.ef_construction();
  return m;
}

}  // namespace

void CompactSnapshotShape::ParseHeader() {
  // Only the first 8 header bytes are compared with the magic; kMagic's terminating NUL is not
  // part of the comparison.
  if (std::memcmp(header_, kMagic, 8) != 0) {
    err_ = Error::New(ErrorCode::kDataLoss, "invalid compact ANN v4 header");
    return;
  }
  dim_ = LoadI64LE(header_ + 8);
  m_ = LoadI64LE(header_ + 16);
  ef_construction_ = LoadI64LE(header_ + 24);
  const int64_t deleted = LoadI64LE(header_ + 56);
  nodes_ = LoadI64LE(header_ + 64);
  // When byte 73 is set, 8 bytes per dimension sit before the ID section and are skipped. For
  // example, dimension 128 puts the IDs at 74 + 1024 = 1098.
  const bool quantized = header_[73] != 0;
  // Negative or oversized counts are refused here, before any section end is computed from them.
  if (dim_ < 0 || nodes_ < 0 || static_cast<uint64_t>(dim_) > kMaxSection ||
      static_cast<uint64_t>(nodes_) > kMaxSection) {
    err_ = Error::New(ErrorCode::kDataLoss, "invalid compact ANN v4 header");
    return;
  }
  header_deleted_ = deleted;
  const uint64_t n = static_cast<uint64_t>(nodes_);
  id_start_ = kHeaderSize + (quantized ? 8 * static_cast<uint64_t>(dim_) : 0);
  // Unquantized with nodes 3: the IDs span bytes 74 to 98 and the tombstones 98 to 101.
  id_end_ = id_start_ + 8 * n;
  tomb_end_ = id_end_ + n;
}

void CompactSnapshotShape::TakeID(int64_t id) {
  if (ids_seen_ == 0) {
    // The first ID seeds both bounds, so the zero default never ends up as the minimum or maximum.
    min_id_ = max_id_ = id;
  } else {
    min_id_ = std::min(min_id_, id);
    max_id_ = std::max(max_id_, id);
  }
  ids_seen_++;
}

void CompactSnapshotShape::PendByte(uint8_t b) {
  pending_id_ |= uint64_t{b} << (8 * pending_len_);
  pending_len_++;
}

void CompactSnapshotShape::Feed(const uint8_t* p, size_t n) {
  while (n > 0 && !done_ && err_.ok()) {
    const bool in_header = pos_ < kHeaderSize;
    size_t take;
    if (in_header) {
      take = std::min<uint64_t>(n, kHeaderSize - pos_);
      std::memcpy(header_ + pos_, p, take);
    } else if (pos_ < id_start_) {
      take = std::min<uint64_t>(n, id_start_ - pos_);
    } else if (pos_ < id_end_) {
      take = std::min<uint64_t>(n, id_end_ - pos_);
      size_t i = 0;
      // First finishes an ID left partial by the previous chunk, one byte at a time, then reads
      // whole IDs directly and keeps any tail shorter than 8 bytes for the next call. For example,
      // 3 pending bytes are completed by the first 5 bytes of this chunk.
      while (pending_len_ > 0 && i < take) {
        PendByte(p[i++]);
        if (pending_len_ == 8) {
          TakeID(static_cast<int64_t>(pending_id_));
          pending_id_ = 0;
          pending_len_ = 0;
        }
      }
      for (; i + 8 <= take; i += 8) TakeID(LoadI64LE(p + i));
      for (; i < take; i++) PendByte(p[i]);
    } else {
      take = std::min<uint64_t>(n, tomb_end_ - pos_);
      // Counts every nonzero tombstone byte, not just the first one found.
      for (size_t i = 0; i < take; i++) tombstones_ += p[i] != 0;
    }
    p += take;
    n -= take;
    pos_ += take;
    // The header is parsed as soon as its last byte arrives, so the section ends are set before
    // the next loop pass uses them.
    if (in_header && pos_ == kHeaderSize) ParseHeader();
    // With nodes 0 and no quantized block, tomb_end_ equals kHeaderSize, so the stream is done
    // right after the header.
    if (err_.ok() && pos_ >= kHeaderSize && pos_ == tomb_end_) done_ = true;
  }
}

brindlow::Result<SegmentManifest> ManifestForPrebuiltSegment(std::string_view segment_id, std::string_view metric,
                                                             const GraphIndex& segment) {
  // The snapshot writer holds the segment's read lock while it streams, so
  // the node count, tombstones and IDs below come from one moment.
  ShapeSink sink;
  const WriteOutcome out = WriteCompactBinary(segment, sink);
  // kShapeComplete is the expected early stop, not a failure.
  if (!out.err.ok() && !out.err.Is(kShapeComplete)) return out.err;
  return ManifestFromShape(segment_id, metric, sink.shape);
}

brindlow::Result<SegmentManifest> WritePrebuiltSnapshotFile(const std::string& path, std::string_view segment_id,
                                                            std::string_view metric, const GraphIndex* segment,
                                                            const PrebuiltExportOptions& options) {
  if (path.empty() || segment_id.empty() || segment == nullptr) return ErrPrebuiltArgumentsRequired;
  // Read first so the node count can be compared with the count read off the written bytes below.
  brindlow::Result<SegmentManifest> before = ManifestForPrebuiltSegment(segment_id, metric, *segment);
  if (!before.ok()) return before.error();

  FileSystem* fs = options.file_system;
  const std::string dir = DirName(path);
  if (Error err = fs->CreateDirectories(dir, 0755, nullptr); !err.ok()) return err;
  // The temporary is created in the target's own directory, so the final Rename moves it only
  // within that directory.
  Result<std::unique_ptr<File>> file = fs->CreateUniqueFile(dir, ".outgoing-ann-snapshot-", ".tmp");
  if (!file.ok()) return file.error();
  const std::string tmp_path = (*file)->path();
  // Removes the temporary on every early return below, until Release.
  TemporaryFile tmp(fs, tmp_path);

  ExportSink sink(**file);
  const WriteOutcome out = WriteCompactBinary(*segment, sink);
  Error err = out.err;
  // payload_bytes is int64, so a stream whose length does not fit in int64 is refused.
  if (err.ok() && out.n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) err = ErrSnapshotTooLarge;
  if (err.ok()) err = (*file)->Sync();
  // Close runs even after an error; its own error is kept only when nothing failed earlier.
  Error closed = (*file)->Close();
  if (err.ok()) err = closed;
  if (!err.ok()) return err;

  // The manifest must describe the bytes written, not the segment as it was
  // a moment before: a delete in between would ship a tombstone under a
  // manifest that claims every node is live.
  brindlow::Result<SegmentManifest> manifest = ManifestFromShape(segment_id, metric, sink.shape);
  if (!manifest.ok()) return manifest.error();
  // A node-count change is reported here; a tombstone that appeared in the meantime is already
  // refused by ManifestFromShape.
  if (manifest->nodes != before->nodes) return ErrPrebuiltChanged;

  brindlow::Result<std::string> digest = sink.hash.HexDigest();
  if (!digest.ok()) return digest.error();
  manifest->payload_bytes = static_cast<int64_t>(out.n);
  manifest->payload_sha256 = std::move(*digest);
  manifest->updated_at = Timestamp::NowUTC();
  if (Error invalid = manifest->Validate(); !invalid.ok()) return invalid;
  // The rename comes last, after Validate, so a file whose manifest fails the checks never lands
  // at path. The guard is released only once the rename succeeds.
  if (Error renamed = fs->Rename(tmp_path, path); !renamed.ok()) return renamed;
  tmp.Release();
  return manifest;
}

}  // namespace brindlow::ann
