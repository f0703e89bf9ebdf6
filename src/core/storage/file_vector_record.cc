#include "core/storage/file_vector_record.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "fmt/format.h"

namespace brindlow::core {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

uint32_t LoadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

uint64_t LoadU64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

void PutU32(char* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

void PutU64(char* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Writes length, op, idLen, ID and count at p; returns the position of the
// first value.
char* PutHead(char* p, uint32_t payload_length, uint8_t op, std::string_view id, uint32_t count) {
  PutU32(p, payload_length);
  p[4] = static_cast<char>(op);
  PutU32(p + 5, static_cast<uint32_t>(id.size()));
  if (!id.empty()) std::memcpy(p + 9, id.data(), id.size());
  PutU32(p + 9 + id.size(), count);
  return p + 13 + id.size();
}

// The fields of a payload, checked as far as the decoder checks them.
struct PayloadFields {
  uint8_t op = 0;
  std::string_view id;
  uint32_t count = 0;
  uint32_t width = 0;
  const char* values = nullptr;
};

Result<PayloadFields> ParsePayload(std::string_view p) {
  if (p.size() < kRecordHeadBytes) return ErrUnexpectedEOF;
  PayloadFields f;
  f.op = static_cast<uint8_t>(p[0]);
  const uint32_t id_len = LoadU32(p.data() + 1);
  if (static_cast<uint64_t>(p.size()) - 5 < static_cast<uint64_t>(id_len) + 4) return ErrUnexpectedEOF;
  f.id = p.substr(5, id_len);
  f.count = LoadU32(p.data() + 5 + id_len);
  Result<uint32_t> width = FileVectorRecordWidth(f.op);
  if (!width.ok()) return width.error();
  f.width = *width;
  if (static_cast<uint64_t>(f.width) * f.count > static_cast<uint64_t>(p.size()) - id_len - 9) {
    return ErrUnexpectedEOF;
  }
  f.values = p.data() + 9 + id_len;
  return f;
}

// Fills out with the values of f at single precision (none for a delete).
void PutValues32(const PayloadFields& f, std::vector<float>& out) {
  if (f.op == kRecordDelete) {
    out.clear();
    return;
  }
  out.resize(f.count);
  if (f.op == kRecordUpsert64) {
    for (uint32_t i = 0; i < f.count; i++) {
      out[i] = static_cast<float>(std::bit_cast<double>(LoadU64(f.values + 8 * size_t{i})));
    }
  } else {
    for (uint32_t i = 0; i < f.count; i++) out[i] = std::bit_cast<float>(LoadU32(f.values + 4 * size_t{i}));
  }
}

// The payload of the record read at meta into buf.
Result<std::string_view> ReadRecordPayload(File& file, const FileVectorRecordMeta& meta, std::span<char> buf) {
  const size_t len = meta.record_length;
  if (meta.record_offset < 0) return ErrEOF;
  Result<size_t> n = file.ReadAt(static_cast<uint64_t>(meta.record_offset), buf.first(len));
  if (!n.ok()) return n.error();
  if (*n < len) return ErrEOF;
  return FileVectorRecordPayload({buf.data(), len});
}

}  // namespace

Result<std::string_view> FileVectorRecordPayload(std::string_view record) {
  if (record.size() < 4) return ErrUnexpectedEOF;
  const uint32_t payload_length = LoadU32(record.data());
  if (static_cast<uint64_t>(payload_length) + 4 > record.size()) return ErrUnexpectedEOF;
  return record.substr(4, payload_length);
}

Result<uint32_t> FileVectorRecordWidth(uint8_t op) {
  switch (op) {
    case kRecordUpsert64:
    case kRecordDelete:
      return 8u;
    case kRecordUpsert32:
      return 4u;
    default:
      return ErrUnknownRecordOp;
  }
}

Result<uint32_t> FileVectorRecordPayloadLength(uint8_t op, uint64_t id_len, uint64_t count) {
  Result<uint32_t> width = FileVectorRecordWidth(op);
  if (!width.ok()) return width.error();
  if (id_len > kU32Max || count > kU32Max) return ErrRecordFieldTooLarge;
  if (id_len + 9 > kU32Max || count > (kU32Max - 9 - id_len) / *width) return ErrRecordTooLarge;
  const uint64_t length = 9 + id_len + count * *width;
  // The whole record, four bytes more, must fit a location's length too.
  if (length + 4 > kU32Max) return ErrRecordTooLarge;
  return static_cast<uint32_t>(length);
}

Error AppendFileVectorRecord(std::string& out, uint8_t op, std::string_view id, std::span<const double> values) {
  if (op != kRecordUpsert64 && op != kRecordUpsert32) values = {};
  Result<uint32_t> length = FileVectorRecordPayloadLength(op, id.size(), values.size());
  if (!length.ok()) return length.error();
  const size_t at = out.size();
  out.resize(at + 4 + *length);
  char* p = PutHead(out.data() + at, *length, op, id, static_cast<uint32_t>(values.size()));
  if (op == kRecordUpsert64) {
    for (double v : values) {
      PutU64(p, std::bit_cast<uint64_t>(v));
      p += 8;
    }
  } else {
    for (double v : values) {
      PutU32(p, std::bit_cast<uint32_t>(static_cast<float>(v)));
      p += 4;
    }
  }
  return {};
}

char* PutFileVectorRecord32(char* dst, uint32_t payload_length, std::string_view id, std::span<const float> values) {
  char* p = PutHead(dst, payload_length, kRecordUpsert32, id, static_cast<uint32_t>(values.size()));
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(p, values.data(), values.size() * 4);
    return p + values.size() * 4;
  } else {
    for (float v : values) {
      PutU32(p, std::bit_cast<uint32_t>(v));
      p += 4;
    }
    return p;
  }
}

char* PutFileVectorRecordNarrowed(char* dst, uint32_t payload_length, std::string_view id,
                                  std::span<const double> values) {
  char* p = PutHead(dst, payload_length, kRecordUpsert32, id, static_cast<uint32_t>(values.size()));
  for (double v : values) {
    PutU32(p, std::bit_cast<uint32_t>(static_cast<float>(v)));
    p += 4;
  }
  return p;
}

char* PutFileVectorBatchHeader(char* dst, uint32_t count) {
  return PutHead(dst, static_cast<uint32_t>(kRecordHeadBytes), kRecordBatch, {}, count);
}

Error AppendFileVectorRecord32(std::string& out, uint8_t op, std::string_view id, std::span<const float> values) {
  if (op != kRecordUpsert32) return AppendFileVectorRecord(out, op, id, {});
  Result<uint32_t> length = FileVectorRecordPayloadLength(op, id.size(), values.size());
  if (!length.ok()) return length.error();
  const size_t at = out.size();
  out.resize(at + 4 + *length);
  PutFileVectorRecord32(out.data() + at, *length, id, values);
  return {};
}

void AppendFileVectorBatchHeader(std::string& out, uint32_t count) {
  const size_t at = out.size();
  out.resize(at + kRecordBatchBytes);
  PutFileVectorBatchHeader(out.data() + at, count);
}

Result<std::string> EncodeFileVectorRecord(uint8_t op, std::string_view id, std::span<const double> values) {
  std::string out;
  if (Error err = AppendFileVectorRecord(out, op, id, values); !err.ok()) return err;
  return out;
}

Result<std::string> EncodeFileVectorRecord32(uint8_t op, std::string_view id, std::span<const float> values) {
  std::string out;
  if (Error err = AppendFileVectorRecord32(out, op, id, values); !err.ok()) return err;
  return out;
}

Error DecodeFileVectorPayload32Options(std::string_view payload, bool include_id, FileVectorRecord32* out) {
  Result<PayloadFields> f = ParsePayload(payload);
  if (!f.ok()) return f.error();
  out->op = f->op;
  if (include_id) {
    out->id.assign(f->id);
  } else {
    out->id.clear();
  }
  PutValues32(*f, out->values);
  return {};
}

Result<std::span<const float>> ViewFileVectorPayload32(std::string_view payload, std::vector<float>* scratch,
                                                       std::string_view* id) {
  Result<PayloadFields> f = ParsePayload(payload);
  if (!f.ok()) return f.error();
  if (id != nullptr) *id = f->id;
  if (f->op == kRecordDelete) return std::span<const float>();
  if constexpr (std::endian::native == std::endian::little) {
    // An unaligned float pointer is not a valid span: those are copied.
    if (f->op == kRecordUpsert32 && reinterpret_cast<uintptr_t>(f->values) % alignof(float) == 0) {
      return std::span<const float>(reinterpret_cast<const float*>(f->values), f->count);
    }
    if (f->op == kRecordUpsert32) {
      scratch->resize(f->count);
      if (f->count > 0) std::memcpy(scratch->data(), f->values, size_t{f->count} * 4);
      return std::span<const float>(*scratch);
    }
  }
  PutValues32(*f, *scratch);
  return std::span<const float>(*scratch);
}

Result<vector::PackedFloats> ViewFileVectorPayloadPacked32(std::string_view payload, std::vector<float>* scratch,
                                                           std::string_view* id) {
  Result<PayloadFields> f = ParsePayload(payload);
  if (!f.ok()) return f.error();
  if (id != nullptr) *id = f->id;
  if (f->op == kRecordDelete) return vector::PackedFloats{};
  // PackedFloats reads little-endian values on any host: op 3 bytes serve
  // as they are.
  if (f->op == kRecordUpsert32) return vector::PackedFloats{reinterpret_cast<const unsigned char*>(f->values), f->count};
  PutValues32(*f, *scratch);
  if constexpr (std::endian::native == std::endian::big) {
    // The view reads little-endian bytes.
    for (float& v : *scratch) v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(v)));
  }
  return vector::PackedFloats{reinterpret_cast<const unsigned char*>(scratch->data()), scratch->size()};
}

