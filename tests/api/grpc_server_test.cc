// The gRPC server: the schema as peers see it, what the library refuses
// before any handler, TLS, a failed start and the stop with a call that
// outlives the grace period.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/security/credentials.h>

#include "api/fake_service.h"
#include "api/grpc/internal/log_fold.h"
#include "api/slow_service.h"
#include "api/grpc_raw_client.h"
#include "api/grpc_test_server.h"
#include "api/http_test_client.h"
#include "common/temp_dir.h"
#include "common/test_pki.h"
#include "service.grpc.pb.h"

namespace brindlow::api {
namespace {

using testing::CallPath;
using testing::FakeService;
using testing::SlowService;
using testing::GRPCTestServer;

TEST(GRPCSchemaTest, MethodPathsAndStreamingKinds) {
  const google::protobuf::FileDescriptor* file = ::brindlow::HealthRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "service.proto");
  EXPECT_EQ(file->package(), "brindlow");
  EXPECT_EQ(file->message_type_count(), 52);
  struct Method {
    std::string path;
    bool client_stream, server_stream;
  };
  const std::vector<Method> want = {
      {"/brindlow.VectorService/Health", false, false},
      {"/brindlow.VectorService/ListVectors", false, false},
      {"/brindlow.VectorService/AddVector", false, false},
      {"/brindlow.VectorService/AddVectorsBatch", false, false},
      {"/brindlow.VectorService/GetVector", false, false},
      {"/brindlow.VectorService/Search", false, false},
      {"/brindlow.VectorService/SearchBatch", false, false},
      {"/brindlow.VectorService/DeleteVector", false, false},
      {"/brindlow.ClusterControl/Campaign", false, false},
      {"/brindlow.ClusterControl/EnsureLeader", false, false},
      {"/brindlow.ClusterControl/AppendEntries", false, false},
      {"/brindlow.DataPlaneTransfer/ReservePrebuiltIDs", false, false},
      {"/brindlow.DataPlaneTransfer/UploadPrebuiltSnapshot", true, false},
      {"/brindlow.DataPlaneTransfer/ApplyPrebuiltSegment", true, false},
      {"/brindlow.DataPlaneTransfer/BuildPrebuiltSegment", true, false},
      {"/brindlow.DataPlaneTransfer/ExportSealedANNRecords", false, true},
      {"/brindlow.DataPlaneTransfer/ExportANNState", false, true},
      {"/brindlow.DataPlaneTransfer/SnapshotMutableANNRecords", false, false},
      {"/brindlow.DataPlaneTransfer/GetDeltaOffset", false, false},
      {"/brindlow.DataPlaneTransfer/GetVectorCount", false, false},
      {"/brindlow.DataPlaneTransfer/ReplayDeltas", false, true},
      {"/brindlow.DataPlaneTransfer/GetANNProfile", false, false},
  };
  std::vector<Method> got;
  for (int s = 0; s < file->service_count(); s++) {
    const google::protobuf::ServiceDescriptor* svc = file->service(s);
    for (int m = 0; m < svc->method_count(); m++) {
      const google::protobuf::MethodDescriptor* md = svc->method(m);
      got.push_back({"/" + svc->full_name() + "/" + md->name(), md->client_streaming(), md->server_streaming()});
    }
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].client_stream, want[i].client_stream) << want[i].path;
    EXPECT_EQ(got[i].server_stream, want[i].server_stream) << want[i].path;
  }
  EXPECT_EQ(file->FindMessageTypeByName("ReplayDeltasRequest") != nullptr, true);
  EXPECT_EQ(file->FindServiceByName("DataPlaneTransfer")->FindMethodByName("ReplayDeltas")->output_type()->name(),
            "DeltaMutation");
}

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// A brindlow.Vector with its floats one tag each (unpacked).
std::string UnpackedVector(const std::string& id, const std::vector<float>& values) {
  std::string out = "\x0a" + Varint(id.size()) + id;
  for (float f : values) {
    out += '\x25';  // field 4, 32-bit
    out.append(reinterpret_cast<const char*>(&f), 4);
  }
  return out;
}

