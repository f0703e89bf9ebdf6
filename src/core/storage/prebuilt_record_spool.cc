/*
 * Writes the records of one prebuilt segment through a string buffer into a unique temporary file,
 * and reads such files back record by record. Append narrows doubles to floats and hands them to
 * Append32. Append32 checks each record, encodes its header, ID bytes and little-endian floats
 * into buffer_, and flushes once the buffer reaches 256 KiB. Seal flushes, syncs and closes the
 * file, then renames it to the final name without replacing anything there.
 * OpenPrebuiltRecordReplay returns a closure that reruns RunReplay, which reopens the file and
 * parses it through BufferedReader. EqualPrebuiltSpoolFiles compares HashFile digests; Seal uses
 * it when the final name is already taken.
 */
#include "core/storage/prebuilt_record_spool.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/file_util.h"
#include "base/finite.h"
#include "base/io_errors.h"
#include "base/sha256.h"

namespace brindlow::core {

namespace {

constexpr size_t kHeaderBytes = 12;         // length and internal ID
constexpr size_t kBufferBytes = 256 << 10;  // the writer's and the reader's buffer

// Writes the least significant byte first on any host, so 0x01020304 becomes bytes 04 03 02 01 and
// the file stays little-endian.
void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // The cast through uint8_t keeps a negative char from sign-extending into the higher bits before
  // the shift.
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// Appends the values as little-endian IEEE-754 singles.
void AppendFloats(std::string& out, std::span<const float> values) {
  const size_t at = out.size();
  out.resize(at + 4 * values.size());
  char* p = out.data() + at;
  // On a little-endian host the float bytes already match the file layout, so one memcpy suffices;
  // otherwise each bit pattern goes through PutU32.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, values.data(), 4 * values.size());
  } else {
    for (size_t i = 0; i < values.size(); i++) PutU32(p + 4 * i, std::bit_cast<uint32_t>(values[i]));
  }
}

// Reads a file front to back through one buffer.
class BufferedReader {
 public:
  explicit BufferedReader(File& file) : file_(file), buf_(kBufferBytes) {}

  // Fills dst whole. *got (when given) receives the bytes placed in dst
  // before the end of the file; the end is ErrUnexpectedEOF.
  Error ReadFull(char* dst, size_t n, size_t* got = nullptr) {
    size_t done = 0;
    while (done < n) {
      if (pos_ == len_) {
        // With the buffer drained and at least 256 KiB still wanted, reading straight into dst
        // skips a copy; ReadAt may return less, so the loop goes on.
        if (n - done >= buf_.size()) {
          // A large field goes straight into its destination.
          auto read = file_.ReadAt(offset_, std::span<char>(dst + done, n - done));
          if (!read.ok()) return Finish(read.error(), done, got);
          // A zero-byte read is the end of the file before n bytes; got still reports the partial
          // count, which lets a caller tell a clean end from a cut record.
          if (*read == 0) return Finish(ErrUnexpectedEOF, done, got);
          offset_ += *read;
          done += *read;
          continue;
        }
        auto read = file_.ReadAt(offset_, std::span<char>(buf_.data(), buf_.size()));
        if (!read.ok()) return Finish(read.error(), done, got);
        if (*read == 0) return Finish(ErrUnexpectedEOF, done, got);
        offset_ += *read;
        pos_ = 0;
        len_ = *read;
      }
      // Bounded by both the bytes still wanted and the bytes buffered: with n = 12 and 5 buffered,
      // 5 are copied and the next pass refills.
      const size_t take = std::min(n - done, len_ - pos_);
      std::memcpy(dst + done, buf_.data() + pos_, take);
      pos_ += take;
      done += take;
    }
    if (got != nullptr) *got = done;
    return {};
  }

 private:
  static Error Finish(Error err, size_t done, size_t* got) {
    if (got != nullptr) *got = done;
    return err;
  }

