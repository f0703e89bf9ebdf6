// Receiving a prebuilt segment: the reservation of internal IDs, the
// journalled apply with its refusals and rollback, the journal's recovery
// at start, and the local destination's upload and apply.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "core/service/transfer/internal/prebuilt_journal.h"
#include "core/service/prebuilt_spool.h"
#include "core/storage/memory_id_resolver.h"
#include "fake_store.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/transfer/prebuilt_publish.h"
#include "index/ann/transfer/segment_catalog.h"
#include "index/ann/transfer/snapshot_export.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

namespace fs = std::filesystem;
using brindlow::testing::Entries;
using brindlow::testing::Fault;
using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using testing::MustOpen;
using testing::SmallOptions;
using testing::TempDir;

ServiceOptions SegmentOptions(const TempDir& dir, FileSystem* fsys = nullptr) {
  ServiceOptions o = SmallOptions(dir);
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir.File("vectors");
  o.search_mode = "ann";
  o.file_system = fsys;
  return o;
}

std::vector<double> ValuesOf(int64_t i) { return {double(i), 1.0 - i, 0.25 * i}; }

// A segment built elsewhere: its records (public ID, internal ID at the
// destination, values) and its snapshot file in the shard's incoming
// directory.
struct Segment {
  std::string id;
  std::vector<PrebuiltANNRecord> records;
  std::string snapshot;
  ann::SegmentManifest manifest;

  PrebuiltANNReplay Replay() const {
    return [this](const PrebuiltANNRecordVisitor& visit) {
      for (const PrebuiltANNRecord& r : records) {
        if (Error err = visit(r); !err.ok()) return err;
      }
      return Error();
    };
  }
};

// The graph over the segment's records, written as its snapshot to path;
// poisoned puts a NaN into the graph's copy of that record's values only.
void WriteGraph(Segment& seg, const std::string& path, std::optional<size_t> poisoned = std::nullopt) {
  ann::GraphIndex graph(ann::Options{}, 0);
  for (size_t i = 0; i < seg.records.size(); i++) {
    std::vector<double> values = seg.records[i].values;
    if (poisoned == i) values[0] = std::nan("");
    EXPECT_TRUE(graph.AddVector(seg.records[i].internal_id, values).ok());
  }
  seg.snapshot = path;
  auto manifest = ann::WritePrebuiltSnapshotFile(seg.snapshot, seg.id, "l2", &graph);
  EXPECT_TRUE(manifest.ok()) << manifest.error().message();
  if (manifest.ok()) seg.manifest = *manifest;
}

// Records named ids, each at the internal ID the service reserves for it,
// with values from seed; the graph over them written to the incoming
// directory.
Segment BuildSegment(Service& s, const std::string& dir, const std::string& segment_id,
                     const std::vector<std::string>& ids, int64_t seed = 100) {
  Segment seg;
  seg.id = segment_id;
  auto reserved = Internals(s).transfer().ReservePrebuiltIDs(ids);
  EXPECT_TRUE(reserved.ok()) << reserved.error().message();
  if (!reserved.ok()) return seg;
  for (size_t i = 0; i < reserved->size(); i++) {
    const IDMappingEntry& e = (*reserved)[i];
    seg.records.push_back(PrebuiltANNRecord{e.id, e.internal_id, ValuesOf(seed + int64_t(i))});
  }
  WriteGraph(seg, (fs::path(dir) / "incoming-ann" / (segment_id + ".snapshot")).string());
  return seg;
}

// Moves the segment's snapshot into the shard's incoming directory, as an
// upload stages it.
void StageIn(Segment& seg, const std::string& vector_path) {
  const fs::path staged = fs::path(vector_path) / "incoming-ann" / (seg.id + ".snapshot");
  fs::create_directories(staged.parent_path());
  fs::copy_file(seg.snapshot, staged, fs::copy_options::overwrite_existing);
  seg.snapshot = staged.string();
}

// The records spooled into the incoming directory, as the data plane does.
std::string SpoolRecords(const Segment& seg, const std::string& dir) {
  auto spool = NewPrebuiltANNRecordSpool((fs::path(dir) / "incoming-ann").string(), seg.manifest);
  EXPECT_TRUE(spool.ok()) << spool.error().message();
  if (!spool.ok()) return "";
  EXPECT_TRUE(seg.Replay()(PrebuiltSpoolAppender(**spool)).ok());
  EXPECT_TRUE((*spool)->Seal().ok());
  return (*spool)->path();
}

std::vector<std::string> IDs(int n, const std::string& prefix = "v") {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<ann::SegmentManifest> Catalog(const std::string& vector_path) {
  auto catalog = ann::OpenSegmentCatalog((fs::path(vector_path) / "prebuilt-ann-catalog.json").string());
  EXPECT_TRUE(catalog.ok());
  return catalog.ok() ? (*catalog)->Snapshot() : std::vector<ann::SegmentManifest>{};
}

size_t JournalEntries(const std::string& vector_path) {
  const fs::path dir = fs::path(vector_path) / "prebuilt-ann-transactions";
  if (!fs::exists(dir)) return 0;
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".json";
  return n;
}

// Every record stored with its values (at single precision), mapped at
// its internal ID, and the nearest hit for its own values.
void ExpectCommitted(Service& s, const Segment& seg) {
  for (const PrebuiltANNRecord& r : seg.records) {
    SCOPED_TRACE(r.id);
    auto v = s.GetVector(r.id);
    ASSERT_TRUE(v.ok()) << v.error().message();
    ASSERT_EQ(v->values.size(), r.values.size());
    for (size_t i = 0; i < r.values.size(); i++) EXPECT_EQ(v->values[i], double(float(r.values[i])));
    auto mapped = Internals(s).transfer().ExportIDMappings({r.id});
    ASSERT_TRUE(mapped.ok());
    EXPECT_EQ((*mapped)[0].internal_id, r.internal_id);
    auto hits = s.Search(r.values, 1);
    ASSERT_TRUE(hits.ok());
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].id, r.id);
  }
}

