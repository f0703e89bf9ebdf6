#include "index/ann/format/snapshot.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace brindlow::ann {

namespace {

constexpr size_t kMagicLen = 8;
constexpr std::string_view kMagicV4 = "BRANN004";
constexpr std::string_view kMagicV3 = "BRANN003";
constexpr std::string_view kMagicV2 = "BRANN002";
constexpr size_t kFixedHeader = 74;  // magic, eight words, two flag bytes
constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// Slots are 32-bit inside the index.
constexpr int64_t kMaxNodes = std::numeric_limits<int32_t>::max();
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

const Error kV4Header = Error::New(ErrorCode::kDataLoss, "invalid compact ANN v4 header");
const Error kV4Entrypoint = Error::New(ErrorCode::kDataLoss, "invalid compact ANN v4 entrypoint");
const Error kV4QuantFlag = Error::New(ErrorCode::kDataLoss, "invalid compact ANN v4 quantization flag");
const Error kV4ArenaOverflow = Error::New(ErrorCode::kDataLoss, "compact ANN v4 vector arena overflow");
const Error kV4BytesOverflow = Error::New(ErrorCode::kDataLoss, "compact ANN v4 vector bytes overflow");
const Error kV4Ranges = Error::New(ErrorCode::kDataLoss, "invalid compact ANN v4 quantization ranges");
const Error kV4FirstOffset = Error::New(ErrorCode::kDataLoss, "invalid compact ANN v4 first adjacency offset");
const Error kV4Offsets = Error::New(ErrorCode::kDataLoss, "invalid compact ANN v4 adjacency offsets");
const Error kV4Payload = Error::New(ErrorCode::kDataLoss, "invalid compact ANN v4 adjacency payload");
const Error kV4Neighbor = Error::New(ErrorCode::kDataLoss, "invalid compact ANN v4 neighbor");
const Error kV4Tombstone = Error::New(ErrorCode::kDataLoss, "invalid compact ANN v4 tombstone");
const Error kV4Duplicate = Error::New(ErrorCode::kDataLoss, "duplicate compact ANN v4 ID");

const Error kOldHeader = Error::New(ErrorCode::kDataLoss, "invalid compact ANN header");
const Error kOldEntrypoint = Error::New(ErrorCode::kDataLoss, "invalid compact ANN entrypoint");
const Error kOldQuantFlag = Error::New(ErrorCode::kDataLoss, "invalid compact ANN quantization flag");
const Error kOldRanges = Error::New(ErrorCode::kDataLoss, "invalid compact ANN quantization ranges");
const Error kOldTombstone = Error::New(ErrorCode::kDataLoss, "invalid compact ANN tombstone");
const Error kOldVector = Error::New(ErrorCode::kDataLoss, "invalid compact ANN vector");
const Error kOldNeighbors = Error::New(ErrorCode::kDataLoss, "invalid compact ANN neighbors");
const Error kOldNeighborsOverflow = Error::New(ErrorCode::kDataLoss, "compact ANN neighbors overflow");
const Error kOldNeighbor = Error::New(ErrorCode::kDataLoss, "invalid compact ANN neighbor");
const Error kOldTrailer = Error::New(ErrorCode::kDataLoss, "invalid compact ANN trailer");
const Error kOldArenaOverflow = Error::New(ErrorCode::kDataLoss, "compact ANN vector arena overflow");
const Error kOldDuplicate = Error::New(ErrorCode::kDataLoss, "duplicate compact ANN ID");

const Error kJsonTombstones = Error::New(ErrorCode::kDataLoss, "invalid ANN snapshot tombstones");
const Error kJsonNode = Error::New(ErrorCode::kDataLoss, "invalid ANN snapshot node");
const Error kJsonNeighbor = Error::New(ErrorCode::kDataLoss, "invalid ANN snapshot neighbor");
const Error kJsonDuplicate = Error::New(ErrorCode::kDataLoss, "duplicate ANN snapshot ID");
const Error kJsonEntrypoint = Error::New(ErrorCode::kDataLoss, "invalid ANN snapshot entrypoint");

bool HasMagic(std::span<const uint8_t> data, std::string_view magic) {
  return data.size() >= kMagicLen && std::memcmp(data.data(), magic.data(), kMagicLen) == 0;
}

// HasMagic, read through the file behind the view where there is one (see
// WalkBytes).
bool ViewHasMagic(const SnapshotView& view, std::string_view magic) {
  uint8_t word[kMagicLen];
  if (view.bytes.size() >= kMagicLen && view.owner && view.owner->ReadThroughFile(view.bytes.data(), word)) {
    return std::memcmp(word, magic.data(), kMagicLen) == 0;
  }
  return HasMagic(view.bytes, magic);
}

// The eight header words, read signed.
struct Header {
  int64_t dim = 0;
  int64_t m = 0;
  int64_t ef_construction = 0;
  int64_t ef_search = 0;
  int64_t seed = 0;
  int64_t entrypoint = 0;
  int64_t deleted_count = 0;
  int64_t nodes = 0;
};

// Any word cut short is "unexpected EOF", even with nothing left.
Error ReadHeader(ByteCursor& c, Header* h) {
  int64_t* words[] = {&h->dim, &h->m, &h->ef_construction, &h->ef_search, &h->seed, &h->entrypoint, &h->deleted_count,
                      &h->nodes};
  for (int64_t* w : words) {
    if (!c.ReadI64(w).ok()) return ErrUnexpectedEOF;
  }
  return {};
}

// The header checks shared by every binary form. Beyond the layout's own
// rules: nodes need a positive dimension (their vectors would be empty and a
// search would read past them), and slots must fit 32 bits.
bool HeaderValid(const Header& h, size_t data_len) {
  if (h.dim < 0 || h.m < 1 || h.ef_construction < 1 || h.ef_search < 1) return false;
  if (h.nodes < 0 || static_cast<uint64_t>(h.nodes) > data_len) return false;
  if (h.deleted_count < 0 || h.deleted_count > h.nodes) return false;
  if (h.nodes > 0 && h.dim == 0) return false;
  return h.nodes <= kMaxNodes;
}

// Whether the stored entry point is usable: with nodes, a set flag and a
// slot among them; without nodes, no flag.
bool EntrypointValid(bool has, int64_t entry, int64_t n) { return has ? (entry >= 0 && entry < n) : n == 0; }

bool CheckedAdd(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

// Bytes a check reads through a file at a time: a multiple of every word
// size, so no word straddles two pieces.
constexpr size_t kWalkPiece = 64 * 1024;
// First bytes of a snapshot read in one piece for its header and ranges.
constexpr size_t kHeadBytes = 16 * 1024;

// Calls visit(piece, pos) for consecutive pieces of bytes [at, at + n) of
// view, pos counting from at, until one returns an error. With a file
// descriptor behind the view the pieces are read through it into a buffer
// on the stack, so a check that reads every byte once maps in no page of
// the file (on some hosts a first touch of a mapped page costs several
// times a read of it); otherwise the bytes are visited where they lie.
template <typename Visit>
Error WalkBytes(const SnapshotView& view, size_t at, size_t n, Visit&& visit) {
  const uint8_t* p = view.bytes.data() + at;
  size_t done = 0;
  if (n > 0 && view.owner && view.owner->HasDescriptor()) {
    alignas(8) uint8_t buf[kWalkPiece];
    while (done < n) {
      const size_t len = std::min(kWalkPiece, n - done);
      if (!view.owner->ReadThroughFile(p + done, {buf, len})) break;  // the rest where it lies
      if (Error err = visit(std::span<const uint8_t>(buf, len), done); !err.ok()) return err;
      done += len;
    }
  }
  if (done == n) return {};
  return visit(std::span<const uint8_t>(p + done, n - done), done);
}

void CopyFloats(const uint8_t* src, size_t count, float* dst) {
  if constexpr (kLittleEndian) {
    if (count > 0) std::memcpy(dst, src, count * 4);
  } else {
    for (size_t i = 0; i < count; ++i) dst[i] = LoadF32LE(src + 4 * i);
  }
}

}  // namespace

// Reads and fills the private fields of GraphIndex (a friend of it).
class GraphSnapshotCodec {
 public:
  static WriteOutcome Write(const GraphIndex& idx, ByteSink& w);
  static uint64_t Size(const GraphIndex& idx);
  static brindlow::Result<std::string> Json(const GraphIndex& idx);
  static GraphIndexResult ReadV4(const SnapshotView& view);
  static GraphIndexResult ReadOld(std::span<const uint8_t> data, bool v3);
  static GraphIndexResult ReadJson(std::string_view text);

