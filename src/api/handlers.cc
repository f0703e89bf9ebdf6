// The vector routes: ingest, lookup, delete, listing, search, checkpoint and
// the probes.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"

#include "api/internal/answers.h"
#include "api/server.h"
#include "base/file_system.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "front/list_pages.h"
#include "front/search_route.h"
#include "index/vector.h"

namespace brindlow::api {

namespace {

constexpr size_t kStreamBatchSize = 256;
// The most values a stream joins into one batch from pieces that were
// readied while the batch before committed (about 8 MiB of doubles).
constexpr size_t kStreamJoinValues = size_t{1} << 20;
constexpr int64_t kStreamBodyLimit = int64_t{1} << 30;
constexpr int64_t kDefaultListVectorsLimit = 100;
constexpr int64_t kMaxListVectorsLimit = 10000;
constexpr auto kCheckpointWriteDeadline = std::chrono::minutes(30);
// The most a listing entry takes as JSON: a value of a single-precision
// number as the double it holds, with its comma, is at most 24 bytes
// ("-1.4012984643248171e-45,"); the ID and punctuation are taken as 96.
constexpr int64_t kListValueBytes = 24;
constexpr int64_t kListEntryBytes = 96;
// A listing page goes out in pieces of about this much JSON at most: the
// entries of one piece are read from the store as it is made.
constexpr int64_t kListPieceBytes = 256 << 10;
constexpr const char* kNamespaceMetadataKey = "__brindlow_namespace";

const Error ErrMetadataIngestUnsupported = Error::New(ErrorCode::kUnimplemented, "metadata ingestion is not supported");

using Metadata = std::map<std::string, std::string>;
using core::ServiceCapability;

// The body of the single add route and one item of batch and stream ingest.
struct VectorPayload {
  std::string id;
  std::vector<double> values;
  Metadata metadata_map;
  std::string namespace_name;
};

struct SearchRequest {
  std::vector<double> values;
  int64_t k = 0;
  std::vector<std::string> filter_ids;
  std::string text_query;
  Metadata metadata_map;
  std::string namespace_name;
  std::string metric;
};

// A null member leaves its field as it was, except that a list or map
// becomes empty (null and an empty list mean the same).
Error Member(JsonValue& v, const std::function<Error(JsonValue&)>& decode, const std::function<void()>& on_null = {}) {
  simdjson::ondemand::json_type type;
  if (auto code = v.type().get(type)) return JsonError(code);
  if (type != simdjson::ondemand::json_type::null) return decode(v);
  if (Error err = CheckJsonNull(v); !err.ok()) return err;
  if (on_null) on_null();
  return Error();
}

Error DecodePayloadMember(std::string_view name, JsonValue& v, VectorPayload* p) {
  if (JsonNameMatches(name, "id")) return Member(v, [p](JsonValue& x) { return DecodeJsonString(x, &p->id); });
  if (JsonNameMatches(name, "values")) {
    return Member(v, [p](JsonValue& x) { return DecodeJsonFloat64List(x, &p->values); }, [p] { p->values.clear(); });
  }
  if (JsonNameMatches(name, "metadata")) {
    return Member(
        v, [p](JsonValue& x) { return DecodeJsonStringMap(x, &p->metadata_map); }, [p] { p->metadata_map.clear(); });
  }
  if (JsonNameMatches(name, "namespace")) {
    return Member(v, [p](JsonValue& x) { return DecodeJsonString(x, &p->namespace_name); });
  }
  return SkipJsonValue(v);
}

Error DecodePayload(JsonParser& parser, std::string_view text, VectorPayload* p) {
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  return DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) {
    return DecodePayloadMember(name, v, p);
  });
}

// Adds the namespace as a required metadata entry; the namespace is taken
// exactly as sent.
Metadata MetadataWithNamespace(const Metadata& metadata, const std::string& ns) {
  if (ns.empty()) return metadata;
  Metadata out = metadata;
  out[kNamespaceMetadataKey] = ns;
  return out;
}

std::string VectorIDFromPath(std::string_view path) {
  if (path.rfind("/v1", 0) == 0) path.remove_prefix(3);
  if (path.rfind("/vectors/", 0) == 0) path.remove_prefix(9);
  return std::string(path);
}

void WriteResults(JsonWriter& j, const std::vector<core::SearchResult>& results) {
  j.BeginArray();
  for (const core::SearchResult& r : results) {
    j.BeginObject();
    j.Key("id");
    j.String(r.id);
    j.Key("distance");
    j.Float64(r.distance);
    j.EndObject();
  }
  j.EndArray();
}

void WriteValues(JsonWriter& j, const std::vector<double>& values) {
  j.BeginArray();
  for (double v : values) j.Float64(v);
  j.EndArray();
}

