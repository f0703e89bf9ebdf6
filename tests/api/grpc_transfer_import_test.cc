// brindlow.DataPlaneTransfer's receiving calls over the wire, against a
// destination role whose answers the test sets: every refusal with its
// status and no file left behind, the upload's staging, the order of two
// streams of one segment, and the build's working directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/fake_service.h"
#include "api/grpc_raw_client.h"
#include "api/grpc_test_server.h"
#include "api/transfer_client.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "core/service/prebuilt_spool.h"

namespace brindlow::api {
namespace {

using namespace std::chrono_literals;
using testing::Entries;
using testing::GRPCTestServer;
using testing::ManifestMessage;
using testing::RecordMessage;
using testing::TransferClient;
using testing::WireManifest;
using testing::WireRecord;
using ApplyMsg = ::brindlow::ApplyPrebuiltSegmentRequest;
using BuildMsg = ::brindlow::BuildPrebuiltSegmentRequest;
using UploadMsg = ::brindlow::UploadPrebuiltSnapshotRequest;
namespace fs = std::filesystem;

constexpr int64_t kMaxDim = 8;

// A destination whose answers the test sets; it records what it was asked.
// It keeps the files of a streamed segment under dir as a shard keeps them
// under its vector path.
class FakeDestination : public core::ShardTransferBase {
 public:
  core::ShardTransferCapabilities Capabilities() const override {
    return {core::ShardTransferCapability::kPrebuiltDestination, core::ShardTransferCapability::kIncomingFiles};
  }

  Result<std::unique_ptr<core::PrebuiltRecordSpool>> NewIncomingSpool(const ann::SegmentManifest& manifest) override {
    return core::NewPrebuiltANNRecordSpool(dir + "/incoming-ann", manifest);
  }
  Error ApplyIncomingSpool(const ann::SegmentManifest& manifest, const std::string& records_path) override {
    return ApplyPrebuiltANNSnapshotSpoolFile(dir + "/incoming-ann/" + manifest.segment_id + ".snapshot", manifest,
                                             records_path);
  }
  Result<std::string> NewBuildDirectory() override {
    FileSystem* fs = FileSystem::Default();
    if (Error err = fs->CreateDirectories(dir, 0755, nullptr); !err.ok()) return err;
    return fs->CreateUniqueDirectory(dir, core::kPrebuiltBuildDirPrefix);
  }

  Result<std::vector<core::IDMappingEntry>> ReservePrebuiltIDs(const std::vector<std::string>& ids) override {
    {
      std::unique_lock<std::mutex> lock(mu);
      reserve_calls++;
      entered.notify_all();
      released.wait(lock, [&] { return !hold_reservations; });
    }
    if (!reserve_error.ok()) return reserve_error;
    std::vector<core::IDMappingEntry> out;
    for (size_t i = 0; i < ids.size(); i++) out.push_back({ids[i], first_reserved + static_cast<int64_t>(i)});
    return out;
  }

  Result<std::string> UploadPrebuiltSnapshot(const ann::SegmentManifest& manifest,
                                             const std::string& source_path) override {
    std::lock_guard<std::mutex> lock(mu);
    uploaded_from = source_path;
    if (Error err = manifest.VerifyPayloadFile(source_path); !err.ok()) return err;
    return source_path;
  }

  Error ApplyPrebuiltSegment(const ann::SegmentManifest& manifest, const core::PrebuiltANNReplay& replay) override {
    std::vector<core::PrebuiltANNRecord> got;
    Error err = replay([&](const core::PrebuiltANNRecord& r) {
      got.push_back(r);
      return Error();
    });
    std::lock_guard<std::mutex> lock(mu);
    applied_manifest = manifest;
    records = got;
    return err;
  }

  Error ApplyPrebuiltANNSnapshotSpoolFile(const std::string& snapshot_path, const ann::SegmentManifest& manifest,
                                          const std::string& records_path) override {
    const int now = ++in_flight;
    {
      std::unique_lock<std::mutex> lock(mu);
      max_in_flight = std::max(max_in_flight, now);
      apply_calls++;
      entered.notify_all();
      released.wait(lock, [&] { return !hold_applies; });
      snapshot = snapshot_path;
      applied_manifest = manifest;
      records.clear();
    }
    auto replay = core::OpenPrebuiltANNRecordReplay(records_path, manifest);
    Error err = replay.ok() ? (*replay)([&](const core::PrebuiltANNRecord& r) {
      std::lock_guard<std::mutex> lock(mu);
      records.push_back(r);
      return Error();
    })
                            : replay.error();
    in_flight--;
    return err.ok() ? apply_error : err;
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    hold_applies = false;
    hold_reservations = false;
    released.notify_all();
  }

