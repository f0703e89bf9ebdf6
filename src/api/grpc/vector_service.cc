// brindlow.VectorService: each method converts the request, makes one call
// of the node's vector service (choosing the operation by its capabilities)
// and converts the answer. Service errors answer through
// GRPCStatusFromError; the refusals of the handlers carry fixed texts.
#include <algorithm>
#include <map>
#include <utility>

#include "api/grpc/internal/handlers.h"
#include "api/grpc/status.h"
#include "base/strings.h"
#include "front/list_pages.h"
#include "front/search_route.h"

namespace brindlow::api {

namespace {

using core::ServiceCapability;

// A request limit of zero becomes kDefaultListVectorsLimit, and kMaxListVectorsLimit caps positive
// limits whenever the configured cap is zero or negative.
constexpr int64_t kDefaultListVectorsLimit = 100;
constexpr int64_t kMaxListVectorsLimit = 10000;
// What an answer's parts encode to at most, besides their values: a vector
// of a page (its ID, tags and lengths), a search result (its ID and
// distance), and a message's own.
constexpr int64_t kListedVectorBytes = 128;
constexpr int64_t kResultBytes = 64;
constexpr int64_t kAnswerBytes = 256;
// The results a query is counted for when the server has no k limit.
constexpr int64_t kUnlimitedResults = 10000;

// Handler-side refusals go through here with fixed texts; they are answered before the service is
// asked anything.
GRPCStatus Refuse(GRPCCode code, const char* message) { return GRPCStatus(code, message); }

template <typename T>
std::vector<T> ToVector(const google::protobuf::RepeatedField<T>& field) {
  // Copies the repeated field element by element into an owned vector that the service calls can
  // keep after the request is gone.
  return std::vector<T>(field.begin(), field.end());
}

// A wire vector's values as the service takes them: the double-precision
// ones, or the single-precision ones widened when only those were sent, so
// a float32 batch is stored alike whichever path the service's
// capabilities choose.
std::vector<double> ValuesOf(const ::brindlow::Vector& v) {
  // The double-precision field wins whenever it is non-empty, and an empty vector comes back when
  // both are empty. For example, values empty and values_f32 = {1.5, 2} gives {1.5, 2.0}.
  if (!v.values().empty() || v.values_f32().empty()) return ToVector(v.values());
  return std::vector<double>(v.values_f32().begin(), v.values_f32().end());
}

std::map<std::string, std::string> ToMap(const google::protobuf::Map<std::string, std::string>& m) {
  // The result is an ordered map, so keys come out sorted. Protobuf map keys are already unique,
  // so no entry is dropped.
  return std::map<std::string, std::string>(m.begin(), m.end());
}

void ToProtoResults(const std::vector<core::SearchResult>& in,
                    google::protobuf::RepeatedPtrField<::brindlow::SearchResult>* out) {
  // Results are appended in the service's order, and reserving first avoids regrowth for large k.
  out->Reserve(static_cast<int>(in.size()));
  for (const core::SearchResult& r : in) {
    ::brindlow::SearchResult* p = out->Add();
    p->set_id(r.id);
    p->set_distance(r.distance);
  }
}

}  // namespace

// For example, ("brindlow.VectorService", "Search") gives "/brindlow.VectorService/Search".
std::string GRPCMethodPath(const char* service_full_name, std::string_view method) {
  std::string path = "/";
  path += service_full_name;
  path += '/';
  path += method;
  return path;
}

// Returns false only for a negative limit, leaving *out untouched. Examples: limit 0 gives 100;
// limit 50000 with cap 0 gives 10000; limit 20 with cap 5 gives 5.
bool ListVectorsGRPCLimitWithCap(int64_t limit, int64_t cap, int64_t* out) {
  if (limit < 0) return false;
  if (limit == 0) {
    *out = kDefaultListVectorsLimit;
    return true;
  }
  if (cap <= 0) cap = kMaxListVectorsLimit;
  *out = std::min(limit, cap);
  return true;
}

GRPCVectorHandler::GRPCVectorHandler(GRPCVectorOptions options) : options_(std::move(options)) {}

// An upper estimate of the answer's encoded size, at 8 bytes per double and at least one
// dimension. An invalid limit counts only the message, since that call is refused. For example,
// limit 100, dimension 768 and not ids_only give 256 + 100 * (128 + 6144) = 627456.
int64_t GRPCVectorHandler::ListVectorsAnswerBytes(const ListVectorsRequest& req) const {
  int64_t limit = 0;
  if (!ListVectorsGRPCLimitWithCap(req.limit(), options_.list_vectors_limit, &limit)) return kAnswerBytes;
  const int64_t values = req.ids_only() ? 0 : 8 * std::max<int64_t>(options_.max_vector_dim, 1);
  return kAnswerBytes + limit * (kListedVectorBytes + values);
}

int64_t GRPCVectorHandler::GetVectorAnswerBytes(const GetVectorRequest&) const {
  // The same per-vector estimate as a listing, counted once and always with values.
  return kAnswerBytes + kListedVectorBytes + 8 * std::max<int64_t>(options_.max_vector_dim, 1);
}

namespace {

int64_t ResultsBytes(int64_t k, int64_t max_k) {
  // A negative k counts as zero results. For example, k 50 with max_k 20 gives 20 * 64 = 1280, and
  // k 50 with max_k 0 gives 50 * 64 = 3200.
  return std::clamp<int64_t>(k, 0, max_k > 0 ? max_k : kUnlimitedResults) * kResultBytes;
}

}  // namespace

int64_t GRPCVectorHandler::SearchAnswerBytes(const SearchRequest& req) const {
  return kAnswerBytes + ResultsBytes(req.top_k(), options_.max_k);
}

int64_t GRPCVectorHandler::SearchBatchAnswerBytes(const SearchBatchRequest& req) const {
  // Each query adds its result wrapper, its ID's length and its results. For example, two queries
  // with ID "a" and k 10, with no max_k, give 256 + 2 * (64 + 1 + 640) = 1666.
  int64_t bytes = kAnswerBytes;
  for (const SearchBatchQuery& q : req.queries()) {
    bytes += kResultBytes + static_cast<int64_t>(q.id().size()) + ResultsBytes(q.top_k(), options_.max_k);
  }
  return bytes;
}

// The gate keeps the service open while the call runs and refuses calls
// once the server is closing.
template <typename Work>
GRPCStatus GRPCVectorHandler::InGate(Work work) const {
  node::ServiceGate* gate = options_.gate.get();
  // Leave is reached only after a successful Enter, and it runs once the work has returned its
  // status.
  if (!gate->Enter()) return GRPCStatus(GRPCCode::kUnavailable, "server is shutting down");
  GRPCStatus status = work(*gate->service());
  gate->Leave();
  return status;
}

GRPCStatus GRPCVectorHandler::Health(GRPCCall*, const HealthRequest*, HealthResponse* resp) {
  // Health answers without the gate, so it keeps answering while the server is closing.
  resp->set_status("ok");
  return GRPCStatus();
}

GRPCStatus GRPCVectorHandler::ListVectors(GRPCCall*, const ListVectorsRequest* req, ListVectorsResponse* resp) {
  // The lambdas capture by reference; InGate runs them before returning, so req and resp are still
  // alive.
  return InGate([&](core::VectorService& svc) { return DoListVectors(svc, *req, resp); });
}

GRPCStatus GRPCVectorHandler::AddVector(GRPCCall*, const AddVectorRequest* req, AddVectorResponse* resp) {
  return InGate([&](core::VectorService& svc) {
    GRPCStatus st = DoAddVector(svc, *req);
    // success is set only on an OK status; a failed add leaves the response at its defaults.
    if (st.ok()) resp->set_success(true);
    return st;
  });
}

GRPCStatus GRPCVectorHandler::AddVectorsBatch(GRPCCall* ctx, const AddVectorsBatchRequest* req,
                                                AddVectorsBatchResponse* resp) {
  return InGate([&](core::VectorService& svc) {
    // Only the batch add passes the call on, so it can stop between vectors when the call is
    // cancelled.
    GRPCStatus st = DoAddVectorsBatch(svc, *req, *ctx);
    if (st.ok()) resp->set_success(true);
    return st;
  });
}

GRPCStatus GRPCVectorHandler::GetVector(GRPCCall*, const GetVectorRequest* req, GetVectorResponse* resp) {
  return InGate([&](core::VectorService& svc) { return DoGetVector(svc, *req, resp); });
}

GRPCStatus GRPCVectorHandler::Search(GRPCCall*, const SearchRequest* req, SearchResponse* resp) {
  return InGate([&](core::VectorService& svc) { return DoSearch(svc, *req, resp); });
}

GRPCStatus GRPCVectorHandler::SearchBatch(GRPCCall*, const SearchBatchRequest* req, SearchBatchResponse* resp) {
  return InGate([&](core::VectorService& svc) { return DoSearchBatch(svc, *req, resp); });
}

GRPCStatus GRPCVectorHandler::DeleteVector(GRPCCall*, const DeleteVectorRequest* req, DeleteVectorResponse* resp) {
  return InGate([&](core::VectorService& svc) {
    // Delete needs no conversion, so the service error maps straight to the status.
    GRPCStatus st = GRPCStatusFromError(svc.DeleteVector(req->id()));
    if (st.ok()) resp->set_success(true);
    return st;
  });
}

void GRPCVectorHandler::ObserveIngest(int64_t count) const {
  // A missing observer and counts of zero or less are ignored, so empty batches record nothing.
  if (options_.usage_observer && count > 0) options_.usage_observer->ObserveIngestedVectors(count);
}

void GRPCVectorHandler::ObserveSearch(int64_t count) const {
  if (options_.usage_observer && count > 0) options_.usage_observer->ObserveSearchRequests(count);
}

GRPCStatus GRPCVectorHandler::DoListVectors(core::VectorService& svc, const ListVectorsRequest& req,
                                              ListVectorsResponse* resp) const {
  core::ListVectorsOptions opts;
  // Only a negative limit fails here; zero takes the default.
  if (!ListVectorsGRPCLimitWithCap(req.limit(), options_.list_vectors_limit, &opts.limit)) {
    return Refuse(GRPCCode::kInvalidArgument, "limit must be a positive integer");
  }
  // A cursor of only spaces counts as none, so the listing starts from the beginning.
  std::string_view cursor = TrimAsciiSpace(req.cursor());
  if (!cursor.empty()) {
    Result<std::string> after = front::DecodeListVectorsCursor(cursor);
    if (!after.ok()) return Refuse(GRPCCode::kInvalidArgument, "cursor must be a valid list cursor");
    opts.after_id = std::move(*after);
  }
  opts.ids_only = req.ids_only();
  // A service that can report a failed read does: an empty last page
  // would tell the client the listing is complete.
  core::ListVectorsPage page;
  if (svc.Capabilities().Has(ServiceCapability::kCheckedPage)) {
    Result<core::ListVectorsPage> checked = svc.ListVectorsPageChecked(opts);
    if (!checked.ok()) return GRPCStatusFromError(checked.error());
    page = std::move(*checked);
  } else {
    // This service cannot report a failed read, so its page is taken as it is.
    page = svc.ListVectorsPage(opts);
  }
  resp->mutable_vectors()->Reserve(static_cast<int>(page.vectors.size()));
  for (index::Vector& v : page.vectors) {
    ::brindlow::Vector* out = resp->add_vectors();
    out->set_id(std::move(v.id));
    // The vector's ID is moved out of the page, which is not read again afterwards.
    out->mutable_values()->Add(v.values.begin(), v.values.end());
  }
  // The next cursor is encoded even when the page's next_cursor is empty; the client passes it
  // back unchanged.
  resp->set_next_cursor(front::EncodeListVectorsCursor(page.next_cursor));
  return GRPCStatus();
}

GRPCStatus GRPCVectorHandler::DoAddVector(core::VectorService& svc, const AddVectorRequest& req) const {
  Error err;
  // Without metadata the plain add is used whatever the capabilities. With metadata but no
  // capability, a single add is refused, unlike the batch, which drops it.
  if (req.metadata().empty()) {
    err = svc.AddVector(req.id(), ToVector(req.values()));
  } else if (svc.Capabilities().Has(ServiceCapability::kMetadataIngest)) {
    err = svc.AddVectorWithMetadata(req.id(), ToVector(req.values()), ToMap(req.metadata()));
  } else {
    return Refuse(GRPCCode::kUnimplemented, "metadata ingestion is not supported");
  }
  if (!err.ok()) return GRPCStatusFromError(err);
  // Counted only after the service stored the vector.
  ObserveIngest(1);
  return GRPCStatus();
}

GRPCStatus GRPCVectorHandler::DoAddVectorsBatch(core::VectorService& svc, const AddVectorsBatchRequest& req,
                                                  const GRPCCall& call) const {
  const auto& vectors = req.vectors();
  const int64_t n = vectors.size();
  // An empty batch starts false, so it skips the float32 path and reaches AddVectors with an empty
  // list.
  bool all_float32 = n > 0;
  bool any_metadata = false;
  for (const ::brindlow::Vector& v : vectors) {
    // A vector carrying both value fields counts as not float32, so its double values are used.
    all_float32 = all_float32 && !v.values_f32().empty() && v.values().empty();
    any_metadata = any_metadata || !v.metadata().empty();
  }
  const core::ServiceCapabilities caps = svc.Capabilities();
  // One vector with doubles, or any metadata, sends the whole batch to another path, where
  // ValuesOf widens the float32 vectors.
  if (all_float32 && !any_metadata && caps.Has(ServiceCapability::kFloat32Batch)) {
    std::vector<core::VectorBatch32> batch;
    batch.reserve(vectors.size());
    for (const ::brindlow::Vector& v : vectors) batch.push_back({v.id(), ToVector(v.values_f32())});
    // The whole float32 batch goes in one call, and all n are counted only when it succeeds.
    if (Error err = svc.AddVectors32(batch); !err.ok()) return GRPCStatusFromError(err);
    ObserveIngest(n);
    return GRPCStatus();
  }
  if (any_metadata && caps.Has(ServiceCapability::kMetadataIngest)) {
    // One at a time: the vectors before a failure stay stored. A cancelled
    // call (the client gone, or the stop's deadline) ends between vectors.
    for (const ::brindlow::Vector& v : vectors) {
      // Cancellation is checked before each vector, so a cancellation after the last vector still
      // answers OK.
      if (call.IsCancelled()) return call.CancelledStatus();
      if (Error err = svc.AddVectorWithMetadata(v.id(), ValuesOf(v), ToMap(v.metadata())); !err.ok()) {
        return GRPCStatusFromError(err);
      }
      // Each stored vector is counted at once, so a failure partway still records those already
      // stored.
      ObserveIngest(1);
    }
    return GRPCStatus();
  }
  // Without metadata ingest the metadata is dropped, not refused.
  std::vector<index::Vector> list;
  list.reserve(vectors.size());
  // The third field of each list entry is left empty; any metadata the request carried goes no
  // further than this point.
  for (const ::brindlow::Vector& v : vectors) list.push_back(index::Vector{v.id(), ValuesOf(v), {}});
  if (Error err = svc.AddVectors(list); !err.ok()) return GRPCStatusFromError(err);
  ObserveIngest(n);
  return GRPCStatus();
}

GRPCStatus GRPCVectorHandler::DoGetVector(core::VectorService& svc, const GetVectorRequest& req,
                                            GetVectorResponse* resp) const {
  Result<index::Vector> v = svc.GetVector(req.id());
  // The service's error is passed through as it is, including for an ID that is not found.
  if (!v.ok()) return GRPCStatusFromError(v.error());
  ::brindlow::Vector* out = resp->mutable_vector();
  out->set_id(std::move(v->id));
  out->mutable_values()->Add(v->values.begin(), v->values.end());
  return GRPCStatus();
}

GRPCStatus GRPCVectorHandler::DoSearch(core::VectorService& svc, const SearchRequest& req,
                                         SearchResponse* resp) const {
  core::StructuredFilter filter;
  filter.ids.insert(req.filter_ids().begin(), req.filter_ids().end());
  filter.text_query = req.text_query();
  // An empty request map leaves the filter's metadata at its default rather than setting an empty
  // map.
  if (!req.metadata().empty()) filter.metadata = ToMap(req.metadata());
  front::RoutedSearch routed = front::RouteSearch(svc, ToVector(req.values()), req.top_k(), req.metric(), filter);
  // An unknown metric is the client's error; a missing capability answers unimplemented.
  switch (routed.refusal) {
    case front::SearchRefusal::kNone:
      break;
    case front::SearchRefusal::kUnsupportedMetric:
      return Refuse(GRPCCode::kInvalidArgument, "unsupported search metric");
    case front::SearchRefusal::kNoMetricSearch:
      return Refuse(GRPCCode::kUnimplemented, "metric search is not supported by this service");
    case front::SearchRefusal::kNoFilteredSearch:
      return Refuse(GRPCCode::kUnimplemented, "filtered search is not supported by this service");
  }
  if (!routed.results.ok()) return GRPCStatusFromError(routed.results.error());
  // Counted only when the search succeeded, before the results are converted.
  ObserveSearch(1);
  ToProtoResults(*routed.results, resp->mutable_results());
  return GRPCStatus();
}

GRPCStatus GRPCVectorHandler::DoSearchBatch(core::VectorService& svc, const SearchBatchRequest& req,
                                              SearchBatchResponse* resp) const {
  std::vector<core::BatchSearchQuery> queries;
  queries.reserve(req.queries_size());
  for (const SearchBatchQuery& q : req.queries()) {
    // Both value fields go as sent; the service chooses which to use.
    queries.push_back(core::BatchSearchQuery{q.id(), ToVector(q.values()), ToVector(q.values_f32()), q.top_k()});
  }
  Result<std::vector<core::BatchSearchResult>> results = svc.SearchBatch(queries);
  if (!results.ok()) return GRPCStatusFromError(results.error());
  // Each query in a successful batch counts as one search request.
  ObserveSearch(static_cast<int64_t>(queries.size()));
  resp->mutable_results()->Reserve(static_cast<int>(results->size()));
  // Answers follow the service's result order, each under the ID the service returned.
  for (const core::BatchSearchResult& b : *results) {
    SearchBatchResult* out = resp->add_results();
    out->set_id(b.id);
    ToProtoResults(b.results, out->mutable_results());
  }
  return GRPCStatus();
}

}  // namespace brindlow::api