class GRPCServerTest : public ::testing::Test {
 protected:
  brindlow::testing::TempDir tmp_;
};

TEST_F(GRPCServerTest, PackedAndUnpackedFloatsDecodeAlike) {
  const std::vector<float> values = {1.5f, -2.25f, 3.0f};
  ::brindlow::Vector packed;
  packed.set_id("x");
  for (float f : values) packed.add_values_f32(f);
  ::brindlow::Vector unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(UnpackedVector("x", values)));
  EXPECT_EQ(std::vector<float>(unpacked.values_f32().begin(), unpacked.values_f32().end()), values);
  EXPECT_NE(packed.SerializeAsString(), UnpackedVector("x", values));  // the packed form is the one written

  // And over the wire, into the float32 batch path.
  auto svc = std::make_shared<FakeService>(core::ServiceCapabilities{core::ServiceCapability::kFloat32Batch});
  GRPCTestServer s(testing::GRPCOver(svc, testing::GRPCOptions(tmp_.path())));
  ASSERT_TRUE(s.serving());
  const std::string v = UnpackedVector("u", values);
  testing::GenericAnswer a =
      CallPath(s.Channel(), "/brindlow.VectorService/AddVectorsBatch", "\x0a" + Varint(v.size()) + v);
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  EXPECT_EQ(svc->float32_batches, 1);
  EXPECT_EQ(svc->store.at("u").values, (std::vector<double>{1.5, -2.25, 3.0}));
}

TEST_F(GRPCServerTest, RefusalsBeforeAnyHandler) {
  auto svc = std::make_shared<FakeService>();
  front::ServerOptions o = testing::GRPCOptions(tmp_.path());
  o.auth_enabled = true;
  o.grpc_auth_enabled = true;
  o.auth_api_key = "k";
  GRPCTestServer s(testing::GRPCOver(svc, o));
  ASSERT_TRUE(s.serving());
  auto ch = s.Channel();
  testing::Metadata key = {{"x-api-key", "k"}};
  // Health with an empty request answers "ok"; an unknown path is
  // Unimplemented.
  testing::GenericAnswer a = CallPath(ch, "/brindlow.VectorService/Health", "");
  ASSERT_TRUE(a.status.ok());
  ::brindlow::HealthResponse health;
  ASSERT_TRUE(health.ParseFromString(a.body));
  EXPECT_EQ(health.status(), "ok");
  for (const char* path : {"/brindlow.VectorService/Nothing", "/brindlow.Nothing/Health", "/x"}) {
    EXPECT_EQ(CallPath(ch, path, "", key).status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }
  // Bytes that are no request are bad input; a request over 4 MiB is
  // refused before it is read whole.
  a = CallPath(ch, "/brindlow.VectorService/AddVector", "\x0a\xff\xff\xff\x0f", key);
  EXPECT_EQ(a.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(a.status.error_message(), "malformed brindlow.AddVectorRequest message");
  ::brindlow::AddVectorRequest big;
  big.set_id(std::string(5 << 20, 'x'));
  a = CallPath(ch, "/brindlow.VectorService/AddVector", big.SerializeAsString(), key);
  EXPECT_EQ(a.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << a.status.error_message();
  EXPECT_TRUE(svc->batch_sizes.empty());
  EXPECT_TRUE(svc->store.empty());
}

TEST_F(GRPCServerTest, BusyPortEndsTheRunWithItsCause) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin6_port);
  auto svc = std::make_shared<FakeService>();
  front::ServerOptions o = testing::GRPCOptions(tmp_.path());
  o.grpc_port = ":" + std::to_string(port);
  auto s = testing::GRPCOver(svc, o);
  Error err = s->Run(std::stop_token());
  EXPECT_EQ(err.message(), "bind gRPC server: listen tcp [::]:" + std::to_string(port) + ": bind: Address already in use");
  EXPECT_EQ(svc->close_calls, 1);
  close(fd);
}

TEST_F(GRPCServerTest, CallOutlivingTheGraceLetsTheRunEnd) {
  auto svc = std::make_shared<SlowService>();
  svc->store["a"] = index::Vector{"a", {1}, {}};
  auto s = std::make_unique<GRPCTestServer>(testing::GRPCOver(svc, testing::GRPCOptions(tmp_.path())));
  ASSERT_TRUE(s->serving());
  auto stub = ::brindlow::VectorService::NewStub(s->Channel());
  // Whether the client then sees the call cancelled or its late answer is
  // the library's timing; what the server promises is the stop below.
  std::thread caller([&] {
    grpc::ClientContext ctx;
    ::brindlow::SearchRequest req;
    req.add_values(1);
    req.set_top_k(1);
    ::brindlow::SearchResponse resp;
    (void)stub->Search(&ctx, req, &resp);
  });
  svc->WaitRunning();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s->Stop().ok());  // after the 10 s grace, without error
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(svc->close_calls, 0);  // the search still runs against an open service
  svc->Release();
  caller.join();
  s.reset();  // waits for the call to leave
  EXPECT_EQ(svc->close_calls, 1);
  EXPECT_FALSE(svc->closed_while_running);
}

