// Writes that share one WAL flush: each returns only after that flush, all
// of them fail when it fails, and the shard then holds exactly what a
// restart replays from its files.
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_file_system.h"
#include "common/forwarding_index.h"
#include "common/gate.h"
#include "index/index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using testing::MustOpen;
using testing::SmallOptions;
using testing::TempDir;

// The exact index view, whose add of one chosen ID waits until released:
// the write holding the shard then keeps the writers behind it queued.
class GatedView final : public brindlow::testing::ForwardingIndex {
 public:
  Error AddVector(const index::Vector& v) override {
    if (v.id == gate_id) gate.Enter();
    return inner.AddVector(v);
  }
  std::string gate_id;
  brindlow::testing::Gate gate;
};

using Contents = std::map<std::string, std::vector<double>>;

Contents Stored(Service& s) {
  Contents out;
  for (const index::Vector& v : s.ListVectors()) out[v.id] = v.values;
  return out;
}

// The IDs each structure answers with: exact search over the view, and the
// ANN index, each asked for every vector it might hold.
std::vector<std::string> Found(Service& s, const Contents& candidates) {
  std::vector<std::string> ids;
  for (const auto& [id, values] : candidates) {
    auto hits = s.Search(values, 1);
    if (hits.ok() && !hits->empty() && (*hits)[0].distance == 0) ids.push_back((*hits)[0].id);
  }
  return ids;
}

class GroupCommitTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> Open(std::shared_ptr<index::VectorIndex> view = nullptr) {
    ServiceOptions o = SmallOptions(dir_);
    o.search_mode = "ann";
    o.max_k = 64;
    ServiceDeps deps;
    deps.index = std::move(view);
    deps.persistence = std::make_shared<SnapshotWALBackend>(SnapshotWALOptions{
        .snapshot_path = o.snapshot_path, .wal_path = o.wal_path, .sync_every = 1, .file_system = &fs_});
    return MustOpen(o, std::move(deps));
  }

  TempDir dir_;
  FaultFileSystem fs_;
};

// One writer holds the shard while the others queue behind it; the next
// flush fails. Inserts and deletes each either took effect in full or not
// at all, as their answer says, and a restart finds exactly the live
// contents. Two inserts of one ID cannot share a flush: one of them comes
// later, and answers either as the failed flush did or as a repeat.
TEST_F(GroupCommitTest, AFailedSharedFlushFailsEveryWriteItCoveredAndLeavesWhatARestartFinds) {
  auto view = std::make_shared<GatedView>();
  view->gate_id = "gate";
  auto s = Open(view);
  ASSERT_NE(s, nullptr);
  std::vector<index::Vector> preload;
  for (int i = 0; i < 6; i++) preload.push_back({"del-" + std::to_string(i), {10.0 + i, 1}, {}});
  ASSERT_TRUE(s->AddVectors(preload).ok());
  const Contents before = Stored(*s);

  Error gate_err;
  std::thread gate([&] { gate_err = s->AddVector("gate", {0, 0}); });
  EXPECT_TRUE(view->gate.WaitEntered());
  // The gate's own flush passes; the first flush of the writers behind it fails.
  fs_.Inject({.op = FileOp::kSync, .path = "wal.log", .skip = 1});

  struct Write {
    std::string kind, id;
    std::vector<double> values;
    Error err;
  };
  std::vector<Write> writes;
  for (int i = 0; i < 6; i++) {
    writes.push_back({"insert", "new-" + std::to_string(i), {30.0 + i, 1}, {}});
    writes.push_back({"delete", "del-" + std::to_string(i), {}, {}});
  }
  writes.push_back({"insert", "twin", {50, 1}, {}});
  writes.push_back({"insert", "twin", {51, 1}, {}});
  std::vector<std::thread> threads;
  for (Write& w : writes) {
    threads.emplace_back([&s, &w] {
      w.err = w.kind == "delete" ? s->DeleteVector(w.id) : s->AddVectors({{w.id, w.values, {}}});
    });
  }
  // Give the writers time to queue; any grouping must keep what is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  view->gate.Open();
  gate.join();
  for (std::thread& t : threads) t.join();

  ASSERT_TRUE(gate_err.ok()) << gate_err.message();
  const Contents live = Stored(*s);
  int flush_failures = 0;
  for (const Write& w : writes) {
    SCOPED_TRACE(w.kind + " " + w.id);
    const bool flush_failed = !w.err.ok() && w.err.message().find("sync " + dir_.File("wal.log") +
                                                                  ": input/output error") != std::string::npos;
    flush_failures += flush_failed;
    if (w.id == "twin") {
      EXPECT_TRUE(w.err.ok() || flush_failed || w.err.Is(index::ErrVectorExists)) << w.err.message();
      continue;
    }
    EXPECT_TRUE(w.err.ok() || flush_failed) << w.err.message();
    auto it = live.find(w.id);
    if (w.kind == "delete") {
      ASSERT_EQ(it == live.end(), w.err.ok());
      if (!w.err.ok()) {
        EXPECT_EQ(it->second, before.at(w.id));
      }
    } else {
      ASSERT_EQ(it != live.end(), w.err.ok());
      if (w.err.ok()) {
        EXPECT_EQ(it->second, w.values);
      }
    }
  }
  EXPECT_GE(flush_failures, 1) << "the failing flush covered no write";
  const Error& twin1 = writes[writes.size() - 2].err;
  const Error& twin2 = writes[writes.size() - 1].err;
  EXPECT_FALSE(twin1.ok() && twin2.ok());
  ASSERT_EQ(live.contains("twin"), twin1.ok() || twin2.ok());
  if (live.contains("twin")) {
    const std::vector<double> want_twin = twin1.ok() ? std::vector<double>{50, 1} : std::vector<double>{51, 1};
    EXPECT_EQ(live.at("twin"), want_twin);
  }

  // Every structure agrees with the store: the graph finds each stored
  // vector by its values, and nothing a failed write added.
  Contents everything = before;
  for (const Write& w : writes) {
    if (!w.values.empty()) everything[w.id + "@" + std::to_string(w.values[0])] = w.values;
  }
  std::vector<std::string> want;
  for (const auto& [key, values] : everything) {
    const std::string id = key.substr(0, key.find('@'));
    if (auto it = live.find(id); it != live.end() && it->second == values) want.push_back(id);
  }
  EXPECT_EQ(Found(*s, everything), want);

  // The log works on: a later write succeeds, and a restart replays exactly
  // what the live shard holds.
  ASSERT_TRUE(s->AddVector("after", {60, 1}).ok());
  const Contents final_live = Stored(*s);
  ASSERT_TRUE(s->Close().ok());
  s.reset();
  auto again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Stored(*again), final_live);
}

