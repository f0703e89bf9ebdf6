#include "core/storage/persistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/file_util.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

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

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  return line;
}

Error DecodeMetadataEntries(JsonValue& value, std::vector<walMetadataEntry>* out) {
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
    walMetadataEntry entry;
    Error err = DecodeJsonObject(item, [&entry](std::string_view name, JsonValue& v) {
      if (JsonNameMatches(name, "id")) return DecodeJsonString(v, &entry.ID);
      if (JsonNameMatches(name, "metadata")) return DecodeJsonStringMap(v, &entry.Metadata);
      return SkipJsonValue(v);
    });
    if (err) return err;
    out->push_back(std::move(entry));
  }
  return Error();
}

Error DecodeWALOpWith(JsonParser& parser, std::string_view line, walOp* op) {
  JsonDocument doc;
  if (Error err = parser.Parse(line, &doc); !err.ok()) return err;
  return DecodeJsonObjectDocument(doc, [op](std::string_view name, JsonValue& v) {
    if (JsonNameMatches(name, "op")) return DecodeJsonString(v, &op->Op);
    if (JsonNameMatches(name, "id")) return DecodeJsonString(v, &op->ID);
    if (JsonNameMatches(name, "values")) return DecodeJsonFloat64List(v, &op->Values);
    if (JsonNameMatches(name, "metadata")) return DecodeJsonStringMap(v, &op->Metadata);
    if (JsonNameMatches(name, "metadata_entries")) return DecodeMetadataEntries(v, &op->MetadataEntries);
    return SkipJsonValue(v);
  });
}

Error EncodeBatch(const std::vector<walOp>& ops, std::string* out) {
  for (const walOp& op : ops) {
    if (Error err = encodeWALOp(op, out); !err.ok()) return err;
  }
  return Error();
}

}  // namespace

