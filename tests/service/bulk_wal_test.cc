// A bulk batch's WAL text, and a stream batch's, is written and flushed
// while the shard's structures take the batch. Whichever side fails, the write fails whole:
// the structures are as before, and the log holds nothing a restart would
// replay, even when the batch's text had already been flushed.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "common/fault_file_system.h"
#include "common/forwarding_index.h"
#include "index/index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {
namespace bulk_wal {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyANN;
using testing::TempDir;

constexpr size_t kDims = 64;
// About 1.3 MB of log text: large enough to be logged alongside.
constexpr size_t kBatch = 1000;
// About 95 KB of log text, less than a stream's batch of 256 vectors of
// 128 values: logged alongside too.
constexpr size_t kStreamBatch = 64;

// The exact index view. Its add of wait_id waits until the log has been
// written and flushed since armed (so a failure comes after the text went
// in), and its add of fail_id fails.
class LogWatchingView final : public brindlow::testing::ForwardingIndex {
 public:
  explicit LogWatchingView(FaultFileSystem& fs) : fs_(fs) {}

  void Arm() {
    writes_at_ = fs_.Count(FileOp::kWrite, "wal.log");
    syncs_at_ = fs_.Count(FileOp::kSync, "wal.log");
    saw_flush = false;
  }
  Error AddVector(const index::Vector& v) override {
    if (!wait_id.empty() && v.id == wait_id) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        if (fs_.Count(FileOp::kWrite, "wal.log") > writes_at_ && fs_.Count(FileOp::kSync, "wal.log") > syncs_at_) {
          saw_flush = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (!fail_id.empty() && v.id == fail_id) return Error::New(ErrorCode::kInternal, "view add failed");
    (void)inner.DeleteVector(v.id);  // replaces, as the segment store's view does
    return inner.AddVector(v);
  }
  std::string wait_id, fail_id;
  bool saw_flush = false;

 private:
  FaultFileSystem& fs_;
  int writes_at_ = 0;
  int syncs_at_ = 0;
};

using Contents = std::map<std::string, std::vector<double>>;

Contents Stored(Service& s) {
  Contents out;
  for (const index::Vector& v : s.ListVectors()) out[v.id] = v.values;
  return out;
}

std::string ReadAll(const std::string& path) {
  std::string text;
  EXPECT_TRUE(ReadFile(path, &text).ok()) << path;
  return text;
}

// Values whose shortest forms are long, as real data's are.
std::vector<index::Vector> BulkBatch(size_t n = kBatch) {
  std::vector<index::Vector> out;
  for (size_t i = 0; i < n; i++) {
    std::vector<double> values(kDims);
    for (size_t d = 0; d < kDims; d++) values[d] = 1.0 / static_cast<double>(3 + i * kDims + d);
    // The first replaces a stored vector.
    out.push_back({i == 0 ? "keep-0" : "bulk-" + std::to_string(i), std::move(values), {}});
  }
  return out;
}

struct Shard {
  explicit Shard(TempDir& dir, FaultFileSystem& fs) : fs(fs), view(std::make_shared<LogWatchingView>(fs)) {
    options = SmallOptions(dir);
    options.max_vector_dim = static_cast<int64_t>(kDims);
    options.search_mode = "ann";
    s = Open();
  }
  std::unique_ptr<Service> Open() {
    ServiceDeps deps;
    deps.index = view;
    deps.ann_index = ann;
    deps.persistence = std::make_shared<SnapshotWALBackend>(SnapshotWALOptions{
        .snapshot_path = options.snapshot_path, .wal_path = options.wal_path, .sync_every = 1, .file_system = &fs});
    return MustOpen(options, std::move(deps));
  }
  // The shard closed and opened again over its files, with fresh structures.
  Contents Restarted() {
    EXPECT_TRUE(s->Close().ok());
    s.reset();
    view = std::make_shared<LogWatchingView>(fs);
    ann = std::make_shared<SpyANN>();
    s = Open();
    return s != nullptr ? Stored(*s) : Contents{};
  }

