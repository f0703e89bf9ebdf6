#include "core/storage/persistence.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "absl/functional/function_ref.h"
#include "base/atomic_file.h"
#include "base/file_util.h"
#include "base/helper_lease.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/processors.h"
#include "base/strings.h"

namespace brindlow::core {
namespace {

void WriteStringMap(JsonWriter& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [key, value] : m) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
}

Error DecodeMetadataEntries(JsonValue& value, std::vector<WALMetadataEntry>* out) {
  simdjson::ondemand::json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  out->clear();
  if (type == simdjson::ondemand::json_type::null) return Error();
  if (type != simdjson::ondemand::json_type::array) {
    return WrapText(ErrInvalidJSON, "json: cannot unmarshal into Go value of type []walMetadataEntry");
  }
  simdjson::ondemand::array array;
  if (auto code = value.get_array().get(array)) return JsonError(code);
  for (auto element : array) {
    JsonValue item;
    if (auto code = element.get(item)) return JsonError(code);
    WALMetadataEntry entry;
    Error err = DecodeJsonObject(item, [&entry](std::string_view name, JsonValue& v) {
      if (JsonNameMatches(name, "id")) return DecodeJsonString(v, &entry.id);
      if (JsonNameMatches(name, "metadata")) return DecodeJsonStringMap(v, &entry.metadata);
      return SkipJsonValue(v);
    });
    if (!err.ok()) return err;
    out->push_back(std::move(entry));
  }
  return Error();
}

Error DecodeWALOpWith(JsonParser& parser, std::string_view line, WALOp* op) {
  JsonDocument doc;
  if (Error err = parser.Parse(line, &doc); !err.ok()) return err;
  return DecodeJsonObjectDocument(doc, [op](std::string_view name, JsonValue& v) {
    if (JsonNameMatches(name, "op")) return DecodeJsonString(v, &op->op);
    if (JsonNameMatches(name, "id")) return DecodeJsonString(v, &op->id);
    if (JsonNameMatches(name, "values")) return DecodeJsonFloat64List(v, &op->values);
    if (JsonNameMatches(name, "metadata")) return DecodeJsonStringMap(v, &op->metadata);
    if (JsonNameMatches(name, "metadata_entries")) return DecodeMetadataEntries(v, &op->metadata_entries);
    return SkipJsonValue(v);
  });
}

// The header line of a batch: its exact bytes are what marks it. Replays
// that predate the framing read it as a record of an unknown operation and
// pass over it.
constexpr std::string_view kBatchHeaderPrefix = "{\"op\":\"batch\",\"count\":";

// The header line of a batch of n records (n >= 2).
void AppendBatchHeader(size_t n, std::string* out) {
  out->append(kBatchHeaderPrefix);
  char digits[24];
  out->append(digits, std::to_chars(digits, digits + sizeof(digits), n).ptr);
  out->append("}\n");
}

Error EncodeBatch(const std::vector<WALOp>& ops, std::string* out) {
  const size_t start = out->size();
  if (ops.size() > 1) AppendBatchHeader(ops.size(), out);
  for (const WALOp& op : ops) {
    if (Error err = EncodeWALOp(op, out); !err.ok()) {
      out->resize(start);
      return err;
    }
  }
  return Error();
}

// The record count of a batch header (a trimmed line), or 0 when the line is
// not one.
uint64_t BatchHeaderCount(std::string_view line) {
  if (!line.starts_with(kBatchHeaderPrefix) || !line.ends_with('}')) return 0;
  const std::string_view digits = line.substr(kBatchHeaderPrefix.size(), line.size() - kBatchHeaderPrefix.size() - 1);
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') return 0;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Visits the log's lines in order: fn(line, offset, terminated) gets each
// line without its line feed, where it starts, and whether a line feed ends
// it (only the last line may lack one). Stops at fn's first error.
Error ForEachLogLine(File& file, const std::function<Error(std::string_view, uint64_t, bool)>& fn) {
  std::string buffer;
  uint64_t buffer_offset = 0;  // file offset of buffer[0]
  size_t begin = 0;            // start of the first unprocessed line in buffer
  char chunk[1 << 16];
  for (uint64_t offset = 0;;) {
    Result<size_t> n = file.ReadAt(offset, std::span<char>(chunk, sizeof(chunk)));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    offset += *n;
    buffer.append(chunk, *n);
    for (;;) {
      const size_t nl = buffer.find('\n', begin);
      if (nl == std::string::npos) break;
      if (Error err = fn(std::string_view(buffer).substr(begin, nl - begin), buffer_offset + begin, true); !err.ok()) {
        return err;
      }
      begin = nl + 1;
    }
    // Keep only the unfinished line; lines of any length grow the buffer.
    buffer.erase(0, begin);
    buffer_offset += begin;
    begin = 0;
  }
  if (buffer.empty()) return Error();
  return fn(buffer, buffer_offset, false);
}

}  // namespace

Error EncodeWALOp(const WALOp& op, std::string* out) {
  const size_t start = out->size();
  JsonWriter w(out);
  w.BeginObject();
  w.Key("op");
  w.String(op.op);
  w.Key("id");
  w.String(op.id);
  if (!op.values.empty()) {
    w.Key("values");
    w.BeginArray();
    for (double v : op.values) w.Float64(v);
    w.EndArray();
  }
  if (!op.metadata.empty()) {
    w.Key("metadata");
    WriteStringMap(w, op.metadata);
  }
  if (!op.metadata_entries.empty()) {
    w.Key("metadata_entries");
    w.BeginArray();
    for (const WALMetadataEntry& entry : op.metadata_entries) {
      w.BeginObject();
      w.Key("id");
      w.String(entry.id);
      if (!entry.metadata.empty()) {
        w.Key("metadata");
        WriteStringMap(w, entry.metadata);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  if (!w.error().ok()) {
    out->resize(start);
    return w.error();
  }
  out->push_back('\n');
  return Error();
}

namespace {

// EncodeWALOp's bytes for {"upsert", id, values} of each vector, appended
// to *text: the numbers are most of a line, so they go through the writer's
// direct form into a small buffer that is appended whenever it fills (room
// made in the text itself would be zeroed first, for nothing).
Error AppendUpsertLines(std::span<const index::Vector> vectors, std::string* text) {
  constexpr size_t kNumbers = 128;
  char buf[kNumbers * (kJsonNumberMaxChars + 1)];
  for (const index::Vector& v : vectors) {
    text->append("{\"op\":\"upsert\",\"id\":");
    AppendJsonString(text, v.id);
    if (!v.values.empty()) {
      text->append(",\"values\":[");
      char* dst = buf;
      for (size_t i = 0; i < v.values.size(); i++) {
        const double x = v.values[i];
        if (!std::isfinite(x)) {
          return WrapText(ErrJSONUnsupportedValue, "json: unsupported value: " + FormatFloat64(x));
        }
        if (i > 0) *dst++ = ',';
        dst = WriteJsonFloat64(x, dst);
        if (dst > buf + sizeof(buf) - (kJsonNumberMaxChars + 1)) {
          text->append(buf, dst);
          dst = buf;
        }
      }
      text->append(buf, dst);
      text->push_back(']');
    }
    text->append("}\n");
  }
  return Error();
}

// Room for the lines of vectors holding `values` numbers: the most they can
// take, so the text never moves while it grows. Only what is written is
// ever touched.
size_t UpsertLinesBound(std::span<const index::Vector> vectors, size_t values) {
  size_t ids = 0;
  for (const index::Vector& v : vectors) ids += v.id.size();
  // An ID byte takes at most six ("\u00XX"); the fixed parts of a line 40.
  return ids * 6 + vectors.size() * 40 + values * (kJsonNumberMaxChars + 1);
}

// Values each encoding thread takes at least: a stream's batch of 256
// vectors of 128 values is encoded on four threads, each run long enough
// to repay starting its thread many times over.
constexpr size_t kEncodeRunValues = size_t{1} << 13;
constexpr int kMaxEncodeThreads = 16;
// Threads a backend decodes its log or encodes its snapshot on at most.
constexpr int kMaxCodecThreads = 16;

}  // namespace

Error EncodeWALOps(const std::vector<WALOp>& ops, WALBatchText* out) {
  out->text.clear();
  out->more.clear();
  out->records = 0;
  if (Error err = EncodeBatch(ops, &out->text); !err.ok()) return err;
  out->records = ops.size();
  return Error();
}

std::string WALBatchText::Joined() const {
  size_t size = text.size();
  for (const std::string& run : more) size += run.size();
  std::string out;
  out.reserve(size);
  out.append(text);
  for (const std::string& run : more) out.append(run);
  return out;
}

Error EncodeWALUpserts(std::span<const index::Vector> vectors, WALBatchText* out) {
  // The strings out holds are written over, keeping their room: memory
  // the kernel has to fault in afresh for every bulk batch costs about as
  // much as formatting the numbers into it.
  std::string& text = out->text;
  text.clear();
  for (std::string& run : out->more) run.clear();
  out->records = 0;
  if (vectors.empty()) return Error();
  size_t values = 0;
  for (const index::Vector& v : vectors) values += v.values.size();
  const size_t wanted = std::max<size_t>(
      1, std::min({static_cast<size_t>(std::clamp(UsableProcessors(), 1, kMaxEncodeThreads)), vectors.size(),
                   values / kEncodeRunValues}));
  // The caller encodes a run itself, beside the helpers free now.
  const HelperLease lease(wanted - 1);
  const size_t parts = lease.count() + 1;
  if (vectors.size() > 1) AppendBatchHeader(vectors.size(), &text);
  if (parts == 1) {
    out->more.clear();
    text.reserve(text.size() + UpsertLinesBound(vectors, values));
    if (Error err = AppendUpsertLines(vectors, &text); !err.ok()) {
      text.clear();
      return err;
    }
    out->records = vectors.size();
    return Error();
  }
  // Formatting numbers is most of an ingest's work before its lock (seconds
  // for a bulk load, milliseconds for each of a stream's batches, which
  // wait for it): each thread encodes a run of vectors holding about the
  // same number of values; the runs stay apart, in order.
  std::vector<size_t> bounds{0};
  size_t seen = 0;
  for (size_t i = 0; i < vectors.size() && bounds.size() < parts; i++) {
    seen += vectors[i].values.size();
    if (seen * parts >= values * bounds.size()) bounds.push_back(i + 1);
  }
  if (bounds.back() != vectors.size()) bounds.push_back(vectors.size());
  const size_t runs = bounds.size() - 1;
  std::vector<std::string>& more = out->more;
  more.resize(runs - 1);
  std::vector<Error> errors(runs);
  auto encode = [&](size_t r) {
    const std::span<const index::Vector> run = vectors.subspan(bounds[r], bounds[r + 1] - bounds[r]);
    size_t run_values = 0;
    for (const index::Vector& v : run) run_values += v.values.size();
    // The first run follows the header in text itself.
    std::string& piece = r == 0 ? text : more[r - 1];
    piece.reserve(piece.size() + UpsertLinesBound(run, run_values));
    errors[r] = AppendUpsertLines(run, &piece);
  };
  RunParts(lease, runs, encode);
  for (size_t r = 0; r < runs; r++) {
    // The first failing run holds the batch's first value that cannot be written.
    if (!errors[r].ok()) {
      text.clear();
      more.clear();
      return errors[r];
    }
  }
  out->records = vectors.size();
  return Error();
}

Error DecodeWALOp(std::string_view line, WALOp* op) {
  JsonParser parser;
  return DecodeWALOpWith(parser, line, op);
}

SnapshotSource SnapshotOf(const std::vector<index::Vector>& vectors) {
  return [&vectors](SnapshotSink& sink) -> Error {
    std::vector<const index::Vector*> order;
    order.reserve(vectors.size());
    for (const index::Vector& v : vectors) order.push_back(&v);
    std::stable_sort(order.begin(), order.end(),
                     [](const index::Vector* a, const index::Vector* b) { return a->id < b->id; });
    for (size_t i = 0; i < order.size(); i++) {
      if (i + 1 < order.size() && order[i + 1]->id == order[i]->id) continue;
      if (Error err = sink.Add(order[i]->id, order[i]->values); !err.ok()) return err;
    }
    return Error();
  };
}

namespace {

// Writes the snapshot object through a buffer that is handed on whenever it
// fills, so the text is never held whole. The bytes are JsonWriter's compact
// form of an object of number arrays.
//
// Formatting the numbers is nearly all of a snapshot's cost (seconds for a
// large store, after every restore): with more than one thread, members are
// staged in a window of copied values and the window is encoded on several
// threads, each a run of members, the runs written in order. The window
// bounds the memory this adds whatever the snapshot's size.
class JsonSnapshotSink final : public SnapshotSink {
 public:
  static constexpr size_t kFlushBytes = size_t{1} << 20;
  // Values staged before a window is encoded: 4 MiB of doubles, about
  // 12 MiB of text at most.
  static constexpr size_t kWindowValues = size_t{1} << 19;

  JsonSnapshotSink(const AtomicFileAppend& append, int threads)
      : append_(append), threads_(static_cast<size_t>(std::max(threads, 1))) {
    buffer_.reserve(kFlushBytes + 4096);
    buffer_.push_back('{');
  }

  Error Add(std::string_view id, std::span<const double> values) override { return AddMember(id, values); }
  Error Add32(std::string_view id, std::span<const float> values) override { return AddMember(id, values); }

  Error Finish() {
    if (Error err = EncodeWindow(); !err.ok()) return err;
    buffer_.push_back('}');
    return Flush();
  }

 private:
  struct Staged {
    size_t id_begin = 0;
    size_t id_size = 0;
    size_t values_begin = 0;
    size_t values_size = 0;
  };

  template <typename T>
  Error AddMember(std::string_view id, std::span<const T> values) {
    if (threads_ == 1) {
      if (Error err = AppendMember(&buffer_, !first_, id, values); !err.ok()) return err;
      first_ = false;
      return buffer_.size() >= kFlushBytes ? Flush() : Error();
    }
    staged_.push_back(Staged{staged_ids_.size(), id.size(), staged_values_.size(), values.size()});
    staged_ids_.append(id);
    staged_values_.insert(staged_values_.end(), values.begin(), values.end());
    return staged_values_.size() >= kWindowValues ? EncodeWindow() : Error();
  }

  // The member's text, after a comma unless it is the object's first.
  template <typename T>
  static Error AppendMember(std::string* out, bool comma, std::string_view id, std::span<const T> values) {
    if (comma) out->push_back(',');
    AppendJsonString(out, id);
    out->append(":[");
    for (size_t i = 0; i < values.size(); i++) {
      if (i > 0) out->push_back(',');
      if (Error err = AppendJsonFloat64(out, static_cast<double>(values[i])); !err.ok()) return err;
    }
    out->push_back(']');
    return Error();
  }

  // Encodes the staged members in runs of about equal numbers of values,
  // on the caller and up to threads_ - 1 helpers, and hands the runs on in
  // order. A thread the system refuses leaves its runs to the others.
  Error EncodeWindow() {
    if (staged_.empty()) return Error();
    const size_t values = staged_values_.size();
    const size_t parts = std::max<size_t>(1, std::min({threads_, staged_.size(), values / kEncodeRunValues}));
    bounds_.assign(1, 0);
    size_t seen = 0;
    for (size_t i = 0; i < staged_.size() && bounds_.size() < parts; i++) {
      seen += staged_[i].values_size;
      if (seen * parts >= values * bounds_.size()) bounds_.push_back(i + 1);
    }
    if (bounds_.back() != staged_.size()) bounds_.push_back(staged_.size());
    const size_t runs = bounds_.size() - 1;
    if (pieces_.size() < runs) pieces_.resize(runs);
    errors_.assign(runs, Error());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t r = next.fetch_add(1); r < runs; r = next.fetch_add(1)) {
        std::string& piece = pieces_[r];
        piece.clear();
        for (size_t i = bounds_[r]; i < bounds_[r + 1]; i++) {
          const Staged& m = staged_[i];
          const std::string_view id = std::string_view(staged_ids_).substr(m.id_begin, m.id_size);
          const std::span<const double> member = std::span(staged_values_).subspan(m.values_begin, m.values_size);
          // Every member but the object's very first follows a comma.
          if (Error err = AppendMember(&piece, i > 0 || !first_, id, member); !err.ok()) {
            errors_[r] = err;
            break;
          }
        }
      }
    };
    {
      // The caller and the helpers free now take runs until none is left.
      const HelperLease lease(runs - 1);
      RunParts(lease, lease.count() + 1, [&](size_t) { work(); });
    }
    staged_.clear();
    staged_ids_.clear();
    staged_values_.clear();
    // The first failing run holds the first value that cannot be written.
    for (size_t r = 0; r < runs; r++) {
      if (!errors_[r].ok()) return errors_[r];
    }
    first_ = false;
    if (Error err = Flush(); !err.ok()) return err;
    for (size_t r = 0; r < runs; r++) {
      if (Error err = append_(pieces_[r]); !err.ok()) return err;
    }
    return Error();
  }

  Error Flush() {
    if (buffer_.empty()) return Error();
    Error err = append_(buffer_);
    buffer_.clear();
    return err;
  }

  const AtomicFileAppend& append_;
  const size_t threads_;
  std::string buffer_;
  bool first_ = true;
  // The window: members, their IDs back to back and their values widened.
  std::vector<Staged> staged_;
  std::string staged_ids_;
  std::vector<double> staged_values_;
  // Kept between windows, with their capacity.
  std::vector<size_t> bounds_;
  std::vector<std::string> pieces_;
  std::vector<Error> errors_;
};

}  // namespace

int NormalizeSyncEvery(int sync_every) { return sync_every <= 0 ? 1 : sync_every; }

Error PersistenceBackendBase::AppendWALBatch(const std::vector<WALOp>& ops) {
  for (const WALOp& op : ops) {
    if (Error err = AppendWAL(op); !err.ok()) return err;
  }
  return Error();
}

Error PersistenceBackendBase::VisitSnapshot(const SnapshotVisitor& visit) {
  Result<SnapshotVectors> vectors = LoadSnapshot();
  if (!vectors.ok()) return vectors.error();
  for (const auto& [id, values] : *vectors) {
    if (Error err = visit(id, values); !err.ok()) return err;
  }
  return Error();
}

namespace {

Error NotOffered(std::string_view operation) {
  return Error::New(ErrorCode::kUnimplemented, "persistence: " + std::string(operation) + " not offered");
}

}  // namespace

Result<WALMark> PersistenceBackendBase::AppendWALTextMarked(const WALBatchText&) {
  return NotOffered("AppendWALTextMarked");
}

Error PersistenceBackendBase::CutWAL(const WALMark&) { return NotOffered("CutWAL"); }

Error PersistenceBackendBase::AppendWALText(const WALBatchText& batch) {
  std::vector<WALOp> ops;
  ops.reserve(batch.records);
  auto decode = [&ops](std::string_view text) -> Error {
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (BatchHeaderCount(line) > 0) continue;
      WALOp op;
      if (Error err = DecodeWALOp(line, &op); !err.ok()) return err;
      ops.push_back(std::move(op));
    }
    return Error();
  };
  if (Error err = decode(batch.text); !err.ok()) return err;
  for (const std::string& run : batch.more) {
    if (Error err = decode(run); !err.ok()) return err;
  }
  return AppendWALBatch(ops);
}

SnapshotWALBackend::SnapshotWALBackend(SnapshotWALOptions options)
    : snapshot_path_(std::move(options.snapshot_path)),
      wal_path_(std::move(options.wal_path)),
      security_(NormalizeStorageSecurityOptions(options.security)),
      sync_every_(NormalizeSyncEvery(options.sync_every)),
      fs_(options.file_system != nullptr ? options.file_system : FileSystem::Default()),
      codec_threads_(options.codec_threads) {}

SnapshotWALBackend::~SnapshotWALBackend() = default;

Error SnapshotWALBackend::SaveSnapshot(const SnapshotSource& source) {
  std::lock_guard<std::mutex> lock(snapshot_mu_);
  if (Error err = CreateDirectoriesDurably(*fs_, DirName(snapshot_path_), security_.dir_mode,
                                           &snapshot_unsynced_dirs_);
      !err.ok()) {
    return err;
  }
  // The caller empties the log right after: the snapshot must be on stable
  // storage, directory entry included, before this returns. A value that
  // cannot be written leaves the previous snapshot in place.
  const int threads = CodecThreads();
  AtomicFileOptions options;
  options.mode = security_.file_mode;
  options.sync = true;
  options.sync_dir = true;
  options.file_system = fs_;
  return WriteFileAtomicWith(
      snapshot_path_,
      [&source, threads](const AtomicFileAppend& append) {
        JsonSnapshotSink sink(append, threads);
        if (Error err = source(sink); !err.ok()) return err;
        return sink.Finish();
      },
      options);
}

Result<SnapshotVectors> SnapshotWALBackend::LoadSnapshot() {
  SnapshotVectors vectors;
  Error err = VisitSnapshot([&vectors](std::string_view id, std::span<const double> values) {
    vectors[std::string(id)].assign(values.begin(), values.end());
    return Error();
  });
  if (!err.ok()) return err;
  return vectors;
}

Error SnapshotWALBackend::VisitSnapshot(const SnapshotVisitor& visit) {
  Result<std::unique_ptr<File>> opened = fs_->Open(snapshot_path_, OpenOptions{});
  if (!opened.ok()) {
    if (opened.error().Is(ErrNotExist)) return Error();
    return opened.error();
  }
  File& file = **opened;
  uint64_t offset = 0;
  Error read_err;  // a failed read is not damage to the snapshot
  bool visit_failed = false;
  Error err = VisitSnapshotFrom(
      [&](std::span<char> dst) -> Result<size_t> {
        Result<size_t> n = file.ReadAt(offset, dst);
        if (!n.ok()) {
          read_err = n.error();
          return read_err;
        }
        offset += *n;
        return n;
      },
      visit, &visit_failed);
  if (!read_err.ok()) return read_err;
  if (err.ok() || visit_failed) return err;
  return Wrap(err, fmt::format("snapshot {}", snapshot_path_), ErrorCode::kDataLoss);
}

Error SnapshotWALBackend::AppendWAL(const WALOp& op) { return AppendWALBatch({op}); }

Error SnapshotWALBackend::OpenLogLocked(bool repair) {
  if (Error err = CreateDirectoriesDurably(*fs_, DirName(wal_path_), security_.dir_mode, &wal_unsynced_dirs_);
      !err.ok()) {
    return err;
  }
  Result<bool> existed = fs_->FileExists(wal_path_);
  if (!existed.ok()) return existed.error();
  Result<std::unique_ptr<File>> file =
      fs_->Open(wal_path_, OpenOptions{O_RDWR | O_APPEND | O_CREAT, security_.file_mode});
  if (!file.ok()) return file.error();
  // A new log's directory entry must survive a crash like its records.
  if (!*existed) wal_unsynced_dirs_.push_back(DirName(wal_path_));
  if (Error err = SyncDirs(*fs_, &wal_unsynced_dirs_); !err.ok()) return err;
  Result<uint64_t> size = (*file)->Size();
  if (!size.ok()) return size.error();
  uint64_t n = *size;
  // A failed group whose cut failed too: its records go before anything
  // follows them, or nothing is appended.
  if (group_cut_to_.has_value()) {
    if (*group_cut_to_ < n) {
      if (Error err = (*file)->Truncate(*group_cut_to_); !err.ok()) return err;
      n = *group_cut_to_;
    }
    group_cut_to_.reset();
  }
  // A log this backend cut back to a whole unit itself needs no second look
  // while its length is unchanged; any other one is read to its end.
  if (repair && !(clean_size_.has_value() && *clean_size_ == n)) {
    if (Error err = RepairTail(**file, &n); !err.ok()) return err;
  }
  wal_ = std::move(*file);
  wal_size_ = n;
  clean_size_.reset();
  return Error();
}

Error SnapshotWALBackend::RepairTail(File& file, uint64_t* size) {
  if (*size == 0) return Error();
  uint64_t whole_end = 0;   // where the last whole unit (a record, or a batch with all its records) ends
  uint64_t batch_left = 0;  // records the open batch still lacks; 0: none open
  bool end_line = false;    // the final line completes a unit and only lacks its line feed
  Error err = ForEachLogLine(file, [&](std::string_view raw, uint64_t offset, bool terminated) -> Error {
    const std::string_view line = TrimAsciiSpace(raw);
    const uint64_t count = BatchHeaderCount(line);
    if (!terminated) {
      // A crash cut the last append short, unless the line is a whole
      // record that ends the unit it belongs to.
      WALOp op;
      const bool record = !line.empty() && count == 0 && DecodeWALOp(line, &op).ok();
      if ((line.empty() && batch_left == 0) || (record && batch_left <= 1)) {
        end_line = true;
        whole_end = offset + raw.size();
      }
      return Error();
    }
    if (count > 0) {
      // A header inside an unfinished batch is damage that the replay
      // reports; the tail is judged from the newest header.
      batch_left = count;
      return Error();
    }
    if (line.empty() ? batch_left == 0 : (batch_left == 0 || --batch_left == 0)) {
      whole_end = offset + raw.size() + 1;
    }
    return Error();
  });
  if (!err.ok()) return err;
  if (end_line) {
    // Replay reads it as a record (or as nothing): keep it, end the line.
    if (Error append = file.Append("\n"); !append.ok()) return append;
    *size += 1;
    return Error();
  }
  if (whole_end == *size) return Error();
  if (Error cut = file.Truncate(whole_end); !cut.ok()) return cut;
  fmt::print(stderr, "wal: cut torn tail of {} ({} bytes)\n", wal_path_, *size - whole_end);
  *size = whole_end;
  return Error();
}

Error SnapshotWALBackend::AppendWALBatch(const std::vector<WALOp>& ops) {
  if (ops.empty()) return Error();
  // Encode everything first: a record that cannot be written leaves the log untouched.
  std::string batch;
  if (Error err = EncodeBatch(ops, &batch); !err.ok()) return err;
  const std::string_view parts[] = {batch};
  return AppendText(parts, ops.size());
}

namespace {

// A batch's text as the parts AppendText writes in order.
std::vector<std::string_view> TextParts(const WALBatchText& batch) {
  std::vector<std::string_view> parts;
  parts.reserve(1 + batch.more.size());
  parts.emplace_back(batch.text);
  parts.insert(parts.end(), batch.more.begin(), batch.more.end());
  return parts;
}

}  // namespace

Error SnapshotWALBackend::AppendWALText(const WALBatchText& batch) {
  if (batch.records == 0) return Error();
  return AppendText(TextParts(batch), batch.records);
}

Result<WALMark> SnapshotWALBackend::AppendWALTextMarked(const WALBatchText& batch) {
  WALMark mark;
  if (batch.records == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    return WALMark{wal_size_, pending_ops_};
  }
  if (Error err = AppendText(TextParts(batch), batch.records, &mark); !err.ok()) return err;
  return mark;
}

Error SnapshotWALBackend::CutWAL(const WALMark& mark) {
  std::lock_guard<std::mutex> lock(mu_);
  Error err;
  if (wal_ == nullptr) err = OpenLogLocked(false);
  if (err.ok() && wal_size_ > mark.size) {
    // The cut text may have been flushed already: the shorter length must
    // reach stable storage too, or a crash could bring the records back.
    err = wal_->Truncate(mark.size);
    if (err.ok()) err = wal_->DataSync();
  }
  if (!err.ok()) {
    // Cut at the next open, before anything follows the records.
    wal_.reset();
    group_cut_to_ = group_cut_to_.has_value() ? std::min(*group_cut_to_, mark.size) : mark.size;
    pending_ops_ = std::min(pending_ops_, mark.pending);
    return err;
  }
  wal_size_ = std::min(wal_size_, mark.size);
  // A flush made by the cut append covered the records before it as well.
  pending_ops_ = std::min(pending_ops_, mark.pending);
  if (group_start_.has_value() && *group_start_ >= wal_size_) group_start_.reset();
  return Error();
}

// The parts are one batch: written in order, synced once, and cut back
// together when any of them fails.
Error SnapshotWALBackend::AppendText(std::span<const std::string_view> parts, size_t records, WALMark* mark) {
  std::lock_guard<std::mutex> lock(mu_);
  if (wal_ == nullptr) {
    if (Error err = OpenLogLocked(true); !err.ok()) return err;
  }
  if (mark != nullptr) *mark = WALMark{wal_size_, pending_ops_};
  Error err;
  size_t size = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    err = wal_->Append(part);
    if (!err.ok()) break;
    size += part.size();
  }
  // In a group the flush waits for EndWALGroup, unless the caller wants
  // it now (a marked append).
  if (in_group_ && !group_start_.has_value()) group_start_ = wal_size_;
  const bool sync = err.ok() && (!in_group_ || mark != nullptr) &&
                    pending_ops_ + static_cast<int64_t>(records) >= sync_every_;
  if (sync) err = wal_->DataSync();
  if (!err.ok()) {
    // Leave no partial batch behind for later lines to follow, and trust
    // nothing of this descriptor's state: the next append opens the log
    // afresh, and checks its tail unless the cut left it whole.
    Error cut = wal_->Truncate(wal_size_);
    wal_.reset();
    if (!cut.ok()) return Join({err, cut});
    clean_size_ = wal_size_;
    return err;
  }
  wal_size_ += size;
  if (sync) {
    pending_ops_ = 0;
  } else {
    pending_ops_ += static_cast<int64_t>(records);
  }
  return Error();
}

