// Batch search starts worker threads inside a request. A system that refuses
// new threads (at its thread limit) must cost the request its parallelism,
// not the process: the queries no worker took run on the calling thread.
#include "common/thread_refusal.h"
#include "service_test_util.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/file_util.h"
#include "base/processors.h"

namespace brindlow::core {
namespace {

using brindlow::testing::ThreadRefusal;
using testing::MustOpen;
using testing::SmallOptions;
using testing::TempDir;

TEST(ServiceThreadRefusal, BatchSearchAnswersWithoutItsWorkers) {
  // Sized as on four processors, whatever this machine has: the batch asks
  // for three helpers besides its own thread.
  ScopedUsableProcessors processors(4);
  for (const char* mode : {"exact", "ann"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    ServiceOptions o = SmallOptions(dir);
    o.search_mode = mode;
    auto s = MustOpen(o);
    std::vector<index::Vector> stored;
    for (int i = 0; i < 200; i++) stored.push_back({"v" + std::to_string(i), {double(i), double(i % 13), 1, 0}, {}});
    ASSERT_TRUE(s->AddVectors(stored).ok());
    // Enough queries for several workers in either mode.
    std::vector<BatchSearchQuery> queries;
    for (int i = 0; i < 32; i++) queries.push_back({"q" + std::to_string(i), {double(i * 6), double(i % 13), 1, 0}, {}, 3});
    auto want = s->SearchBatch(queries);
    ASSERT_TRUE(want.ok()) << want.error().message();

    for (int allow : {0, 1}) {
      SCOPED_TRACE(allow);
      Result<std::vector<BatchSearchResult>> got = Error::New(ErrorCode::kInternal, "not run");
      int refused = 0;
      {
        ThreadRefusal refuse(allow);
        got = s->SearchBatch(queries);
        refused = refuse.refused();
      }
      EXPECT_GT(refused, 0) << "the batch never asked for a thread";
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->size(), want->size());
      for (size_t i = 0; i < want->size(); i++) {
        EXPECT_EQ((*got)[i].id, (*want)[i].id);
        ASSERT_EQ((*got)[i].results.size(), (*want)[i].results.size()) << i;
        for (size_t j = 0; j < (*want)[i].results.size(); j++) {
          EXPECT_EQ((*got)[i].results[j].id, (*want)[i].results[j].id) << i;
        }
      }
    }
  }
}

// A restore decodes the WAL's lines on worker threads. Refused, it decodes
// them on the calling thread: the same vectors come back, and a damaged line
// fails the start with the same error.
TEST(ServiceThreadRefusal, WALReplayWithoutItsWorkers) {
  // Helpers are had one per processor: sized as on four, whatever this
  // machine has.
  ScopedUsableProcessors processors(4);
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.snapshot_every = 1 << 30;
  {
    auto s = MustOpen(o);
    for (int i = 0; i < 300; i++) ASSERT_TRUE(s->AddVector("v" + std::to_string(i), {double(i), 1, 0, 2}).ok());
    ASSERT_TRUE(s->DeleteVector("v7").ok());
  }
  std::string wal;
  ASSERT_TRUE(ReadFile(o.wal_path, &wal).ok());
  auto replay = [&](const std::string& text, int allow, int* refused) {
    std::ofstream(o.wal_path, std::ios::binary | std::ios::trunc) << text;
    std::remove(o.snapshot_path.c_str());
    SnapshotWALBackend backend(SnapshotWALOptions{.snapshot_path = o.snapshot_path, .wal_path = o.wal_path, .codec_threads = 4});
    std::vector<std::string> seen;
    ThreadRefusal refuse(allow);
    Error err = backend.ReplayWAL([&](WALOp& op) -> Result<WALReplayAction> {
      seen.push_back(op.op + " " + op.id);
      return WALReplayAction::kApplied;
    });
    *refused = refuse.refused();
    if (!err.ok()) seen.push_back("error: " + err.message());
    return seen;
  };
  const std::string damaged = wal.substr(0, wal.size() / 2) + "{\"op\"\n" + wal.substr(wal.size() / 2);
  for (const bool damage : {false, true}) {
    SCOPED_TRACE(damage);
    const std::string& text = damage ? damaged : wal;
    int refused = 0;
    const std::vector<std::string> want = replay(text, -1, &refused);
    ASSERT_GT(want.size(), 100u);
    EXPECT_EQ(want.back().starts_with("error: "), damage) << want.back();
    for (int allow : {0, 1}) {
      SCOPED_TRACE(allow);
      EXPECT_EQ(replay(text, allow, &refused), want);
      EXPECT_GT(refused, 0) << "the replay never asked for a thread";
    }
  }
}

// A snapshot's numbers are encoded on worker threads. Refused, the caller
// encodes them all: the same bytes.
TEST(ServiceThreadRefusal, SnapshotWithoutItsWorkers) {
  // Helpers are had one per processor: sized as on four, whatever this
  // machine has.
  ScopedUsableProcessors processors(4);
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  std::vector<index::Vector> vectors;
  for (int i = 0; i < 3000; i++) {
    std::vector<double> v(512);
    for (int j = 0; j < 512; j++) v[j] = i * 0.5 + j;
    vectors.push_back({"v" + std::to_string(i), std::move(v), {}});
  }
  auto save = [&](int allow, int* refused) {
    SnapshotWALBackend backend(SnapshotWALOptions{.snapshot_path = o.snapshot_path, .wal_path = o.wal_path, .codec_threads = 4});
    ThreadRefusal refuse(allow);
    Error err = backend.SaveSnapshot(SnapshotOf(vectors));
    *refused = refuse.refused();
    std::string text;
    EXPECT_TRUE(ReadFile(o.snapshot_path, &text).ok());
    return err.ok() ? text : "error: " + err.message();
  };
  int refused = 0;
  const std::string want = save(-1, &refused);
  ASSERT_TRUE(want.starts_with("{\"v0\":[0,1,")) << want.substr(0, 40);
  for (int allow : {0, 1}) {
    SCOPED_TRACE(allow);
    std::remove(o.snapshot_path.c_str());
    EXPECT_TRUE(save(allow, &refused) == want) << "the snapshot differs";
    EXPECT_GT(refused, 0) << "the snapshot never asked for a thread";
  }
}

}  // namespace
}  // namespace brindlow::core
