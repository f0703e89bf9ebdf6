// The administration API in process, through the server's root handler,
// with fake controllers plugged into the option hooks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/fake_service.h"
#include "api/internal/answers.h"
#include "api/open_server.h"
#include "api/server.h"
#include "base/json_reader.h"
#include "common/http_recorder.h"
#include "common/temp_dir.h"

namespace brindlow::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::NewRequest;
using testing::ResponseRecorder;

// Every fixture server is built with this key, and Do sends it unless told otherwise.
constexpr const char* kKey = "admin-secret";

// Builds the exact error body the server writes, trailing newline included. The message is
// inserted without escaping, so only messages free of quotes and backslashes are passed in.
std::string Envelope(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}\n";
}

front::AdminConfigField Field(std::string path, JsonAny value, bool restart) {
  // Every field made here has the category "search".
  return front::AdminConfigField{std::move(path), "search", std::move(value), restart};
}

// Takes concurrent calls, as a real controller must.
class FakeConfig : public front::AdminConfigController {
 public:
  Result<std::vector<front::AdminConfigField>> Snapshot(Context) override {
    std::lock_guard<std::mutex> lock(mu);
    // Calls are counted even when they fail, so a count of zero proves the handler never reached
    // the controller.
    snapshots++;
    if (!error.ok()) return error;
    return fields;
  }
  Result<std::vector<front::AdminConfigField>> Update(Context, const std::vector<JsonAny::Member>& changes) override {
    std::lock_guard<std::mutex> lock(mu);
    // The changes are recorded before the error check, so a failing PATCH still shows up in
    // updates. On success the reply is the stored fields, unaffected by the changes.
    updates.push_back(changes);
    if (!error.ok()) return error;
    return fields;
  }

  // mu guards every member below. Tests read them directly, without the lock, only after the
  // requests that touch them have returned.
  std::mutex mu;
  std::vector<front::AdminConfigField> fields;
  // A default Error is ok. Setting one makes both Snapshot and Update fail with it.
  Error error;
  int snapshots = 0;
  std::vector<std::vector<JsonAny::Member>> updates;
};

class FakeCluster : public front::AdminClusterController {
 public:
  Result<front::AdminClusterStatus> Status(Context) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!status_error.ok()) return status_error;
    return status;
  }
  // With wait_for_cancel, blocks until the request's context is cancelled
  // and reports that wrapped, as a controller calling out would.
  Result<front::AdminClusterStatus> Scale(Context ctx, int32_t delta) override {
    std::unique_lock<std::mutex> lock(mu);
    // Every delta is recorded, including those of calls that then block or fail.
    deltas.push_back(delta);
    if (wait_for_cancel) {
      waiting = true;
      cv.notify_all();
      // The predicate never holds, so the wait ends only when the context is stopped or after 10
      // s. stop_requested tells the two apart, and a timeout yields the internal error instead.
      if (!cv.wait_for(lock, ctx, 10s, [] { return false; }) && ctx.stop_requested()) {
        return Wrap(ErrCanceled, "scale request");
      }
      return Error::New(ErrorCode::kInternal, "never cancelled");
    }
    if (!scale_error.ok()) return scale_error;
    // This works on a copy, so the stored status stays at 3 desired nodes. Each success reports 3
    // + delta; for example, delta 1 gives 4.
    front::AdminClusterStatus s = status;
    s.desired_nodes += delta;
    return s;
  }

  std::mutex mu;
  std::condition_variable_any cv;
  front::AdminClusterStatus status{"kubernetes", "brindlow", "db", 3, 2, "Scaling", true, ""};
  Error status_error;
  Error scale_error;
  bool wait_for_cancel = false;
  bool waiting = false;
  std::vector<int32_t> deltas;
};

