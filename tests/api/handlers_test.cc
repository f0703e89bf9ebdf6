// The HTTP API in process: routes, error forms, decoding and every vector
// handler, against in-memory fake services.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "api/fake_service.h"
#include "api/internal/answers.h"
#include "api/open_server.h"
#include "api/server.h"
#include "base/json_writer.h"
#include "common/fault_file_system.h"
#include "common/http_recorder.h"
#include "common/temp_dir.h"
#include "core/service/shard.h"
#include "core/storage/segment_vector_store.h"
#include "front/list_pages.h"

namespace brindlow::api {
namespace {

using core::ServiceCapability;
using testing::FakeService;
using testing::FullFakeService;
using testing::NewRequest;
using testing::ResponseRecorder;

// Counts what the server reports to its usage observer. The fixture shares one instance across
// every server a test builds, so tests that loop over cases reset `ingested` between them.
class CountingObserver : public front::UsageObserver {
 public:
  // Adds each reported count, so after a stream the total is the number of vectors stored, e.g.
  // 256 + 256 + 88 = 600.
  void ObserveIngestedVectors(int64_t n) override { ingested += n; }
  void ObserveSearchRequests(int64_t n) override { searches += n; }
  int64_t ingested = 0, searches = 0;
};

// Each test gets a fresh temporary directory holding every server's snapshot, WAL and vector
// files. Requests are served in process through the root handler, not over a socket.
class HandlersTest : public ::testing::Test {
 protected:
  // Points the shard's snapshot, WAL and vector files under the test's temporary directory and
  // wires in the shared counting observer. Tests copy and adjust the result (body limit, dimension
  // limit, trusted proxies, audit path) before building.
  front::ServerOptions Options() {
    front::ServerOptions o;
    o.shard.snapshot_path = (dir_ / "data" / "snapshot.json").string();
    o.shard.wal_path = (dir_ / "data" / "wal.log").string();
    o.shard.vector_path = (dir_ / "vectors").string();
    o.usage_observer = observer_;
    return o;
  }

  // Wraps any service, real or FakeService, in a server built from the given options through the
  // test helper.
  std::unique_ptr<Server> Build(std::shared_ptr<core::VectorService> svc, front::ServerOptions o) {
    return testing::ServerOver(svc, std::move(o));
  }
  // The same, with the fixture's default options.
  std::unique_ptr<Server> Build(std::shared_ptr<core::VectorService> svc) { return Build(std::move(svc), Options()); }

  // The real service over the segment store; fs (when given) under its files.
  core::ServiceOptions SegmentServiceOptions(brindlow::testing::FaultFileSystem* fs) {
    // The limits are small: at most 8 values a vector and a k of 10. The paths match those
    // Options() gives the shard, so the shard filled in ListingAnswersAStoreThatCannotRead and the
    // one reopened over the fault file system use the same files.
    core::ServiceOptions so;
    so.max_vector_dim = 8;
    so.max_k = 10;
    so.vector_store = config::StoreKind::kSegment;
    so.vector_path = (dir_ / "vectors").string();
    so.snapshot_path = (dir_ / "data" / "snapshot.json").string();
    so.wal_path = (dir_ / "data" / "wal.log").string();
    // fs may be null, as where the shard is first filled before any fault is wanted.
    so.file_system = fs;
    return so;
  }
  // Opens the real shard with a segment store built over fs, so a test can later make its reads or
  // writes fail by injecting faults into fs. On failure it records the test failure and returns
  // nullptr, which callers check with ASSERT_NE.
  std::unique_ptr<Server> OverSegmentStore(brindlow::testing::FaultFileSystem& fs) {
    const core::ServiceOptions so = SegmentServiceOptions(&fs);
    // The store is built here, over fs, and handed to the shard through its dependencies rather
    // than opened by the shard itself.
    auto store = core::NewSegmentVectorStore(so.vector_path, {.file_system = &fs});
    EXPECT_TRUE(store.ok()) << store.error().message();
    if (!store.ok()) return nullptr;
    core::ServiceDeps deps;
    deps.vector_store = *store;
    auto opened = core::OpenShardWithDeps(so, deps);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return nullptr;
    return Build(std::shared_ptr<core::VectorService>(std::move(*opened)));
  }

  // Serves one request synchronously through the server's root handler, so routing, redirects and
  // error forms run as for a network request. The recorder it returns holds the status, the
  // headers sent and the body.
  ResponseRecorder Do(Server& s, const std::string& method, const std::string& target, const std::string& body = "") {
    ResponseRecorder w;
    Request r = NewRequest(method, target, body);
    s.RootHandler()->Serve(w, r);
    return w;
  }

  // tmp_ is declared before dir_, so it is constructed first and dir_ can read its path.
  brindlow::testing::TempDir tmp_;
  const std::filesystem::path dir_{tmp_.path()};
  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
};

// Builds the JSON error envelope the /v1 routes answer with, newline included. Code and message
// are pasted in without escaping, so only strings with no quotes or backslashes fit.
std::string Envelope(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}\n";
}

// Each route answers its own errors in two forms: under /v1 a JSON envelope, elsewhere plain text
// ending in a newline. The table also shows three other rules. An unknown /v1 path gets the plain
// 404 text, not an envelope. An empty vector ID after the slash is a 404. HEAD is not taken as GET
// for /health.
TEST_F(HandlersTest, RoutesMethodsAndErrorForms) {
  auto svc = std::make_shared<FullFakeService>();
  auto s = Build(svc);
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"PUT", "/v1/vectors", 405, Envelope("method_not_allowed", "method not allowed")},
      {"PUT", "/vectors", 405, "method not allowed\n"},
      {"HEAD", "/health", 405, "method not allowed\n"},
      {"GET", "/v1/nothing", 404, "404 page not found\n"},
      {"GET", "/vectors/search", 405, "method not allowed\n"},
      {"GET", "/v1/vectors/search/batch", 405, Envelope("method_not_allowed", "method not allowed")},
      {"GET", "/vectors/", 404, "vector not found\n"},
      {"DELETE", "/v1/vectors/", 404, Envelope("not_found", "vector not found")},
      {"PATCH", "/vectors/x", 405, "method not allowed\n"},
      {"GET", "/vectors/missing", 404, "vector not found\n"},
      {"GET", "/health", 200, "ok"},
      {"GET", "/v1/livez", 200, "ok"},
      {"GET", "/readyz", 200, "ready"},
      {"POST", "/admin/checkpoint", 204, ""},
      {"GET", "/admin/checkpoint", 405, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = Do(*s, c.method, c.target);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    // A body starting with a brace is the envelope form and must carry the JSON content type;
    // plain-text errors carry the text type and nosniff. Successful plain bodies such as "ok" are
    // not checked for headers.
    if (c.body.rfind("{", 0) == 0) {
      EXPECT_EQ(w.sent.Get("Content-Type"), "application/json") << c.target;
    } else if (c.status >= 400) {
      EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff") << c.target;
    }
  }
  // A path that is not canonical is redirected before any handler runs.
  ResponseRecorder w = Do(*s, "GET", "/v1//vectors/a");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.sent.Get("Location"), "/v1/vectors/a");
}

// WriteError takes the form from the request path and the code from its arguments. A blank code
// falls back to one derived from the status (409 gives already_exists), and a status with no known
// code gives internal. /v1 and /v1/vectors get the envelope but "/v1x" does not, so the prefix
// must end at a path segment.
TEST(AnswersTest, ErrorForms) {
  struct Case {
    int status;
    std::string code, path, body;
  } cases[] = {
      {409, "  ", "/v1/vectors", Envelope("already_exists", "m")},
      {418, "", "/v1/vectors", Envelope("internal", "m")},
      {400, "custom", "/v1", Envelope("custom", "m")},
      {400, "custom", "/v1x", "m\n"},
  };
  for (const Case& c : cases) {
    ResponseRecorder w;
    Request r = NewRequest("GET", c.path);
    WriteError(w, &r, c.status, c.code, "m");
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.body, c.body) << c.path;
  }
  // A null request has no path to place under /v1, so the plain form is written.
  ResponseRecorder w;
  WriteError(w, nullptr, 400, "x", "plain");
  EXPECT_EQ(w.body, "plain\n");
}

// The expected texts are unpadded base64url: '-' and '_' replace the standard alphabet's last two
// characters, and an empty ID encodes to an empty cursor. Every ID must decode back to itself,
// including one with a slash, non-ASCII text, and NUL or 0xff bytes.
TEST(AnswersTest, ListCursorCodec) {
  EXPECT_EQ(front::EncodeListVectorsCursor("a"), "YQ");
  EXPECT_EQ(front::EncodeListVectorsCursor(""), "");
  EXPECT_EQ(front::EncodeListVectorsCursor("\xfb\xff"), "-_8");
  for (const std::string& id : std::vector<std::string>{"a", "ab", "abc", "vec/1 ü", std::string("\0\xff", 2)}) {
    Result<std::string> back = front::DecodeListVectorsCursor(front::EncodeListVectorsCursor(id));
    ASSERT_TRUE(back.ok()) << id;
    EXPECT_EQ(*back, id);
  }
  // Full padding is accepted on decode, though the encoder never writes it. A single '=' where two
  // are needed, a lone character, '+' and '/', data after padding and excess padding are all
  // refused.
  Result<std::string> padded = front::DecodeListVectorsCursor("YQ==");
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(*padded, "a");
  for (const char* bad : {"YQ=", "Y", "a+b/", "YQ=a", "YQ==="}) {
    EXPECT_FALSE(front::DecodeListVectorsCursor(bad).ok()) << bad;
  }
}