// A channel of its own: its own connection, so its calls count in an
// account of their own.
std::shared_ptr<grpc::Channel> OwnChannel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// Slow calls hold the workers of their own connections only: calls of
// four connections all run at once, and Health on a fifth answers while
// every one of them waits in the service.
TEST_F(GRPCServerTest, SlowCallsLeaveOtherConnectionsAnswered) {
  // Five a connection: within what one connection runs at once.
  constexpr int kCalls = 20;
  auto svc = std::make_shared<SlowService>();
  svc->store["a"] = index::Vector{"a", {1}, {}};
  GRPCTestServer s(testing::GRPCOver(svc, testing::GRPCOptions(tmp_.path())));
  ASSERT_TRUE(s.serving());
  std::vector<std::unique_ptr<::brindlow::VectorService::Stub>> stubs;
  for (int c = 0; c < 4; c++) stubs.push_back(::brindlow::VectorService::NewStub(OwnChannel(s.port())));
  std::vector<grpc::Status> statuses(kCalls);
  std::vector<int> answered(kCalls, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; i++) {
    callers.emplace_back([&, i] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      ::brindlow::SearchRequest req;
      req.add_values(1);
      req.set_top_k(1);
      ::brindlow::SearchResponse resp;
      statuses[i] = stubs[static_cast<size_t>(i) % stubs.size()]->Search(&ctx, req, &resp);
      answered[i] = resp.results_size();
    });
  }
  const bool all_running = svc->WaitRunning(kCalls, std::chrono::seconds(20));
  EXPECT_TRUE(all_running) << "calls waited for others to end";
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    ::brindlow::HealthResponse resp;
    grpc::Status health = ::brindlow::VectorService::NewStub(OwnChannel(s.port()))->Health(&ctx, {}, &resp);
    EXPECT_TRUE(health.ok()) << health.error_message();
    EXPECT_EQ(resp.status(), "ok");
  }
  svc->Release();
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; i++) {
    EXPECT_TRUE(statuses[i].ok()) << i << ": " << statuses[i].error_message();
    EXPECT_EQ(answered[i], 1) << i;
  }
}

// A service whose float32 batches take a while, so that calls overlap.
class SlowBatchService : public FakeService {
 public:
  SlowBatchService() : FakeService(core::ServiceCapabilities{core::ServiceCapability::kFloat32Batch}) {}
  Error AddVectors32(const std::vector<core::VectorBatch32>& vectors) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return FakeService::AddVectors32(vectors);
  }
};