void WriteText(ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

// Metadata sent to a service without metadata ingest answers 500, not the
// 501 of its error code: clients know this answer.
void WriteMetadataIngestUnsupported(ResponseWriter& w, Request& r) {
  WriteError(w, &r, 500, ErrorCodeFromStatus(500), ErrMetadataIngestUnsupported.message());
}

// The stream route, and the batch route when its vectors carry metadata,
// answer missing metadata ingest with 500 rather than the 501 of its code,
// as they always have. Every other error maps by its code.
void WriteBulkIngestError(ResponseWriter& w, Request& r, const Error& err) {
  if (err.Is(ErrMetadataIngestUnsupported)) {
    WriteError(w, &r, 500, ErrorCodeFromStatus(500), err.message());
    return;
  }
  WriteServiceError(w, &r, err);
}

}  // namespace

bool Server::ReadJSON(ResponseWriter& w, Request& r, std::string* body) const {
  r.SetBodyLimit(max_body_bytes_);
  Result<std::string> all = r.ReadAllBody();
  if (!all.ok()) {
    WriteError(w, &r, 400, "invalid_json", "invalid JSON payload");
    return false;
  }
  *body = std::move(*all);
  return true;
}

void Server::ObserveIngest(int64_t count) const {
  if (usage_observer_ && count > 0) usage_observer_->ObserveIngestedVectors(count);
}

void Server::ObserveSearch(int64_t count) const {
  if (usage_observer_ && count > 0) usage_observer_->ObserveSearchRequests(count);
}

void Server::HealthHandler(ResponseWriter& w, Request& r) { WriteText(w, 200, "ok"); }

void Server::LivenessHandler(ResponseWriter& w, Request& r) { WriteText(w, 200, "ok"); }

void Server::ReadinessHandler(ResponseWriter& w, Request& r) {
  if (Error err = ReadinessCheck(); !err.ok()) {
    WriteError(w, &r, 503, "not_ready", err.message());
    return;
  }
  WriteText(w, 200, "ready");
}

Error Server::ReadinessCheck() const {
  core::VectorService* svc = service();
  if (svc == nullptr) return Error::New(ErrorCode::kUnavailable, "service is not initialized");
  if (!audit_log_path_.empty()) {
    if (Error err = EnsureWritableParent(*FileSystem::Default(), audit_log_path_); !err.ok()) {
      return Wrap(err, "audit log path is not writable");
    }
  }
  core::ServiceStats stats = svc->Stats();
  if (stats.replication_pending > 0) {
    return Error::New(ErrorCode::kUnavailable, fmt::format("replication backlog is not drained: {} pending", stats.replication_pending));
  }
  // The service knows its stores and their files: a snapshot that cannot be
  // written, or a store directory that cannot, makes the node not ready.
  return svc->Health();
}

void Server::CheckpointHandler(ResponseWriter& w, Request& r) {
  // A long checkpoint must still be able to deliver its answer; a writer
  // without deadlines is fine as it is.
  (void)w.SetWriteDeadline(Clock::now() + kCheckpointWriteDeadline);
  core::VectorService* svc = service();
  if (!svc->Capabilities().Has(ServiceCapability::kCheckpoint)) {
    WriteError(w, &r, 501, "not_supported", "checkpoint is not supported");
    return;
  }
  if (Error err = svc->Checkpoint(); !err.ok()) {
    WriteError(w, &r, 500, "checkpoint_failed", err.message());
    return;
  }
  w.WriteHeader(204);
}

void Server::AddVectorHandler(ResponseWriter& w, Request& r) {
  std::string body;
  if (!ReadJSON(w, r, &body)) return;
  VectorPayload p;
  JsonParser parser;
  Result<std::string_view> text = FirstJsonValue(body);
  if (!text.ok() || !DecodePayload(parser, *text, &p).ok()) {
    WriteError(w, &r, 400, "invalid_json", "invalid JSON payload");
    return;
  }
  if (p.id.empty()) {
    WriteError(w, &r, 400, "invalid_argument", core::ErrInvalidID.message());
    return;
  }
  Metadata metadata = MetadataWithNamespace(p.metadata_map, p.namespace_name);
  core::VectorService* svc = service();
  Error err;
  if (metadata.empty()) {
    err = svc->AddVector(p.id, p.values);
  } else if (svc->Capabilities().Has(ServiceCapability::kMetadataIngest)) {
    err = svc->AddVectorWithMetadata(p.id, p.values, metadata);
  } else {
    WriteMetadataIngestUnsupported(w, r);
    return;
  }
  if (!err.ok()) {
    WriteServiceError(w, &r, err);
    return;
  }
  ObserveIngest(1);
  w.WriteHeader(201);
}