Result<FileVectorRecord32> DecodeFileVectorPayload32(std::string_view payload) {
  FileVectorRecord32 rec;
  if (Error err = DecodeFileVectorPayload32Options(payload, true, &rec); !err.ok()) return err;
  return rec;
}

Result<FileVectorRecord> DecodeFileVectorPayload(std::string_view payload) {
  Result<PayloadFields> f = ParsePayload(payload);
  if (!f.ok()) return f.error();
  FileVectorRecord rec;
  rec.op = f->op;
  rec.id.assign(f->id);
  if (f->op != kRecordDelete) {
    rec.values.resize(f->count);
    for (uint32_t i = 0; i < f->count; i++) {
      // Op 1 is narrowed first: every store holds single precision.
      rec.values[i] = f->op == kRecordUpsert64
                          ? static_cast<float>(std::bit_cast<double>(LoadU64(f->values + 8 * size_t{i})))
                          : std::bit_cast<float>(LoadU32(f->values + 4 * size_t{i}));
    }
  }
  return rec;
}

Result<FileVectorRecord> ReadFileVectorRecordAt(File& file, const FileVectorRecordMeta& meta) {
  std::unique_ptr<char[]> buf(new char[std::max<size_t>(meta.record_length, 1)]);
  Result<std::string_view> payload = ReadRecordPayload(file, meta, {buf.get(), meta.record_length});
  if (!payload.ok()) return payload.error();
  return DecodeFileVectorPayload(*payload);
}

