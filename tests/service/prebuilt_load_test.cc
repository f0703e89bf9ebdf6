// Bulk load of an empty shard from another shard's export: ID mappings out
// and in, vectors stored without the approximate index, and a prebuilt
// graph published over them, from a file or from bytes.
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/service/internal/store_backed_index.h"
#include "core/storage/memory_id_resolver.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/transfer/prebuilt_publish.h"
#include "index/ann/transfer/snapshot_export.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyPersistence;
using testing::SpyStore;
using testing::TempDir;

using Entries = std::vector<IDMappingEntry>;

// Shard options on the segment vector store under dir/vectors with search mode "ann"; the refusal
// cases show that publication needs this store, because a memory-store shard is refused for
// lacking a segmented ANN index.
ServiceOptions SegmentOptions(const TempDir& dir) {
  ServiceOptions o = SmallOptions(dir);
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir.File("vectors");
  o.search_mode = "ann";
  return o;
}

// The values differ for each i, so searching for a stored vector's own values finds that vector
// first; for example, i = 2 gives {2, -1, 0.5} and i = 0 gives {0, 1, 0}.
std::vector<double> ValuesOf(int64_t i) { return {double(i), 1.0 - i, 0.25 * i}; }

// Metadata defaults to empty, so most staged vectors carry none and only the metadata tests pass
// some.
index::Vector Vec(const std::string& id, int64_t i, Metadata md = {}) { return {id, ValuesOf(i), std::move(md)}; }

// Keeps the order of the entries, so an EXPECT_EQ on two results checks the order as well as the
// pairs.
std::vector<std::pair<std::string, int64_t>> Pairs(const Entries& es) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const IDMappingEntry& e : es) out.emplace_back(e.id, e.internal_id);
  return out;
}

// A graph built elsewhere over internal IDs 1..n with ValuesOf(id).
std::shared_ptr<ann::GraphIndex> Graph(int64_t n) {
  auto g = std::make_shared<ann::GraphIndex>(ann::Options{}, 0);
  // Each insert is checked with EXPECT, so a failed insert is recorded but the graph is still
  // returned; Graph(4) has one node more than ABC maps, and the refusal cases use that extra node
  // 4 as the unmapped one.
  for (int64_t id = 1; id <= n; id++) EXPECT_TRUE(g->AddVector(id, ValuesOf(id)).ok());
  return g;
}