namespace {

// A member holding a list of objects: the whole literal null leaves the
// list empty; each element goes to decode_item in order.
Error DecodeObjectList(JsonValue& v, const std::function<Error(JsonValue&)>& decode_item) {
  simdjson::ondemand::json_type type;
  if (auto code = v.type().get(type)) return JsonError(code);
  if (type == simdjson::ondemand::json_type::null) return CheckJsonNull(v);
  simdjson::ondemand::array array;
  if (auto code = v.get_array().get(array)) return JsonError(code);
  for (auto element : array) {
    JsonValue item;
    if (auto code = element.get(item)) return JsonError(code);
    if (Error err = decode_item(item); !err.ok()) return err;
  }
  return Error();
}

// Decodes {"vectors": [...]}.
Error DecodeBatchVectors(JsonParser& parser, std::string_view text, std::vector<VectorPayload>* out) {
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  return DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) -> Error {
    if (!JsonNameMatches(name, "vectors")) return SkipJsonValue(v);
    out->clear();
    return DecodeObjectList(v, [&](JsonValue& item) -> Error {
      VectorPayload p;
      if (Error err = DecodeJsonObject(item, [&](std::string_view n, JsonValue& mv) {
            return DecodePayloadMember(n, mv, &p);
          });
          !err.ok()) {
        return err;
      }
      out->push_back(std::move(p));
      return Error();
    });
  });
}

}  // namespace

void Server::AddVectorsBatchHandler(ResponseWriter& w, Request& r) {
  std::string body;
  if (!ReadJSON(w, r, &body)) return;
  std::vector<VectorPayload> items;
  JsonParser parser;
  Result<std::string_view> text = FirstJsonValue(body);
  if (!text.ok() || !DecodeBatchVectors(parser, *text, &items).ok()) {
    WriteError(w, &r, 400, "invalid_json", "invalid JSON payload");
    return;
  }
  core::VectorService* svc = service();
  std::vector<index::Vector> list;
  std::vector<Metadata> metadata;
  list.reserve(items.size());
  metadata.reserve(items.size());
  bool any_metadata = false;
  for (VectorPayload& p : items) {
    metadata.push_back(MetadataWithNamespace(p.metadata_map, p.namespace_name));
    any_metadata = any_metadata || !metadata.back().empty();
    list.push_back(index::Vector{std::move(p.id), std::move(p.values), {}});
  }
  const int64_t n = static_cast<int64_t>(list.size());
  const core::ServiceCapabilities caps = svc->Capabilities();
  if (any_metadata && caps.Has(ServiceCapability::kBatchMetadataIngest)) {
    if (Error err = svc->AddVectorsWithMetadata(list, metadata); !err.ok()) {
      WriteBulkIngestError(w, r, err);
      return;
    }
    ObserveIngest(n);
  } else if (any_metadata && caps.Has(ServiceCapability::kMetadataIngest)) {
    for (size_t i = 0; i < list.size(); i++) {
      if (Error err = svc->AddVectorWithMetadata(list[i].id, list[i].values, metadata[i]); !err.ok()) {
        WriteBulkIngestError(w, r, err);
        return;
      }
      ObserveIngest(1);
    }
  } else {
    // Without a metadata capability the metadata is dropped.
    if (Error err = svc->AddVectors(list); !err.ok()) {
      if (any_metadata) {
        WriteBulkIngestError(w, r, err);
      } else {
        WriteServiceError(w, &r, err);
      }
      return;
    }
    ObserveIngest(n);
  }
  w.WriteHeader(201);
}