Error encodeWALOp(const walOp& op, std::string* out) {
  const size_t start = out->size();
  JsonWriter w(out);
  w.BeginObject();
  w.Key("op");
  w.String(op.Op);
  w.Key("id");
  w.String(op.ID);
  if (!op.Values.empty()) {
    w.Key("values");
    w.BeginArray();
    for (double v : op.Values) w.Float64(v);
    w.EndArray();
  }
  if (!op.Metadata.empty()) {
    w.Key("metadata");
    WriteStringMap(w, op.Metadata);
  }
  if (!op.MetadataEntries.empty()) {
    w.Key("metadata_entries");
    w.BeginArray();
    for (const walMetadataEntry& entry : op.MetadataEntries) {
      w.BeginObject();
      w.Key("id");
      w.String(entry.ID);
      if (!entry.Metadata.empty()) {
        w.Key("metadata");
        WriteStringMap(w, entry.Metadata);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  if (w.error()) {
    out->resize(start);
    return w.error();
  }
  out->push_back('\n');
  return Error();
}

Error decodeWALOp(std::string_view line, walOp* op) {
  JsonParser parser;
  return DecodeWALOpWith(parser, line, op);
}

Result<std::string> encodeSnapshot(const std::vector<index::Vector>& vectors) {
  // Byte order of IDs; among equal IDs the later vector wins.
  std::vector<const index::Vector*> order;
  order.reserve(vectors.size());
  for (const index::Vector& v : vectors) order.push_back(&v);
  std::stable_sort(order.begin(), order.end(),
                   [](const index::Vector* a, const index::Vector* b) { return a->ID < b->ID; });
  // A double takes at most 24 characters and a comma; sizing the text up
  // front saves copying a large snapshot several times as it grows.
  size_t estimate = 2;
  for (const index::Vector* v : order) estimate += v->ID.size() + 6 + v->Values.size() * 25;
  std::string out;
  out.reserve(estimate);
  JsonWriter w(&out);
  w.BeginObject();
  for (size_t i = 0; i < order.size(); i++) {
    if (i + 1 < order.size() && order[i + 1]->ID == order[i]->ID) continue;
    w.Key(order[i]->ID);
    w.BeginArray();
    for (double v : order[i]->Values) w.Float64(v);
    w.EndArray();
    if (w.error()) return w.error();
  }
  w.EndObject();
  return out;
}

namespace {

Error DecodeSnapshotDocument(JsonParser& parser, std::string text, SnapshotVectors* vectors) {
  JsonDocument doc;
  if (Error err = parser.ParseOwned(std::move(text), &doc); !err.ok()) return err;
  std::vector<double> scratch;  // keeps its capacity: one exact allocation per vector
  return DecodeJsonObjectDocument(doc, [vectors, &scratch](std::string_view id, JsonValue& v) {
    if (Error err = DecodeJsonFloat64List(v, &scratch); !err.ok()) return err;
    (*vectors)[std::string(id)].assign(scratch.begin(), scratch.end());
    return Error();
  });
}

// Finds the boundaries of the members of a large snapshot object without
// parsing them; each run of whole members is then parsed as an object of
// its own. The pieces themselves are checked by the parser.
class SnapshotScanner {
 public:
  explicit SnapshotScanner(std::string_view text) : text_(text) {}

  static bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  size_t SkipSpace(size_t i) const {
    while (i < text_.size() && JsonSpace(text_[i])) i++;
    return i;
  }

  // Index after the string starting at text_[i] ('"'); npos when unterminated.
  size_t StringEnd(size_t i) const {
    for (i++; i < text_.size(); i++) {
      if (text_[i] == '\\') {
        i++;
      } else if (text_[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }

  // Index after the value starting at text_[i]; npos when it never ends.
  size_t ValueEnd(size_t i) const {
    if (i >= text_.size()) return std::string_view::npos;
    const char c = text_[i];
    if (c == '"') return StringEnd(i);
    if (c == '[' || c == '{') {
      int depth = 0;
      while (i < text_.size()) {
        const char d = text_[i];
        if (d == '"') {
          i = StringEnd(i);
          if (i == std::string_view::npos) return i;
          continue;
        }
        if (d == '[' || d == '{') depth++;
        if (d == ']' || d == '}') depth--;
        i++;
        if (depth == 0) return i;
      }
      return std::string_view::npos;
    }
    while (i < text_.size() && !JsonSpace(text_[i]) && text_[i] != ',' && text_[i] != '}' &&
           text_[i] != ']') {
      i++;
    }
    return i;
  }

 private:
  std::string_view text_;
};

Error DecodeSnapshotInChunks(std::string_view text, size_t chunkBytes, SnapshotVectors* vectors) {
  const Error malformed = WrapText(ErrInvalidJSON, "json: malformed snapshot object");
  SnapshotScanner scan(text);
  JsonParser parser;
  size_t i = scan.SkipSpace(0);
  if (i >= text.size() || text[i] != '{') return malformed;
  i = scan.SkipSpace(i + 1);
  if (i < text.size() && text[i] == '}') return scan.SkipSpace(i + 1) == text.size() ? Error() : malformed;

  size_t chunkStart = i;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return malformed;
    i = scan.StringEnd(i);
    if (i == std::string_view::npos) return malformed;
    i = scan.SkipSpace(i);
    if (i >= text.size() || text[i] != ':') return malformed;
    i = scan.ValueEnd(scan.SkipSpace(i + 1));
    if (i == std::string_view::npos) return malformed;
    const size_t memberEnd = i;
    i = scan.SkipSpace(i);
    if (i >= text.size() || (text[i] != ',' && text[i] != '}')) return malformed;
    const bool last = text[i] == '}';
    if (last || memberEnd - chunkStart >= chunkBytes) {
      std::string chunk;
      chunk.reserve(memberEnd - chunkStart + 2);
      chunk.push_back('{');
      chunk.append(text.substr(chunkStart, memberEnd - chunkStart));
      chunk.push_back('}');
      if (Error err = DecodeSnapshotDocument(parser, std::move(chunk), vectors); !err.ok()) return err;
      chunkStart = scan.SkipSpace(i + 1);
    }
    i = scan.SkipSpace(i + 1);
    if (last) return i == text.size() ? Error() : malformed;
  }
}

}  // namespace

Result<SnapshotVectors> decodeSnapshot(std::string text, size_t chunkBytes) {
  SnapshotVectors vectors;
  JsonParser parser;
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (text.size() > chunkBytes && start != std::string::npos && text[start] == '{') {
    if (Error err = DecodeSnapshotInChunks(text, chunkBytes, &vectors); !err.ok()) return err;
    return vectors;
  }
  if (Error err = DecodeSnapshotDocument(parser, std::move(text), &vectors); !err.ok()) return err;
  return vectors;
}

int normalizeSyncEvery(int syncEvery) { return syncEvery <= 0 ? 1 : syncEvery; }

snapshotWALBackend::snapshotWALBackend(std::string snapshotPath, std::string walPath,
                                       StorageSecurityOptions security, int syncEvery)
    : snapshotPath_(std::move(snapshotPath)),
      walPath_(std::move(walPath)),
      security_(normalizeStorageSecurityOptions(security)),
      syncEvery_(normalizeSyncEvery(syncEvery)) {}

std::unique_ptr<snapshotWALBackend> newSnapshotWALBackendWithOptions(std::string snapshotPath,
                                                                     std::string walPath,
                                                                     StorageSecurityOptions security,
                                                                     int syncEvery) {
  return std::make_unique<snapshotWALBackend>(std::move(snapshotPath), std::move(walPath), security,
                                              syncEvery);
}

std::unique_ptr<snapshotWALBackend> newSnapshotWALBackendWithSecurity(std::string snapshotPath,
                                                                      std::string walPath,
                                                                      StorageSecurityOptions security) {
  return newSnapshotWALBackendWithOptions(std::move(snapshotPath), std::move(walPath), security, 1);
}

std::unique_ptr<snapshotWALBackend> newSnapshotWALBackend(std::string snapshotPath, std::string walPath) {
  return newSnapshotWALBackendWithOptions(std::move(snapshotPath), std::move(walPath), {}, 1);
}

Error snapshotWALBackend::SaveSnapshot(const std::vector<index::Vector>& vectors) {
  Result<std::string> bytes = encodeSnapshot(vectors);
  if (!bytes.ok()) return bytes.error();
  std::lock_guard<std::mutex> lock(snapshotMu_);
  if (Error err = CreateDirectories(DirName(snapshotPath_), security_.DirMode); !err.ok()) return err;
  // The caller empties the log right after: the snapshot must be on stable
  // storage, directory entry included, before this returns.
  AtomicFileOptions options;
  options.mode = security_.FileMode;
  options.sync = true;
  options.sync_dir = true;
  return WriteFileAtomic(snapshotPath_, *bytes, options);
}

Result<SnapshotVectors> snapshotWALBackend::LoadSnapshot() {
  std::string text;
  if (Error err = ReadFile(snapshotPath_, &text, simdjson::SIMDJSON_PADDING); !err.ok()) {
    if (err.Is(ErrNotExist)) return SnapshotVectors();
    return err;
  }
  return decodeSnapshot(std::move(text));
}

Error snapshotWALBackend::AppendWAL(const walOp& op) { return AppendWALBatch({op}); }

Error snapshotWALBackend::repairTail(int fd, int64_t* size) {
  if (*size == 0) return Error();
  char last = 0;
  if (::pread(fd, &last, 1, *size - 1) != 1) return PathError("read", walPath_, errno);
  if (last == '\n') return Error();

  // Find where the unterminated line starts.
  int64_t start = *size;
  std::string tail;
  char buf[4096];
  while (start > 0) {
    const int64_t chunk = std::min<int64_t>(start, sizeof(buf));
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(chunk), start - chunk);
    if (n != chunk) return PathError("read", walPath_, n < 0 ? errno : EIO);
    const std::string_view piece(buf, static_cast<size_t>(chunk));
    const size_t nl = piece.find_last_of('\n');
    if (nl != std::string_view::npos) {
      tail.insert(0, piece.substr(nl + 1));
      start = start - chunk + static_cast<int64_t>(nl) + 1;
      break;
    }
    tail.insert(0, piece);
    start -= chunk;
  }
  const std::string_view line = TrimLine(tail);
  walOp op;
  const bool whole = line.empty() || decodeWALOp(line, &op).ok();
  if (whole) {
    // Replay reads it as a record (or as nothing): keep it, end the line.
    if (Error err = WriteAll(fd, "\n", walPath_); !err.ok()) return err;
    *size += 1;
    return Error();
  }
  if (::ftruncate(fd, start) != 0) return PathError("truncate", walPath_, errno);
  fmt::print(stderr, "wal: cut torn final line of {} ({} bytes)\n", walPath_, *size - start);
  *size = start;
  return Error();
}

Error snapshotWALBackend::AppendWALBatch(const std::vector<walOp>& ops) {
  if (ops.empty()) return Error();
  // Encode everything first: a record that cannot be written leaves the log untouched.
  std::string batch;
  if (Error err = EncodeBatch(ops, &batch); !err.ok()) return err;

  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = CreateDirectories(DirName(walPath_), security_.DirMode); !err.ok()) return err;
  UniqueFd fd(::open(walPath_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, security_.FileMode));
  if (!fd.valid()) return PathError("open", walPath_, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", walPath_, errno);
  int64_t size = st.st_size;
  if (Error err = repairTail(fd.get(), &size); !err.ok()) return err;

  Error err = WriteAll(fd.get(), batch, walPath_);
  const bool sync = !err && pendingOps_ + static_cast<int64_t>(ops.size()) >= syncEvery_;
  if (sync && ::fdatasync(fd.get()) != 0) err = PathError("sync", walPath_, errno);
  if (err) {
    // Leave no partial batch behind for later lines to follow.
    if (::ftruncate(fd.get(), size) != 0) {
      return Join({err, PathError("truncate", walPath_, errno)});
    }
    return err;
  }
  if (sync) {
    pendingOps_ = 0;
  } else {
    pendingOps_ += static_cast<int64_t>(ops.size());
  }
  return Error();
}

Error snapshotWALBackend::ReplayWAL(const WALApplyFunc& apply) {
  UniqueFd fd(::open(walPath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Error();
    return PathError("open", walPath_, errno);
  }
  JsonParser parser;
  // Handles one line; final is set for a last line that lacks its line feed.
  auto handle = [&](std::string_view raw, bool final) -> Error {
    const std::string_view line = TrimLine(raw);
    if (line.empty()) return Error();
    walOp op;
    if (Error err = DecodeWALOpWith(parser, line, &op); !err.ok()) {
      if (!final) return err;
      // An append cut short by a crash: it was never acknowledged.
      fmt::print(stderr, "wal: dropped torn final line of {} ({} bytes): {}\n", walPath_, raw.size(),
                 err.message());
      return Error();
    }
    Error err = apply(op);
    if (err && !err.Is(errSkipWALOp)) return err;
    return Error();
  };

  std::string buffer;
  size_t begin = 0;  // start of the first unprocessed line in buffer
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", walPath_, errno);
    }
    if (n == 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    for (;;) {
      const size_t nl = buffer.find('\n', begin);
      if (nl == std::string::npos) break;
      if (Error err = handle(std::string_view(buffer).substr(begin, nl - begin), false); !err.ok()) return err;
      begin = nl + 1;
    }
    // Keep only the unfinished line; lines of any length grow the buffer.
    buffer.erase(0, begin);
    begin = 0;
  }
  return handle(buffer, true);
}

Error snapshotWALBackend::TruncateWAL() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = CreateDirectories(DirName(walPath_), security_.DirMode); !err.ok()) return err;
  UniqueFd fd(::open(walPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, security_.FileMode));
  if (!fd.valid()) return PathError("open", walPath_, errno);
  if (Error err = fd.Close(walPath_); !err.ok()) return err;
  pendingOps_ = 0;
  return Error();
}

Error snapshotWALBackend::Sync() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pendingOps_ == 0) return Error();
  UniqueFd fd(::open(walPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, security_.FileMode));
  if (!fd.valid()) return PathError("open", walPath_, errno);
  if (::lseek(fd.get(), 0, SEEK_END) < 0) return PathError("seek", walPath_, errno);
  if (::fsync(fd.get()) != 0) return PathError("sync", walPath_, errno);
  fd.Reset();
  pendingOps_ = 0;
  return Error();
}

