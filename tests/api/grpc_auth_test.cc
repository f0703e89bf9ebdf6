// API-key authentication of gRPC calls: the key a call presents, the
// decision for every method of the three services over the wire, and key
// rotation while serving.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "api/fake_service.h"
#include "api/grpc/auth.h"
#include "api/grpc_test_server.h"
#include "common/temp_dir.h"
#include "service.grpc.pb.h"

namespace brindlow::api {
namespace {

using testing::CallPath;
using testing::FakeService;
using testing::GRPCTestServer;
using testing::Metadata;

// The key every test server starts with and the right key in the tables.
constexpr char kKey[] = "secret-key";

// Backing strings for a metadata map of views.
struct OwnedMetadata {
  // map holds views into entries_, which is declared first and so is filled before the body builds
  // map from it.
  explicit OwnedMetadata(Metadata entries) : entries_(std::move(entries)) {
    for (const auto& [k, v] : entries_) map.emplace(k, v);
  }
  // A copy's map would still point into the source's strings, so copying is refused.
  OwnedMetadata(const OwnedMetadata&) = delete;
  Metadata entries_;
  GRPCMetadata map;
};

// An x-api-key entry is taken before authorization even when blank, and only its first value
// counts.
TEST(GRPCAuthKeyTest, PresentedKeyFromMetadata) {
  struct Case {
    const char* name;
    Metadata md;
    std::string key;
  } cases[] = {
      {"none", {}, ""},
      {"x-api-key trimmed", {{"x-api-key", "  k1 \t"}}, "k1"},
      {"metadata keys in any case", {{"X-API-Key", "k1"}}, "k1"},
      {"bearer in capitals, blanks around", {{"authorization", "Bearer  k2  "}}, "k2"},
      {"bearer in any case", {{"Authorization", "bEaReR k2"}}, "k2"},
      {"authorization without bearer", {{"authorization", "k2"}}, ""},
      {"another scheme", {{"authorization", "Basic k2"}}, ""},
      {"bearer without a blank", {{"authorization", "Bearer"}}, ""},
      {"blank x-api-key wins over authorization", {{"x-api-key", ""}, {"authorization", "Bearer k2"}}, ""},
      {"x-api-key wins", {{"authorization", "Bearer k2"}, {"x-api-key", "k1"}}, "k1"},
      {"first value only", {{"x-api-key", "k1"}, {"x-api-key", "k3"}}, "k1"},
  };
  for (const Case& c : cases) {
    OwnedMetadata md(c.md);
    EXPECT_EQ(GRPCAuthKeyFromMetadata(md.map), c.key) << c.name;
  }
}

// A null metadata pointer gives "missing credentials", while an empty map gives "unauthorized".
TEST(GRPCAuthKeyTest, CallDecision) {
  OwnedMetadata good(Metadata{{"x-api-key", kKey}});
  OwnedMetadata upper(Metadata{{"X-API-KEY", kKey}});
  OwnedMetadata wrong(Metadata{{"x-api-key", "other"}});
  OwnedMetadata empty(Metadata{});
  const std::string search = "/brindlow.VectorService/Search";
  struct Case {
    const char* name;
    bool required;
    std::string current;
    const GRPCMetadata* md;
    std::string method;
    GRPCCode code;
    std::string message;
  } cases[] = {
      {"not required", false, kKey, nullptr, search, GRPCCode::kOk, ""},
      {"no metadata", true, kKey, nullptr, search, GRPCCode::kUnauthenticated, "missing credentials"},
      {"health needs nothing", true, kKey, nullptr, std::string(kGRPCHealthMethod), GRPCCode::kOk, ""},
      {"health path compared exactly", true, kKey, &empty.map, "/brindlow.VectorService/Health/",
       GRPCCode::kUnauthenticated, "unauthorized"},
      {"no key entry", true, kKey, &empty.map, search, GRPCCode::kUnauthenticated, "unauthorized"},
      {"wrong key", true, kKey, &wrong.map, search, GRPCCode::kUnauthenticated, "unauthorized"},
      {"right key", true, kKey, &good.map, search, GRPCCode::kOk, ""},
      {"upper-case metadata key", true, kKey, &upper.map, search, GRPCCode::kOk, ""},
      // A blank current key matches nothing: it refuses, it does not open.
      {"blank current key", true, "  ", &good.map, search, GRPCCode::kUnauthenticated, "unauthorized"},
      {"blank current key, blank presented", true, "", &empty.map, search, GRPCCode::kUnauthenticated,
       "unauthorized"},
  };
  for (const Case& c : cases) {
    GRPCStatus st = AuthorizeGRPCCall(c.required, c.current, c.md, c.method);
    EXPECT_EQ(st.code(), c.code) << c.name;
    EXPECT_EQ(st.message(), c.message) << c.name;
  }
}

// Every method path of the schema, from its descriptors.
std::vector<std::string> AllMethodPaths() {
  // Every service lives in the same schema file as HealthRequest, so that file lists every method.
  const google::protobuf::FileDescriptor* file = ::brindlow::HealthRequest::descriptor()->file();
  std::vector<std::string> paths;
  for (int s = 0; s < file->service_count(); s++) {
    const google::protobuf::ServiceDescriptor* svc = file->service(s);
    // Builds paths such as "/brindlow.VectorService/Search", the form the server compares.
    for (int m = 0; m < svc->method_count(); m++) paths.push_back("/" + svc->full_name() + "/" + svc->method(m)->name());
  }
  return paths;
}

class GRPCAuthTest : public ::testing::Test {
 protected:
  // grpc_auth unset: as authentication, which is on.
  std::unique_ptr<GRPCTestServer> Start(std::optional<bool> grpc_auth) {
    front::ServerOptions o = testing::GRPCOptions(tmp_.path());
    // General authentication stays on in every test; only the gRPC setting varies.
    o.auth_enabled = true;
    o.grpc_auth_enabled = grpc_auth;
    o.auth_api_key = kKey;
    auto s = std::make_unique<GRPCTestServer>(testing::GRPCOver(svc_, o));
    EXPECT_TRUE(s->serving());
    return s;
  }