namespace {

// The replay's walk over the log's lines, in log order: batch framing, torn
// final lines and damage. Decoding is the caller's, done on the line's turn
// (serial) or ahead of it on several threads; the walk, its errors and its
// applies are the same either way.
class ReplayWalk {
 public:
  ReplayWalk(const std::string& wal_path, const WALApplyFunc& apply) : wal_path_(wal_path), apply_(apply) {}

  // Whether a trimmed line is a record to decode (not blank, not a header).
  static bool IsRecord(std::string_view line) { return !line.empty() && BatchHeaderCount(line) == 0; }

  // The next line, without its line feed; decode fills *op for a record line.
  Error Line(std::string_view raw, bool terminated, absl::FunctionRef<Error(std::string_view, WALOp*)> decode) {
    line_no_++;
    const std::string_view line = TrimAsciiSpace(raw);
    if (line.empty()) return Error();
    if (const uint64_t count = BatchHeaderCount(line); count > 0) {
      if (batch_count_ > 0) {
        return Damaged(Error::New(ErrorCode::kDataLoss, fmt::format("batch of {} records from line {} holds only {}",
                                                                    batch_count_, batch_line_, batch_.size())));
      }
      batch_line_ = line_no_;
      batch_count_ = count;
      return Error();
    }
    WALOp op;
    if (Error err = decode(line, &op); !err.ok()) {
      if (terminated) return Damaged(err);
      // An append cut short by a crash: it was never acknowledged.
      fmt::print(stderr, "wal: dropped torn final line of {} ({} bytes): {}\n", wal_path_, raw.size(), err.message());
      return Error();
    }
    if (batch_count_ == 0) return ApplyOne(op);
    batch_.push_back(std::move(op));
    if (batch_.size() < batch_count_) return Error();
    // A batch is applied only once all its records are read, so a batch cut
    // short by a crash leaves nothing behind.
    for (WALOp& member : batch_) {
      if (Error err = ApplyOne(member); !err.ok()) return err;
    }
    batch_.clear();
    batch_count_ = 0;
    return Error();
  }

