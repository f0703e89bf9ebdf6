// brindlow.VectorService over the wire: every method against the fake
// service for the capability matrix and the handlers' own refusals, and
// against the node's real service for the answers of its errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "api/fake_service.h"
#include "api/grpc/internal/handlers.h"
#include "api/grpc_test_server.h"
#include "api/internal/answers.h"
#include "common/temp_dir.h"
#include "front/list_pages.h"
#include "service.grpc.pb.h"

namespace brindlow::api {
namespace {

using core::ServiceCapability;
using testing::FakeService;
using testing::FullFakeService;
using testing::GRPCTestServer;

// Counters are atomic because the server's handler threads update them while the test thread reads
// them.
class CountingObserver : public front::UsageObserver {
 public:
  // Adds n rather than counting calls, so a batch of 40 shows as 40.
  void ObserveIngestedVectors(int64_t n) override { ingested += n; }
  void ObserveSearchRequests(int64_t n) override { searches += n; }
  std::atomic<int64_t> ingested{0}, searches{0};
};

class GRPCVectorServiceTest : public ::testing::Test {
 protected:
  // A gRPC server over svc (the node's own service when null).
  void Start(std::shared_ptr<core::VectorService> svc, front::ServerOptions o) {
    // The same observer is installed on every server the fixture starts, so counts carry over
    // between Starts unless the test resets them.
    o.usage_observer = observer_;
    // A null svc starts a node with its own service; otherwise GRPCOver serves the given fake. The
    // new server replaces any previous one.
    server_ = std::make_unique<GRPCTestServer>(svc ? testing::GRPCOver(svc, o)
                                                   : testing::MustOpen(NewGRPCFrontEndWithOptions(o)));
    ASSERT_TRUE(server_->serving());
    // The stub is replaced as well, so the helpers always talk to the latest server.
    stub_ = ::brindlow::VectorService::NewStub(server_->Channel());
  }
  // Default test options on the fixture's temp dir.
  void Start(std::shared_ptr<core::VectorService> svc) { Start(std::move(svc), testing::GRPCOptions(tmp_.path())); }

  ::brindlow::VectorService::Stub& stub() { return *stub_; }

  // Every add through this helper also checks that resp.success() agrees with the status, so
  // success is false on each refusal.
  grpc::Status Add(const std::string& id, std::vector<double> values, std::map<std::string, std::string> md = {}) {
    grpc::ClientContext ctx;
    ::brindlow::AddVectorRequest req;
    req.set_id(id);
    for (double v : values) req.add_values(v);
    for (const auto& [k, v] : md) (*req.mutable_metadata())[k] = v;
    ::brindlow::AddVectorResponse resp;
    grpc::Status st = stub().AddVector(&ctx, req, &resp);
    EXPECT_EQ(resp.success(), st.ok());
    return st;
  }

  // Applies the same success-versus-status check as Add, for batches.
  grpc::Status Batch(const ::brindlow::AddVectorsBatchRequest& req) {
    grpc::ClientContext ctx;
    ::brindlow::AddVectorsBatchResponse resp;
    grpc::Status st = stub().AddVectorsBatch(&ctx, req, &resp);
    EXPECT_EQ(resp.success(), st.ok());
    return st;
  }

  grpc::Status List(const ::brindlow::ListVectorsRequest& req, ::brindlow::ListVectorsResponse* resp) {
    grpc::ClientContext ctx;
    return stub().ListVectors(&ctx, req, resp);
  }

  grpc::Status Search(const ::brindlow::SearchRequest& req, ::brindlow::SearchResponse* resp) {
    grpc::ClientContext ctx;
    return stub().Search(&ctx, req, resp);
  }