  brindlow::testing::TempDir tmp_;
  // One fake per test, shared with the server, so its counters show whether calls reached it.
  std::shared_ptr<FakeService> svc_ = std::make_shared<FakeService>();
};

// What each method answers to an empty request once the key is accepted:
// the fake service's answer, the transfer calls' answer on a service that
// takes no prebuilt segments, or the standalone node's Unavailable for
// cluster control.
grpc::StatusCode AcceptedCode(const std::string& path) {
  // The answer each method gives to an empty request after the key is accepted.
  static const std::map<std::string, grpc::StatusCode> kAccepted = {
      {"/brindlow.DataPlaneTransfer/ReservePrebuiltIDs", grpc::StatusCode::UNAVAILABLE},
      {"/brindlow.DataPlaneTransfer/UploadPrebuiltSnapshot", grpc::StatusCode::INVALID_ARGUMENT},  // no manifest
      {"/brindlow.DataPlaneTransfer/ApplyPrebuiltSegment", grpc::StatusCode::UNAVAILABLE},
      {"/brindlow.DataPlaneTransfer/BuildPrebuiltSegment", grpc::StatusCode::UNAVAILABLE},
      {"/brindlow.DataPlaneTransfer/ExportSealedANNRecords", grpc::StatusCode::UNAVAILABLE},
      {"/brindlow.DataPlaneTransfer/ExportANNState", grpc::StatusCode::UNAVAILABLE},
      {"/brindlow.DataPlaneTransfer/SnapshotMutableANNRecords", grpc::StatusCode::UNAVAILABLE},
      {"/brindlow.DataPlaneTransfer/GetDeltaOffset", grpc::StatusCode::UNAVAILABLE},
      {"/brindlow.DataPlaneTransfer/GetVectorCount", grpc::StatusCode::UNAVAILABLE},
      {"/brindlow.DataPlaneTransfer/ReplayDeltas", grpc::StatusCode::UNAVAILABLE},
      {"/brindlow.DataPlaneTransfer/GetANNProfile", grpc::StatusCode::UNAVAILABLE},
      {"/brindlow.VectorService/Health", grpc::StatusCode::OK},
      {"/brindlow.VectorService/ListVectors", grpc::StatusCode::OK},
      {"/brindlow.VectorService/AddVector", grpc::StatusCode::INVALID_ARGUMENT},  // blank ID
      {"/brindlow.VectorService/AddVectorsBatch", grpc::StatusCode::OK},         // nothing to add
      {"/brindlow.VectorService/GetVector", grpc::StatusCode::NOT_FOUND},
      {"/brindlow.VectorService/Search", grpc::StatusCode::INVALID_ARGUMENT},  // k 0
      {"/brindlow.VectorService/SearchBatch", grpc::StatusCode::OK},
      {"/brindlow.VectorService/DeleteVector", grpc::StatusCode::NOT_FOUND},
  };
  auto it = kAccepted.find(path);
  if (it != kAccepted.end()) return it->second;
  // rfind from position 0 is a prefix test: any cluster control method answers Unavailable on a
  // standalone node.
  if (path.rfind("/brindlow.ClusterControl/", 0) == 0) return grpc::StatusCode::UNAVAILABLE;
  // Anything not listed is expected to be unimplemented, and its message is checked in the test
  // below.
  return grpc::StatusCode::UNIMPLEMENTED;
}

// With gRPC authentication on, or left unset while authentication is on.
TEST_F(GRPCAuthTest, EveryMethodOfEveryServiceChecksTheKey) {
  // A fresh server is started for each setting, so nothing carries over between them.
  for (std::optional<bool> grpc_auth : {std::optional<bool>(true), std::optional<bool>()}) {
    SCOPED_TRACE(grpc_auth ? "gRPC authentication on" : "gRPC authentication unset");
    auto s = Start(grpc_auth);
    auto ch = s->Channel();
    const std::vector<std::string> paths = AllMethodPaths();
    // Pins the count, so a method added to the schema fails here until AcceptedCode accounts for
    // it.
    ASSERT_EQ(paths.size(), 22u);
    for (const std::string& path : paths) {
      // Health is accepted whatever metadata comes with it.
      const bool health = path == kGRPCHealthMethod;
      struct Try {
        const char* name;
        Metadata md;
        bool accepted;
      } tries[] = {
          {"no key", {}, health},
          {"wrong key", {{"x-api-key", "other"}}, health},
          {"key in authorization without bearer", {{"authorization", kKey}}, health},
          {"blank x-api-key before a right bearer",
           {{"x-api-key", ""}, {"authorization", std::string("Bearer ") + kKey}},
           health},
          {"x-api-key", {{"x-api-key", kKey}}, true},
          {"bearer, two blanks", {{"authorization", std::string("Bearer  ") + kKey}}, true},
      };
      for (const Try& t : tries) {
        // The empty payload is an empty request, matching the answers in AcceptedCode.
        testing::GenericAnswer a = CallPath(ch, path, "", t.md);
        if (!t.accepted) {
          // Every refused path gives the same code and message, whatever the method.
          EXPECT_EQ(a.status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << path << " " << t.name;
          EXPECT_EQ(a.status.error_message(), "unauthorized") << path << " " << t.name;
          continue;
        }
        EXPECT_EQ(a.status.error_code(), AcceptedCode(path))
            << path << " " << t.name << ": " << a.status.error_message();
        if (AcceptedCode(path) == grpc::StatusCode::UNIMPLEMENTED) {
          // The method name is the text after the last slash, such as "Search".
          const std::string name = path.substr(path.rfind('/') + 1);
          EXPECT_EQ(a.status.error_message(), "method " + name + " not implemented") << path;
        }
      }
    }
  }
}

TEST_F(GRPCAuthTest, RefusalComesBeforeValidation) {
  auto s = Start(true);
  ::brindlow::SearchRequest req;
  // The request would fail validation twice, on top_k 0 and the unknown metric, yet the answer is
  // still Unauthenticated.
  req.add_values(1);
  req.set_top_k(0);
  req.set_metric("no-such-metric");
  testing::GenericAnswer a = CallPath(s->Channel(), "/brindlow.VectorService/Search", req.SerializeAsString(),
                                      {{"x-api-key", "other"}});
  EXPECT_EQ(a.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  ::brindlow::AddVectorRequest add;  // no ID: invalid once admitted
  // This call carries no metadata at all.
  a = CallPath(s->Channel(), "/brindlow.VectorService/AddVector", add.SerializeAsString());
  EXPECT_EQ(a.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The service was never reached: no search ran and no batch was recorded.
  EXPECT_EQ(svc_->search_calls, 0);
  EXPECT_TRUE(svc_->batch_sizes.empty());
}

TEST_F(GRPCAuthTest, RotationAppliesFromTheNextCall) {
  auto s = Start(true);
  auto ch = s->Channel();
  const std::string list = "/brindlow.VectorService/ListVectors";
  EXPECT_TRUE(CallPath(ch, list, "", {{"x-api-key", kKey}}).status.ok());
  // The new key takes effect on the next call over the same channel.
  s->server().node().RotateAPIKey("new-key");
  EXPECT_EQ(CallPath(ch, list, "", {{"x-api-key", kKey}}).status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(CallPath(ch, list, "", {{"x-api-key", "new-key"}}).status.ok());
  // A blank key refuses everything but Health, as HTTP does.
  s->server().node().RotateAPIKey("");
  // With no key, the old key or a blank key, the answer is the same refusal.
  for (const Metadata& md : {Metadata{}, Metadata{{"x-api-key", "new-key"}}, Metadata{{"x-api-key", ""}}}) {
    testing::GenericAnswer a = CallPath(ch, list, "", md);
    EXPECT_EQ(a.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(a.status.error_message(), "unauthorized");
  }
  // Cluster control is refused too, rather than answering Unavailable.
  EXPECT_EQ(CallPath(ch, "/brindlow.ClusterControl/Campaign", "").status.error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  // Health stays open with no key at all.
  EXPECT_TRUE(CallPath(ch, std::string(kGRPCHealthMethod), "").status.ok());
}

TEST_F(GRPCAuthTest, GRPCAuthenticationOffLetsEveryCallThrough) {
  // gRPC authentication is off while general authentication stays on, so every method gives its
  // accepted answer with no key.
  auto s = Start(false);
  auto ch = s->Channel();
  for (const std::string& path : AllMethodPaths()) {
    EXPECT_EQ(CallPath(ch, path, "").status.error_code(), AcceptedCode(path)) << path;
  }
}

}  // namespace
}  // namespace brindlow::api