 private:
  // An index from the stored settings (all positive) and the header fields
  // every reader takes over as they are.
  static std::unique_ptr<GraphIndex> NewIndex(const Header& h, bool has_entrypoint);
  static uint64_t SizeLocked(const GraphIndex& idx);
  // An index that views its rows in a snapshot leaves its signatures to the
  // first routed search: computing them here would touch every row.
  static void Finish(GraphIndex& idx) {
    if (idx.quantized_ || !idx.mapped_rows_.empty()) {
      idx.route_signatures_.clear();
      idx.route_signatures_pending_ = true;
    } else {
      idx.RebuildRouteSignaturesLocked();
    }
  }
};

// ---- writers ----

WriteOutcome GraphSnapshotCodec::Write(const GraphIndex& idx, ByteSink& w) {
  std::shared_lock lock(idx.mu_);
  const size_t n = idx.NodeCountLocked();
  const size_t d = static_cast<size_t>(idx.dim_);
  const bool quantized = idx.quantized_;

  BufferedWriter out(w, std::min<uint64_t>(BufferedWriter::kDefaultBuffer, SizeLocked(idx)));
  out.Write({reinterpret_cast<const uint8_t*>(kMagicV4.data()), kMagicLen});
  const int64_t words[] = {idx.dim_,  idx.m_,          idx.ef_construction_,           idx.ef_search_,
                           idx.seed_, idx.entrypoint_, idx.deleted_count_, static_cast<int64_t>(n)};
  for (const int64_t word : words) out.WriteU64(static_cast<uint64_t>(word));
  out.WriteU8(idx.has_entrypoint_ ? 1 : 0);
  out.WriteU8(quantized ? 1 : 0);
  if (quantized) {
    for (const float v : idx.quant_min_) out.WriteF32(v);
    for (const float v : idx.quant_max_) out.WriteF32(v);
  }
  for (size_t slot = 0; slot < n; ++slot) out.WriteU64(static_cast<uint64_t>(idx.NodeIDLocked(slot)));
  for (size_t slot = 0; slot < n; ++slot) out.WriteU8(idx.IsDeletedLocked(slot) ? 1 : 0);

  // Values: the codes, or the floats, lie slot-major in one array already;
  // viewed rows go out as the bytes they were read from.
  if (quantized) {
    out.Write(idx.qvectors_.first(n * d));
  } else if (!idx.mapped_rows_.empty()) {
    out.Write(idx.mapped_rows_);
  } else if (idx.LendingLocked()) {
    const GraphIndex::FloatRows rows = idx.FloatRowsLocked();
    for (size_t slot = 0; slot < n; ++slot) {
      if constexpr (kLittleEndian) {
        out.Write({reinterpret_cast<const uint8_t*>(rows[slot]), d * 4});
      } else {
        for (size_t j = 0; j < d; ++j) out.WriteF32(rows[slot][j]);
      }
    }
  } else if constexpr (kLittleEndian) {
    out.Write({reinterpret_cast<const uint8_t*>(idx.vectors_.data()), n * d * 4});
  } else {
    for (size_t i = 0; i < n * d; ++i) out.WriteF32(idx.vectors_[i]);
  }

  uint64_t total = 0;
  out.WriteU64(0);
  for (size_t slot = 0; slot < n; ++slot) {
    if (!CheckedAdd(total, idx.NeighborCountLocked(slot), &total) || total > kMaxInt64) {
      // Everything before the failing piece has gone out, as it would have
      // without the buffer.
      if (Error err = out.Flush(); !err.ok()) return {out.written(), err};
      return {out.written(), ErrAdjacencyOverflow};
    }
    out.WriteU64(total);
  }
  for (size_t slot = 0; slot < n; ++slot) {
    const size_t count = idx.NeighborCountLocked(slot);
    if (uint8_t* p = out.Reserve(4 * count)) {
      for (size_t i = 0; i < count; ++i) StoreU32LE(p + 4 * i, static_cast<uint32_t>(idx.NeighborAtLocked(slot, i)));
      out.Commit(4 * count);
    } else {
      for (size_t i = 0; i < count; ++i) out.WriteU32(static_cast<uint32_t>(idx.NeighborAtLocked(slot, i)));
    }
  }
  Error err = out.Flush();
  return {out.written(), err};
}

uint64_t GraphSnapshotCodec::Size(const GraphIndex& idx) {
  std::shared_lock lock(idx.mu_);
  return SizeLocked(idx);
}

uint64_t GraphSnapshotCodec::SizeLocked(const GraphIndex& idx) {
  const uint64_t n = idx.NodeCountLocked();
  const uint64_t d = static_cast<uint64_t>(idx.dim_);
  uint64_t size = kFixedHeader + 9 * n + 8 * (n + 1);
  if (idx.quantized_) {
    size += 8 * d + n * d;
  } else {
    size += 4 * n * d;
  }
  uint64_t neighbors = 0;
  for (size_t slot = 0; slot < n; ++slot) neighbors += idx.NeighborCountLocked(slot);
  return size + 4 * neighbors;
}

brindlow::Result<std::string> GraphSnapshotCodec::Json(const GraphIndex& idx) {
  std::shared_lock lock(idx.mu_);
  const size_t n = idx.NodeCountLocked();
  const size_t d = static_cast<size_t>(idx.dim_);
  std::string text;
  JsonWriter jw(&text);
  jw.BeginObject();
  jw.Key("version");
  jw.Int(1);
  jw.Key("nodes");
  jw.BeginArray();
  // Rows of quantised nodes decode into buf; an index without nodes needs
  // none, whatever dimension it names.
  std::vector<float> buf(n > 0 && idx.quantized_ ? d : 0);
  for (size_t slot = 0; slot < n; ++slot) {
    jw.BeginObject();
    jw.Key("slot");
    jw.Int(static_cast<int64_t>(slot));
    jw.Key("id");
    jw.Int(idx.NodeIDLocked(slot));
    jw.Key("vector");
    jw.BeginArray();
    const float* row = idx.RowLocked(slot, buf.data());
    for (size_t j = 0; j < d; ++j) jw.Float32(row[j]);
    jw.EndArray();
    jw.Key("neighbors");
    jw.BeginArray();
    const size_t count = idx.NeighborCountLocked(slot);
    for (size_t p = 0; p < count; ++p) jw.Int(idx.NeighborAtLocked(slot, p));
    jw.EndArray();
    jw.EndObject();
  }
  jw.EndArray();
  jw.Key("deleted");
  jw.BeginArray();
  for (size_t slot = 0; slot < n; ++slot) jw.Bool(idx.IsDeletedLocked(slot));
  jw.EndArray();
  jw.Key("deleted_count");
  jw.Int(idx.deleted_count_);
  jw.Key("entrypoint");
  jw.Int(idx.entrypoint_);
  jw.Key("has_entrypoint");
  jw.Bool(idx.has_entrypoint_);
  jw.Key("dimension");
  jw.Int(idx.dim_);
  jw.Key("m");
  jw.Int(idx.m_);
  jw.Key("ef_construction");
  jw.Int(idx.ef_construction_);
  jw.Key("ef_search");
  jw.Int(idx.ef_search_);
  jw.Key("seed");
  jw.Int(idx.seed_);
  jw.EndObject();
  if (!jw.error().ok()) return jw.error();
  return text;
}

WriteOutcome WriteCompactBinary(const GraphIndex& index, ByteSink& w) { return GraphSnapshotCodec::Write(index, w); }

uint64_t CompactBinarySize(const GraphIndex& index) { return GraphSnapshotCodec::Size(index); }

brindlow::Result<std::vector<uint8_t>> MarshalCompactBinary(const GraphIndex& index) {
  std::vector<uint8_t> bytes;
  bytes.reserve(CompactBinarySize(index));
  MemorySink sink(&bytes);
  if (Error err = WriteCompactBinary(index, sink).err; !err.ok()) return err;
  return bytes;
}

brindlow::Result<std::string> MarshalBinary(const GraphIndex& index) { return GraphSnapshotCodec::Json(index); }

// ---- readers ----

std::unique_ptr<GraphIndex> GraphSnapshotCodec::NewIndex(const Header& h, bool has_entrypoint) {
  Options options;
  options.seed = h.seed;  // 0 becomes the default, as for any new index
  auto idx = NewGraphIndexWithOptions(options);
  idx->m_ = h.m;
  idx->ef_construction_ = h.ef_construction;
  idx->ef_search_ = h.ef_search;
  // An index without nodes has no dimension yet, whatever the header says:
  // its first insert sets one.
  idx->dim_ = h.nodes > 0 ? h.dim : 0;
  idx->deleted_count_ = h.deleted_count;
  idx->has_entrypoint_ = has_entrypoint;
  // Without nodes there is no entry slot; keep the stored word when it fits.
  const bool fits = h.entrypoint >= 0 && h.entrypoint <= kMaxNodes;
  idx->entrypoint_ = fits ? static_cast<int32_t>(h.entrypoint) : 0;
  return idx;
}

GraphIndexResult GraphSnapshotCodec::ReadV4(const SnapshotView& view) {
  const std::span<const uint8_t> data = view.bytes;
  // The header and the ranges are read from a copy of the first bytes made
  // through the file where there is one (see WalkBytes); head is always a
  // prefix of data, whole up to kHeadBytes.
  alignas(8) uint8_t head_buf[kHeadBytes];
  std::span<const uint8_t> head = data;
  if (view.owner && view.owner->HasDescriptor()) {
    const size_t len = std::min(data.size(), kHeadBytes);
    if (view.owner->ReadThroughFile(data.data(), {head_buf, len})) head = {head_buf, len};
  }
  ByteCursor c(head.subspan(kMagicLen));
  Header h;
  if (Error err = ReadHeader(c, &h); !err.ok()) return err;
  if (!HeaderValid(h, data.size())) return kV4Header;
  uint8_t has_entrypoint = 0, quantized = 0;
  if (!c.ReadU8(&has_entrypoint).ok() || has_entrypoint > 1) return kV4Entrypoint;
  if (!c.ReadU8(&quantized).ok() || quantized > 1) return kV4QuantFlag;

  const uint64_t n = static_cast<uint64_t>(h.nodes);
  const uint64_t d = static_cast<uint64_t>(h.dim);
  const uint64_t e = quantized ? 1 : 4;
  if (n > 0 && d > kMaxInt64 / n) return kV4ArenaOverflow;
  if (n * d > kMaxInt64 / e) return kV4BytesOverflow;
  const uint64_t value_bytes = n * d * e;

  size_t at = kMagicLen + c.pos();
  std::vector<float> quant_min, quant_max;
  if (quantized) {
    if (d > (data.size() - at) / 8) return kV4Ranges;
    const uint8_t* ranges = at + 8 * d <= head.size() ? head.data() + at : data.data() + at;
    quant_min.resize(d);
    quant_max.resize(d);
    CopyFloats(ranges, d, quant_min.data());
    CopyFloats(ranges + 4 * d, d, quant_max.data());
    at += 8 * d;
  }

  // IDs, tombstones, values and offsets must all be present.
  uint64_t fixed = 0;
  if (!CheckedAdd(value_bytes, 17 * n + 8, &fixed) || fixed > data.size() - at) return ErrUnexpectedEOF;
  const size_t ids_at = at;
  const size_t tomb_at = ids_at + 8 * n;
  const size_t values_at = tomb_at + n;
  const size_t offsets_at = values_at + value_bytes;
  const size_t adjacency_at = offsets_at + 8 * (n + 1);
  const uint8_t* offsets = data.data() + offsets_at;

  // Values are viewed in place when the bytes have an owner the index can
  // share (quantised borrowed bytes get one below); borrowed floats are
  // copied. Everything else is walked now; viewed values stay untouched
  // until a search reads them.
  const bool in_place = quantized || (view.owner != nullptr && n > 0);
  const bool through_file = in_place && view.owner && view.owner->HasDescriptor();
  if (through_file) {
    // Checked through the file: the views map in what searches read.
  } else if (in_place) {
    PrefaultForRead(data.data() + ids_at, values_at - ids_at);
    PrefaultForRead(data.data() + offsets_at, data.size() - offsets_at);
  } else {
    PrefaultForRead(data.data() + ids_at, data.size() - ids_at);
  }
  // The offsets (the first 0, none below the one before) and the slots
  // after them, in one walk: pieces start at multiples of kWalkPiece from
  // the offsets, so none splits a word of either. Each slot is read
  // unsigned (a negative one reads as 2^31 or more, beyond any n) and
  // compared with n in one branch-free pass, fewer operations per slot than
  // keeping the largest; the outcome and the payload's size are judged
  // after the offsets, as the offsets decide how many slots there are.
  const size_t offsets_len = 8 * (n + 1);
  uint64_t prev = 0, longest = 0;
  // n is at most kMaxNodes (HeaderValid), so it fits 32 bits.
  const auto slots = static_cast<uint32_t>(n);
  uint32_t over = 0;
  Error err = WalkBytes(view, offsets_at, data.size() - offsets_at,
                        [&](std::span<const uint8_t> piece, size_t pos) -> Error {
                          size_t i = 0;
                          for (; i < piece.size() && pos + i < offsets_len; i += 8) {
                            const uint64_t off = LoadU64LE(piece.data() + i);
                            if (pos + i == 0 && off != 0) return kV4FirstOffset;
                            if (off < prev) return kV4Offsets;
                            longest = std::max(longest, off - prev);
                            prev = off;
                          }
                          const size_t end = i + ((piece.size() - i) & ~size_t{3});
                          for (; i < end; i += 4) over |= static_cast<uint32_t>(LoadU32LE(piece.data() + i) >= slots);
                          return {};
                        });
  if (!err.ok()) return err;
  const uint64_t entries = prev;
  const uint64_t payload = data.size() - adjacency_at;
  if (entries > payload / 4 || 4 * entries != payload) return kV4Payload;
  if (entries > 0 && over != 0) return kV4Neighbor;
  const uint8_t* adjacency = data.data() + adjacency_at;

  std::unique_ptr<GraphIndex> idx = NewIndex(h, has_entrypoint == 1);
  GraphIndex& x = *idx;
  const uint8_t* ids = data.data() + ids_at;
  const uint8_t* tombstones = data.data() + tomb_at;
  int64_t tombstoned = 0;

  if (in_place) {
    // Viewed lists become link rows on the first change: refused now when
    // too uneven for them, as a copying read would.
    if (!quantized && !GraphIndex::LinkRowsFit(n, longest, entries)) return ErrUnevenAdjacency;
    // Tombstones as bits when quantised, as the float form's bytes otherwise.
    std::vector<uint64_t> bits(quantized ? (n + 63) / 64 : 0, 0);
    if (!quantized) x.deleted_.resize(n);
    err = WalkBytes(view, tomb_at, n, [&](std::span<const uint8_t> piece, size_t pos) -> Error {
      for (size_t j = 0; j < piece.size(); ++j) {
        const uint8_t t = piece[j];
        if (t > 1) return kV4Tombstone;
        tombstoned += t;
        if (quantized) {
          bits[(pos + j) / 64] |= uint64_t{t} << ((pos + j) % 64);
        } else {
          x.deleted_[pos + j] = t;
        }
      }
      return {};
    });
    if (!err.ok()) return err;
    // Ascending IDs are found by binary search; any step down needs the map,
    // which also finds duplicates. The live range comes with the walk.
    bool sorted = true;
    int64_t last = 0;
    std::optional<std::pair<int64_t, int64_t>> live;
    (void)WalkBytes(view, ids_at, 8 * n, [&](std::span<const uint8_t> piece, size_t pos) -> Error {
      for (size_t i = 0; i < piece.size(); i += 8) {
        const int64_t id = LoadI64LE(piece.data() + i);
        const size_t slot = (pos + i) / 8;
        if (slot > 0 && id <= last) sorted = false;
        last = id;
        const bool dead = quantized ? ((bits[slot / 64] >> (slot % 64)) & 1) != 0 : x.deleted_[slot] != 0;
        if (dead) continue;
        if (!live) {
          live.emplace(id, id);
        } else {
          live->first = std::min(live->first, id);
          live->second = std::max(live->second, id);
        }
      }
      return {};
    });
    if (!sorted) {
      x.id_to_slot_.reserve(n);
      err = WalkBytes(view, ids_at, 8 * n, [&x](std::span<const uint8_t> piece, size_t pos) -> Error {
        for (size_t i = 0; i < piece.size(); i += 8) {
          const auto slot = static_cast<int32_t>((pos + i) / 8);
          if (!x.id_to_slot_.emplace(LoadI64LE(piece.data() + i), slot).second) return kV4Duplicate;
        }
        return {};
      });
      if (!err.ok()) return err;
    }
    if (tombstoned != h.deleted_count) return kV4Header;
    if (!EntrypointValid(has_entrypoint == 1, h.entrypoint, h.nodes)) return kV4Entrypoint;

    // The index views the bytes in place, so they need an owner it can
    // share; borrowed bytes are copied into one.
    std::shared_ptr<MappedSnapshot> owner = view.owner;
    const uint8_t* base = data.data();
    if (!owner) {
      owner = MappedSnapshot::FromBuffer(std::vector<uint8_t>(data.begin(), data.end()));
      base = owner->bytes().data();
    }
    if (quantized) {
      x.quantized_ = true;
      if (n > 0) {
        x.quant_min_ = std::move(quant_min);
        x.quant_max_ = std::move(quant_max);
      }
      x.qvectors_ = {base + values_at, value_bytes};
      x.deleted_bits_ = std::move(bits);
    } else {
      x.mapped_rows_ = {base + values_at, value_bytes};
      // Read as floats where they lie when the host's layout is the file's
      // and they are aligned for it; otherwise copied on first use.
      if (kLittleEndian && reinterpret_cast<uintptr_t>(base + values_at) % alignof(float) == 0) {
        x.viewed_rows_.store(reinterpret_cast<const float*>(base + values_at), std::memory_order_relaxed);
      }
    }
    x.mapped_ids_ = {base + ids_at, 8 * n};
    x.mapped_offsets_ = {base + offsets_at, 8 * (n + 1)};
    x.mapped_adjacency_ = {base + adjacency_at, 4 * entries};
    x.immutable_node_count_ = h.nodes;
    x.ids_sorted_ = sorted;
    x.id_map_present_ = !sorted;
    x.read_live_range_known_ = true;
    x.read_live_range_ = live;
    x.mapped_owner_ = ShareSnapshotMapping(std::move(owner));
  } else {
    x.vectors_.resize(n * d);
    CopyFloats(data.data() + values_at, n * d, x.vectors_.data());
    if (Error err = x.ResetNodesLocked(n, longest, entries); !err.ok()) return err;
    x.deleted_.resize(n);
    x.id_to_slot_.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      const int64_t id = LoadI64LE(ids + 8 * i);
      const uint8_t t = tombstones[i];
      if (t > 1) return kV4Tombstone;
      if (!x.id_to_slot_.emplace(id, static_cast<int32_t>(i)).second) return kV4Duplicate;
      x.ids_[i] = id;
      x.deleted_[i] = t;
      tombstoned += t;
    }
    std::vector<int32_t> list;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t from = LoadU64LE(offsets + 8 * i);
      const uint64_t to = LoadU64LE(offsets + 8 * (i + 1));
      list.resize(to - from);
      for (uint64_t p = from; p < to; ++p) list[p - from] = LoadI32LE(adjacency + 4 * p);
      x.SetNeighborsLocked(i, list);
    }
    if (tombstoned != h.deleted_count) return kV4Header;
    if (!EntrypointValid(has_entrypoint == 1, h.entrypoint, h.nodes)) return kV4Entrypoint;
  }
  Finish(x);
  return idx;
}

