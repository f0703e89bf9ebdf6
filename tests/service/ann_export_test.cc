// The source side of moving a shard's approximate index: the state export's
// event stream and its cut, the sealed replays, the tail records, the
// segment files, and what a slow visitor may no longer hold up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "core/storage/memory_id_resolver.h"
#include "index/ann/ivf/ivf_adapter.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using namespace std::chrono_literals;
using testing::MustOpen;
using testing::SmallOptions;
using testing::TempDir;
using Kind = PrebuiltANNStateEventKind;

// A segment-store service whose ANN segments seal at max_nodes vectors.
ServiceOptions SegmentOptions(const TempDir& dir, int64_t max_nodes, int64_t sync_every = 0) {
  ServiceOptions o = SmallOptions(dir);
  o.sync_every = sync_every;
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir.File("vectors");
  o.ann_segment_max_nodes = max_nodes;
  return o;
}

std::vector<double> ValuesOf(int i) { return {double(i), double(i % 7), 0.5 * i}; }

// Adds "v<first>" .. "v<first + n - 1>" in one batch.
void AddRange(Service& s, int first, int n) {
  std::vector<index::Vector> vs;
  for (int i = first; i < first + n; i++) vs.push_back({"v" + std::to_string(i), ValuesOf(i), {}});
  ASSERT_TRUE(s.AddVectors(vs).ok());
}

std::string Render(const PrebuiltANNStateEvent& e) {
  switch (e.kind) {
    case Kind::kBegin: return "B";
    case Kind::kSealedRecord: return "S" + std::to_string(e.segment_index);
    case Kind::kEndSegment: return "E" + std::to_string(e.segment_index);
    case Kind::kTailRecord: return "T";
    case Kind::kEnd: return "N" + std::to_string(e.cardinality);
  }
  return "?";
}

struct Collected {
  std::vector<std::string> events;
  std::map<std::string, std::vector<double>> records;  // public ID -> values, sealed and tail
  std::vector<PrebuiltANNStateEvent> raw;               // copies of every event
};

Error Collect(Service& s, Collected& out, const std::function<Error(const PrebuiltANNStateEvent&)>& extra = {}) {
  return Internals(s).transfer().ExportANNState([&](const PrebuiltANNStateEvent& e) {
    out.events.push_back(Render(e));
    out.raw.push_back(e);
    if (e.kind == Kind::kSealedRecord || e.kind == Kind::kTailRecord) out.records[e.record.id] = e.record.values;
    return extra ? extra(e) : Error();
  });
}

