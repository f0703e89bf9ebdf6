// brindlow.DataPlaneTransfer over the wire: the export calls against a real
// shard on the segment store, the memory store and a sharded node, the
// status rows against a fake transfer role, and a replay whose client stops
// reading while the shard takes writes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include <fmt/format.h>

#include "api/fake_service.h"
#include "api/grpc_test_server.h"
#include "api/transfer_client.h"
#include "common/temp_dir.h"
#include "service.grpc.pb.h"

namespace brindlow::api {
namespace {

using namespace std::chrono_literals;
using testing::GRPCTestServer;
using Kind = ::brindlow::ExportANNStateResponse::Kind;

using testing::Limit;

// Each caller gets its own stub on the test server's channel, so the stalled-replay test's raw
// stream shares nothing with a Calls object.
std::unique_ptr<::brindlow::DataPlaneTransfer::Stub> TransferStub(const GRPCTestServer& s) {
  return ::brindlow::DataPlaneTransfer::NewStub(s.Channel());
}

// Reads a server stream to its end: the frames and the status.
template <typename Frame, typename Request, typename Call>
std::pair<std::vector<Frame>, grpc::Status> ReadAll(Call call, const Request& req) {
  // The context must outlive the reader, so it lives in this frame until Finish returns; Limit
  // bounds the call so a hung stream fails the test instead of blocking it.
  grpc::ClientContext ctx;
  Limit(ctx);
  std::unique_ptr<grpc::ClientReader<Frame>> reader = call(&ctx, req);
  std::vector<Frame> frames;
  // Reads until the stream ends or breaks; frames that arrived before an error are still returned,
  // so callers can check both what came and how the call ended.
  for (Frame f; reader->Read(&f);) frames.push_back(f);
  return {frames, reader->Finish()};
}

// Wraps one stub and opens a fresh ClientContext per call, because a gRPC context is only good for
// a single call.
struct Calls {
  explicit Calls(const GRPCTestServer& s) : stub(TransferStub(s)) {}

  // Sends a default request; the export under test takes no parameters from it.
  std::pair<std::vector<::brindlow::ExportANNStateResponse>, grpc::Status> State() {
    return ReadAll<::brindlow::ExportANNStateResponse>(
        [&](grpc::ClientContext* c, const ::brindlow::ExportANNStateRequest& r) { return stub->ExportANNState(c, r); },
        ::brindlow::ExportANNStateRequest());
  }
  std::pair<std::vector<::brindlow::ExportSealedANNRecordsResponse>, grpc::Status> Sealed() {
    return ReadAll<::brindlow::ExportSealedANNRecordsResponse>(
        [&](grpc::ClientContext* c, const ::brindlow::ExportSealedANNRecordsRequest& r) {
          return stub->ExportSealedANNRecords(c, r);
        },
        ::brindlow::ExportSealedANNRecordsRequest());
  }
  // The request passes through unchanged: an empty one replays the whole log, and after_offset
  // starts later (see the tests below).
  std::pair<std::vector<::brindlow::DeltaMutation>, grpc::Status> Replay(const ::brindlow::ReplayDeltasRequest& req) {
    return ReadAll<::brindlow::DeltaMutation>(
        [&](grpc::ClientContext* c, const ::brindlow::ReplayDeltasRequest& r) { return stub->ReplayDeltas(c, r); },
        req);
  }
  // Unary calls return only the status; the caller's response object receives the answer.
  grpc::Status Mutable(::brindlow::SnapshotMutableANNRecordsResponse* resp) {
    grpc::ClientContext ctx;
    Limit(ctx);
    return stub->SnapshotMutableANNRecords(&ctx, {}, resp);
  }
  grpc::Status Offset(::brindlow::GetDeltaOffsetResponse* resp) {
    grpc::ClientContext ctx;
    Limit(ctx);
    return stub->GetDeltaOffset(&ctx, {}, resp);
  }
  grpc::Status Count(::brindlow::GetVectorCountResponse* resp) {
    grpc::ClientContext ctx;
    Limit(ctx);
    return stub->GetVectorCount(&ctx, {}, resp);
  }
  grpc::Status Profile(::brindlow::GetANNProfileResponse* resp) {
    grpc::ClientContext ctx;
    Limit(ctx);
    return stub->GetANNProfile(&ctx, {}, resp);
  }