TEST(PrebuiltReserveTest, ReservationsAreStableAndUndoneOnABlankID) {
  TempDir dir;
  auto s = MustOpen(SegmentOptions(dir));
  ASSERT_TRUE(s->AddVector("old", ValuesOf(1)).ok());
  auto old_id = Internals(*s).transfer().ExportIDMappings({"old"});
  ASSERT_TRUE(old_id.ok());

  // A repeated ID is answered once, IDs as received, an existing mapping
  // unchanged; asking again answers the same.
  auto first = Internals(*s).transfer().ReservePrebuiltIDs({" a", "old", " a", "b"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].id, " a");
  EXPECT_EQ((*first)[1].internal_id, (*old_id)[0].internal_id);
  auto again = Internals(*s).transfer().ReservePrebuiltIDs({"b", " a"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0].internal_id, (*first)[2].internal_id);
  EXPECT_EQ((*again)[1].internal_id, (*first)[0].internal_id);

  // A blank third ID: this call's new mappings go, older ones stay.
  EXPECT_TRUE(Internals(*s).transfer().ReservePrebuiltIDs({"new1", "old", " \t", "new2"}).error().Is(ErrInvalidID));
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({"new1"}).error().Is(ErrMappingIDsMissing));
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({"old", " a", "b"}).ok());
  EXPECT_TRUE(Internals(*s).transfer().ReservePrebuiltIDs({}).error().Is(ErrInvalidID));
  // No vector was written.
  EXPECT_EQ(*s->VectorCount(), 1);
}

// Reservations hold mappings and internal IDs until an apply or the expiry
// ends them: a shard holds only so many at once, a call past the limit
// keeps nothing, and each way a reservation ends gives its room back.
TEST(PrebuiltReserveTest, ReservationsAreBoundedAndEnd) {
  TempDir dir;
  auto opts = SegmentOptions(dir);
  opts.prebuilt_max_reserved_ids = 10;
  auto s = MustOpen(opts);
  Segment first = BuildSegment(*s, opts.vector_path, "first", IDs(6, "a"));
  ASSERT_EQ(first.records.size(), 6u);
  // Past the limit: refused whole, the held ones untouched.
  auto past = Internals(*s).transfer().ReservePrebuiltIDs(IDs(5, "b"));
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().Is(ErrPrebuiltReservationsExhausted)) << past.error().message();
  EXPECT_EQ(past.error().code(), ErrorCode::kResourceExhausted);
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({"b0"}).error().Is(ErrMappingIDsMissing));
  // Asking again for held ones takes no more room.
  ASSERT_TRUE(Internals(*s).transfer().ReservePrebuiltIDs(IDs(6, "a")).ok());
  Segment second = BuildSegment(*s, opts.vector_path, "second", IDs(4, "b"));
  ASSERT_EQ(second.records.size(), 4u);
  EXPECT_FALSE(Internals(*s).transfer().ReservePrebuiltIDs({"c0"}).ok());

  // A committed apply turns its reservations into the vectors' mappings.
  ASSERT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotFile(first.snapshot, first.manifest, first.Replay()).ok());
  // A refused one releases them.
  PrebuiltANNReplay changing = [&, runs = 0](const PrebuiltANNRecordVisitor& visit) mutable -> Error {
    runs++;
    for (PrebuiltANNRecord r : second.records) {
      if (runs == 2 && r.id == "b3") r.id = "someone-else";
      if (Error err = visit(r); !err.ok()) return err;
    }
    return {};
  };
  EXPECT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotFile(second.snapshot, second.manifest, changing).Is(ErrPrebuiltReplayChanged));
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({"b0"}).error().Is(ErrMappingIDsMissing));
  auto room = Internals(*s).transfer().ReservePrebuiltIDs(IDs(10, "c"));
  ASSERT_TRUE(room.ok()) << room.error().message();
  ExpectCommitted(*s, first);

  // The held ones, unapplied, are released once their time is over, but
  // for an ID a vector was stored under meanwhile.
  ASSERT_TRUE(s->Close().ok());
  opts.prebuilt_reservation_expiry = std::chrono::nanoseconds(1);
  s = MustOpen(opts);
  ASSERT_TRUE(Internals(*s).transfer().ReservePrebuiltIDs({"d0", "d1", "d2"}).ok());
  ASSERT_TRUE(s->AddVector("d1", ValuesOf(9)).ok());
  auto d1 = Internals(*s).transfer().ExportIDMappings({"d1"});
  ASSERT_TRUE(d1.ok());
  ASSERT_TRUE(Internals(*s).transfer().ReservePrebuiltIDs({"e0"}).ok());
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({"d0"}).error().Is(ErrMappingIDsMissing));
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({"d2"}).error().Is(ErrMappingIDsMissing));
  auto kept = Internals(*s).transfer().ExportIDMappings({"d1"});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)[0].internal_id, (*d1)[0].internal_id);
  ExpectCommitted(*s, first);
}

// A reservation is no vector: a checkpoint written while some are held
// still loads at the next start, and the segments keep their internal IDs.
TEST(PrebuiltReserveTest, HeldReservationsDoNotSpoilTheCheckpoint) {
  TempDir dir;
  auto opts = SegmentOptions(dir);
  Segment seg;
  {
    auto s = MustOpen(opts);
    ASSERT_TRUE(s->AddVector("resident", ValuesOf(3)).ok());
    seg = BuildSegment(*s, opts.vector_path, "seg", IDs(8));
    ASSERT_TRUE(Internals(*s).transfer().ApplyPrebuiltSegment(seg.manifest, seg.Replay()).ok());
    ASSERT_TRUE(Internals(*s).transfer().ReservePrebuiltIDs({"pending-1", "pending-2"}).ok());
    ASSERT_TRUE(s->AddVector("late", ValuesOf(4)).ok());  // the close writes a checkpoint
    ASSERT_TRUE(s->Close().ok());
  }
  auto s = MustOpen(opts);
  EXPECT_TRUE(s->Stats().ann_checkpoint_loaded);
  ExpectCommitted(*s, seg);
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({"pending-1"}).error().Is(ErrMappingIDsMissing));
}