GraphIndexResult GraphSnapshotCodec::ReadOld(std::span<const uint8_t> data, bool v3) {
  ByteCursor c(data.subspan(kMagicLen));
  Header h;
  if (Error err = ReadHeader(c, &h); !err.ok()) return err;
  if (!HeaderValid(h, data.size())) return kOldHeader;
  uint8_t has_entrypoint = 0, quantized = 0;
  if (!c.ReadU8(&has_entrypoint).ok() || has_entrypoint > 1) return kOldEntrypoint;
  const uint64_t n = static_cast<uint64_t>(h.nodes);
  const uint64_t d = static_cast<uint64_t>(h.dim);
  std::vector<float> quant_min, quant_max;
  if (v3) {
    if (!c.ReadU8(&quantized).ok() || quantized > 1) return kOldQuantFlag;
    if (quantized) {
      if (d > c.remaining() / 8) return kOldRanges;
      quant_min.resize(d);
      quant_max.resize(d);
      for (float& v : quant_min) {
        if (!c.ReadF32(&v).ok()) return ErrUnexpectedEOF;
      }
      for (float& v : quant_max) {
        if (!c.ReadF32(&v).ok()) return ErrUnexpectedEOF;
      }
    }
  }
  const uint64_t e = quantized ? 1 : 4;

  // Validation pass: every slot complete and in range before anything is
  // allocated.
  const size_t slots_at = c.pos();
  uint64_t entries = 0, longest = 0;
  int64_t tombstoned = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t id = 0, length = 0;
    uint8_t t = 0;
    int64_t count = 0;
    if (!c.ReadU64(&id).ok()) return ErrUnexpectedEOF;
    if (!c.ReadU8(&t).ok() || t > 1) return kOldTombstone;
    tombstoned += t;
    if (!c.ReadU64(&length).ok() || length != d || length > c.remaining() / e) return kOldVector;
    (void)c.Skip(length * e);
    if (!c.ReadI64(&count).ok() || count < 0 || static_cast<uint64_t>(count) > c.remaining() / 4) return kOldNeighbors;
    if (!CheckedAdd(entries, static_cast<uint64_t>(count), &entries) || entries > kMaxInt64) {
      return kOldNeighborsOverflow;
    }
    longest = std::max(longest, static_cast<uint64_t>(count));
    for (int64_t p = 0; p < count; ++p) {
      int32_t slot = 0;
      (void)c.ReadI32(&slot);
      if (slot < 0 || static_cast<uint64_t>(slot) >= n) return kOldNeighbor;
    }
  }
  if (!c.AtEnd()) return kOldTrailer;
  if (tombstoned != h.deleted_count) return kOldHeader;

  // Build pass.
  if (n > 0 && d > kMaxInt64 / n) return kOldArenaOverflow;
  // The quantised form packs its adjacency with 32-bit offsets.
  if (quantized && entries > std::numeric_limits<uint32_t>::max()) return kOldNeighborsOverflow;
  std::unique_ptr<GraphIndex> idx = NewIndex(h, has_entrypoint == 1);
  GraphIndex& x = *idx;
  ByteCursor b(data.subspan(kMagicLen + slots_at));
  x.id_to_slot_.reserve(n);
  std::vector<uint8_t> codes;
  std::vector<int64_t> ids;
  std::vector<uint64_t> bits;
  std::vector<uint32_t> offsets;
  std::vector<int32_t> adjacency;
  if (quantized) {
    codes.resize(n * d);
    ids.resize(n);
    bits.resize((n + 63) / 64);
    offsets.resize(n + 1);
    adjacency.resize(entries);
  } else {
    x.vectors_.resize(n * d);
    if (Error err = x.ResetNodesLocked(n, longest, entries); !err.ok()) return err;
    x.deleted_.resize(n);
  }
  std::vector<int32_t> list;
  bool sorted = true;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t word = 0;
    uint8_t t = 0;
    int64_t count = 0;
    std::span<const uint8_t> values;
    (void)b.ReadU64(&word);
    const int64_t id = static_cast<int64_t>(word);
    (void)b.ReadU8(&t);
    (void)b.Skip(8);  // the length, checked above
    (void)b.ReadBytes(d * e, &values);
    (void)b.ReadI64(&count);
    if (!x.id_to_slot_.emplace(id, static_cast<int32_t>(i)).second) return kOldDuplicate;
    if (quantized) {
      if (d > 0) std::memcpy(codes.data() + i * d, values.data(), d);
      ids[i] = id;
      if (t) bits[i / 64] |= uint64_t{1} << (i % 64);
      if (i > 0 && id <= ids[i - 1]) sorted = false;
      offsets[i + 1] = offsets[i] + static_cast<uint32_t>(count);
      for (int64_t p = 0; p < count; ++p) (void)b.ReadI32(&adjacency[offsets[i] + static_cast<size_t>(p)]);
    } else {
      CopyFloats(values.data(), d, x.vectors_.data() + i * d);
      x.ids_[i] = id;
      x.deleted_[i] = t;
      list.resize(static_cast<size_t>(count));
      for (int32_t& slot : list) (void)b.ReadI32(&slot);
      x.SetNeighborsLocked(i, list);
    }
  }
  if (quantized) {
    x.quantized_ = true;
    if (n > 0) {
      x.quant_min_ = std::move(quant_min);
      x.quant_max_ = std::move(quant_max);
    }
    x.qvectors_owned_ = std::move(codes);
    x.qvectors_ = x.qvectors_owned_;
    x.immutable_ids_ = std::move(ids);
    x.deleted_bits_ = std::move(bits);
    x.adjacency_offsets_ = std::move(offsets);
    x.adjacency_ = std::move(adjacency);
    x.immutable_node_count_ = h.nodes;
    x.ids_sorted_ = sorted;
    if (sorted) {
      absl::flat_hash_map<int64_t, int32_t>().swap(x.id_to_slot_);
      x.id_map_present_ = false;
    }
  }
  if (has_entrypoint == 1 && !EntrypointValid(true, h.entrypoint, h.nodes)) return kOldTrailer;
  if (!EntrypointValid(has_entrypoint == 1, h.entrypoint, h.nodes)) return kOldEntrypoint;
  Finish(x);
  return idx;
}