  std::unique_ptr<::brindlow::DataPlaneTransfer::Stub> stub;
};

// Compares both the code and the exact message text; `what` labels which call failed when one
// helper checks several calls.
void ExpectStatus(const grpc::Status& st, grpc::StatusCode code, const std::string& message,
                  const std::string& what = "") {
  EXPECT_EQ(st.error_code(), code) << what << ": " << st.error_message();
  EXPECT_EQ(st.error_message(), message) << what;
}

// Three values per index, e.g. i=4 gives {4, 4, 2} and i=9 gives {9, 2, 4.5}; the tests recompute
// expected records from the same function.
std::vector<double> ValuesOf(int i) { return {double(i), double(i % 7), 0.5 * i}; }

class GRPCTransferExportTest : public ::testing::Test {
 protected:
  // A node of one shard on the segment store whose ANN segments seal at
  // max_nodes vectors.
  std::unique_ptr<GRPCTestServer> StartSegmentNode(int64_t max_nodes) {
    // ANN parameters are set to distinct values so the profile test can read each one back (m 12,
    // ef_construction 40, ef_search 30).
    front::ServerOptions o = testing::GRPCOptions(tmp_.path());
    o.shard.vector_store = config::StoreKind::kSegment;
    o.shard.ann_segment_max_nodes = max_nodes;
    o.shard.ann_options.m = 12;
    o.shard.ann_options.ef_construction = 40;
    o.shard.ann_options.ef_search = 30;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void.
    auto s = std::make_unique<GRPCTestServer>(testing::MustOpen(NewGRPCFrontEndWithOptions(o)));
    EXPECT_TRUE(s->serving());
    return s;
  }

  // Adds vectors "v<first>" through "v<first+n-1>" straight to the node's service, not over gRPC,
  // so only the export side is exercised on the wire.
  static void Add(GRPCTestServer& s, int first, int n) {
    std::vector<index::Vector> vs;
    for (int i = first; i < first + n; i++) vs.push_back({"v" + std::to_string(i), ValuesOf(i), {}});
    ASSERT_TRUE(s.server().node().service()->AddVectors(vs).ok());
  }

