/*
 * Implements the sinks, BufferedWriter and ByteCursor. BufferedWriter copies pieces into its
 * buffer and passes a full buffer, or a piece too large for it, to the sink through Send, which
 * keeps the first failure in err_; after that, Write, Flush and Reserve do nothing. Each cursor
 * read checks remaining() first, so pos_ never passes the end.
 */
#include "index/ann/format/byte_io.h"

#include <algorithm>

namespace brindlow::ann {

WriteOutcome MemorySink::Write(std::span<const uint8_t> data) {
  out_->insert(out_->end(), data.begin(), data.end());
  return {data.size(), {}};
}

WriteOutcome FileSink::Write(std::span<const uint8_t> data) {
  if (Error err = file_.Append(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())); !err.ok()) {
    return {0, err};
  }
  return {data.size(), {}};
}

// The size is raised to at least 1, so a request of 0 still yields a usable buffer.
BufferedWriter::BufferedWriter(ByteSink& sink, size_t buffer)
    : sink_(sink), buf_(std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(buffer, 1))),
      size_(std::max<size_t>(buffer, 1)) {}

void BufferedWriter::Send(std::span<const uint8_t> data) {
  if (!err_.ok() || data.empty()) return;
  const WriteOutcome out = sink_.Write(data);
  written_ += out.n;
  // A sink that took fewer bytes without an error becomes ErrShortWrite, while written_ still
  // counts exactly what it accepted.
  if (!out.err.ok()) {
    err_ = out.err;
  } else if (out.n < data.size()) {
    err_ = ErrShortWrite;
  }
}

Error BufferedWriter::Flush() {
  if (used_ > 0) {
    Send({buf_.get(), used_});
    used_ = 0;
  }
  return err_;
}

void BufferedWriter::Write(std::span<const uint8_t> data) {
  if (!err_.ok() || data.empty()) return;
  if (used_ + data.size() <= size_) {
    std::memcpy(buf_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return;
  }
  (void)Flush();  // a failure stays in err_ and stops every later write
  // With size_ 8 and used_ 5, a 6-byte piece overflows: the 5 buffered bytes go first, then 6 < 8,
  // so the piece is copied to the buffer's start; a 9-byte piece would be sent directly.
  if (data.size() >= size_) {
    Send(data);  // large pieces go straight through, uncopied
    return;
  }
  std::memcpy(buf_.get(), data.data(), data.size());
  used_ = data.size();
}

uint8_t* BufferedWriter::Reserve(size_t n) {
  if (!err_.ok() || n > size_) return nullptr;
  // used_ moves only in Commit, after the caller has filled the space.
  if (used_ + n > size_) (void)Flush();  // a failure stays in err_, tested next
  if (!err_.ok()) return nullptr;
  return buf_.get() + used_;
}

Error ByteCursor::ReadU8(uint8_t* v) {
  if (remaining() < 1) return Short();
  *v = data_[pos_++];
  return {};
}

Error ByteCursor::ReadU64(uint64_t* v) {
  if (remaining() < 8) return Short();
  *v = LoadU64LE(data_.data() + pos_);
  pos_ += 8;
  return {};
}

Error ByteCursor::ReadI64(int64_t* v) {
  uint64_t u = 0;
  if (Error err = ReadU64(&u); !err.ok()) return err;
  *v = static_cast<int64_t>(u);
  return {};
}

Error ByteCursor::ReadU32(uint32_t* v) {
  if (remaining() < 4) return Short();
  *v = LoadU32LE(data_.data() + pos_);
  pos_ += 4;
  return {};
}

Error ByteCursor::ReadI32(int32_t* v) {
  uint32_t u = 0;
  if (Error err = ReadU32(&u); !err.ok()) return err;
  *v = static_cast<int32_t>(u);
  return {};
}

Error ByteCursor::ReadF32(float* v) {
  uint32_t u = 0;
  if (Error err = ReadU32(&u); !err.ok()) return err;
  *v = std::bit_cast<float>(u);
  return {};
}

Error ByteCursor::ReadBytes(size_t n, std::span<const uint8_t>* out) {
  if (remaining() < n) return Short();
  *out = data_.subspan(pos_, n);
  pos_ += n;
  return {};
}

Error ByteCursor::Skip(size_t n) {
  if (remaining() < n) return Short();
  pos_ += n;
  return {};
}

}  // namespace brindlow::ann