namespace {

// One request's pending stream items and what it has committed. Items are
// taken in pieces of kStreamBatchSize. A batch commits on a helper thread
// while the request decodes what follows; where the service prepares its
// writes, the request also checks and encodes each next piece meanwhile.
// The pieces readied while a batch commits wait joined as one batch (up to
// kStreamJoinValues values) that is handed over as soon as that commit
// ends: a graph links one large batch with far less idle time than many
// small ones, and a client that sends faster than the batches commit no
// longer waits for each piece's own commit. At most one batch is in flight
// and the next is handed over only once it succeeded: batches commit in
// order, and none follows a failed one. A joined batch that fails is
// written again piece by piece, so a failure loses exactly the pieces it
// would have lost had each piece gone alone.
class StreamBatcher {
 public:
  explicit StreamBatcher(core::VectorService* svc) : svc_(svc), caps_(svc->Capabilities()) {
    items_.reserve(kStreamBatchSize);
  }
  ~StreamBatcher() {
    if (!helper_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    handed_.notify_one();
    helper_.join();
  }
  StreamBatcher(const StreamBatcher&) = delete;
  StreamBatcher& operator=(const StreamBatcher&) = delete;

  bool full() const { return items_.size() >= kStreamBatchSize; }
  void Add(VectorPayload p) { items_.push_back(std::move(p)); }
  // The vectors stored so far by the batches that ended.
  int64_t committed() const { return committed_; }
  // The vectors stored since the last call.
  int64_t TakeNewlyCommitted() { return std::exchange(newly_committed_, 0); }

  // Ends the batch in flight and then writes the pieces waiting for it, on
  // this thread; the first failure is returned and nothing after it is
  // written.
  Error Wait() {
    if (Error err = EndInFlight(); !err.ok()) return err;
    if (!waiting_.has_value()) return {};
    Batch batch = std::move(*waiting_);
    waiting_.reset();
    return Settle(Commit(batch));
  }

  // Takes the pending items as a piece and readies it while the batch in
  // flight commits. The piece goes at once when nothing is in flight;
  // otherwise it waits, joined to the pieces already waiting, and goes
  // when the batch in flight ends (Poll). A piece that fails its
  // preparation fails in its turn: after everything before it.
  Error Handover() {
    if (items_.empty()) return Wait();
    Batch piece = Take();
    if (Error prepared = Prepare(piece); !prepared.ok()) {
      if (Error err = Wait(); !err.ok()) return err;
      return prepared;
    }
    if (!in_flight_) return Start(std::move(piece));
    if (!waiting_.has_value()) {
      waiting_ = std::move(piece);
    } else if (!Join(*waiting_, piece)) {
      // No room left (or a kind that does not join): the waiting batch
      // goes as soon as the one in flight ends, and this piece waits next.
      if (Error err = EndInFlight(); !err.ok()) return err;
      Batch next = std::move(*waiting_);
      waiting_ = std::move(piece);
      return Start(std::move(next));
    }
    return Poll();
  }

  // Hands the waiting batch over if the batch in flight has ended. Cheap
  // enough to call after every item.
  Error Poll() {
    if (!waiting_.has_value() || (in_flight_ && busy_.load(std::memory_order_acquire))) return {};
    if (Error err = EndInFlight(); !err.ok()) return err;
    Batch next = std::move(*waiting_);
    waiting_.reset();
    return Start(std::move(next));
  }

  // Commits the pending items on this thread with one service call (or one
  // per item when only single metadata ingest exists). Only after Wait.
  Error Flush() {
    if (items_.empty()) return {};
    Batch batch = Take();
    return Settle(Commit(batch));
  }

 private:
  struct Batch {
    std::vector<index::Vector> list;
    std::vector<Metadata> metadata;
    bool any_metadata = false;
    // Set by Prepare; it then holds the list and the metadata.
    std::optional<core::PreparedVectors> ready;
    // The sizes of the pieces joined in ready, in order; values they hold.
    std::vector<size_t> pieces;
    size_t values = 0;
    absl::flat_hash_set<size_t> id_hashes;  // of ready's IDs once it was joined to
  };
  // What a commit stored, and its failure if any.
  struct Outcome {
    int64_t committed = 0;
    Error err;
  };

  // The service's checks and encoding of the piece, ahead of its commit:
  // only where the service prepares the call the commit would make (a
  // piece with metadata needs batch metadata ingest for that).
  Error Prepare(Batch& b) const {
    if (!caps_.Has(ServiceCapability::kPreparedIngest)) return {};
    if (b.any_metadata && !caps_.Has(ServiceCapability::kBatchMetadataIngest)) return {};
    const size_t n = b.list.size();
    Result<core::PreparedVectors> r =
        svc_->PrepareVectors(std::move(b.list), b.any_metadata ? std::move(b.metadata) : std::vector<Metadata>{});
    if (!r.ok()) return r.error();
    b.ready = std::move(*r);
    b.pieces.assign(1, n);
    return {};
  }

  // Joins a prepared piece to the prepared batch `to` if both are of the
  // same kind, the result stays within kStreamJoinValues and the piece
  // repeats no ID of `to`: a batch may repeat its own IDs (the later
  // version wins) but not those stored before it, so joined, such a piece
  // would be stored where alone it is refused. IDs are compared by hash; a
  // collision only keeps the piece apart.
  static bool Join(Batch& to, Batch& piece) {
    if (!to.ready.has_value() || !piece.ready.has_value()) return false;
    if (to.values + piece.values > kStreamJoinValues) return false;
    if (to.ready->metadata.empty() != piece.ready->metadata.empty()) return false;
    if (to.id_hashes.empty()) {
      for (const index::Vector& v : to.ready->vectors) to.id_hashes.insert(absl::HashOf(std::string_view(v.id)));
    }
    std::vector<size_t> hashes;
    hashes.reserve(piece.ready->vectors.size());
    for (const index::Vector& v : piece.ready->vectors) {
      const size_t h = absl::HashOf(std::string_view(v.id));
      if (to.id_hashes.contains(h)) return false;
      hashes.push_back(h);
    }
    if (!to.ready->Append(std::move(*piece.ready)).ok()) return false;
    to.id_hashes.insert(hashes.begin(), hashes.end());
    to.pieces.insert(to.pieces.end(), piece.pieces.begin(), piece.pieces.end());
    to.values += piece.values;
    return true;
  }

  Batch Take() {
    Batch b;
    b.list.reserve(items_.size());
    b.metadata.reserve(items_.size());
    for (VectorPayload& p : items_) {
      b.values += p.values.size();
      b.metadata.push_back(MetadataWithNamespace(p.metadata_map, p.namespace_name));
      b.any_metadata = b.any_metadata || !b.metadata.back().empty();
      b.list.push_back(index::Vector{std::move(p.id), std::move(p.values), {}});
    }
    items_.clear();
    return b;
  }

  Outcome Commit(Batch& b) const {
    if (b.ready.has_value()) {
      core::PreparedVectors& ready = *b.ready;
      const int64_t n = static_cast<int64_t>(ready.vectors.size());
      Error err = svc_->AddPreparedVectors(ready);
      if (err.ok()) return {n, {}};
      if (b.pieces.size() <= 1) return {0, err};
      // The failed write stored nothing: its pieces go again one by one,
      // prepared afresh by the service, until one fails.
      Outcome out;
      size_t at = 0;
      for (size_t size : b.pieces) {
        core::PreparedVectors piece;
        auto from = ready.vectors.begin() + static_cast<ptrdiff_t>(at);
        piece.vectors.assign(std::make_move_iterator(from), std::make_move_iterator(from + static_cast<ptrdiff_t>(size)));
        if (!ready.metadata.empty()) {
          auto m = ready.metadata.begin() + static_cast<ptrdiff_t>(at);
          piece.metadata.assign(std::make_move_iterator(m), std::make_move_iterator(m + static_cast<ptrdiff_t>(size)));
        }
        at += size;
        if (Error e = svc_->AddPreparedVectors(piece); !e.ok()) {
          out.err = e;
          return out;
        }
        out.committed += static_cast<int64_t>(size);
      }
      return out;
    }
    Error err;
    if (b.any_metadata) {
      const core::ServiceCapabilities caps = svc_->Capabilities();
      if (caps.Has(ServiceCapability::kBatchMetadataIngest)) {
        err = svc_->AddVectorsWithMetadata(b.list, b.metadata);
      } else if (caps.Has(ServiceCapability::kMetadataIngest)) {
        for (size_t i = 0; i < b.list.size() && err.ok(); i++) {
          err = svc_->AddVectorWithMetadata(b.list[i].id, b.list[i].values, b.metadata[i]);
        }
      } else {
        err = ErrMetadataIngestUnsupported;
      }
    } else {
      err = svc_->AddVectors(b.list);
    }
    if (!err.ok()) return {0, err};
    return {static_cast<int64_t>(b.list.size()), {}};
  }

  Error Settle(const Outcome& o) {
    committed_ += o.committed;
    newly_committed_ += o.committed;
    return o.err;
  }

  // Hands the batch to the helper thread, or commits it here when no
  // thread can be had. Only with nothing in flight.
  Error Start(Batch batch) {
    if (!helper_.joinable() && !helper_refused_) {
      try {
        helper_ = std::thread([this] { HelperLoop(); });
      } catch (const std::system_error&) {
        helper_refused_ = true;  // no thread to spare: batches commit in place
      }
    }
    if (helper_refused_) return Settle(Commit(batch));
    in_flight_ = true;
    {
      std::lock_guard lock(mu_);
      job_ = std::move(batch);
      busy_.store(true, std::memory_order_relaxed);
    }
    handed_.notify_one();
    return {};
  }

  // Waits for the batch in flight, if any, and takes what it stored.
  Error EndInFlight() {
    if (!in_flight_) return {};
    in_flight_ = false;
    Outcome o;
    {
      std::unique_lock lock(mu_);
      ended_.wait(lock, [&] { return !busy_.load(std::memory_order_relaxed); });
      o = std::move(result_);
    }
    return Settle(o);
  }

  void HelperLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      handed_.wait(lock, [&] { return stop_ || job_.has_value(); });
      if (!job_.has_value()) return;  // stopped, nothing in flight
      Batch batch = std::move(*job_);
      job_.reset();
      lock.unlock();
      Outcome o = Commit(batch);
      batch = Batch{};  // freed before the request may go on
      lock.lock();
      result_ = std::move(o);
      busy_.store(false, std::memory_order_release);
      ended_.notify_one();
    }
  }

