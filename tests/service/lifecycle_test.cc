// Restore, the snapshot policy, checkpoint and close; get, pages and delete.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/file_util.h"
#include "base/processors.h"
#include "common/fault_file_system.h"
#include "core/storage/vector_id_page.h"
#include "index/index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyANN;
using testing::SpyPersistence;
using testing::SpyStore;
using testing::TempDir;

WALOp Upsert(std::string id, std::vector<double> values) { return WALOp{"upsert", std::move(id), std::move(values), {}, {}}; }
WALOp Delete(std::string id) { return WALOp{"delete", std::move(id), {}, {}, {}}; }

// ---- restore --------------------------------------------------------------------

TEST(ServiceRestore, SnapshotPlusWALOpensWithEveryChangeAndRewritesTheSnapshot) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.search_mode = "ann";
  {
    SnapshotWALBackend b({.snapshot_path = o.snapshot_path, .wal_path = o.wal_path});
    ASSERT_TRUE(b.SaveSnapshot(SnapshotOf({{"a", {1, 1}, {}}, {"b", {2, 2}, {}}, {"c", {3, 3}, {}}})).ok());
    ASSERT_TRUE(b.AppendWALBatch({Upsert("d", {4, 4}), Upsert("e", {5, 5}), Delete("b"), Upsert("a", {9, 9}),
                                  Upsert("", {6, 6}), Upsert("f", {}), Delete(""), WALOp{"compact", "c", {}, {}, {}}})
                    .ok());
  }
  auto resolver = std::make_shared<MemoryIDResolver>();
  ServiceDeps deps;
  deps.id_resolver = resolver;
  auto s = MustOpen(o, deps);
  std::vector<index::Vector> all = s->ListVectors();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[0].values, (std::vector<double>{9, 9}));  // the last line for an ID wins
  EXPECT_EQ(all[1].id, "c");
  EXPECT_EQ(all[2].id, "d");
  EXPECT_EQ(all[3].id, "e");
  EXPECT_TRUE(s->GetVector("b").error().Is(index::ErrVectorNotFound));
  // The replayed delete removed the ID's mapping as a live delete does.
  EXPECT_FALSE(resolver->LookupExternalID("b")->has_value());
  // The graph holds the restored vectors once, with the replacement.
  EXPECT_EQ(s->Stats().ann_nodes, 4);
  auto r = s->Search({9, 9}, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].id, "a");
  EXPECT_EQ(s->Stats().ann_search_hits_total, 1u);

  // A fresh snapshot holds the four; the WAL is empty.
  SnapshotWALBackend b({.snapshot_path = o.snapshot_path, .wal_path = o.wal_path});
  auto snap = b.LoadSnapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->size(), 4u);
  EXPECT_EQ(std::filesystem::file_size(o.wal_path), 0u);
}

// A start after ingest, a snapshot and more logged changes: the same
// vectors, and a graph that finds each of them.
TEST(ServiceRestore, SnapshotThenLogRestoresEqualContentsAndTheGraph) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.search_mode = "ann";
  o.snapshot_every = 2;  // the second write call snapshots
  std::vector<index::Vector> before;
  {
    auto s = MustOpen(o);
    for (int b = 0; b < 3; b++) {
      std::vector<index::Vector> batch;
      for (int i = 0; i < 200; i++) {
        const double x = b * 200 + i;
        batch.push_back({"v" + std::to_string(b * 200 + i), {x, std::sin(x) * 50, std::cos(x) * 50, 0.25}, {}});
      }
      ASSERT_TRUE(s->AddVectors(batch).ok());
      if (b == 1) {
        EXPECT_EQ(std::filesystem::file_size(o.wal_path), 0u);  // snapshotted
      }
    }
    ASSERT_TRUE(s->DeleteVector("v7").ok());
    ASSERT_TRUE(s->DeleteVector("v450").ok());
    EXPECT_GT(std::filesystem::file_size(o.wal_path), 0u);
    before = s->ListVectors();
    ASSERT_EQ(before.size(), 598u);
    ASSERT_TRUE(s->Close().ok());
  }
  auto s = MustOpen(o);
  const std::vector<index::Vector> after = s->ListVectors();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); i++) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].values, before[i].values) << before[i].id;
  }
  EXPECT_EQ(s->Stats().ann_nodes, 598);
  int found = 0;
  for (const index::Vector& v : before) {
    auto r = s->Search(v.values, 1);
    ASSERT_TRUE(r.ok());
    found += !r->empty() && (*r)[0].id == v.id;
  }
  EXPECT_GE(found, 590);
}