// A service that counts its vectors itself.
class CountingService : public FakeService {
 public:
  // Declaring kVectorCount is what makes the server ask VectorCount rather than derive a count
  // from Stats.
  CountingService() : FakeService({core::ServiceCapability::kVectorCount}) {}
  core::ServiceStats Stats() override {
    core::ServiceStats s;
    // These figures give the fallback count of 10 - 3 = 7 that the overview reports once
    // VectorCount fails.
    s.ann_nodes = 10;
    s.ann_deleted = 3;
    s.shard_count = 1;
    return s;
  }
  Result<int64_t> VectorCount() override {
    if (!count_error.ok()) return count_error;
    return int64_t{42};
  }
  Error count_error;
};

class AdminTest : public ::testing::Test {
 protected:
  front::ServerOptions Options() {
    front::ServerOptions o;
    o.shard.snapshot_path = (dir_ / "data" / "snapshot.json").string();
    o.shard.wal_path = (dir_ / "data" / "wal.log").string();
    o.shard.vector_path = (dir_ / "vectors").string();
    o.disable_rate_limit = true;
    o.admin_enabled = true;
    o.auth_enabled = true;
    o.auth_api_key = kKey;
    return o;
  }

  std::unique_ptr<Server> Build(front::ServerOptions o, std::shared_ptr<core::VectorService> svc = nullptr) {
    // A null service means the fixture's shared FakeService.
    if (!svc) svc = service_;
    return testing::ServerOver(svc, std::move(o));
  }
  std::unique_ptr<Server> WithControllers() {
    front::ServerOptions o = Options();
    o.admin_config = config_;
    o.admin_cluster = cluster_;
    return Build(o);
  }

  ResponseRecorder Do(Server& s, const std::string& method, const std::string& target, const std::string& body = "",
                      std::string key = kKey) {
    ResponseRecorder w;
    Headers h;
    if (!key.empty()) h.Set("X-API-Key", key);
    Request r = NewRequest(method, target, body, h);
    s.RootHandler()->Serve(w, r);
    return w;
  }

  // tmp_ is declared before dir_ so it is constructed first; dir_ is initialised from its path.
  brindlow::testing::TempDir tmp_;
  const std::filesystem::path dir_{tmp_.path()};
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::shared_ptr<FakeConfig> config_ = std::make_shared<FakeConfig>();
  std::shared_ptr<FakeCluster> cluster_ = std::make_shared<FakeCluster>();
};

// These are the six administration API routes, each with the method it accepts.
const char* const kRoutes[][2] = {
    {"GET", "/v1/admin/overview"},       {"GET", "/v1/admin/vectors/map"}, {"GET", "/v1/admin/config"},
    {"PATCH", "/v1/admin/config"},       {"GET", "/v1/admin/cluster"},     {"POST", "/v1/admin/cluster/scale"},
};

TEST_F(AdminTest, SecurityGate) {
  const std::string closed = Envelope("admin_security_required", "admin API requires authentication to be enabled");
  // Authentication off: every route is closed, controllers or not.
  front::ServerOptions off = Options();
  off.auth_enabled = false;
  off.admin_config = config_;
  off.admin_cluster = cluster_;
  auto open = Build(off);
  for (auto& [method, path] : kRoutes) {
    // The body holds both a delta and a changes object, so no route could refuse it on content.
    // That makes the gate the only source of the 503.
    ResponseRecorder w = Do(*open, method, path, R"({"delta":1,"changes":{"a":1}})");
    EXPECT_EQ(w.code, 503) << path;
    EXPECT_EQ(w.body, closed) << path;
  }
  EXPECT_EQ(config_->snapshots, 0);
  EXPECT_TRUE(cluster_->deltas.empty());

  // Authentication on without a key: no key stage, and the gate stays shut.
  front::ServerOptions keyless = Options();
  // A key that is only whitespace counts as no key.
  keyless.auth_api_key = "  ";
  ResponseRecorder shut = Do(*Build(keyless), "GET", "/v1/admin/overview", "", "");
  EXPECT_EQ(shut.code, 503);
  EXPECT_EQ(shut.body, closed);

  // Authentication on: the key stage answers first without the key.
  auto s = WithControllers();
  for (auto& [method, path] : kRoutes) {
    // A missing key and a wrong key are both refused with the same 401.
    for (std::string key : {"", "wrong"}) {
      ResponseRecorder w = Do(*s, method, path, "", key);
      EXPECT_EQ(w.code, 401) << path;
      EXPECT_EQ(w.body, Envelope("unauthorized", "unauthorized")) << path;
    }
  }
  EXPECT_EQ(Do(*s, "GET", "/v1/admin/cluster").code, 200);
  // A key rotated to blank is refused by the key stage before the gate runs.
  s->RotateAPIKey("  ");
  // The correct key, sent after the rotation, is also refused.
  EXPECT_EQ(Do(*s, "GET", "/v1/admin/cluster", "", kKey).code, 401);

  // Administration off: no routes.
  front::ServerOptions disabled = Options();
  disabled.admin_enabled = false;
  // With administration disabled the routes are not registered, so the answer is 404 rather than
  // 503.
  EXPECT_EQ(Do(*Build(disabled), "GET", "/v1/admin/overview").code, 404);
}