  core::VectorService* svc_;
  const core::ServiceCapabilities caps_;
  std::vector<VectorPayload> items_;
  std::optional<Batch> waiting_;  // prepared pieces joined, for when the batch in flight ends
  int64_t committed_ = 0;
  int64_t newly_committed_ = 0;
  bool in_flight_ = false;  // a batch handed over and not yet ended
  bool helper_refused_ = false;

  std::thread helper_;
  std::mutex mu_;  // guards job_, result_ and stop_ while the helper runs
  std::condition_variable handed_;
  std::condition_variable ended_;
  std::optional<Batch> job_;
  // Set under mu_; also read without it by Poll, which only looks.
  std::atomic<bool> busy_{false};
  Outcome result_;
  bool stop_ = false;
};

// An error that ends a stream after part of it may be stored, with the
// number of vectors stored before it, so the client can resume after them.
void WriteStreamPartial(ResponseWriter& w, Request& r, int status, std::string_view code, std::string_view message,
                        int64_t committed) {
  if (!IsV1Request(&r)) {
    WriteTextError(w, fmt::format("{}: {} committed", message, committed), status);
    return;
  }
  WriteJSON(w, &r, status, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("error");
    j.BeginObject();
    j.Key("code");
    j.String(code);
    j.Key("message");
    j.String(message);
    j.EndObject();
    j.Key("committed");
    j.Int(committed);
    j.EndObject();
  });
}

// The answer to a stream whose body stopped arriving.
void WriteStreamCut(ResponseWriter& w, Request& r, int64_t committed) {
  WriteStreamPartial(w, r, 400, "invalid_argument", "invalid NDJSON vector", committed);
}

}  // namespace