// ScanJsonValue skips whitespace from the given offset, stores where the value starts in *start,
// and returns the offset just past its end. In the first case the value begins at 2 and its
// closing brace is at 25, so 26 comes back. The brace and quote inside the string, and the escaped
// quote, do not end it.
TEST(AnswersTest, ScanJsonValueFindsOneValue) {
  size_t start = 0;
  EXPECT_EQ(ScanJsonValue(R"(  {"a":"}{\"", "b":[1,{}]} x)", 0, &start), 26u);
  EXPECT_EQ(start, 2u);
  // An unclosed object has no end, so npos comes back. Whitespace alone also gives npos, with
  // start moved to the end of the text (4).
  EXPECT_EQ(ScanJsonValue(R"({"a":1)", 0, &start), std::string_view::npos);
  EXPECT_EQ(ScanJsonValue("  \n ", 0, &start), std::string_view::npos);
  EXPECT_EQ(start, 4u);
  // A bare number ends at the first space: "123" spans 0..2, so 3.
  EXPECT_EQ(ScanJsonValue("123 ", 0, &start), 3u);
  // Starting at offset 10 scans only the second of two adjacent objects, which runs from 10 to 19,
  // giving 20.
  EXPECT_EQ(ScanJsonValue(R"({"id":"a"}{"id":"b"})", 10, &start), 20u);
}

// A NaN distance cannot be written as JSON, so the search answers 500 carrying the encoder's
// message, enveloped under /v1 and plain elsewhere, rather than a 200 with a broken body.
TEST_F(HandlersTest, WriteJSONRefusesUnencodableAnswers) {
  auto svc = std::make_shared<FullFakeService>();
  auto s = Build(svc);
  ASSERT_EQ(Do(*s, "POST", "/vectors", R"({"id":"a","values":[1,2]})").code, 201);
  // Setting distance_offset to NaN makes the search results carry NaN distances, as the message
  // below shows.
  svc->distance_offset = std::nan("");
  ResponseRecorder w = Do(*s, "POST", "/v1/vectors/search", R"({"values":[1,2],"k":1})");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, Envelope("internal", "json: unsupported value: NaN"));
  w = Do(*s, "POST", "/vectors/search", R"({"values":[1,2],"k":1})");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "json: unsupported value: NaN\n");
}

// With a 64-byte body limit, malformed and mistyped bodies all answer one envelope, while accepted
// input is read leniently. Member names match regardless of case, unknown members are ignored, and
// text after the first JSON value is ignored. A blank ID counts as missing.
TEST_F(HandlersTest, DecodingIsLenientButTyped) {
  auto svc = std::make_shared<FullFakeService>();
  front::ServerOptions o = Options();
  o.max_body_bytes = 64;
  auto s = Build(svc, o);
  // Bad syntax, an empty body, a non-object, a mistyped member, an oversize body and an invalid
  // token inside an unread member all answer this same envelope.
  const std::string invalid = Envelope("invalid_json", "invalid JSON payload");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{", 400, invalid},
      {"", 400, invalid},
      {"[1]", 400, invalid},
      {R"({"id":"a","values":"x"})", 400, invalid},
      {R"({"id":"big","values":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]})", 400, invalid},  // > 64 bytes
      {R"({"id":"n1","values":[1],"x": nope})", 400, invalid},
      {R"({"id": nope, "values":[1]})", 400, invalid},
      {R"({"ID":"upper","Values":[1],"extra":{"x":[1]}})", 201, ""},
      {R"({"id":"first","values":[1]} trailing garbage)", 201, ""},
      {R"({"values":[1,2]})", 400, Envelope("invalid_argument", "id is required")},
      {R"({"id":"  ","values":[1,2]})", 400, Envelope("invalid_argument", "id is required")},
      {R"({"id":"first","values":[1]})", 409,
       Envelope("already_exists", "vector with this ID already exists")},
  };
  // Cases run in order against one server. "first" is stored by the trailing-garbage case, so the
  // last case, which sends "first" again, meets a conflict.
  for (const Case& c : cases) {
    ResponseRecorder w = Do(*s, "POST", "/v1/vectors", c.body);
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(w.body, c.answer) << c.body;
  }
  // "ID" and "Values" in capitals filled the id and the values, so the vector exists under
  // "upper".
  EXPECT_EQ(svc->store.count("upper"), 1u);
  // Integer members refuse fractions.
  ResponseRecorder w = Do(*s, "POST", "/v1/vectors/search", R"({"values":[1],"k":1.5})");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, invalid);
  // Only two stores succeeded, "upper" and "first"; refused and conflicting requests add nothing
  // to the count.
  EXPECT_EQ(observer_->ingested, 2);
}

// A body of 66,000 nested arrays in a member nobody reads is about 130 KB:
// under the body limit, and once enough to overflow the reader's stack.
// Every JSON route refuses it as malformed.
TEST_F(HandlersTest, DeepNestingIsMalformedOnEveryRoute) {
  auto svc = std::make_shared<FullFakeService>();
  auto s = Build(svc);
  // 66,000 opening and 66,000 closing brackets make 132,000 bytes of nesting.
  const std::string deep = std::string(66000, '[') + std::string(66000, ']');
  const std::string invalid = Envelope("invalid_json", "invalid JSON payload");
  struct Case {
    std::string target, body, answer;
  } cases[] = {
      {"/v1/vectors", R"({"id":"a","values":[1],"x":)" + deep + "}", invalid},
      {"/v1/vectors", R"({"id":"a","values":[1],"metadata":{"k":"v"},"x":)" + deep + "}", invalid},
      {"/v1/vectors/batch", R"({"x":)" + deep + R"(,"vectors":[{"id":"a","values":[1]}]})", invalid},
      {"/v1/vectors/batch", R"({"vectors":[{"id":"a","values":[1],"x":)" + deep + "}]}", invalid},
      {"/v1/vectors/search", R"({"values":[1],"k":1,"x":)" + deep + "}", invalid},
      {"/v1/vectors/search/batch", R"({"queries":[{"values":[1],"k":1,"x":)" + deep + "}]}", invalid},
      {"/v1/vectors/stream", R"({"id":"a","values":[1],"x":)" + deep + "}\n",
       Envelope("invalid_argument", "invalid NDJSON vector")},
  };
  // Every route answers 400: the JSON routes with invalid_json, the stream with its own
  // invalid_argument envelope. No vector is kept, even where the deep member sits after a valid
  // vector in the same body.
  for (const Case& c : cases) {
    ResponseRecorder w = Do(*s, "POST", c.target, c.body);
    EXPECT_EQ(w.code, 400) << c.target;
    EXPECT_EQ(w.body, c.answer) << c.target;
  }
  EXPECT_TRUE(svc->store.empty());
}

// A "namespace" member is stored as metadata under __brindlow_namespace, and the same member in a
// search keeps only vectors carrying it. The text query " K " still finds b despite its spaces and
// capital. The ID filter's results come back b then c, not in the order the IDs were listed.
TEST_F(HandlersTest, NamespaceFoldsIntoMetadataAndFiltersSearch) {
  auto svc = std::make_shared<FullFakeService>();
  auto s = Build(svc);
  ASSERT_EQ(Do(*s, "POST", "/vectors", R"({"id":"a","values":[1,0],"namespace":"a"})").code, 201);
  ASSERT_EQ(Do(*s, "POST", "/vectors", R"({"id":"b","values":[1,0],"metadata":{"k":"v"}})").code, 201);
  ASSERT_EQ(Do(*s, "POST", "/vectors", R"({"id":"c","values":[1,0]})").code, 201);
  // A vector with neither namespace nor metadata keeps an empty map, not an empty namespace entry.
  EXPECT_EQ(svc->store["a"].metadata, (std::map<std::string, std::string>{{"__brindlow_namespace", "a"}}));
  EXPECT_TRUE(svc->store["c"].metadata.empty());

  ResponseRecorder w = Do(*s, "POST", "/vectors/search", R"({"values":[1,0],"k":5,"namespace":"a"})");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "[{\"id\":\"a\",\"distance\":0}]\n");
  w = Do(*s, "POST", "/vectors/search", R"({"values":[1,0],"k":5,"metadata":{"k":"v"}})");
  EXPECT_EQ(w.body, "[{\"id\":\"b\",\"distance\":0}]\n");
  w = Do(*s, "POST", "/vectors/search", R"({"values":[1,0],"k":5,"text_query":" K "})");
  EXPECT_EQ(w.body, "[{\"id\":\"b\",\"distance\":0}]\n");
  w = Do(*s, "POST", "/vectors/search", R"({"values":[1,0],"k":5,"filter_ids":["c","b"]})");
  EXPECT_EQ(w.body, "[{\"id\":\"b\",\"distance\":0},{\"id\":\"c\",\"distance\":0}]\n");
  // Each of the four single searches is counted once.
  EXPECT_EQ(observer_->searches, 4);
}