TEST(PrebuiltApplyTest, JournalledApplyCommitsAndRepeatsAsNoOp) {
  TempDir dir;
  auto opts = SegmentOptions(dir);
  auto s = MustOpen(opts);
  ASSERT_TRUE(s->AddVector("other", ValuesOf(5)).ok());
  Segment seg = BuildSegment(*s, opts.vector_path, "seg-1", IDs(40));
  const std::string records = SpoolRecords(seg, opts.vector_path);

  ASSERT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotSpoolFile(seg.snapshot, seg.manifest, records).ok());
  ExpectCommitted(*s, seg);
  EXPECT_EQ(*s->VectorCount(), 41);
  EXPECT_EQ(s->Stats().ann_segments, 1 + 1);
  auto listed = Catalog(opts.vector_path);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, "published");
  EXPECT_EQ(listed[0].payload_sha256, seg.manifest.payload_sha256);
  EXPECT_EQ(JournalEntries(opts.vector_path), 0u);
  EXPECT_FALSE(fs::exists(records));
  EXPECT_FALSE(fs::exists(seg.snapshot)) << "the staged snapshot outlives its apply";

  // The same segment again, its snapshot gone, changes nothing and
  // succeeds; other content under its ID is refused.
  ASSERT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotFile(seg.snapshot, seg.manifest, seg.Replay()).ok());
  EXPECT_EQ(*s->VectorCount(), 41);
  TempDir elsewhere;
  Segment other = BuildSegment(*s, elsewhere.path(), "seg-1", IDs(3, "w"));
  EXPECT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotFile(other.snapshot, other.manifest, other.Replay())
                  .Is(ErrPrebuiltCommittedDifferently));
  EXPECT_EQ(*s->VectorCount(), 41);

  // The internal IDs survive a restart: the segment is whole again.
  ASSERT_TRUE(s->Close().ok());
  s = MustOpen(opts);
  ExpectCommitted(*s, seg);
  EXPECT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotFile(seg.snapshot, seg.manifest, seg.Replay()).ok());
}

// Each refusal before publication leaves the shard as it was: no vector,
// no new mapping, no segment, no journal entry, no records file.
TEST(PrebuiltApplyTest, RefusalsChangeNothing) {
  // Another hexadecimal digit in the same place.
  auto flip = [](std::string& hex) { hex[0] = hex[0] == 'a' ? 'b' : 'a'; };
  struct Case {
    const char* name;
    std::function<void(Segment&, ServiceOptions&)> change;
    Error want;  // none: the text alone
    std::string text;
    bool spool = true;  // through the journal; the spool itself refuses other dimensions
    bool before_journal = false;  // refused before the journal names the records: the caller's to remove
  };
  std::vector<Case> cases = {
      {"record with a value too many", [](Segment& seg, ServiceOptions&) { seg.records[1].values.push_back(1); },
       ErrInvalidPrebuiltANNRecord, "invalid prebuilt ANN vector record", false},
      {"internal ID not in the snapshot", [](Segment& seg, ServiceOptions&) { seg.records[2].internal_id = 999; },
       ErrPrebuiltRecordsInvalid, "record internal ID 999 is not present in snapshot"},
      {"internal ID twice",
       [](Segment& seg, ServiceOptions&) { seg.records[2].internal_id = seg.records[1].internal_id; },
       ErrPrebuiltRecordsInvalid, "duplicate internal ID"},
      {"public ID twice", [](Segment& seg, ServiceOptions&) { seg.records[2].id = seg.records[1].id; },
       ErrPrebuiltRecordsInvalid, "duplicate external ID \"v1\" in prebuilt ANN records"},
      {"a record missing", [](Segment& seg, ServiceOptions&) { seg.records.pop_back(); }, ErrPrebuiltRecordsInvalid,
       "prebuilt ANN record cardinality mismatch: got 5 want 6"},
      {"snapshot other than its manifest",
       [&](Segment& seg, ServiceOptions&) { flip(seg.manifest.payload_sha256); }, Error(),
       "validate prebuilt ANN snapshot"},
      {"dimension above the limit", [](Segment&, ServiceOptions& o) { o.max_vector_dim = 2; }, ErrVectorDimTooHigh,
       "(2)", true, true},
      {"more nodes than a segment holds", [](Segment&, ServiceOptions& o) { o.ann_segment_max_nodes = 5; }, Error(),
       "prebuilt ANN snapshot has 6 nodes; segment limit is 5"},
      {"a disk ID resolver", [](Segment&, ServiceOptions& o) { o.id_index_capacity = 1024; },
       ErrPrebuiltMergeUnsupported, "ID resolver does not support transactional mapping import"},
      // Values the vector API refuses come in by no other road either (the
      // spool refuses them before a records file is written).
      {"a value that is not a number", [](Segment& seg, ServiceOptions&) { seg.records[1].values[0] = std::nan(""); },
       ErrPrebuiltRecordNotFinite, "values must be finite", false},
      {"an infinite value", [](Segment& seg, ServiceOptions&) { seg.records[4].values[2] = -HUGE_VAL; },
       ErrPrebuiltRecordNotFinite, "values must be finite", false},
      {"a value beyond single precision", [](Segment& seg, ServiceOptions&) { seg.records[3].values[1] = 1e39; },
       ErrPrebuiltRecordNotFinite, "values must be finite", false},
      {"a graph whose values are not finite",
       [](Segment& seg, ServiceOptions&) { WriteGraph(seg, seg.snapshot, 2); }, ann::ErrPrebuiltValuesNotFinite,
       "prebuilt snapshot values must be finite"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServiceOptions opts = SegmentOptions(dir);
    Segment seg;
    TempDir elsewhere;
    {
      // Reserved and built at a shard that then restarts with the case's
      // settings; reservations are not durable, so the restarted shard
      // maps none of the records.
      auto builder = MustOpen(opts);
      seg = BuildSegment(*builder, elsewhere.path(), "seg", IDs(6), 1000);
    }
    c.change(seg, opts);
    auto s = MustOpen(opts);
    ASSERT_TRUE(s);
    // Staged once the shard is open: a start removes what no apply claims.
    StageIn(seg, opts.vector_path);
    ASSERT_TRUE(s->AddVector("keep", {1.0, 2.0}).ok());
    std::string records;
    Error err;
    if (c.spool) {
      records = SpoolRecords(seg, opts.vector_path);
      ASSERT_FALSE(records.empty());
      err = Internals(*s).transfer().ApplyPrebuiltANNSnapshotSpoolFile(seg.snapshot, seg.manifest, records);
    } else {
      err = Internals(*s).transfer().ApplyPrebuiltANNSnapshotFile(seg.snapshot, seg.manifest, seg.Replay());
    }
    ASSERT_FALSE(err.ok());
    if (!c.want.ok()) {
      EXPECT_TRUE(err.Is(c.want)) << err.message();
    }
    EXPECT_NE(err.message().find(c.text), std::string::npos) << err.message();
    EXPECT_EQ(*s->VectorCount(), 1);
    EXPECT_EQ(s->Stats().ann_nodes, 1);
    auto all = Internals(*s).transfer().ExportIDMappings({});
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 1u);
    EXPECT_EQ(JournalEntries(opts.vector_path), 0u);
    if (!records.empty()) {
      EXPECT_EQ(fs::exists(records), c.before_journal);
    }
    // A journalled apply ends its transfer, the staged snapshot with it;
    // without the journal the file is the caller's.
    EXPECT_EQ(fs::exists(seg.snapshot), !c.spool || c.before_journal);
    EXPECT_TRUE(Catalog(opts.vector_path).empty());
  }
}

