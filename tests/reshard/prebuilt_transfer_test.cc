// The partition transfer against fake destinations (each bad reservation
// answer, builders that accept or decline) and against a real segment-store
// shard.
#include "core/shard/prebuilt_transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "common/temp_dir.h"
#include "core/service/internal/service.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/transfer/prebuilt_publish.h"

namespace brindlow::core {
namespace {

namespace fs = std::filesystem;
using brindlow::testing::TempDir;

std::vector<double> ValuesOf(int64_t i) { return {double(i), 0.5 * i, 2.0 - i}; }

std::vector<PrebuiltANNRecord> Records(int n) {
  std::vector<PrebuiltANNRecord> out;
  for (int i = 0; i < n; i++) out.push_back(PrebuiltANNRecord{fmt::format("p{}", i), 900 + i, ValuesOf(i)});
  return out;
}

// A source over records that counts its runs; on_record, when set, is told
// of each record a run yields (the run from 1, the record's position).
struct Source {
  std::vector<PrebuiltANNRecord> records;
  int runs = 0;
  std::function<void(int run, size_t at)> on_record;
  PrebuiltANNReplay Replay() {
    return [this](const PrebuiltANNRecordVisitor& visit) -> Error {
      runs++;
      for (size_t i = 0; i < records.size(); i++) {
        if (on_record) on_record(runs, i);
        if (Error err = visit(records[i]); !err.ok()) return err;
      }
      return {};
    };
  }
};

// A destination that reserves 1, 2, ... unless told to answer otherwise,
// and keeps what it is given.
class FakeDestination final : public ShardTransferBase {
 public:
  ShardTransferCapabilities Capabilities() const override { return caps; }
  Result<std::vector<IDMappingEntry>> ReservePrebuiltIDs(const std::vector<std::string>& ids) override {
    calls.push_back("reserve");
    std::vector<IDMappingEntry> out;
    for (size_t i = 0; i < ids.size(); i++) out.push_back(IDMappingEntry{ids[i], int64_t(i) + 1});
    if (answer) answer(out);
    return out;
  }
  Result<std::string> UploadPrebuiltSnapshot(const ann::SegmentManifest& manifest, const std::string& path) override {
    calls.push_back("upload");
    uploaded = manifest;
    upload_path = path;
    // Read now: the sender's file is gone once the transfer returns.
    auto ids = ann::PrebuiltSnapshotIDsFromFile(path, manifest);
    if (!ids.ok()) return ids.error();
    uploaded_ids = *ids;
    return std::string("kept-elsewhere");
  }
  Error ApplyPrebuiltSegment(const ann::SegmentManifest&, const PrebuiltANNReplay& replay) override {
    calls.push_back("apply");
    Error err = replay([this](const PrebuiltANNRecord& r) {
      applied.push_back(r);
      return Error();
    });
    if (after_apply) after_apply();
    return err;
  }
  Result<ann::SegmentManifest> BuildPrebuiltSegment(const std::string& segment_id, const std::string&,
                                                    const ann::Options&, const PrebuiltANNReplay&) override {
    calls.push_back("build");
    if (!build_answer.ok()) return build_answer;
    ann::SegmentManifest m;
    m.segment_id = segment_id;
    return m;
  }

