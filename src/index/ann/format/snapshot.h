// Saving one graph index and reading it back.
//
// Forms:
//   "BRANN004"  compact binary, written (WriteCompactBinary) and
//               read; a quantised one is read in place: its codes, IDs,
//               offsets and neighbour slots stay views into the bytes;
//   "BRANN003", "BRANN002"  older compact binary forms, read only;
//   JSON        version 1 (MarshalBinary / UnmarshalBinary).
// No form stores the metric: every index read here computes "l2".
//
// "BRANN004" layout, little-endian, header words written unsigned and read
// signed (n nodes, dimension d, e = 1 byte per value when quantised, else 4):
//   0   magic "BRANN004"
//   8   dim, m, ef_construction, ef_search, seed, entrypoint, deleted_count, n
//   72  has_entrypoint (u8), quantized (u8)
//   74  quantised only: quant_min, quant_max (d floats each)
//       ids (n x i64), tombstones (n x u8), values (n x d x e),
//       offsets (n + 1 x u64; offsets[0] = 0, non-decreasing),
//       neighbours (offsets[n] x i32, each a slot below n); nothing after.
//
// Snapshot bytes also arrive from other nodes, so readers treat them as
// untrusted: every size is checked without overflow before anything is
// allocated or viewed, and a reader returns either a complete index that
// searches safely or an error, never part of one. Beyond the layout a reader
// refuses nodes under a dimension of 0, a node count beyond the 32-bit slot
// range, a stored deleted count that disagrees with the tombstones, and an
// index with nodes but no entry slot among them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/format/byte_io.h"
#include "index/ann/format/mapped_snapshot.h"

namespace brindlow::ann {

// Input that carries none of the binary magics. (An older object encoding
// existed; it is not read.)
inline const Error ErrUnsupportedSnapshotEncoding = Error::New(ErrorCode::kDataLoss, "unsupported compact ANN snapshot encoding");

using GraphIndexResult = brindlow::Result<std::unique_ptr<GraphIndex>>;

// Streams index in the "BRANN004" form to w under its read lock: (bytes w
// accepted, error). A sink that takes fewer bytes than given fails with
// ErrShortWrite; the caller discards partial output.
WriteOutcome WriteCompactBinary(const GraphIndex& index, ByteSink& w);
// Exactly what WriteCompactBinary would write now, computed from the
// neighbour counts.
uint64_t CompactBinarySize(const GraphIndex& index);
brindlow::Result<std::vector<uint8_t>> MarshalCompactBinary(const GraphIndex& index);
// The JSON form, version 1.
brindlow::Result<std::string> MarshalBinary(const GraphIndex& index);

// Reads any binary form, chosen by the first 8 bytes. A quantised
// "BRANN004" index keeps a shared reference to data.owner and views the
// bytes in place; without an owner the bytes it would view are copied first.
GraphIndexResult UnmarshalCompactBinary(const SnapshotView& data);
GraphIndexResult UnmarshalCompactBinary(std::span<const uint8_t> data);

// The readers of the two older binary versions behind
// UnmarshalCompactBinary, one per magic; data without that magic is
// ErrUnsupportedSnapshotEncoding.
GraphIndexResult UnmarshalANNCompactV3(std::span<const uint8_t> data);
GraphIndexResult UnmarshalANNCompactV2(std::span<const uint8_t> data);

// Reads the JSON form. The result is never quantised.
GraphIndexResult UnmarshalBinary(std::string_view json);

// A prebuilt segment sent as bytes: the compact binary form, or else the
// JSON form. The index takes the bytes over and views them for as long as
// it lives (a float one until its first change). No bytes: "prebuilt ANN
// snapshot is empty"; neither form: "decode prebuilt ANN snapshot: ...".
GraphIndexResult DecodePrebuiltSnapshot(std::vector<uint8_t> bytes);

// Maps the file and reads it. A quantised "BRANN004" index owns the mapping
// until its Close; after any other outcome no mapping of the file remains.
GraphIndexResult OpenCompactBinaryFile(const std::string& path);

}  // namespace brindlow::ann