  brindlow::testing::TempDir tmp_;
};

// The example of one sealed segment of two vectors: five frames, one cut.
TEST_F(GRPCTransferExportTest, StateExportOfOneSealedSegment) {
  // A seal size of 2 with exactly two vectors fills one segment, leaving no tail and giving the
  // five-frame shape below.
  auto s = StartSegmentNode(2);
  Add(*s, 0, 2);
  Calls calls(*s);
  auto [frames, st] = calls.State();
  ASSERT_TRUE(st.ok()) << st.error_message();
  ::brindlow::GetDeltaOffsetResponse offset;
  // The offset is read after the export with no writes between, so every frame must carry this
  // same log position.
  ASSERT_TRUE(calls.Offset(&offset).ok());
  EXPECT_GT(offset.offset(), 0u);

  const std::vector<Kind> want = {::brindlow::ExportANNStateResponse::BEGIN,
                                  ::brindlow::ExportANNStateResponse::SEALED_RECORD,
                                  ::brindlow::ExportANNStateResponse::SEALED_RECORD,
                                  ::brindlow::ExportANNStateResponse::END_SEGMENT,
                                  ::brindlow::ExportANNStateResponse::END};
  ASSERT_EQ(frames.size(), want.size());
  std::map<std::string, std::vector<float>> records;
  for (size_t i = 0; i < frames.size(); i++) {
    const auto& f = frames[i];
    EXPECT_EQ(f.kind(), want[i]) << i;
    // All frames of one export share the epoch of the BEGIN frame.
    EXPECT_EQ(f.epoch(), frames[0].epoch()) << i;
    EXPECT_EQ(f.delta_offset(), offset.offset()) << i;
    EXPECT_EQ(f.segment_index(), 0) << i;
    EXPECT_EQ(f.has_record(), f.kind() == ::brindlow::ExportANNStateResponse::SEALED_RECORD) << i;
    // Only the END frame carries a cardinality, here the two records; every other frame has zero.
    EXPECT_EQ(f.cardinality(), f.kind() == ::brindlow::ExportANNStateResponse::END ? 2u : 0u) << i;
    EXPECT_EQ(f.checksum(), "");
    if (f.has_record()) {
      EXPECT_GE(f.record().internal_id(), 1);
      // Values are collected as floats, the wire's record type, so the expectation below narrows
      // ValuesOf to float in the same way.
      records[f.record().id()] = {f.record().values().begin(), f.record().values().end()};
    }
  }
  std::map<std::string, std::vector<float>> want_records;
  for (int i = 0; i < 2; i++) {
    auto v = ValuesOf(i);
    want_records["v" + std::to_string(i)] = {v.begin(), v.end()};
  }
  EXPECT_EQ(records, want_records);
}

// Sealed records per segment with each segment's closing frame, the tail
// in one answer, the profile, the count, and the delta log in order.
TEST_F(GRPCTransferExportTest, SealedTailProfileCountAndDeltas) {
  // A seal size of 3 with adds of 3, 3 and 2 gives segment 0 (v0–v2), segment 1 (v3–v5) and an
  // unsealed tail of v6 and v7.
  auto s = StartSegmentNode(3);
  Calls calls(*s);
  {
    // Before any add there is no sealed segment: the call succeeds with zero frames rather than
    // failing.
    auto [frames, st] = calls.Sealed();
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(frames.empty()) << "an index without sealed segments sends nothing";
  }
  Add(*s, 0, 3);
  Add(*s, 3, 3);
  Add(*s, 6, 2);  // the tail
  // A segment whose vectors are all deleted still gets its closing frame.
  for (const char* id : {"v0", "v1", "v2"}) ASSERT_TRUE(s->server().node().service()->DeleteVector(id).ok());

  auto [frames, st] = calls.Sealed();
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::vector<std::string> shape;
  for (const auto& f : frames) {
    // Encodes each frame as "S<segment>:<id>" for a record or "E<segment>" for a closing frame, so
    // one comparison checks order, grouping and contents.
    shape.push_back((f.end_segment() ? "E" : "S") + std::to_string(f.segment_index()) +
                    (f.end_segment() ? "" : ":" + f.record().id()));
    EXPECT_EQ(f.has_record(), !f.end_segment());
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"E0", "S1:v3", "S1:v4", "S1:v5", "E1"}));

  ::brindlow::SnapshotMutableANNRecordsResponse tail;
  ASSERT_TRUE(calls.Mutable(&tail).ok());
  std::vector<std::string> tail_ids;
  // Tail IDs are parsed back to their index ("v6" → 6) to recompute the expected values; the order
  // of the tail is not part of the contract, so the IDs are sorted before the comparison.
  for (const auto& r : tail.records()) {
    tail_ids.push_back(r.id());
    auto v = ValuesOf(std::stoi(r.id().substr(1)));
    EXPECT_EQ(std::vector<float>(r.values().begin(), r.values().end()), std::vector<float>(v.begin(), v.end()));
  }
  std::sort(tail_ids.begin(), tail_ids.end());
  EXPECT_EQ(tail_ids, (std::vector<std::string>{"v6", "v7"}));

  ::brindlow::GetANNProfileResponse profile;
  ASSERT_TRUE(calls.Profile(&profile).ok());
  EXPECT_EQ(profile.m(), 12);
  EXPECT_EQ(profile.ef_construction(), 40);
  EXPECT_EQ(profile.ef_search(), 30);
  EXPECT_FALSE(profile.segment_routing());

  ::brindlow::GetVectorCountResponse count;
  ASSERT_TRUE(calls.Count(&count).ok());
  // Eight vectors added minus three deleted.
  EXPECT_EQ(count.count(), 5u);