  void Finish() const {
    if (batch_count_ > 0) {
      fmt::print(stderr, "wal: dropped torn batch at line {} of {} ({} of {} records)\n", batch_line_, wal_path_,
                 batch_.size(), batch_count_);
    }
  }

 private:
  Error Damaged(const Error& err) const {
    return Wrap(err, fmt::format("wal {} line {}", wal_path_, line_no_), ErrorCode::kDataLoss);
  }
  // Applied and skipped records alike let the replay go on.
  Error ApplyOne(WALOp& op) {
    Result<WALReplayAction> done = apply_(op);
    return done.ok() ? Error() : done.error();
  }

  const std::string& wal_path_;
  const WALApplyFunc& apply_;
  int64_t line_no_ = 0;
  int64_t batch_line_ = 0;   // the open batch's header line
  uint64_t batch_count_ = 0;  // its record count; 0: no batch open
  std::vector<WALOp> batch_;  // its records so far
};

// A parallel replay reads the log in windows of whole lines, decodes a
// window's records on several threads, then walks it in order: memory stays
// at one window's text and records whatever the log's size.
constexpr size_t kReplayWindowBytes = size_t{16} << 20;
constexpr size_t kReplayWindowLines = 16384;
constexpr size_t kReplayReadBytes = size_t{1} << 20;
// Lines a decoding thread takes at a time.
constexpr size_t kReplayDecodeRun = 16;

struct WindowLine {
  size_t begin = 0;  // in the window's text
  size_t size = 0;   // without the line feed
  bool terminated = true;
  bool record = false;  // decoded ahead
};

// Decodes the record lines of a window into ops and errors (same indexes),
// on the caller and up to parsers.size() - 1 more threads, as many helper
// places as are free. A thread the system refuses leaves its share to the
// others, the caller among them.
void DecodeWindow(std::string_view text, std::span<const WindowLine> lines, std::vector<WALOp>& ops,
                  std::vector<Error>& errors, std::vector<std::unique_ptr<JsonParser>>& parsers) {
  std::atomic<size_t> next{0};
  auto work = [&](JsonParser& parser) {
    for (;;) {
      const size_t from = next.fetch_add(kReplayDecodeRun);
      if (from >= lines.size()) return;
      const size_t to = std::min(lines.size(), from + kReplayDecodeRun);
      for (size_t i = from; i < to; i++) {
        if (!lines[i].record) continue;
        const std::string_view line = TrimAsciiSpace(text.substr(lines[i].begin, lines[i].size));
        errors[i] = DecodeWALOpWith(parser, line, &ops[i]);
      }
    }
  };
  const HelperLease lease(std::min(parsers.size() - 1, (lines.size() + kReplayDecodeRun - 1) / kReplayDecodeRun - 1));
  RunParts(lease, lease.count() + 1, [&](size_t p) { work(*parsers[p]); });
}

// Walks the log as ForEachLogLine would hand it over, a window at a time,
// with the records decoded ahead on `threads` threads.
Error ReplayParallel(File& file, ReplayWalk& walk, int threads) {
  std::vector<std::unique_ptr<JsonParser>> parsers;
  for (int t = 0; t < threads; t++) parsers.push_back(std::make_unique<JsonParser>());
  std::string text;
  std::vector<WindowLine> lines;
  std::vector<WALOp> ops;
  std::vector<Error> errors;
  uint64_t offset = 0;
  bool eof = false;
  size_t scanned = 0;  // text before this has no line feed left unseen
  for (;;) {
    // Whole lines up to the window's size, and at least one line unless
    // the log has ended: a line longer than a window grows the text.
    lines.clear();
    size_t begin = 0;
    for (;;) {
      while (lines.size() < kReplayWindowLines) {
        const size_t nl = text.find('\n', std::max(begin, scanned));
        if (nl == std::string::npos) break;
        lines.push_back(WindowLine{begin, nl - begin, true, false});
        begin = nl + 1;
      }
      scanned = text.size();
      if (lines.size() == kReplayWindowLines || eof || (text.size() >= kReplayWindowBytes && !lines.empty())) break;
      const size_t at = text.size();
      text.resize(at + kReplayReadBytes);
      Result<size_t> n = file.ReadAt(offset, std::span<char>(text.data() + at, kReplayReadBytes));
      if (!n.ok()) return n.error();
      text.resize(at + *n);
      offset += *n;
      if (*n == 0) eof = true;
    }
    scanned = begin;
    if (eof && lines.size() < kReplayWindowLines && begin < text.size()) {
      lines.push_back(WindowLine{begin, text.size() - begin, false, false});
      begin = text.size();
    }
    if (lines.empty()) return Error();
    ops.assign(lines.size(), WALOp{});
    errors.assign(lines.size(), Error());
    for (WindowLine& l : lines) l.record = ReplayWalk::IsRecord(TrimAsciiSpace(std::string_view(text).substr(l.begin, l.size)));
    DecodeWindow(text, lines, ops, errors, parsers);
    for (size_t i = 0; i < lines.size(); i++) {
      const WindowLine& l = lines[i];
      Error err = walk.Line(std::string_view(text).substr(l.begin, l.size), l.terminated,
                            [&](std::string_view, WALOp* op) {
                              if (!errors[i].ok()) return errors[i];
                              *op = std::move(ops[i]);
                              return Error();
                            });
      if (!err.ok()) return err;
    }
    text.erase(0, begin);
    scanned = scanned > begin ? scanned - begin : 0;
  }
}

}  // namespace

