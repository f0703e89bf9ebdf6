// Prebuilt segments moving into a running server over the wire, against a
// real shard on the segment store: the partition transfer with a
// destination that speaks gRPC, the build at the destination, two apply
// streams of one segment, and the refusals that come from the shard itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/grpc_test_server.h"
#include "api/remote_destination.h"
#include "api/transfer_client.h"
#include "common/temp_dir.h"
#include "core/shard/prebuilt_transfer.h"

namespace brindlow::api {
namespace {

using testing::Entries;
using testing::GRPCTestServer;
using testing::ManifestMessage;
using testing::RecordMessage;
using testing::RemoteDestination;
using testing::TransferClient;
using testing::WireRecord;
using ApplyMsg = ::brindlow::ApplyPrebuiltSegmentRequest;
using BuildMsg = ::brindlow::BuildPrebuiltSegmentRequest;
namespace fs = std::filesystem;

std::vector<double> ValuesOf(int i) { return {double(i), double(i % 5), 1.0 + i * 0.25, -double(i)}; }

// A partition of n records "p<first>".."p<first + n - 1>".
core::PrebuiltANNReplay Partition(int first, int n) {
  return [first, n](const core::PrebuiltANNRecordVisitor& visit) {
    core::PrebuiltANNRecord r;
    for (int i = first; i < first + n; i++) {
      r.id = fmt::format("p{}", i);
      r.internal_id = i + 1000;  // the sender's own numbering
      r.values = ValuesOf(i);
      if (Error err = visit(r); !err.ok()) return err;
    }
    return Error();
  };
}

class GRPCTransferEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  // tune changes the node's options before it opens.
  void Start(const std::function<void(front::ServerOptions&)>& tune = nullptr) {
    server_.reset();
    front::ServerOptions o = testing::GRPCOptions(tmp_.path());
    o.shard.vector_store = config::StoreKind::kSegment;
    if (tune) tune(o);
    server_ = std::make_unique<GRPCTestServer>(testing::MustOpen(NewGRPCFrontEndWithOptions(o)));
    ASSERT_TRUE(server_->serving());
    client_ = std::make_unique<TransferClient>(server_->Channel());
  }

  core::VectorService& Service() { return *server_->server().node().service(); }
  std::string VectorDir() const { return tmp_.File("vectors"); }

  // Every vector of the partition is stored and is its own nearest hit.
  void ExpectServed(int first, int n) {
    for (int i = first; i < first + n; i++) {
      const std::string id = "p" + std::to_string(i);
      auto got = Service().GetVector(id);
      ASSERT_TRUE(got.ok()) << id << ": " << got.error().message();
      EXPECT_EQ(got->values, ValuesOf(i)) << id;
      auto hits = Service().Search(ValuesOf(i), 1);
      ASSERT_TRUE(hits.ok());
      ASSERT_EQ(hits->size(), 1u);
      EXPECT_EQ((*hits)[0].id, id);
    }
  }

  brindlow::testing::TempDir tmp_;
  brindlow::testing::TempDir work_;
  std::unique_ptr<GRPCTestServer> server_;
  std::unique_ptr<TransferClient> client_;
};

ann::Options Graph() {
  ann::Options o;
  o.m = 8;
  o.ef_construction = 32;
  return o;
}

TEST_F(GRPCTransferEndToEndTest, PartitionMovesIntoARunningServer) {
  ASSERT_TRUE(Service().AddVector("local", {9, 9, 9, 9}).ok());
  RemoteDestination dest(*client_);
  auto manifest = core::TransferPrebuiltANNPartition(work_.path(), "part-1", "l2", Graph(), Partition(0, 40), dest);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ(manifest->nodes, 40);
  ExpectServed(0, 40);
  auto count = Service().VectorCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 41);
  // The staged snapshot and the records went with the apply.
  EXPECT_EQ(Entries(VectorDir() + "/incoming-ann"), std::vector<std::string>{});

  // A second partition goes in beside it, and both survive a restart.
  ASSERT_TRUE(core::TransferPrebuiltANNPartition(work_.path(), "part-2", "l2", Graph(), Partition(40, 10), dest).ok());
  client_.reset();
  ASSERT_TRUE(server_->Stop().ok());
  Start();
  ExpectServed(0, 50);
}