// A snapshot of many runs is read on several threads when the processors
// allow: after ingest, a snapshot and more logged changes, a start on any
// processor count opens with the same vectors and a graph that finds them.
TEST(ServiceRestore, ALargeSnapshotThenTheLogRestoreOnAnyProcessorCount) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.max_vector_dim = 48;
  o.search_mode = "ann";
  o.snapshot_every = 2;  // the second write call snapshots
  auto values = [](int i) {
    std::mt19937 rng(static_cast<uint32_t>(i + 100));
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::vector<double> v(48);
    for (double& x : v) x = uniform(rng);
    return v;
  };
  std::vector<index::Vector> before;
  {
    auto s = MustOpen(o);
    for (int b = 0; b < 3; b++) {
      std::vector<index::Vector> batch;
      for (int i = b * 500; i < (b + 1) * 500; i++) {
        // IDs with escapes and brackets among the plain ones.
        batch.push_back({i % 9 == 4 ? "q\"\\],{" + std::to_string(i) : "v" + std::to_string(i), values(i), {}});
      }
      ASSERT_TRUE(s->AddVectors(batch).ok());
    }
    ASSERT_GT(std::filesystem::file_size(o.snapshot_path), 3 * kSnapshotChunkBytes);
    ASSERT_TRUE(s->DeleteVector("v3").ok());
    ASSERT_TRUE(s->DeleteVector("v1200").ok());
    ASSERT_TRUE(s->DeleteVector("v10").ok());  // and back with other values
    ASSERT_TRUE(s->AddVectors({{"v10", values(-10), {}}}).ok());
    EXPECT_GT(std::filesystem::file_size(o.wal_path), 0u);
    before = s->ListVectors();
    ASSERT_EQ(before.size(), 1498u);
    ASSERT_TRUE(s->Close().ok());
  }
  // The first start replays the log over the snapshot and writes a fresh
  // one; the second reads that alone.
  for (int processors : {8, 1}) {
    SCOPED_TRACE(processors);
    ScopedUsableProcessors usable(processors);
    auto s = MustOpen(o);
    ASSERT_NE(s, nullptr);
    const std::vector<index::Vector> after = s->ListVectors();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); i++) {
      EXPECT_EQ(after[i].id, before[i].id);
      EXPECT_EQ(after[i].values, before[i].values) << before[i].id;
    }
    EXPECT_EQ(s->GetVector("v10")->values, values(-10));
    EXPECT_EQ(s->Stats().ann_nodes, 1498);
    int found = 0;
    for (size_t i = 0; i < before.size(); i += 10) {
      auto r = s->Search(before[i].values, 1);
      ASSERT_TRUE(r.ok());
      found += !r->empty() && (*r)[0].id == before[i].id;
    }
    EXPECT_GE(found, 145);
    ASSERT_TRUE(s->Close().ok());
  }
}

// A log that overwrites and deletes the same IDs again and again, across
// the parallel replay's windows of lines, restores alike whether its lines
// are decoded (and the fresh snapshot encoded) on one thread or on several:
// the later line for an ID wins and a delete removes what came before it,
// in the same order, with the same metadata, snapshot bytes and answers.
// The graph links on one processor here, so that answers may be compared.
TEST(ServiceRestore, LogRestoresAlikeOnOneAndOnSeveralThreads) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  // Exact at single precision, as the store keeps them.
  auto values = [](int i, int version) {
    return std::vector<double>{double(i % 97), double(i % 31) + version, double(version), double(i) / 8};
  };
  std::vector<std::vector<double>> queries;
  for (int q = 0; q < 20; q++) queries.push_back(values(q * 37, q % 3));
  // 6,000 IDs in batches, each stored three times, every seventh deleted
  // and every fourteenth then stored again, with single lines in between:
  // well over one window of lines, the repeats far apart.
  std::map<std::string, std::vector<double>> want;
  {
    SnapshotWALBackend writer(SnapshotWALOptions{.snapshot_path = o.snapshot_path, .wal_path = o.wal_path});
    for (int version = 0; version < 3; version++) {
      for (int from = 0; from < 6000; from += 500) {
        std::vector<WALOp> batch;
        for (int i = from; i < from + 500; i++) {
          batch.push_back(Upsert("v" + std::to_string(i), values(i, version)));
          want["v" + std::to_string(i)] = values(i, version);
        }
        ASSERT_TRUE(writer.AppendWALBatch(batch).ok());
        for (int i = from; i < from + 500; i++) {
          if (i % 7 != 0) continue;
          ASSERT_TRUE(writer.AppendWAL(Delete("v" + std::to_string(i))).ok());
          want.erase("v" + std::to_string(i));
        }
        for (int i = from; i < from + 500; i++) {
          if (i % 14 != 0) continue;
          ASSERT_TRUE(writer.AppendWAL(Upsert("v" + std::to_string(i), values(i, version + 10))).ok());
          want["v" + std::to_string(i)] = values(i, version + 10);
        }
      }
    }
    ASSERT_TRUE(writer.AppendWALBatch({Upsert("m1", values(1, 20)), Upsert("m1", values(1, 21)),
                                       Upsert("m2", values(2, 20))})
                    .ok());
    ASSERT_TRUE(writer.AppendWAL(WALOp{"metadata", "m1", {}, {{"kind", "a"}}, {}}).ok());
    ASSERT_TRUE(writer.AppendWAL(WALOp{"metadata", "m1", {}, {{"kind", "b"}}, {}}).ok());
    ASSERT_TRUE(writer.AppendWAL(WALOp{"metadata", "m2", {}, {{"kind", "c"}}, {}}).ok());
    ASSERT_TRUE(writer.AppendWAL(Delete("m2")).ok());
    want["m1"] = values(1, 21);
    ASSERT_TRUE(writer.Close().ok());
  }
  std::string log;
  ASSERT_TRUE(ReadFile(o.wal_path, &log).ok());
  ASSERT_GT(std::count(log.begin(), log.end(), '\n'), 16384);  // more than one window of lines
  ASSERT_EQ(want.size(), 6000u - 858 + 429 + 1);  // 858 multiples of 7 deleted, 429 of 14 back, and m1

  ScopedUsableProcessors one(1);
  std::vector<std::vector<std::string>> orders;
  std::vector<std::string> snapshots;
  std::vector<std::vector<std::vector<SearchResult>>> answers;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    TempDir copy;
    ServiceOptions c = SmallOptions(copy);
    c.search_mode = "ann";
    {
      std::ofstream out(c.wal_path, std::ios::binary);
      out << log;
    }
    ServiceDeps deps;
    deps.persistence = std::make_shared<SnapshotWALBackend>(
        SnapshotWALOptions{.snapshot_path = c.snapshot_path, .wal_path = c.wal_path, .codec_threads = threads});
    auto s = MustOpen(c, deps);
    ASSERT_NE(s, nullptr);
    const std::vector<index::Vector> got = s->ListVectors();
    ASSERT_EQ(got.size(), want.size());
    orders.emplace_back();
    for (const index::Vector& v : got) {
      ASSERT_TRUE(want.contains(v.id)) << v.id;
      EXPECT_EQ(v.values, want.at(v.id)) << v.id;
      orders.back().push_back(v.id);
    }
    EXPECT_EQ(s->GetVector("v14")->values, values(14, 12));
    EXPECT_TRUE(s->GetVector("v7").error().Is(index::ErrVectorNotFound));
    EXPECT_EQ(s->GetVector("v8")->values, values(8, 2));
    EXPECT_EQ(*s->VectorMetadata("m1"), (std::map<std::string, std::string>{{"kind", "b"}}));
    EXPECT_TRUE(s->VectorMetadata("m2")->empty());
    EXPECT_EQ(s->Stats().ann_nodes, static_cast<int64_t>(want.size()));
    answers.emplace_back();
    for (const auto& q : queries) {
      auto r = s->Search(q, 5);
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r->size(), 5u);
      answers.back().push_back(*r);
    }
    ASSERT_TRUE(s->Close().ok());
    std::string snapshot;
    ASSERT_TRUE(ReadFile(c.snapshot_path, &snapshot).ok());
    snapshots.push_back(snapshot);
  }
  EXPECT_TRUE(orders[0] == orders[1]) << "the vectors are listed in another order";
  EXPECT_TRUE(snapshots[0] == snapshots[1]) << "the snapshots written at start differ";
  for (size_t q = 0; q < queries.size(); q++) {
    for (size_t j = 0; j < 5; j++) {
      EXPECT_EQ(answers[1][q][j].id, answers[0][q][j].id) << q;
      EXPECT_EQ(answers[1][q][j].distance, answers[0][q][j].distance) << q;
    }
  }
}