  File& file_;
  std::vector<char> buf_;
  // offset_ is where the next ReadAt starts; buf_[pos_, len_) holds the bytes read but not yet
  // handed out.
  uint64_t offset_ = 0;
  size_t pos_ = 0, len_ = 0;
};

// One run of the reader over the file at path.
Error RunReplay(FileSystem& fs, const std::string& path, int64_t dimension, const PrebuiltRecordVisitor& visit) {
  auto opened = fs.Open(path, OpenOptions{.flags = O_RDONLY});
  if (!opened.ok()) return opened.error();
  std::unique_ptr<File> file = std::move(*opened);
  BufferedReader reader(*file);
  // Only truncation gets the path added; read errors and visitor errors pass through unchanged.
  auto eof = [&path](const Error& err) { return err.Is(ErrUnexpectedEOF) ? Wrap(err, "read " + path) : err; };

  const size_t dim = static_cast<size_t>(dimension);
  std::string id;
  // raw, values and id are reused for every record, so the visitor's views last only for its call.
  std::vector<char> raw(4 * dim);
  std::vector<double> values(dim);
  char header[kHeaderBytes];
  for (;;) {
    size_t got = 0;
    // Only the 4-byte length is read first: ending with 0 of its bytes is a clean end, while 1 to
    // 3 bytes is a cut record.
    if (Error err = reader.ReadFull(header, 4, &got); !err.ok()) {
      if (got == 0 && err.Is(ErrUnexpectedEOF)) return {};  // a clean end between records
      return eof(err);
    }
    const uint32_t len = GetU32(header);
    // The length is checked before id is resized, so a corrupt field cannot ask for more than 16
    // MiB.
    if (len == 0 || len > kMaxPrebuiltRecordIDBytes) return ErrInvalidStagedRecordIDLength;
    if (Error err = reader.ReadFull(header + 4, 8); !err.ok()) return eof(err);
    const uint64_t internal = GetU64(header + 4);
    if (internal == 0 || internal > static_cast<uint64_t>(kMaxPrebuiltRecordInternalID)) {
      return ErrInvalidStagedInternalID;
    }
    id.resize(len);
    if (Error err = reader.ReadFull(id.data(), len); !err.ok()) return eof(err);
    if (Error err = reader.ReadFull(raw.data(), raw.size()); !err.ok()) return eof(err);
    for (size_t i = 0; i < dim; i++) {
      // Widening to double gives back exactly the values Append32 rounded to.
      values[i] = static_cast<double>(std::bit_cast<float>(GetU32(raw.data() + 4 * i)));
    }
    if (Error err = visit(id, static_cast<int64_t>(internal), values); !err.ok()) return err;
  }
}

Result<std::string> HashFile(FileSystem& fs, const std::string& path) {
  auto opened = fs.Open(path, OpenOptions{.flags = O_RDONLY});
  if (!opened.ok()) return opened.error();
  std::unique_ptr<File> file = std::move(*opened);
  Sha256 hash;
  std::vector<char> buf(kBufferBytes);
  // Reads successive chunks until a zero-byte read and hashes each one.
  for (uint64_t offset = 0;;) {
    auto read = file->ReadAt(offset, std::span<char>(buf.data(), buf.size()));
    if (!read.ok()) return read.error();
    if (*read == 0) break;
    hash.Update(buf.data(), *read);
    offset += *read;
  }
  return hash.HexDigest();
}

}  // namespace