TEST_F(AdminTest, MethodsAreCheckedFirst) {
  front::ServerOptions off = Options();
  off.auth_enabled = false;
  // Neither server has controllers. The second has authentication off, where the gate would answer
  // 503, so the 405 shows the method check runs before both the key stage and the gate.
  std::unique_ptr<Server> servers[] = {Build(Options()), Build(off)};  // no controllers either
  for (auto& s : servers) {
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"PUT", "/v1/admin/config"},
             {"POST", "/v1/admin/overview"},
             {"DELETE", "/v1/admin/vectors/map"},
             {"POST", "/v1/admin/cluster"},
             {"GET", "/v1/admin/cluster/scale"},
         }) {
      ResponseRecorder w = Do(*s, method, path);
      EXPECT_EQ(w.code, 405) << method << " " << path;
      EXPECT_EQ(w.body, Envelope("method_not_allowed", "method not allowed")) << path;
    }
  }
}

TEST_F(AdminTest, ConfigurationCalls) {
  // Without a controller: 501, before the body is looked at.
  auto bare = Build(Options());
  for (std::string method : {"GET", "PATCH"}) {
    // The body "{}" would otherwise be a 400; the 501 shows the controller check comes first.
    ResponseRecorder w = Do(*bare, method, "/v1/admin/config", "{}");
    EXPECT_EQ(w.code, 501);
    EXPECT_EQ(w.body, Envelope("not_configured", "configuration control is not configured"));
  }

  config_->fields = {Field("search.ef", JsonAny::Number(64), false),
                     Field("search.mode", JsonAny::Object({{"b", JsonAny()}, {"a", JsonAny::Bool(true)}}), true)};
  auto s = WithControllers();
  const std::string fields =
      R"({"fields":[{"path":"search.ef","category":"search","value":64,"restart_required":false},)"
      R"({"path":"search.mode","category":"search","value":{"a":true,"b":null},"restart_required":true}],)";
  ResponseRecorder got = Do(*s, "GET", "/v1/admin/config");
  EXPECT_EQ(got.code, 200);
  // On a GET the top-level restart_required is false.
  EXPECT_EQ(got.body, fields + R"("restart_required":false})" "\n");

  // The member name "Changes" is matched regardless of case, and the trailing text after the
  // object is ignored. The duplicate "x" keeps its first position but takes the later value, null.
  // The reply carries the same fields but a top-level restart_required of true.
  ResponseRecorder patched = Do(*s, "PATCH", "/v1/admin/config", R"({"Changes":{"x":[1,"two"],"y":2.5,"x":null}} trailing)");
  EXPECT_EQ(patched.code, 200);
  EXPECT_EQ(patched.body, fields + R"("restart_required":true})" "\n");
  ASSERT_EQ(config_->updates.size(), 1u);
  EXPECT_EQ(config_->updates[0],
            (std::vector<JsonAny::Member>{{"x", JsonAny()}, {"y", JsonAny::Number(2.5)}}));

  // An empty, null or absent changes object, or a top-level null, is an invalid argument. An empty
  // body, a non-object changes, a number outside double range, truncated JSON or a top-level array
  // is invalid JSON.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"changes":{}})", 400, Envelope("invalid_argument", "at least one change is required")},
      {R"({"changes":null})", 400, Envelope("invalid_argument", "at least one change is required")},
      {R"({"other":1})", 400, Envelope("invalid_argument", "at least one change is required")},
      {"null", 400, Envelope("invalid_argument", "at least one change is required")},
      {"", 400, Envelope("invalid_json", "invalid JSON payload")},
      {R"({"changes":[1]})", 400, Envelope("invalid_json", "invalid JSON payload")},
      {R"({"changes":{"a":1e999}})", 400, Envelope("invalid_json", "invalid JSON payload")},
      {R"({"changes":{"a":)", 400, Envelope("invalid_json", "invalid JSON payload")},
      {"[]", 400, Envelope("invalid_json", "invalid JSON payload")},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = Do(*s, "PATCH", "/v1/admin/config", c.body);
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(w.body, c.answer) << c.body;
  }
  // None of the failing cases reached the controller.
  EXPECT_EQ(config_->updates.size(), 1u);

  // A body over the limit.
  front::ServerOptions small = Options();
  small.admin_config = config_;
  // The body is over 64 bytes against a 32-byte limit. It gets the same invalid_json answer as
  // malformed input, not a separate size error.
  small.max_body_bytes = 32;
  ResponseRecorder big =
      Do(*Build(small), "PATCH", "/v1/admin/config", R"({"changes":{"a":")" + std::string(64, 'x') + R"("}})");
  EXPECT_EQ(big.code, 400);
  EXPECT_EQ(big.body, Envelope("invalid_json", "invalid JSON payload"));

  // The controller's error, for both calls.
  config_->error = Error::New(ErrorCode::kFailedPrecondition, "settings are locked");
  // The controller's failed-precondition error becomes a 400 config_error carrying the
  // controller's message, for GET and PATCH alike.
  for (std::string method : {"GET", "PATCH"}) {
    ResponseRecorder w = Do(*s, method, "/v1/admin/config", R"({"changes":{"a":1}})");
    EXPECT_EQ(w.code, 400);
    EXPECT_EQ(w.body, Envelope("config_error", "settings are locked"));
  }
}

