// Clients that send or take slowly, or not at all, and clients that open
// and reset calls in a loop: each costs its own calls, never another
// client's, and a client that is slow but steady is served to the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/fake_service.h"
#include "api/grpc_raw_client.h"
#include "api/grpc_test_server.h"
#include "common/temp_dir.h"
#include "service.grpc.pb.h"

namespace brindlow::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::GRPCTestServer;
using testing::RawGRPCConn;

std::shared_ptr<grpc::Channel> OwnChannel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

template <typename Ctx>
void Within(Ctx& ctx, std::chrono::seconds d) {
  ctx.set_deadline(std::chrono::system_clock::now() + d);
}

class GRPCSlowClientsTest : public ::testing::Test {
 protected:
  std::unique_ptr<GRPCTestServer> Start(std::shared_ptr<FakeService> svc, std::chrono::milliseconds read_timeout,
                                        std::chrono::milliseconds write_timeout) {
    front::ServerOptions o = testing::GRPCOptions(tmp_.path());
    o.read_timeout = read_timeout;
    o.write_timeout = write_timeout;
    o.shard.max_vector_dim = 1024;
    auto s = std::make_unique<GRPCTestServer>(testing::GRPCOver(std::move(svc), o));
    EXPECT_TRUE(s->serving());
    return s;
  }

  brindlow::testing::TempDir tmp_;
};

::brindlow::AddVectorsBatchRequest Batch(const std::string& prefix, int vectors, int dim) {
  ::brindlow::AddVectorsBatchRequest req;
  for (int i = 0; i < vectors; i++) {
    ::brindlow::Vector* v = req.add_vectors();
    v->set_id(prefix + std::to_string(i));
    for (int d = 0; d < dim; d++) v->add_values_f32(static_cast<float>(d));
  }
  return req;
}