int SnapshotWALBackend::CodecThreads() const {
  const int n = codec_threads_ > 0 ? codec_threads_ : UsableProcessors();
  return std::clamp(n, 1, kMaxCodecThreads);
}

Error SnapshotWALBackend::ReplayWAL(const WALApplyFunc& apply) {
  Result<std::unique_ptr<File>> opened = fs_->Open(wal_path_, OpenOptions{});
  if (!opened.ok()) {
    if (opened.error().Is(ErrNotExist)) return Error();
    return opened.error();
  }
  ReplayWalk walk(wal_path_, apply);
  const int threads = CodecThreads();
  Error err;
  if (threads > 1) {
    err = ReplayParallel(**opened, walk, threads);
  } else {
    JsonParser parser;
    err = ForEachLogLine(**opened, [&](std::string_view raw, uint64_t, bool terminated) -> Error {
      return walk.Line(raw, terminated,
                       [&](std::string_view line, WALOp* op) { return DecodeWALOpWith(parser, line, op); });
    });
  }
  if (!err.ok()) return err;
  walk.Finish();
  return Error();
}

Error SnapshotWALBackend::TruncateWAL() {
  std::lock_guard<std::mutex> lock(mu_);
  if (wal_ == nullptr) {
    // Its tail is about to go: no repair.
    if (Error err = OpenLogLocked(false); !err.ok()) return err;
  }
  if (Error err = wal_->Truncate(0); !err.ok()) {
    wal_.reset();
    return err;
  }
  wal_size_ = 0;
  pending_ops_ = 0;
  return Error();
}