// Every flush failing: no write of any group succeeds, and the shard and
// its files are as before the writers came.
TEST_F(GroupCommitTest, WritesUnderAFailingDiskAllFailAndChangeNothing) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 1}, {}}, {"b", {2, 1}, {}}}).ok());
  const Contents before = Stored(*s);
  fs_.Inject({.op = FileOp::kSync, .path = "wal.log", .times = -1});
  std::vector<Error> errs(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; i++) {
    threads.emplace_back([&, i] {
      errs[i] = i % 4 == 3 ? s->DeleteVector(i % 8 == 3 ? "a" : "b")
                           : s->AddVectors({{"w" + std::to_string(i), {3.0 + i, 1}, {}}});
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 16; i++) EXPECT_FALSE(errs[i].ok()) << i;
  EXPECT_EQ(Stored(*s), before);
  EXPECT_FALSE(s->PersistenceHealth().ok());
  fs_.ClearFaults();
  ASSERT_TRUE(s->Close().ok());
  s.reset();
  auto again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Stored(*again), before);
}

// With a sync after every record, writers that queue together share a
// flush: fewer flushes than writes, and every write durable.
TEST_F(GroupCommitTest, QueuedWritersShareFlushes) {
  auto view = std::make_shared<GatedView>();
  view->gate_id = "gate";
  auto s = Open(view);
  ASSERT_NE(s, nullptr);
  std::thread gate([&] { EXPECT_TRUE(s->AddVector("gate", {0, 0}).ok()); });
  EXPECT_TRUE(view->gate.WaitEntered());
  const int flushes_before = fs_.Count(FileOp::kSync, "wal.log");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] { EXPECT_TRUE(s->AddVector("w" + std::to_string(i), {1.0 + i, 1}).ok()); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  view->gate.Open();
  gate.join();
  for (std::thread& t : threads) t.join();
  const int flushes = fs_.Count(FileOp::kSync, "wal.log") - flushes_before;
  EXPECT_GE(flushes, 2);  // the gate's, then at least one for the others
  EXPECT_LT(flushes, 9) << "each write flushed alone";
  const Contents live = Stored(*s);
  EXPECT_EQ(live.size(), 9u);
  ASSERT_TRUE(s->Close().ok());
  s.reset();
  auto again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Stored(*again), live);
}

}  // namespace
}  // namespace brindlow::core