// One connection opens 32 calls of every kind that send their header and
// hold back their request, for longer than the test runs: they hold no
// room or worker another client needs. Every honest call of another
// connection answers well within its deadline, and so does a call behind
// them on their own connection.
TEST_F(GRPCSlowClientsTest, CallsThatSendOnlyTheirHeaderStopNoOne) {
  auto svc = std::make_shared<FakeService>(core::ServiceCapabilities{core::ServiceCapability::kFloat32Batch});
  svc->store["a"] = index::Vector{"a", {1, 0}, {}};
  auto s = Start(svc, 120s, 10s);
  RawGRPCConn stalled(s->port(), 65535);
  ASSERT_TRUE(stalled.connected());
  const char* paths[] = {"/brindlow.VectorService/Health", "/brindlow.VectorService/Search",
                         "/brindlow.VectorService/AddVectorsBatch", "/brindlow.VectorService/GetVector"};
  for (int i = 0; i < 32; i++) ASSERT_GT(stalled.StartBytes(paths[i % 4], "", /*end=*/false), 0);
  // Frames are taken in order: once this call is answered, the server has
  // all 32 headers.
  const int32_t behind = stalled.Start("/brindlow.VectorService/Health", ::brindlow::HealthRequest());
  ASSERT_TRUE(stalled.Pump([&] { return stalled.streams().at(behind).closed; }, 30s));
  EXPECT_EQ(stalled.streams().at(behind).grpc_status, "0");

  auto stub = ::brindlow::VectorService::NewStub(OwnChannel(s->port()));
  constexpr auto kDeadline = 20s;  // a sixth of the read timeout the stalled calls could hold
  {
    grpc::ClientContext ctx;
    Within(ctx, kDeadline);
    ::brindlow::HealthResponse resp;
    EXPECT_TRUE(stub->Health(&ctx, {}, &resp).ok());
  }
  {
    grpc::ClientContext ctx;
    Within(ctx, kDeadline);
    ::brindlow::SearchRequest req;
    req.add_values(1);
    req.add_values(0);
    req.set_top_k(1);
    ::brindlow::SearchResponse resp;
    grpc::Status st = stub->Search(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.results_size(), 1);
  }
  {
    grpc::ClientContext ctx;
    Within(ctx, kDeadline);
    ::brindlow::GetVectorRequest req;
    req.set_id("a");
    ::brindlow::GetVectorResponse resp;
    grpc::Status st = stub->GetVector(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  {
    grpc::ClientContext ctx;
    Within(ctx, kDeadline);
    ::brindlow::ListVectorsRequest req;
    ::brindlow::ListVectorsResponse resp;
    grpc::Status st = stub->ListVectors(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.vectors_size(), 1);
  }
  {
    grpc::ClientContext ctx;
    Within(ctx, kDeadline);
    ::brindlow::AddVectorsBatchResponse resp;
    grpc::Status st = stub->AddVectorsBatch(&ctx, Batch("b", 2000, 128), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  EXPECT_EQ(svc->store.size(), 2001u);
  // The stalled calls are still open: they were there all along.
  stalled.Pump([] { return false; }, 10ms);
  EXPECT_EQ(stalled.Closed(), 1u);
}

// A batch whose bytes come slowly but steadily, taking several read
// timeouts in all, is read to its end and stored.
TEST_F(GRPCSlowClientsTest, SlowButSteadyRequestIsReadToItsEnd) {
  auto svc = std::make_shared<FakeService>(core::ServiceCapabilities{core::ServiceCapability::kFloat32Batch});
  // A read timeout twenty gaps long, so that a loaded machine's late
  // sender is not taken for a stalled one.
  auto s = Start(svc, 2s, 10s);
  RawGRPCConn slow(s->port(), 65535);
  ASSERT_TRUE(slow.connected());
  const std::string frame = RawGRPCConn::Frame(Batch("s", 1000, 128));  // 0.6 MB
  ASSERT_GT(frame.size(), 500000u);
  constexpr size_t kPiece = 8 << 10;  // every 100 ms: 80 KB/s, eight seconds in all
  const int32_t id = slow.StartBytes("/brindlow.VectorService/AddVectorsBatch", frame.substr(0, kPiece), false);
  ASSERT_GT(id, 0);
  for (size_t at = kPiece; at < frame.size() && !slow.streams().at(id).closed; at += kPiece) {
    slow.Pump([] { return false; }, 100ms);
    slow.Send(id, std::string_view(frame).substr(at, kPiece), at + kPiece >= frame.size());
  }
  ASSERT_TRUE(slow.Pump([&] { return slow.streams().at(id).closed; }, 30s));
  const RawGRPCConn::Stream& st = slow.streams().at(id);
  EXPECT_EQ(st.grpc_status, "0") << st.grpc_message;
  EXPECT_EQ(svc->store.size(), 1000u);
}

// A client that opens calls and resets them at once, in a loop, is told
// to go away (GOAWAY) and its connection ends; what its calls left is
// freed, and another client's calls answer meanwhile and after.
TEST_F(GRPCSlowClientsTest, CallsResetInALoopEndTheirConnection) {
  auto svc = std::make_shared<FakeService>();
  for (int i = 0; i < 50; i++) svc->store["v" + std::to_string(i)] = index::Vector{"v" + std::to_string(i), {1}, {}};
  auto s = Start(svc, 10s, 10s);
  RawGRPCConn hostile(s->port(), 65535);
  ASSERT_TRUE(hostile.connected());
  ::brindlow::ListVectorsRequest page;
  bool broke = false;
  int opened = 0;
  // Far more than the library lets through before it ends the connection.
  for (; opened < 100000 && !hostile.going_away() && !broke; opened++) {
    const int32_t id = hostile.Start("/brindlow.VectorService/ListVectors", page);
    if (id <= 0) break;
    hostile.Reset(id);
    if (opened % 64 == 0) broke = !hostile.Pump([] { return false; }, 1ms);
  }
  // The connection ends: GOAWAY, then the server closes it.
  EXPECT_TRUE(hostile.going_away() || broke || !hostile.Pump([] { return false; }, 10s))
      << opened << " calls opened and reset";
  EXPECT_LT(opened, 100000);
  auto stub = ::brindlow::VectorService::NewStub(OwnChannel(s->port()));
  grpc::ClientContext ctx;
  Within(ctx, 20s);
  ::brindlow::ListVectorsResponse resp;
  grpc::Status st = stub->ListVectors(&ctx, page, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.vectors_size(), 50);
}

// One connection with many large calls at once: most wait for a worker
// with the first bytes of their request, and those that run are read to
// their end however much the waiting ones hold of the connection's
// window. Each request is read whole (and refused: its bytes are no
// message); none waits out the read timeout for bytes its client cannot
// send.
TEST_F(GRPCSlowClientsTest, ManyLargeCallsOnOneConnectionAreAllRead) {
  auto svc = std::make_shared<FakeService>();
  // A read timeout a busy machine's pauses cannot reach: a request held up
  // by the waiting ones still waits it out, and answers 4.
  auto s = Start(svc, 15s, 10s);
  RawGRPCConn client(s->port(), 65535);
  ASSERT_TRUE(client.connected());
  constexpr size_t kBytes = 300 << 10;
  std::string junk(5 + kBytes, '\xff');  // field tags no message has
  junk[0] = 0;
  for (int i = 0; i < 4; i++) junk[1 + i] = static_cast<char>(kBytes >> (24 - 8 * i));
  constexpr int kCalls = 220;
  for (int i = 0; i < kCalls; i++) ASSERT_GT(client.StartBytes("/brindlow.VectorService/AddVectorsBatch", junk, true), 0);
  ASSERT_TRUE(client.Pump([&] { return client.Closed() == kCalls; }, 300s)) << client.Closed() << " answered";
  for (const auto& [id, st] : client.streams()) {
    EXPECT_EQ(st.grpc_status, "3") << id << ": " << st.grpc_message;
  }
}

// A client that takes a page slowly but steadily, a little every tenth
// of a second, takes all of it, though that lasts several write timeouts:
// only a client that takes nothing for a write timeout is cut.
TEST_F(GRPCSlowClientsTest, SlowButSteadyReaderTakesTheWholePage) {
  auto svc = std::make_shared<FakeService>();
  for (int i = 0; i < 100; i++) {
    const std::string id = "v" + std::to_string(1000 + i);
    svc->store[id] = index::Vector{id, std::vector<double>(1024, 0.5), {}};
  }
  // A write timeout fifty reads long, so that a loaded machine's late
  // reader is not taken for a stalled one.
  auto s = Start(svc, 10s, 5s);
  RawGRPCConn reader(s->port(), 16 << 10);
  ASSERT_TRUE(reader.connected());
  ::brindlow::ListVectorsRequest page;
  page.set_limit(1000);
  const int32_t id = reader.Start("/brindlow.VectorService/ListVectors", page);
  ASSERT_GT(id, 0);
  // 4 KiB every 100 ms: 40 KB/s, the 0.8 MB page in about twenty seconds,
  // four write timeouts.
  for (int i = 0; i < 4000 && !reader.streams().at(id).closed && !reader.going_away(); i++) {
    reader.Pump([] { return false; }, 100ms);
    reader.Grant(id, 4 << 10);
  }
  const RawGRPCConn::Stream& st = reader.streams().at(id);
  ASSERT_TRUE(st.closed);
  EXPECT_EQ(st.reset_code, 0u);
  EXPECT_EQ(st.grpc_status, "0") << st.grpc_message;
  EXPECT_GT(st.body_bytes, 100u * 1024 * 8);
}

}  // namespace
}  // namespace brindlow::api
