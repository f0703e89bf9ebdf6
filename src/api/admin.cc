// The administration API: node overview, vector map, and the configuration
// and cluster calls that outside controllers answer. Every handler starts
// with RequireAdminSecurity; the API key stage, when installed, has already
// checked the key.
#include <chrono>
#include <string>
#include <vector>

#include "api/internal/admin_disk.h"
#include "api/internal/answers.h"
#include "api/internal/vector_map.h"
#include "api/server.h"
#include "base/context.h"
#include "base/json_any.h"
#include "base/json_reader.h"
#include "base/process_stats.h"
#include "base/strings.h"
#include "core/service/shard.h"
#include "core/service/stats.h"

namespace brindlow::api {
namespace {

// A limit parses only within 10 to 500 inclusive; a blank limit means 180. The 400 message in
// AdminVectorMapHandler spells out 10 and 500, so changing these bounds means changing that text
// as well.
constexpr int64_t kDefaultVectorMapLimit = 180;
constexpr int64_t kMinVectorMapLimit = 10;
constexpr int64_t kMaxVectorMapLimit = 500;
// This text serves both as the standalone status's unavailable reason and as the 501 message of
// the scale call.
constexpr const char* kNoControlPlane = "Kubernetes control plane is not configured";

// kMemory and any value outside the enum both fall through to "memory".
const char* StoreName(config::StoreKind kind) {
  switch (kind) {
    case config::StoreKind::kFile:
      return "file";
    case config::StoreKind::kSegment:
      return "segment";
    case config::StoreKind::kMemory:
      break;
  }
  return "memory";
}

// The status of a node without a cluster controller.
front::AdminClusterStatus StandaloneStatus() {
  // A standalone node reports one desired and one ready node and cannot scale. The reason field is
  // filled so the console can show why scaling is unavailable.
  front::AdminClusterStatus s;
  s.provider = "standalone";
  s.desired_nodes = 1;
  s.ready_nodes = 1;
  s.can_scale = false;
  s.unavailable = kNoControlPlane;
  return s;
}

// provider, desired_nodes, ready_nodes and can_scale are always written; the four text fields are
// left out when empty. The standalone status, for example, writes provider, 1, 1, false and
// unavailable_reason only.
void WriteClusterStatus(JsonWriter& j, const front::AdminClusterStatus& s) {
  auto text = [&j](const char* key, const std::string& value) {
    if (value.empty()) return;
    j.Key(key);
    j.String(value);
  };
  j.BeginObject();
  j.Key("provider");
  j.String(s.provider);
  text("name", s.name);
  text("namespace", s.namespace_name);
  j.Key("desired_nodes");
  j.Int(s.desired_nodes);
  j.Key("ready_nodes");
  j.Int(s.ready_nodes);
  text("phase", s.phase);
  j.Key("can_scale");
  j.Bool(s.can_scale);
  text("unavailable_reason", s.unavailable);
  j.EndObject();
}

// The top-level restart_required comes from the caller, independent of each field's own flag.
void WriteConfigAnswer(ResponseWriter& w, Request& r, const std::vector<front::AdminConfigField>& fields,
                       bool restart_required) {
  WriteJSON(w, &r, 200, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("fields");
    j.BeginArray();
    for (const front::AdminConfigField& f : fields) {
      j.BeginObject();
      j.Key("path");
      j.String(f.path);
      j.Key("category");
      j.String(f.category);
      j.Key("value");
      WriteJsonAny(j, f.value);
      j.Key("restart_required");
      j.Bool(f.restart_required);
      j.EndObject();
    }
    j.EndArray();
    j.Key("restart_required");
    j.Bool(restart_required);
    j.EndObject();
  });
}

// "limit": trimmed; blank is the default; else an integer within bounds.
bool ParseVectorMapLimit(const QueryValues& q, int64_t* limit) {
  // For example, " 42 " gives 42, while "" or "   " gives 180. "5", "501" or text that is not an
  // integer returns false and leaves limit untouched.
  const std::string raw = q.Get("limit");
  std::string_view text = TrimAsciiSpace(raw);
  if (text.empty()) {
    *limit = kDefaultVectorMapLimit;
    return true;
  }
  int64_t v = 0;
  if (!ParseInt64(text, &v) || v < kMinVectorMapLimit || v > kMaxVectorMapLimit) return false;
  *limit = v;
  return true;
}

// The first JSON value of body as an object, its members given to member.
Error DecodeBodyObject(std::string_view body, const std::function<Error(std::string_view, JsonValue&)>& member) {
  // Only the first JSON value of the body is parsed, and any text after it is ignored. A body that
  // is blank throughout fails with ErrInvalidJSON.
  Result<std::string_view> text = FirstJsonValue(body);
  if (!text.ok()) return text.error();
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse(*text, &doc); !err.ok()) return err;
  return DecodeJsonObjectDocument(doc, member);
}

}  // namespace