void SnapshotWALBackend::BeginWALGroup() {
  std::lock_guard<std::mutex> lock(mu_);
  in_group_ = true;
  group_start_.reset();
  group_pending_start_ = pending_ops_;
}

Error SnapshotWALBackend::EndWALGroup() {
  std::lock_guard<std::mutex> lock(mu_);
  in_group_ = false;
  if (!group_start_.has_value()) return Error();
  const uint64_t start = *group_start_;
  group_start_.reset();
  if (pending_ops_ < sync_every_) return Error();
  // The group's last append may have failed and closed the log; the
  // records before it are still in the file and need their flush.
  Error err;
  if (wal_ == nullptr) err = OpenLogLocked(true);
  if (err.ok()) err = wal_->DataSync();
  if (err.ok()) {
    pending_ops_ = 0;
    return Error();
  }
  // The flush covered every record of the group, and none of them may be
  // replayed once their writes have failed: all go, as a single append's
  // record goes when its own flush fails.
  pending_ops_ = group_pending_start_;
  wal_size_ = start;
  if (wal_ == nullptr) {
    group_cut_to_ = start;
    return err;
  }
  Error cut = wal_->Truncate(start);
  wal_.reset();
  if (!cut.ok()) {
    group_cut_to_ = start;
    return Join({err, cut});
  }
  clean_size_ = start;
  return err;
}