replicatedPersistence::replicatedPersistence(std::shared_ptr<PersistenceBackend> backend,
                                             std::shared_ptr<WALReplicator> replicator)
    : backend_(std::move(backend)), replicator_(std::move(replicator)) {}

Error replicatedPersistence::SaveSnapshot(const std::vector<index::Vector>& vectors) {
  return backend_->SaveSnapshot(vectors);
}

Result<SnapshotVectors> replicatedPersistence::LoadSnapshot() { return backend_->LoadSnapshot(); }

Error replicatedPersistence::AppendWAL(const walOp& op) { return AppendWALBatch({op}); }

Error replicatedPersistence::AppendWALBatch(const std::vector<walOp>& ops) {
  if (ops.empty()) return Error();
  std::string batch;
  if (Error err = EncodeBatch(ops, &batch); !err.ok()) return err;
  if (Error err = replicator_->ReplicateWAL(batch); !err.ok()) return err;
  if (auto* appender = dynamic_cast<WALBatchAppender*>(backend_.get())) {
    return appender->AppendWALBatch(ops);
  }
  for (const walOp& op : ops) {
    if (Error err = backend_->AppendWAL(op); !err.ok()) return err;
  }
  return Error();
}

Error replicatedPersistence::ReplayWAL(const WALApplyFunc& apply) { return backend_->ReplayWAL(apply); }

Error replicatedPersistence::TruncateWAL() { return backend_->TruncateWAL(); }

}  // namespace brindlow::core