  ShardTransferCapabilities caps{ShardTransferCapability::kPrebuiltDestination};
  std::function<void(std::vector<IDMappingEntry>&)> answer;
  std::function<void()> after_apply;
  Error build_answer;
  std::vector<std::string> calls;
  ann::SegmentManifest uploaded;
  std::string upload_path;
  std::vector<int64_t> uploaded_ids;
  std::vector<PrebuiltANNRecord> applied;
};

TEST(PrebuiltTransferTest, ReservesBuildsUploadsAndAppliesAtTheReservedIDs) {
  TempDir dir;
  Source src{Records(30)};
  FakeDestination dst;
  auto manifest = TransferPrebuiltANNPartition(dir.path(), "seg_1-a", "l2", ann::Options{}, src.Replay(), dst);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ(dst.calls, (std::vector<std::string>{"reserve", "upload", "apply"}));
  EXPECT_EQ(src.runs, 3) << "collect, build, apply";
  EXPECT_EQ(manifest->segment_id, "seg_1-a");
  EXPECT_EQ(manifest->metric, "l2");
  EXPECT_EQ(manifest->nodes, 30);
  EXPECT_EQ(manifest->first_id, 1);
  EXPECT_EQ(manifest->last_id, 30);
  EXPECT_EQ(dst.uploaded, *manifest);
  EXPECT_EQ(dst.upload_path, dir.File("seg_1-a.snapshot"));

  // The graph's IDs are the reserved ones, and so are the applied records'.
  ASSERT_EQ(dst.uploaded_ids.size(), 30u);
  EXPECT_EQ(dst.uploaded_ids.front(), 1);
  EXPECT_EQ(dst.uploaded_ids.back(), 30);
  EXPECT_FALSE(fs::exists(dst.upload_path)) << "the sender's snapshot outlives its transfer";
  ASSERT_EQ(dst.applied.size(), 30u);
  for (size_t i = 0; i < dst.applied.size(); i++) {
    EXPECT_EQ(dst.applied[i].id, src.records[i].id);
    EXPECT_EQ(dst.applied[i].internal_id, int64_t(i) + 1);
    EXPECT_EQ(dst.applied[i].values, src.records[i].values);
  }
}

TEST(PrebuiltTransferTest, BadReservationAnswersStopBeforeAnyGraph) {
  struct Case {
    const char* name;
    std::function<void(std::vector<IDMappingEntry>&)> answer;
    std::string text;
  } cases[] = {
      {"one entry too few", [](auto& out) { out.pop_back(); }, "destination reservation cardinality mismatch"},
      {"internal ID 0", [](auto& out) { out[1].internal_id = 0; }, "destination returned an invalid ID reservation"},
      {"an ID not sent", [](auto& out) { out[1].id = "stranger"; }, "destination returned an invalid ID reservation"},
      {"one internal ID for two IDs", [](auto& out) { out[2].internal_id = out[0].internal_id; },
       "destination returned colliding internal IDs"},
      {"an ID twice, another omitted", [](auto& out) { out[2] = out[0]; },
       "destination omitted one or more ID reservations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Source src{Records(4)};
    FakeDestination dst;
    dst.answer = c.answer;
    auto manifest = TransferPrebuiltANNPartition(dir.path(), "seg", "l2", ann::Options{}, src.Replay(), dst);
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error().message(), c.text);
    EXPECT_EQ(dst.calls, (std::vector<std::string>{"reserve"}));
    EXPECT_EQ(src.runs, 1);
    EXPECT_FALSE(fs::exists(dir.File("seg.snapshot")));
  }
}

// A stop ends the transfer before the destination applies anything,
// wherever it comes: before it, while the destination reserves, between
// the chunks of the graph's build, while the destination reads the records
// it applies. Once the apply has read them, the transfer runs to its end.
TEST(PrebuiltTransferTest, StopBeforeTheApplyEndsIt) {
  constexpr int kRecords = 5000;  // more than the first chunk of the build
  struct Case {
    const char* name;
    // Arms the stop; the source's run and position, the destination's step.
    std::function<void(std::stop_source&, Source&, FakeDestination&)> arm;
    std::vector<std::string> calls;
    bool ok;
  };
  const Case cases[] = {
      {"before", [](std::stop_source& stop, Source&, FakeDestination&) { stop.request_stop(); }, {}, false},
      {"while reserving",
       [](std::stop_source& stop, Source&, FakeDestination& dst) {
         dst.answer = [&stop](auto&) { stop.request_stop(); };
       },
       {"reserve"}, false},
      {"after the build's first chunk",
       [](std::stop_source& stop, Source& src, FakeDestination&) {
         src.on_record = [&stop](int run, size_t at) {
           if (run == 2 && at == 4500) stop.request_stop();
         };
       },
       {"reserve"}, false},
      {"while the apply reads",
       [](std::stop_source& stop, Source& src, FakeDestination&) {
         src.on_record = [&stop](int run, size_t at) {
           if (run == 3 && at == 10) stop.request_stop();
         };
       },
       {"reserve", "upload", "apply"}, false},
      {"after the apply read everything",
       [](std::stop_source& stop, Source&, FakeDestination& dst) {
         dst.after_apply = [&stop] { stop.request_stop(); };
       },
       {"reserve", "upload", "apply"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Source src{Records(kRecords)};
    FakeDestination dst;
    std::stop_source stop;
    c.arm(stop, src, dst);
    auto out = TransferPrebuiltANNPartition(dir.path(), "seg", "l2", ann::Options{}, src.Replay(), dst,
                                            stop.get_token());
    EXPECT_EQ(out.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(out.error().Is(ErrCanceled)) << out.error().message();
    }
    EXPECT_EQ(dst.calls, c.calls);
    if (c.ok) {
      EXPECT_EQ(dst.applied.size(), size_t{kRecords});
    }
  }
}

TEST(PrebuiltTransferTest, ArgumentsSourcesAndBuilders) {
  TempDir dir;
  // Unsafe segment IDs, no directory or no source: refused before the source
  // is read or the destination called.
  for (const char* id : {"", "a.b", "a/b", "..", "a b"}) {
    SCOPED_TRACE(id);
    Source src{Records(2)};
    FakeDestination dst;
    auto out = TransferPrebuiltANNPartition(dir.path(), id, "l2", ann::Options{}, src.Replay(), dst);
    EXPECT_EQ(out.error().message(), "partition directory, safe segment ID, source and destination are required");
    EXPECT_EQ(src.runs, 0);
    EXPECT_TRUE(dst.calls.empty());
  }
  {
    Source src{Records(2)};
    FakeDestination dst;
    EXPECT_FALSE(TransferPrebuiltANNPartition("", "seg", "l2", ann::Options{}, src.Replay(), dst).ok());
    EXPECT_FALSE(TransferPrebuiltANNPartition(dir.path(), "seg", "l2", ann::Options{}, nullptr, dst).ok());
    EXPECT_EQ(src.runs, 0);
  }
  {
    // An empty source: no reservation.
    Source src;
    FakeDestination dst;
    auto out = TransferPrebuiltANNPartition(dir.path(), "seg", "l2", ann::Options{}, src.Replay(), dst);
    EXPECT_TRUE(out.error().Is(ErrEmptyPrebuiltANNPartition));
    EXPECT_TRUE(dst.calls.empty());
  }
  {
    // Records the transfer cannot take.
    Source blank{{PrebuiltANNRecord{"", 1, {1.0}}}};
    Source no_values{{PrebuiltANNRecord{"a", 1, {}}}};
    Source twice{{PrebuiltANNRecord{"a\n", 1, {1.0}}, PrebuiltANNRecord{"a\n", 2, {2.0}}}};
    FakeDestination dst;
    EXPECT_EQ(TransferPrebuiltANNPartition(dir.path(), "seg", "l2", {}, blank.Replay(), dst).error().message(),
              "invalid prebuilt ANN partition record");
    EXPECT_EQ(TransferPrebuiltANNPartition(dir.path(), "seg", "l2", {}, no_values.Replay(), dst).error().message(),
              "invalid prebuilt ANN partition record");
    EXPECT_EQ(TransferPrebuiltANNPartition(dir.path(), "seg", "l2", {}, twice.Replay(), dst).error().message(),
              "duplicate partition vector ID \"a\\n\"");
    EXPECT_TRUE(dst.calls.empty());
  }
  {
    // A record that appears only after the reservation.
    Source src{Records(3)};
    FakeDestination dst;
    PrebuiltANNReplay growing = [&src](const PrebuiltANNRecordVisitor& visit) -> Error {
      if (Error err = src.Replay()(visit); !err.ok()) return err;
      if (src.runs > 1) return visit(PrebuiltANNRecord{"late", 5, ValuesOf(5)});
      return {};
    };
    auto out = TransferPrebuiltANNPartition(dir.path(), "seg", "l2", {}, growing, dst);
    EXPECT_EQ(out.error().message(), "missing destination reservation for \"late\"");
  }
  {
    // A builder that accepts does everything, once, with the source as given.
    Source src{Records(3)};
    FakeDestination dst;
    dst.caps = {ShardTransferCapability::kPrebuiltDestination, ShardTransferCapability::kPrebuiltBuilder};
    auto out = TransferPrebuiltANNPartition(dir.path(), "seg", "l2", {}, src.Replay(), dst);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(dst.calls, (std::vector<std::string>{"build"}));
    EXPECT_EQ(src.runs, 0);
  }
  {
    // One that declines (through wrapping) leads to the sender's steps; any
    // other error is the answer.
    Source src{Records(3)};
    FakeDestination dst;
    dst.caps = {ShardTransferCapability::kPrebuiltDestination, ShardTransferCapability::kPrebuiltBuilder};
    dst.build_answer = Wrap(ErrDestinationPrebuiltBuildUnsupported, "remote");
    ASSERT_TRUE(TransferPrebuiltANNPartition(dir.path(), "seg", "l2", {}, src.Replay(), dst).ok());
    EXPECT_EQ(dst.calls, (std::vector<std::string>{"build", "reserve", "upload", "apply"}));
    FakeDestination failing;
    failing.caps = dst.caps;
    failing.build_answer = Error::New(ErrorCode::kUnavailable, "builder down");
    EXPECT_EQ(TransferPrebuiltANNPartition(dir.path(), "seg2", "l2", {}, src.Replay(), failing).error().message(),
              "builder down");
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"build"}));
  }
}

// The whole road into a segment-store shard, and again after a failed
// apply: the same internal IDs.
TEST(PrebuiltTransferTest, IntoALocalShard) {
  TempDir dir, work;
  ServiceOptions o;
  o.max_vector_dim = 8;
  o.max_k = 10;
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir.File("vectors");
  o.search_mode = "ann";
  auto opened = NewServiceWithDeps(o, {});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::unique_ptr<Service> s = std::move(*opened);
  ASSERT_TRUE(s->AddVector("resident", ValuesOf(100)).ok());

  Source src{Records(50)};
  // First with a source that fails on its third run (the shard spooling
  // its records): the apply fails and the reservations stay.
  int runs = 0;
  PrebuiltANNReplay flaky = [&](const PrebuiltANNRecordVisitor& visit) -> Error {
    runs++;
    return src.Replay()([&](const PrebuiltANNRecord& r) -> Error {
      if (runs == 3 && r.id == "p7") return Error::New(ErrorCode::kUnavailable, "source went away");
      return visit(r);
    });
  };
  auto failed = TransferPrebuiltANNPartition(work.path(), "part", "l2", {}, flaky, *s->Transfer());
  ASSERT_FALSE(failed.ok());
  auto first = Internals(*s).transfer().ExportIDMappings({"p0", "p49"});
  ASSERT_TRUE(first.ok());

  auto manifest = TransferPrebuiltANNPartition(work.path(), "part", "l2", {}, src.Replay(), *s->Transfer());
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  auto second = Internals(*s).transfer().ExportIDMappings({"p0", "p49"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)[0].internal_id, (*first)[0].internal_id);
  EXPECT_EQ((*second)[1].internal_id, (*first)[1].internal_id);
  EXPECT_EQ(*s->VectorCount(), 51);
  for (const PrebuiltANNRecord& r : src.records) {
    auto hits = s->Search(r.values, 1);
    ASSERT_TRUE(hits.ok());
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].id, r.id);
  }
  // Neither side keeps a snapshot once the segment is applied.
  EXPECT_FALSE(fs::exists(work.File("part.snapshot")));
  EXPECT_FALSE(fs::exists(dir.File("vectors/incoming-ann/part.snapshot")));
}

}  // namespace
}  // namespace brindlow::core