void Server::AddVectorsStreamHandler(ResponseWriter& w, Request& r) {
  // The stream has its own cap; the configured body limit bounds each value
  // instead, so one huge value is refused rather than buffered.
  r.SetBodyLimit(kStreamBodyLimit);
  // A stream may run far longer than the read timeout; only a stall ends it.
  r.SetStreamingBody();
  const size_t max_value = static_cast<size_t>(std::max<int64_t>(max_body_bytes_, 1));

  StreamBatcher batcher(service());
  // Counts what the batcher stored, failed or not; a failure is the answer.
  auto went = [&](const Error& err) {
    ObserveIngest(batcher.TakeNewlyCommitted());
    if (err.ok()) return true;
    // A stored ID met again is a conflict, as on the other routes; the
    // batches before it stay stored.
    if (err.code() == ErrorCode::kAlreadyExists) {
      WriteStreamPartial(w, r, 409, ErrorCodeFromStatus(409), err.message(), batcher.committed());
    } else {
      WriteBulkIngestError(w, r, err);
    }
    return false;
  };
  // Before any other answer the batches in flight and waiting end: their
  // failure came first and is the answer, as when each batch was committed
  // in turn.
  auto settled = [&] { return went(batcher.Wait()); };
  auto invalid = [&] {
    if (settled()) WriteError(w, &r, 400, "invalid_argument", "invalid NDJSON vector");
  };
  JsonParser parser;
  std::string buf;
  size_t pos = 0;
  bool eof = false;
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    size_t start = 0;
    size_t end = ScanJsonValue(buf, pos, &start);
    if (end == std::string_view::npos) {
      if (eof) {
        if (start >= buf.size()) break;  // end of input between two values
        const char first = buf[start];
        if (first == '{' || first == '[' || first == '"') {
          invalid();  // a value cut off by the end of the body
          return;
        }
        end = buf.size();  // a bare literal ends with the input
      } else {
        // Keep only the unfinished value, then read more.
        buf.erase(0, start);
        pos = 0;
        if (buf.size() > max_value) {
          invalid();
          return;
        }
        size_t old = buf.size();
        buf.resize(old + kChunk);
        Result<size_t> n = r.ReadBody(buf.data() + old, kChunk);
        if (!n.ok()) {
          // Past the cap: never a silent cut.
          if (n.error().Is(ErrBodyTooLarge)) return invalid();
          // A stall or a broken connection: the client learns how much of
          // its stream is stored, so it can resume after it.
          if (settled()) WriteStreamCut(w, r, batcher.committed());
          return;
        }
        buf.resize(old + *n);
        if (*n == 0) eof = true;
        continue;
      }
    }
    if (end - start > max_value) {
      invalid();
      return;
    }
    VectorPayload p;
    if (!DecodePayload(parser, std::string_view(buf).substr(start, end - start), &p).ok()) {
      invalid();
      return;
    }
    pos = end;
    if (p.id.empty()) {
      if (settled()) WriteError(w, &r, 400, "invalid_argument", core::ErrInvalidID.message());
      return;
    }
    if (static_cast<int64_t>(p.values.size()) > max_vector_dim_) {
      // The service would refuse it at the flush; refusing it now keeps a
      // piece's values within 256 vectors of the largest dimension. The
      // items before it are committed first.
      if (!settled() || !went(batcher.Flush())) return;
      WriteServiceError(w, &r, WithLimit(core::ErrVectorDimTooHigh, max_vector_dim_));
      return;
    }
    batcher.Add(std::move(p));
    if (!went(batcher.full() ? batcher.Handover() : batcher.Poll())) return;
  }
  if (!settled() || !went(batcher.Flush())) return;
  WriteJSON(w, &r, 201, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("committed");
    j.Int(batcher.committed());
    j.EndObject();
  });
}

void Server::VectorByIDHandler(ResponseWriter& w, Request& r) {
  if (VectorIDFromPath(r.Path()).empty()) {
    WriteError(w, &r, 404, "not_found", "vector not found");
    return;
  }
  if (r.Method() == "GET") {
    GetVectorHandler(w, r);
  } else if (r.Method() == "DELETE") {
    DeleteVectorHandler(w, r);
  } else {
    MethodNotAllowed(w, r);
  }
}

void Server::GetVectorHandler(ResponseWriter& w, Request& r) {
  std::string id = VectorIDFromPath(r.Path());
  if (id.empty()) {
    WriteError(w, &r, 404, "not_found", "vector not found");
    return;
  }
  Result<index::Vector> v = service()->GetVector(id);
  if (!v.ok()) {
    WriteServiceError(w, &r, v.error());
    return;
  }
  WriteJSON(w, &r, 200, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("id");
    j.String(v->id);
    j.Key("values");
    WriteValues(j, v->values);
    j.EndObject();
  });
}

void Server::DeleteVectorHandler(ResponseWriter& w, Request& r) {
  std::string id = VectorIDFromPath(r.Path());
  if (id.empty()) {
    WriteError(w, &r, 404, "not_found", "vector not found");
    return;
  }
  if (Error err = service()->DeleteVector(id); !err.ok()) {
    WriteServiceError(w, &r, err);
    return;
  }
  w.WriteHeader(204);
}