Error SnapshotWALBackend::Sync() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_ops_ == 0) return Error();
  if (wal_ == nullptr) {
    if (Error err = OpenLogLocked(true); !err.ok()) return err;
  }
  if (Error err = wal_->Sync(); !err.ok()) {
    wal_.reset();
    return err;
  }
  pending_ops_ = 0;
  return Error();
}

Error SnapshotWALBackend::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (wal_ == nullptr) return Error();
  Error sync_err;
  if (pending_ops_ > 0) {
    sync_err = wal_->Sync();
    if (sync_err.ok()) pending_ops_ = 0;
  }
  Error close_err = wal_->Close();
  wal_.reset();
  clean_size_.reset();
  return Join({sync_err, close_err});
}

ReplicatedPersistence::ReplicatedPersistence(std::shared_ptr<PersistenceBackend> backend,
                                             std::shared_ptr<WALReplicator> replicator)
    : backend_(std::move(backend)), replicator_(std::move(replicator)) {}

Error ReplicatedPersistence::SaveSnapshot(const SnapshotSource& source) {
  return backend_->SaveSnapshot(source);
}

Result<SnapshotVectors> ReplicatedPersistence::LoadSnapshot() { return backend_->LoadSnapshot(); }

Error ReplicatedPersistence::VisitSnapshot(const SnapshotVisitor& visit) { return backend_->VisitSnapshot(visit); }