void Server::RegisterAdminRoutes(Router& router) {
  // Each route keeps a raw this pointer, so the Server must outlive the router.
  auto bind = [this](void (Server::*h)(ResponseWriter&, Request&)) {
    return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
  };
  router.Handle("/v1/admin/overview", MethodHandler("GET", bind(&Server::AdminOverviewHandler)));
  router.Handle("/v1/admin/vectors/map", MethodHandler("GET", bind(&Server::AdminVectorMapHandler)));
  // The config route and both console routes are not wrapped in MethodHandler. The config handler
  // checks GET and PATCH itself, and the console handlers check the path.
  router.Handle("/v1/admin/config", bind(&Server::AdminConfigHandler));
  router.Handle("/v1/admin/cluster", MethodHandler("GET", bind(&Server::AdminClusterHandler)));
  router.Handle("/v1/admin/cluster/scale", MethodHandler("POST", bind(&Server::AdminClusterScaleHandler)));
  router.Handle("/admin", bind(&Server::AdminIndexHandler));
  router.Handle("/admin/", bind(&Server::AdminAssetHandler));
}

bool Server::RequireAdminSecurity(ResponseWriter& w, Request& r) const {
  // Both conditions are required: authentication on and a non-blank current key. Otherwise this
  // writes a 503 and returns false, and the caller must then write nothing more.
  if (auth_enabled_ && !IsAsciiBlank(CurrentAPIKey())) return true;
  WriteError(w, &r, 503, "admin_security_required", "admin API requires authentication to be enabled");
  return false;
}

void Server::AdminOverviewHandler(ResponseWriter& w, Request& r) {
  if (!RequireAdminSecurity(w, r)) return;
  const ProcessMemory memory = ReadProcessMemory();
  const int64_t threads = ProcessThreadCount();
  core::ServiceStats stats;
  int64_t vector_count = 0;
  // With no service, stats stay default and the count stays 0.
  if (core::VectorService* svc = service()) {
    stats = svc->Stats();
    // The estimate is live ANN nodes, for example 1000 nodes with 40 deleted gives 960. It is
    // replaced only when the service offers kVectorCount and the call succeeds; a failed count
    // keeps the estimate without error.
    vector_count = stats.ann_nodes - stats.ann_deleted;
    if (svc->Capabilities().Has(core::ServiceCapability::kVectorCount)) {
      if (Result<int64_t> n = svc->VectorCount(); n.ok()) vector_count = *n;
    }
  }
  front::AdminClusterStatus cluster = StandaloneStatus();
  // A failing controller does not fail the overview: the standalone fields stay and only the
  // reason takes the error message. AdminClusterHandler answers 502 in the same case.
  if (admin_cluster_) {
    Result<front::AdminClusterStatus> status = admin_cluster_->Status(r.Context());
    if (status.ok()) {
      cluster = std::move(*status);
    } else {
      cluster.unavailable = status.error().message();
    }
  }
  // Whole seconds since admin_started_at_, truncated toward zero.
  const int64_t uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - admin_started_at_).count();
  // What the console needs to label the figures: whether the approximate
  // index answers searches at all, and all the disk the store takes.
  const front::ServerOptions& opts = node_->options();
  // The store's files are walked on every request, so the figure is current but costs file-system
  // calls each time.
  const uint64_t disk_bytes = StoreDiskBytes(*FileSystem::Default(), opts);

  WriteJSON(w, &r, 200, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("status");
    j.String("healthy");
    j.Key("uptime_seconds");
    j.Int(uptime);
    j.Key("vector_count");
    j.Int(vector_count);
    // The key is "goroutines", but it carries this process's thread count.
    j.Key("goroutines");
    j.Int(threads);
    j.Key("memory");
    j.BeginObject();
    j.Key("heap_bytes");
    j.Uint(memory.heap_bytes);
    j.Key("alloc_bytes");
    j.Uint(memory.alloc_bytes);
    j.Key("sys_bytes");
    j.Uint(memory.sys_bytes);
    j.EndObject();
    j.Key("search_mode");
    j.String(core::NormalizeSearchMode(opts.shard.search_mode));
    j.Key("vector_store");
    j.String(StoreName(opts.shard.vector_store));
    j.Key("disk_bytes");
    j.Uint(disk_bytes);
    j.Key("stats");
    core::WriteServiceStatsJSON(j, stats);
    j.Key("cluster");
    WriteClusterStatus(j, cluster);
    j.EndObject();
  });
}