namespace {

// A listing page made in pieces: each piece reads the next entries from the
// service (through its checked read when it offers one, so a failed read
// is an error, never an early end) and writes them as JSON, continuing
// the text of the pieces before; together they are the page's JSON as one
// writer would make it.
class ListPagePieces : public AnswerPieces {
 public:
  ListPagePieces(core::VectorService& svc, core::ListVectorsOptions opts, int64_t per_piece)
      : svc_(svc), opts_(std::move(opts)), left_(opts_.limit), per_piece_(per_piece), j_(&text_) {}

  Result<bool> Next(std::string* piece) override {
    text_.clear();
    if (!begun_) {
      begun_ = true;
      j_.BeginObject();
      j_.Key("vectors");
      j_.BeginArray();
    }
    core::ListVectorsOptions read_opts = opts_;
    read_opts.limit = std::min(left_, per_piece_);
    Result<core::ListVectorsPage> read = core::ReadVectorsPage(svc_, read_opts);
    if (!read.ok()) return read.error();
    for (const index::Vector& v : read->vectors) {
      j_.BeginObject();
      j_.Key("id");
      j_.String(v.id);
      if (!opts_.ids_only) {
        j_.Key("values");
        WriteValues(j_, v.values);
      }
      j_.EndObject();
    }
    left_ -= static_cast<int64_t>(read->vectors.size());
    // The service's cursor names the last entry read when more follow.
    const bool more = !read->next_cursor.empty() && left_ > 0;
    if (!more) {
      j_.EndArray();
      std::string next = front::EncodeListVectorsCursor(read->next_cursor);
      if (!next.empty()) {
        j_.Key("next_cursor");
        j_.String(next);
      }
      j_.EndObject();
      text_ += '\n';
    }
    opts_.after_id = std::move(read->next_cursor);
    // Never a page that looks whole: the client learns that it was lost.
    if (!j_.error().ok()) return Error::New(ErrorCode::kInternal, j_.error().message());
    std::swap(*piece, text_);
    return more;
  }

 private:
  core::VectorService& svc_;
  core::ListVectorsOptions opts_;  // after_id: the last entry written
  int64_t left_;                   // entries the page may still hold
  const int64_t per_piece_;
  std::string text_;  // the piece being written
  JsonWriter j_;
  bool begun_ = false;
};

}  // namespace

bool ParseListVectorsLimitWithCap(const QueryValues& query, int64_t cap, int64_t* limit) {
  const std::string param = query.Get("limit");
  std::string_view raw = TrimAsciiSpace(param);
  if (raw.empty()) {
    *limit = kDefaultListVectorsLimit;
    return true;
  }
  int64_t v = 0;
  if (!ParseInt64(raw, &v) || v <= 0) return false;
  if (cap <= 0) cap = kMaxListVectorsLimit;
  *limit = std::min(v, cap);
  return true;
}

void Server::ListVectorsHandler(ResponseWriter& w, Request& r) {
  const QueryValues& q = r.Query();
  core::ListVectorsOptions opts;
  if (!ParseListVectorsLimitWithCap(q, list_vectors_limit_, &opts.limit)) {
    WriteError(w, &r, 400, "invalid_argument", "limit must be a positive integer");
    return;
  }
  opts.after_id = std::string(TrimAsciiSpace(q.Get("after")));
  std::string cursor(TrimAsciiSpace(q.Get("cursor")));
  if (!cursor.empty()) {
    Result<std::string> after = front::DecodeListVectorsCursor(cursor);
    if (!after.ok()) {
      WriteError(w, &r, 400, "invalid_argument", "cursor must be a valid list cursor");
      return;
    }
    opts.after_id = std::move(*after);
  }
  std::string ids_only = TrimAsciiLower(q.Get("ids_only"));
  opts.ids_only = ids_only == "1" || ids_only == "true" || ids_only == "yes";
  // The page is read and written a few entries at a time as its client
  // takes it: a page on its way out holds one piece, and a client that
  // does not read holds up no more than that.
  const int64_t entry_bytes =
      kListEntryBytes + (opts.ids_only ? 0 : kListValueBytes * std::max<int64_t>(max_vector_dim_, 1));
  const int64_t per_piece = std::max<int64_t>(1, kListPieceBytes / entry_bytes);
  w.Header().Set("Content-Type", "application/json");
  // A read that fails before anything was sent is answered as an error:
  // an empty page would read as the end of the listing.
  if (Error err = w.WriteStream(std::make_unique<ListPagePieces>(*service(), std::move(opts), per_piece)); !err.ok()) {
    WriteServiceError(w, &r, err);
  }
}