// Batches sent at once by several clients on an idle server are stored,
// none refused: a batch holds what it takes once decoded, and one that
// does not fit beside the others waits for them.
TEST_F(GRPCServerTest, ConcurrentBatchesOnAnIdleServerAreAllStored) {
  auto svc = std::make_shared<SlowBatchService>();
  front::ServerOptions o = testing::GRPCOptions(tmp_.path());
  o.grpc_max_inflight_bytes = 16 << 20;
  GRPCTestServer s(testing::GRPCOver(svc, o));
  ASSERT_TRUE(s.serving());
  constexpr int kClients = 8;
  constexpr int kVectors = 3600;  // 1.9 MB of float32 values at 128 a vector
  std::vector<::brindlow::AddVectorsBatchRequest> batches(kClients);
  for (int c = 0; c < kClients; c++) {
    for (int i = 0; i < kVectors; i++) {
      ::brindlow::Vector* v = batches[c].add_vectors();
      v->set_id("c" + std::to_string(c) + "-" + std::to_string(i));
      for (int d = 0; d < 128; d++) v->add_values_f32(static_cast<float>(d));
    }
  }
  ASSERT_GT(batches[0].ByteSizeLong(), 1800000u);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int c = 0; c < kClients; c++) {
    channels.push_back(OwnChannel(s.port()));
    ASSERT_TRUE(channels.back()->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
  }
  std::vector<grpc::Status> statuses(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      ::brindlow::AddVectorsBatchResponse resp;
      statuses[c] = ::brindlow::VectorService::NewStub(channels[c])->AddVectorsBatch(&ctx, batches[c], &resp);
    });
  }
  for (std::thread& t : clients) t.join();
  for (int c = 0; c < kClients; c++) EXPECT_TRUE(statuses[c].ok()) << c << ": " << statuses[c].error_message();
  EXPECT_EQ(svc->store.size(), static_cast<size_t>(kClients * kVectors));
}

// 400 stored vectors of 1024 values, listed by a server with 16 MiB for
// its calls: a page of 378 vectors is 3.1 MB, more than a connection's
// part, so a connection has one page out at a time.
constexpr int kPageDim = 1024;
std::shared_ptr<FakeService> PagedService() {
  auto svc = std::make_shared<FakeService>();
  for (int i = 0; i < 400; i++) {
    const std::string id = "v" + std::to_string(1000 + i);
    svc->store[id] = index::Vector{id, std::vector<double>(kPageDim, 0.5), {}};
  }
  return svc;
}
front::ServerOptions PagedOptions(const std::string& dir, std::chrono::seconds write_timeout) {
  front::ServerOptions o = testing::GRPCOptions(dir);
  o.shard.max_vector_dim = kPageDim;
  o.grpc_max_inflight_bytes = 16 << 20;
  o.write_timeout = write_timeout;
  return o;
}

// Clients that take no answer (they grant the server no flow-control
// window) cost only themselves: their pages hold room up to a
// connection's part, an answer not taken ends at the write timeout, and
// one waiting for its client gives its room to another connection's call
// that needs it. Honest calls from another connection answer throughout.
TEST_F(GRPCServerTest, UnreadAnswersCostOnlyTheirOwnCalls) {
  constexpr int kDim = kPageDim;
  auto svc = PagedService();
  GRPCTestServer s(testing::GRPCOver(svc, PagedOptions(tmp_.path(), std::chrono::seconds(2))));
  ASSERT_TRUE(s.serving());
  ::brindlow::ListVectorsRequest page;
  page.set_limit(100000);
  // Four connections of eight pages each, 100 MB of answers.
  std::vector<std::unique_ptr<testing::RawGRPCConn>> unread;
  for (int c = 0; c < 4; c++) {
    unread.push_back(std::make_unique<testing::RawGRPCConn>(s.port(), 0));
    ASSERT_TRUE(unread.back()->connected());
    for (int i = 0; i < 8; i++) ASSERT_GT(unread.back()->Start("/brindlow.VectorService/ListVectors", page), 0);
  }
  auto pump = [&] {
    for (auto& c : unread) c->Pump([] { return false; }, std::chrono::milliseconds(5));
  };
  auto stub = ::brindlow::VectorService::NewStub(OwnChannel(s.port()));
  ::brindlow::SearchRequest search;
  search.mutable_values()->Resize(kDim, 0.5);
  search.set_top_k(3);
  ::brindlow::ListVectorsRequest small;
  small.set_limit(10);
  int honest = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       std::chrono::steady_clock::now() < until;) {
    pump();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ::brindlow::SearchResponse found;
    grpc::Status st = stub->Search(&ctx, search, &found);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(found.results_size(), 3);
    grpc::ClientContext list_ctx;
    list_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ::brindlow::ListVectorsResponse listed;
    st = stub->ListVectors(&list_ctx, small, &listed);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(listed.vectors_size(), 10);
    honest++;
  }
  EXPECT_GT(honest, 0);
  // Every page ends without its client having taken any of it: reset
  // at the write timeout, or with its connection, which ends once its
  // client takes none of its answers.
  for (auto& c : unread) {
    c->Pump([&] { return c->Closed() == 8 || c->going_away(); }, std::chrono::seconds(70));
    EXPECT_TRUE(c->Closed() == 8 || c->going_away());
    for (const auto& [id, st] : c->streams()) {
      if (st.closed) {
        EXPECT_NE(st.reset_code, 0u) << id << ": " << st.grpc_status << " " << st.grpc_message;
      }
      EXPECT_EQ(st.body_bytes, 0u);
    }
  }
}