// A sender's retry: two apply streams of one segment at once. Both end, the
// segment is in once, and the shard opens again with it.
TEST_F(GRPCTransferEndToEndTest, TwoApplyStreamsOfOneSegmentBothEnd) {
  RemoteDestination dest(*client_);
  dest.apply_streams = 2;
  auto manifest = core::TransferPrebuiltANNPartition(work_.path(), "twice", "l2", Graph(), Partition(0, 30), dest);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  ASSERT_EQ(dest.statuses.size(), 2u);
  for (const grpc::Status& st : dest.statuses) {
    EXPECT_TRUE(st.ok() || st.error_code() == grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();
  }
  ExpectServed(0, 30);
  client_.reset();
  ASSERT_TRUE(server_->Stop().ok());
  Start();
  ExpectServed(0, 30);
  auto count = Service().VectorCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 30);
  for (const std::string& name : Entries(VectorDir() + "/incoming-ann")) {
    EXPECT_EQ(name.find(".records"), std::string::npos) << name;
  }
}

// A build of records first..first + n - 1; change (when given) alters the
// manifest and the records' values before they are sent.
std::vector<BuildMsg> BuildMessages(
    const std::string& id, int first, int n,
    const std::function<void(::brindlow::SnapshotManifest&, std::vector<std::vector<float>>&)>& change = nullptr) {
  ::brindlow::SnapshotManifest m;
  m.set_segment_id(id);
  m.set_nodes(n);
  m.set_dimension(4);
  m.set_metric("l2");
  m.set_m(8);
  m.set_ef_construction(32);
  std::vector<std::vector<float>> values;
  for (int i = first; i < first + n; i++) {
    auto v = ValuesOf(i);
    values.emplace_back(v.begin(), v.end());
  }
  if (change) change(m, values);
  std::vector<BuildMsg> msgs = {ManifestMessage<BuildMsg>(m)};
  for (int i = 0; i < n; i++) {
    msgs.push_back(RecordMessage<BuildMsg>(WireRecord("p" + std::to_string(first + i), 0, values[size_t(i)])));
  }
  return msgs;
}

TEST_F(GRPCTransferEndToEndTest, BuildAtTheDestination) {
  struct Case {
    std::string trace;
    bool printed;
  };
  int first = 0;
  for (const Case& c : {Case{"1", true}, Case{"true", false}}) {
    SCOPED_TRACE("BRINDLOW_RESHARD_TRACE=" + c.trace);
    setenv("BRINDLOW_RESHARD_TRACE", c.trace.c_str(), 1);
    const std::string id = "built-" + std::to_string(first);
    ::testing::internal::CaptureStdout();
    ::brindlow::BuildPrebuiltSegmentResponse resp;
    grpc::Status st = client_->Build(BuildMessages(id, first, 12), &resp);
    const std::string out = ::testing::internal::GetCapturedStdout();
    unsetenv("BRINDLOW_RESHARD_TRACE");
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.manifest().segment_id(), id);
    EXPECT_EQ(resp.manifest().nodes(), 12);
    EXPECT_EQ(resp.manifest().dimension(), 4);
    EXPECT_EQ(resp.manifest().payload_sha256().size(), 64u);
    ExpectServed(first, 12);
    if (c.printed) {
      EXPECT_EQ(out.rfind("RESHARD_DESTINATION segment=" + id + " vectors=12 receive_ms=", 0), 0u) << out;
      EXPECT_NE(out.find(" build_commit_ms="), std::string::npos) << out;
      EXPECT_NE(out.find(" total_ms="), std::string::npos) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(out.find("RESHARD_DESTINATION"), std::string::npos) << out;
    }
    first += 12;
  }
  for (const std::string& name : Entries(VectorDir())) {
    EXPECT_EQ(name.find(".destination-ann-build-"), std::string::npos) << name;
  }
}

// What the shard itself refuses comes back as FailedPrecondition, with
// nothing left of the call.
TEST_F(GRPCTransferEndToEndTest, ShardRefusals) {
  // A dot passes the name rule, not the partition's segment ID rule.
  ::brindlow::BuildPrebuiltSegmentResponse built;
  grpc::Status st = client_->Build(BuildMessages("seg.1", 0, 3), &built);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();
  EXPECT_EQ(st.error_message(), "partition directory, safe segment ID, source and destination are required");

  // An apply of a manifest alone seals an empty spool, which the shard's
  // record count refuses.
  const std::string payload = "not a snapshot";
  ::brindlow::UploadPrebuiltSnapshotResponse uploaded;
  auto m = testing::WireManifest("lonely", 2, 4, payload);
  ASSERT_TRUE(client_->Upload(testing::UploadMessages(m, payload), &uploaded).ok());
  ::brindlow::ApplyPrebuiltSegmentResponse applied;
  st = client_->Apply({ManifestMessage<ApplyMsg>(m)}, &applied);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();

  ::brindlow::ReservePrebuiltIDsResponse reserved;
  st = client_->Reserve({"a", " ", "b"}, &reserved);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "id is required");
  for (const std::string& name : Entries(VectorDir())) {
    EXPECT_EQ(name.find(".destination-ann-build-"), std::string::npos) << name;
  }
}