Result<FileVectorRecord32> ReadFileVectorRecord32AtBuffer(File& file, const FileVectorRecordMeta& meta,
                                                          std::span<char> buffer) {
  if (buffer.size() < meta.record_length) return ErrShortBuffer;
  Result<std::string_view> payload = ReadRecordPayload(file, meta, buffer);
  if (!payload.ok()) return payload.error();
  return DecodeFileVectorPayload32(*payload);
}

Error ReadFileVectorRecord32AtBufferScratch(File& file, const FileVectorRecordMeta& meta, std::span<char> buffer,
                                            FileVectorRecord32* out) {
  if (buffer.size() < meta.record_length) return ErrShortBuffer;
  Result<std::string_view> payload = ReadRecordPayload(file, meta, buffer);
  if (!payload.ok()) return payload.error();
  return DecodeFileVectorPayload32Options(*payload, false, out);
}

Result<std::string_view> FileWindowReader::Bytes(uint64_t offset, size_t n) {
  if (offset >= buf_offset_ && offset - buf_offset_ <= buf_len_ && n <= buf_len_ - (offset - buf_offset_)) {
    return std::string_view(buf_.data() + (offset - buf_offset_), n);
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(n, window_), size_ - offset));
  if (buf_.size() < want) buf_.resize(want);
  Result<size_t> got = file_.ReadAt(offset, {buf_.data(), want});
  if (!got.ok()) {
    buf_len_ = 0;
    return got.error();
  }
  buf_offset_ = offset;
  buf_len_ = *got;
  if (*got < n) return ErrUnexpectedEOF;
  return std::string_view(buf_.data(), n);
}