void Server::AdminVectorMapHandler(ResponseWriter& w, Request& r) {
  if (!RequireAdminSecurity(w, r)) return;
  core::ListVectorsOptions opts;
  // A bad limit is rejected before any read of the service.
  if (!ParseVectorMapLimit(r.Query(), &opts.limit)) {
    WriteError(w, &r, 400, "invalid_argument", "limit must be between 10 and 500");
    return;
  }
  // A failed read is answered as such, not drawn as an empty map.
  Result<core::ListVectorsPage> page = core::ReadVectorsPage(*service(), opts);
  if (!page.ok()) {
    WriteServiceError(w, &r, page.error());
    return;
  }
  // The page is projected into a map before encoding, so the JSON body is written from the
  // projection alone.
  const VectorMap map = ProjectVectors(*page);
  WriteJSON(w, &r, 200, [&](JsonWriter& j) { WriteVectorMapJSON(j, map); });
}

void Server::AdminConfigHandler(ResponseWriter& w, Request& r) {
  // The method is checked before security, so a wrong method gets 405 even when the admin API
  // would refuse with 503.
  const bool patch = r.Method() == "PATCH";
  if (!patch && r.Method() != "GET") {
    MethodNotAllowed(w, r);
    return;
  }
  if (!RequireAdminSecurity(w, r)) return;
  if (!admin_config_) {
    WriteError(w, &r, 501, "not_configured", "configuration control is not configured");
    return;
  }
  // Starts as an empty list so that both branches only assign, and one ok check below covers both.
  Result<std::vector<front::AdminConfigField>> fields = std::vector<front::AdminConfigField>();
  if (patch) {
    std::string body;
    if (!ReadJSON(w, r, &body)) return;
    std::vector<JsonAny::Member> changes;
    Error err = DecodeBodyObject(body, [&](std::string_view name, JsonValue& v) {
      if (JsonNameMatches(name, "changes")) return DecodeJsonAnyObject(v, &changes);
      // Unknown members are skipped. A body without "changes" leaves the list empty and is
      // rejected with 400 below.
      return SkipJsonValue(v);
    });
    // Any decode failure, including a "changes" that is not an object, gets the same generic
    // invalid_json answer.
    if (!err.ok()) {
      WriteError(w, &r, 400, "invalid_json", "invalid JSON payload");
      return;
    }
    if (changes.empty()) {
      WriteError(w, &r, 400, "invalid_argument", "at least one change is required");
      return;
    }
    fields = admin_config_->Update(r.Context(), changes);
  } else {
    fields = admin_config_->Snapshot(r.Context());
  }
  if (!fields.ok()) {
    // Failures from both Snapshot and Update become 400 config_error carrying the controller's
    // message.
    WriteError(w, &r, 400, "config_error", fields.error().message());
    return;
  }
  // The flag speaks of the call, not of the fields, which carry their own.
  WriteConfigAnswer(w, r, *fields, patch);
}

void Server::AdminClusterHandler(ResponseWriter& w, Request& r) {
  if (!RequireAdminSecurity(w, r)) return;
  front::AdminClusterStatus status = StandaloneStatus();
  if (admin_cluster_) {
    // Unlike the overview, a controller failure here is the answer itself: 502 with its message.
    Result<front::AdminClusterStatus> got = admin_cluster_->Status(r.Context());
    if (!got.ok()) {
      WriteError(w, &r, 502, "cluster_error", got.error().message());
      return;
    }
    status = std::move(*got);
  }
  WriteJSON(w, &r, 200, [&](JsonWriter& j) { WriteClusterStatus(j, status); });
}

void Server::AdminClusterScaleHandler(ResponseWriter& w, Request& r) {
  if (!RequireAdminSecurity(w, r)) return;
  if (!admin_cluster_) {
    WriteError(w, &r, 501, "not_configured", kNoControlPlane);
    return;
  }
  std::string body;
  if (!ReadJSON(w, r, &body)) return;
  int64_t delta = 0;
  Error err = DecodeBodyObject(body, [&](std::string_view name, JsonValue& v) {
    // Bounding delta to the int32 range at decode keeps the cast below exact, and an out-of-range
    // number fails as invalid_json. A missing delta stays 0 and is refused by the next check.
    if (JsonNameMatches(name, "delta")) return DecodeJsonInt64(v, &delta, INT32_MIN, INT32_MAX);
    return SkipJsonValue(v);
  });
  if (!err.ok()) {
    WriteError(w, &r, 400, "invalid_json", "invalid JSON payload");
    return;
  }
  if (delta != 1 && delta != -1) {
    WriteError(w, &r, 400, "invalid_argument", "delta must be 1 or -1");
    return;
  }
  Result<front::AdminClusterStatus> status = admin_cluster_->Scale(r.Context(), static_cast<int32_t>(delta));
  if (!status.ok()) {
    // Cancellation is told apart as 408; every other scale failure is 502.
    if (status.error().Is(ErrCanceled)) {
      WriteError(w, &r, 408, "cancelled", status.error().message());
    } else {
      WriteError(w, &r, 502, "scale_failed", status.error().message());
    }
    return;
  }
  // 202 with whatever status Scale returned, since the change may still be under way.
  WriteJSON(w, &r, 202, [&](JsonWriter& j) { WriteClusterStatus(j, *status); });
}

}  // namespace brindlow::api