  brindlow::testing::TempDir tmp_;
  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
  std::unique_ptr<GRPCTestServer> server_;
  std::unique_ptr<::brindlow::VectorService::Stub> stub_;
};

::brindlow::Vector WireVector(const std::string& id, std::vector<double> values, std::vector<float> f32 = {},
                              std::map<std::string, std::string> md = {}) {
  ::brindlow::Vector v;
  // Doubles go in values and floats in values_f32; either may be left empty, and the batch tests
  // choose their path by which one is filled.
  v.set_id(id);
  for (double x : values) v.add_values(x);
  for (float x : f32) v.add_values_f32(x);
  for (const auto& [k, x] : md) (*v.mutable_metadata())[k] = x;
  return v;
}

void ExpectStatus(const grpc::Status& st, grpc::StatusCode code, const std::string& message, const std::string& what) {
  EXPECT_EQ(st.error_code(), code) << what << ": " << st.error_message();
  EXPECT_EQ(st.error_message(), message) << what;
}

// limit 0 gives the default page of 100 even above a cap of 50; a cap of 0 falls back to 10000; a
// negative limit is refused.
TEST(GRPCListLimitTest, EffectiveLimit) {
  struct Case {
    int64_t limit, cap;
    bool ok;
    int64_t want;
  } cases[] = {
      {0, 50, true, 100},       // the default page, even above a smaller cap
      {20, 50, true, 20},       {20000, 10000, true, 10000}, {20000, 0, true, 10000},
      {-1, 50, false, 0},       {1, 1, true, 1},
  };
  for (const Case& c : cases) {
    int64_t got = 0;
    // got is only compared when the call reports success.
    EXPECT_EQ(ListVectorsGRPCLimitWithCap(c.limit, c.cap, &got), c.ok) << c.limit << " " << c.cap;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.limit << " " << c.cap;
    }
  }
}

TEST_F(GRPCVectorServiceTest, ListVectorsLimitsCursorAndPaging) {
  auto svc = std::make_shared<FakeService>();
  // Zero-padded IDs v000–v249, so their string order matches their numeric order; each vector has
  // one value, i.
  for (int i = 0; i < 250; i++) svc->store[fmt::format("v{:03}", i)] = index::Vector{fmt::format("v{:03}", i), {1.0 * i}, {}};
  front::ServerOptions o = testing::GRPCOptions(tmp_.path());
  // ListVectorsLimitForDim turns this dimension into a listing cap of 50, which the assert below
  // checks.
  o.shard.max_vector_dim = 7848;  // a listing cap of 50
  Start(svc, o);
  ASSERT_EQ(front::ListVectorsLimitForDim(o.shard.max_vector_dim), 50);
  struct Case {
    const char* name;
    int32_t limit;
    std::string cursor;
    size_t count;
    std::string first;
  } cases[] = {
      {"limit 0 is the default page", 0, "", 100, "v000"},
      {"below the cap", 20, "", 20, "v000"},
      {"above the cap", 20000, "", 50, "v000"},
      {"blank cursor starts at the first ID", 5, "   ", 5, "v000"},
      {"cursor after an ID", 5, front::EncodeListVectorsCursor("v009"), 5, "v010"},
  };
  // For each case the page size and first ID are checked, each vector carries its one value, and
  // next_cursor encodes the last ID returned.
  for (const Case& c : cases) {
    ::brindlow::ListVectorsRequest req;
    req.set_limit(c.limit);
    req.set_cursor(c.cursor);
    ::brindlow::ListVectorsResponse resp;
    ASSERT_TRUE(List(req, &resp).ok()) << c.name;
    ASSERT_EQ(static_cast<size_t>(resp.vectors_size()), c.count) << c.name;
    EXPECT_EQ(resp.vectors(0).id(), c.first) << c.name;
    EXPECT_EQ(resp.vectors(0).values_size(), 1) << c.name;
    EXPECT_EQ(resp.next_cursor(), front::EncodeListVectorsCursor(resp.vectors(c.count - 1).id())) << c.name;
  }
  // A negative limit and a cursor that does not decode are both INVALID_ARGUMENT, each with its
  // own message.
  const std::pair<int32_t, std::string> refused[] = {{-1, ""}, {5, "not base64!"}};
  const char* messages[] = {"limit must be a positive integer", "cursor must be a valid list cursor"};
  for (size_t i = 0; i < 2; i++) {
    ::brindlow::ListVectorsRequest req;
    req.set_limit(refused[i].first);
    req.set_cursor(refused[i].second);
    ::brindlow::ListVectorsResponse resp;
    ExpectStatus(List(req, &resp), grpc::StatusCode::INVALID_ARGUMENT, messages[i], messages[i]);
  }

  // Paging to the end with ids_only: every ID once, no values, no metadata,
  // and the last page names no next one.
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  // Pages of 40 over 250 IDs; an empty next_cursor ends the loop, and the page counter stops the
  // test instead of looping forever if one never arrives.
  do {
    ::brindlow::ListVectorsRequest req;
    req.set_limit(40);
    req.set_cursor(cursor);
    req.set_ids_only(true);
    ::brindlow::ListVectorsResponse resp;
    ASSERT_TRUE(List(req, &resp).ok());
    for (const auto& v : resp.vectors()) {
      seen.push_back(v.id());
      EXPECT_EQ(v.values_size(), 0);
      EXPECT_TRUE(v.metadata().empty());
    }
    cursor = resp.next_cursor();
    ASSERT_LT(++pages, 20);
  } while (!cursor.empty());
  ASSERT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen.back(), "v249");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// A service that can report a failed page read does; the failure is not an
// empty, final page.
TEST_F(GRPCVectorServiceTest, FailedCheckedListingIsAnError) {
  // With kCheckedPage the fake can report a failed page read; the first listing succeeds with its
  // one vector.
  auto svc = std::make_shared<FakeService>(core::ServiceCapabilities{ServiceCapability::kCheckedPage});
  svc->store["a"] = index::Vector{"a", {1}, {}};
  Start(svc);
  ::brindlow::ListVectorsResponse resp;
  ASSERT_TRUE(List({}, &resp).ok());
  EXPECT_EQ(resp.vectors_size(), 1);
  struct Case {
    Error err;
    grpc::StatusCode code;
  } cases[] = {
      {Wrap(Error::New(ErrorCode::kUnavailable, "shard unreachable"), "shard 2"), grpc::StatusCode::UNAVAILABLE},
      {Error::New(ErrorCode::kIOError, "read shard-0001: input/output error"), grpc::StatusCode::INTERNAL},
  };
  for (const Case& c : cases) {
    // The error is set on the shared fake, so the running server sees it without a restart.
    svc->list_error = c.err;
    // Cleared so the vector from the earlier listing cannot hide a failure that returns nothing.
    resp.Clear();
    ExpectStatus(List({}, &resp), c.code, c.err.message(), c.err.message());
    // On failure no partial page is returned alongside the error.
    EXPECT_EQ(resp.vectors_size(), 0);
  }
}

TEST_F(GRPCVectorServiceTest, AddVectorWithAndWithoutMetadataIngest) {
  // Without kMetadataIngest a metadata add is refused before anything is stored; the plain add
  // succeeds, a repeat is ALREADY_EXISTS, and a blank ID is INVALID_ARGUMENT. Only the one
  // successful add counts as ingested.
  auto bare = std::make_shared<FakeService>();
  Start(bare);
  ExpectStatus(Add("m", {1}, {{"k", "v"}}), grpc::StatusCode::UNIMPLEMENTED, "metadata ingestion is not supported",
               "metadata without metadata ingest");
  EXPECT_TRUE(bare->store.empty());
  ASSERT_TRUE(Add("a", {1, 2}).ok());
  EXPECT_EQ(bare->store.at("a").values, (std::vector<double>{1, 2}));
  ExpectStatus(Add("a", {1, 2}), grpc::StatusCode::ALREADY_EXISTS, "vector with this ID already exists", "duplicate");
  ExpectStatus(Add("", {1}), grpc::StatusCode::INVALID_ARGUMENT, "id is required", "blank ID");
  EXPECT_EQ(observer_->ingested, 1);

  // Start replaces the server, so this FullFakeService answers from here on and keeps the
  // metadata.
  auto full = std::make_shared<FullFakeService>();
  Start(full);
  ASSERT_TRUE(Add("m", {1}, {{"k", "v"}}).ok());
  EXPECT_EQ(full->store.at("m").metadata, (std::map<std::string, std::string>{{"k", "v"}}));
}

// The three paths of a batch, chosen by what the vectors carry and what the
// service offers.
TEST_F(GRPCVectorServiceTest, AddVectorsBatchPaths) {
  struct Case {
    const char* name;
    core::ServiceCapabilities caps;
    std::vector<::brindlow::Vector> vectors;
    grpc::StatusCode code;
    std::string message;
    std::vector<std::string> stored;  // in ID order
    int float32_batches;
    bool metadata_kept;
    int64_t observed;
  };
  const core::ServiceCapabilities f32{ServiceCapability::kFloat32Batch};
  const core::ServiceCapabilities md{ServiceCapability::kMetadataIngest};
  // A mix of float32 and double vectors goes down the plain path (zero float32 batches); one
  // vector with neither refuses the whole batch; on the metadata path vectors are added one at a
  // time, so the blank third ID stops there with a and b kept, d never tried, and 2 counted as
  // ingested.
  const Case cases[] = {
      {"float32 only, offered", f32, {WireVector("a", {}, {1, 2}), WireVector("b", {}, {3, 4})},
       grpc::StatusCode::OK, "", {"a", "b"}, 1, false, 2},
      // A service without float32 batches (a sharded one) stores the same
      // vectors through the plain path, their values widened.
      {"float32 only, not offered: the plain path widens them", {},
       {WireVector("a", {}, {1, 2}), WireVector("b", {}, {3, 4})}, grpc::StatusCode::OK, "", {"a", "b"}, 0, false,
       2},
      {"one vector with doubles takes the plain path", f32, {WireVector("a", {}, {1}), WireVector("b", {2}, {})},
       grpc::StatusCode::OK, "", {"a", "b"}, 0, false, 2},
      {"a vector with neither is refused", f32, {WireVector("a", {}, {}), WireVector("b", {}, {1})},
       grpc::StatusCode::INVALID_ARGUMENT, "values are required", {}, 0, false, 0},
      {"metadata one by one; the third fails, the first two stay", md,
       {WireVector("a", {1}, {}, {{"k", "1"}}), WireVector("b", {2}), WireVector("", {3}), WireVector("d", {4})},
       grpc::StatusCode::INVALID_ARGUMENT, "id is required", {"a", "b"}, 0, true, 2},
      {"metadata path widens values_f32", md, {WireVector("a", {1}, {}, {{"k", "1"}}), WireVector("b", {}, {2})},
       grpc::StatusCode::OK, "", {"a", "b"}, 0, true, 2},
      {"metadata without metadata ingest is dropped", {}, {WireVector("a", {1}, {}, {{"k", "1"}})},
       grpc::StatusCode::OK, "", {"a"}, 0, false, 1},
      {"empty batch reaches the plain path", f32, {}, grpc::StatusCode::OK, "", {}, 0, false, 0},
  };
  for (const Case& c : cases) {
    // A fresh fake per case with that case's capabilities, and the ingest count reset, so each
    // case's counts stand alone.
    auto svc = std::make_shared<FakeService>(c.caps);
    observer_->ingested = 0;
    Start(svc);
    ::brindlow::AddVectorsBatchRequest req;
    for (const auto& v : c.vectors) *req.add_vectors() = v;
    grpc::Status st = Batch(req);
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), c.message) << c.name;
    std::vector<std::string> stored;
    for (const auto& [id, v] : svc->store) {
      stored.push_back(id);
      // Only vector "a" is given metadata, so any metadata must appear only on "a", and only on
      // cases that keep it.
      EXPECT_EQ(!v.metadata.empty(), c.metadata_kept && id == "a") << c.name << " " << id;
    }
    EXPECT_EQ(stored, c.stored) << c.name;
    EXPECT_EQ(svc->float32_batches, c.float32_batches) << c.name;
    EXPECT_EQ(observer_->ingested, c.observed) << c.name;
    // A prefix test on the case name, picking the empty-batch case, whose single plain call must
    // see a batch of zero.
    if (std::string(c.name).rfind("empty", 0) == 0) {
      EXPECT_EQ(svc->batch_sizes, std::vector<size_t>{0});
    }
  }
}