// ---- JSON ----

namespace {

struct JsonNode {
  int64_t slot = 0;
  int64_t id = 0;
  std::vector<float> vector;
  std::vector<int64_t> neighbors;
};

struct JsonSnapshot {
  int64_t version = 0;
  std::vector<JsonNode> nodes;
  std::vector<uint8_t> deleted;
  int64_t deleted_count = 0;
  int64_t entrypoint = 0;
  bool has_entrypoint = false;
  int64_t dimension = 0;
  int64_t m = 0;
  int64_t ef_construction = 0;
  int64_t ef_search = 0;
  int64_t seed = 0;
};

Error TypeError(simdjson::ondemand::json_type got, std::string_view go_type) {
  using simdjson::ondemand::json_type;
  std::string_view name = "value";
  switch (got) {
    case json_type::array: name = "array"; break;
    case json_type::object: name = "object"; break;
    case json_type::number: name = "number"; break;
    case json_type::string: name = "string"; break;
    case json_type::boolean: name = "bool"; break;
    case json_type::null: name = "null"; break;
  }
  return WrapText(ErrInvalidJSON, fmt::format("json: cannot unmarshal {} into Go value of type {}", name, go_type));
}

// A list: null empties it, anything but an array is a type error naming
// the list's type, each element is decoded in turn.
template <typename F>
Error DecodeList(JsonValue& value, std::string_view go_type, F element) {
  simdjson::ondemand::json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  if (type == simdjson::ondemand::json_type::null) return {};
  if (type != simdjson::ondemand::json_type::array) return TypeError(type, go_type);
  simdjson::ondemand::array array;
  if (auto code = value.get_array().get(array)) return JsonError(code);
  for (auto item : array) {
    JsonValue v;
    if (auto code = item.get(v)) return JsonError(code);
    if (Error err = element(v); !err.ok()) return err;
  }
  return {};
}

// A number straight to single precision, rounded once from its decimal
// text (never through a double, which would round twice). Beyond the float
// range is an error; below it rounds to zero.
Error DecodeFloat32(JsonValue& value, float* out) {
  simdjson::ondemand::json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  if (type == simdjson::ondemand::json_type::null) return {};
  if (type != simdjson::ondemand::json_type::number) return TypeError(type, "float32");
  std::string_view raw = value.raw_json_token();
  double wide = 0;  // also checks the number's JSON syntax
  if (auto code = value.get_double().get(wide)) return JsonError(code);
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  float v = 0;
  const auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (std::fabs(wide) > 1) {
      return WrapText(ErrInvalidJSON,
                      fmt::format("json: cannot unmarshal number {} into Go value of type float32", raw));
    }
    v = static_cast<float>(wide);
  } else if (ec != std::errc() || ptr != raw.data() + raw.size()) {
    return JsonError(simdjson::NUMBER_ERROR);
  }
  *out = v;
  return {};
}