  std::mutex mu;
  std::condition_variable entered, released;
  bool hold_applies = false;
  bool hold_reservations = false;
  int reserve_calls = 0;
  std::atomic<int> in_flight{0};
  int max_in_flight = 0;
  int apply_calls = 0;
  Error reserve_error, apply_error;
  int64_t first_reserved = 1;
  std::string dir;
  std::string snapshot, uploaded_from;
  ann::SegmentManifest applied_manifest;
  std::vector<core::PrebuiltANNRecord> records;
};

class DestinationService : public testing::FakeService {
 public:
  core::ShardTransfer* Transfer() override { return &transfer; }
  FakeDestination transfer;
};

class GRPCTransferImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_->transfer.dir = VectorDir();
    Start(svc_);
  }

  void Start(std::shared_ptr<core::VectorService> svc, front::Duration read_timeout = front::Duration(0)) {
    server_.reset();
    front::ServerOptions o = testing::GRPCOptions(tmp_.path());
    o.shard.max_vector_dim = kMaxDim;
    o.read_timeout = read_timeout;
    server_ = std::make_unique<GRPCTestServer>(testing::GRPCOver(std::move(svc), o));
    ASSERT_TRUE(server_->serving());
    client_ = std::make_unique<TransferClient>(server_->Channel());
  }

  std::string VectorDir() const { return tmp_.File("vectors"); }
  std::string Incoming() const { return tmp_.File("vectors/incoming-ann"); }

  brindlow::testing::TempDir tmp_;
  std::shared_ptr<DestinationService> svc_ = std::make_shared<DestinationService>();
  std::unique_ptr<GRPCTestServer> server_;
  std::unique_ptr<TransferClient> client_;
};

void ExpectStatus(const grpc::Status& st, grpc::StatusCode code, const std::string& message) {
  EXPECT_EQ(st.error_code(), code) << st.error_message();
  EXPECT_EQ(st.error_message(), message);
}

// ---- upload ----