// On a marshal failure the test is marked failed and an empty byte vector is returned, so the
// caller still gets bytes to publish and sees a refusal instead of reading an error value.
std::vector<uint8_t> Bytes(const ann::GraphIndex& g) {
  auto bytes = ann::MarshalCompactBinary(g);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

// Publication from a file takes both the path and the manifest, and the file is validated against
// the manifest; one refusal case alters the manifest to break that match.
struct SnapshotFile {
  std::string path;
  ann::SegmentManifest manifest;
};

// Writes dir/<name>.snapshot with metric "l2"; if the write fails, the failure is reported with
// the writer's message and the manifest keeps its default value.
SnapshotFile WriteFile(const TempDir& dir, const ann::GraphIndex& g, const std::string& name) {
  SnapshotFile f{dir.File(name + ".snapshot"), {}};
  auto manifest = ann::WritePrebuiltSnapshotFile(f.path, name, "l2", &g);
  EXPECT_TRUE(manifest.ok()) << manifest.error().message();
  if (manifest.ok()) f.manifest = *manifest;
  return f;
}

// The mappings "a".."c" -> 1..3 and the vectors stored for them.
Entries ABC() { return {{"a", 1}, {"b", 2}, {"c", 3}}; }
// Values ValuesOf(1..3) under IDs that ABC maps to 1..3, so Graph(3) describes exactly these
// vectors.
std::vector<index::Vector> ABCVectors() { return {Vec("a", 1), Vec("b", 2), Vec("c", 3)}; }

// The whole road: a source shard's mappings, vectors and sealed segment
// files load an empty shard, which then serves them from the published
// graph; a second publication and further staging are refused.
TEST(PrebuiltLoadTest, ExportImportPersistPublish) {
  TempDir src_dir, dst_dir;
  ServiceOptions so = SegmentOptions(src_dir);
  // Six vectors against a segment limit of six; the export below expects exactly one sealed
  // segment file from this.
  so.ann_segment_max_nodes = 6;
  auto src = MustOpen(so);
  std::vector<index::Vector> vectors;
  // The IDs are id0..id5 with the values ValuesOf(10..15).
  for (int64_t i = 0; i < 6; i++) vectors.push_back(Vec("id" + std::to_string(i), i + 10));
  ASSERT_TRUE(src->AddVectors(vectors).ok());

  std::vector<PrebuiltANNSegmentExport> files;
  // Each exported segment is collected through the callback, and returning an empty Error lets the
  // export go on to the next one.
  ASSERT_TRUE(Internals(*src).transfer().ExportSealedANNSegments(src_dir.File("out"), "g", "l2", [&](const PrebuiltANNSegmentExport& e) {
                   files.push_back(e);
                   return Error();
                 }).ok());
  ASSERT_EQ(files.size(), 1u);
  // An empty ID list exports every mapping; the ExportIDMappings test shows this.
  auto mappings = Internals(*src).transfer().ExportIDMappings({});
  ASSERT_TRUE(mappings.ok());
  ASSERT_EQ(mappings->size(), 6u);

  auto dst = MustOpen(SegmentOptions(dst_dir));
  // Mappings must be imported before staging, which refuses unmapped IDs; importing them unchanged
  // lets the graph's internal IDs resolve to the source shard's external IDs.
  ASSERT_TRUE(Internals(*dst).transfer().ImportIDMappings(*mappings).ok());
  ASSERT_TRUE(Internals(*dst).transfer().PersistVectorsForPrebuiltANN(vectors).ok());
  EXPECT_EQ(dst->Stats().ann_nodes, 0) << "staged vectors stay out of the approximate index";
  // Publishes the source shard's own segment file together with its manifest; the node count then
  // goes from 0 to the six nodes of that segment.
  ASSERT_TRUE(Internals(*dst).transfer().PublishPrebuiltANNSnapshotFile(files[0].path, files[0].manifest).ok());
  EXPECT_EQ(dst->Stats().ann_nodes, 6);
  EXPECT_EQ(dst->Stats().ann_segments, 1);

  // Each vector's own values must find that vector first, which holds only if every graph node
  // resolved to the right external ID and stored values.
  for (const index::Vector& v : vectors) {
    auto hits = dst->Search(v.values, 1);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].id, v.id);
  }
  // Staging and publication leave the imported mappings as they were.
  EXPECT_EQ(Pairs(*Internals(*dst).transfer().ExportIDMappings({})), Pairs(*mappings));

  // Once the generation holds nodes, a second publication is refused, and so is further staging.
  EXPECT_TRUE(Internals(*dst).transfer().PublishPrebuiltANNSnapshotFile(files[0].path, files[0].manifest).Is(ErrPublicationNotEmpty));
  EXPECT_TRUE(Internals(*dst).transfer().PersistVectorsForPrebuiltANN(vectors).Is(ErrStagingNotEmpty));
}