Error DecodeNode(JsonValue& value, JsonNode* node) {
  return DecodeJsonObject(value, [node](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "slot")) return DecodeJsonInt64(v, &node->slot);
    if (JsonNameMatches(name, "id")) return DecodeJsonInt64(v, &node->id);
    if (JsonNameMatches(name, "vector")) {
      node->vector.clear();
      return DecodeList(v, "[]float32", [node](JsonValue& item) {
        float f = 0;
        if (Error err = DecodeFloat32(item, &f); !err.ok()) return err;
        node->vector.push_back(f);
        return Error();
      });
    }
    if (JsonNameMatches(name, "neighbors")) {
      node->neighbors.clear();
      return DecodeList(v, "[]int32", [node](JsonValue& item) {
        int64_t slot = 0;
        if (Error err = DecodeJsonInt64(item, &slot); !err.ok()) return err;
        node->neighbors.push_back(slot);
        return Error();
      });
    }
    return SkipJsonValue(v);
  });
}

Error DecodeSnapshot(JsonDocument& doc, JsonSnapshot* s) {
  return DecodeJsonObjectDocument(doc, [s](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "version")) return DecodeJsonInt64(v, &s->version);
    if (JsonNameMatches(name, "nodes")) {
      s->nodes.clear();
      return DecodeList(v, "[]ann.nodeSnapshot", [s](JsonValue& item) {
        s->nodes.emplace_back();
        return DecodeNode(item, &s->nodes.back());
      });
    }
    if (JsonNameMatches(name, "deleted")) {
      s->deleted.clear();
      return DecodeList(v, "[]bool", [s](JsonValue& item) {
        bool b = false;
        if (Error err = DecodeJsonBool(item, &b); !err.ok()) return err;
        s->deleted.push_back(b ? 1 : 0);
        return Error();
      });
    }
    if (JsonNameMatches(name, "deleted_count")) return DecodeJsonInt64(v, &s->deleted_count);
    if (JsonNameMatches(name, "entrypoint")) return DecodeJsonInt64(v, &s->entrypoint);
    if (JsonNameMatches(name, "has_entrypoint")) return DecodeJsonBool(v, &s->has_entrypoint);
    if (JsonNameMatches(name, "dimension")) return DecodeJsonInt64(v, &s->dimension);
    if (JsonNameMatches(name, "m")) return DecodeJsonInt64(v, &s->m);
    if (JsonNameMatches(name, "ef_construction")) return DecodeJsonInt64(v, &s->ef_construction);
    if (JsonNameMatches(name, "ef_search")) return DecodeJsonInt64(v, &s->ef_search);
    if (JsonNameMatches(name, "seed")) return DecodeJsonInt64(v, &s->seed);
    return SkipJsonValue(v);
  });
}

}  // namespace