  // No field: the whole log, eight upserts then three deletes.
  auto [all, all_st] = calls.Replay({});
  ASSERT_TRUE(all_st.ok()) << all_st.error_message();
  ASSERT_EQ(all.size(), 11u);
  // Offsets strictly increase; the first eight entries are upserts with values and the last three
  // are deletes without values.
  for (size_t i = 0; i < all.size(); i++) {
    if (i > 0) {
      EXPECT_GT(all[i].offset(), all[i - 1].offset());
    }
    EXPECT_EQ(all[i].deleted(), i >= 8) << i;
    EXPECT_EQ(all[i].values().empty(), i >= 8) << i;
  }
  // Deletes are logged in the order they were issued, v0 first.
  EXPECT_EQ(all[8].vector_id(), "v0");
  // all[4] is v4's upsert: ValuesOf(4) = {4, 4 % 7 = 4, 0.5·4 = 2}.
  EXPECT_EQ(std::vector<float>(all[4].values().begin(), all[4].values().end()),
            (std::vector<float>{4, 4, 2}));
  ::brindlow::ReplayDeltasRequest after;
  // after_offset is exclusive: starting after the eighth entry returns the three deletes,
  // beginning at all[8].
  after.set_after_offset(all[7].offset());
  auto [rest, rest_st] = calls.Replay(after);
  ASSERT_TRUE(rest_st.ok());
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].offset(), all[8].offset());
}

TEST_F(GRPCTransferExportTest, MemoryStoreNode) {
  // With the default options the state export is refused as unsegmented, the delta offset is 0 and
  // the replay has no WAL, yet the vector count still answers.
  GRPCTestServer s(testing::MustOpen(NewGRPCFrontEndWithOptions(testing::GRPCOptions(tmp_.path()))));
  ASSERT_TRUE(s.serving());
  ASSERT_TRUE(s.server().node().service()->AddVector("a", {1, 2}).ok());
  Calls calls(s);
  ExpectStatus(calls.State().second, grpc::StatusCode::UNKNOWN,
               "versioned ANN export requires a segmented ANN index");
  ::brindlow::GetDeltaOffsetResponse offset;
  ASSERT_TRUE(calls.Offset(&offset).ok());
  EXPECT_EQ(offset.offset(), 0u);
  ExpectStatus(calls.Replay({}).second, grpc::StatusCode::UNKNOWN, "delta WAL is unavailable");
  ::brindlow::GetVectorCountResponse count;
  ASSERT_TRUE(calls.Count(&count).ok());
  EXPECT_EQ(count.count(), 1u);
}

TEST_F(GRPCTransferExportTest, ShardedNodeOffersNoExport) {
  front::ServerOptions o = testing::GRPCOptions(tmp_.path());
  // With two shards every export call is refused with one shared message; only the count has its
  // own message.
  o.shard_count = 2;
  GRPCTestServer s(testing::MustOpen(NewGRPCFrontEndWithOptions(o)));
  ASSERT_TRUE(s.serving());
  Calls calls(s);
  const std::string disabled = "prebuilt ANN export is disabled";
  ExpectStatus(calls.State().second, grpc::StatusCode::UNAVAILABLE, disabled, "state");
  ExpectStatus(calls.Sealed().second, grpc::StatusCode::UNAVAILABLE, disabled, "sealed");
  ExpectStatus(calls.Replay({}).second, grpc::StatusCode::UNAVAILABLE, disabled, "replay");
  ::brindlow::SnapshotMutableANNRecordsResponse tail;
  ExpectStatus(calls.Mutable(&tail), grpc::StatusCode::UNAVAILABLE, disabled, "tail");
  ::brindlow::GetDeltaOffsetResponse offset;
  ExpectStatus(calls.Offset(&offset), grpc::StatusCode::UNAVAILABLE, disabled, "offset");
  ::brindlow::GetANNProfileResponse profile;
  ExpectStatus(calls.Profile(&profile), grpc::StatusCode::UNAVAILABLE, disabled, "profile");
  ::brindlow::GetVectorCountResponse count;
  ExpectStatus(calls.Count(&count), grpc::StatusCode::UNAVAILABLE, "vector count is unavailable", "count");

  // Nothing is applied or built on it, but an upload is staged below the
  // configured vector path.
  testing::TransferClient client(s.Channel());
  const std::string applying = "prebuilt ANN application is disabled";
  ::brindlow::ReservePrebuiltIDsResponse reserved;
  ExpectStatus(client.Reserve({"a"}, &reserved), grpc::StatusCode::UNAVAILABLE, applying, "reserve");
  const std::string payload = "staged bytes";
  // One manifest over the payload feeds apply, build and upload, so only the call differs between
  // the refused and accepted paths.
  const auto manifest = testing::WireManifest("seg", 1, 2, payload);
  ::brindlow::ApplyPrebuiltSegmentResponse applied;
  ExpectStatus(client.Apply({testing::ManifestMessage<::brindlow::ApplyPrebuiltSegmentRequest>(manifest)}, &applied),
               grpc::StatusCode::UNAVAILABLE, applying, "apply");
  ::brindlow::BuildPrebuiltSegmentResponse built;
  ExpectStatus(client.Build({testing::ManifestMessage<::brindlow::BuildPrebuiltSegmentRequest>(manifest)}, &built),
               grpc::StatusCode::UNAVAILABLE, applying, "build");
  ::brindlow::UploadPrebuiltSnapshotResponse uploaded;
  // The upload is accepted even though application is disabled, and it lands as the only entry
  // under vectors/incoming-ann in the temp dir.
  ASSERT_TRUE(client.Upload(testing::UploadMessages(manifest, payload), &uploaded).ok());
  EXPECT_EQ(uploaded.artifact_path(), tmp_.File("vectors/incoming-ann/seg.snapshot"));
  EXPECT_EQ(testing::Entries(tmp_.File("vectors/incoming-ann")), std::vector<std::string>{"seg.snapshot"});
}