// The stream's shape for each layout of sealed segments and tail. Segments
// seal at 5 vectors.
TEST(ANNStateExportTest, EventStream) {
  const Error stop = Error::New(ErrorCode::kCanceled, "receiver gone");
  struct Case {
    std::string name;
    std::function<void(Service&)> setup;
    bool fail_on_first_record;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty index", [](Service&) {}, false, {"B", "N0"}},
      {"segments of 3 and 2 live vectors and a tail of 4",
       [](Service& s) {
         AddRange(s, 0, 5);
         AddRange(s, 5, 5);
         AddRange(s, 10, 4);
         for (const char* id : {"v1", "v3", "v5", "v6", "v9"}) ASSERT_TRUE(s.DeleteVector(id).ok());
       },
       false,
       {"B", "S0", "S0", "S0", "E0", "S1", "S1", "E1", "T", "T", "T", "T", "N9"}},
      {"a segment whose vectors are all deleted",
       [](Service& s) {
         AddRange(s, 0, 5);
         AddRange(s, 5, 2);
         for (int i = 0; i < 5; i++) ASSERT_TRUE(s.DeleteVector("v" + std::to_string(i)).ok());
       },
       false,
       {"B", "E0", "T", "T", "N2"}},
      {"a visitor failing on the first record",
       [](Service& s) {
         AddRange(s, 0, 5);
         AddRange(s, 5, 1);
       },
       true,
       {"B", "S0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto s = MustOpen(SegmentOptions(dir, 5));
    ASSERT_TRUE(s);
    c.setup(*s);
    Collected got;
    const Error err = Collect(*s, got, [&](const PrebuiltANNStateEvent& e) {
      return c.fail_on_first_record && e.kind == Kind::kSealedRecord ? stop : Error();
    });
    if (c.fail_on_first_record) {
      EXPECT_TRUE(err.Is(stop)) << err.message();
    } else {
      ASSERT_TRUE(err.ok()) << err.message();
    }
    EXPECT_EQ(got.events, c.want);

    // Every event carries the cut's epoch and offset; only END counts,
    // only records carry one, and tail records sit at segment index 0.
    const uint64_t offset = s->CurrentDeltaOffset();
    for (const PrebuiltANNStateEvent& e : got.raw) {
      EXPECT_EQ(e.epoch, got.raw.front().epoch);
      EXPECT_EQ(e.delta_offset, offset);
      if (e.kind != Kind::kEnd) {
        EXPECT_EQ(e.cardinality, 0u);
      }
      const bool record = e.kind == Kind::kSealedRecord || e.kind == Kind::kTailRecord;
      EXPECT_EQ(e.record.id.empty(), !record);
      EXPECT_EQ(e.record.values.empty(), !record);
      if (e.kind != Kind::kSealedRecord && e.kind != Kind::kEndSegment) {
        EXPECT_EQ(e.segment_index, 0);
      }
    }
    if (c.fail_on_first_record) continue;
    // The records are the shard's vectors, under their public IDs.
    std::map<std::string, std::vector<double>> stored;
    for (const index::Vector& v : s->ListVectors()) stored[v.id] = v.values;
    EXPECT_EQ(got.records, stored);
  }
}

// Records carry the internal ID the shard gave the vector, and the tail
// snapshot agrees with the tail of the state export.
TEST(ANNStateExportTest, RecordsCarryInternalIDs) {
  TempDir dir;
  auto resolver = std::make_shared<MemoryIDResolver>();
  ServiceDeps deps;
  deps.id_resolver = resolver;
  auto s = MustOpen(SegmentOptions(dir, 5), deps);
  AddRange(*s, 0, 7);
  auto tail = Internals(*s).transfer().SnapshotMutableANNRecords();
  ASSERT_TRUE(tail.ok()) << tail.error().message();
  ASSERT_EQ(tail->size(), 2u);
  for (const PrebuiltANNRecord& r : *tail) {
    EXPECT_EQ(*resolver->LookupExternalID(r.id), r.internal_id);
    EXPECT_EQ(s->GetVector(r.id)->values, r.values);
  }
  std::vector<PrebuiltANNRecord> sealed;
  ASSERT_TRUE(Internals(*s).transfer().ExportANNState([&](const PrebuiltANNStateEvent& e) {
                 if (e.kind == Kind::kSealedRecord) sealed.push_back(e.record);
                 return Error();
               }).ok());
  ASSERT_EQ(sealed.size(), 5u);
  for (const PrebuiltANNRecord& r : sealed) EXPECT_EQ(*resolver->LookupExternalID(r.id), r.internal_id);
}

// Ingest, replacements and deletes run while the export walks the sealed
// segments; the records plus the delta log after the cut's offset are
// exactly the shard's state afterwards.
TEST(ANNStateExportTest, RecordsPlusDeltaReplayRebuildTheShard) {
  TempDir dir;
  auto s = MustOpen(SegmentOptions(dir, 40));
  AddRange(*s, 0, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); i++) {
      Error err;
      if (i % 3 == 0) {
        err = s->DeleteVector("v" + std::to_string(i / 3));  // from the first segments on
      } else if (i % 3 == 1) {
        err = s->AddVector("v" + std::to_string(199 - i / 3), {-1.0 * i, 2, 3});  // replaces
      } else {
        err = s->AddVector("n" + std::to_string(i), ValuesOf(i));
      }
      ASSERT_TRUE(err.ok() || err.Is(index::ErrVectorNotFound)) << err.message();
      writes++;
      if (i > 600) std::this_thread::sleep_for(1ms);
    }
  });

  std::map<std::string, std::vector<double>> rebuilt;
  uint64_t offset = 0;
  int seen = 0;
  const Error err = Internals(*s).transfer().ExportANNState([&](const PrebuiltANNStateEvent& e) {
    offset = e.delta_offset;
    if (e.kind == Kind::kSealedRecord || e.kind == Kind::kTailRecord) {
      rebuilt[e.record.id] = e.record.values;
      // Let the writer change segments the export has not reached yet
      // (and ones it has passed).
      if (++seen % 40 == 0) {
        // Waits without spinning: on two busy processors a spin takes the
        // writer's turn.
        const int until = writes.load() + 15;
        EXPECT_TRUE(brindlow::testing::WaitUntil([&] { return writes.load() >= until; }));
      }
    }
    return Error();
  });
  stop = true;
  writer.join();
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_GT(writes.load(), 60);

  ASSERT_TRUE(s->ReplayDeltasSince(offset, [&](const DeltaRecord& r) {
                 if (r.deleted) {
                   rebuilt.erase(r.vector_id);
                 } else {
                   rebuilt[r.vector_id] = std::vector<double>(r.values.begin(), r.values.end());
                 }
                 return Error();
               }).ok());
  std::map<std::string, std::vector<double>> stored;
  for (const index::Vector& v : s->ListVectors()) stored[v.id] = v.values;
  EXPECT_EQ(rebuilt, stored);
}