GraphIndexResult GraphSnapshotCodec::ReadJson(std::string_view text) {
  JsonParser parser;
  JsonDocument doc;
  JsonSnapshot s;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  if (Error err = DecodeSnapshot(doc, &s); !err.ok()) return err;

  if (s.version != 1) return Error::New(ErrorCode::kDataLoss, fmt::format("unsupported ANN snapshot version {}", s.version));
  const int64_t n = static_cast<int64_t>(s.nodes.size());
  if (s.deleted.size() != s.nodes.size() || s.deleted_count < 0 || s.deleted_count > n) return kJsonTombstones;
  int64_t tombstoned = 0;
  for (const uint8_t t : s.deleted) tombstoned += t;
  if (tombstoned != s.deleted_count) return kJsonTombstones;
  // Nodes need a positive dimension and 32-bit slots.
  if (s.dimension < 0 || (n > 0 && s.dimension == 0) || n > kMaxNodes) return kJsonNode;
  // The stated dimension is only a claim: every node must bear it out
  // before anything is sized from it.
  const size_t d = n > 0 ? static_cast<size_t>(s.dimension) : 0;
  for (const JsonNode& node : s.nodes) {
    if (node.vector.size() != d) return kJsonNode;
  }

  Options options;
  options.seed = s.seed;
  auto idx = NewGraphIndexWithOptions(options);
  GraphIndex& x = *idx;
  if (s.m > 0) x.m_ = s.m;
  if (s.ef_construction > 0) x.ef_construction_ = s.ef_construction;
  if (s.ef_search > 0) x.ef_search_ = s.ef_search;
  // Without nodes the dimension is unset, as in a fresh index.
  x.dim_ = static_cast<int64_t>(d);
  x.deleted_count_ = s.deleted_count;
  x.has_entrypoint_ = s.has_entrypoint;
  x.entrypoint_ = s.entrypoint >= 0 && s.entrypoint <= kMaxNodes ? static_cast<int32_t>(s.entrypoint) : 0;
  x.deleted_ = std::move(s.deleted);

  x.vectors_.resize(static_cast<size_t>(n) * d);
  uint64_t entries = 0, longest = 0;
  for (const JsonNode& node : s.nodes) {
    entries += node.neighbors.size();
    longest = std::max<uint64_t>(longest, node.neighbors.size());
  }
  if (Error err = x.ResetNodesLocked(static_cast<size_t>(n), longest, entries); !err.ok()) return err;
  x.id_to_slot_.reserve(static_cast<size_t>(n));
  std::vector<int32_t> list;
  for (int64_t i = 0; i < n; ++i) {
    JsonNode& node = s.nodes[static_cast<size_t>(i)];
    if (node.slot != i) return kJsonNode;
    for (const int64_t slot : node.neighbors) {
      if (slot < 0 || slot >= n) return kJsonNeighbor;
    }
    if (!x.id_to_slot_.emplace(node.id, static_cast<int32_t>(i)).second) return kJsonDuplicate;
    std::copy(node.vector.begin(), node.vector.end(), x.vectors_.begin() + i * static_cast<int64_t>(d));
    x.ids_[static_cast<size_t>(i)] = node.id;
    list.assign(node.neighbors.begin(), node.neighbors.end());
    x.SetNeighborsLocked(static_cast<size_t>(i), list);
  }
  if (!EntrypointValid(s.has_entrypoint, s.entrypoint, n)) return kJsonEntrypoint;
  Finish(x);
  return idx;
}