TEST(PrebuiltLoadTest, ExportIDMappings) {
  TempDir dir;
  auto s = MustOpen(SmallOptions(dir));
  EXPECT_TRUE(Internals(*s).transfer().ExportIDMappings({})->empty());
  // The mappings are imported out of order; the export below returns them sorted by external ID.
  ASSERT_TRUE(Internals(*s).transfer().ImportIDMappings({{"b", 7}, {"a", 3}, {"c", 9}}).ok());
  using P = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(Pairs(*Internals(*s).transfer().ExportIDMappings({})), (P{{"a", 3}, {"b", 7}, {"c", 9}}));
  // Duplicate and unordered requested IDs come back deduplicated and sorted.
  EXPECT_EQ(Pairs(*Internals(*s).transfer().ExportIDMappings({"b", "a", "b"})), (P{{"a", 3}, {"b", 7}}));
  // A single unknown ID fails the whole call, so no partial list is returned.
  auto missing = Internals(*s).transfer().ExportIDMappings({"a", "zz", "c"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "one or more vector IDs are missing from resolver");
}

// A resolver that keeps a mapping but cannot list or merge it.
class PlainResolver final : public IDResolverBase {
 public:
  // The three calls are forwarded to a memory resolver. No other member is overridden, and with
  // this resolver export is refused while an empty import still succeeds.
  Result<int64_t> AssignID(std::string_view id) override { return inner.AssignID(id); }
  Result<std::optional<std::string>> LookupID(int64_t internal) const override { return inner.LookupID(internal); }
  Error RemoveID(std::string_view id) override { return inner.RemoveID(id); }
  MemoryIDResolver inner;
};

// Every refusal of the mapping, staging and publication steps, and what
// each leaves behind: a refused staging stores nothing, a refused
// publication leaves the approximate index as it was.
TEST(PrebuiltLoadTest, Refusals) {
  // Each case opens a fresh shard in its own TempDir, runs one call, and checks the message and,
  // where the field is set, what is left behind.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Service>(const TempDir&)> open;
    std::function<Error(Service&, const TempDir&)> call;
    std::string want;  // the message (a prefix when it ends in a blank); empty for success
    std::optional<std::vector<std::string>> stored;  // the stored IDs afterwards
    std::optional<int64_t> ann_nodes;                // the main index's nodes afterwards
  };
  auto memory = [](const TempDir& dir) { return MustOpen(SmallOptions(dir)); };
  auto segment = [](const TempDir& dir) { return MustOpen(SegmentOptions(dir)); };
  // A shard with an ID index capacity; the cases below show that its resolver accepts an empty
  // import but refuses a non-empty one.
  auto disk_resolver = [](const TempDir& dir) {
    ServiceOptions o = SmallOptions(dir);
    o.vector_path = dir.File("vectors");
    o.id_index_capacity = 64;
    return MustOpen(o);
  };
  auto plain_resolver = [](const TempDir& dir) {
    ServiceDeps deps;
    // The resolver is passed in through deps, in place of the one the shard would build itself.
    deps.id_resolver = std::make_shared<PlainResolver>();
    return MustOpen(SmallOptions(dir), deps);
  };
  // The blank ID " " is mapped as well, so the blank-ID case is refused for the ID itself ("id is
  // required") and not as an unmapped ID; vs is captured by value so the call can run later.
  auto stage = [](std::vector<index::Vector> vs) {
    return [vs](Service& s, const TempDir&) {
      EXPECT_TRUE(Internals(s).transfer().ImportIDMappings({{"a", 11}, {"b", 12}, {"c", 13}, {" ", 14}}).ok());
      return Internals(s).transfer().PersistVectorsForPrebuiltANN(vs);
    };
  };
  // Mappings and vectors for a..c, then a graph over 1..n.
  auto publish_file = [](int64_t n) {
    // With n = 3 the graph's nodes 1..3 are all mapped and stored; n = 4 adds node 4, which
    // nothing maps, so the refusal names ID 4.
    return [n](Service& s, const TempDir& dir) {
      EXPECT_TRUE(Internals(s).transfer().ImportIDMappings(ABC()).ok());
      EXPECT_TRUE(Internals(s).transfer().PersistVectorsForPrebuiltANN(ABCVectors()).ok());
      const SnapshotFile f = WriteFile(dir, *Graph(n), "seg");
      return Internals(s).transfer().PublishPrebuiltANNSnapshotFile(f.path, f.manifest);
    };
  };
  // The same steps as publish_file, except that the graph is handed over as marshalled bytes
  // without a file or manifest.
  auto publish_bytes = [](int64_t n) {
    return [n](Service& s, const TempDir&) {
      EXPECT_TRUE(Internals(s).transfer().ImportIDMappings(ABC()).ok());
      EXPECT_TRUE(Internals(s).transfer().PersistVectorsForPrebuiltANN(ABCVectors()).ok());
      return Internals(s).transfer().PublishPrebuiltANNSnapshot(Bytes(*Graph(n)));
    };
  };
  using IDs = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"export without a listing resolver", plain_resolver,
       [](Service& s, const TempDir&) { return Internals(s).transfer().ExportIDMappings({}).error(); },
       "ID resolver does not support mapping export"},
      {"import into the disk resolver", disk_resolver,
       [](Service& s, const TempDir&) { return Internals(s).transfer().ImportIDMappings({{"a", 1}}); },
       "ID resolver does not support mapping import"},
      {"empty import into the disk resolver", disk_resolver,
       [](Service& s, const TempDir&) { return Internals(s).transfer().ImportIDMappings({}); }, ""},
      {"empty import into a resolver without merge", plain_resolver,
       [](Service& s, const TempDir&) { return Internals(s).transfer().ImportIDMappings({}); }, ""},
      {"import that contradicts a mapping", memory,
       [](Service& s, const TempDir&) {
         // Ordinary ingest gives "a" an internal ID; the import then maps "a" to 9, which the
         // shard refuses as a contradiction.
         EXPECT_TRUE(s.AddVector("a", {1, 2}).ok());
         return Internals(s).transfer().ImportIDMappings({{"b", 5}, {"a", 9}});
       },
       "external ID maps to a different internal ID"},
      {"staging nothing", memory, stage({}), "values are required", IDs{}},
      {"staging into an index that holds a node", memory,
       [&](Service& s, const TempDir& dir) {
         // Ordinary ingest puts "z" into the approximate index, so staging is refused, and the
         // stored IDs afterwards are only "z", which shows the refused staging stored nothing.
         EXPECT_TRUE(s.AddVector("z", {1, 2, 3}).ok());
         return stage({Vec("a", 1)})(s, dir);
       },
       "prebuilt ANN vector staging requires an empty ANN generation", IDs{"z"}},
      {"staging an unmapped ID", memory, stage({Vec("a", 1), Vec("x", 2)}),
       "prebuilt ANN vector staging requires imported ID mappings: one or more vector IDs are missing from resolver",
       IDs{}},
      {"staging a blank ID", memory, stage({Vec("a", 1), Vec(" ", 2)}), "id is required", IDs{}},
      {"staging where the third vector has no values", memory,
       stage({Vec("a", 1), Vec("b", 2), index::Vector{"c", {}, {}}}), "values are required", IDs{}},
      {"staging too many values", memory, stage({Vec("a", 1), index::Vector{"b", std::vector<double>(9, 1.0), {}}}),
       "vector dimension exceeds configured max (8)", IDs{}},
      {"publishing a file into a memory-store shard", memory, publish_file(3),
       "prebuilt ANN publication requires a segmented ANN index", std::nullopt, 0},
      {"publishing bytes into a memory-store shard", memory, publish_bytes(3),
       "prebuilt ANN publication requires a segmented ANN index", std::nullopt, 0},
      {"publishing into an index that holds a node", segment,
       [](Service& s, const TempDir&) {
         // A node added by ordinary ingest makes the generation non-empty; the refused publication
         // leaves the node count at 1.
         EXPECT_TRUE(s.AddVector("z", {1, 2, 3}).ok());
         return Internals(s).transfer().PublishPrebuiltANNSnapshot(Bytes(*Graph(1)));
       },
       "prebuilt ANN publication requires an empty ANN generation", std::nullopt, 1},
      {"a file whose graph names an unmapped node", segment, publish_file(4),
       "prebuilt ANN snapshot references unmapped internal ID 4", std::nullopt, 0},
      {"bytes whose graph names an unmapped node", segment, publish_bytes(4),
       "prebuilt ANN snapshot references unmapped internal ID 4", std::nullopt, 0},
      {"a file whose node has no stored vector", segment,
       [](Service& s, const TempDir& dir) {
         EXPECT_TRUE(Internals(s).transfer().ImportIDMappings(ABC()).ok());
         // Graph node 2 maps to "b", which was not staged, so publication stops at that node and
         // the node count stays 0.
         EXPECT_TRUE(Internals(s).transfer().PersistVectorsForPrebuiltANN({Vec("a", 1), Vec("c", 3)}).ok());
         const SnapshotFile f = WriteFile(dir, *Graph(3), "seg");
         return Internals(s).transfer().PublishPrebuiltANNSnapshotFile(f.path, f.manifest);
       },
       "prebuilt ANN snapshot references missing vector \"b\": vector not found", std::nullopt, 0},
      {"bytes whose node has no stored vector", segment,
       [](Service& s, const TempDir&) {
         EXPECT_TRUE(Internals(s).transfer().ImportIDMappings(ABC()).ok());
         // Here "a" (node 1) is the vector left out, and the message names it instead.
         EXPECT_TRUE(Internals(s).transfer().PersistVectorsForPrebuiltANN({Vec("b", 2), Vec("c", 3)}).ok());
         return Internals(s).transfer().PublishPrebuiltANNSnapshot(Bytes(*Graph(3)));
       },
       "prebuilt ANN snapshot references missing vector \"a\": vector not found", std::nullopt, 0},
      {"a file that does not match its manifest", segment,
       [](Service& s, const TempDir& dir) {
         EXPECT_TRUE(Internals(s).transfer().ImportIDMappings(ABC()).ok());
         EXPECT_TRUE(Internals(s).transfer().PersistVectorsForPrebuiltANN(ABCVectors()).ok());
         SnapshotFile f = WriteFile(dir, *Graph(3), "seg");
         // One byte more than the file holds makes the manifest disagree with the file; only the
         // message prefix is compared, because the rest comes from the validator.
         f.manifest.payload_bytes += 1;
         return Internals(s).transfer().PublishPrebuiltANNSnapshotFile(f.path, f.manifest);
       },
       "validate prebuilt ANN snapshot file: ", std::nullopt, 0},
      {"bytes that are no snapshot", segment,
       [](Service& s, const TempDir&) { return Internals(s).transfer().PublishPrebuiltANNSnapshot({'n', 'o', 'p', 'e'}); },
       "decode prebuilt ANN snapshot: ", std::nullopt, 0},
  };
  // Every case gets a new shard, so no case's state reaches another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto s = c.open(dir);
    ASSERT_TRUE(s);
    const Error err = c.call(*s, dir);
    // An empty want means success; for those cases the stored and ann_nodes fields are not
    // checked.
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    ASSERT_FALSE(err.ok());
    // A trailing blank marks a prefix; substr also copes with a message shorter than the prefix,
    // because it then returns the whole message, which fails the comparison.
    if (c.want.back() == ' ') {
      EXPECT_EQ(err.message().substr(0, c.want.size()), c.want) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    // Compared in ListVectors order; a nullopt field skips this check.
    if (c.stored) {
      IDs ids;
      for (const auto& v : s->ListVectors()) ids.push_back(v.id);
      EXPECT_EQ(ids, *c.stored);
    }
    if (c.ann_nodes) {
      EXPECT_EQ(s->Stats().ann_nodes, *c.ann_nodes);
    }
  }
}