TEST(PrebuiltApplyTest, StoreAndIndexRefusals) {
  TempDir dir;
  // The memory store is not transactional.
  auto memory = MustOpen(SmallOptions(dir));
  EXPECT_TRUE(Internals(*memory).transfer().ApplyPrebuiltANNSnapshotFile("x", ann::SegmentManifest{}, [](auto&) { return Error(); })
                  .Is(ErrPrebuiltNeedsPersistentStore));
  EXPECT_TRUE(Internals(*memory).transfer().ApplyPrebuiltANNSnapshotFile("x", ann::SegmentManifest{}, nullptr).Is(ErrPrebuiltReplayRequired));
  // The single-file store keeps a graph index, not a segmented one.
  ServiceOptions file_opts = SmallOptions(dir);
  file_opts.vector_store = config::StoreKind::kFile;
  file_opts.vector_path = dir.File("file-store");
  auto file = MustOpen(file_opts);
  EXPECT_TRUE(Internals(*file).transfer().ApplyPrebuiltANNSnapshotFile("x", ann::SegmentManifest{}, [](auto&) { return Error(); })
                  .Is(ErrPrebuiltNeedsSegmentedIndex));
}

TEST(PrebuiltApplyTest, ArtifactsOutsideTheVectorPathAreRefusedBeforeTheJournal) {
  TempDir dir;
  auto opts = SegmentOptions(dir);
  auto s = MustOpen(opts);
  Segment seg = BuildSegment(*s, opts.vector_path, "seg", IDs(3));
  const std::string records = SpoolRecords(seg, opts.vector_path);
  const std::string vp = opts.vector_path;
  for (const auto& [snapshot, recs] : std::vector<std::pair<std::string, std::string>>{
           {vp, records},
           {vp + "/", records},
           {vp + "/incoming-ann/../../seg.snapshot", records},
           {seg.snapshot, dir.File("elsewhere.records")},
           {seg.snapshot, ""}}) {
    SCOPED_TRACE(snapshot + " " + recs);
    EXPECT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotSpoolFile(snapshot, seg.manifest, recs).Is(ErrPrebuiltArtifactOutside));
  }
  EXPECT_FALSE(fs::exists(fs::path(vp) / "prebuilt-ann-transactions"));

  struct PathCase {
    const char* base;
    const char* candidate;
    bool inside;
  } paths[] = {{"/a/b", "/a/b/c", true},  {"/a/b", "/a/b", false},     {"/a/b", "/a/b/.", false},
               {"/a/b", "/a/b/../c", false}, {"/a/b", "/a/bc", false}, {"/a/b/", "/a/b/c/../d", true},
               {"", "/a", false},          {"/a", "", false},         {"rel", "rel/x", true}};
  for (const PathCase& c : paths) {
    EXPECT_EQ(PathWithinDirectory(c.base, c.candidate), c.inside) << c.base << " " << c.candidate;
  }
}

// A store that reports itself persistent and counts its float32 batches.
class BatchStore : public testing::FakeStore {
 public:
  BatchStore()
      : FakeStore({StoreCapability::kFloat32BatchUpsert, StoreCapability::kRange32, StoreCapability::kRangeByID32,
                   StoreCapability::kRangeIDs, StoreCapability::kReadOnlyGet32}) {}
  bool IsPersistent() const override { return true; }
  Error UpsertVectors32(std::span<const VectorBatch32> vs) override {
    batches.push_back(vs.size());
    return FakeStore::UpsertVectors32(vs);
  }
  std::vector<size_t> batches;
};