// A snapshot file of many runs, read on several threads, that repeats a
// member (in another run) and holds entries a start passes over.
TEST(ServiceRestore, ALargeSnapshotKeepsTheLaterOfARepeatedMemberAndPassesOverWhatCannotBeServed) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  // Long number forms of values single precision holds exactly.
  auto member = [](int i) {
    std::string m = "\"v" + std::to_string(i) + "\":[";
    for (int d = 0; d < 8; d++) m += (d > 0 ? "," : "") + std::to_string(d % 2 == 0 ? i : -i) + ".2500000000000000000";
    return m + "]";
  };
  std::string text = "{";
  for (int i = 0; i < 4000; i++) text += member(i) + ",";
  text += R"(" ":[1,2],"empty":[],"huge":[1e39,1],"v7":[70,-70]})";
  ASSERT_GT(text.size(), 3 * kSnapshotChunkBytes);
  std::ofstream(o.snapshot_path) << text;
  ScopedUsableProcessors usable(8);
  auto s = MustOpen(o);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ListVectors().size(), 4000u);
  EXPECT_EQ(s->GetVector("v7")->values, (std::vector<double>{70, -70}));
  EXPECT_EQ(s->GetVector("v3999")->values,
            (std::vector<double>{3999.25, -3999.25, 3999.25, -3999.25, 3999.25, -3999.25, 3999.25, -3999.25}));
  for (const char* id : {" ", "empty", "huge"}) EXPECT_FALSE(s->GetVector(id).ok()) << id;
  // The exact view holds the later values too.
  auto r = s->Search({70, -70}, 1);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "v7");
  EXPECT_EQ((*r)[0].distance, 0);
}

// A member the snapshot file repeats: the later one is the snapshot's,
// in the store and in the exact index alike.
TEST(ServiceRestore, ARepeatedSnapshotMemberKeepsTheLaterValues) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  std::ofstream(o.snapshot_path) << R"({"a":[1,1],"b":[5,5],"a":[9,9]})";
  auto s = MustOpen(o);
  EXPECT_EQ(s->GetVector("a")->values, (std::vector<double>{9, 9}));
  EXPECT_EQ(s->ListVectors().size(), 2u);
  auto r = s->Search({9, 9}, 2);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, "a");
  EXPECT_EQ((*r)[0].distance, 0);
}