// The metric name is matched without regard to case ("COSINE" reaches the service as "cosine") but
// is not trimmed, so " cosine" is refused. Against a service without the metric or filter
// capability, asking for either is 501 rather than a plain search.
TEST_F(HandlersTest, SearchMetricsAndCapabilities) {
  auto full = std::make_shared<FullFakeService>();
  auto s = Build(full);
  // Stores a=[1,0] and b=[0,3] in one batch.
  ASSERT_EQ(Do(*s, "POST", "/vectors/batch", R"({"vectors":[{"id":"a","values":[1,0]},{"id":"b","values":[0,3]}]})")
                .code,
            201);
  ResponseRecorder w = Do(*s, "POST", "/vectors/search", R"({"values":[0,1],"k":1,"metric":"COSINE"})");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(full->last_metric, "cosine");
  // -3 is the cosine answer FullFakeService gives for b against [0,1]. The check is that the
  // chosen metric reaches the service.
  EXPECT_EQ(w.body, "[{\"id\":\"b\",\"distance\":-3}]\n");

  for (const char* path : {"/vectors/search", "/v1/vectors/search"}) {
    w = Do(*s, "POST", path, R"({"values":[0,1],"k":1,"metric":" cosine"})");
    EXPECT_EQ(w.code, 400);
    EXPECT_EQ(w.body, "unsupported search metric\n");
  }
  // An empty filter list is no filter: the plain search runs.
  int before = full->search_calls;
  w = Do(*s, "POST", "/vectors/search", R"({"values":[0,1],"k":2,"filter_ids":[]})");
  EXPECT_EQ(w.body, "[{\"id\":\"a\",\"distance\":1.4142135623730951},{\"id\":\"b\",\"distance\":2}]\n");
  EXPECT_EQ(full->search_calls, before + 1);
  // An omitted k is refused, not given a default.
  w = Do(*s, "POST", "/v1/vectors/search", R"({"values":[0,1]})");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, Envelope("invalid_argument", "k must be greater than 0"));

  auto bare = std::make_shared<FakeService>();
  auto b = Build(bare);
  w = Do(*b, "POST", "/v1/vectors/search", R"({"values":[0,1],"k":1,"metric":"inner_product"})");
  EXPECT_EQ(w.code, 501);
  EXPECT_EQ(w.body, "metric search is not supported\n");
  w = Do(*b, "POST", "/v1/vectors/search", R"({"values":[0,1],"k":1,"filter_ids":["a"]})");
  EXPECT_EQ(w.code, 501);
  EXPECT_EQ(w.body, "filtered search is not supported\n");
}

// A stored ID conflicts with 409 through the batch route, with or without a namespace. On a
// service that cannot store metadata, the single route refuses metadata with 500, while the batch
// route stores the vector without it.
TEST_F(HandlersTest, BatchAddDuplicatesAndMetadataPaths) {
  auto full = std::make_shared<FullFakeService>();
  auto s = Build(full);
  ASSERT_EQ(Do(*s, "POST", "/vectors", R"({"id":"a","values":[1]})").code, 201);
  ResponseRecorder w = Do(*s, "POST", "/v1/vectors/batch", R"({"vectors":[{"id":"a","values":[1]}]})");
  EXPECT_EQ(w.code, 409);
  EXPECT_EQ(w.body, Envelope("already_exists", "vector with this ID already exists"));
  w = Do(*s, "POST", "/v1/vectors/batch", R"({"vectors":[{"id":"a","values":[1],"namespace":"n"}]})");
  EXPECT_EQ(w.code, 409);
  EXPECT_EQ(w.body, Envelope("already_exists", "vector with this ID already exists"));

  auto bare = std::make_shared<FakeService>();
  auto b = Build(bare);
  w = Do(*b, "POST", "/v1/vectors", R"({"id":"m","values":[1],"metadata":{"k":"v"}})");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, Envelope("internal", "metadata ingestion is not supported"));
  // The batch route drops metadata on a service that cannot store it.
  w = Do(*b, "POST", "/v1/vectors/batch", R"({"vectors":[{"id":"m","values":[1],"metadata":{"k":"v"}}]})");
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(bare->store.count("m"), 1u);
}

// Each optional path runs exactly when the service names its capability,
// and answers as before when it does not.
TEST_F(HandlersTest, CapabilitiesChooseTheOperation) {
  // Single metadata ingest only: the batch and the stream store one by one.
  auto single = std::make_shared<FakeService>(core::ServiceCapabilities{ServiceCapability::kMetadataIngest});
  auto s = Build(single);
  ResponseRecorder w = Do(*s, "POST", "/v1/vectors/batch",
                          R"({"vectors":[{"id":"a","values":[1],"namespace":"n"},{"id":"b","values":[2]}]})");
  EXPECT_EQ(w.code, 201);
  w = Do(*s, "POST", "/v1/vectors/stream", "{\"id\":\"c\",\"values\":[3],\"metadata\":{\"k\":\"v\"}}\n");
  EXPECT_EQ(w.body, "{\"committed\":1}\n");
  // Three writes of one vector each: the two batch items, then the one stream item.
  EXPECT_EQ(single->batch_sizes, (std::vector<size_t>{1, 1, 1}));
  // The batch item's namespace and the stream item's plain metadata each reach their own vector.
  EXPECT_EQ(single->store["a"].metadata, (std::map<std::string, std::string>{{"__brindlow_namespace", "n"}}));
  EXPECT_EQ(single->store["c"].metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  // A duplicate through single metadata ingest is a conflict on every route.
  for (const char* route : {"/v1/vectors", "/v1/vectors/batch"}) {
    // Each body repeats ID a with a namespace, so the metadata path is taken, and both routes
    // answer the same conflict envelope.
    w = Do(*s, "POST", route,
           std::string(route) == "/v1/vectors" ? R"({"id":"a","values":[1],"namespace":"n"})"
                                               : R"({"vectors":[{"id":"a","values":[1],"namespace":"n"}]})");
    EXPECT_EQ(w.code, 409) << route;
    EXPECT_EQ(w.body, Envelope("already_exists", "vector with this ID already exists")) << route;
  }

  // Structured search, when offered, gets the whole filter and the metric.
  auto structured = std::make_shared<FakeService>(
      core::ServiceCapabilities{ServiceCapability::kStructured, ServiceCapability::kFilteredMetric});
  // With kStructured and kFilteredMetric offered, one structured call carries the IDs, the text
  // query, the folded namespace and the metric.
  auto t = Build(structured);
  ASSERT_EQ(Do(*t, "POST", "/vectors/batch", R"({"vectors":[{"id":"a","values":[1,0]},{"id":"b","values":[0,1]}]})")
                .code,
            201);
  w = Do(*t, "POST", "/vectors/search",
         R"({"values":[1,1],"k":5,"filter_ids":["b"],"text_query":"q","namespace":"n","metric":"Cosine"})");
  EXPECT_EQ(w.code, 200);
  // Only b passes the ID filter; -1 is the cosine answer for [0,1] against [1,1].
  EXPECT_EQ(w.body, "[{\"id\":\"b\",\"distance\":-1}]\n");
  EXPECT_EQ(structured->last_structured.ids, (std::set<std::string, std::less<>>{"b"}));
  EXPECT_EQ(structured->last_structured.text_query, "q");
  EXPECT_EQ(structured->last_structured.metadata, (std::map<std::string, std::string>{{"__brindlow_namespace", "n"}}));
  EXPECT_EQ(structured->last_metric, "cosine");
  // filtered_calls stays 0: the structured call took the place of the filtered one rather than
  // running beside it.
  EXPECT_EQ(structured->filtered_calls, 0);

  // Nothing offered: metadata through the stream is refused as a failed write.
  auto bare = std::make_shared<FakeService>();
  auto b = Build(bare);
  // The stream answers the metadata refusal with the same 500 envelope the single route uses. The
  // unversioned single route gives it as plain text, and nothing is stored either way.
  w = Do(*b, "POST", "/v1/vectors/stream", "{\"id\":\"m\",\"values\":[1],\"namespace\":\"n\"}\n");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, Envelope("internal", "metadata ingestion is not supported"));
  w = Do(*b, "POST", "/vectors", R"({"id":"m","values":[1],"namespace":"n"})");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "metadata ingestion is not supported\n");
  EXPECT_TRUE(bare->store.empty());
}