TEST_F(AdminTest, ClusterStatus) {
  const std::string standalone =
      R"({"provider":"standalone","desired_nodes":1,"ready_nodes":1,"can_scale":false,)"
      R"("unavailable_reason":"Kubernetes control plane is not configured"})" "\n";
  // Without a cluster controller the status is still a 200, describing a standalone node that
  // cannot scale.
  ResponseRecorder bare = Do(*Build(Options()), "GET", "/v1/admin/cluster");
  EXPECT_EQ(bare.code, 200);
  EXPECT_EQ(bare.body, standalone);

  auto s = WithControllers();
  ResponseRecorder w = Do(*s, "GET", "/v1/admin/cluster");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body,
            R"({"provider":"kubernetes","name":"brindlow","namespace":"db","desired_nodes":3,"ready_nodes":2,)"
            R"("phase":"Scaling","can_scale":true})" "\n");

  // A failing Status call becomes a 502 cluster_error with the controller's message.
  cluster_->status_error = Error::New(ErrorCode::kUnavailable, "api server unreachable");
  w = Do(*s, "GET", "/v1/admin/cluster");
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, Envelope("cluster_error", "api server unreachable"));
}

TEST_F(AdminTest, Scaling) {
  // Scaling without a controller is a 501, unlike the status route's 200.
  ResponseRecorder bare = Do(*Build(Options()), "POST", "/v1/admin/cluster/scale", R"({"delta":1})");
  EXPECT_EQ(bare.code, 501);
  EXPECT_EQ(bare.body, Envelope("not_configured", "Kubernetes control plane is not configured"));

  auto s = WithControllers();
  const std::string bad_delta = Envelope("invalid_argument", "delta must be 1 or -1");
  const std::string bad_json = Envelope("invalid_json", "invalid JSON payload");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"delta":1})", 202, ""},
      {R"({"Delta":-1} {"delta":5})", 202, ""},
      {R"({"delta":0})", 400, bad_delta},
      {R"({"delta":2})", 400, bad_delta},
      {R"({"delta":-2})", 400, bad_delta},
      {R"({"delta":null})", 400, bad_delta},
      {R"({})", 400, bad_delta},
      {R"({"delta":2147483647})", 400, bad_delta},
      {R"({"delta":2147483648})", 400, bad_json},
      {R"({"delta":-2147483649})", 400, bad_json},
      {R"({"delta":4294967296})", 400, bad_json},
      {R"({"delta":1.0})", 400, bad_json},
      {R"({"delta":1e0})", 400, bad_json},
      {R"({"delta":"1"})", 400, bad_json},
      {"", 400, bad_json},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = Do(*s, "POST", "/v1/admin/cluster/scale", c.body);
    EXPECT_EQ(w.code, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer) << c.body;
    }
  }
  // Only the two 202 cases reached the controller, and they did so in order.
  EXPECT_EQ(cluster_->deltas, (std::vector<int32_t>{1, -1}));
  ResponseRecorder ok = Do(*s, "POST", "/v1/admin/cluster/scale", R"({"delta":1})");
  // 3 desired nodes plus a delta of 1 gives 4, while ready_nodes stays 2.
  EXPECT_EQ(ok.body,
            R"({"provider":"kubernetes","name":"brindlow","namespace":"db","desired_nodes":4,"ready_nodes":2,)"
            R"("phase":"Scaling","can_scale":true})" "\n");

  // A failing Scale call becomes a 502 scale_failed with the controller's message.
  cluster_->scale_error = Error::New(ErrorCode::kUnavailable, "quota exceeded");
  ResponseRecorder failed = Do(*s, "POST", "/v1/admin/cluster/scale", R"({"delta":-1})");
  EXPECT_EQ(failed.code, 502);
  EXPECT_EQ(failed.body, Envelope("scale_failed", "quota exceeded"));
}

