/*
 * Writes and reads the binary checkpoint of an approximate index. The file holds a magic, a
 * fingerprint text, public-to-internal ID pairs, the length-prefixed segmented index bytes, and a
 * trailing SHA-256 digest of every byte before it. The writer streams everything through one
 * BufferedWriter, patches the index length afterwards, hashes the file as written, then syncs and
 * renames a temporary file into place. The reader checks sizes, entry order and the digest before
 * opening the index region of the same file by offset. The fingerprint helpers hash each vector's
 * ID and float32 values into one digest, and a legacy JSON form is parsed separately.
 */
#include "core/service/internal/ann_checkpoint.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/file_util.h"
#include "base/io_errors.h"
#include "base/json_reader.h"
#include "fmt/format.h"
#include "core/storage/file_vector_record.h"
#include "index/ann/byte_sink.h"
#include "index/ann/format/byte_io.h"
#include "index/ann/format/segmented_snapshot.h"

namespace brindlow::core {

namespace {

// Upper bound on the read buffer used by HashPrefix, so hashing a large checkpoint needs at most 1
// MiB of memory.
constexpr size_t kChunk = size_t{1} << 20;
// Size of the SHA-256 sum stored at the very end of the file.
constexpr uint64_t kDigestBytes = 32;
// Below this (magic and digest) a file is not examined further.
constexpr uint64_t kMinCheckpointBytes = 40;

// Appends to a File: the checkpoint is written through the file seam.
class FileAppendSink final : public ann::ByteSink {
 public:
  explicit FileAppendSink(File& file) : file_(file) {}
  ann::WriteOutcome Write(std::span<const uint8_t> data) override {
    Error err = file_.Append(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return {err.ok() ? data.size() : 0, err};
  }

 private:
  File& file_;
};

// Hands the index writer's output to the shared buffer, so its small header
// words do not become system calls.
class BufferedSink final : public ann::ByteSink {
 public:
  explicit BufferedSink(ann::BufferedWriter& w) : w_(w) {}
  ann::WriteOutcome Write(std::span<const uint8_t> data) override {
    w_.Write(data);
    return {w_.error().ok() ? data.size() : 0, w_.error()};
  }

 private:
  ann::BufferedWriter& w_;
};

// Hashes bytes [0, end) of an open file.
Result<Sha256Sum> HashPrefix(File& file, uint64_t end) {
  Sha256 h;
  // The buffer is sized to min(end, kChunk), so a 100-byte prefix allocates only 100 bytes.
  std::string buf(static_cast<size_t>(std::min<uint64_t>(end, kChunk)), '\0');
  uint64_t pos = 0;
  while (pos < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - pos, buf.size()));
    Result<size_t> got = file.ReadAt(pos, std::span<char>(buf.data(), want));
    if (!got.ok()) return got.error();
    // A zero-byte read before end means the file is shorter than expected. Failing here keeps the
    // loop from spinning forever.
    if (*got == 0) return ErrUnexpectedEOF;
    h.Update(buf.data(), *got);
    pos += *got;
  }
  return h.Sum();
}

// Sequential little-endian fields of the checkpoint's head, each checked
// against the bytes before the digest.
class HeadReader {
 public:
  // limit is the offset of the digest, so no field read can reach into the trailing sum.
  HeadReader(File& file, uint64_t limit) : reader_(file, limit), limit_(limit) {}
  uint64_t pos() const { return pos_; }
  uint64_t left() const { return limit_ - pos_; }
  Error Bytes(uint64_t n, std::string_view* out) {
    // Rejects any field that would cross the limit, before the underlying reader is asked for
    // bytes.
    if (n > left()) return ErrUnexpectedEOF;
    Result<std::string_view> b = reader_.Bytes(pos_, static_cast<size_t>(n));
    if (!b.ok()) return b.error();
    *out = *b;
    pos_ += n;
    return {};
  }
  template <typename T>
  Error Fixed(T* v) {
    std::string_view b;
    if (Error err = Bytes(sizeof(T), &b); !err.ok()) return err;
    std::memcpy(v, b.data(), sizeof(T));
    return {};
  }