  FaultFileSystem& fs;
  ServiceOptions options;
  std::shared_ptr<LogWatchingView> view;
  std::shared_ptr<SpyANN> ann = std::make_shared<SpyANN>();
  std::unique_ptr<Service> s;
};

struct FailureRow {
  const char* name;
  std::function<void(Shard&, size_t)> inject;  // after the view is armed; gets the batch's size
  std::string error;                   // a part of the write's error
  bool text_flushed_first;             // the structures fail only once the text is flushed
  bool log_cut_at_once;                // the log holds exactly what it held before, right after the call
};

const std::vector<FailureRow>& Failures() {
  static const std::vector<FailureRow> rows = {
      {"the index view fails on the last vector",
       [](Shard& f, size_t n) {
         f.view->wait_id = "bulk-1";
         f.view->fail_id = "bulk-" + std::to_string(n - 1);
       },
       "view add failed", true, true},
      {"the main ANN index fails on the last vector",
       [](Shard& f, size_t n) {
         f.view->wait_id = "bulk-1";
         f.ann->fail_add_at = f.ann->adds + static_cast<int>(n);
       },
       "spy ann add failed", true, true},
      {"the view fails and the cut of the log fails",
       [](Shard& f, size_t) {
         f.view->wait_id = "bulk-1";
         f.view->fail_id = "bulk-2";
         f.fs.Inject({.op = FileOp::kTruncate, .path = "wal.log"});
       },
       "view add failed", true, false},
      {"the log's write fails",
       [](Shard& f, size_t) { f.fs.Inject({.op = FileOp::kWrite, .path = "wal.log", .written = 4096}); }, "write ",
       false, true},
      {"the log's flush fails", [](Shard& f, size_t) { f.fs.Inject({.op = FileOp::kSync, .path = "wal.log"}); },
       "sync ", false, true},
  };
  return rows;
}

TEST(BulkWALTest, AWriteThatFailsOnEitherSideLeavesNothingARestartReplays) {
  // A stream's batch is logged alongside as a bulk batch is.
  for (const size_t n : {kBatch, kStreamBatch}) {
    for (const FailureRow& row : Failures()) {
      SCOPED_TRACE(std::string(row.name) + ", a batch of " + std::to_string(n));
      TempDir dir;
      FaultFileSystem fs;
      Shard f(dir, fs);
      ASSERT_NE(f.s, nullptr);
      ASSERT_TRUE(f.s->AddVectors({{"keep-0", std::vector<double>(kDims, 1.0), {}},
                                   {"keep-1", std::vector<double>(kDims, 2.0), {}}})
                      .ok());
      const Contents before = Stored(*f.s);
      const std::string log_before = ReadAll(f.options.wal_path);

      f.view->Arm();
      row.inject(f, n);
      const std::vector<index::Vector> batch = BulkBatch(n);
      const Error err = f.s->AddVectors(batch);
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.message().find(row.error), std::string::npos) << err.message();
      if (row.text_flushed_first) {
        EXPECT_TRUE(f.view->saw_flush) << "the structures failed before the text was flushed";
      }
      EXPECT_EQ(Stored(*f.s), before);
      if (row.log_cut_at_once) {
        EXPECT_EQ(ReadAll(f.options.wal_path), log_before);
      }

      // The shard writes on; a cut that failed is made before that write's
      // record, and a restart finds the shard as it was plus that write.
      fs.ClearFaults();
      f.view->wait_id.clear();
      f.view->fail_id.clear();
      f.ann->fail_add_at = -1;
      ASSERT_TRUE(f.s->AddVector("after", std::vector<double>(kDims, 3.0)).ok());
      Contents want = before;
      want["after"] = std::vector<double>(kDims, 3.0);
      EXPECT_EQ(Stored(*f.s), want);
      EXPECT_EQ(f.Restarted(), want);
    }
  }
}

// A bulk batch that succeeds is as durable as one logged after the
// structures: its text was flushed before the write returned, and a
// restart finds every vector.
TEST(BulkWALTest, ABulkBatchIsFlushedBeforeItsWriteReturns) {
  TempDir dir;
  FaultFileSystem fs;
  Shard f(dir, fs);
  ASSERT_NE(f.s, nullptr);
  const int syncs = fs.Count(FileOp::kSync, "wal.log");
  const std::vector<index::Vector> batch = BulkBatch();
  ASSERT_TRUE(f.s->AddVectors(batch).ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, "wal.log"), syncs + 1);
  Contents want;
  for (const index::Vector& v : batch) {
    // The memory store keeps single precision.
    for (double x : v.values) want[v.id].push_back(static_cast<float>(x));
  }
  EXPECT_EQ(Stored(*f.s), want);
  EXPECT_EQ(f.Restarted(), want);
}