// Writes after the cut never fail the export. Before the export looks up
// any public ID, every tail vector and half the sealed ones are deleted
// (enough for the shard to rebuild its index, after which the cut's
// segments no longer see deletes), vectors are replaced and added, and a
// merge hands a deleted tail vector's internal ID to another public ID.
// Midway through the sealed segments more are deleted, unseen by the cut's
// segments. The records carry the public IDs of the cut, and the records
// plus the delta log after the cut's offset are exactly the shard's state.
// Sealed replays handed out before all this keep their vectors' public IDs
// for as long as they live, and run as well.
TEST(ANNStateExportTest, WritesAfterTheCutNeverFailTheExport) {
  TempDir dir;
  auto resolver = std::make_shared<MemoryIDResolver>();
  ServiceDeps deps;
  deps.id_resolver = resolver;
  // Over a thousand single deletes: synced in batches, not one by one.
  auto s = MustOpen(SegmentOptions(dir, 400, 4096), deps);
  AddRange(*s, 0, 2000);    // five sealed segments
  AddRange(*s, 2000, 150);  // the tail
  const int64_t reused_internal = *resolver->LookupExternalID("v2100").value();
  const std::shared_ptr<ann::ApproximateIndex> index_at_cut = Internals(*s).ann().Current();
  std::vector<PrebuiltANNReplay> replays;
  ASSERT_TRUE(Internals(*s).transfer().VisitSealedANNRecords([&](int64_t, const PrebuiltANNReplay& replay) {
                 replays.push_back(replay);
                 return Error();
               }).ok());

  auto must = [](const Error& err) { EXPECT_TRUE(err.ok()) << err.message(); };
  auto delete_range = [&](int first, int end) {
    for (int i = first; i < end; i++) must(s->DeleteVector("v" + std::to_string(i)));
  };
  auto at_begin = [&] {
    delete_range(0, 1000);  // tombstoned in the cut's segments: not sent
    delete_range(2000, 2150);
    EXPECT_NE(Internals(*s).ann().Current(), index_at_cut) << "the deletes were to rebuild the index";
    for (int i = 1500; i < 1510; i++) must(s->AddVector("v" + std::to_string(i), {-1.0 * i, 2, 3}));
    AddRange(*s, 3000, 50);
    must(Internals(*s).transfer().ImportIDMappings({{"reused", reused_internal}}));
  };
  std::map<std::string, std::vector<double>> rebuilt;
  std::map<std::string, int64_t> internal_of;
  uint64_t offset = 0, sealed_records = 0, tail_records = 0;
  const Error err = Internals(*s).transfer().ExportANNState([&](const PrebuiltANNStateEvent& e) {
    offset = e.delta_offset;
    if (e.kind == Kind::kBegin) at_begin();
    if (e.kind == Kind::kEndSegment && e.segment_index == 2) delete_range(1900, 2000);
    if (e.kind == Kind::kSealedRecord) sealed_records++;
    if (e.kind == Kind::kTailRecord) tail_records++;
    if (e.kind == Kind::kSealedRecord || e.kind == Kind::kTailRecord) {
      rebuilt[e.record.id] = e.record.values;
      internal_of[e.record.id] = e.record.internal_id;
    }
    return Error();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(sealed_records, 1000u);
  EXPECT_EQ(tail_records, 150u);
  EXPECT_EQ(internal_of["v2100"], reused_internal);
  EXPECT_FALSE(rebuilt.contains("reused"));
  EXPECT_TRUE(rebuilt.contains("v1999"));
  EXPECT_EQ(rebuilt["v1500"], ValuesOf(1500));

  ASSERT_TRUE(s->ReplayDeltasSince(offset, [&](const DeltaRecord& r) {
                 if (r.deleted) {
                   rebuilt.erase(r.vector_id);
                 } else {
                   rebuilt[r.vector_id] = std::vector<double>(r.values.begin(), r.values.end());
                 }
                 return Error();
               }).ok());
  std::map<std::string, std::vector<double>> stored;
  for (const index::Vector& v : s->ListVectors()) stored[v.id] = v.values;
  EXPECT_EQ(stored.size(), 950u);
  EXPECT_EQ(rebuilt, stored);

  // The replays' segments are the cut's: what the rebuild found deleted is
  // gone from them, what was deleted after it is still there.
  std::set<std::string> replayed;
  for (const PrebuiltANNReplay& replay : replays) {
    const Error run = replay([&](const PrebuiltANNRecord& r) {
      replayed.insert(r.id);
      return Error();
    });
    ASSERT_TRUE(run.ok()) << run.message();
  }
  std::set<std::string> want;
  for (int i = 1000; i < 2000; i++) want.insert("v" + std::to_string(i));
  EXPECT_EQ(replayed, want);
}

// A visitor that blocks (a slow receiver) holds no segment lock: a delete
// that must tombstone a vector of the segment being exported completes
// meanwhile. The vector was copied out before, so it is still sent, and its
// delete follows the cut in the delta log. The same holds for a run of a
// sealed replay.
TEST(ANNStateExportTest, BlockedVisitorDoesNotHoldUpDeletes) {
  enum class Mode { kStateExport, kSealedReplay };
  for (Mode mode : {Mode::kStateExport, Mode::kSealedReplay}) {
    SCOPED_TRACE(mode == Mode::kStateExport ? "state export" : "sealed replay");
    TempDir dir;
    auto s = MustOpen(SegmentOptions(dir, 5));
    AddRange(*s, 0, 5);
    const uint64_t before = s->CurrentDeltaOffset();

    std::mutex mu;
    std::condition_variable cv;
    bool blocked = false, released = false;
    std::vector<std::string> sent;
    uint64_t cut_offset = 0;
    auto on_record = [&](const PrebuiltANNRecord& r) {
      std::unique_lock lock(mu);
      sent.push_back(r.id);
      if (sent.size() == 1) {
        blocked = true;
        cv.notify_all();
        // Only a guard against a hang; the test releases it.
        cv.wait_for(lock, 30s, [&] { return released; });
      }
      return Error();
    };
    auto exported = std::async(std::launch::async, [&]() -> Error {
      if (mode == Mode::kStateExport) {
        return Internals(*s).transfer().ExportANNState([&](const PrebuiltANNStateEvent& e) {
          cut_offset = e.delta_offset;
          return e.kind == Kind::kSealedRecord ? on_record(e.record) : Error();
        });
      }
      return Internals(*s).transfer().VisitSealedANNRecords([&](int64_t, const PrebuiltANNReplay& replay) { return replay(on_record); });
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, brindlow::testing::kStateBound, [&] { return blocked; }));
    }
    auto deleted = std::async(std::launch::async, [&] { return s->DeleteVector("v4"); });
    const bool done = deleted.wait_for(brindlow::testing::kStateBound) == std::future_status::ready;
    EXPECT_TRUE(done) << "the delete waited for the blocked visitor";
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    const Error export_err = exported.get();
    ASSERT_TRUE(export_err.ok()) << export_err.message();
    const Error delete_err = deleted.get();
    ASSERT_TRUE(delete_err.ok()) << delete_err.message();
    EXPECT_EQ(sent, (std::vector<std::string>{"v0", "v1", "v2", "v3", "v4"}));
    if (mode == Mode::kStateExport) {
      EXPECT_EQ(cut_offset, before);
      std::vector<std::string> after;
      ASSERT_TRUE(s->ReplayDeltasSince(cut_offset, [&](const DeltaRecord& r) {
                     if (r.deleted) after.push_back(r.vector_id);
                     return Error();
                   }).ok());
      EXPECT_EQ(after, std::vector<std::string>{"v4"});
    }
  }
}

// A replay visits the records live at its first run at every run, however
// the segment changes meanwhile (a transfer's reads must agree), while a
// new visit of the segments sees the change; and it holds the segment and
// the ID mapping itself: it still runs after the service is gone.
TEST(ANNStateExportTest, SealedReplaysRepeatTheirFirstRunAndOutliveTheService) {
  TempDir dir;
  auto s = MustOpen(SegmentOptions(dir, 3));
  AddRange(*s, 0, 7);
  std::vector<int64_t> positions;
  std::vector<PrebuiltANNReplay> replays;
  ASSERT_TRUE(Internals(*s).transfer().VisitSealedANNRecords([&](int64_t position, const PrebuiltANNReplay& replay) {
                 positions.push_back(position);
                 replays.push_back(replay);
                 return Error();
               }).ok());
  EXPECT_EQ(positions, (std::vector<int64_t>{0, 1}));
  auto ids = [](const PrebuiltANNReplay& replay) {
    std::vector<std::string> out;
    EXPECT_TRUE(replay([&](const PrebuiltANNRecord& r) {
                  out.push_back(r.id);
                  return Error();
                }).ok());
    return out;
  };
  EXPECT_EQ(ids(replays[1]), (std::vector<std::string>{"v3", "v4", "v5"}));
  ASSERT_TRUE(s->DeleteVector("v4").ok());
  EXPECT_EQ(ids(replays[1]), (std::vector<std::string>{"v3", "v4", "v5"}));
  ASSERT_TRUE(Internals(*s).transfer().VisitSealedANNRecords([&](int64_t position, const PrebuiltANNReplay& replay) {
                 if (position == 1) {
                   EXPECT_EQ(ids(replay), (std::vector<std::string>{"v3", "v5"}));
                 }
                 return Error();
               }).ok());

  // A visitor's error ends the run and is its result.
  const Error stop = Error::New(ErrorCode::kCanceled, "stop");
  int calls = 0;
  EXPECT_TRUE(replays[0]([&](const PrebuiltANNRecord&) {
                calls++;
                return stop;
              }).Is(stop));
  EXPECT_EQ(calls, 1);
  // And the walk over the segments stops at the first error too.
  int visited = 0;
  EXPECT_TRUE(Internals(*s).transfer().VisitSealedANNRecords([&](int64_t, const PrebuiltANNReplay&) {
                 visited++;
                 return stop;
               }).Is(stop));
  EXPECT_EQ(visited, 1);

  ASSERT_TRUE(s->Close().ok());
  s.reset();
  EXPECT_EQ(ids(replays[0]), (std::vector<std::string>{"v0", "v1", "v2"}));
}

// A vector in the index whose internal ID lost its public ID fails the
// export with the side it sits on and the ID.
TEST(ANNStateExportTest, UnmappedInternalIDs) {
  TempDir dir;
  auto resolver = std::make_shared<MemoryIDResolver>();
  ServiceDeps deps;
  deps.id_resolver = resolver;
  auto s = MustOpen(SegmentOptions(dir, 3), deps);
  AddRange(*s, 0, 5);  // v0..v2 sealed, v3 and v4 in the tail
  const int64_t tail_id = *resolver->LookupExternalID("v4").value();
  ASSERT_TRUE(resolver->RemoveID("v4").ok());
  const std::string tail_text = "mutable ANN tail references unmapped internal ID " + std::to_string(tail_id);

  auto tail = Internals(*s).transfer().SnapshotMutableANNRecords();
  ASSERT_FALSE(tail.ok());
  EXPECT_TRUE(tail.error().Is(ErrMutableANNUnmappedID));
  EXPECT_EQ(tail.error().message(), tail_text);
  Collected got;
  Error err = Collect(*s, got);
  EXPECT_EQ(err.message(), tail_text);
  EXPECT_EQ(got.events, (std::vector<std::string>{"B", "S0", "S0", "S0", "E0", "T"}));

  const int64_t sealed_id = *resolver->LookupExternalID("v1").value();
  ASSERT_TRUE(resolver->RemoveID("v1").ok());
  const std::string sealed_text = "sealed ANN segment references unmapped internal ID " + std::to_string(sealed_id);
  got = {};
  err = Collect(*s, got);
  EXPECT_TRUE(err.Is(ErrSealedANNUnmappedID));
  EXPECT_EQ(err.message(), sealed_text);
  EXPECT_EQ(got.events, (std::vector<std::string>{"B", "S0"}));
  err = Internals(*s).transfer().VisitSealedANNRecords([](int64_t, const PrebuiltANNReplay& replay) {
    return replay([](const PrebuiltANNRecord&) { return Error(); });
  });
  EXPECT_EQ(err.message(), sealed_text);
}

// A shard without a segmented main index refuses every export with the
// operation's own message, whatever its store; so does the role it hands
// out.
TEST(ANNStateExportTest, ServicesWithoutSegmentedIndex) {
  struct Shard {
    std::string name;
    std::function<std::unique_ptr<Service>(const TempDir&)> open;
  };
  const std::vector<Shard> shards = {
      {"memory store", [](const TempDir& dir) { return MustOpen(SmallOptions(dir)); }},
      {"segment store with the IVF backend",
       [](const TempDir& dir) {
         ServiceDeps deps;
         auto ivf = ann::NewIVFANNIndex({{0, 0, 0}, {5, 5, 5}}, 1);
         EXPECT_TRUE(ivf.ok());
         deps.ann_index = std::move(*ivf);
         return MustOpen(SegmentOptions(dir, 5), deps);
       }},
  };
  for (const Shard& shard : shards) {
    SCOPED_TRACE(shard.name);
    TempDir dir;
    auto s = shard.open(dir);
    ASSERT_TRUE(s);
    AddRange(*s, 0, 6);
    int calls = 0;
    EXPECT_TRUE(Internals(*s).transfer().ExportANNState([&](const PrebuiltANNStateEvent&) {
                   calls++;
                   return Error();
                 }).Is(ErrVersionedExportNotSegmented));
    EXPECT_TRUE(Internals(*s).transfer().VisitSealedANNRecords([&](int64_t, const PrebuiltANNReplay&) {
                   calls++;
                   return Error();
                 }).Is(ErrSealedExportNotSegmented));
    EXPECT_TRUE(Internals(*s).transfer().SnapshotMutableANNRecords().error().Is(ErrMutableSnapshotNotSegmented));
    EXPECT_TRUE(Internals(*s).transfer().ExportSealedANNSegments(dir.File("out"), "g", "l2", [&](const PrebuiltANNSegmentExport&) {
                   calls++;
                   return Error();
                 }).Is(ErrSealedExportNotSegmented));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.File("out")));

    ShardTransfer* role = s->Transfer();
    ASSERT_NE(role, nullptr);
    EXPECT_EQ(role->ExportANNState([](const PrebuiltANNStateEvent&) { return Error(); }).message(),
              "versioned ANN export requires a segmented ANN index");
    EXPECT_EQ(role->VisitSealedANNRecords([](int64_t, const PrebuiltANNReplay&) { return Error(); }).message(),
              "sealed ANN export requires a segmented ANN index");
    EXPECT_EQ(role->SnapshotMutableANNRecords().error().message(),
              "mutable ANN snapshot requires a segmented ANN index");
  }
}