 private:
  FileWindowReader reader_;
  const uint64_t limit_;
  uint64_t pos_ = 0;
};

// A checkpoint refused for its contents; it still reads as ErrUnexpectedEOF
// to callers, with the reason in its text for the log.
Error Damaged(std::string_view reason) {
  return WrapText(ErrUnexpectedEOF, std::string(reason) + ": " + ErrUnexpectedEOF.message());
}

}  // namespace

// Each vector contributes an 8-byte little-endian ID length, the ID bytes, an 8-byte value count,
// and then every value as a 4-byte little-endian float. The length prefixes keep ID and value
// boundaries unambiguous between vectors. buf is scratch space reused by callers across calls.
void WriteVectorFingerprint(Sha256& h, std::array<uint8_t, 8>& buf, std::string_view id,
                            std::span<const float> values) {
  ann::StoreU64LE(buf.data(), id.size());
  h.Update(buf.data(), 8);
  h.Update(id);
  ann::StoreU64LE(buf.data(), values.size());
  h.Update(buf.data(), 8);
  for (float v : values) {
    ann::StoreF32LE(buf.data(), v);
    h.Update(buf.data(), 4);
  }
}

// Pointers are sorted by ID so the digest does not depend on input order. Values are narrowed from
// double to float first, so they hash like the float32 store walks. A digest failure yields an
// empty string.
std::string VectorSetFingerprint(std::span<const index::Vector> vectors) {
  std::vector<const index::Vector*> sorted;
  sorted.reserve(vectors.size());
  for (const index::Vector& v : vectors) sorted.push_back(&v);
  std::sort(sorted.begin(), sorted.end(), [](const index::Vector* a, const index::Vector* b) { return a->id < b->id; });
  Sha256 h;
  std::array<uint8_t, 8> buf;
  std::vector<float> narrowed;
  for (const index::Vector* v : sorted) {
    narrowed.assign(v->values.begin(), v->values.end());
    WriteVectorFingerprint(h, buf, v->id, narrowed);
  }
  Result<std::string> hex = h.HexDigest();
  return hex.ok() ? *hex : std::string();
}

// One pass in the store's own iteration order. It counts the vectors and records the widest one;
// the strict comparison keeps the first ID seen at the maximum width.
Result<StoreFingerprint> FingerprintByVectorWalk(const VectorStore& store) {
  Sha256 h;
  std::array<uint8_t, 8> buf;
  StoreFingerprint out;
  Error err = store.RangeVectorsByID32([&](std::string_view id, std::span<const float> values) {
    WriteVectorFingerprint(h, buf, id, values);
    out.count++;
    if (values.size() > out.widest) {
      out.widest = values.size();
      out.widest_id.assign(id);
    }
    return true;
  });
  if (!err.ok()) return err;
  Result<std::string> hex = h.HexDigest();
  if (!hex.ok()) return hex.error();
  out.hex = std::move(*hex);
  return out;
}

// Two passes: every ID is collected first, then each vector is read by ID. Memory grows with the
// number of IDs, and count is taken from that list.
Result<StoreFingerprint> FingerprintByIDsThenReads(const VectorStore& store) {
  std::vector<std::string> ids;
  Error err = store.RangeVectorIDs([&](std::string_view id) {
    ids.emplace_back(id);
    return true;
  });
  if (!err.ok()) return err;
  Sha256 h;
  std::array<uint8_t, 8> buf;
  StoreFingerprint out;
  for (const std::string& id : ids) {
    Result<SharedValues32> values = store.GetVectorReadOnly32(id);
    if (!values.ok()) return values.error();
    WriteVectorFingerprint(h, buf, id, **values);
    if ((*values)->size() > out.widest) {
      out.widest = (*values)->size();
      out.widest_id = id;
    }
  }
  Result<std::string> hex = h.HexDigest();
  if (!hex.ok()) return hex.error();
  out.hex = std::move(*hex);
  out.count = static_cast<int64_t>(ids.size());
  return out;
}