// Metadata ingest slow enough that the client's deadline passes during the
// first vector.
class SlowMetadataService : public FakeService {
 public:
  // Only kMetadataIngest is offered, so the batch takes the one-by-one metadata path.
  SlowMetadataService() : FakeService({ServiceCapability::kMetadataIngest}) {}
  Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                              const std::map<std::string, std::string>& metadata) override {
    // Far past the call's deadline, with room for a loaded machine to start
    // the first add before that deadline.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return FakeService::AddVectorWithMetadata(id, values, metadata);
  }
};

// The deadline is 1 second and each add takes 3: the client gets DEADLINE_EXCEEDED while "a" is
// still being added; that add completes, and then the handler sees the call is cancelled and stops
// before "b".
TEST_F(GRPCVectorServiceTest, CancelledMetadataBatchStopsBetweenVectors) {
  auto svc = std::make_shared<SlowMetadataService>();
  Start(svc);
  ::brindlow::AddVectorsBatchRequest req;
  for (const char* id : {"a", "b", "c"}) *req.add_vectors() = WireVector(id, {1}, {}, {{"k", id}});
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  ::brindlow::AddVectorsBatchResponse resp;
  EXPECT_EQ(stub().AddVectorsBatch(&ctx, req, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(server_->Stop().ok());  // the handler has finished once the run has ended
  // Checked after Stop, so the handler can no longer be writing to the store.
  EXPECT_EQ(svc->store.size(), 1u);
  EXPECT_EQ(svc->store.count("a"), 1u);
}

// The stored vector has metadata, but GetVector answers with the double values only: no metadata
// and no values_f32.
TEST_F(GRPCVectorServiceTest, GetAndDelete) {
  auto svc = std::make_shared<FullFakeService>();
  svc->store["a"] = index::Vector{"a", {1, 2}, {{"k", "v"}}};
  Start(svc);
  {
    grpc::ClientContext ctx;
    ::brindlow::GetVectorRequest req;
    req.set_id("a");
    ::brindlow::GetVectorResponse resp;
    ASSERT_TRUE(stub().GetVector(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.vector().id(), "a");
    EXPECT_EQ(std::vector<double>(resp.vector().values().begin(), resp.vector().values().end()),
              (std::vector<double>{1, 2}));
    EXPECT_TRUE(resp.vector().metadata().empty());
    EXPECT_EQ(resp.vector().values_f32_size(), 0);
  }
  // Each lambda builds its own context, since a context serves one call.
  auto get = [&](const std::string& id) {
    grpc::ClientContext ctx;
    ::brindlow::GetVectorRequest req;
    req.set_id(id);
    ::brindlow::GetVectorResponse resp;
    return stub().GetVector(&ctx, req, &resp);
  };
  auto del = [&](const std::string& id) {
    grpc::ClientContext ctx;
    ::brindlow::DeleteVectorRequest req;
    req.set_id(id);
    ::brindlow::DeleteVectorResponse resp;
    grpc::Status st = stub().DeleteVector(&ctx, req, &resp);
    EXPECT_EQ(resp.success(), st.ok());
    return st;
  };
  ExpectStatus(get("missing"), grpc::StatusCode::NOT_FOUND, "vector not found", "get of an absent ID");
  ASSERT_TRUE(del("a").ok());
  EXPECT_EQ(svc->store.count("a"), 0u);
  // A second delete of the same ID is NOT_FOUND, not a silent success.
  ExpectStatus(del("a"), grpc::StatusCode::NOT_FOUND, "vector not found", "delete of an absent ID");
}

// A service whose structured search is refused by a shard.
class ShardRefusingService : public FakeService {
 public:
  // Offers kStructured, so filtered searches go through SearchStructured, which this fake always
  // refuses.
  ShardRefusingService() : FakeService({ServiceCapability::kStructured}) {}
  Result<std::vector<core::SearchResult>> SearchStructured(const std::vector<double>&, int64_t,
                                                           const core::StructuredFilter&,
                                                           const core::DistanceMetric&) override {
    // The wrap prefix and the refusal are joined with ": ", giving the message "shard 1: filtered
    // search is not supported by a shard" expected below.
    return Wrap(core::ErrFilteredUnsupported, "shard 1");
  }
};

TEST_F(GRPCVectorServiceTest, SearchRoutingAndRefusals) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeService> svc;
    std::string metric;
    std::vector<std::string> filter_ids;
    std::string text_query;
    std::map<std::string, std::string> metadata;
    int32_t k;
    grpc::StatusCode code;
    std::string message;
    int plain_calls, filtered_calls;
    std::string used_metric;
    std::vector<std::string> ids;  // the answer, nearest first
  };
  const core::ServiceCapabilities metric{ServiceCapability::kFilteredMetric};
  const core::ServiceCapabilities structured{ServiceCapability::kStructured};
  auto make = [](core::ServiceCapabilities caps) { return std::make_shared<FakeService>(caps); };
  // plain_calls and filtered_calls show which fake entry point ran: the structured case uses
  // neither, and "k 0" counts one plain call, so that refusal comes from the service rather than
  // the handler. A leading blank makes a metric unsupported, while capitals are accepted.
  // Duplicate filter IDs still give b once.
  const Case cases[] = {
      {"empty metric is plain l2", make({}), "", {}, "", {}, 2, grpc::StatusCode::OK, "", 1, 0, "", {"a", "b"}},
      {"capitals are lowered", make(metric), "COSINE", {}, "", {}, 1, grpc::StatusCode::OK, "", 0, 1, "cosine", {"b"}},
      {"a blank before the metric is refused", make(metric), " cosine", {}, "", {}, 1,
       grpc::StatusCode::INVALID_ARGUMENT, "unsupported search metric", 0, 0, "", {}},
      {"metric without metric search", make({}), "inner_product", {}, "", {}, 1, grpc::StatusCode::UNIMPLEMENTED,
       "metric search is not supported by this service", 0, 0, "", {}},
      {"filter without filtered search", make({}), "", {"a"}, "", {}, 1, grpc::StatusCode::UNIMPLEMENTED,
       "filtered search is not supported by this service", 0, 0, "", {}},
      {"IDs through the filter predicate", make(metric), "", {"b", "b"}, "", {}, 2, grpc::StatusCode::OK, "", 0, 1,
       "l2", {"b"}},
      {"metadata through the filter predicate", make(metric), "", {}, "", {{"tag", "x"}}, 2, grpc::StatusCode::OK, "",
       0, 1, "l2", {"a"}},
      {"text query alone is filtered, no ID restriction", make(metric), "", {}, "B", {}, 2, grpc::StatusCode::OK, "",
       0, 1, "l2", {"b"}},
      {"structured search gets the filter", make(structured), "cosine", {"a"}, "", {}, 2, grpc::StatusCode::OK, "", 0,
       0, "cosine", {"a"}},
      {"k 0 reaches the service", make({}), "", {}, "", {}, 0, grpc::StatusCode::INVALID_ARGUMENT,
       "k must be greater than 0", 1, 0, "", {}},
      {"a shard that cannot filter", std::make_shared<ShardRefusingService>(), "", {"a"}, "", {}, 1,
       grpc::StatusCode::UNIMPLEMENTED, "shard 1: filtered search is not supported by a shard", 0, 0, "", {}},
  };
  for (const Case& c : cases) {
    // a at (1, 0) is nearer to the query (1, 0.5) than b at (0, 4), so plain l2 with k 2 answers a
    // then b.
    c.svc->store["a"] = index::Vector{"a", {1, 0}, {{"tag", "x"}}};
    c.svc->store["b"] = index::Vector{"b", {0, 4}, {}};
    // The search count is reset per case, and only a successful search adds one.
    observer_->searches = 0;
    Start(c.svc);
    ::brindlow::SearchRequest req;
    req.add_values(1);
    req.add_values(0.5);
    req.set_top_k(c.k);
    req.set_metric(c.metric);
    for (const std::string& id : c.filter_ids) req.add_filter_ids(id);
    req.set_text_query(c.text_query);
    for (const auto& [k, v] : c.metadata) (*req.mutable_metadata())[k] = v;
    ::brindlow::SearchResponse resp;
    grpc::Status st = Search(req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), c.message) << c.name;
    EXPECT_EQ(c.svc->search_calls, c.plain_calls) << c.name;
    EXPECT_EQ(c.svc->filtered_calls, c.filtered_calls) << c.name;
    EXPECT_EQ(c.svc->last_metric, c.used_metric) << c.name;
    std::vector<std::string> ids;
    for (const auto& r : resp.results()) ids.push_back(r.id());
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(observer_->searches, st.ok() ? 1 : 0) << c.name;
    // Prefix test for the structured case: its filter IDs must reach the service as the structured
    // filter's ID set.
    if (std::string(c.name).rfind("structured", 0) == 0) {
      EXPECT_EQ(c.svc->last_structured.ids, (std::set<std::string, std::less<>>{"a"}));
    }
  }
}