// A vector whose length differs from the index's is bad input with every
// approximate backend, and nothing of it is kept.
TEST_F(HandlersTest, WrongLengthVectorIsBadInputWithEveryBackend) {
  // The default approximate backend and "ivf" word the mismatch differently. Both answer 400
  // invalid_argument, not 500.
  struct Case {
    std::string backend, message;
  } cases[] = {{"", "query dimension mismatch"}, {"ivf", "vector dimension mismatch"}};
  for (const Case& c : cases) {
    // Each backend gets its own temporary directory and a real server, with search_mode "ann".
    brindlow::testing::TempDir tmp;
    front::ServerOptions o;
    o.shard.snapshot_path = tmp.File("snapshot.json");
    o.shard.wal_path = tmp.File("wal.log");
    o.shard.search_mode = "ann";
    o.ann_backend = c.backend;
    o.ivf_centroids = 4;
    o.ivf_nprobe = 4;
    auto s = testing::MustOpen(NewServerWithOptions(o));
    ASSERT_TRUE(s) << c.backend;
    // Forty vectors v0..v39 of three values each, [i, i % 7, 1], so the stored vectors all have
    // length 3.
    std::string batch = "{\"vectors\":[";
    for (int i = 0; i < 40; ++i) {
      if (i > 0) batch += ',';
      batch += fmt::format(R"({{"id":"v{}","values":[{},{},1]}})", i, i, i % 7);
    }
    batch += "]}";
    ASSERT_EQ(Do(*s, "POST", "/v1/vectors/batch", batch).code, 201) << c.backend;
    const std::pair<std::string, std::string> requests[] = {
        {"/v1/vectors", R"({"id":"short","values":[1,2]})"},
        {"/v1/vectors/batch", R"({"vectors":[{"id":"short","values":[1,2]}]})"},
    };
    // A two-value vector against the three-value vectors is refused through both the single and
    // the batch route.
    for (const auto& [route, body] : requests) {
      ResponseRecorder w = Do(*s, "POST", route, body);
      EXPECT_EQ(w.code, 400) << c.backend << " " << route;
      EXPECT_EQ(w.body, Envelope("invalid_argument", c.message)) << c.backend << " " << route;
    }
    // The refused vector was not kept: reading it back is 404.
    EXPECT_EQ(Do(*s, "GET", "/v1/vectors/short").code, 404) << c.backend;
    // Close is checked explicitly. It runs while tmp still exists, since tmp was declared first in
    // the loop body.
    EXPECT_TRUE(s->Close().ok());
  }
}

// Builds n NDJSON lines with IDs v1000 upward and values [i,1]. The line at bad_at is replaced by
// an unparseable one, so line i always carries v(1000+i); e.g. StreamLines(3) gives v1000..v1002.
std::string StreamLines(int n, int bad_at = -1) {
  std::string body;
  for (int i = 0; i < n; i++) {
    if (i == bad_at) {
      body += "{\"id\": broken\n";
      continue;
    }
    body += "{\"id\":\"v" + std::to_string(1000 + i) + "\",\"values\":[" + std::to_string(i) + ",1]}\n";
  }
  return body;
}

TEST_F(HandlersTest, StreamCommitsInBatches) {
  auto svc = std::make_shared<FakeService>();
  auto s = Build(svc);
  ResponseRecorder w = Do(*s, "POST", "/vectors/stream", StreamLines(600));
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.body, "{\"committed\":600}\n");
  EXPECT_EQ(svc->batch_sizes, (std::vector<size_t>{256, 256, 88}));
  EXPECT_EQ(observer_->ingested, 600);

  auto svc2 = std::make_shared<FakeService>();
  auto s2 = Build(svc2);
  w = Do(*s2, "POST", "/v1/vectors/stream", StreamLines(600, 299));
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, Envelope("invalid_argument", "invalid NDJSON vector"));
  EXPECT_EQ(svc2->store.size(), 256u);

  // An empty body is a stream of zero vectors: 201 with committed 0.
  w = Do(*s2, "POST", "/vectors/stream", "");
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.body, "{\"committed\":0}\n");

  // Values may span lines and need no separator; a missing ID is refused.
  w = Do(*s2, "POST", "/vectors/stream", "{\"id\":\"x1\",\n\"values\":[1,\n2]}{\"id\":\"x2\",\"values\":[3,4]}\n\n");
  EXPECT_EQ(w.body, "{\"committed\":2}\n");
  w = Do(*s2, "POST", "/v1/vectors/stream", "{\"values\":[1,2]}\n");
  EXPECT_EQ(w.body, Envelope("invalid_argument", "id is required"));
  // A value cut off by the end of the body.
  w = Do(*s2, "POST", "/v1/vectors/stream", "{\"id\":\"x3\",\"values\":[1,2]}\n{\"id\":\"x4\"");
  EXPECT_EQ(w.body, Envelope("invalid_argument", "invalid NDJSON vector"));
}

// A stored ID sent again through the stream is a conflict, as on the other
// routes, answered with the count the batches before it stored.
TEST_F(HandlersTest, StreamAnswersAStoredIDWithAConflictAndTheCommittedCount) {
  struct Case {
    const char* target;
    int lines;             // v1000 on
    const char* existing;  // stored before the stream
    int64_t stored;        // vectors of the stream stored before the conflict
    std::string answer;
  } cases[] = {
      {"/v1/vectors/stream", 101, "v1100", 0,
       "{\"error\":{\"code\":\"already_exists\",\"message\":\"vector with this ID already exists\"},"
       "\"committed\":0}\n"},
      {"/v1/vectors/stream", 300, "v1280", 256,
       "{\"error\":{\"code\":\"already_exists\",\"message\":\"vector with this ID already exists\"},"
       "\"committed\":256}\n"},
      {"/vectors/stream", 300, "v1280", 256, "vector with this ID already exists: 256 committed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.lines));
    auto svc = std::make_shared<FakeService>();
    // The ID is stored before the server exists, so the conflict comes from the service's own
    // store.
    ASSERT_TRUE(svc->AddVector(c.existing, {1, 1}).ok());
    auto s = Build(svc);
    ResponseRecorder w = Do(*s, "POST", c.target, StreamLines(c.lines));
    EXPECT_EQ(w.code, 409);
    EXPECT_EQ(w.body, c.answer);
    EXPECT_EQ(observer_->ingested, c.stored);
    // Reset because every server the fixture builds reports to the same observer.
    observer_->ingested = 0;
  }
}

// A full batch commits while the next one is decoded. Whatever the request
// meets after a batch that fails, that failure is the answer and nothing
// after the failed batch is stored or counted.
TEST_F(HandlersTest, StreamAnswersAFailedBatchBeforeWhatFollowsIt) {
  struct Case {
    const char* name;
    std::string body;  // after the first two batches, the second of which fails
  };
  const std::vector<Case> cases = {
      {"end of body", StreamLines(512)},
      {"undecodable line", StreamLines(512) + "{\"id\": broken\n"},
      {"missing id", StreamLines(512) + "{\"values\":[1,2]}\n"},
      {"item above the dimension limit", StreamLines(512) + "{\"id\":\"wide\",\"values\":[1,2,3,4,5]}\n"},
      {"value cut by the end of the body", StreamLines(512) + "{\"id\":\"x"},
      {"a third full batch", StreamLines(800)},
  };
  for (const Case& c : cases) {
    auto svc = std::make_shared<FakeService>();
    svc->store["v1300"] = index::Vector{"v1300", {0, 0}, {}};  // in the second batch
    front::ServerOptions o = Options();
    // Four values at most, so the five-value "wide" item exceeds the limit.
    o.shard.max_vector_dim = 4;
    auto s = Build(svc, o);
    ResponseRecorder w = Do(*s, "POST", "/v1/vectors/stream", c.body);
    EXPECT_EQ(w.code, 409) << c.name;
    EXPECT_EQ(w.body, "{\"error\":{\"code\":\"already_exists\",\"message\":\"" +
                          index::ErrVectorExists.message() + "\"},\"committed\":256}\n")
        << c.name;
    // Only the two full batches reach the service; in the 800-line case the third is never
    // written.
    EXPECT_EQ(svc->batch_sizes, (std::vector<size_t>{256, 256})) << c.name;
    // v1511 is the last line of the failed batch and v1512 the first after it. Neither is stored.
    EXPECT_EQ(svc->store.count("v1511"), 0u) << c.name;
    EXPECT_EQ(svc->store.count("v1512"), 0u) << c.name;
    EXPECT_EQ(observer_->ingested, 256) << c.name;
    observer_->ingested = 0;
  }
}

// The body limit bounds each NDJSON value, not the whole stream. One value of about 4,000 bytes
// against a 1,024-byte limit is refused, while 300 short lines that together pass 1,024 bytes are
// taken.
TEST_F(HandlersTest, StreamRefusesOneValueLargerThanTheBodyLimit) {
  auto svc = std::make_shared<FakeService>();
  front::ServerOptions o = Options();
  o.max_body_bytes = 1024;
  auto s = Build(svc, o);
  std::string body = "{\"id\":\"ok\",\"values\":[1]}\n{\"id\":\"huge\",\"values\":[";
  // 2,000 pieces of "1," make the second value about 4,000 bytes.
  for (int i = 0; i < 2000; i++) body += "1,";
  body += "1]}\n";
  ResponseRecorder w = Do(*s, "POST", "/v1/vectors/stream", body);
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, Envelope("invalid_argument", "invalid NDJSON vector"));
  EXPECT_EQ(svc->store.count("huge"), 0u);
  // Many small values may together pass the body limit.
  w = Do(*s, "POST", "/v1/vectors/stream", StreamLines(300));
  EXPECT_EQ(w.body, "{\"committed\":300}\n");
}