// A page is made only once its client can take some of it: a client that
// grants no window gets the heads of its calls and has no page built, and
// once it leaves, another client's page is answered at once.
TEST_F(GRPCServerTest, PagesAClientCannotTakeAreNeverBuilt) {
  auto svc = PagedService();
  GRPCTestServer s(testing::GRPCOver(svc, PagedOptions(tmp_.path(), std::chrono::seconds(30))));
  ASSERT_TRUE(s.serving());
  auto pages_built = [&] {
    std::lock_guard<std::mutex> lock(svc->mu);
    return svc->list_reads;
  };
  ::brindlow::ListVectorsRequest page;
  page.set_limit(100000);
  auto unread = std::make_unique<testing::RawGRPCConn>(s.port(), 0);
  ASSERT_TRUE(unread->connected());
  for (int i = 0; i < 8; i++) ASSERT_GT(unread->Start("/brindlow.VectorService/ListVectors", page), 0);
  ASSERT_TRUE(unread->Pump([&] { return unread->Answered() == 8; }, std::chrono::seconds(20)));
  EXPECT_EQ(pages_built(), 0);
  unread.reset();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ::brindlow::ListVectorsResponse listed;
  ::brindlow::ListVectorsRequest small;
  small.set_limit(10);
  grpc::Status st = ::brindlow::VectorService::NewStub(OwnChannel(s.port()))->ListVectors(&ctx, small, &listed);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(listed.vectors_size(), 10);
  EXPECT_EQ(pages_built(), 1);
}

TEST(LogFolderTest, FirstLineOfAKindAtOnceTheRestCounted) {
  std::vector<std::string> written;
  auto now = std::chrono::steady_clock::time_point();
  LogFolder folder([&](std::string_view line) { written.emplace_back(line); }, std::chrono::seconds(10),
                   [&] { return now; });
  for (int i = 0; i < 5; i++) folder.Add("a.cc:1", "bad input " + std::to_string(i));
  folder.Add("b.cc:2", "other");
  EXPECT_EQ(written, (std::vector<std::string>{"bad input 0", "other"}));
  now += std::chrono::seconds(9);
  folder.Add("a.cc:1", "still folded");
  now += std::chrono::seconds(2);
  folder.Add("a.cc:1", "bad input 6");
  folder.Add("a.cc:1", "folded again");
  now += std::chrono::seconds(10);
  folder.Add("b.cc:2", "other again");
  EXPECT_EQ(written, (std::vector<std::string>{"bad input 0", "other",
                                               "bad input 6 (and 5 like it since the last one written)",
                                               "other again"}));
}