// Missing visitors and arguments are refused before anything else.
TEST(ANNStateExportTest, ArgumentsAreCheckedFirst) {
  TempDir dir;
  auto s = MustOpen(SmallOptions(dir));  // not segmented: the argument check comes first
  EXPECT_EQ(Internals(*s).transfer().ExportANNState(nullptr).message(), "ANN state visitor is required");
  EXPECT_EQ(Internals(*s).transfer().VisitSealedANNRecords(nullptr).message(), "sealed ANN visitor is required");
  EXPECT_TRUE(Internals(*s).transfer().ExportSealedANNSegments(dir.File("out"), "g", "l2", nullptr).Is(ErrSegmentExportArguments));
}

// Segment files: "<generation>-<position, six digits>.snapshot" under the
// directory as passed; an unsafe generation or a blank directory writes
// nothing; a visitor's error stops the walk and keeps what was written.
TEST(ANNStateExportTest, SealedSegmentFiles) {
  TempDir dir;
  auto s = MustOpen(SegmentOptions(dir, 2));
  AddRange(*s, 0, 9);  // four sealed segments of 2, one in the tail
  const std::string out = dir.File("out");

  auto refuse = [&](const std::string& where, const std::string& generation) {
    SCOPED_TRACE("directory \"" + where + "\", generation \"" + generation + "\"");
    int calls = 0;
    EXPECT_TRUE(Internals(*s).transfer().ExportSealedANNSegments(where, generation, "l2", [&](const PrebuiltANNSegmentExport&) {
                   calls++;
                   return Error();
                 }).Is(ErrSegmentExportArguments));
    EXPECT_EQ(calls, 0);
  };
  for (const std::string generation : {"g.1", " ", "", "../g", "g/1"}) refuse(out, generation);
  refuse("  ", "g");
  refuse("", "g");
  EXPECT_FALSE(std::filesystem::exists(out));

  std::vector<PrebuiltANNSegmentExport> got;
  ASSERT_TRUE(Internals(*s).transfer().ExportSealedANNSegments(out, "Gen_2-b", "cosine", [&](const PrebuiltANNSegmentExport& e) {
                 got.push_back(e);
                 return Error();
               }).ok());
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); i++) {
    const std::string id = "Gen_2-b-00000" + std::to_string(i);
    EXPECT_EQ(got[i].path, (std::filesystem::path(out) / (id + ".snapshot")).string());
    EXPECT_TRUE(std::filesystem::exists(got[i].path));
    EXPECT_EQ(got[i].manifest.segment_id, id);
    EXPECT_EQ(got[i].manifest.metric, "cosine");
    EXPECT_EQ(got[i].manifest.nodes, 2);
    EXPECT_EQ(got[i].manifest.dimension, 3);
    std::vector<std::string> ids;
    ASSERT_TRUE(got[i].replay([&](const PrebuiltANNRecord& r) {
                      ids.push_back(r.id);
                      return Error();
                    }).ok());
    EXPECT_EQ(ids, (std::vector<std::string>{"v" + std::to_string(2 * i), "v" + std::to_string(2 * i + 1)}));
  }
  EXPECT_EQ(got[3].path, out + "/Gen_2-b-000003.snapshot");

  const std::string again = dir.File("again");
  const Error stop = Error::New(ErrorCode::kCanceled, "stop");
  EXPECT_TRUE(Internals(*s).transfer().ExportSealedANNSegments(again, "h", "l2", [&](const PrebuiltANNSegmentExport& e) {
                 return e.manifest.segment_id == "h-000001" ? stop : Error();
               }).Is(stop));
  EXPECT_TRUE(std::filesystem::exists(again + "/h-000000.snapshot"));
  EXPECT_TRUE(std::filesystem::exists(again + "/h-000001.snapshot"));
  EXPECT_FALSE(std::filesystem::exists(again + "/h-000002.snapshot"));
}

