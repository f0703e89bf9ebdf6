// Little-endian byte plumbing shared by the binary snapshot formats.
//
// The ByteSink role and the little-endian loads and stores are in
// index/ann/byte_sink.h, which every approximate index shares. FileSink
// writes to a file of the FileSystem seam, MemorySink appends to a buffer.
// BufferedWriter groups the many small pieces of a writer into large sink
// writes while counting only the bytes the sink accepted, so a caller learns
// exactly how much reached the destination.
//
// ByteCursor reads fixed-size little-endian fields from a byte span. Every
// multi-byte field is loaded with memcpy: views into a file begin at
// unaligned offsets. A field cut short is ErrUnexpectedEOF; a field with
// nothing left where it begins is ErrEOF. Callers compare both by identity.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/io_errors.h"
#include "index/ann/byte_sink.h"

namespace brindlow::ann {

// The shared end-of-data values, under the names the formats here use.
using brindlow::ErrEOF;
using brindlow::ErrShortWrite;
using brindlow::ErrUnexpectedEOF;

// Appends to a byte vector that outlives the sink. Never fails.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::vector<uint8_t>* out) : out_(out) {}
  WriteOutcome Write(std::span<const uint8_t> data) override;

 private:
  std::vector<uint8_t>* out_;
};

// Appends to a file of the FileSystem seam (File::Append), which writes
// everything or fails; the file stays the caller's. Errors read
// "write <path>: <reason>". A failed write reports no byte accepted: what
// part of it reached the file is unknown, and the caller discards the file.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(File& file) : file_(file) {}
  WriteOutcome Write(std::span<const uint8_t> data) override;

 private:
  File& file_;
};

// Gathers small pieces and hands them to a sink in large writes. written()
// counts the bytes the sink accepted, never merely buffered ones. The first
// failure sticks: a sink error as it is, a sink that takes fewer bytes than
// given without an error as ErrShortWrite; later pieces are dropped.
// Flush before reading the final count.
class BufferedWriter {
 public:
  static constexpr size_t kDefaultBuffer = size_t{1} << 20;

  // buffer: its size in bytes (at least 1); a writer that knows its total
  // passes no more than that.
  explicit BufferedWriter(ByteSink& sink, size_t buffer = kDefaultBuffer);

  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  void Write(std::span<const uint8_t> data);
  void WriteU8(uint8_t v) { Small(&v, 1); }
  void WriteU64(uint64_t v) {
    uint8_t b[8];
    StoreU64LE(b, v);
    Small(b, 8);
  }
  void WriteU32(uint32_t v) {
    uint8_t b[4];
    StoreU32LE(b, v);
    Small(b, 4);
  }
  void WriteF32(float v) { WriteU32(std::bit_cast<uint32_t>(v)); }

  // Room for n bytes at the end of the buffer, or null when n does not fit
  // the buffer at all or the writer has failed; Commit(n) then takes them.
  uint8_t* Reserve(size_t n);
  void Commit(size_t n) { used_ += n; }

  // Hands the buffered bytes to the sink.
  Error Flush();

  uint64_t written() const { return written_; }
  const Error& error() const { return err_; }

 private:
  void Small(const uint8_t* p, size_t n) {
    if (used_ + n <= size_) {
      std::memcpy(buf_.get() + used_, p, n);
      used_ += n;
      return;
    }
    Write({p, n});
  }
  void Send(std::span<const uint8_t> data);

  ByteSink& sink_;
  std::unique_ptr<uint8_t[]> buf_;  // not zero-filled: only written bytes are sent
  size_t size_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  Error err_;
};

// ---- cursor ----

// Reads little-endian fields from a span without copying it.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> data) : data_(data) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

  // ErrEOF when nothing is left, ErrUnexpectedEOF when part of the field is.
  Error ReadU8(uint8_t* v);
  Error ReadU64(uint64_t* v);
  Error ReadI64(int64_t* v);
  Error ReadU32(uint32_t* v);
  Error ReadI32(int32_t* v);
  Error ReadF32(float* v);

  // The next n bytes as a view into the data.
  Error ReadBytes(size_t n, std::span<const uint8_t>* out);
  Error Skip(size_t n);

 private:
  // The end-of-data error for a field of n bytes at the current position.
  Error Short() const { return remaining() == 0 ? ErrEOF : ErrUnexpectedEOF; }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace brindlow::ann
