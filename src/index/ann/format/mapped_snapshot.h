// Ownership of the bytes behind in-place snapshot views.
//
// A quantised snapshot is searched straight from the bytes it was read from:
// its codes, IDs, adjacency offsets and neighbour slots stay where they lie.
// MappedSnapshot owns such bytes as one unit, either a read-only shared
// mapping of a whole file (MapSnapshotFile) or a heap buffer (FromBuffer),
// and an index that views them holds a shared reference, so nobody can free
// them under it: a caller that drops its own reference leaves no dangling
// view, and the bytes go when the last holder lets go.
//
// A mapped file must never be rewritten in place while mapped (shortening it
// raises SIGBUS on access): whatever replaces such a file writes a new one
// and renames it over the old. Moving or unlinking a mapped file is fine.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_util.h"
#include "base/result.h"
#include "index/ann/ann_types.h"

namespace brindlow::ann {

// A file of size 0 cannot be mapped and holds no snapshot.
inline const Error ErrSnapshotFileSize = Error::New(ErrorCode::kDataLoss, "invalid ANN snapshot file size");

class MappedSnapshot final : public SnapshotMapping {
 public:
  // Owns a heap buffer.
  static std::shared_ptr<MappedSnapshot> FromBuffer(std::vector<uint8_t> bytes);

  ~MappedSnapshot() override;
  MappedSnapshot(const MappedSnapshot&) = delete;
  MappedSnapshot& operator=(const MappedSnapshot&) = delete;

  // Empty once released.
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  bool mapped() const { return mapped_; }

  // Releases the bytes (unmaps, or frees the buffer) and forgets them; a
  // second call does nothing and succeeds. Only the last holder may call it:
  // every view into the bytes dies with them.
  Error Close() override;

  // Copies the bytes [at, at + out.size()), which lie within bytes(), into
  // out through the mapped file's descriptor, when one was kept, so the
  // mapped pages stay untouched. False without a descriptor or when the
  // file comes up short: the caller reads the bytes where they lie instead.
  bool ReadThroughFile(const uint8_t* at, std::span<uint8_t> out) const;
  bool HasDescriptor() const { return fd_.valid(); }
  // Closes a kept descriptor; the mapping stays.
  void ReleaseDescriptor() { fd_.Reset(); }

 private:
  friend brindlow::Result<std::shared_ptr<MappedSnapshot>> MapSnapshotFile(const std::string& path, bool populate,
                                                                           bool keep_descriptor);
  MappedSnapshot() = default;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::vector<uint8_t> buffer_;  // heap form
  std::string path_;             // mapped form, for errors
  UniqueFd fd_;                  // mapped form, when kept
};

// Maps a whole file read-only and shared, then closes the descriptor (the
// mapping stays valid). Open, stat and map failures carry the system's
// reason; a file of size 0 is ErrSnapshotFileSize. populate maps every page
// in up front, for readers that touch nearly all of them. keep_descriptor
// keeps the descriptor open (until ReleaseDescriptor or Close) for a reader
// that checks bytes through ReadThroughFile.
brindlow::Result<std::shared_ptr<MappedSnapshot>> MapSnapshotFile(const std::string& path, bool populate = true,
                                                                  bool keep_descriptor = false);

// A span of snapshot bytes and, when it has one, a shared reference to the
// storage behind it. Without an owner the bytes are borrowed: a reader copies
// whatever it would otherwise keep viewing.
struct SnapshotView {
  std::shared_ptr<MappedSnapshot> owner;
  std::span<const uint8_t> bytes;

  static SnapshotView Of(std::shared_ptr<MappedSnapshot> owner) {
    const std::span<const uint8_t> b = owner ? owner->bytes() : std::span<const uint8_t>();
    return {std::move(owner), b};
  }
  // Bytes [offset, offset + size) of this view, same owner; the caller
  // checked the bounds.
  SnapshotView Sub(size_t offset, size_t size) const { return {owner, bytes.subspan(offset, size)}; }
};

// Drops one reference. The last holder releases the bytes now and reports
// the release's error; any other holder only lets go.
Error ReleaseSnapshotReference(std::shared_ptr<MappedSnapshot> owner);

// Asks the kernel to map in every page under [p, p + n) for reading at once:
// a reader about to walk the bytes pays one request instead of a fault per
// page. Only a hint: the pages stay file-backed and reclaimable, and a kernel
// without the request just faults as before.
void PrefaultForRead(const void* p, size_t n);

// The owner an index keeps for its in-place views: one shared reference,
// given back (ReleaseSnapshotReference) by its Close.
std::unique_ptr<SnapshotMapping> ShareSnapshotMapping(std::shared_ptr<MappedSnapshot> owner);

}  // namespace brindlow::ann