// An item above the dimension limit ends the stream as it is decoded, so
// the pending batch never holds values beyond 256 vectors of the limit; the
// items before it are committed first.
TEST_F(HandlersTest, StreamRefusesAnOversizedItemAsItIsDecoded) {
  auto svc = std::make_shared<FakeService>();
  front::ServerOptions o = Options();
  o.shard.max_vector_dim = 4;
  auto s = Build(svc, o);
  // Three good lines, the oversized one, then two more that are never reached.
  std::string body = StreamLines(3) + "{\"id\":\"wide\",\"values\":[1,2,3,4,5]}\n" + StreamLines(2);
  ResponseRecorder w = Do(*s, "POST", "/v1/vectors/stream", body);
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, Envelope("invalid_argument", "vector dimension exceeds configured max (4)"));
  // The three before it commit as one batch of 3 before the 400 is answered, and the two after it
  // are not stored.
  EXPECT_EQ(svc->batch_sizes, (std::vector<size_t>{3}));
  EXPECT_EQ(svc->store.size(), 3u);
  EXPECT_EQ(observer_->ingested, 3);
  // At the limit it is an ordinary item.
  w = Do(*s, "POST", "/v1/vectors/stream", "{\"id\":\"four\",\"values\":[1,2,3,4]}\n");
  EXPECT_EQ(w.body, "{\"committed\":1}\n");
}

// Where the service prepares batches ahead of their commit, the request
// readies the next full batch while the one before commits. A batch that
// fails its preparation fails as if its commit had: after the batch before
// it, whose own failure comes first, and with nothing after it stored.
TEST_F(HandlersTest, StreamPreparedBatchFailsInItsTurn) {
  // Builds n lines with IDs prefix0, prefix1, ... and values [i,1].
  auto lines = [](const std::string& prefix, int n) {
    std::string body;
    for (int i = 0; i < n; i++) body += fmt::format("{{\"id\":\"{}{}\",\"values\":[{},1]}}\n", prefix, i, i);
    return body;
  };
  const std::string blank = "{\"id\":\" \",\"values\":[1,2]}\n";  // refused by the service, not the handler
  struct Case {
    const char* name;
    bool second_batch_fails;  // its commit meets a duplicate
    std::string body;
    int code;
    std::string answer;
    std::vector<size_t> batch_sizes;
  };
  const std::vector<Case> cases = {
      {"second batch refused", false, StreamLines(300) + blank + lines("w", 300), 400,
       Envelope("invalid_argument", "id is required"), {256}},
      {"third batch refused after the second failed", true, StreamLines(600) + blank + lines("w", 300), 409,
       "{\"error\":{\"code\":\"already_exists\",\"message\":\"vector with this ID already exists\"},\"committed\":256}\n", {256, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = std::make_shared<FakeService>(core::ServiceCapabilities{core::ServiceCapability::kPreparedIngest});
    if (c.second_batch_fails) svc->store["v1300"] = index::Vector{"v1300", {0, 0}, {}};
    auto s = Build(svc);
    ResponseRecorder w = Do(*s, "POST", "/v1/vectors/stream", c.body);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, c.answer);
    EXPECT_EQ(svc->batch_sizes, c.batch_sizes);
    // v1255 ends the first batch, stored in both cases; v1511 and w299 lie after the failure.
    EXPECT_EQ(svc->store.count("v1255"), 1u);
    EXPECT_EQ(svc->store.count("v1511"), 0u);
    EXPECT_EQ(svc->store.count("w299"), 0u);
    EXPECT_EQ(observer_->ingested, 256);
    observer_->ingested = 0;
  }

  // A batch with metadata is prepared with it.
  auto svc = std::make_shared<FakeService>(core::ServiceCapabilities{core::ServiceCapability::kPreparedIngest,
                                                                     core::ServiceCapability::kBatchMetadataIngest});
  auto s = Build(svc);
  std::string body;
  // 300 lines, each with its own namespace n0..n299, committed as 256 + 44.
  for (int i = 0; i < 300; i++) body += fmt::format("{{\"id\":\"m{}\",\"values\":[1,2],\"namespace\":\"n{}\"}}\n", i, i);
  ResponseRecorder w = Do(*s, "POST", "/vectors/stream", body);
  EXPECT_EQ(w.body, "{\"committed\":300}\n");
  EXPECT_EQ(svc->batch_sizes, (std::vector<size_t>{256, 44}));
  for (const char* id : {"m0", "m255", "m299"}) {
    // id + 1 skips the leading 'm', so "m255" expects "n255". Checking the first line, the last of
    // the first batch and the last line shows each item keeps its own metadata across the batch
    // boundary.
    const std::string want = std::string("n") + (id + 1);
    EXPECT_EQ(svc->store[id].metadata, (std::map<std::string, std::string>{{"__brindlow_namespace", want}})) << id;
  }
}

// A prepared service whose first write waits until `more` further pieces
// were prepared, as a slow graph keeps a batch in flight while the client
// goes on sending. Its prepared writes store all or nothing, as the
// service's own do.
class HeldFirstWriteService : public FakeService {
 public:
  // release_at_ counts the first write's own preparation plus `more` further ones. So
  // HeldFirstWriteService(4) releases the first write once five batches were prepared.
  explicit HeldFirstWriteService(int more)
      : FakeService(core::ServiceCapabilities{ServiceCapability::kPreparedIngest}), release_at_(more + 1) {}

  // Prepares as FakeService does, then counts the preparation and wakes any held write. The count
  // is raised after the work, so a released write sees that many finished preparations.
  Result<core::PreparedVectors> PrepareVectors(std::vector<index::Vector> vectors,
                                               std::vector<std::map<std::string, std::string>> metadata) override {
    Result<core::PreparedVectors> r = FakeService::PrepareVectors(std::move(vectors), std::move(metadata));
    {
      std::lock_guard lock(gate_mu_);
      prepared_++;
    }
    gate_.notify_all();
    return r;
  }

  // Only the first call waits at the gate; later calls find held_ set and pass straight on. The
  // wait holds gate_mu_ alone, so the held write does not hold `mu` while later preparations go
  // on.
  Error AddPreparedVectors(core::PreparedVectors& batch) override {
    {
      std::unique_lock lock(gate_mu_);
      if (!held_) {
        held_ = true;
        gate_.wait(lock, [&] { return prepared_ >= release_at_; });
      }
    }
    std::lock_guard lock(mu);
    batch_sizes.push_back(batch.vectors.size());
    // Every ID is checked against the store before any is written, so a failing batch leaves the
    // store as it was. For example, a joined batch of 1,024 with one stored ID adds nothing.
    for (const index::Vector& v : batch.vectors) {
      if (store.count(v.id)) return index::ErrVectorExists;
    }
    // A batch may repeat its own IDs: the later version wins.
    for (const index::Vector& v : batch.vectors) store[v.id] = v;
    return Error();
  }

 private:
  // gate_mu_ guards prepared_ and held_; gate_ is notified after each preparation.
  std::mutex gate_mu_;
  std::condition_variable gate_;
  const int release_at_;
  int prepared_ = 0;
  bool held_ = false;
};

// Stream lines of `dim` values each, IDs v1000 on.
std::string WideStreamLines(int n, int dim) {
  // The value list "1,1,...,1" of dim entries is built once and reused on every line.
  std::string values = "1";
  for (int i = 1; i < dim; i++) values += ",1";
  std::string body;
  for (int i = 0; i < n; i++) body += fmt::format("{{\"id\":\"v{}\",\"values\":[{}]}}\n", 1000 + i, values);
  return body;
}

// Pieces readied while a batch is in flight are joined and go as one batch
// when it ends, within the join's room (2^20 values: two pieces of 2048).
TEST_F(HandlersTest, StreamJoinsPiecesReadiedWhileABatchCommits) {
  struct Case {
    const char* name;
    int dim;
    int lines;
    int held_for;            // pieces prepared while the first batch is held
    size_t second_at_least;  // the size of the second batch
    size_t largest;          // no batch above this
  };
  // Narrow: 1,546 lines are six full pieces plus 10. Holding the first write until four more
  // pieces are prepared lets those 1,024 vectors join as the second batch, and no batch exceeds
  // five pieces. At 2,048 values a piece holds 524,288 values, so two pieces fill the 2^20 room.
  // The second batch is then exactly two pieces, though three were waiting.
  const Case cases[] = {
      {"narrow", 2, 6 * 256 + 10, 4, 4 * 256, 5 * 256},
      {"at the room's edge", 2048, 5 * 256, 3, 2 * 256, 2 * 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = std::make_shared<HeldFirstWriteService>(c.held_for);
    front::ServerOptions o = Options();
    // 4,096 admits the 2,048-value lines.
    o.shard.max_vector_dim = 4096;
    auto s = Build(svc, o);
    ResponseRecorder w = Do(*s, "POST", "/v1/vectors/stream", WideStreamLines(c.lines, c.dim));
    EXPECT_EQ(w.code, 201);
    EXPECT_EQ(w.body, fmt::format("{{\"committed\":{}}}\n", c.lines));
    EXPECT_EQ(svc->store.size(), static_cast<size_t>(c.lines));
    EXPECT_EQ(observer_->ingested, c.lines);
    observer_->ingested = 0;
    // Whatever the grouping after the held batch, every line is stored exactly once, so the batch
    // sizes sum to the line count.
    ASSERT_GE(svc->batch_sizes.size(), 2u);
    EXPECT_EQ(svc->batch_sizes[0], 256u);
    EXPECT_GE(svc->batch_sizes[1], c.second_at_least);
    size_t sum = 0;
    for (size_t n : svc->batch_sizes) {
      EXPECT_LE(n, c.largest);
      sum += n;
    }
    EXPECT_EQ(sum, static_cast<size_t>(c.lines));
  }
}

// Lines with IDs prefix0, prefix1, ...
std::string PrefixedLines(const std::string& prefix, int n) {
  std::string body;
  for (int i = 0; i < n; i++) body += fmt::format("{{\"id\":\"{}{}\",\"values\":[{},1]}}\n", prefix, i, i);
  return body;
}

// A joined batch that fails goes again piece by piece, and a piece that
// could fail alone is never joined: whatever fails, the pieces before the
// failing one are stored and counted, nothing from it on.
TEST_F(HandlersTest, StreamJoinedBatchLosesOnlyWhatItsPiecesWould) {
  struct Case {
    const char* name;
    int held_for;
    std::string body;  // pieces of 256; the fourth fails
    const char* stored_before;  // an ID of the fourth piece stored ahead, if any
    int code;
    std::string answer;
    std::vector<size_t> batch_sizes;
  };
  const std::string blank = "{\"id\":\" \",\"values\":[1,2]}\n";  // refused by the service's checks
  const std::string repeat = "{\"id\":\"v1300\",\"values\":[1,2]}\n";  // an ID of the second piece
  const Case cases[] = {
      // The first piece, the joined attempt, then pieces two to four again.
      {"joined write fails", 4, StreamLines(5 * 256), "v1800", 409, "{\"error\":{\"code\":\"already_exists\",\"message\":\"vector with this ID already exists\"},\"committed\":768}\n", {256, 1024, 256, 256, 256}},
      {"a piece fails its preparation", 3, StreamLines(3 * 256) + blank + StreamLines(300), nullptr, 400,
       Envelope("invalid_argument", "id is required"), {256, 512}},
      {"a piece repeats an ID of the pieces waiting", 3, StreamLines(800) + repeat + PrefixedLines("w", 223), nullptr,
       409, "{\"error\":{\"code\":\"already_exists\",\"message\":\"vector with this ID already exists\"},\"committed\":768}\n", {256, 512, 256}},
  };
  // Case two: the blank sits in the fourth piece, whose preparation fails, so only pieces two and
  // three join (512). Case three: the fourth piece holds v1768..v1799, the repeat and w0..w222. It
  // repeats v1300 of the waiting second piece, so it is kept out of the join and fails alone after
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = std::make_shared<HeldFirstWriteService>(c.held_for);
    // The stored ID makes the fourth piece's commit conflict. It counts in the store size below
    // but not in the observer's total.
    if (c.stored_before != nullptr) svc->store[c.stored_before] = index::Vector{c.stored_before, {0, 0}, {}};
    auto s = Build(svc);
    ResponseRecorder w = Do(*s, "POST", "/v1/vectors/stream", c.body);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, c.answer);
    EXPECT_EQ(svc->batch_sizes, c.batch_sizes);
    // In every case the first three pieces, 768 vectors, are stored and counted; v1767 ends the
    // third piece and v1768 begins the fourth.
    EXPECT_EQ(observer_->ingested, 3 * 256);
    observer_->ingested = 0;
    EXPECT_EQ(svc->store.size(), 3u * 256 + (c.stored_before != nullptr ? 1 : 0));
    EXPECT_EQ(svc->store.count("v1767"), 1u);
    EXPECT_EQ(svc->store.count("v1768"), 0u);
    EXPECT_EQ(svc->store.count("w0"), 0u);
  }
}