// The dimension limit holds for what a start restores as for new input: a
// vector stored under a higher limit fails a start with a lower one, the
// error naming where it lies, its ID and its length; the higher limit opens
// everything again, nothing lost. Every place a start reads vectors from.
TEST(ServiceRestore, ALowerDimensionLimitFailsTheStart) {
  struct Case {
    const char* name;
    config::StoreKind store;
    bool snapshot;       // memory store: snapshot after the write (else the WAL holds it)
    bool ann_checkpoint;  // segment store: the start installs its ANN checkpoint
    bool read_cache;
    const char* source;  // under the test directory
  };
  const Case cases[] = {
      {"memory, snapshot", config::StoreKind::kMemory, true, false, false, "snapshot.json"},
      {"memory, WAL", config::StoreKind::kMemory, false, false, false, "wal.log"},
      {"file", config::StoreKind::kFile, false, false, false, "vectors"},
      {"segment, rebuilt", config::StoreKind::kSegment, false, false, false, "vectors"},
      {"segment, ANN checkpoint", config::StoreKind::kSegment, false, true, false, "vectors"},
      {"segment, ANN checkpoint, read cache", config::StoreKind::kSegment, false, true, true, "vectors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServiceOptions o = SmallOptions(dir);
    o.vector_store = c.store;
    o.vector_path = dir.File("vectors");
    o.search_mode = "ann";
    o.cache.enabled = c.read_cache;
    o.snapshot_every = c.snapshot ? 1 : 1000;
    o.max_vector_dim = 8;
    {
      auto s = MustOpen(o);
      ASSERT_NE(s, nullptr);
      ASSERT_TRUE(s->AddVectors({{"long", {1, 2, 3, 4, 5, 6, 7, 8}, {}}, {"more", {8, 7, 6, 5, 4, 3, 2, 1}, {}}}).ok());
      ASSERT_TRUE(s->Close().ok());
    }
    if (c.store == config::StoreKind::kMemory) {
      ASSERT_EQ(std::filesystem::file_size(dir.File("wal.log")) == 0, c.snapshot);
    }
    if (c.store == config::StoreKind::kSegment) {
      ASSERT_TRUE(std::filesystem::exists(dir.File("vectors/ann-checkpoint.bin")));
      if (!c.ann_checkpoint) std::filesystem::remove(dir.File("vectors/ann-checkpoint.bin"));
    }

    o.max_vector_dim = 4;
    auto refused = NewServiceWithDeps(o, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_TRUE(refused.error().Is(ErrVectorDimTooHigh));
    EXPECT_EQ(refused.error().message(), "restore " + dir.File(c.source) +
                                             ": vector \"long\" has 8 values: vector dimension exceeds configured max (4)");

    o.max_vector_dim = 8;
    auto s = MustOpen(o);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Stats().ann_checkpoint_loaded, c.ann_checkpoint);
    auto v = s->GetVector("long");
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->values.size(), 8u);
    EXPECT_EQ(s->ListVectors().size(), 2u);
    // The limit still refuses new input above it.
    EXPECT_TRUE(s->AddVector("new", std::vector<double>(9, 1)).Is(ErrVectorDimTooHigh));
  }
}

TEST(ServiceRestore, ANonFiniteSnapshotValueDoesNotStopTheStart) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  {
    // 1e39 is a finite double that single precision cannot hold.
    SnapshotWALBackend b({.snapshot_path = o.snapshot_path, .wal_path = o.wal_path});
    ASSERT_TRUE(b.SaveSnapshot(SnapshotOf({{"ok", {1, 1}, {}}, {"huge", {1e39, 1}, {}}})).ok());
    ASSERT_TRUE(b.AppendWALBatch({Upsert("huge2", {1, 1e39})}).ok());
  }
  auto s = MustOpen(o);
  EXPECT_TRUE(s->GetVector("ok").ok());
  EXPECT_FALSE(s->GetVector("huge").ok());
  EXPECT_FALSE(s->GetVector("huge2").ok());
  // Writes go on: the snapshot can be written again.
  ASSERT_TRUE(s->AddVector("next", {2, 2}).ok());
  ASSERT_TRUE(s->Checkpoint().ok());
}

// ---- snapshot policy, checkpoint, close --------------------------------------------

// The snapshot file of a memory store, byte for byte: IDs in byte order with
// JSON escapes, values widened from single precision in their shortest form.
TEST(ServicePersistence, SnapshotBytesOfStores) {
  struct Case {
    const char* name;
    std::vector<index::Vector> vectors;
    std::string want;
  } cases[] = {
      {"empty", {}, "{}"},
      {"escapes",
       {{"tab\there", {1}, {}},
        {"q\"b\\s", {2}, {}},
        {"<&>", {3}, {}},
        {"line\u2028sep", {4}, {}},
        {"\xc3\xa9t\xc3\xa9", {5}, {}},
        {"ctl\x01", {6}, {}}},
       R"({"\u003c\u0026\u003e":[3],"ctl\u0001":[6],"line\u2028sep":[4],"q\"b\\s":[2],"tab\there":[1],)"
       "\"\xc3\xa9t\xc3\xa9\":[5]}"},
      {"number forms",
       {{"b", {0.1, -0.0, 1e-7, 3.4e38, 1e-45, 16777217, 1e21, 123456.789}, {}},
        {"a", {0, -1, 0.5, 1e-6, 9.999e-7, 1e20, -2.5e-3, 7}, {}}},
       R"({"a":[0,-1,0.5,9.999999974752427e-7,9.998999530580477e-7,100000002004087730000,-0.0024999999441206455,7],)"
       R"("b":[0.10000000149011612,-0,1.0000000116860974e-7,3.3999999521443642e+38,1.401298464324817e-45,16777216,)"
       R"(1.0000000200408773e+21,123456.7890625]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServiceOptions o = SmallOptions(dir);
    o.snapshot_every = 1;
    auto s = MustOpen(o);
    // Each write call snapshots; the last one leaves the case's store.
    const std::vector<double> dims(c.vectors.empty() ? 1 : c.vectors[0].values.size(), 1);
    ASSERT_TRUE(s->AddVector("gone", dims).ok());
    ASSERT_TRUE(s->DeleteVector("gone").ok());
    if (!c.vectors.empty()) {
      Error added = s->AddVectors(c.vectors);
      ASSERT_TRUE(added.ok()) << added.message();
    }
    std::string text;
    ASSERT_TRUE(ReadFile(o.snapshot_path, &text).ok());
    EXPECT_EQ(text, c.want);
    ASSERT_TRUE(s->Close().ok());
  }
}