Error WriteANNCheckpointFile(FileSystem& fs, const std::string& dir, const StorageSecurityOptions& security,
                             std::string_view fingerprint, std::span<const IDResolverEntry> entries,
                             const ann::ApproximateIndex& index) {
  if (Error err = fs.CreateDirectories(dir, security.dir_mode, nullptr); !err.ok()) return err;
  const std::string path = JoinPath(dir, kANNCheckpointFile);
  // Writing to a temporary file and renaming it last leaves any previous checkpoint in place if a
  // step fails.
  const std::string tmp = path + ".tmp";
  Result<std::unique_ptr<File>> opened = fs.Open(tmp, OpenOptions{O_RDWR | O_CREAT | O_TRUNC, security.file_mode});
  if (!opened.ok()) return opened.error();
  File& file = **opened;

  FileAppendSink sink(file);
  ann::BufferedWriter w(sink);
  w.Write({reinterpret_cast<const uint8_t*>(kANNCheckpointMagic.data()), kANNCheckpointMagic.size()});
  w.WriteU32(static_cast<uint32_t>(fingerprint.size()));
  w.Write({reinterpret_cast<const uint8_t*>(fingerprint.data()), fingerprint.size()});
  w.WriteU64(entries.size());
  // Offset of the index-length word. Example: a 64-byte fingerprint gives 8+4+64+8 = 84; one entry
  // with ID "a" adds 4+1+8, so the word sits at 97 and the index starts at 105.
  uint64_t length_at = 8 + 4 + fingerprint.size() + 8;
  for (const IDResolverEntry& e : entries) {
    w.WriteU32(static_cast<uint32_t>(e.id.size()));
    w.Write({reinterpret_cast<const uint8_t*>(e.id.data()), e.id.size()});
    w.WriteU64(static_cast<uint64_t>(e.internal_id));
    length_at += 4 + e.id.size() + 8;
  }
  // Placeholder; its true value is known only after the index has been written.
  w.WriteU64(0);  // the index's length, patched below
  const uint64_t start = length_at + 8;
  // The index writer shares w, so w.written() counts the header and the index bytes together.
  BufferedSink into(w);
  const ann::WriteOutcome wrote = index.WriteSegmentedCompactBinary(into);
  Error err = wrote.err;
  // Flush runs even after an index error, but the first error is the one kept.
  if (Error flushed = w.Flush(); err.ok()) err = flushed;
  const uint64_t end = start + wrote.n;
  // The bytes that reached the file must end exactly where the header length plus the reported
  // index size says.
  if (err.ok() && w.written() != end) err = ErrShortWrite;
  if (err.ok()) {
    uint8_t word[8];
    ann::StoreU64LE(word, wrote.n);
    // Patched only after Flush, so the placeholder is already in the file when WriteAt overwrites
    // it.
    err = file.WriteAt(length_at, std::string_view(reinterpret_cast<const char*>(word), 8));
  }
  if (err.ok()) {
    // The digest covers the bytes as they reached the file.
    Result<Sha256Sum> sum = HashPrefix(file, end);
    err = sum.ok() ? file.Append(std::string_view(reinterpret_cast<const char*>(sum->data()), sum->size()))
                   : sum.error();
  }
  if (err.ok()) err = file.Sync();
  // Close runs on every path; its error is reported only if nothing earlier failed.
  Error closed = file.Close();
  if (err.ok()) err = closed;
  if (err.ok()) err = fs.Rename(tmp, path);
  // Any failure removes the temporary file, so a partial checkpoint is never left behind.
  if (!err.ok()) (void)fs.Remove(tmp);
  return err;
}