TEST(PrebuiltApplyTest, StoreWritesGoInBatchesOfAThousand) {
  TempDir dir;
  auto opts = SegmentOptions(dir);
  auto store = std::make_shared<BatchStore>();
  auto s = MustOpen(opts, ServiceDeps{.vector_store = store});
  ASSERT_TRUE(s);
  Segment seg = BuildSegment(*s, opts.vector_path, "big", IDs(2500));
  ASSERT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotFile(seg.snapshot, seg.manifest, seg.Replay()).ok());
  EXPECT_EQ(store->batches, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(*s->VectorCount(), 2500);
}

// A rollback after the commit pass puts back what the store held before
// under a reserved ID that existed already, instead of deleting it.
TEST(PrebuiltApplyTest, RollbackRestoresEarlierVectors) {
  TempDir dir;
  auto opts = SegmentOptions(dir);
  auto s = MustOpen(opts);
  ASSERT_TRUE(s->AddVector("held", ValuesOf(7)).ok());
  // "held" keeps its internal ID, live in the main index: the publication
  // refuses the segment after every record was written.
  Segment seg = BuildSegment(*s, opts.vector_path, "seg", {"fresh1", "held", "fresh2"});
  Error err = Internals(*s).transfer().ApplyPrebuiltANNSnapshotFile(seg.snapshot, seg.manifest, seg.Replay());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("duplicates vector ID"), std::string::npos) << err.message();

  auto held = s->GetVector("held");
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(held->values, ValuesOf(7));
  EXPECT_TRUE(s->GetVector("fresh1").error().Is(index::ErrVectorNotFound));
  EXPECT_EQ(*s->VectorCount(), 1);
  // The stored vector keeps its mapping; the apply ended the reservations
  // of the vectors it could not store.
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({"held"}).ok());
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({"fresh1"}).error().Is(ErrMappingIDsMissing));
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({"fresh2"}).error().Is(ErrMappingIDsMissing));
  auto hits = s->Search(ValuesOf(7), 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].id, "held");
}

// A replay whose second pass differs: the vectors written go, and so do the
// mappings, the reserved ones included: the apply ended them.
TEST(PrebuiltApplyTest, ReplayChangingBetweenPassesIsUndone) {
  TempDir dir;
  auto opts = SegmentOptions(dir);
  auto s = MustOpen(opts);
  Segment seg = BuildSegment(*s, opts.vector_path, "seg", IDs(4));
  int runs = 0;
  PrebuiltANNReplay changing = [&](const PrebuiltANNRecordVisitor& visit) -> Error {
    runs++;
    for (size_t i = 0; i < seg.records.size(); i++) {
      PrebuiltANNRecord r = seg.records[i];
      if (runs == 2 && i == 3) r.id = "someone-else";
      if (Error err = visit(r); !err.ok()) return err;
    }
    return {};
  };
  EXPECT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotFile(seg.snapshot, seg.manifest, changing).Is(ErrPrebuiltReplayChanged));
  EXPECT_EQ(*s->VectorCount(), 0);
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({}).value().empty()) << "the reservations were released";
  EXPECT_EQ(s->Stats().ann_nodes, 0);
}

// After a catalog write failure the shard serves the segment and takes
// further writes; they survive the next start, which only finishes the
// catalog (it used to undo and redo the apply from the old records).
TEST(PrebuiltApplyTest, UncatalogedPublicationKeepsLaterWrites) {
  TempDir dir;
  FaultFileSystem faults;
  auto opts = SegmentOptions(dir, &faults);
  Segment seg;
  std::string records;
  {
    auto s = MustOpen(opts);
    seg = BuildSegment(*s, opts.vector_path, "seg", IDs(5));
    records = SpoolRecords(seg, opts.vector_path);
    faults.Inject({.op = FileOp::kRename, .path = "prebuilt-ann-catalog.json", .times = -1});
    Error err = Internals(*s).transfer().ApplyPrebuiltANNSnapshotSpoolFile(seg.snapshot, seg.manifest, records);
    EXPECT_TRUE(err.Is(ErrPrebuiltPublishedUncataloged)) << err.message();
    EXPECT_EQ(err.message().rfind("prebuilt ANN graph published without durable catalog: ", 0), 0u) << err.message();
    EXPECT_EQ(JournalEntries(opts.vector_path), 1u);
    EXPECT_TRUE(fs::exists(records));
    ExpectCommitted(*s, seg);

    ASSERT_TRUE(s->AddVector("v1", ValuesOf(77)).ok());
    ASSERT_TRUE(s->DeleteVector("v2").ok());
    // Close cannot settle the catalog either; the entry stays for the start.
    EXPECT_FALSE(s->Close().ok());
  }
  faults.ClearFaults();
  auto s = MustOpen(opts);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetVector("v1")->values, ValuesOf(77));
  EXPECT_TRUE(s->GetVector("v2").error().Is(index::ErrVectorNotFound));
  EXPECT_EQ(*s->VectorCount(), 4);
  EXPECT_EQ(Catalog(opts.vector_path).size(), 1u);
  EXPECT_EQ(JournalEntries(opts.vector_path), 0u);
  EXPECT_FALSE(fs::exists(records));
}

// The next checkpoint settles a publication whose catalog write failed.
TEST(PrebuiltApplyTest, CheckpointSettlesAnUncatalogedPublication) {
  TempDir dir;
  FaultFileSystem faults;
  auto opts = SegmentOptions(dir, &faults);
  auto s = MustOpen(opts);
  Segment seg = BuildSegment(*s, opts.vector_path, "seg", IDs(3));
  const std::string records = SpoolRecords(seg, opts.vector_path);
  faults.Inject({.op = FileOp::kRename, .path = "prebuilt-ann-catalog.json"});
  EXPECT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotSpoolFile(seg.snapshot, seg.manifest, records).Is(ErrPrebuiltPublishedUncataloged));
  ASSERT_TRUE(s->Checkpoint().ok());
  EXPECT_EQ(Catalog(opts.vector_path).size(), 1u);
  EXPECT_EQ(JournalEntries(opts.vector_path), 0u);
  EXPECT_FALSE(fs::exists(records));
}