// A graph whose nodes are not all mapped and stored is never published
// from bytes; once they are, the same bytes publish.
TEST(PrebuiltLoadTest, PublicationFromBytesChecksEveryNode) {
  TempDir dir;
  auto s = MustOpen(SegmentOptions(dir));
  ASSERT_TRUE(Internals(*s).transfer().ImportIDMappings(ABC()).ok());
  ASSERT_TRUE(Internals(*s).transfer().PersistVectorsForPrebuiltANN(ABCVectors()).ok());
  // The bytes of a four-node graph are kept and published unchanged once node 4 is mapped and
  // stored.
  const std::vector<uint8_t> bytes = Bytes(*Graph(4));
  // Only a..c are mapped, so node 4 makes the whole graph refused, and nothing is published.
  EXPECT_TRUE(Internals(*s).transfer().PublishPrebuiltANNSnapshot(bytes).Is(ErrPrebuiltUnmappedID));
  EXPECT_EQ(s->Stats().ann_nodes, 0);

  // Mapping and staging "d" as 4 completes the set of nodes the kept bytes name.
  ASSERT_TRUE(Internals(*s).transfer().ImportIDMappings({{"d", 4}}).ok());
  ASSERT_TRUE(Internals(*s).transfer().PersistVectorsForPrebuiltANN({Vec("d", 4)}).ok());
  // A graph whose vectors are not finite is refused before the checks.
  auto poisoned = Graph(3);
  // Every node of this graph is now mapped and stored, so the refusal can only come from the NaN
  // value in node 4.
  ASSERT_TRUE(poisoned->AddVector(4, std::vector<double>{1.0, std::nan(""), 2.0}).ok());
  EXPECT_TRUE(Internals(*s).transfer().PublishPrebuiltANNSnapshot(Bytes(*poisoned)).Is(ann::ErrPrebuiltValuesNotFinite));
  EXPECT_EQ(s->Stats().ann_nodes, 0);
  // The earlier bytes, which the first attempt refused, now publish all four nodes.
  ASSERT_TRUE(Internals(*s).transfer().PublishPrebuiltANNSnapshot(bytes).ok());
  EXPECT_EQ(s->Stats().ann_nodes, 4);
  auto hits = s->Search(ValuesOf(4), 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "d");
}