// Bad input from any client writes a line or two, not one per request.
TEST_F(GRPCServerTest, BadInputDoesNotFloodTheLog) {
  auto svc = std::make_shared<FakeService>();
  GRPCTestServer s(testing::GRPCOver(svc, testing::GRPCOptions(tmp_.path())));
  ASSERT_TRUE(s.serving());
  auto ch = s.Channel();
  // An ID that is not UTF-8, which a string field must be.
  const std::string id = "\xff\xfe";
  const std::string request = "\x0a" + std::string(1, static_cast<char>(id.size())) + id;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 30; i++) {
    testing::GenericAnswer a = CallPath(ch, "/brindlow.VectorService/GetVector", request);
    EXPECT_EQ(a.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = log.find("UTF-8"); at != std::string::npos; at = log.find("UTF-8", at + 1)) lines++;
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, 2u) << log;
}

// A CA, a server certificate for localhost and a client certificate, made
// once per run with the openssl command.
class GRPCTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<brindlow::testing::TempDir>();
    ready_ = brindlow::testing::MakeTestPKI(dir_->path(), /*with_rsa_server=*/false);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "the openssl command is not available";
  }

  static std::string Path(const std::string& name) { return dir_->File(name); }
  static std::string Read(const std::string& name) {
    std::ifstream in(Path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::unique_ptr<GRPCTestServer> Start(bool client_ca) {
    front::ServerOptions o = testing::GRPCOptions(tmp_.path());
    o.tls_enabled = true;
    o.tls_cert_file = Path("server.pem");
    o.tls_key_file = Path("server.key");
    if (client_ca) o.tls_client_ca_file = Path("ca.pem");
    auto s = std::make_unique<GRPCTestServer>(testing::GRPCOver(svc_, o));
    EXPECT_TRUE(s->serving());
    return s;
  }

  grpc::Status Health(int port, bool with_cert) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = Read("ca.pem");
    if (with_cert) {
      o.pem_private_key = Read("client.key");
      o.pem_cert_chain = Read("client.pem");
    }
    // The address itself, so no resolver runs; the certificate names localhost.
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o), args);
    auto stub = ::brindlow::VectorService::NewStub(ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::brindlow::HealthResponse resp;
    return stub->Health(&ctx, {}, &resp);
  }

  // Whether a handshake offering only version (and h2) completes.
  static bool Handshake(int port, int version) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, Path("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    static const unsigned char kH2[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx, kH2, sizeof(kH2) - 1);
    bool ok = testing::TestClient("127.0.0.1", port, ctx, std::chrono::seconds(5)).HandshakeOK();
    SSL_CTX_free(ctx);
    return ok;
  }

  static inline std::unique_ptr<brindlow::testing::TempDir> dir_;
  static inline bool ready_ = false;
  brindlow::testing::TempDir tmp_;
  std::shared_ptr<FakeService> svc_ = std::make_shared<FakeService>();
};

TEST_F(GRPCTLSTest, ClientCertificateRequiredWithAClientCA) {
  auto s = Start(true);
  EXPECT_TRUE(Health(s->port(), true).ok());
  EXPECT_EQ(Health(s->port(), false).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(GRPCTLSTest, ProtocolVersions) {
  auto s = Start(false);
  EXPECT_TRUE(Health(s->port(), false).ok());
  EXPECT_TRUE(Handshake(s->port(), TLS1_3_VERSION));
  // TLS 1.3 at least, with or without a client CA.
  EXPECT_FALSE(Handshake(s->port(), TLS1_2_VERSION));
}

TEST_F(GRPCTLSTest, UnreadableIdentityEndsTheRunUnchanged) {
  front::ServerOptions o = testing::GRPCOptions(tmp_.path());
  o.tls_enabled = true;
  o.tls_cert_file = tmp_.path() + "/missing.pem";
  o.tls_key_file = Path("server.key");
  auto s = testing::GRPCOver(svc_, o);
  Error err = s->Run(std::stop_token());
  EXPECT_EQ(err.message().rfind("load server TLS identity: ", 0), 0u) << err.message();
  EXPECT_EQ(s->BoundPort(), 0);
  EXPECT_EQ(svc_->close_calls, 1);
}

}  // namespace
}  // namespace brindlow::api