// The service's own prepared writes: its checks refuse a batch as a whole
// after the batch before it was stored, and what it stores reaches the WAL
// with its metadata.
TEST_F(HandlersTest, StreamThroughTheServicesPreparedWrites) {
  front::ServerOptions o = Options();
  o.shard.snapshot_every = 1000000000;  // everything stays in the WAL
  // A real server over the fixture's files, so the service's own preparation checks run.
  auto s = testing::MustOpen(NewServerWithOptions(o));
  ASSERT_TRUE(s);
  std::string body;
  for (int i = 0; i < 600; i++) {
    body += fmt::format("{{\"id\":\"p{}\",\"values\":[{},{}]}}\n", i, i, i == 300 ? "1e39" : "1");
  }
  ResponseRecorder w = Do(*s, "POST", "/v1/vectors/stream", body);
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, Envelope("invalid_argument", "values must be finite"));
  EXPECT_EQ(observer_->ingested, 256);
  // p255 reads back with its values; p256, first of the refused batch, does not exist.
  EXPECT_EQ(Do(*s, "GET", "/v1/vectors/p255").body, "{\"id\":\"p255\",\"values\":[255,1]}\n");
  EXPECT_EQ(Do(*s, "GET", "/v1/vectors/p256").code, 404);

  body.clear();
  // 300 lines share namespace "ns"; a search restricted to it finds q17 by its exact values.
  for (int i = 0; i < 300; i++) body += fmt::format("{{\"id\":\"q{}\",\"values\":[{},2],\"namespace\":\"ns\"}}\n", i, i);
  w = Do(*s, "POST", "/vectors/stream", body);
  EXPECT_EQ(w.body, "{\"committed\":300}\n");
  w = Do(*s, "POST", "/vectors/search", R"({"values":[17,2],"k":1,"namespace":"ns"})");
  EXPECT_EQ(w.body, "[{\"id\":\"q17\",\"distance\":0}]\n");

  // The WAL is read as text. The failed stream left p255 but no p256, and the metadata stream
  // wrote records carrying "metadata_batch".
  std::ifstream in(o.shard.wal_path);
  const std::string wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(wal.find("\"p255\""), std::string::npos);
  EXPECT_EQ(wal.find("\"p256\""), std::string::npos);
  EXPECT_NE(wal.find("\"q0\""), std::string::npos);
  EXPECT_NE(wal.find("\"q255\""), std::string::npos);
  EXPECT_NE(wal.find("metadata_batch"), std::string::npos);
  EXPECT_TRUE(s->Close().ok());
}