TEST_F(AdminTest, ScalingAbandonedByItsClientAnswers408) {
  cluster_->wait_for_cancel = true;
  auto s = WithControllers();
  ResponseRecorder w;
  Headers h;
  h.Set("X-API-Key", kKey);
  Request r = NewRequest("POST", "/v1/admin/cluster/scale", R"({"delta":1})", h);
  // The handler runs on its own thread because Scale blocks it until the cancel arrives.
  std::thread handler([&] { s->RootHandler()->Serve(w, r); });
  {
    std::unique_lock<std::mutex> lock(cluster_->mu);
    // This waits until the fake is blocked inside Scale, so the cancel lands during the call and
    // not before it.
    ASSERT_TRUE(cluster_->cv.wait_for(lock, 10s, [&] { return cluster_->waiting; }));
  }
  r.Cancel();  // the client went away
  handler.join();
  EXPECT_EQ(w.code, 408);
  // The cancelled request is answered 408, and the message keeps the prefix from Wrap.
  EXPECT_EQ(w.body, Envelope("cancelled", "scale request: context canceled"));
}

TEST_F(AdminTest, ControllersTakeConcurrentCalls) {
  auto s = WithControllers();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads make 20 requests each, 160 in all. The four odd threads make 80 GETs of the
  // config, and the four even threads make 80 scale requests. Each scale replies from a copy of
  // the status, so the stored status never drifts.
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; k++) {
        ResponseRecorder w = i % 2 ? Do(*s, "GET", "/v1/admin/config")
                                   : Do(*s, "POST", "/v1/admin/cluster/scale", R"({"delta":-1})");
        if (w.code == 200 || w.code == 202) ok++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(config_->snapshots, 80);
  EXPECT_EQ(cluster_->deltas.size(), 80u);
}

// The overview's member names, in order, at the top and in "memory".
std::vector<std::string> MemberNames(const std::string& text, const char* inner = nullptr) {
  JsonParser parser;
  JsonDocument doc;
  EXPECT_TRUE(parser.Parse(text, &doc).ok());
  std::vector<std::string> names;
  Error err = DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) {
    if (inner == nullptr) names.emplace_back(name);
    if (inner != nullptr && name == inner) {
      return DecodeJsonObject(v, [&](std::string_view n, JsonValue& x) {
        names.emplace_back(n);
        return SkipJsonValue(x);
      });
    }
    return SkipJsonValue(v);
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return names;
}