// A build makes the node do the work: it takes no graph larger than the
// node's configuration builds for its own index (balanced: m 16,
// ef_construction 64 here), only metrics the system knows, and only finite
// values; a refused build leaves nothing behind.
TEST_F(GRPCTransferEndToEndTest, BuildsTheNodeWouldNotMakeAreRefused) {
  using Change = std::function<void(::brindlow::SnapshotManifest&, std::vector<std::vector<float>>&)>;
  struct Case {
    std::string name;
    Change change;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a degree past the configured one", [](auto& m, auto&) { m.set_m(2147483647); },
       grpc::StatusCode::FAILED_PRECONDITION,
       "invalid destination build manifest: m 2147483647 is above the node's configured 16"},
      {"an insert beam past the configured one", [](auto& m, auto&) { m.set_ef_construction(65); },
       grpc::StatusCode::FAILED_PRECONDITION,
       "invalid destination build manifest: ef_construction 65 is above the node's configured 64"},
      {"a metric the system does not know", [](auto& m, auto&) { m.set_metric("bogus"); },
       grpc::StatusCode::FAILED_PRECONDITION, "invalid destination build manifest: unsupported metric \"bogus\""},
      {"a value that is not a number", [](auto&, auto& v) { v[3][1] = std::nanf(""); },
       grpc::StatusCode::INVALID_ARGUMENT, "prebuilt vector record values must be finite"},
      {"an infinite value", [](auto&, auto& v) { v[0][0] = -HUGE_VALF; }, grpc::StatusCode::INVALID_ARGUMENT,
       "prebuilt vector record values must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::brindlow::BuildPrebuiltSegmentResponse resp;
    grpc::Status st = client_->Build(BuildMessages("refused", 0, 6, c.change), &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
  }
  auto count = Service().VectorCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
  EXPECT_FALSE(fs::exists(VectorDir() + "/prebuilt-ann-catalog.json"));
  EXPECT_EQ(Entries(VectorDir() + "/incoming-ann"), std::vector<std::string>{});
  // Within the bounds the same records build.
  ::brindlow::BuildPrebuiltSegmentResponse resp;
  grpc::Status st = client_->Build(BuildMessages("within", 0, 6, [](auto& m, auto&) {
                                     m.set_m(16);
                                     m.set_ef_construction(64);
                                   }),
                                   &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ExpectServed(0, 6);
}

// The peer calls that hold the node's resources answer RESOURCE_EXHAUSTED
// past their bounds and keep nothing of the refused call.
TEST_F(GRPCTransferEndToEndTest, ReservationsAndUploadsPastTheirBoundsAreResourceExhausted) {
  Start([](front::ServerOptions& o) {
    o.shard.prebuilt_max_reserved_ids = 3;
    o.transfer_max_staged_bytes = 1000;
  });
  ::brindlow::ReservePrebuiltIDsResponse reserved;
  ASSERT_TRUE(client_->Reserve({"a", "b", "c"}, &reserved).ok());
  grpc::Status st = client_->Reserve({"d"}, &reserved);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_EQ(st.error_message().rfind("prebuilt ID reservations exceed the shard's limit of 3 internal IDs", 0), 0u)
      << st.error_message();
  EXPECT_TRUE(client_->Reserve({"a", "c"}, &reserved).ok()) << "held ones are asked for again freely";

  const std::string payload(600, 's');
  ::brindlow::UploadPrebuiltSnapshotResponse uploaded;
  ASSERT_TRUE(client_->Upload(testing::UploadMessages(testing::WireManifest("one", 2, 4, payload), payload),
                              &uploaded)
                  .ok());
  st = client_->Upload(testing::UploadMessages(testing::WireManifest("two", 2, 4, payload), payload), &uploaded);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_EQ(st.error_message().rfind("staged prebuilt snapshots would exceed their limit: 600 bytes announced, 600 "
                                     "staged and 0 arriving of at most 1000",
                                     0),
            0u)
      << st.error_message();
  EXPECT_EQ(Entries(VectorDir() + "/incoming-ann"), std::vector<std::string>{"one.snapshot"});
}

}  // namespace
}  // namespace brindlow::api