GraphIndexResult UnmarshalANNCompactV3(std::span<const uint8_t> data) {
  if (!HasMagic(data, kMagicV3)) return ErrUnsupportedSnapshotEncoding;
  return GraphSnapshotCodec::ReadOld(data, true);
}

GraphIndexResult UnmarshalANNCompactV2(std::span<const uint8_t> data) {
  if (!HasMagic(data, kMagicV2)) return ErrUnsupportedSnapshotEncoding;
  return GraphSnapshotCodec::ReadOld(data, false);
}

GraphIndexResult UnmarshalCompactBinary(const SnapshotView& data) {
  if (ViewHasMagic(data, kMagicV4)) return GraphSnapshotCodec::ReadV4(data);
  if (HasMagic(data.bytes, kMagicV3)) return UnmarshalANNCompactV3(data.bytes);
  if (HasMagic(data.bytes, kMagicV2)) return UnmarshalANNCompactV2(data.bytes);
  return ErrUnsupportedSnapshotEncoding;
}

GraphIndexResult UnmarshalCompactBinary(std::span<const uint8_t> data) { return UnmarshalCompactBinary(SnapshotView{nullptr, data}); }

GraphIndexResult UnmarshalBinary(std::string_view json) { return GraphSnapshotCodec::ReadJson(json); }