// Points at 0 and 10: query 9 is nearest to b (distance 1), query 1 to a, and query 4 to a at
// distance 4. Answers come back in request order, each under its query's ID.
TEST_F(GRPCVectorServiceTest, SearchBatchAnswersInOrderOrOnlyTheError) {
  auto svc = std::make_shared<FakeService>();
  svc->store["a"] = index::Vector{"a", {0}, {}};
  svc->store["b"] = index::Vector{"b", {10}, {}};
  Start(svc);
  ::brindlow::SearchBatchRequest req;
  for (auto [id, x] : {std::pair<const char*, double>{"q1", 9}, {"q2", 1}, {"q3", 4}}) {
    auto* q = req.add_queries();
    q->set_id(id);
    q->add_values(x);
    q->set_top_k(1);
  }
  {
    grpc::ClientContext ctx;
    ::brindlow::SearchBatchResponse resp;
    ASSERT_TRUE(stub().SearchBatch(&ctx, req, &resp).ok());
    ASSERT_EQ(resp.results_size(), 3);
    const char* want[][2] = {{"q1", "b"}, {"q2", "a"}, {"q3", "a"}};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(resp.results(i).id(), want[i][0]);
      ASSERT_EQ(resp.results(i).results_size(), 1);
      EXPECT_EQ(resp.results(i).results(0).id(), want[i][1]);
    }
    EXPECT_DOUBLE_EQ(resp.results(2).results(0).distance(), 4);
  }
  EXPECT_EQ(observer_->searches, 3);
  // One failing query fails the whole batch: no partial results, and the search count stays at 3.
  req.mutable_queries(1)->set_top_k(0);
  grpc::ClientContext ctx;
  ::brindlow::SearchBatchResponse resp;
  ExpectStatus(stub().SearchBatch(&ctx, req, &resp), grpc::StatusCode::INVALID_ARGUMENT, "k must be greater than 0",
               "a failing query");
  EXPECT_EQ(resp.results_size(), 0);
  EXPECT_EQ(observer_->searches, 3);
}