// The memory store logs one "upsert" line per staged vector, with its
// values, and the metadata as one "metadata_batch" line after them; a
// persistent store logs no vector lines.
TEST(PrebuiltLoadTest, WALLines) {
  TempDir dir;
  // The spy records each WAL line the shard appends, so the test can inspect the lines.
  auto wal = std::make_shared<SpyPersistence>();
  ServiceDeps deps;
  deps.persistence = wal;
  auto s = MustOpen(SmallOptions(dir), deps);
  ASSERT_TRUE(Internals(*s).transfer().ImportIDMappings(ABC()).ok());
  ASSERT_TRUE(Internals(*s).transfer().PersistVectorsForPrebuiltANN({Vec("a", 1, {{"k", "v"}}), Vec("b", 2)}).ok());
  // Two upsert lines, one for each vector, and one metadata_batch line after them.
  ASSERT_EQ(wal->wal.size(), 3u);
  EXPECT_EQ(wal->wal[0].op, "upsert");
  EXPECT_EQ(wal->wal[0].id, "a");
  EXPECT_EQ(wal->wal[0].values, ValuesOf(1));
  // Even "a", which has metadata, logs an upsert line without it; its metadata goes into the batch
  // line.
  EXPECT_TRUE(wal->wal[0].metadata.empty());
  EXPECT_EQ(wal->wal[1].op, "upsert");
  EXPECT_EQ(wal->wal[1].id, "b");
  EXPECT_EQ(wal->wal[2].op, "metadata_batch");
  // The batch holds one entry for each staged vector, including "b" with no metadata; the first
  // entry is the one for "a".
  ASSERT_EQ(wal->wal[2].metadata_entries.size(), 2u);
  EXPECT_EQ(wal->wal[2].metadata_entries[0].metadata, (Metadata{{"k", "v"}}));

  // Without metadata, the vector lines alone.
  wal->wal.clear();
  // With no metadata at all, no metadata_batch line follows the upsert.
  ASSERT_TRUE(Internals(*s).transfer().PersistVectorsForPrebuiltANN({Vec("c", 3)}).ok());
  ASSERT_EQ(wal->wal.size(), 1u);
  EXPECT_EQ(wal->wal[0].op, "upsert");

  TempDir seg_dir;
  auto seg_wal = std::make_shared<SpyPersistence>();
  ServiceDeps seg_deps;
  seg_deps.persistence = seg_wal;
  // A segment-store shard with the same spy; nothing reaches the WAL, yet the staged vector can be
  // read from the store.
  auto seg = MustOpen(SegmentOptions(seg_dir), seg_deps);
  ASSERT_TRUE(Internals(*seg).transfer().ImportIDMappings(ABC()).ok());
  ASSERT_TRUE(Internals(*seg).transfer().PersistVectorsForPrebuiltANN(ABCVectors()).ok());
  EXPECT_TRUE(seg_wal->wal.empty());
  EXPECT_EQ(seg->GetVector("b")->values, ValuesOf(2));
}