// ---- the status rows, over a fake transfer role ----

// A transfer role whose answers the test sets.
class FakeTransfer : public core::ShardTransferBase {
 public:
  // Returns whatever the test stored in caps; the handler's capability checks decide which rows
  // are refused before any export runs.
  core::ShardTransferCapabilities Capabilities() const override { return caps; }
  // Hands events to the visitor in order, stops at the first visitor error and returns it;
  // otherwise returns export_error after all events, so a failing export still delivers its events
  // first.
  Error ExportANNState(const core::PrebuiltANNStateVisitor& visit) override {
    for (const core::PrebuiltANNStateEvent& e : events) {
      if (Error err = visit(e); !err.ok()) return err;
    }
    return export_error;
  }
  // Presents a single segment, index 0, whose records stream through the inner callback; an error
  // from the visitor takes precedence over export_error.
  Error VisitSealedANNRecords(const core::SealedANNVisitor& visit) override {
    Error err = visit(0, [this](const core::PrebuiltANNRecordVisitor& v) {
      for (const core::PrebuiltANNRecord& r : records) {
        if (Error e = v(r); !e.ok()) return e;
      }
      return Error();
    });
    return err.ok() ? export_error : err;
  }
  // Fails with export_error when it is set, and otherwise returns all records as the tail.
  Result<std::vector<core::PrebuiltANNRecord>> SnapshotMutableANNRecords() override {
    if (!export_error.ok()) return export_error;
    return records;
  }
  // Returns default ANN options unless export_error is set.
  Result<ann::Options> ANNProfile() override {
    if (!export_error.ok()) return export_error;
    return ann::Options{};
  }

  core::ShardTransferCapabilities caps;
  std::vector<core::PrebuiltANNStateEvent> events;
  std::vector<core::PrebuiltANNRecord> records;
  // Default-constructed, which these fakes treat as success.
  Error export_error;
};

// Exposes the fake transfer role through Transfer(); the count is a fixed 7 unless count_error is
// set.
class TransferService : public testing::FakeService {
 public:
  using FakeService::FakeService;
  core::ShardTransfer* Transfer() override { return &transfer; }
  Result<int64_t> VectorCount() override {
    if (!count_error.ok()) return count_error;
    return int64_t{7};
  }
  FakeTransfer transfer;
  Error count_error;
};

// The handler keeps a service that takes prebuilt segments; the export
// calls then ask for the three source capabilities.
const core::ShardTransferCapabilities kFullTransfer = {
    core::ShardTransferCapability::kPrebuiltDestination, core::ShardTransferCapability::kPrebuiltSource,
    core::ShardTransferCapability::kStateExport, core::ShardTransferCapability::kMigrationConfig};