namespace {

// Whether an incomplete record, of which have (size bytes) is present,
// agrees with itself as far as it goes: the start of a record that a write
// did not finish. length is its length field.
bool TornRecord(std::string_view have, uint32_t length) {
  if (length < kRecordHeadBytes) return false;
  if (have.size() < 5) return true;
  const uint8_t op = static_cast<uint8_t>(have[4]);
  if (op < kRecordUpsert64 || op > kRecordBatch) return false;
  if (have.size() < 9) return true;
  const uint64_t id_len = LoadU32(have.data() + 5);
  if (op == kRecordBatch) return id_len == 0 && length == kRecordHeadBytes;
  if (id_len + 9 > length) return false;
  if (have.size() < 13 + id_len) return true;
  const uint64_t count = LoadU32(have.data() + 9 + id_len);
  const uint64_t width = op == kRecordUpsert32 ? 4 : 8;
  return 9 + id_len + count * width == length;
}

}  // namespace

Result<FileVectorStoreIndex> RebuildFileVectorStoreIndex(File& file) {
  Result<uint64_t> size = file.Size();
  if (!size.ok()) return size.error();
  FileVectorStoreIndex out;
  out.size = *size;
  FileWindowReader reader(file, *size);

  // Damage is reported with the offset of the record it lies in; a read the
  // system refused is its own error.
  auto damaged = [](uint64_t at, const Error& err) {
    return err.code() == ErrorCode::kDataLoss ? Wrap(err, fmt::format("record at offset {}", at)) : err;
  };
  auto apply = [&out](std::string&& id, FileVectorRecordMeta meta, uint8_t op) -> Error {
    out.stats.total_records++;
    if (op == kRecordDelete) {
      // The store deletes only what it holds: a delete of an ID the file
      // does not hold is a garbled record, most likely the very upsert it
      // now stands in for.
      if (out.offsets.erase(id) == 0) return ErrRecordDeletesAbsent;
      out.stats.stale_records++;
      return {};
    }
    auto [it, inserted] = out.offsets.try_emplace(std::move(id), meta);
    if (!inserted) {
      it->second = meta;
      out.stats.stale_records++;
    }
    return {};
  };

  // The records of the batch being read, applied once it is complete.
  struct Pending {
    std::string id;
    FileVectorRecordMeta meta;
    uint8_t op;
  };
  std::vector<Pending> batch;
  bool in_batch = false;
  uint64_t batch_start = 0;
  uint32_t batch_count = 0;
  uint32_t batch_left = 0;

  constexpr uint64_t kEstimateAfter = 256;
  uint64_t parsed = 0;
  uint64_t off = 0;
  while (off < out.size) {
    const uint64_t rem = out.size - off;
    if (rem < 4) break;  // torn inside a length field
    Result<std::string_view> head = reader.Bytes(off, static_cast<size_t>(std::min<uint64_t>(rem, 13)));
    if (!head.ok()) return damaged(off, head.error());
    const uint32_t length = LoadU32(head->data());

    if (static_cast<uint64_t>(length) + 4 > rem) {
      // The file ends inside this record: a torn write when what is there
      // agrees with itself, damage otherwise.
      std::string_view have = *head;
      if (have.size() >= 9) {
        const uint64_t id_len = LoadU32(have.data() + 5);
        if (id_len + 13 <= rem) {
          Result<std::string_view> more = reader.Bytes(off, static_cast<size_t>(id_len + 13));
          if (!more.ok()) return damaged(off, more.error());
          have = *more;
        }
      }
      if (TornRecord(have, length)) break;
      return damaged(off, rem == 4 ? ErrEOF : ErrUnexpectedEOF);
    }

    if (length < kRecordHeadBytes) return damaged(off, ErrUnexpectedEOF);
    const uint8_t op = static_cast<uint8_t>((*head)[4]);
    const uint32_t id_len = LoadU32(head->data() + 5);
    if (static_cast<uint64_t>(length) - 5 < static_cast<uint64_t>(id_len) + 4) return damaged(off, ErrUnexpectedEOF);
    if (op == kRecordBatch) {
      if (id_len != 0) return damaged(off, ErrRecordBatch);
      if (length != kRecordHeadBytes) return damaged(off, ErrRecordLength);
      const uint32_t count = LoadU32(head->data() + 9);
      if (in_batch || count == 0) return damaged(off, ErrRecordBatch);
      in_batch = true;
      batch_start = off;
      batch_count = count;
      batch_left = count;
      batch.clear();
      off += kRecordBatchBytes;
      continue;
    }
    Result<uint32_t> width = FileVectorRecordWidth(op);
    if (!width.ok()) return damaged(off, width.error());
    Result<std::string_view> fields = reader.Bytes(off, 13 + size_t{id_len});
    if (!fields.ok()) return damaged(off, fields.error());
    const uint64_t count = LoadU32(fields->data() + 9 + id_len);
    const uint64_t need = 9 + uint64_t{id_len} + count * *width;
    if (need > length) return damaged(off, ErrUnexpectedEOF);
    if (need < length) return damaged(off, ErrRecordLength);
    if (uint64_t{length} + 4 > kU32Max) return damaged(off, ErrRecordLength);  // no location could name it

    std::string id(fields->substr(9, id_len));
    const FileVectorRecordMeta meta{static_cast<int64_t>(off), length + 4, false};
    off += uint64_t{length} + 4;
    if (++parsed == kEstimateAfter) {
      // Growing the map step by step costs more than the rest of the scan:
      // size it from the records so far, never beyond a share of the file.
      const uint64_t expected = out.size / (off / kEstimateAfter);
      out.offsets.reserve(static_cast<size_t>(std::min(expected + expected / 8, out.size / 64)));
    }
    if (!in_batch) {
      if (Error err = apply(std::move(id), meta, op); !err.ok()) return damaged(meta.record_offset, err);
      continue;
    }
    batch.push_back(Pending{std::move(id), meta, op});
    if (--batch_left == 0) {
      for (Pending& p : batch) {
        if (Error err = apply(std::move(p.id), p.meta, p.op); !err.ok()) return damaged(p.meta.record_offset, err);
      }
      batch.clear();
      in_batch = false;
    }
  }
  // One write holds the whole batch, but a process killed inside that write
  // keeps the pages copied so far, and a lost page cache drops whole pages:
  // a torn batch ends at a page boundary. Whole records up to any other end
  // with the count still short mean a damaged count, which would otherwise
  // take the acknowledged writes after the batch with it.
  if (in_batch && off == out.size && !batch.empty() && out.size % kTornWriteGranule != 0) {
    return Wrap(ErrRecordBatchCount, fmt::format("batch header at offset {} counts {} records, {} follow", batch_start,
                                                 batch_count, batch.size()));
  }
  // A batch that the file ends inside was never acknowledged: it goes whole.
  out.end = in_batch ? batch_start : off;
  return out;
}

}  // namespace brindlow::core