TEST(ServicePersistence, SnapshotCountRule) {
  TempDir dir;
  auto p = std::make_shared<SpyPersistence>();
  ServiceDeps deps;
  deps.persistence = p;
  ServiceOptions o = SmallOptions(dir);
  o.snapshot_every = 3;
  auto s = MustOpen(o, deps);
  const int at_start = p->snapshots;

  std::vector<index::Vector> batch;
  for (int i = 0; i < 100; i++) batch.push_back({"v" + std::to_string(i), {double(i)}, {}});
  ASSERT_TRUE(s->AddVectors(batch).ok());  // a batch counts once
  ASSERT_TRUE(s->DeleteVector("v0").ok());
  EXPECT_EQ(p->snapshots, at_start);
  EXPECT_EQ(p->wal.size(), 101u);
  EXPECT_FALSE(s->AddVector("v0", {1, 2}).ok());  // refused calls do not count
  EXPECT_EQ(p->snapshots, at_start);
  ASSERT_TRUE(s->AddVector("x", {1}).ok());
  EXPECT_EQ(p->snapshots, at_start + 1);
  EXPECT_TRUE(p->wal.empty());
  EXPECT_EQ(p->snapshot.size(), 100u);

  TempDir dir2;
  auto p2 = std::make_shared<SpyPersistence>();
  ServiceDeps deps2;
  deps2.persistence = p2;
  ServiceOptions o2 = SmallOptions(dir2);
  o2.snapshot_every = 0;
  auto s2 = MustOpen(o2, deps2);
  const int at_start2 = p2->snapshots;
  ASSERT_TRUE(s2->AddVector("a", {1}).ok());
  ASSERT_TRUE(s2->AddVector("b", {1}).ok());
  EXPECT_EQ(p2->snapshots, at_start2 + 2);
}

TEST(ServicePersistence, CheckpointSyncsAndCloseRunsOnceJoiningErrorsInOrder) {
  TempDir dir;
  auto p = std::make_shared<SpyPersistence>();
  auto ann = std::make_shared<SpyANN>();
  auto store = std::make_shared<SpyStore>();
  ServiceDeps deps;
  deps.persistence = p;
  deps.ann_index = ann;
  deps.vector_store = store;
  auto s = MustOpen(SmallOptions(dir), deps);
  ASSERT_TRUE(s->AddVector("a", {1}).ok());
  int syncs = p->syncs;
  ASSERT_TRUE(s->Checkpoint().ok());
  EXPECT_EQ(p->syncs, syncs + 1);

  Error sync_err = Error::New(ErrorCode::kIOError, "sync failed");
  Error ann_err = Error::New(ErrorCode::kInternal, "ann close failed");
  Error store_err = Error::New(ErrorCode::kIOError, "store close failed");
  p->sync_err = sync_err;
  ann->close_err = ann_err;
  store->close_err = store_err;
  EXPECT_TRUE(s->Checkpoint().Is(sync_err));

  Error first = s->Close();
  EXPECT_EQ(first.message(), "sync failed\nann close failed\nstore close failed");
  EXPECT_TRUE(first.Is(sync_err) && first.Is(ann_err) && first.Is(store_err));
  EXPECT_EQ(s->Close(), first);
  EXPECT_EQ(s->Retire(), first);
  EXPECT_EQ(ann->closes, 1);
  EXPECT_EQ(store->closes, 1);
}

// A disk with no room for the snapshot: the write is in the WAL, so the
// call succeeds and the vector is served; the WAL keeps its lines, each
// later write tries the snapshot again, and the service reports itself
// unhealthy until a snapshot succeeds. A start on such a disk serves what
// it replayed.
class FullDiskTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> Open() {
    ServiceOptions o = SmallOptions(dir_);
    o.snapshot_every = 1;
    o.file_system = &fs_;  // the same disk for the service's own files and probes
    ServiceDeps deps;
    deps.persistence = std::make_shared<SnapshotWALBackend>(
        SnapshotWALOptions{.snapshot_path = o.snapshot_path, .wal_path = o.wal_path, .file_system = &fs_});
    auto s = NewServiceWithDeps(o, std::move(deps));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // The snapshot's writes fail for want of space until cleared.
  void FillDisk() {
    fs_.Inject({.op = brindlow::testing::FileOp::kWrite, .path = "snapshot.json", .times = -1, .errnum = ENOSPC});
  }
  std::string WAL() const {
    std::string text;
    (void)ReadFile(dir_.File("wal.log"), &text);
    return text;
  }
  static size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