// An entry written by hand, as a crash leaves it.
void WriteEntry(const std::string& vector_path, const Segment& seg, const std::string& records,
                std::string_view state = kPrebuiltStateApplying) {
  auto sum = Sha256Of(seg.manifest.segment_id);
  ASSERT_TRUE(sum.ok());
  const std::string path =
      (fs::path(vector_path) / "prebuilt-ann-transactions" / (HexSha256(*sum) + ".json")).string();
  PrebuiltANNTransaction txn{.version = 1,
                             .state = std::string(state),
                             .manifest = seg.manifest,
                             .snapshot_path = seg.snapshot,
                             .records_path = records};
  ASSERT_TRUE(WritePrebuiltANNTransaction(*FileSystem::Default(), path, txn).ok());
}

TEST(PrebuiltRecoveryTest, EntriesFoundAtStart) {
  TempDir dir;
  auto opts = SegmentOptions(dir);
  Segment done, cut;
  std::string cut_records;
  {
    auto s = MustOpen(opts);
    done = BuildSegment(*s, opts.vector_path, "done", IDs(4, "d"));
    ASSERT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotFile(done.snapshot, done.manifest, done.Replay()).ok());
    // A second segment whose apply was cut short after its first writes.
    cut = BuildSegment(*s, opts.vector_path, "cut", IDs(4, "c"), 200);
    cut_records = SpoolRecords(cut, opts.vector_path);
    ASSERT_TRUE(s->AddVector("c0", ValuesOf(-1)).ok());
    ASSERT_TRUE(s->Close().ok());
  }
  // A committed entry whose records file is gone (two applies of one
  // segment) is cleaned up; the cut one is undone and redone.
  WriteEntry(opts.vector_path, done, (fs::path(opts.vector_path) / "incoming-ann" / "done.records").string());
  WriteEntry(opts.vector_path, cut, cut_records);
  {
    auto s = MustOpen(opts);
    ASSERT_TRUE(s);
    ExpectCommitted(*s, done);
    ExpectCommitted(*s, cut);
    EXPECT_EQ(JournalEntries(opts.vector_path), 0u);
    EXPECT_FALSE(fs::exists(cut_records));
    EXPECT_EQ(Catalog(opts.vector_path).size(), 2u);
    ASSERT_TRUE(s->Close().ok());
  }
  // A committed entry with its records: clean-up only.
  const std::string again = SpoolRecords(cut, opts.vector_path);
  WriteEntry(opts.vector_path, cut, again);
  {
    auto s = MustOpen(opts);
    ASSERT_TRUE(s);
    ExpectCommitted(*s, cut);
    EXPECT_FALSE(fs::exists(again));
    ASSERT_TRUE(s->Close().ok());
  }

  Segment missing = done;
  missing.manifest.segment_id = "x";
  Segment conflicting = cut;
  conflicting.manifest.payload_sha256[0] = conflicting.manifest.payload_sha256[0] == 'a' ? 'b' : 'a';
  struct Bad {
    const char* name;
    Segment seg;
    std::string records;
    Error want;
    std::string text;
  } bad[] = {
      {"uncommitted entry without records", missing, dir.File("vectors/incoming-ann/x.records"), ErrNotExist, ""},
      {"artifact outside the vector path", cut, dir.File("outside.records"), ErrPrebuiltTransactionOutside,
       "prebuilt ANN transaction contains an out-of-directory artifact"},
      {"conflict with the catalog", conflicting, again, ErrPrebuiltTransactionConflict,
       "prebuilt ANN transaction conflicts with committed segment"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(opts.vector_path) / "prebuilt-ann-transactions");
    WriteEntry(opts.vector_path, c.seg, c.records);
    auto s = NewServiceWithDeps(opts, {});
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(c.want)) << s.error().message();
    EXPECT_EQ(s.error().message().rfind("recover prebuilt ANN transactions: " + c.text, 0), 0u) << s.error().message();
  }
}