Error ReplicatedPersistence::AppendWAL(const WALOp& op) { return AppendWALBatch({op}); }

Error ReplicatedPersistence::AppendWALBatch(const std::vector<WALOp>& ops) {
  if (ops.empty()) return Error();
  std::string batch;
  if (Error err = EncodeBatch(ops, &batch); !err.ok()) return err;
  if (Error err = replicator_->ReplicateWAL(batch); !err.ok()) return err;
  return backend_->AppendWALBatch(ops);
}

Error ReplicatedPersistence::AppendWALText(const WALBatchText& batch) {
  if (batch.records == 0) return Error();
  // The replicator takes each batch as one text.
  const std::string joined = batch.more.empty() ? std::string() : batch.Joined();
  if (Error err = replicator_->ReplicateWAL(batch.more.empty() ? std::string_view(batch.text) : joined); !err.ok()) {
    return err;
  }
  return backend_->AppendWALText(batch);
}

Result<WALMark> ReplicatedPersistence::AppendWALTextMarked(const WALBatchText&) {
  return NotOffered("AppendWALTextMarked");
}

Error ReplicatedPersistence::CutWAL(const WALMark&) { return NotOffered("CutWAL"); }

Error ReplicatedPersistence::ReplayWAL(const WALApplyFunc& apply) { return backend_->ReplayWAL(apply); }

Error ReplicatedPersistence::TruncateWAL() { return backend_->TruncateWAL(); }

void ReplicatedPersistence::BeginWALGroup() { backend_->BeginWALGroup(); }

Error ReplicatedPersistence::EndWALGroup() { return backend_->EndWALGroup(); }

Error ReplicatedPersistence::Sync() { return backend_->Sync(); }

Error ReplicatedPersistence::Close() { return backend_->Close(); }

}  // namespace brindlow::core