TEST_F(HandlersTest, GetDeleteAndListing) {
  auto svc = std::make_shared<FakeService>();
  front::ServerOptions o = Options();
  // 4,096 values a vector caps a page at 95, as ListingPageCap shows.
  o.shard.max_vector_dim = 4096;  // page cap 95
  auto s = Build(svc, o);
  EXPECT_EQ(s->list_vectors_limit(), 95);
  // The stream stores v1000..v1119 and the single add "a/b": 121 vectors in all. They are listed
  // in byte order, so "a/b" comes first.
  ASSERT_EQ(Do(*s, "POST", "/vectors/stream", StreamLines(120)).code, 201);
  ASSERT_EQ(Do(*s, "POST", "/vectors", R"({"id":"a/b","values":[0.5,1e-7]})").code, 201);

  // The slash in the ID may be sent escaped as %2F or plain; both reach the same vector.
  ResponseRecorder w = Do(*s, "GET", "/v1/vectors/a%2Fb");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "{\"id\":\"a/b\",\"values\":[0.5,1e-7]}\n");
  EXPECT_EQ(Do(*s, "GET", "/v1/vectors/a/b").body, w.body);

  // Counts the "id": keys in a page body, one per listed vector.
  auto entries = [](const std::string& page) {
    size_t n = 0;
    for (size_t at = page.find("\"id\":"); at != std::string::npos; at = page.find("\"id\":", at + 1)) n++;
    return n;
  };
  w = Do(*s, "GET", "/vectors");
  // The default page is 100 even though the cap is 95; only an explicit limit is lowered to the
  // cap.
  EXPECT_EQ(entries(w.body), 100u);  // the default is not capped
  w = Do(*s, "GET", "/vectors?limit=100");
  EXPECT_EQ(entries(w.body), 95u);
  // Zero, negative, non-numeric and fractional limits are all refused with one message.
  for (const char* bad : {"0", "-1", "x", "1.5"}) {
    w = Do(*s, "GET", std::string("/v1/vectors?limit=") + bad);
    EXPECT_EQ(w.code, 400) << bad;
    EXPECT_EQ(w.body, Envelope("invalid_argument", "limit must be a positive integer"));
  }
  // A page of 2 that is not the last carries next_cursor, the encoded ID of its last vector
  // (v1000), and the next request resumes with v1001. ids_only accepts "YES" in capitals.
  w = Do(*s, "GET", "/vectors?limit=2&ids_only=YES");
  EXPECT_EQ(w.body, "{\"vectors\":[{\"id\":\"a/b\"},{\"id\":\"v1000\"}],\"next_cursor\":\"djEwMDA\"}\n");
  w = Do(*s, "GET", "/vectors?limit=1&ids_only=on&cursor=djEwMDA");
  EXPECT_EQ(w.body, "{\"vectors\":[{\"id\":\"v1001\",\"values\":[1,1]}],\"next_cursor\":\"djEwMDE\"}\n");
  // after= takes a raw ID: only v1119 follows v1118, and a page that reaches the end carries no
  // cursor. An ID past every stored one gives an empty list.
  w = Do(*s, "GET", "/vectors?limit=5&after=v1118");
  EXPECT_EQ(w.body, "{\"vectors\":[{\"id\":\"v1119\",\"values\":[119,1]}]}\n");
  w = Do(*s, "GET", "/vectors?after=zzz");
  EXPECT_EQ(w.body, "{\"vectors\":[]}\n");
  // %21%21 is "!!", which is not base64url, so the cursor is refused with 400.
  w = Do(*s, "GET", "/v1/vectors?cursor=%21%21");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, Envelope("invalid_argument", "cursor must be a valid list cursor"));

  // Delete accepts the escaped slash too; deleting the same ID again is 404.
  EXPECT_EQ(Do(*s, "DELETE", "/vectors/a%2Fb").code, 204);
  w = Do(*s, "DELETE", "/v1/vectors/a%2Fb");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, Envelope("not_found", "vector not found"));
}

// A page is read and written a few vectors at a time as its client takes
// it; the pieces together are the text of the page written whole.
TEST_F(HandlersTest, ListingIsReadInPiecesAndWrittenAsTheWholePage) {
  // With kCheckedPage the page is read in pieces and streamed as it goes. Its bytes must still
  // equal what one JsonWriter produces for the whole page, including number formatting and IDs
  // with angle brackets.
  auto svc = std::make_shared<FakeService>(core::ServiceCapabilities{ServiceCapability::kCheckedPage});
  front::ServerOptions o = Options();
  o.shard.max_vector_dim = 4096;  // two vectors a piece
  auto s = Build(svc, o);
  auto values = [](JsonWriter& j, const std::vector<double>& v) {
    j.BeginArray();
    for (double x : v) j.Float64(x);
    j.EndArray();
  };
  std::vector<index::Vector> stored;
  for (int i = 0; i < 5; i++) {
    index::Vector v{fmt::format("v<{}>", i), std::vector<double>(4096), {}};
    // Each vector gets distinct fractional values, (i+1) * 0.001 * k - 1.5, so any formatting
    // difference between the pieces and the writer shows.
    for (int k = 0; k < 4096; k++) v.values[k] = (i + 1) * 0.001 * k - 1.5;
    std::string body;
    JsonWriter j(&body);
    j.BeginObject();
    j.Key("id");
    j.String(v.id);
    j.Key("values");
    values(j, v.values);
    j.EndObject();
    ASSERT_EQ(Do(*s, "POST", "/v1/vectors", body).code, 201);
    stored.push_back(std::move(v));
  }
  // The page as one writer makes it.
  auto whole = [&](size_t from, size_t n, bool ids_only, const std::string& next) {
    std::string out;
    JsonWriter j(&out);
    j.BeginObject();
    j.Key("vectors");
    j.BeginArray();
    for (size_t i = from; i < from + n; i++) {
      j.BeginObject();
      j.Key("id");
      j.String(stored[i].id);
      if (!ids_only) {
        j.Key("values");
        values(j, stored[i].values);
      }
      j.EndObject();
    }
    j.EndArray();
    if (!next.empty()) {
      j.Key("next_cursor");
      j.String(front::EncodeListVectorsCursor(next));
    }
    j.EndObject();
    return out + "\n";
  };
  struct Case {
    std::string target;
    std::string want;
    int reads;
  };
  // reads counts the service's page reads, two vectors each: 5 vectors take 3 reads (2+2+1), 3
  // take 2 (2+1), 4 take 2 (2+2). The two after v<2> take 1, and an IDs-only page is read in one.
  const Case cases[] = {
      {"/v1/vectors?limit=5", whole(0, 5, false, ""), 3},
      {"/v1/vectors?limit=3", whole(0, 3, false, "v<2>"), 2},
      {"/v1/vectors?limit=4", whole(0, 4, false, "v<3>"), 2},
      {"/v1/vectors?limit=2&cursor=" + front::EncodeListVectorsCursor("v<2>"), whole(3, 2, false, ""), 1},
      {"/v1/vectors?limit=5&ids_only=true", whole(0, 5, true, ""), 1},
  };
  for (const Case& c : cases) {
    svc->list_reads = 0;
    ResponseRecorder w = Do(*s, "GET", c.target);
    EXPECT_EQ(w.code, 200) << c.target;
    EXPECT_TRUE(w.streamed) << c.target;
    EXPECT_EQ(w.sent.Get("Content-Type"), "application/json") << c.target;
    // Printing only the body's first 200 characters keeps a failure message short for these long
    // bodies.
    EXPECT_TRUE(w.body == c.want) << c.target << "\n" << w.body.substr(0, 200);
    EXPECT_EQ(svc->list_reads, c.reads) << c.target;
  }
  // A failed read answers the error, even past the first piece, for a
  // writer that holds the answer whole.
  svc->list_reads = 0;
  svc->list_error = Error::New(ErrorCode::kIOError, "shard 2 unreadable");
  svc->list_error_from = 2;
  ResponseRecorder w = Do(*s, "GET", "/v1/vectors?limit=5");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, Envelope("internal", "shard 2 unreadable"));
}

// A service that can report a failed page read is asked that way, and its
// failure is answered as an error, never as an empty last page.
TEST_F(HandlersTest, ListingAnswersAFailedCheckedPageAsAnError) {
  // With kCheckedPage the read failure reaches the handler, which answers 500 in each route's
  // form, not an empty page.
  auto svc = std::make_shared<FakeService>(core::ServiceCapabilities{ServiceCapability::kCheckedPage});
  auto s = Build(svc);
  ASSERT_EQ(Do(*s, "POST", "/v1/vectors", R"({"id":"a","values":[1]})").code, 201);
  ResponseRecorder w = Do(*s, "GET", "/v1/vectors?ids_only=true");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "{\"vectors\":[{\"id\":\"a\"}]}\n");
  svc->list_error = Error::New(ErrorCode::kIOError, "shard 2 unreadable");
  w = Do(*s, "GET", "/v1/vectors");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, Envelope("internal", "shard 2 unreadable"));
  w = Do(*s, "GET", "/vectors");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "shard 2 unreadable\n");
}

// The real service over a store whose reads fail: the listing answers the
// failure, where it once answered 200 with the unreadable vectors left out.
TEST_F(HandlersTest, ListingAnswersAStoreThatCannotRead) {
  {
    // Written and closed first: the reads below come from the files.
    auto filled = core::OpenShard(SegmentServiceOptions(nullptr));
    ASSERT_TRUE(filled.ok()) << filled.error().message();
    // Two vectors of two values, within max_vector_dim 8.
    ASSERT_TRUE((*filled)->AddVectors({{"a", {1, 2}, {}}, {"b", {3, 4}, {}}}).ok());
    ASSERT_TRUE((*filled)->Close().ok());
  }
  brindlow::testing::FaultFileSystem fs;
  // Reopened over the fault file system; this first listing reads the values back from the files.
  auto s = OverSegmentStore(fs);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Do(*s, "GET", "/v1/vectors").body, "{\"vectors\":[{\"id\":\"a\",\"values\":[1,2]},{\"id\":\"b\",\"values\":[3,4]}]}\n");

  // From here reads matched by the ".dat" fault fail. The listing with values answers 500 carrying
  // the I/O error text.
  fs.Inject({.op = brindlow::testing::FileOp::kRead, .path = ".dat", .times = -1});
  ResponseRecorder w = Do(*s, "GET", "/v1/vectors");
  EXPECT_EQ(w.code, 500) << w.body;
  EXPECT_NE(w.body.find("input/output error"), std::string::npos) << w.body;
  // The IDs alone are read from the store's index, not its files.
  EXPECT_EQ(Do(*s, "GET", "/v1/vectors?ids_only=true").body, "{\"vectors\":[{\"id\":\"a\"},{\"id\":\"b\"}]}\n");
}