  TempDir dir_;
  brindlow::testing::FaultFileSystem fs_;
};

TEST_F(FullDiskTest, WritesSucceedThroughTheWALWhileTheSnapshotFails) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVector("before", {1}).ok());
  EXPECT_TRUE(s->PersistenceHealth().ok());
  EXPECT_EQ(Lines(WAL()), 0u);  // snapshotted and emptied

  FillDisk();
  ASSERT_TRUE(s->AddVector("a", {2}).ok());
  EXPECT_TRUE(s->GetVector("a").ok());
  Error health = s->PersistenceHealth();
  ASSERT_FALSE(health.ok());
  EXPECT_NE(health.message().find("no space left on device"), std::string::npos) << health.message();
  // Readiness hears of it first, before any directory is looked at.
  EXPECT_EQ(s->Health().message(), "persistence is failing: " + health.message());
  // A retry finds the write stored, as its success said.
  EXPECT_TRUE(s->AddVector("a", {2}).Is(index::ErrVectorExists));
  ASSERT_TRUE(s->AddVectors({{"b", {3}, {}}, {"c", {4}, {}}}).ok());
  ASSERT_TRUE(s->DeleteVector("before").ok());
  EXPECT_FALSE(s->PersistenceHealth().ok());
  EXPECT_EQ(Lines(WAL()), 5u);  // a, the batch's header and lines, the delete
  const int tries = fs_.Count(brindlow::testing::FileOp::kWrite, "snapshot.json");
  EXPECT_GE(tries, 3) << "every write call tries the snapshot again";

  // Room again: the next write's snapshot takes everything and empties the WAL.
  fs_.ClearFaults();
  ASSERT_TRUE(s->AddVector("d", {5}).ok());
  EXPECT_TRUE(s->PersistenceHealth().ok());
  EXPECT_EQ(Lines(WAL()), 0u);
  s.reset();
  auto again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again->VectorCount(), 4);
  EXPECT_FALSE(again->GetVector("before").ok());
}

TEST_F(FullDiskTest, StartOnAFullDiskServesWhatItReplayed) {
  {
    auto s = Open();
    ASSERT_NE(s, nullptr);
    FillDisk();
    ASSERT_TRUE(s->AddVector("a", {1}).ok());
    ASSERT_TRUE(s->AddVector("b", {2}).ok());
  }
  // Still full at the next start: the fresh snapshot cannot be written.
  auto s = Open();
  ASSERT_NE(s, nullptr) << "the start refused a disk with no room for its snapshot";
  EXPECT_TRUE(s->GetVector("a").ok());
  EXPECT_TRUE(s->GetVector("b").ok());
  EXPECT_FALSE(s->PersistenceHealth().ok());
  EXPECT_EQ(Lines(WAL()), 2u);  // kept for the next start
  fs_.ClearFaults();
  ASSERT_TRUE(s->AddVector("c", {3}).ok());
  EXPECT_TRUE(s->PersistenceHealth().ok());
  EXPECT_EQ(Lines(WAL()), 0u);
}

// A WAL append that fails fails its call, and the service reports it until
// an append succeeds again.
TEST_F(FullDiskTest, FailedWALAppendFailsTheCallAndTheHealth) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  fs_.Inject({.op = brindlow::testing::FileOp::kWrite, .path = "wal.log", .errnum = ENOSPC});
  Error err = s->AddVector("a", {1});
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(s->GetVector("a").ok());
  EXPECT_FALSE(s->PersistenceHealth().ok());
  ASSERT_TRUE(s->AddVector("a", {1}).ok());
  EXPECT_TRUE(s->PersistenceHealth().ok());
}

// ---- get, list, pages -------------------------------------------------------------------

TEST(ServiceRead, GetAndListVectors) {
  TempDir dir;
  auto s = MustOpen(SmallOptions(dir));
  ASSERT_TRUE(s->AddVectors({{"b", {2}, {}}, {"a", {0.1}, {}}}).ok());
  EXPECT_TRUE(s->GetVector(" ").error().Is(ErrInvalidID));
  EXPECT_TRUE(s->GetVector("zz").error().Is(index::ErrVectorNotFound));
  EXPECT_EQ(s->GetVector("a")->values, (std::vector<double>{double(0.1f)}));
  auto all = s->ListVectors();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[1].id, "b");
}

TEST(ServiceRead, PagesAndCursors) {
  TempDir dir;
  auto store = std::make_shared<SpyStore>();
  ServiceDeps deps;
  deps.vector_store = store;
  auto s = MustOpen(SmallOptions(dir), deps);
  ASSERT_TRUE(s->AddVectors({{"a", {1}, {}}, {"b", {2}, {}}, {"c", {3}, {}}}).ok());
  struct Case {
    std::string after;
    int64_t limit;
    bool ids_only;
    std::vector<std::string> want;
    std::string cursor;
  };
  const Case cases[] = {
      {"", 2, false, {"a", "b"}, "b"}, {"b", 2, false, {"c"}, ""},   {"", 3, false, {"a", "b", "c"}, ""},
      {"ab", 5, true, {"b", "c"}, ""}, {"", 0, false, {}, ""},       {"c", 1, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after + "/" + std::to_string(c.limit));
    core::ListVectorsPage page = s->ListVectorsPage({c.after, c.limit, c.ids_only});
    std::vector<std::string> ids;
    for (const auto& v : page.vectors) {
      ids.push_back(v.id);
      EXPECT_EQ(v.values.empty(), c.ids_only);
    }
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(page.next_cursor, c.cursor);
  }
  // Vectors deleted between selection and read are left out, and the cursor
  // still moves past them.
  store->unreadable = {"a", "b"};
  core::ListVectorsPage page = s->ListVectorsPage({"", 2, false});
  EXPECT_TRUE(page.vectors.empty());
  EXPECT_EQ(page.next_cursor, "b");
}