// The role the service hands out offers the source side and forwards to
// the service; the migration settings name the outgoing directory.
TEST(ANNStateExportTest, TransferRole) {
  TempDir dir;
  ServiceOptions o = SegmentOptions(dir, 5);
  o.ann_options.m = 12;
  o.ann_profile = "custom";
  auto s = MustOpen(o);
  ShardTransfer* role = s->Transfer();
  ASSERT_NE(role, nullptr);
  const ShardTransferCapabilities caps = role->Capabilities();
  EXPECT_TRUE(caps.Has(ShardTransferCapability::kPrebuiltSource));
  EXPECT_TRUE(caps.Has(ShardTransferCapability::kStateExport));
  EXPECT_TRUE(caps.Has(ShardTransferCapability::kMigrationConfig));
  EXPECT_FALSE(caps.Has(ShardTransferCapability::kDestinationBuilds));

  AddRange(*s, 0, 7);
  std::vector<std::string> events;
  ASSERT_TRUE(role->ExportANNState([&](const PrebuiltANNStateEvent& e) {
                     events.push_back(Render(e));
                     return Error();
                   }).ok());
  EXPECT_EQ(events, (std::vector<std::string>{"B", "S0", "S0", "S0", "S0", "S0", "E0", "T", "T", "N7"}));
  EXPECT_EQ(role->SnapshotMutableANNRecords()->size(), 2u);

  auto config = role->PrebuiltANNMigrationConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->outgoing_dir, dir.File("vectors") + "/outgoing-ann");
  EXPECT_EQ(config->options.m, 12);
  EXPECT_EQ(role->ANNProfile()->m, 12);

  // Without a vector path the directory is relative.
  TempDir other;
  auto memory = MustOpen(SmallOptions(other));
  EXPECT_EQ(memory->Transfer()->PrebuiltANNMigrationConfig()->outgoing_dir, "outgoing-ann");

  // The base offers nothing.
  ShardTransferBase none;
  EXPECT_EQ(none.Capabilities(), ShardTransferCapabilities{});
  EXPECT_EQ(none.ExportANNState([](const PrebuiltANNStateEvent&) { return Error(); }).code(),
            ErrorCode::kUnimplemented);
  EXPECT_EQ(none.ANNProfile().error().message(), "shard transfer: ANNProfile not offered");
}