// One integer member of the overview.
int64_t Figure(const std::string& text, const std::string& member) {
  JsonParser parser;
  JsonDocument doc;
  EXPECT_TRUE(parser.Parse(text, &doc).ok());
  int64_t out = -1;
  Error err = DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) {
    if (name == member) return DecodeJsonInt64(v, &out);
    return SkipJsonValue(v);
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

TEST_F(AdminTest, Overview) {
  auto svc = std::make_shared<CountingService>();
  front::ServerOptions o = Options();
  o.admin_cluster = cluster_;
  auto s = Build(o, svc);
  ResponseRecorder w = Do(*s, "GET", "/v1/admin/overview");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/json");
  // The member order itself is checked, not only the members' presence.
  EXPECT_EQ(MemberNames(w.body),
            (std::vector<std::string>{"status", "uptime_seconds", "vector_count", "goroutines", "memory",
                                      "search_mode", "vector_store", "disk_bytes", "stats", "cluster"}));
  EXPECT_EQ(MemberNames(w.body, "memory"), (std::vector<std::string>{"heap_bytes", "alloc_bytes", "sys_bytes"}));
  EXPECT_NE(w.body.find(R"("status":"healthy")"), std::string::npos);
  // What the console labels its figures by, and the disk of the whole store.
  EXPECT_NE(w.body.find(R"("search_mode":"exact","vector_store":"memory","disk_bytes":0,)"), std::string::npos)
      << w.body;
  EXPECT_NE(w.body.find(R"("stats":{"shard_count":1,)"), std::string::npos);
  EXPECT_NE(w.body.find(R"("cluster":{"provider":"kubernetes","name":"brindlow")"), std::string::npos);
  // VectorCount's 42 wins over the 10 - 3 = 7 from Stats.
  EXPECT_EQ(Figure(w.body, "vector_count"), 42);  // VectorCount over the index's figures
  EXPECT_GE(Figure(w.body, "goroutines"), 1);
  const int64_t uptime = Figure(w.body, "uptime_seconds");
  EXPECT_GE(uptime, 0);

  // A failing count falls back to the index's figures; a failing cluster
  // controller leaves the standalone status with its reason.
  svc->count_error = Error::New(ErrorCode::kIOError, "read failed");
  cluster_->status_error = Error::New(ErrorCode::kUnavailable, "api server unreachable");
  // Sleeping just over a second lets the whole-second uptime grow by at least one.
  std::this_thread::sleep_for(1100ms);
  w = Do(*s, "GET", "/v1/admin/overview");
  // With VectorCount failing, the count falls back to ann_nodes minus ann_deleted, 10 - 3.
  EXPECT_EQ(Figure(w.body, "vector_count"), 7);
  EXPECT_GE(Figure(w.body, "uptime_seconds"), uptime + 1);  // grows on the monotonic clock
  EXPECT_NE(w.body.find(R"("cluster":{"provider":"standalone","desired_nodes":1,"ready_nodes":1,"can_scale":false,)"
                        R"("unavailable_reason":"api server unreachable"})"),
            std::string::npos)
      << w.body;

  // A service without VectorCount: the index's figures.
  front::ServerOptions segments = Options();
  // " ANN " is reported as "ann", so surrounding spaces and case do not matter.
  segments.shard.search_mode = " ANN ";
  segments.shard.vector_store = config::StoreKind::kSegment;
  std::filesystem::create_directories(dir_ / "vectors");
  // The 1234 bytes in the vector directory are the whole disk figure, since no snapshot or log
  // file exists.
  std::ofstream(dir_ / "vectors" / "segment.dat") << std::string(1234, 'x');
  auto plain = Build(segments);
  w = Do(*plain, "GET", "/v1/admin/overview");
  EXPECT_NE(w.body.find(R"("search_mode":"ann","vector_store":"segment","disk_bytes":1234,)"), std::string::npos)
      << w.body;
  // The plain FakeService has no vector count capability, and its figures here give 0.
  EXPECT_EQ(Figure(w.body, "vector_count"), 0);
  EXPECT_NE(w.body.find(R"("unavailable_reason":"Kubernetes control plane is not configured"})"), std::string::npos);
}

TEST_F(AdminTest, VectorMap) {
  auto s = Build(Options());
  struct Case {
    std::string query;
    bool ok;
  } cases[] = {
      {"", true},         {"?limit=", true},     {"?limit=%20%2010%20", true}, {"?limit=500", true},
      {"?limit=+10", true}, {"?limit=9", false}, {"?limit=501", false},        {"?limit=abc", false},
      {"?limit=10.0", false}, {"?limit=-10", false},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = Do(*s, "GET", "/v1/admin/vectors/map" + c.query);
    EXPECT_EQ(w.code, c.ok ? 200 : 400) << c.query;
    if (!c.ok) {
      EXPECT_EQ(w.body, Envelope("invalid_argument", "limit must be between 10 and 500")) << c.query;
    }
  }
  // An empty store.
  ResponseRecorder empty = Do(*s, "GET", "/v1/admin/vectors/map");
  // An empty store still answers 200, with empty arrays and a dimension of 0.
  EXPECT_EQ(empty.body, R"({"points":[],"edges":[],"dimension":0,"sampled":0})" "\n");

  // The first vectors in ID order, with their values; 180 without a limit.
  for (int i = 0; i < 200; i++) {
    const std::string id = fmt::format("v{:03d}", i);
    service_->store[id] = index::Vector{id, {static_cast<double>(i), 1}, {}};
  }
  ResponseRecorder w = Do(*s, "GET", "/v1/admin/vectors/map");
  // The default limit is 180, read from the start of the ID order with full vectors rather than
  // IDs alone.
  EXPECT_EQ(service_->last_list.limit, 180);
  EXPECT_EQ(service_->last_list.after_id, "");
  EXPECT_FALSE(service_->last_list.ids_only);
  EXPECT_EQ(Figure(w.body, "sampled"), 180);
  EXPECT_EQ(Figure(w.body, "dimension"), 2);
  EXPECT_NE(w.body.find(R"({"points":[{"id":"v000","x":)"), std::string::npos);
  // The last point sampled is v179 with values [179,1], and v180 is left out.
  EXPECT_NE(w.body.find(R"("values":[179,1]})"), std::string::npos);
  EXPECT_EQ(w.body.find(R"("id":"v180")"), std::string::npos);
  EXPECT_EQ(Do(*s, "GET", "/v1/admin/vectors/map").body, w.body);  // the same answer every time
  Do(*s, "GET", "/v1/admin/vectors/map?limit=10");
  EXPECT_EQ(service_->last_list.limit, 10);
}

// A service that reports a failed page read has it answered as an error,
// not drawn as an empty map.
TEST_F(AdminTest, VectorMapAnswersAFailedReadAsAnError) {
  // kCheckedPage is the capability under which a failed page read is reported rather than hidden.
  auto svc = std::make_shared<FakeService>(core::ServiceCapabilities{core::ServiceCapability::kCheckedPage});
  svc->store["a"] = index::Vector{"a", {1, 2}, {}};
  auto s = Build(Options(), svc);
  EXPECT_EQ(Figure(Do(*s, "GET", "/v1/admin/vectors/map").body, "sampled"), 1);
  svc->list_error = Error::New(ErrorCode::kIOError, "read vectors.dat: input/output error");
  ResponseRecorder w = Do(*s, "GET", "/v1/admin/vectors/map");
  // The service's read error becomes a 500 internal answer carrying its message.
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, Envelope("internal", "read vectors.dat: input/output error"));
}