// A store that can only walk its IDs, in a fixed order.
class UnorderedIDStore : public VectorStoreBase {
 public:
  StoreCapabilities Capabilities() const override { return {StoreCapability::kRangeIDs}; }
  explicit UnorderedIDStore(std::vector<std::string> order) : order_(std::move(order)) {
    for (const auto& id : order_) (void)inner_.UpsertVector({id, {1}, {}});
  }
  Error UpsertVector(const index::Vector& v) override { return inner_.UpsertVector(v); }
  Result<index::Vector> GetVector(std::string_view id) const override { return inner_.GetVector(id); }
  Error DeleteVector(std::string_view id) override { return inner_.DeleteVector(id); }
  std::vector<index::Vector> ListVectors() const override { return inner_.ListVectors(); }
  Error RangeVectorIDs(VectorIDVisitor fn) const override {
    for (const auto& id : order_) {
      if (!fn(id)) return {};
    }
    return {};
  }

 private:
  std::vector<std::string> order_;
  MemoryVectorStore inner_;
};

TEST(ServiceRead, HeapFallbackSelectsTheSmallestIDs) {
  const std::vector<std::string> order = {"d", "a", "c", "b"};
  auto range = [&](VectorIDVisitor fn) {
    for (const auto& id : order) fn(id);
  };
  EXPECT_EQ(SelectPageIDsFromRange("", 2, range), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SelectPageIDsFromRange("a", 2, range), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(SelectPageIDsFromRange("", 10, range), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(SelectPageIDsFromRange("d", 2, range).empty());
  EXPECT_TRUE(SelectPageIDsFromRange("", 0, range).empty());

  TempDir dir;
  ServiceDeps deps;
  deps.vector_store = std::make_shared<UnorderedIDStore>(order);
  auto s = MustOpen(SmallOptions(dir), deps);
  core::ListVectorsPage page = s->ListVectorsPage({"", 2, false});
  ASSERT_EQ(page.vectors.size(), 2u);
  EXPECT_EQ(page.vectors[0].id, "a");
  EXPECT_EQ(page.vectors[1].id, "b");
  EXPECT_EQ(page.next_cursor, "b");
}

// ---- delete -----------------------------------------------------------------------------

// The memory resolver whose RemoveID can be made to fail.
class FailingRemoveResolver : public IDResolverBase {
 public:
  ResolverCapabilities Capabilities() const override { return {ResolverCapability::kExternalLookup}; }
  Result<int64_t> AssignID(std::string_view id) override { return inner.AssignID(id); }
  Result<std::optional<std::string>> LookupID(int64_t internal) const override { return inner.LookupID(internal); }
  Error RemoveID(std::string_view id) override {
    if (fail_remove) return Error::New(ErrorCode::kInternal, "resolver remove failed");
    return inner.RemoveID(id);
  }
  Result<std::optional<int64_t>> LookupExternalID(std::string_view id) const override {
    return inner.LookupExternalID(id);
  }
  MemoryIDResolver inner;
  bool fail_remove = false;
};

class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceDeps deps;
    deps.vector_store = store_;
    deps.ann_index = ann_;
    deps.id_resolver = resolver_;
    deps.persistence = persistence_;
    deps.index = index_;
    s_ = MustOpen(SmallOptions(dir_), deps);
    ASSERT_TRUE(s_->AddVectors({{"a", {1, 1}, {}}, {"b", {2, 2}, {}}}).ok());
  }
  // "a" is everywhere and findable.
  void ExpectPresent(const std::string& id) {
    EXPECT_TRUE(store_->GetVector(id).ok());
    EXPECT_TRUE(index_->SearchVector(id).ok());
    auto internal = resolver_->LookupExternalID(id);
    ASSERT_TRUE(internal->has_value());
    std::lock_guard lock(ann_->mu);
    EXPECT_TRUE(ann_->live.count(**internal));
  }

  TempDir dir_;
  std::shared_ptr<SpyStore> store_ = std::make_shared<SpyStore>();
  std::shared_ptr<SpyANN> ann_ = std::make_shared<SpyANN>();
  std::shared_ptr<FailingRemoveResolver> resolver_ = std::make_shared<FailingRemoveResolver>();
  std::shared_ptr<SpyPersistence> persistence_ = std::make_shared<SpyPersistence>();
  std::shared_ptr<index::Index> index_ = std::make_shared<index::Index>();
  std::unique_ptr<Service> s_;
};