Result<ParsedANNCheckpoint> ParseANNCheckpointBinaryFile(FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<File>> opened = fs.Open(path, OpenOptions{O_RDONLY});
  if (!opened.ok()) return opened.error();
  File& file = **opened;
  Result<uint64_t> size = file.Size();
  if (!size.ok()) return size.error();
  // 40 bytes is an 8-byte magic plus the 32-byte digest; anything shorter cannot hold a header.
  if (*size < kMinCheckpointBytes) return Damaged("shorter than a checkpoint can be");
  // Every head field must lie before this offset.
  const uint64_t digest_at = *size - kDigestBytes;
  HeadReader r(file, digest_at);

  std::string_view magic;
  if (!r.Bytes(8, &magic).ok() || magic != kANNCheckpointMagic) return Damaged("not an ANN checkpoint");
  ParsedANNCheckpoint out;
  auto read_text = [&](std::string* text) -> Error {
    uint32_t n = 0;
    if (Error err = r.Fixed(&n); !err.ok()) return err;
    if (n > r.left()) return ErrUnexpectedEOF;
    std::string_view b;
    if (Error err = r.Bytes(n, &b); !err.ok()) return err;
    text->assign(b);
    return {};
  };
  if (Error err = read_text(&out.fingerprint); !err.ok()) return err;
  uint64_t count = 0;
  if (Error err = r.Fixed(&count); !err.ok()) return err;
  // Each entry takes at least 12 bytes: nothing is reserved beyond what the
  // file can hold.
  if (count > (*size - kDigestBytes) / 12 || count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return ErrUnexpectedEOF;
  }
  out.entries.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; i++) {
    IDResolverEntry e;
    if (Error err = read_text(&e.id); !err.ok()) return err;
    if (Error err = r.Fixed(&e.internal_id); !err.ok()) return err;
    // IDs must be non-empty and strictly ascending, which also rejects duplicates.
    if (e.id.empty() || (!out.entries.empty() && !(out.entries.back().id < e.id))) return ErrUnexpectedEOF;
    out.entries.push_back(std::move(e));
  }
  uint64_t length = 0;
  if (Error err = r.Fixed(&length); !err.ok()) return err;
  const uint64_t at = r.pos();
  // The index region must end exactly at the digest. With the index at 105 in a 505-byte file
  // (digest at 473), length must be 368.
  if (length > digest_at - at || at + length != digest_at) return ErrUnexpectedEOF;

  // The digest is checked before the index is opened, so damaged bytes are refused as a whole.
  Result<Sha256Sum> sum = HashPrefix(file, digest_at);
  if (!sum.ok()) return sum.error();
  Sha256Sum stored;
  Result<size_t> got = file.ReadAt(digest_at, std::span<char>(reinterpret_cast<char*>(stored.data()), stored.size()));
  if (!got.ok()) return got.error();
  if (*got != stored.size() || stored != *sum) return Damaged("digest does not match the contents");
  (void)file.Close();

  // The index is opened by path and byte region after this handle is closed; offsets are passed as
  // signed 64-bit values.
  ann::SegmentedIndexResult index =
      ann::OpenSegmentedCompactBinaryFileRegion(path, static_cast<int64_t>(at), static_cast<int64_t>(length));
  if (!index.ok()) return index.error();
  out.index = std::move(*index);
  return out;
}

// The legacy JSON form requires version 1 and an "index" object. Unknown fields are skipped, and
// "ids" maps each public ID to its internal ID.
Result<LegacyANNCheckpoint> ParseLegacyANNCheckpoint(std::string_view json) {
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse(json, &doc); !err.ok()) return err;
  int64_t version = 0;
  LegacyANNCheckpoint out;
  std::string_view index_json;
  bool has_index = false;
  Error err = DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "version")) return DecodeJsonInt64(v, &version);
    if (JsonNameMatches(name, "fingerprint")) return DecodeJsonString(v, &out.fingerprint);
    if (JsonNameMatches(name, "ids")) {
      // A repeated "ids" field replaces the earlier map instead of merging with it.
      out.ids.clear();
      return DecodeJsonObject(v, [&](std::string_view id, JsonValue& internal) -> Error {
        int64_t n = 0;
        if (Error e = DecodeJsonInt64(internal, &n); !e.ok()) return e;
        out.ids[std::string(id)] = n;
        return {};
      });
    }
    if (JsonNameMatches(name, "index")) {
      simdjson::ondemand::object obj;
      if (auto code = v.get_object().get(obj)) return JsonError(code);
      // Only the raw text of the index object is kept here; it is unmarshalled after the whole
      // document has been walked.
      if (auto code = obj.raw_json().get(index_json)) return JsonError(code);
      has_index = true;
      return {};
    }
    return SkipJsonValue(v);
  });
  if (!err.ok()) return err;
  // A missing "version" leaves 0, so it is refused like any other unsupported version.
  if (version != 1) return Error::New(ErrorCode::kDataLoss, fmt::format("unsupported ANN checkpoint version {}", version));
  if (!has_index) return ErrUnexpectedEOF;
  ann::SegmentedIndexResult index = ann::UnmarshalSegmentedBinary(index_json);
  if (!index.ok()) return index.error();
  out.index = std::move(*index);
  return out;
}

}  // namespace brindlow::core