namespace {

Error DecodeSearchRequest(JsonParser& parser, std::string_view text, SearchRequest* s) {
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  return DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "values")) {
      return Member(v, [s](JsonValue& x) { return DecodeJsonFloat64List(x, &s->values); }, [s] { s->values.clear(); });
    }
    if (JsonNameMatches(name, "k")) return Member(v, [s](JsonValue& x) { return DecodeJsonInt64(x, &s->k); });
    if (JsonNameMatches(name, "filter_ids")) {
      return Member(
          v, [s](JsonValue& x) { return DecodeJsonStringList(x, &s->filter_ids); }, [s] { s->filter_ids.clear(); });
    }
    if (JsonNameMatches(name, "text_query")) {
      return Member(v, [s](JsonValue& x) { return DecodeJsonString(x, &s->text_query); });
    }
    if (JsonNameMatches(name, "metadata")) {
      return Member(
          v, [s](JsonValue& x) { return DecodeJsonStringMap(x, &s->metadata_map); }, [s] { s->metadata_map.clear(); });
    }
    if (JsonNameMatches(name, "namespace")) {
      return Member(v, [s](JsonValue& x) { return DecodeJsonString(x, &s->namespace_name); });
    }
    if (JsonNameMatches(name, "metric")) {
      return Member(v, [s](JsonValue& x) { return DecodeJsonString(x, &s->metric); });
    }
    return SkipJsonValue(v);
  });
}

}  // namespace

void Server::SearchVectorsHandler(ResponseWriter& w, Request& r) {
  std::string body;
  if (!ReadJSON(w, r, &body)) return;
  SearchRequest req;
  JsonParser parser;
  Result<std::string_view> text = FirstJsonValue(body);
  if (!text.ok() || !DecodeSearchRequest(parser, *text, &req).ok()) {
    WriteError(w, &r, 400, "invalid_json", "invalid JSON payload");
    return;
  }
  core::StructuredFilter filter;
  filter.ids.insert(req.filter_ids.begin(), req.filter_ids.end());
  filter.text_query = std::move(req.text_query);
  filter.metadata = MetadataWithNamespace(req.metadata_map, req.namespace_name);
  front::RoutedSearch routed = front::RouteSearch(*service(), req.values, req.k, req.metric, filter);
  switch (routed.refusal) {
    case front::SearchRefusal::kNone:
      break;
    case front::SearchRefusal::kUnsupportedMetric:
      WriteTextError(w, "unsupported search metric", 400);
      return;
    case front::SearchRefusal::kNoMetricSearch:
      WriteTextError(w, "metric search is not supported", 501);
      return;
    case front::SearchRefusal::kNoFilteredSearch:
      WriteTextError(w, "filtered search is not supported", 501);
      return;
  }
  const Result<std::vector<core::SearchResult>>& results = routed.results;
  if (!results.ok()) {
    WriteServiceError(w, &r, results.error());
    return;
  }
  ObserveSearch(1);
  WriteJSON(w, &r, 200, [&](JsonWriter& j) { WriteResults(j, *results); });
}

namespace {

Error DecodeBatchSearch(JsonParser& parser, std::string_view text, std::vector<core::BatchSearchQuery>* out) {
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  return DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) -> Error {
    if (!JsonNameMatches(name, "queries")) return SkipJsonValue(v);
    out->clear();
    return DecodeObjectList(v, [&](JsonValue& item) -> Error {
      core::BatchSearchQuery q;
      if (Error err = DecodeJsonObject(item, [&](std::string_view n, JsonValue& mv) -> Error {
            if (JsonNameMatches(n, "id")) return Member(mv, [&q](JsonValue& x) { return DecodeJsonString(x, &q.id); });
            if (JsonNameMatches(n, "values")) {
              return Member(
                  mv, [&q](JsonValue& x) { return DecodeJsonFloat64List(x, &q.values); }, [&q] { q.values.clear(); });
            }
            if (JsonNameMatches(n, "k")) return Member(mv, [&q](JsonValue& x) { return DecodeJsonInt64(x, &q.k); });
            return SkipJsonValue(mv);
          });
          !err.ok()) {
        return err;
      }
      out->push_back(std::move(q));
      return Error();
    });
  });
}

}  // namespace

void Server::SearchVectorsBatchHandler(ResponseWriter& w, Request& r) {
  std::string body;
  if (!ReadJSON(w, r, &body)) return;
  std::vector<core::BatchSearchQuery> queries;
  JsonParser parser;
  Result<std::string_view> text = FirstJsonValue(body);
  if (!text.ok() || !DecodeBatchSearch(parser, *text, &queries).ok()) {
    WriteError(w, &r, 400, "invalid_json", "invalid JSON payload");
    return;
  }
  Result<std::vector<core::BatchSearchResult>> results = service()->SearchBatch(queries);
  if (!results.ok()) {
    WriteServiceError(w, &r, results.error());
    return;
  }
  ObserveSearch(static_cast<int64_t>(queries.size()));
  WriteJSON(w, &r, 200, [&](JsonWriter& j) {
    j.BeginArray();
    for (const core::BatchSearchResult& b : *results) {
      j.BeginObject();
      j.Key("id");
      j.String(b.id);
      j.Key("results");
      WriteResults(j, b.results);
      j.EndObject();
    }
    j.EndArray();
  });
}

}  // namespace brindlow::api