TEST_F(DeleteTest, RemovesFromEveryStructureAndLogsOnce) {
  EXPECT_TRUE(s_->DeleteVector(" ").Is(ErrInvalidID));
  size_t wal = persistence_->wal.size();
  EXPECT_TRUE(s_->DeleteVector("zz").Is(index::ErrVectorNotFound));
  EXPECT_EQ(persistence_->wal.size(), wal);

  ASSERT_TRUE(s_->DeleteVector("a").ok());
  EXPECT_FALSE(store_->GetVector("a").ok());
  EXPECT_FALSE(index_->SearchVector("a").ok());
  EXPECT_FALSE(resolver_->LookupExternalID("a")->has_value());
  EXPECT_EQ(ann_->live.size(), 1u);
  ASSERT_EQ(persistence_->wal.size(), wal + 1);
  EXPECT_EQ(persistence_->wal.back().op, "delete");
  EXPECT_EQ(persistence_->wal.back().id, "a");
  auto r = s_->Search({1, 1}, 2);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "b");
}

TEST_F(DeleteTest, EachFailurePutsTheVectorBack) {
  store_->fail_delete = true;
  EXPECT_FALSE(s_->DeleteVector("a").ok());
  store_->fail_delete = false;
  ExpectPresent("a");

  resolver_->fail_remove = true;
  EXPECT_FALSE(s_->DeleteVector("a").ok());
  resolver_->fail_remove = false;
  ExpectPresent("a");

  int64_t before = **resolver_->LookupExternalID("a");
  persistence_->fail_append = true;
  EXPECT_FALSE(s_->DeleteVector("a").ok());
  persistence_->fail_append = false;
  ExpectPresent("a");
  EXPECT_NE(**resolver_->LookupExternalID("a"), before);  // a fresh internal ID

  auto r = s_->Search({1, 1}, 1);
  EXPECT_EQ((*r)[0].id, "a");
  ASSERT_TRUE(s_->DeleteVector("a").ok());
}

TEST(ServiceDelete, RebuildThresholds) {
  struct Case {
    int64_t nodes, deleted;
    bool rebuilt;
  };
  const Case cases[] = {{4096, 1024, true}, {4096, 1023, false}, {4097, 1024, false}, {1024, 1024, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nodes) + "/" + std::to_string(c.deleted));
    TempDir dir;
    auto ann = std::make_shared<SpyANN>();
    ServiceDeps deps;
    deps.ann_index = ann;
    auto s = MustOpen(SmallOptions(dir), deps);
    ASSERT_TRUE(s->AddVectors({{"a", {1}, {}}, {"b", {2}, {}}}).ok());
    ann->stats_override = ann::Stats{c.nodes, c.deleted};
    ASSERT_TRUE(s->DeleteVector("a").ok());
    EXPECT_EQ(Internals(*s).ann().Current() != ann, c.rebuilt);
    if (c.rebuilt) {
      // The fresh index holds what is left.
      EXPECT_EQ(Internals(*s).ann().Current()->Stats().nodes, 1);
    }
  }
}

}  // namespace
}  // namespace brindlow::core

namespace brindlow::core {
namespace {

class RecordingReplicator : public WALReplicator {
 public:
  Error ReplicateWAL(std::string_view bytes) override {
    if (fail) return Error::New(ErrorCode::kUnavailable, "replica unreachable");
    received.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> received;
  bool fail = false;
};

TEST(ServicePersistence, ReplicatorSeesEachWALBatchBeforeTheLocalAppend) {
  TempDir dir;
  auto replicator = std::make_shared<RecordingReplicator>();
  ServiceOptions o = testing::SmallOptions(dir);
  o.replicator = replicator;
  auto s = testing::MustOpen(o);
  ASSERT_TRUE(s->AddVectors({{"a", {1}, {}}, {"b", {2}, {}}}).ok());
  ASSERT_EQ(replicator->received.size(), 1u);  // one batch
  EXPECT_NE(replicator->received[0].find("\"upsert\""), std::string::npos);
  // A failing replica fails the write, which is rolled back.
  replicator->fail = true;
  EXPECT_FALSE(s->AddVector("c", {3}).ok());
  EXPECT_FALSE(s->GetVector("c").ok());
  EXPECT_EQ(*s->VectorCount(), 2);
  ServiceStats st = s->Stats();
  EXPECT_EQ(st.ann_nodes - st.ann_deleted, 2);  // the rolled-back insert is a tombstone
  EXPECT_EQ(st.ann_segments, 1);
}

// The replicated backend passes Sync on: Checkpoint and Close flush the
// local log.
TEST(ServicePersistence, ReplicatedServiceSyncsOnCheckpointAndClose) {
  TempDir dir;
  ServiceOptions o = testing::SmallOptions(dir);
  o.replicator = std::make_shared<RecordingReplicator>();
  brindlow::testing::FaultFileSystem fs;
  ServiceDeps deps;
  deps.persistence = std::make_shared<SnapshotWALBackend>(SnapshotWALOptions{
      .snapshot_path = o.snapshot_path, .wal_path = o.wal_path, .sync_every = 1000, .file_system = &fs});
  auto s = testing::MustOpen(o, deps);
  auto flushes = [&] { return fs.Count(brindlow::testing::FileOp::kSync, o.wal_path); };
  ASSERT_TRUE(s->AddVector("a", {1}).ok());
  const int before = flushes();
  ASSERT_TRUE(s->Checkpoint().ok());
  EXPECT_EQ(flushes(), before + 1);
  ASSERT_TRUE(s->AddVector("b", {2}).ok());
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(flushes(), before + 2);
}

}  // namespace
}  // namespace brindlow::core