TEST_F(GRPCTransferImportTest, UploadRefusalsLeaveNoFile) {
  const std::string payload = "prebuilt snapshot bytes";
  auto manifest = [&](const std::string& id) { return WireManifest(id, 2, 4, payload); };
  auto wrong_digest = manifest("d");
  wrong_digest.set_payload_sha256(testing::HexSha256("other bytes"));
  auto no_nodes = manifest("n");
  no_nodes.set_nodes(0);
  auto huge = manifest("h");
  huge.set_payload_bytes(int64_t{1} << 62);
  struct Case {
    std::string name;
    std::vector<UploadMsg> msgs;
    std::string message;  // a prefix for the bound's row
    grpc::StatusCode code = grpc::StatusCode::INVALID_ARGUMENT;
  };
  std::vector<Case> cases = {
      {"no manifest at all", {}, "snapshot manifest is required"},
      {"a chunk first", {testing::ChunkMessage("x")}, "snapshot manifest is required before chunks"},
      {"a message without body first", {UploadMsg()}, "snapshot manifest is required before chunks"},
      {"a second manifest",
       {ManifestMessage<UploadMsg>(manifest("a")), ManifestMessage<UploadMsg>(manifest("a"))},
       "snapshot manifest must be the first and only manifest message"},
      {"chunks past the manifest's size",
       {ManifestMessage<UploadMsg>(manifest("p")), testing::ChunkMessage(payload + "!")},
       "snapshot exceeds manifest size"},
      {"fewer bytes than the manifest's size",
       {ManifestMessage<UploadMsg>(manifest("s")), testing::ChunkMessage(payload.substr(1))},
       "snapshot size mismatch"},
      {"a digest that does not match", testing::UploadMessages(wrong_digest, payload), "snapshot checksum mismatch"},
      {"a manifest without nodes", testing::UploadMessages(no_nodes, payload),
       "invalid segment manifest identity or dimensions"},
      {"more than the staging holds", {ManifestMessage<UploadMsg>(huge)},
       "staged prebuilt snapshots would exceed their limit: 4611686018427387904 bytes announced",
       grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const char* id : {"", "   ", "a/b", "a\\b", "a:b", "a b", "../x", "seg\n", "caf\xc3\xa9"}) {
    cases.push_back({std::string("segment ID ") + id, testing::UploadMessages(manifest(id), payload),
                     "invalid snapshot segment ID"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::brindlow::UploadPrebuiltSnapshotResponse resp;
    grpc::Status st = client_->Upload(c.msgs, &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(Entries(Incoming()), std::vector<std::string>{});
  }
  // Nothing was written outside the incoming directory either.
  for (const std::string& name : Entries(VectorDir())) EXPECT_EQ(name, "incoming-ann");
}

TEST_F(GRPCTransferImportTest, UploadStagesTheSnapshotOnce) {
  const std::string payload(1000, 'z');
  ::brindlow::UploadPrebuiltSnapshotResponse resp;
  grpc::Status st = client_->Upload(testing::UploadMessages(WireManifest("seg-1", 3, 4, payload), payload, 64), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const std::string target = Incoming() + "/seg-1.snapshot";
  EXPECT_EQ(resp.artifact_path(), target);
  EXPECT_EQ(resp.bytes_received(), 1000);
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), payload);

  // Empty chunks are passed over; the same bytes again are no error.
  auto again = testing::UploadMessages(WireManifest("seg-1", 3, 4, payload), payload, 500);
  again.insert(again.begin() + 1, testing::ChunkMessage(""));
  again.push_back(UploadMsg());
  ASSERT_TRUE(client_->Upload(again, &resp).ok());
  // Other bytes under the same name are refused and the first file stays.
  const std::string other(1000, 'y');
  st = client_->Upload(testing::UploadMessages(WireManifest("seg-1", 3, 4, other), other), &resp);
  ExpectStatus(st, grpc::StatusCode::INVALID_ARGUMENT, "snapshot destination already exists with different content");
  EXPECT_EQ(Entries(Incoming()), std::vector<std::string>{"seg-1.snapshot"});

  // Two dots are a name like any other, inside the incoming directory.
  ASSERT_TRUE(client_->Upload(testing::UploadMessages(WireManifest("..", 3, 4, payload), payload), &resp).ok());
  EXPECT_EQ(resp.artifact_path(), Incoming() + "/...snapshot");
  EXPECT_EQ(Entries(Incoming()), (std::vector<std::string>{"...snapshot", "seg-1.snapshot"}));
  EXPECT_EQ(Entries(VectorDir()), std::vector<std::string>{"incoming-ann"});
}

TEST_F(GRPCTransferImportTest, CancelledUploadLeavesNoTemporary) {
  const std::string payload(1 << 20, 'c');
  grpc::ClientContext ctx;
  testing::Limit(ctx);
  ::brindlow::UploadPrebuiltSnapshotResponse resp;
  auto writer = client_->stub->UploadPrebuiltSnapshot(&ctx, &resp);
  ASSERT_TRUE(writer->Write(ManifestMessage<UploadMsg>(WireManifest("cut", 3, 4, payload))));
  ASSERT_TRUE(writer->Write(testing::ChunkMessage(payload.substr(0, 4096))));
  // The server has the temporary open once it took the manifest.
  for (int i = 0; i < 500 && Entries(Incoming()).empty(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Entries(Incoming()).size(), 1u);
  ctx.TryCancel();
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  for (int i = 0; i < 500 && !Entries(Incoming()).empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Entries(Incoming()), std::vector<std::string>{});
}

// ---- reserve ----

TEST_F(GRPCTransferImportTest, ReserveBoundsAndErrors) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10001; i++) ids.push_back("id" + std::to_string(i));
  ::brindlow::ReservePrebuiltIDsResponse resp;
  const std::string bounds = "prebuilt ID reservation requires 1..10000 IDs";
  ExpectStatus(client_->Reserve({}, &resp), grpc::StatusCode::INVALID_ARGUMENT, bounds);
  ExpectStatus(client_->Reserve(ids, &resp), grpc::StatusCode::INVALID_ARGUMENT, bounds);
  ids.pop_back();
  ASSERT_TRUE(client_->Reserve(ids, &resp).ok());
  ASSERT_EQ(resp.mappings_size(), 10000);
  EXPECT_EQ(resp.mappings(9999).id(), "id9999");
  EXPECT_EQ(resp.mappings(9999).internal_id(), 10000);

  svc_->transfer.first_reserved = std::numeric_limits<int32_t>::max();
  ExpectStatus(client_->Reserve({"a", "b"}, &resp), grpc::StatusCode::INTERNAL, "internal ID exceeds the wire range");
  svc_->transfer.reserve_error = Error::New(ErrorCode::kInvalidArgument, "id is required");
  ExpectStatus(client_->Reserve({"a"}, &resp), grpc::StatusCode::FAILED_PRECONDITION, "id is required");
}

// Without a destination every receiving call but the upload is refused;
// the upload still stages below the vector path.
TEST_F(GRPCTransferImportTest, NodeWithoutDestination) {
  Start(std::make_shared<testing::FakeService>());
  const std::string disabled = "prebuilt ANN application is disabled";
  ::brindlow::ReservePrebuiltIDsResponse reserved;
  ExpectStatus(client_->Reserve({"a"}, &reserved), grpc::StatusCode::UNAVAILABLE, disabled);
  const std::string payload = "bytes";
  auto m = WireManifest("seg", 1, 2, payload);
  ::brindlow::ApplyPrebuiltSegmentResponse applied;
  ExpectStatus(client_->Apply({ManifestMessage<ApplyMsg>(m)}, &applied), grpc::StatusCode::UNAVAILABLE, disabled);
  ::brindlow::BuildPrebuiltSegmentResponse built;
  ExpectStatus(client_->Build({ManifestMessage<BuildMsg>(m)}, &built), grpc::StatusCode::UNAVAILABLE, disabled);
  ::brindlow::UploadPrebuiltSnapshotResponse uploaded;
  ASSERT_TRUE(client_->Upload(testing::UploadMessages(m, payload), &uploaded).ok());
  EXPECT_EQ(Entries(Incoming()), std::vector<std::string>{"seg.snapshot"});
}

// ---- apply ----

TEST_F(GRPCTransferImportTest, ApplyRefusals) {
  auto m = [](const std::string& id, int dim = 2) { return WireManifest(id, 2, dim, "snapshot"); };
  auto no_nodes = m("n");
  no_nodes.set_nodes(0);
  const auto rec = RecordMessage<ApplyMsg>(WireRecord("a", 1, {1, 2}));
  const std::string first = "manifest must be the first message with a safe segment ID";
  const std::string before = "manifest is required before vector records";
  svc_->transfer.apply_error = Error::New(ErrorCode::kDataLoss, "prebuilt record count mismatch");
  struct Case {
    std::string name;
    std::vector<ApplyMsg> msgs;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no manifest at all", {}, grpc::StatusCode::INVALID_ARGUMENT, "manifest is required"},
      {"a record first", {rec}, grpc::StatusCode::INVALID_ARGUMENT, before},
      {"a message without record", {ManifestMessage<ApplyMsg>(m("s")), ApplyMsg()},
       grpc::StatusCode::INVALID_ARGUMENT, before},
      {"a second manifest", {ManifestMessage<ApplyMsg>(m("s")), ManifestMessage<ApplyMsg>(m("s"))},
       grpc::StatusCode::INVALID_ARGUMENT, first},
      {"a colon in the segment ID", {ManifestMessage<ApplyMsg>(m("a:b"))}, grpc::StatusCode::INVALID_ARGUMENT, first},
      {"a manifest without nodes", {ManifestMessage<ApplyMsg>(no_nodes)}, grpc::StatusCode::INVALID_ARGUMENT,
       "invalid segment manifest identity or dimensions"},
      {"a dimension above the limit", {ManifestMessage<ApplyMsg>(m("s", kMaxDim + 1))},
       grpc::StatusCode::INVALID_ARGUMENT, "vector dimension exceeds configured max (8)"},
      {"a record of another width",
       {ManifestMessage<ApplyMsg>(m("s")), RecordMessage<ApplyMsg>(WireRecord("a", 1, {1, 2, 3}))},
       grpc::StatusCode::INVALID_ARGUMENT, "invalid prebuilt vector record"},
      {"an internal ID below 1", {ManifestMessage<ApplyMsg>(m("s")), RecordMessage<ApplyMsg>(WireRecord("a", -1, {1, 2}))},
       grpc::StatusCode::INVALID_ARGUMENT, "invalid prebuilt vector record"},
      {"a failing apply", {ManifestMessage<ApplyMsg>(m("s")), rec}, grpc::StatusCode::FAILED_PRECONDITION,
       "prebuilt record count mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::brindlow::ApplyPrebuiltSegmentResponse resp;
    ExpectStatus(client_->Apply(c.msgs, &resp), c.code, c.message);
    // A failed apply leaves its sealed records for the shard's journal;
    // nothing else outlives a call.
    for (const std::string& name : Entries(Incoming())) {
      EXPECT_EQ(name, "s.records") << "left behind";
      fs::remove(Incoming() + "/" + name);
    }
  }
  EXPECT_EQ(svc_->transfer.apply_calls, 1);
}

TEST_F(GRPCTransferImportTest, ApplyHandsTheRecordsToTheShard) {
  auto m = WireManifest("seg-7", 3, 2, "snapshot");
  std::vector<ApplyMsg> msgs = {ManifestMessage<ApplyMsg>(m)};
  for (int i = 0; i < 3; i++) {
    msgs.push_back(RecordMessage<ApplyMsg>(WireRecord("v" + std::to_string(i), 40 + i, {float(i), 0.5f})));
  }
  ::brindlow::ApplyPrebuiltSegmentResponse resp;
  ASSERT_TRUE(client_->Apply(msgs, &resp).ok());
  EXPECT_EQ(resp.segment_id(), "seg-7");
  EXPECT_EQ(resp.vectors_committed(), 3);
  EXPECT_EQ(svc_->transfer.snapshot, Incoming() + "/seg-7.snapshot");
  EXPECT_EQ(svc_->transfer.applied_manifest.segment_id, "seg-7");
  EXPECT_EQ(svc_->transfer.applied_manifest.version, 1);
  EXPECT_EQ(svc_->transfer.applied_manifest.state, "sealed");
  EXPECT_EQ(svc_->transfer.applied_manifest.payload_sha256, m.payload_sha256());
  ASSERT_EQ(svc_->transfer.records.size(), 3u);
  EXPECT_EQ(svc_->transfer.records[2].id, "v2");
  EXPECT_EQ(svc_->transfer.records[2].internal_id, 42);
  EXPECT_EQ(svc_->transfer.records[2].values, (std::vector<double>{2, 0.5}));
  EXPECT_EQ(Entries(Incoming()), std::vector<std::string>{}) << "the records file goes once applied";
}

// A sender's retry opens a second stream of the same segment while the
// first one applies: the second waits for the first to finish with the
// shared records file, and both end.
TEST_F(GRPCTransferImportTest, ApplyStreamsOfOneSegmentTakeTurns) {
  svc_->transfer.hold_applies = true;
  auto msgs = [](const std::string& id) {
    return std::vector<ApplyMsg>{ManifestMessage<ApplyMsg>(WireManifest(id, 1, 2, "snapshot")),
                                 RecordMessage<ApplyMsg>(WireRecord("a", 1, {1, 2}))};
  };
  auto apply = [&](const std::string& id) {
    return std::async(std::launch::async, [&, id] {
      ::brindlow::ApplyPrebuiltSegmentResponse resp;
      return client_->Apply(msgs(id), &resp);
    });
  };
  auto first = apply("same");
  {
    std::unique_lock<std::mutex> lock(svc_->transfer.mu);
    ASSERT_TRUE(svc_->transfer.entered.wait_for(lock, 30s, [&] { return svc_->transfer.apply_calls == 1; }));
  }
  auto second = apply("same");
  auto other = apply("other");  // another segment is not held up
  {
    std::unique_lock<std::mutex> lock(svc_->transfer.mu);
    ASSERT_TRUE(svc_->transfer.entered.wait_for(lock, 30s, [&] { return svc_->transfer.apply_calls == 2; }));
  }
  // The second stream of "same" has not even spooled: only the first one's
  // records and the other segment's are there.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(svc_->transfer.apply_calls, 2);
  EXPECT_EQ(Entries(Incoming()), (std::vector<std::string>{"other.records", "same.records"}));
  svc_->transfer.Release();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_TRUE(other.get().ok());
  EXPECT_EQ(svc_->transfer.apply_calls, 3);
}

// ---- build ----

TEST_F(GRPCTransferImportTest, BuildRefusalsRemoveTheBuildDirectory) {
  auto m = [](int nodes) { return WireManifest("b", nodes, 2, "x"); };
  auto rec = [](int i) { return RecordMessage<BuildMsg>(WireRecord("r" + std::to_string(i), 0, {1, float(i)})); };
  auto with = [&](auto edit) {
    auto x = m(3);
    edit(x);
    return std::vector<BuildMsg>{ManifestMessage<BuildMsg>(x)};
  };
  const std::string bad = "invalid destination build manifest";
  const std::string mismatch = "destination build record cardinality mismatch";
  struct Case {
    std::string name;
    std::vector<BuildMsg> msgs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no manifest at all", {}, mismatch},
      {"no nodes", with([](auto& x) { x.set_nodes(0); }), bad},
      {"10001 nodes", with([](auto& x) { x.set_nodes(10001); }), bad},
      {"no dimension", with([](auto& x) { x.set_dimension(0); }), bad},
      {"no m", with([](auto& x) { x.set_m(0); }), bad},
      {"no ef_construction", with([](auto& x) { x.set_ef_construction(-1); }), bad},
      {"a blank metric", with([](auto& x) { x.set_metric(" "); }), bad},
      {"a dimension above the limit", with([](auto& x) { x.set_dimension(kMaxDim + 1); }),
       "vector dimension exceeds configured max (8)"},
      {"a slash in the segment ID", with([](auto& x) { x.set_segment_id("a/b"); }),
       "manifest must be the first message with a safe segment ID"},
      {"a second manifest", {ManifestMessage<BuildMsg>(m(3)), ManifestMessage<BuildMsg>(m(3))},
       "manifest must be the first message with a safe segment ID"},
      {"a record first", {rec(1)}, "manifest is required before vector records"},
      {"a fourth record of three", {ManifestMessage<BuildMsg>(m(3)), rec(1), rec(2), rec(3), rec(4)},
       "destination build received too many records"},
      {"two records of three", {ManifestMessage<BuildMsg>(m(3)), rec(1), rec(2)}, mismatch},
      {"a record of another width",
       {ManifestMessage<BuildMsg>(m(3)), RecordMessage<BuildMsg>(WireRecord("r", 0, {1}))},
       "invalid prebuilt vector record"},
  };
  fs::create_directories(VectorDir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::brindlow::BuildPrebuiltSegmentResponse resp;
    ExpectStatus(client_->Build(c.msgs, &resp), grpc::StatusCode::INVALID_ARGUMENT, c.message);
    EXPECT_EQ(Entries(VectorDir()), std::vector<std::string>{});
  }
}

// ---- every stream ----

// The bytes of a message that does not decode as any request of the
// service: a field 1 (a manifest) whose length runs past the message.
const std::string kNotAMessage = std::string("\x0a\xff\xff\xff\x0f", 5);

template <typename Msg>
std::vector<std::string> Bytes(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const Msg& m : msgs) out.push_back(m.SerializeAsString());
  return out;
}

// A whole, valid stream followed by a message that does not decode is the
// client's error: the stream fails and commits nothing.
TEST_F(GRPCTransferImportTest, MessageThatDoesNotDecodeFailsTheStream) {
  const std::string payload = "prebuilt snapshot bytes";
  std::vector<ApplyMsg> apply = {ManifestMessage<ApplyMsg>(WireManifest("a", 1, 2, "snapshot")),
                                 RecordMessage<ApplyMsg>(WireRecord("r1", 1, {1, 2}))};
  std::vector<BuildMsg> build = {ManifestMessage<BuildMsg>(WireManifest("b", 2, 2, "x")),
                                 RecordMessage<BuildMsg>(WireRecord("r1", 0, {1, 2})),
                                 RecordMessage<BuildMsg>(WireRecord("r2", 0, {2, 1}))};
  struct Case {
    std::string path;
    std::vector<std::string> msgs;
    std::string message;
  };
  const Case cases[] = {
      {"/brindlow.DataPlaneTransfer/UploadPrebuiltSnapshot",
       Bytes(testing::UploadMessages(WireManifest("u", 2, 4, payload), payload)),
       "malformed brindlow.UploadPrebuiltSnapshotRequest message"},
      {"/brindlow.DataPlaneTransfer/ApplyPrebuiltSegment", Bytes(apply),
       "malformed brindlow.ApplyPrebuiltSegmentRequest message"},
      {"/brindlow.DataPlaneTransfer/BuildPrebuiltSegment", Bytes(build),
       "malformed brindlow.BuildPrebuiltSegmentRequest message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Whole, the stream commits; only the message after it differs.
    std::vector<std::string> msgs = c.msgs;
    msgs.push_back(kNotAMessage);
    ExpectStatus(testing::SendBytes(server_->Channel(), c.path, msgs), grpc::StatusCode::INVALID_ARGUMENT,
                 c.message);
    EXPECT_EQ(Entries(Incoming()), std::vector<std::string>{});
  }
  EXPECT_EQ(svc_->transfer.apply_calls, 0);
  EXPECT_TRUE(svc_->transfer.records.empty());
  EXPECT_EQ(svc_->transfer.reserve_calls, 0);

  // The same streams whole commit.
  ::brindlow::UploadPrebuiltSnapshotResponse uploaded;
  ASSERT_TRUE(client_->Upload(testing::UploadMessages(WireManifest("u", 2, 4, payload), payload), &uploaded).ok());
  ::brindlow::ApplyPrebuiltSegmentResponse applied;
  ASSERT_TRUE(client_->Apply(apply, &applied).ok());
  EXPECT_EQ(svc_->transfer.apply_calls, 1);
}

// A stream that sends its manifest and then nothing is cancelled at the
// read timeout, whatever the client's deadline, and leaves nothing behind.
TEST_F(GRPCTransferImportTest, StreamIdlePastTheReadTimeoutIsCancelled) {
  Start(svc_, std::chrono::milliseconds(300));
  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext*)> stall;
  };
  auto stalled = [](auto writer, const auto& manifest) {
    EXPECT_TRUE(writer->Write(manifest));
    return writer->Finish();  // no WritesDone: the client keeps the stream open
  };
  const Case cases[] = {
      {"upload",
       [&](grpc::ClientContext* ctx) {
         ::brindlow::UploadPrebuiltSnapshotResponse r;
         return stalled(client_->stub->UploadPrebuiltSnapshot(ctx, &r),
                        ManifestMessage<UploadMsg>(WireManifest("u", 2, 4, "payload")));
       }},
      {"apply",
       [&](grpc::ClientContext* ctx) {
         ::brindlow::ApplyPrebuiltSegmentResponse r;
         return stalled(client_->stub->ApplyPrebuiltSegment(ctx, &r),
                        ManifestMessage<ApplyMsg>(WireManifest("a", 1, 2, "snapshot")));
       }},
      {"build",
       [&](grpc::ClientContext* ctx) {
         ::brindlow::BuildPrebuiltSegmentResponse r;
         return stalled(client_->stub->BuildPrebuiltSegment(ctx, &r),
                        ManifestMessage<BuildMsg>(WireManifest("b", 2, 2, "x")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    testing::Limit(ctx, std::chrono::seconds(20));
    const auto start = std::chrono::steady_clock::now();
    ExpectStatus(c.stall(&ctx), grpc::StatusCode::DEADLINE_EXCEEDED, "no message within the read timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The client has its answer as the server cancels; the handler's
    // clean-up follows.
    auto left = [&] {
      std::vector<std::string> names = Entries(Incoming());
      for (const std::string& name : Entries(VectorDir())) {
        if (name != "incoming-ann") names.push_back(name);
      }
      return names;
    };
    for (int i = 0; i < 500 && !left().empty(); i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(left(), std::vector<std::string>{});
  }
  EXPECT_EQ(svc_->transfer.apply_calls, 0);
}

// Streams of one client that send a manifest and then stall take a share
// of the stream threads only: the rest wait for a place and are refused
// once the wait is over, and the peer services' unary calls and another
// client's streams are served meanwhile.
TEST_F(GRPCTransferImportTest, StalledStreamsOfOneClientStarveNoOne) {
  constexpr int kStalled = 40;
  constexpr int kShare = 8;  // a client address's streams at most
  Start(svc_, std::chrono::seconds(60));  // no stream times out meanwhile
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 4; i++) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channels.push_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()),
                                                 grpc::InsecureChannelCredentials(), args));
  }
  struct Stalled {
    grpc::ClientContext ctx;
    ::brindlow::UploadPrebuiltSnapshotResponse resp;
    std::unique_ptr<grpc::ClientAsyncWriter<UploadMsg>> writer;
    grpc::Status status;
  };
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<Stalled>> stalled;
  std::vector<std::unique_ptr<::brindlow::DataPlaneTransfer::Stub>> stubs;
  for (auto& ch : channels) stubs.push_back(::brindlow::DataPlaneTransfer::NewStub(ch));
  const UploadMsg manifest = ManifestMessage<UploadMsg>(WireManifest("s", 2, 4, "payload"));
  // Each stream's finish is tagged with the stream; other tags are the
  // steps before it, awaited one at a time.
  std::set<void*> finished;
  // Takes events until want's (true) or until none comes for 10 s.
  auto next = [&](void* want) {
    for (;;) {
      void* tag = nullptr;
      bool ok = false;
      const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
      if (cq.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return false;
      if (tag == want) return true;
      finished.insert(tag);
      if (want == nullptr) return true;
    }
  };
  for (int i = 0; i < kStalled; i++) {
    auto s = std::make_unique<Stalled>();
    auto& stub = *stubs[static_cast<size_t>(i) % stubs.size()];
    s->writer = stub.PrepareAsyncUploadPrebuiltSnapshot(&s->ctx, &s->resp, &cq);
    s->writer->StartCall(&s->resp);
    ASSERT_TRUE(next(&s->resp));
    s->writer->Write(manifest, &s->writer);
    ASSERT_TRUE(next(&s->writer));
    s->writer->Finish(&s->status, s.get());
    stalled.push_back(std::move(s));
  }
  // Another client (the same host over IPv6) gets its stream, and the
  // unary calls of both peer services answer as they would anyway.
  auto other = grpc::CreateChannel("[::1]:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials());
  TransferClient other_client(other);
  const std::string payload = "payload";
  ::brindlow::UploadPrebuiltSnapshotResponse uploaded;
  grpc::Status st = other_client.Upload(testing::UploadMessages(WireManifest("o", 2, 4, payload), payload), &uploaded);
  EXPECT_TRUE(st.ok()) << st.error_message();
  {
    grpc::ClientContext ctx;
    testing::Limit(ctx);
    ::brindlow::CampaignResponse resp;
    st = ::brindlow::ClusterControl::NewStub(channels[0])->Campaign(&ctx, {}, &resp);
    ExpectStatus(st, grpc::StatusCode::UNAVAILABLE, "cluster control plane is disabled");
  }
  {
    grpc::ClientContext ctx;
    testing::Limit(ctx);
    ::brindlow::GetVectorCountResponse resp;
    st = stubs[0]->GetVectorCount(&ctx, {}, &resp);
    ExpectStatus(st, grpc::StatusCode::UNIMPLEMENTED, "vector count is unsupported");
  }

  // The streams past the share end once their wait is over; the others
  // stay open.
  while (finished.size() < kStalled - kShare && next(nullptr)) {
  }
  ASSERT_EQ(finished.size(), static_cast<size_t>(kStalled - kShare));
  for (void* tag : finished) {
    const grpc::Status& st = static_cast<Stalled*>(tag)->status;
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
    EXPECT_EQ(st.error_message(),
              "no stream place freed within 5 s (the server runs 32 streams, a client address 8 at most); retry "
              "later");
  }

  for (auto& s : stalled) s->ctx.TryCancel();
  while (finished.size() < stalled.size() && next(nullptr)) {
  }
  EXPECT_EQ(finished.size(), stalled.size());
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

// A stream whose client sends a little now and then, never idle for the
// read timeout, is cancelled once it has moved less than the minimum rate
// over that long: it would hold a stream thread for days.
TEST_F(GRPCTransferImportTest, TricklingStreamIsCancelled) {
  // A read timeout thirty bytes long: a loaded machine's late byte is not
  // taken for silence.
  Start(svc_, std::chrono::seconds(3));
  const std::string payload(4096, 'p');
  testing::RawGRPCConn client(server_->port(), 65535);
  ASSERT_TRUE(client.connected());
  const int32_t id = client.Start("/brindlow.DataPlaneTransfer/UploadPrebuiltSnapshot",
                                  ManifestMessage<UploadMsg>(WireManifest("t", 2, 4, payload)), /*end=*/false);
  ASSERT_GT(id, 0);
  // One byte every 100 ms, for 30 s at most: the server ends it first.
  size_t sent = 0;
  while (sent < 300 && !client.streams().at(id).closed) {
    client.Send(id, testing::RawGRPCConn::Frame(testing::ChunkMessage(payload.substr(sent, 1))), false);
    sent++;
    client.Pump([] { return false; }, 100ms);
  }
  ASSERT_TRUE(client.Pump([&] { return client.streams().at(id).closed; }, 20s));
  const testing::RawGRPCConn::Stream& st = client.streams().at(id);
  EXPECT_EQ(st.grpc_status, "4");
  EXPECT_EQ(st.grpc_message, "the client moved fewer than 1024 bytes a second over the read timeout");
  EXPECT_LT(sent, 300u);
}

// Four client addresses take every stream place with uploads that send a
// manifest and wait; a fifth address's upload is served: an address above
// its share loses one stream that waits on its client.
TEST_F(GRPCTransferImportTest, AddressesShareTheStreamPlaces) {
  Start(svc_, std::chrono::seconds(60));  // no stream times out meanwhile
  std::vector<std::unique_ptr<testing::RawGRPCConn>> hosts;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    hosts.push_back(std::make_unique<testing::RawGRPCConn>(server_->port(), 65535, from));
    ASSERT_TRUE(hosts.back()->connected()) << from;
    for (int i = 0; i < 8; i++) {
      // Segments of their own: none waits for another's.
      const std::string segment = "s" + std::to_string(hosts.size()) + "-" + std::to_string(i);
      const UploadMsg manifest = ManifestMessage<UploadMsg>(WireManifest(segment, 2, 4, "payload"));
      ASSERT_GT(hosts.back()->Start("/brindlow.DataPlaneTransfer/UploadPrebuiltSnapshot", manifest, /*end=*/false), 0);
    }
  }
  // Every place taken: the 32 streams have read their manifest, each
  // staging its upload, and wait.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (Entries(Incoming()).size() < 32 && std::chrono::steady_clock::now() < until) {
    for (auto& h : hosts) h->Pump([] { return false; }, 5ms);
  }
  ASSERT_EQ(Entries(Incoming()).size(), 32u);
  for (auto& h : hosts) EXPECT_EQ(h->Closed(), 0u);

  std::atomic<bool> done{false};
  grpc::Status st;
  std::thread other([&] {
    TransferClient other_client(
        grpc::CreateChannel("[::1]:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));
    const std::string payload = "payload";
    ::brindlow::UploadPrebuiltSnapshotResponse uploaded;
    st = other_client.Upload(testing::UploadMessages(WireManifest("o", 2, 4, payload), payload), &uploaded);
    done = true;
  });
  for (int i = 0; i < 1000 && !done; i++) {
    for (auto& h : hosts) h->Pump([] { return false; }, 5ms);
  }
  other.join();
  EXPECT_TRUE(st.ok()) << st.error_message();
  // The stream that gave its place may have been ended before its client
  // read so: read until one has.
  const auto read_until = std::chrono::steady_clock::now() + brindlow::testing::kStateBound;
  auto closed = [&] {
    size_t n = 0;
    for (auto& h : hosts) n += h->Closed();
    return n;
  };
  while (closed() == 0 && std::chrono::steady_clock::now() < read_until) {
    for (auto& h : hosts) h->Pump([] { return false; }, 5ms);
  }
  size_t preempted = 0;
  for (auto& h : hosts) {
    for (const auto& [id, s] : h->streams()) {
      if (!s.closed) continue;
      preempted++;
      EXPECT_EQ(s.grpc_status, "8");
      EXPECT_EQ(s.grpc_message,
                "the client address runs more than its share of the server's streams while other clients wait; "
                "retry later");
    }
  }
  EXPECT_EQ(preempted, 1u);
}

// A stop ends a build that has not committed: it sees the stop before its
// apply, publishes nothing and answers that the server is stopping, and the
// stop takes no grace period.
TEST_F(GRPCTransferImportTest, StopEndsABuildBeforeItCommits) {
  svc_->transfer.hold_reservations = true;
  std::vector<BuildMsg> build = {ManifestMessage<BuildMsg>(WireManifest("b", 3, 2, "x"))};
  for (int i = 1; i <= 3; i++) {
    build.push_back(RecordMessage<BuildMsg>(WireRecord("r" + std::to_string(i), 0, {1, float(i)})));
  }
  auto answered = std::async(std::launch::async, [&] {
    ::brindlow::BuildPrebuiltSegmentResponse resp;
    return client_->Build(build, &resp);
  });
  {
    std::unique_lock<std::mutex> lock(svc_->transfer.mu);
    ASSERT_TRUE(svc_->transfer.entered.wait_for(lock, 20s, [&] { return svc_->transfer.reserve_calls > 0; }));
  }
  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { return server_->Stop(); });
  // New calls are refused once the stop has begun, and it ends the streams
  // before that.
  auto health = ::brindlow::VectorService::NewStub(server_->Channel());
  for (int i = 0; i < 500; i++) {
    grpc::ClientContext ctx;
    testing::Limit(ctx, 1s);
    ::brindlow::HealthResponse resp;
    if (!health->Health(&ctx, {}, &resp).ok()) break;
    std::this_thread::sleep_for(10ms);
  }
  svc_->transfer.Release();
  ExpectStatus(answered.get(), grpc::StatusCode::UNAVAILABLE, "server is shutting down");
  EXPECT_TRUE(stopped.get().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(svc_->transfer.apply_calls, 0);
  EXPECT_TRUE(svc_->transfer.records.empty());
  EXPECT_EQ(svc_->transfer.uploaded_from, "");
  EXPECT_EQ(Entries(VectorDir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace brindlow::api