// A store that replaces existing IDs and whose batch write fails after it
// stored the first vector, as a write cut short does.
class ShortBatchStore final : public SpyStore {
 public:
  // When not failing, the call goes to SpyStore; when failing, only the first vector is written
  // straight into the inner store before the error, which leaves the store holding part of the
  // batch.
  Error UpsertVectors(std::span<const index::Vector> vs) override {
    if (!fail_batch) return SpyStore::UpsertVectors(vs);
    if (!vs.empty()) (void)inner.UpsertVector(vs.front());
    return Error::New(ErrorCode::kIOError, "batch write cut short");
  }
  // The test sets this flag only around the staging that must fail.
  bool fail_batch = false;
};

// A staging that fails after the store took (part of) the batch puts back
// the versions an earlier staging stored under the same IDs, on a store
// that replaces them, rather than deleting them; new IDs go.
TEST(PrebuiltLoadTest, FailedStagingRestoresEarlierVersions) {
  enum class Fault { kWALAppend, kStoreWrite };
  // The test runs once with each fault: a failed WAL append, and a batch write that stores its
  // first vector and then fails.
  for (Fault fault : {Fault::kWALAppend, Fault::kStoreWrite}) {
    SCOPED_TRACE(fault == Fault::kWALAppend ? "WAL append" : "store write");
    TempDir dir;
    auto wal = std::make_shared<SpyPersistence>();
    auto store = std::make_shared<ShortBatchStore>();
    ServiceDeps deps;
    deps.persistence = wal;
    deps.vector_store = store;
    // A view over the store that takes replacements, as the segment
    // store's does.
    deps.index = std::make_shared<StoreBackedIndex>(store);
    auto s = MustOpen(SmallOptions(dir), deps);
    ASSERT_TRUE(Internals(*s).transfer().ImportIDMappings(ABC()).ok());
    // The first staging stores "a" with ValuesOf(1) and metadata k=first; the failed staging below
    // must bring back exactly this version.
    ASSERT_TRUE(Internals(*s).transfer().PersistVectorsForPrebuiltANN({Vec("a", 1, {{"k", "first"}})}).ok());

    // A reference to the flag that belongs to this round's fault; it is cleared again right after
    // the failing call.
    bool& failing = fault == Fault::kWALAppend ? wal->fail_append : store->fail_batch;
    failing = true;
    // With the store-write fault, "a" already holds ValuesOf(5) when the error comes back, so the
    // checks below show the earlier version was written back.
    EXPECT_EQ(Internals(*s).transfer().PersistVectorsForPrebuiltANN({Vec("a", 5, {{"k", "second"}}), Vec("b", 6)}).message(),
              fault == Fault::kWALAppend ? "spy wal append failed" : "batch write cut short");
    failing = false;

    // After the failure, "a" has its first values and metadata again, "b" is gone, and "a" is the
    // only stored ID.
    auto a = s->GetVector("a");
    ASSERT_TRUE(a.ok()) << "the earlier staging was deleted";
    EXPECT_EQ(a->values, ValuesOf(1));
    EXPECT_TRUE(s->GetVector("b").error().Is(index::ErrVectorNotFound));
    EXPECT_EQ(*s->VectorMetadata("a"), (Metadata{{"k", "first"}}));
    std::vector<std::string> ids;
    for (const auto& v : s->ListVectors()) ids.push_back(v.id);
    EXPECT_EQ(ids, std::vector<std::string>{"a"});

    // Staged again, the new versions replace it.
    ASSERT_TRUE(Internals(*s).transfer().PersistVectorsForPrebuiltANN({Vec("a", 5), Vec("b", 6)}).ok());
    EXPECT_EQ(s->GetVector("a")->values, ValuesOf(5));
  }
}