// Results come back in the order the queries were sent, each under its query ID. q1 [3,4] finds b
// at 0; q2 [0,0] finds a at 0 and b at 5, the 3-4-5 distance. Each query counts as one search.
TEST_F(HandlersTest, BatchSearchKeepsQueryOrder) {
  auto svc = std::make_shared<FakeService>();
  auto s = Build(svc);
  ASSERT_EQ(Do(*s, "POST", "/vectors/batch", R"({"vectors":[{"id":"a","values":[0,0]},{"id":"b","values":[3,4]}]})")
                .code,
            201);
  ResponseRecorder w = Do(*s, "POST", "/vectors/search/batch",
                          R"({"queries":[{"id":"q1","values":[3,4],"k":1},{"id":"q2","values":[0,0],"k":2}]})");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body,
            "[{\"id\":\"q1\",\"results\":[{\"id\":\"b\",\"distance\":0}]},"
            "{\"id\":\"q2\",\"results\":[{\"id\":\"a\",\"distance\":0},{\"id\":\"b\",\"distance\":5}]}]\n");
  EXPECT_EQ(observer_->searches, 2);
  // A query with k of 0 is refused with 400.
  w = Do(*s, "POST", "/v1/vectors/search/batch", R"({"queries":[{"id":"q","values":[1,1],"k":0}]})");
  EXPECT_EQ(w.code, 400);
}

// A service without checkpoints answers 501, with the not_supported code under /v1. Success is 204
// with no body, after the handler moved the write deadline more than 29 minutes out. A failure
// answers 500 with checkpoint_failed and the service's message.
TEST_F(HandlersTest, CheckpointAnswers) {
  auto bare = std::make_shared<FakeService>();
  auto b = Build(bare);
  ResponseRecorder w = Do(*b, "POST", "/admin/checkpoint");
  EXPECT_EQ(w.code, 501);
  EXPECT_EQ(w.body, "checkpoint is not supported\n");
  w = Do(*b, "POST", "/v1/admin/checkpoint");
  EXPECT_EQ(w.body, Envelope("not_supported", "checkpoint is not supported"));

  auto full = std::make_shared<FullFakeService>();
  auto s = Build(full);
  w = Do(*s, "POST", "/v1/admin/checkpoint");
  EXPECT_EQ(w.code, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_GT(w.write_deadline, Clock::now() + std::chrono::minutes(29));
  full->checkpoint_error = Error::New(ErrorCode::kIOError, "disk full");
  w = Do(*s, "POST", "/v1/admin/checkpoint");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, Envelope("checkpoint_failed", "disk full"));
}

// This probe checks the replication backlog, the persistence health, the store health and the
// audit log path. Each failure answers 503 with its message, and clearing it restores "ready".
TEST_F(HandlersTest, ReadinessAsksTheServiceAboutItsFiles) {
  auto svc = std::make_shared<FakeService>();
  auto s = Build(svc);
  EXPECT_EQ(Do(*s, "GET", "/readyz").body, "ready");

  // Three pending replications fail the probe, and the count appears in the message.
  svc->replication_pending = 3;
  ResponseRecorder w = Do(*s, "GET", "/v1/readyz");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, Envelope("not_ready", "replication backlog is not drained: 3 pending"));
  svc->replication_pending = 0;

  // A service whose snapshot cannot be written is not ready, though its
  // writes still succeed; it is again once its files take writes.
  svc->persistence_health = Error::New(ErrorCode::kIOError, "write snapshot.json: no space left on device");
  w = Do(*s, "GET", "/v1/readyz");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body,
            Envelope("not_ready", "persistence is failing: write snapshot.json: no space left on device"));
  svc->persistence_health = Error();
  EXPECT_EQ(Do(*s, "GET", "/readyz").body, "ready");

  // The service judges its own store; its answer is the probe's.
  svc->store_health = Error::New(ErrorCode::kIOError, "vector path is not writable: mkdir /v: not a directory");
  w = Do(*s, "GET", "/readyz");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "vector path is not writable: mkdir /v: not a directory\n");
  svc->store_health = Error();
  EXPECT_EQ(Do(*s, "GET", "/readyz").body, "ready");

  // The audit log is the server's own file: a file in the way of its
  // directory fails the probe.
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "blocker") << "x";
  front::ServerOptions o = Options();
  o.audit_log_path = (dir_ / "blocker" / "audit.log").string();
  // A second server over the same FakeService with only the audit path changed. The service's own
  // checks are clear here, so the failure is the audit path's alone.
  auto a = Build(svc, o);
  w = Do(*a, "GET", "/readyz");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "audit log path is not writable: mkdir " + (dir_ / "blocker").string() + ": not a directory\n");
}

// The real service over the segment store on a disk that fills up: the
// write answers 500 and readiness 503, until a write gets through again.
TEST_F(HandlersTest, ReadinessFollowsAStoreWriteTheDiskRefused) {
  brindlow::testing::FaultFileSystem fs;
  auto s = OverSegmentStore(fs);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Do(*s, "GET", "/readyz").body, "ready");

  // Every write now fails with ENOSPC.
  fs.Inject({.op = brindlow::testing::FileOp::kWrite, .times = -1, .errnum = ENOSPC});
  EXPECT_EQ(Do(*s, "POST", "/v1/vectors", R"({"id":"a","values":[1,2]})").code, 500);
  ResponseRecorder w = Do(*s, "GET", "/readyz");
  EXPECT_EQ(w.code, 503);
  // The probe's message is the persistence prefix, then the store's write failure, then the system
  // text for ENOSPC.
  EXPECT_EQ(w.body.rfind("persistence is failing: vector store write failing: ", 0), 0u) << w.body;
  EXPECT_NE(w.body.find("no space left on device"), std::string::npos) << w.body;

  // With faults cleared, writing the same ID is 201, not a conflict, so the failed write left no
  // vector behind, and readiness returns.
  fs.ClearFaults();
  EXPECT_EQ(Do(*s, "POST", "/v1/vectors", R"({"id":"a","values":[1,2]})").code, 201);
  w = Do(*s, "GET", "/readyz");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "ready");
}

// A closed server refuses requests instead of using the closed service.
TEST_F(HandlersTest, ClosedServerRefusesRequests) {
  auto svc = std::make_shared<FakeService>();
  auto s = Build(svc);
  EXPECT_TRUE(s->Close().ok());
  // Closing the server closes its service once.
  EXPECT_EQ(svc->close_calls, 1);
  // After Close a request answers 503 not_ready without reaching the service.
  ResponseRecorder w = Do(*s, "GET", "/v1/vectors/a");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, Envelope("not_ready", "server is shutting down"));
}

// The cap falls as the dimension rises and stays within bounds. Dimensions 0 and 1 give the
// ceiling of 10,000, while 393,200 and 393,201 both give the floor of 1. 4,096 gives 95, the cap
// GetDeleteAndListing relies on.
TEST(ServerAssemblyTest, ListingPageCap) {
  struct Case {
    int64_t dim, cap;
  } cases[] = {{128, 2730}, {768, 501}, {1536, 253}, {4096, 95}, {24576, 15}, {1, 10000}, {0, 10000},
               {393200, 1}, {393201, 1}};
  for (const Case& c : cases) EXPECT_EQ(front::ListVectorsLimitForDim(c.dim), c.cap) << c.dim;
}

// Blank entries, non-addresses and an IPv4 prefix over 32 bits are dropped, leaving 4 of 7. In
// order: the /8 prefix, the bare IPv4 address as a /32, the zoned link-local IPv6 address as a
// /128, and the IPv6 /32 marked v6.
TEST(ServerAssemblyTest, TrustedProxies) {
  std::vector<AddressPrefix> p = ParseTrustedProxies({"10.0.0.0/8", "  ", "word", "192.168.1.5", "fe80::1%eth0",
                                                      "10.1.2.3/33", "2001:db8::/32"});
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].bits, 8);
  EXPECT_EQ(p[1].bits, 32);
  EXPECT_EQ(p[2].bits, 128);
  EXPECT_EQ(p[3].bits, 32);
  EXPECT_TRUE(p[3].v6);
}

// A peer matches with or without a port, IPv6 in brackets. A host name, an empty peer and the
// IPv4-mapped IPv6 form of a trusted IPv4 address do not match.
TEST_F(HandlersTest, TrustedProxyPeers) {
  front::ServerOptions o = Options();
  o.trusted_proxies = {"10.0.0.0/8", "192.168.1.5", "2001:db8::/32"};
  auto s = Build(std::make_shared<FakeService>(), o);
  struct Case {
    std::string peer;
    bool trusted;
  } cases[] = {{"10.1.2.3:5555", true},     {"10.1.2.3", true},          {"192.168.1.5:1", true},
               {"192.168.1.6:1", false},    {"[2001:db8::7]:80", true},  {"[2001:db9::7]:80", false},
               {"host.example:80", false},  {"", false},                 {"::ffff:10.1.2.3", false}};
  for (const Case& c : cases) EXPECT_EQ(s->IsTrustedProxy(c.peer), c.trusted) << c.peer;
}

}  // namespace
}  // namespace brindlow::api