bool PrebuiltFileNameSafe(std::string_view segment_id) {
  if (segment_id.empty()) return false;
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // stop at the NUL.
  return segment_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

PrebuiltRecordSpool::PrebuiltRecordSpool(std::string dir, std::string path, int64_t dimension, int64_t max_records,
                                         FileSystem* fs, std::unique_ptr<File> file)
    : dir_(std::move(dir)),
      path_(std::move(path)),
      dimension_(dimension),
      max_records_(max_records),
      fs_(fs),
      file_(std::move(file)) {
  // The temporary's name is kept so that Abort and Seal can remove it after file_ is reset.
  tmp_path_ = file_->path();
  // The buffer can pass kBufferBytes by up to one record before Append32 flushes it.
  buffer_.reserve(kBufferBytes + kHeaderBytes);
}

PrebuiltRecordSpool::~PrebuiltRecordSpool() { Abort(); }

Error PrebuiltRecordSpool::Append(std::string_view id, int64_t internal_id, std::span<const double> values) {
  // Narrowed in pieces on the stack: no allocation per record.
  float narrow[256];
  if (values.size() <= std::size(narrow)) {
    for (size_t i = 0; i < values.size(); i++) narrow[i] = static_cast<float>(values[i]);
    return Append32(id, internal_id, std::span<const float>(narrow, values.size()));
  }
  // Above 256 values, the narrowing goes through a heap vector.
  std::vector<float> wide(values.begin(), values.end());
  return Append32(id, internal_id, wide);
}

Error PrebuiltRecordSpool::Append32(std::string_view id, int64_t internal_id, std::span<const float> values) {
  if (file_ == nullptr || sealed_) return ErrPrebuiltSpoolClosed;
  if (id.empty() || static_cast<int64_t>(id.size()) > kMaxPrebuiltRecordIDBytes || internal_id < 1 ||
      internal_id > kMaxPrebuiltRecordInternalID || static_cast<int64_t>(values.size()) != dimension_) {
    return ErrInvalidPrebuiltRecord;
  }
  if (!AllFinite(values)) return ErrPrebuiltRecordNotFinite;
  // The limit is tested before anything is buffered, so a refused record leaves the buffer and
  // count_ unchanged.
  if (max_records_ > 0 && count_ >= max_records_) return ErrPrebuiltSpoolFull;
  char header[kHeaderBytes];
  PutU32(header, static_cast<uint32_t>(id.size()));
  PutU64(header + 4, static_cast<uint64_t>(internal_id));
  buffer_.append(header, kHeaderBytes);
  buffer_.append(id);
  AppendFloats(buffer_, values);
  // If Flush fails, count_ does not grow, and the buffer is empty either way.
  if (buffer_.size() >= kBufferBytes) {
    if (Error err = Flush(); !err.ok()) return err;
  }
  count_++;
  return {};
}

Error PrebuiltRecordSpool::Flush() {
  if (buffer_.empty()) return {};
  Error err = file_->Append(buffer_);
  buffer_.clear();
  // Capacity above 1 MiB is released.
  if (buffer_.capacity() > 4 * kBufferBytes) buffer_.shrink_to_fit();  // after a very long ID
  return err;
}

Error PrebuiltRecordSpool::Seal() {
  // Steps run in order: flush, sync, close, rename, directory sync. A failed flush or sync aborts
  // the spool, which removes the temporary.
  if (file_ == nullptr || sealed_) return ErrPrebuiltSpoolClosed;
  Error err = Flush();
  if (err.ok()) err = file_->Sync();
  if (!err.ok()) {
    Abort();
    return err;
  }
  // sealed_ is set before Close, so Abort does nothing from here on; the close-failure path
  // removes the temporary itself.
  sealed_ = true;
  Error close_err = file_->Close();
  file_.reset();
  if (!close_err.ok()) {
    (void)fs_->Remove(tmp_path_);
    return close_err;
  }
  // Never over a file that is there already, not even one that appeared
  // since a look: a spool sealed meanwhile with other bytes must survive.
  Error moved = fs_->RenameNoReplace(tmp_path_, path_);
  // The temporary is removed whether or not the bytes match. When they match, the existing file
  // stands as this spool's, and has_file_ is set below.
  if (moved.Is(ErrExist)) {
    auto equal = EqualPrebuiltSpoolFiles(path_, tmp_path_, *fs_);
    (void)fs_->Remove(tmp_path_);
    if (!equal.ok()) return equal.error();
    if (!*equal) return ErrPrebuiltSpoolExists;
  } else if (!moved.ok()) {
    return moved;
  }
  // Set only once the records are under path_; Replay depends on it.
  has_file_ = true;
  // A journal entry written next must not outlive the records' name.
  return fs_->SyncDir(dir_);
}

Error PrebuiltRecordSpool::Replay(const PrebuiltRecordVisitor& visit) const {
  // Abort sets sealed_ but never has_file_, so an aborted spool also answers
  // ErrPrebuiltSpoolNotSealed.
  if (!sealed_ || !has_file_) return ErrPrebuiltSpoolNotSealed;
  auto replay = OpenPrebuiltRecordReplay(path_, dimension_, PrebuiltSpoolOptions{.file_system = fs_});
  if (!replay.ok()) return replay.error();
  return (*replay)(visit);
}

void PrebuiltRecordSpool::Abort() {
  // Does nothing after Seal or after an earlier Abort.
  if (sealed_ || file_ == nullptr) return;
  (void)file_->Close();
  file_.reset();
  sealed_ = true;
  buffer_.clear();
  (void)fs_->Remove(tmp_path_);
}

void PrebuiltRecordSpool::Discard() {
  Abort();
  (void)fs_->Remove(path_);
  // Cleared so that a later Replay reports ErrPrebuiltSpoolNotSealed.
  has_file_ = false;
}

Result<std::unique_ptr<PrebuiltRecordSpool>> NewPrebuiltRecordSpool(std::string_view dir, std::string_view segment_id,
                                                                    int64_t dimension,
                                                                    const PrebuiltSpoolOptions& options) {
  // Both checks come before CreateDirectoriesDurably, so refused input creates nothing.
  if (!PrebuiltFileNameSafe(segment_id)) return ErrUnsafePrebuiltFileName;
  if (dimension < 1) return ErrInvalidPrebuiltRecord;
  FileSystem& fs = *options.file_system;
  std::vector<std::string> unsynced;
  if (Error err = CreateDirectoriesDurably(fs, dir, 0755, &unsynced); !err.ok()) return err;
  auto file = fs.CreateUniqueFile(dir, ".prebuilt-records-", ".tmp");
  if (!file.ok()) return file.error();
  // For example, dir "s" and segment "7" give "s/7.records".
  std::string path = (std::filesystem::path(dir) / (std::string(segment_id) + ".records")).string();
  return std::unique_ptr<PrebuiltRecordSpool>(
      new PrebuiltRecordSpool(std::string(dir), std::move(path), dimension, options.max_records, &fs, std::move(*file)));
}

Result<PrebuiltRecordReplay> OpenPrebuiltRecordReplay(const std::string& path, int64_t dimension,
                                                      const PrebuiltSpoolOptions& options) {
  if (path.empty()) return ErrPrebuiltSpoolPathRequired;
  FileSystem* fs = options.file_system;
  // Only existence matters here; the closure copies path, dimension and fs, and each call reopens
  // the file.
  if (auto size = fs->FileSize(path); !size.ok()) return size.error();
  return PrebuiltRecordReplay([path, dimension, fs](const PrebuiltRecordVisitor& visit) {
    return RunReplay(*fs, path, dimension, visit);
  });
}

Result<bool> EqualPrebuiltSpoolFiles(const std::string& left, const std::string& right, FileSystem& fs) {
  auto a = HashFile(fs, left);
  if (!a.ok()) return a.error();
  auto b = HashFile(fs, right);
  if (!b.ok()) return b.error();
  // Files are equal when their hex SHA-256 digests match; any read error is returned instead.
  return *a == *b;
}

}  // namespace brindlow::core