TEST(PrebuiltDestinationTest, UploadAndApplyThroughTheRole) {
  TempDir dir, elsewhere;
  auto opts = SegmentOptions(dir);
  auto s = MustOpen(opts);
  ShardTransfer* role = s->Transfer();
  ASSERT_TRUE(role->Capabilities().Has(ShardTransferCapability::kPrebuiltDestination));
  EXPECT_FALSE(role->Capabilities().Has(ShardTransferCapability::kPrebuiltBuilder));

  // Built on the sender's side, in its own directory.
  Segment seg = BuildSegment(*s, elsewhere.path(), "seg", IDs(12));
  auto target = role->UploadPrebuiltSnapshot(seg.manifest, seg.snapshot);
  ASSERT_TRUE(target.ok()) << target.error().message();
  EXPECT_EQ(*target, (fs::path(opts.vector_path) / "incoming-ann" / "seg.snapshot").string());
  EXPECT_EQ(brindlow::testing::ReadBytes(*target), brindlow::testing::ReadBytes(seg.snapshot));
  EXPECT_TRUE(fs::exists(seg.snapshot)) << "the source stays";
  EXPECT_TRUE(role->UploadPrebuiltSnapshot(seg.manifest, seg.snapshot).ok()) << "the same file again";

  ASSERT_TRUE(role->ApplyPrebuiltSegment(seg.manifest, seg.Replay()).ok());
  ExpectCommitted(*s, seg);
  EXPECT_EQ(Entries(opts.vector_path + "/incoming-ann"), std::vector<std::string>{})
      << "applied, the staged snapshot and the records go";

  // A failed apply ends the transfer too: a source that fails while the
  // records are spooled, and records the journalled apply refuses.
  Segment other = BuildSegment(*s, elsewhere.path(), "other", IDs(5, "o"));
  PrebuiltANNReplay failing = [&](const PrebuiltANNRecordVisitor& visit) -> Error {
    if (Error err = visit(other.records[0]); !err.ok()) return err;
    return Error::New(ErrorCode::kUnavailable, "source went away");
  };
  PrebuiltANNReplay short_one = [&](const PrebuiltANNRecordVisitor& visit) -> Error {
    return visit(other.records[0]);
  };
  for (const PrebuiltANNReplay& replay : {failing, short_one}) {
    ASSERT_TRUE(role->UploadPrebuiltSnapshot(other.manifest, other.snapshot).ok());
    EXPECT_FALSE(role->ApplyPrebuiltSegment(other.manifest, replay).ok());
    EXPECT_EQ(Entries(opts.vector_path + "/incoming-ann"), std::vector<std::string>{});
  }

  // Names and sizes from another node are checked before anything is
  // written.
  ann::SegmentManifest unsafe = seg.manifest;
  unsafe.segment_id = "../seg";
  EXPECT_TRUE(role->UploadPrebuiltSnapshot(unsafe, seg.snapshot).error().Is(ErrUnsafePrebuiltFileName));
  EXPECT_TRUE(role->ApplyPrebuiltSegment(unsafe, seg.Replay()).Is(ErrUnsafePrebuiltFileName));
  ann::SegmentManifest wide = seg.manifest;
  wide.segment_id = "wide";
  wide.dimension = 9;
  EXPECT_TRUE(role->UploadPrebuiltSnapshot(wide, seg.snapshot).error().Is(ErrVectorDimTooHigh));
  EXPECT_TRUE(role->ApplyPrebuiltSegment(wide, seg.Replay()).Is(ErrVectorDimTooHigh));
  EXPECT_FALSE(fs::exists(fs::path(opts.vector_path) / "incoming-ann" / "wide.snapshot"));
  EXPECT_FALSE(fs::exists(fs::path(opts.vector_path) / "incoming-ann" / "wide.records"));
  EXPECT_TRUE(role->ApplyPrebuiltSegment(seg.manifest, nullptr).Is(ErrPrebuiltSegmentReplayRequired));

  // Without a vector path there is nowhere to stage.
  auto memory = MustOpen(SmallOptions(dir));
  EXPECT_TRUE(Internals(*memory).transfer().UploadPrebuiltSnapshot(seg.manifest, seg.snapshot).error().Is(ErrPrebuiltSnapshotNeedsVectorPath));
  EXPECT_TRUE(Internals(*memory).transfer().ApplyPrebuiltSegment(seg.manifest, seg.Replay()).Is(ErrPrebuiltSegmentNeedsVectorPath));
}

// A front end streaming a segment in asks the shard for its files: the
// records go to a spool beside the uploaded snapshot and the apply finds
// that snapshot itself; a build gets a fresh directory in the vector path.
TEST(PrebuiltDestinationTest, IncomingFilesThroughTheRole) {
  TempDir dir, elsewhere;
  auto opts = SegmentOptions(dir);
  auto s = MustOpen(opts);
  ShardTransfer* role = s->Transfer();
  ASSERT_TRUE(role->Capabilities().Has(ShardTransferCapability::kIncomingFiles));
  const fs::path incoming = fs::path(opts.vector_path) / "incoming-ann";

  Segment seg = BuildSegment(*s, elsewhere.path(), "seg", IDs(9));
  ASSERT_TRUE(role->UploadPrebuiltSnapshot(seg.manifest, seg.snapshot).ok());
  auto spool = role->NewIncomingSpool(seg.manifest);
  ASSERT_TRUE(spool.ok()) << spool.error().message();
  EXPECT_EQ(fs::path((*spool)->path()).parent_path(), incoming);
  ASSERT_TRUE(seg.Replay()(PrebuiltSpoolAppender(**spool)).ok());
  ASSERT_TRUE((*spool)->Seal().ok());
  ASSERT_TRUE(role->ApplyIncomingSpool(seg.manifest, (*spool)->path()).ok());
  ExpectCommitted(*s, seg);
  EXPECT_EQ(Entries(incoming.string()), std::vector<std::string>{}) << "applied, both files go";

  // A manifest the spool cannot take is refused before any file is made;
  // an apply of a segment never uploaded finds no snapshot.
  ann::SegmentManifest empty = seg.manifest;
  empty.segment_id = "empty";
  empty.nodes = 0;
  EXPECT_FALSE(role->NewIncomingSpool(empty).ok());
  EXPECT_EQ(Entries(incoming.string()), std::vector<std::string>{});
  Segment absent = BuildSegment(*s, elsewhere.path(), "absent", IDs(3, "x"));
  const std::string records = SpoolRecords(absent, opts.vector_path);
  EXPECT_FALSE(role->ApplyIncomingSpool(absent.manifest, records).ok());
  EXPECT_FALSE(s->GetVector("x0").ok());

  // Build directories: distinct, inside the vector path, made with it (a
  // memory store makes none of its own).
  TempDir fresh;
  ServiceOptions later = SmallOptions(fresh);
  later.vector_path = fresh.File("not-yet/vectors");
  auto t = MustOpen(later);
  ASSERT_FALSE(fs::exists(later.vector_path));
  auto first = t->Transfer()->NewBuildDirectory();
  auto second = t->Transfer()->NewBuildDirectory();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(*first, *second);
  for (const std::string& made : {*first, *second}) {
    EXPECT_TRUE(fs::is_directory(made)) << made;
    EXPECT_EQ(fs::path(made).parent_path(), fs::path(later.vector_path));
    EXPECT_TRUE(fs::path(made).filename().string().starts_with(kPrebuiltBuildDirPrefix)) << made;
  }
}