TEST_F(AdminTest, ConsoleFilesServedFromMemory) {
  auto s = Build(Options());
  constexpr const char* kHtml = "text/html; charset=utf-8";
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string type;    // for 200
    std::string starts;  // the body's first bytes
  } cases[] = {
      {"GET", "/admin/", 200, kHtml, "<!doctype html>\n<html lang=\"pt-BR\">"},
      {"GET", "/admin/index.html", 200, kHtml, "<!doctype html>"},
      {"GET", "/admin/app.js", 200, "text/javascript; charset=utf-8", "// Brindlow Atrium"},
      {"GET", "/admin/styles.css", 200, "text/css; charset=utf-8", "/* Brindlow Atrium"},
      {"GET", "/admin/brindlow-logo.png", 200, "image/png", "\x89PNG\r\n\x1a\n"},
      // Any method is served.
      {"DELETE", "/admin/app.js", 200, "text/javascript; charset=utf-8", "// Brindlow Atrium"},
      {"POST", "/admin/", 200, kHtml, "<!doctype html>"},
      {"HEAD", "/admin/brindlow-logo.png", 200, "image/png", "\x89PNG"},
      // Two dots anywhere in the name, escaped slashes included, or a name
      // outside the tree.
      {"GET", "/admin/a..b", 404, "", "404 page not found\n"},
      {"GET", "/admin/..%2findex.html", 404, "", "404 page not found\n"},
      {"GET", "/admin/%2e%2e", 404, "", "404 page not found\n"},
      {"GET", "/admin/missing.html", 404, "", "404 page not found\n"},
      {"GET", "/admin/adminui/index.html", 404, "", "404 page not found\n"},
      {"GET", "/admin/index.html/", 404, "", "404 page not found\n"},
      {"GET", "/admin/INDEX.HTML", 404, "", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    // Public: no key is asked for.
    ResponseRecorder w = Do(*s, c.method, c.target, "", "");
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.target;
    // Only the opening bytes are compared, so the check does not depend on the rest of each file's
    // contents.
    EXPECT_TRUE(w.body.starts_with(c.starts)) << c.target << ": " << w.body.substr(0, 40);
    if (c.status == 200) {
      EXPECT_EQ(w.sent.Get("Content-Type"), c.type) << c.target;
      EXPECT_EQ(w.sent.Get("Cache-Control"), "no-store") << c.target;
    } else {
      EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(w.body, "404 page not found\n") << c.target;
    }
  }
  // The empty name is the page itself.
  EXPECT_EQ(Do(*s, "GET", "/admin/").body, Do(*s, "GET", "/admin/index.html").body);

  for (std::string method : {"GET", "POST", "PUT"}) {
    // /admin without the slash is redirected with a 307 to /admin/ for every method tried, and the
    // query string is dropped.
    ResponseRecorder w = Do(*s, method, "/admin?x=1", "", "");
    EXPECT_EQ(w.code, 307) << method;
    EXPECT_EQ(w.sent.Get("Location"), "/admin/") << method;
  }
  // The exact checkpoint route keeps its precedence over the console's subtree.
  ResponseRecorder checkpoint = Do(*s, "GET", "/admin/checkpoint");
  // The checkpoint route answers its own plain-text 405, not the console's file lookup and not a
  // JSON envelope.
  EXPECT_EQ(checkpoint.code, 405);
  EXPECT_EQ(checkpoint.body, "method not allowed\n");

  // With authentication off the API is closed while the console still loads.
  front::ServerOptions off = Options();
  off.auth_enabled = false;
  auto open = Build(off);
  // The console files need no key and stay up while the gate closes the API.
  EXPECT_EQ(Do(*open, "GET", "/admin/", "", "").code, 200);
  EXPECT_EQ(Do(*open, "GET", "/v1/admin/overview", "", "").code, 503);

  // Administration off: no console either.
  front::ServerOptions disabled = Options();
  disabled.admin_enabled = false;
  auto bare = Build(disabled);
  // With administration disabled, both the page and the redirect are missing.
  EXPECT_EQ(Do(*bare, "GET", "/admin/", "", "").code, 404);
  EXPECT_EQ(Do(*bare, "GET", "/admin", "", "").code, 404);
}

}  // namespace
}  // namespace brindlow::api