TEST_F(GRPCVectorServiceTest, HealthDoesNotAskTheService) {
  auto svc = std::make_shared<FakeService>();
  // The store reports an error, yet Health answers "ok", which shows the handler does not ask the
  // service.
  svc->store_health = Error::New(ErrorCode::kIOError, "disk gone");
  Start(svc);
  grpc::ClientContext ctx;
  ::brindlow::HealthResponse resp;
  ASSERT_TRUE(stub().Health(&ctx, {}, &resp).ok());
  EXPECT_EQ(resp.status(), "ok");
}

// The node's own service, on one shard and sharded: its input errors are
// InvalidArgument, a float32 batch stores single-precision values on both
// (a sharded service takes it through the plain path), and an empty batch
// is refused.
TEST_F(GRPCVectorServiceTest, RealServiceAnswers) {
  for (int shards : {1, 2}) {
    SCOPED_TRACE(fmt::format("{} shard(s)", shards));
    // Each shard count gets its own directory, so the two-shard node does not open the one-shard
    // node's data.
    front::ServerOptions o = testing::GRPCOptions(tmp_.path() + fmt::format("/shards-{}", shards));
    o.shard.search_mode = "ann";
    o.shard_count = shards;
    observer_->ingested = 0;
    Start(nullptr, o);
    ::brindlow::AddVectorsBatchRequest batch;
    // 40 vectors sent only as float32 (i, 2, 0.5); every value is exact in float, so v3 reads back
    // as the doubles {3, 2, 0.5}.
    for (int i = 0; i < 40; i++) *batch.add_vectors() = WireVector(fmt::format("v{}", i), {}, {1.0f * i, 2.0f, 0.5f});
    ASSERT_TRUE(Batch(batch).ok());
    EXPECT_EQ(observer_->ingested, 40);
    {
      grpc::ClientContext ctx;
      ::brindlow::GetVectorRequest req;
      req.set_id("v3");
      ::brindlow::GetVectorResponse resp;
      ASSERT_TRUE(stub().GetVector(&ctx, req, &resp).ok());
      EXPECT_EQ(std::vector<double>(resp.vector().values().begin(), resp.vector().values().end()),
                (std::vector<double>{3, 2, 0.5}));
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ExpectStatus(Add("n", {nan, 1, 1}), grpc::StatusCode::INVALID_ARGUMENT, "values must be finite", "NaN");
    // The index's own length check is bad input too, not a server fault.
    ExpectStatus(Add("short", {1, 2}), grpc::StatusCode::INVALID_ARGUMENT, "query dimension mismatch", "short vector");
    // On the real service an empty batch is refused, while the fake passes it on to the plain
    // path.
    ExpectStatus(Batch({}), grpc::StatusCode::INVALID_ARGUMENT, "values are required", "empty batch");
    // v1 already exists from the batch above.
    ExpectStatus(Add("v1", {1, 2, 3}), grpc::StatusCode::ALREADY_EXISTS, "vector with this ID already exists",
                 "duplicate");
    ::brindlow::SearchRequest q;
    for (double x : {1.0, 2.0, 0.5}) q.add_values(x);
    q.set_top_k(3);
    ::brindlow::SearchResponse resp;
    // The query (1, 2, 0.5) equals v1 exactly, so v1 ranks first.
    ASSERT_TRUE(Search(q, &resp).ok());
    ASSERT_EQ(resp.results_size(), 3);
    EXPECT_EQ(resp.results(0).id(), "v1");
    // Destroys this node before the next loop iteration; otherwise Start would build the next
    // server before the old one was released.
    server_.reset();
  }
}

}  // namespace
}  // namespace brindlow::api