// The child of the crash test below: a segment applied over earlier
// vectors, its checkpoint write failing or not, then writes on top; it
// says so and waits for its kill.
[[noreturn]] void ApplyThenWait(const TempDir& dir, bool fail_checkpoint, int fd) {
  FaultFileSystem faults;
  auto opts = SegmentOptions(dir, &faults);
  auto opened = NewServiceWithDeps(opts, {});
  if (!opened.ok()) _exit(3);
  Service& s = **opened;
  for (int i = 0; i < 5; i++) {
    if (!s.AddVector("pre" + std::to_string(i), ValuesOf(i)).ok()) _exit(4);
  }
  if (!s.Checkpoint().ok()) _exit(5);
  Segment seg = BuildSegment(s, opts.vector_path, "seg", IDs(12, "g"), 500);
  const std::string records = SpoolRecords(seg, opts.vector_path);
  if (seg.records.size() != 12 || records.empty()) _exit(6);
  if (fail_checkpoint) faults.Inject({.op = FileOp::kRename, .path = "ann-checkpoint.bin", .times = -1});
  Error err = Internals(s).transfer().ApplyPrebuiltANNSnapshotSpoolFile(seg.snapshot, seg.manifest, records);
  if (fail_checkpoint ? !err.Is(ErrPrebuiltPublishedUncheckpointed) : !err.ok()) _exit(7);
  // Writes on top: a vector from before goes, new ones take fresh IDs.
  if (!s.DeleteVector("pre1").ok()) _exit(8);
  for (int i = 0; i < 6; i++) {
    if (!s.AddVector("post" + std::to_string(i), ValuesOf(900 + i)).ok()) _exit(9);
  }
  if (::write(fd, "ready\n", 6) != 6) _exit(10);
  for (;;) ::pause();
}

// After a kill, a catalogued segment is mapped at its graph's internal
// IDs, whether the apply's checkpoint write failed (the start gives the
// records their IDs back from the journal) or succeeded and later writes
// made the checkpoint stale (the start keeps the IDs the checkpoint
// names); applying it again is answered as committed, by its own records.
TEST(PrebuiltMappingCrashTest, CataloguedSegmentsKeepTheirIDsAcrossAKill) {
  for (bool fail_checkpoint : {true, false}) {
    SCOPED_TRACE(fail_checkpoint ? "the checkpoint write fails" : "the checkpoint is written");
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ApplyThenWait(dir, fail_checkpoint, fds[1]);
    }
    ::close(fds[1]);
    char buf[16] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "ready\n") << "the writer stopped early: " << WEXITSTATUS(status);

    auto opts = SegmentOptions(dir);
    for (int start = 0; start < 2; start++) {
      auto s = MustOpen(opts);
      ASSERT_TRUE(s);
      auto listed = Catalog(opts.vector_path);
      ASSERT_EQ(listed.size(), 1u);
      const ann::SegmentManifest& m = listed[0];
      ASSERT_EQ(m.last_id - m.first_id + 1, 12) << "reserved in one call";
      // The segment's records as its sender had them: the reserved IDs in order.
      Segment seg;
      seg.id = "seg";
      seg.manifest = m;
      seg.snapshot = (fs::path(opts.vector_path) / "incoming-ann" / "seg.snapshot").string();
      for (int i = 0; i < 12; i++) {
        seg.records.push_back(PrebuiltANNRecord{"g" + std::to_string(i), m.first_id + i, ValuesOf(500 + i)});
      }
      ExpectCommitted(*s, seg);
      EXPECT_EQ(*s->VectorCount(), 4 + 12 + 6);
      EXPECT_TRUE(s->GetVector("post5").ok());
      // A vector deleted after the checkpoint keeps no mapping.
      EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({"pre1"}).error().Is(ErrMappingIDsMissing));
      auto all = Internals(*s).transfer().ExportIDMappings({});
      ASSERT_TRUE(all.ok());
      EXPECT_EQ(all->size(), 4u + 12 + 6);
      EXPECT_EQ(JournalEntries(opts.vector_path), 0u);
      EXPECT_EQ(Entries(opts.vector_path + "/incoming-ann"), std::vector<std::string>{});
      ASSERT_TRUE(Internals(*s).transfer().ApplyPrebuiltANNSnapshotFile(seg.snapshot, seg.manifest, seg.Replay()).ok());
      EXPECT_EQ(*s->VectorCount(), 4 + 12 + 6);
      ASSERT_TRUE(s->Close().ok());
    }
  }
}

// What a stopped process left of its transfers goes when the shard opens:
// outgoing snapshots, and staged snapshots, spools and temporaries that no
// journal entry names. Applied segments stay whole.
TEST(PrebuiltFilesTest, StartRemovesWhatAStopLeft) {
  TempDir dir;
  auto opts = SegmentOptions(dir);
  Segment seg;
  {
    auto s = MustOpen(opts);
    seg = BuildSegment(*s, opts.vector_path, "seg", IDs(4));
    ASSERT_TRUE(Internals(*s).transfer().ApplyPrebuiltSegment(seg.manifest, seg.Replay()).ok());
    ASSERT_TRUE(s->Close().ok());
  }
  const fs::path vp = opts.vector_path;
  for (const fs::path& left : {vp / "outgoing-ann" / "reshard-1-s0000-g000000-t0001.snapshot",
                               vp / "outgoing-ann" / ".outgoing-ann-snapshot-1.tmp",
                               vp / "incoming-ann" / "cut.snapshot", vp / "incoming-ann" / "cut.records",
                               vp / "incoming-ann" / ".incoming-ann-snapshot-2.tmp",
                               vp / "incoming-ann" / ".prebuilt-records-3.tmp"}) {
    fs::create_directories(left.parent_path());
    std::ofstream(left) << "left by a stopped run";
  }
  auto s = MustOpen(opts);
  ASSERT_TRUE(s);
  EXPECT_EQ(Entries((vp / "outgoing-ann").string()), std::vector<std::string>{});
  EXPECT_EQ(Entries((vp / "incoming-ann").string()), std::vector<std::string>{});
  ExpectCommitted(*s, seg);
}

}  // namespace
}  // namespace brindlow::core