// What a shard tells a reshard of itself through its role, and the staged
// float32 ingest a copy writes with.
TEST(ANNStateExportTest, TransferRoleTellsTheShardsFacts) {
  struct Case {
    std::string name;
    bool segment;
    bool cuts, applies;
  } cases[] = {
      {"memory store", false, false, false},
      {"segment store", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto s = MustOpen(c.segment ? SegmentOptions(dir, 5) : SmallOptions(dir));
    ShardTransfer* role = s->Transfer();
    const ShardTransferCapabilities caps = role->Capabilities();
    ASSERT_TRUE(caps.Has(ShardTransferCapability::kShardFacts));
    ASSERT_TRUE(caps.Has(ShardTransferCapability::kStagedIngest));
    EXPECT_EQ(role->CutsSealedSegments(), c.cuts);
    EXPECT_EQ(role->AppliesPrebuilt(), c.applies);
    if (c.segment) {
      EXPECT_EQ(role->SegmentMaxNodes(), 5);
    }

    ASSERT_TRUE(role->AddVectors32Staged({{"x", {1, 2, 3}}, {"y", {4, 5, 6}}}).ok());
    EXPECT_EQ(*s->VectorCount(), 2);
    EXPECT_EQ(s->GetVector("y")->values, (std::vector<double>{4, 5, 6}));
    EXPECT_FALSE(role->HoldsMetadata());
    ASSERT_TRUE(s->AddVectorWithMetadata("m", {1, 1, 1}, {{"k", "v"}}).ok());
    EXPECT_TRUE(role->HoldsMetadata());
  }
}

TEST(ANNStateExportTest, SafeSegmentGeneration) {
  for (const char* ok : {"g", "G-1_b", "0", "_", "-"}) EXPECT_TRUE(SafeSegmentGeneration(ok)) << ok;
  for (const char* bad : {"", " ", "g.1", "a b", "a/b", "..", "é"}) EXPECT_FALSE(SafeSegmentGeneration(bad)) << bad;
}

}  // namespace
}  // namespace brindlow::core