// Staged metadata is kept as ingest keeps it: readable at once and after a
// restart, on the memory store (WAL) and on the segment store (sidecar).
TEST(PrebuiltLoadTest, StagedMetadataSurvivesRestart) {
  struct Store {
    std::string name;
    std::function<ServiceOptions(const TempDir&)> options;
  };
  const std::vector<Store> stores = {
      {"memory store", [](const TempDir& dir) { return SmallOptions(dir); }},
      {"segment store", [](const TempDir& dir) { return SegmentOptions(dir); }},
  };
  for (const Store& store : stores) {
    SCOPED_TRACE(store.name);
    TempDir dir;
    {
      auto s = MustOpen(store.options(dir));
      ASSERT_TRUE(Internals(*s).transfer().ImportIDMappings(ABC()).ok());
      ASSERT_TRUE(Internals(*s).transfer().PersistVectorsForPrebuiltANN({Vec("a", 1, {{"color", "red"}}), Vec("b", 2, {{"n", "1"}})}).ok());
      EXPECT_EQ(*s->VectorMetadata("a"), (Metadata{{"color", "red"}}));
      StructuredFilter filter;
      filter.metadata = {{"color", "red"}};
      // The nearest vector to ValuesOf(2) is "b", but the filter on color=red leaves only "a",
      // which shows the staged metadata is used by filtered search.
      auto hits = s->SearchStructured(ValuesOf(2), 5, filter, "l2");
      ASSERT_TRUE(hits.ok());
      ASSERT_EQ(hits->size(), 1u);
      EXPECT_EQ((*hits)[0].id, "a");
    }
    // The reopened shard must read values and metadata back from its WAL or sidecar.
    auto s = MustOpen(store.options(dir));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetVector("a")->values, ValuesOf(1));
    auto a = s->VectorMetadata("a");
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(*a, (Metadata{{"color", "red"}}));
    EXPECT_EQ(*s->VectorMetadata("b"), (Metadata{{"n", "1"}}));
  }
}

// Staging drops the per-metric indexes: a cosine search built before the
// staging finds the staged vectors afterwards.
TEST(PrebuiltLoadTest, StagingRebuildsPerMetricIndexes) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  // A memory-store shard in ann mode, which offers the per-metric indexes that WarmMetricANN
  // builds.
  o.search_mode = "ann";
  auto s = MustOpen(o);
  ASSERT_TRUE(Internals(*s).transfer().ImportIDMappings(ABC()).ok());
  ASSERT_TRUE(Internals(*s).transfer().PersistVectorsForPrebuiltANN({Vec("a", 1)}).ok());
  // The cosine index is built while only "a" is stored, so it holds one node.
  ASSERT_TRUE(s->WarmMetricANN({"cosine"}).ok());
  ASSERT_EQ(s->Stats().ann_metric_nodes, 1);
  ASSERT_TRUE(Internals(*s).transfer().PersistVectorsForPrebuiltANN({Vec("b", 2), Vec("c", 3)}).ok());
  // All three hits come back, so the cosine search finds "b" and "c", which were staged after the
  // index was built.
  auto hits = s->SearchFilteredMetric(ValuesOf(3), 3, nullptr, "cosine");
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 3u);
}

}  // namespace
}  // namespace brindlow::core