GraphIndexResult DecodePrebuiltSnapshot(std::vector<uint8_t> bytes) {
  static const Error kSnapshotEmpty = Error::New(ErrorCode::kInvalidArgument, "prebuilt ANN snapshot is empty");
  if (bytes.empty()) return kSnapshotEmpty;
  std::shared_ptr<MappedSnapshot> owner = MappedSnapshot::FromBuffer(std::move(bytes));
  GraphIndexResult decoded = UnmarshalCompactBinary(SnapshotView::Of(owner));
  if (decoded.ok()) return decoded;
  const std::span<const uint8_t> b = owner->bytes();
  decoded = UnmarshalBinary(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!decoded.ok()) return Wrap(decoded.error(), "decode prebuilt ANN snapshot");
  return decoded;
}

GraphIndexResult OpenCompactBinaryFile(const std::string& path) {
  auto mapped = MapSnapshotFile(path);
  if (!mapped.ok()) return mapped.error();
  std::shared_ptr<MappedSnapshot> mapping = std::move(*mapped);
  GraphIndexResult result = UnmarshalCompactBinary(SnapshotView::Of(mapping));
  // A "BRANN004" index with nodes now holds its own reference; after any
  // other outcome ours is the last and the mapping goes here.
  Error release = ReleaseSnapshotReference(std::move(mapping));
  if (!result.ok()) return result.error();
  if (!release.ok()) {
    (void)(*result)->Close();
    return release;
  }
  return result;
}

}  // namespace brindlow::ann