class GRPCTransferStatusTest : public ::testing::Test {
 protected:
  // Serves svc through GRPCOver with the default test options on the temp dir.
  std::unique_ptr<GRPCTestServer> Start(std::shared_ptr<TransferService> svc) {
    auto s = std::make_unique<GRPCTestServer>(testing::GRPCOver(svc, testing::GRPCOptions(tmp_.path())));
    EXPECT_TRUE(s->serving());
    return s;
  }
  brindlow::testing::TempDir tmp_;
};

TEST_F(GRPCTransferStatusTest, ExportErrorsAnswerTheirRows) {
  const Error boom = Error::New(ErrorCode::kIOError, "segment read failed");
  // 2147483648, one past the int32 maximum, so an internal ID of this size cannot fit a 32-bit
  // wire field.
  const int64_t wide = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  core::PrebuiltANNRecord wide_record{"w", wide, {1}};
  core::PrebuiltANNStateEvent wide_event;
  wide_event.kind = core::PrebuiltANNStateEventKind::kSealedRecord;
  wide_event.record = wide_record;

  // Each row sets the role's capabilities, its export error and whether the wide record is loaded,
  // then gives the expected code and message for state, sealed, tail and profile.
  struct Row {
    std::string name;
    core::ShardTransferCapabilities caps;
    Error error;
    bool wide;
    grpc::StatusCode state, sealed, tail, profile;
    std::string state_msg, sealed_msg, tail_msg, profile_msg;
  };
  const std::string disabled = "prebuilt ANN export is disabled";
  const std::string range = "internal ID exceeds the wire range";
  // Without kPrebuiltSource all four are UNAVAILABLE; a failing export is UNKNOWN except for the
  // tail, which answers FAILED_PRECONDITION; the wide ID fails the three record-carrying calls
  // with INTERNAL, while the profile, which carries no records, succeeds.
  const std::vector<Row> rows = {
      {"a role without the source capability",
       {core::ShardTransferCapability::kPrebuiltDestination, core::ShardTransferCapability::kStateExport,
        core::ShardTransferCapability::kMigrationConfig},
       Error(), false, grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE,
       grpc::StatusCode::UNAVAILABLE, disabled, disabled, disabled, disabled},
      {"a failing export", kFullTransfer, boom, false, grpc::StatusCode::UNKNOWN, grpc::StatusCode::UNKNOWN,
       grpc::StatusCode::FAILED_PRECONDITION, grpc::StatusCode::UNKNOWN, boom.message(), boom.message(),
       boom.message(), boom.message()},
      {"an internal ID past 32 bits", kFullTransfer, Error(), true, grpc::StatusCode::INTERNAL,
       grpc::StatusCode::INTERNAL, grpc::StatusCode::INTERNAL, grpc::StatusCode::OK, range, range, range, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh service and server per row, so one row's records or error cannot reach the next.
    auto svc = std::make_shared<TransferService>();
    svc->transfer.caps = r.caps;
    svc->transfer.export_error = r.error;
    if (r.wide) {
      svc->transfer.records = {wide_record};
      svc->transfer.events = {wide_event};
    }
    auto s = Start(svc);
    Calls calls(*s);
    auto [state_frames, state] = calls.State();
    ExpectStatus(state, r.state, r.state_msg, "state");
    auto [sealed_frames, sealed] = calls.Sealed();
    ExpectStatus(sealed, r.sealed, r.sealed_msg, "sealed");
    // With the wide record as the only content, an empty frame list shows the range check ran
    // before anything was sent.
    if (r.wide) {
      // Nothing of a record that would wrap reaches the client.
      EXPECT_TRUE(sealed_frames.empty());
      EXPECT_TRUE(state_frames.empty());
    }
    ::brindlow::SnapshotMutableANNRecordsResponse tail;
    ExpectStatus(calls.Mutable(&tail), r.tail, r.tail_msg, "tail");
    ::brindlow::GetANNProfileResponse profile;
    ExpectStatus(calls.Profile(&profile), r.profile, r.profile_msg, "profile");
  }
}

// The count depends on the service capability kVectorCount, not on the transfer role: without it
// the answer is UNIMPLEMENTED, and a failing count is INTERNAL carrying the error's message.
TEST_F(GRPCTransferStatusTest, VectorCountRows) {
  struct Row {
    std::string name;
    core::ServiceCapabilities caps;
    Error error;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"offered", {core::ServiceCapability::kVectorCount}, Error(), grpc::StatusCode::OK, ""},
      {"not offered", {}, Error(), grpc::StatusCode::UNIMPLEMENTED, "vector count is unsupported"},
      {"failing", {core::ServiceCapability::kVectorCount}, Error::New(ErrorCode::kIOError, "count failed"),
       grpc::StatusCode::INTERNAL, "count failed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Here the capabilities go to the service itself; the transfer role is given kFullTransfer so
    // that only the service capability varies.
    auto svc = std::make_shared<TransferService>(r.caps);
    svc->transfer.caps = kFullTransfer;
    svc->count_error = r.error;
    auto s = Start(svc);
    Calls calls(*s);
    ::brindlow::GetVectorCountResponse count;
    ExpectStatus(calls.Count(&count), r.code, r.message);
    if (r.code == grpc::StatusCode::OK) {
      // 7 is the fixed answer of TransferService::VectorCount.
      EXPECT_EQ(count.count(), 7u);
    }
  }
}

// ---- a replay to a client that stops reading ----

// The log sends its frames without holding its lock, so a reader that
// stalls mid-replay holds up its own call only: an add to the shard
// completes while the replay waits on the client.
TEST_F(GRPCTransferExportTest, StalledReplayDoesNotHoldUpWrites) {
  // A seal size above the 6001 vectors written here keeps everything in the unsealed tail.
  auto s = StartSegmentNode(10000);
  // About 24 MiB of deltas: far more than the flow-control windows and
  // socket buffers hold, so the replay is stuck in a send once the
  // client stops.
  constexpr int kRecords = 6000;
  constexpr int kDim = 1024;
  std::vector<index::Vector> vs;
  for (int i = 0; i < kRecords; i++) {
    vs.push_back({fmt::format("r{}", i), std::vector<double>(kDim, double(i % 100)), {}});
    // Added in batches of 500; 6000 divides evenly, so no remainder is left unadded after the
    // loop.
    if (vs.size() == 500) {
      ASSERT_TRUE(s->server().node().service()->AddVectors(vs).ok());
      vs.clear();
    }
  }
  auto stub = TransferStub(*s);
  grpc::ClientContext ctx;
  // A long bound, so the limit cannot end the stalled stream during the 30-second wait below.
  Limit(ctx, 120s);
  std::unique_ptr<grpc::ClientReader<::brindlow::DeltaMutation>> reader = stub->ReplayDeltas(&ctx, {});
  ::brindlow::DeltaMutation frame;
  // The first frame shows the server is already inside the replay before the concurrent add
  // starts.
  ASSERT_TRUE(reader->Read(&frame));  // the replay runs

  // The stalled client reads nothing while the add runs.
  auto add = std::async(std::launch::async, [&] {
    // The add runs on another thread, directly on the node's service, while this thread reads
    // nothing from the stream.
    return s->server().node().service()->AddVector("late", std::vector<double>(kDim, 1.0));
  });
  // If the add is still blocked, the assert fails; the std::async future's destructor then waits
  // for the add to finish before the test ends.
  ASSERT_EQ(add.wait_for(30s), std::future_status::ready) << "the add waited on the stalled replay";
  EXPECT_TRUE(add.get().ok());

  // Then the rest of the replay arrives whole.
  int64_t frames = 1;
  while (reader->Read(&frame)) frames++;
  // The replay must end cleanly once reading resumes.
  ASSERT_TRUE(reader->Finish().ok());
  // GE rather than EQ: the replay holds at least the 6000 original upserts, and whether it
  // includes the late add is not asserted.
  EXPECT_GE(frames, kRecords);
}

}  // namespace
}  // namespace brindlow::api