// Each write encodes its text into the strings a written one left behind:
// batches of falling and rising size, one rewriting the last one's vectors
// in reverse order, one after a failed write, and batches from several
// writers at once all come back whole after a restart, each vector with
// its latest values.
TEST(BulkWALTest, BatchesEncodedIntoEarlierTextReplayWhole) {
  TempDir dir;
  FaultFileSystem fs;
  Shard f(dir, fs);
  ASSERT_NE(f.s, nullptr);
  auto make = [](const std::string& prefix, size_t n, size_t salt, bool reversed = false) {
    std::vector<index::Vector> out;
    for (size_t k = 0; k < n; k++) {
      const size_t i = reversed ? n - 1 - k : k;
      std::vector<double> values(kDims);
      for (size_t d = 0; d < kDims; d++) values[d] = 1.0 / static_cast<double>(7 + salt * 131 + i * kDims + d);
      out.push_back({prefix + "-" + std::to_string(i), std::move(values), {}});
    }
    return out;
  };
  Contents want;
  auto note = [&want](const std::vector<index::Vector>& batch) {
    for (const index::Vector& v : batch) {
      std::vector<double>& stored = want[v.id];
      stored.clear();
      for (double x : v.values) stored.push_back(static_cast<float>(x));  // the memory store keeps floats
    }
  };
  const struct {
    const char* prefix;
    size_t n;
    bool reversed;
    bool fails;
  } sequence[] = {{"a", kBatch, false, false},       {"a", kBatch, true, false}, {"b", kStreamBatch, false, false},
                  {"c", 3, false, false},            {"d", kBatch, false, true}, {"e", kStreamBatch, false, false},
                  {"f", kBatch, false, false}};
  for (size_t i = 0; i < std::size(sequence); i++) {
    const auto& step = sequence[i];
    SCOPED_TRACE(step.prefix);
    const std::vector<index::Vector> batch = make(step.prefix, step.n, i, step.reversed);
    f.view->fail_id = step.fails ? batch.back().id : "";
    const Error err = f.s->AddVectors(batch);
    ASSERT_EQ(err.ok(), !step.fails) << err.message();
    if (!step.fails) note(batch);
  }
  f.view->fail_id.clear();

  constexpr int kWriters = 4;
  std::vector<std::vector<index::Vector>> batches;
  for (int w = 0; w < kWriters; w++) {
    for (size_t n : {kBatch, kStreamBatch, kBatch}) {
      batches.push_back(make("w" + std::to_string(w) + "-" + std::to_string(batches.size()), n, batches.size() + 10));
    }
  }
  std::vector<Error> errors(batches.size());
  {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        for (size_t b = static_cast<size_t>(w) * 3; b < static_cast<size_t>(w + 1) * 3; b++) {
          errors[b] = f.s->AddVectors(batches[b]);
        }
      });
    }
    for (std::thread& t : writers) t.join();
  }
  for (size_t b = 0; b < batches.size(); b++) {
    ASSERT_TRUE(errors[b].ok()) << b << ": " << errors[b].message();
    note(batches[b]);
  }
  EXPECT_EQ(Stored(*f.s), want);
  EXPECT_EQ(f.Restarted(), want);
}

}  // namespace bulk_wal
}  // namespace
}  // namespace brindlow::core
