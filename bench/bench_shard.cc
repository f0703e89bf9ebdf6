// The sharded service on Fashion-MNIST (60,000 x 784 stored, test images as
// queries, k = 10), each figure a ratio within one run:
//   - exact search through a one-shard sharded service against the same
//     Service called directly (the cost of routing and merging);
//   - exact search over four shards (fan-out 4) against one shard holding
//     the same vectors;
//   - the same in ANN mode, with recall@10 of both against the exact answer;
//   - ingest in batches of 1,000 on the segment store, four shards against
//     one (the reads that let a failed batch be undone included);
//   - the same four-shard ingest with batch intents (their body, header
//     and clearing, three data syncs per batch) against a layout without
//     them;
//   - what keeping the writers of one ID apart costs writers that share no
//     ID: each batch's IDs held alone and each ID held as a routed write
//     holds it, against that ingest;
//   - the roll-back at open of a batch a crash interrupted after every one
//     of three segment-store shards took its part (100,000 IDs: 300 that
//     replaced stored vectors, the rest new), against applying that batch.
//
//   bench_shard [stored-count [query-count]]   (defaults 60000 and 200)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/processors.h"
#include "bench_result.h"
#include "common/forwarding_file_system.h"
#include "core/service/internal/service.h"
#include "core/shard/internal/id_locks.h"
#include "core/shard/layout_record.h"
#include "core/shard/sharded_service.h"
#include "fashion_mnist.h"

namespace {

using namespace brindlow;
using brindlow::bench::Bar;
using brindlow::bench::PrintResult;
using Clock = std::chrono::steady_clock;

constexpr int kK = 10;
constexpr size_t kBatch = 1000;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::vector<double> RowValues(const bench::Dataset& d, size_t i) { return {d.Row(i), d.Row(i) + d.dim}; }

[[noreturn]] void Fail(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::exit(1);
}

std::string TempDir(const char* name) {
  std::string d =
      (std::filesystem::temp_directory_path() / ("bench-shard-" + std::to_string(getpid()) + "-" + name)).string();
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// The memory store with its log synced every 1,000 records and no snapshot
// during the run: the figures are about routing and fan-out, not
// persistence.
core::ServiceOptions MemoryOptions(const std::string& dir, const std::string& mode) {
  core::ServiceOptions o;
  o.max_vector_dim = 784;
  o.max_k = 1000;
  o.search_mode = mode;
  o.ann_profile = "balanced";
  o.snapshot_path = dir + "/snapshot.json";
  o.wal_path = dir + "/wal.log";
  o.snapshot_every = 1 << 30;
  o.sync_every = 1000;
  return o;
}

core::ServiceOptions SegmentOptions(const std::string& dir) {
  core::ServiceOptions o = MemoryOptions(dir, "exact");
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir;
  return o;
}

std::unique_ptr<core::ShardedService> Layout(const core::ServiceOptions& o, int64_t shards) {
  auto s = core::NewShardedService(o, shards, shards, core::OpenShard);
  if (!s.ok()) Fail("open sharded service", s.error());
  return std::move(*s);
}

double Ingest(core::VectorService& s, const bench::Dataset& d, size_t rows) {
  double spent = 0;
  for (size_t from = 0; from < rows; from += kBatch) {
    std::vector<index::Vector> batch;
    for (size_t i = from; i < std::min(rows, from + kBatch); i++) {
      batch.push_back({"img-" + std::to_string(i), RowValues(d, i), {}});
    }
    auto t = Clock::now();
    if (Error err = s.AddVectors(batch); !err.ok()) Fail("ingest", err);
    spent += Seconds(t);
  }
  return spent;
}

// Once armed, kills the process at the second header-sized write to the
// start of a batch intent's slot: the intent's header, then its clearing,
// which never comes (for an intent past the 1 MiB body buffer, whose header
// is always a write of its own). The batch is then on every shard and its
// intent pending, as a crash there leaves them.
class DieAtTheClearing final : public testing::ForwardingFileSystem {
 public:
  DieAtTheClearing() : ForwardingFileSystem(FileSystem::Default()) {}
  void Arm() { armed_.store(true); }

  Result<std::unique_ptr<File>> Open(std::string_view path, const OpenOptions& options) override {
    Result<std::unique_ptr<File>> file = ForwardingFileSystem::Open(path, options);
    if (!file.ok() || path.find("batch-intents/intent-") == std::string_view::npos) return file;
    return std::unique_ptr<File>(new Slot(std::move(*file), this));
  }

 private:
  class Slot final : public testing::ForwardingFile {
   public:
    Slot(std::unique_ptr<File> inner, DieAtTheClearing* owner) : ForwardingFile(std::move(inner)), owner_(owner) {}
    Error WriteAt(uint64_t offset, std::string_view data) override {
      if (offset == 0 && data.size() == 40 && owner_->armed_.load() && ++owner_->headers_ == 2) {
        ::kill(::getpid(), SIGKILL);
      }
      return ForwardingFile::WriteAt(offset, data);
    }

   private:
    DieAtTheClearing* const owner_;
  };

  std::atomic<bool> armed_{false};
  std::atomic<int> headers_{0};
};

// The batch of the roll-back figure: n IDs, the first replaced of them
// stored before it ("img-<i>", values of row i), each sent with the values
// of the next row.
void RollbackBatch(const bench::Dataset& d, size_t rows, size_t n, size_t replaced, std::vector<index::Vector>* stored,
                   std::vector<index::Vector>* batch) {
  for (size_t i = 0; i < replaced; i++) stored->push_back({"img-" + std::to_string(i), RowValues(d, i % rows), {}});
  for (size_t i = 0; i < n; i++) {
    batch->push_back({(i < replaced ? "img-" : "new-") + std::to_string(i), RowValues(d, (i + 1) % rows), {}});
  }
}

using Answers = std::vector<std::vector<core::SearchResult>>;

// Queries per second over the first nq test images, the best of three runs;
// the answers of the last run in answers.
double SearchRate(core::VectorService& s, const bench::Dataset& test, size_t nq, Answers* answers) {
  std::vector<std::vector<double>> queries;
  for (size_t i = 0; i < nq; i++) queries.push_back(RowValues(test, i));
  double best = 1e300;
  for (int run = 0; run < 3; run++) {
    answers->assign(nq, {});
    auto t = Clock::now();
    for (size_t i = 0; i < nq; i++) {
      auto r = s.Search(queries[i], kK);
      if (!r.ok()) Fail("search", r.error());
      (*answers)[i] = std::move(*r);
    }
    best = std::min(best, Seconds(t));
  }
  return double(nq) / best;
}

double Recall(const Answers& got, const Answers& truth) {
  size_t hit = 0, total = 0;
  for (size_t q = 0; q < truth.size(); q++) {
    std::set<std::string> want;
    for (const auto& r : truth[q]) want.insert(r.id);
    for (const auto& r : got[q]) hit += want.count(r.id);
    total += truth[q].size();
  }
  return total == 0 ? 0 : double(hit) / double(total);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Dataset train, test;
  std::string err;
  if (!bench::LoadFashionMNIST("train", &train, &err) || !bench::LoadFashionMNIST("t10k", &test, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const size_t rows = argc > 1 ? std::min<size_t>(std::atol(argv[1]), train.rows) : train.rows;
  const size_t nq = argc > 2 ? std::min<size_t>(std::atol(argv[2]), test.rows) : 200;
  const int processors = UsableProcessors();
  std::printf("Fashion-MNIST: %zu stored x %zu, %zu queries, k=%d, %d usable processors\n", rows, train.dim, nq, kK,
              processors);

  // Exact: the Service alone, then the same Service as the only shard of a
  // layout; then four shards.
  Answers truth;
  {
    const std::string dir = TempDir("direct");
    auto opened = core::NewServiceWithDeps(MemoryOptions(dir, "exact"), core::ServiceDeps{});
    if (!opened.ok()) Fail("open service", opened.error());
    std::shared_ptr<core::Service> service = std::move(*opened);
    Ingest(*service, train, rows);
    auto one = core::NewShardedServiceFromShards({core::ShardHandle{service, nullptr}}, {""},
                                                 core::ShardRouting::kModulo, 1);
    if (!one.ok()) Fail("wrap service", one.error());
    Answers direct_answers, wrapped_answers;
    // Alternate, so that a change in the machine's load hits both alike.
    double direct = 0, wrapped = 0;
    for (int round = 0; round < 2; round++) {
      direct = std::max(direct, SearchRate(*service, test, nq, &direct_answers));
      wrapped = std::max(wrapped, SearchRate(**one, test, nq, &wrapped_answers));
    }
    std::printf("exact search: service %.1f q/s, one-shard layout %.1f q/s\n", direct, wrapped);
    PrintResult("shard1_search_cost_vs_service", direct / wrapped, 1.1, Bar::kAtMost);
    truth = std::move(direct_answers);
    (void)(*one)->Close();
    std::filesystem::remove_all(dir);
  }

  for (const std::string mode : {"exact", "ann"}) {
    const std::string one_dir = TempDir(("one-" + mode).c_str()), four_dir = TempDir(("four-" + mode).c_str());
    auto one = Layout(MemoryOptions(one_dir, mode), 1);
    auto four = Layout(MemoryOptions(four_dir, mode), 4);
    const double one_ingest = Ingest(*one, train, rows);
    const double four_ingest = Ingest(*four, train, rows);
    std::printf("%s ingest (memory store): one shard %.2f s, four shards %.2f s\n", mode.c_str(), one_ingest,
                four_ingest);
    Answers one_answers, four_answers;
    double one_rate = 0, four_rate = 0;
    for (int round = 0; round < 2; round++) {
      one_rate = std::max(one_rate, SearchRate(*one, test, nq, &one_answers));
      four_rate = std::max(four_rate, SearchRate(*four, test, nq, &four_answers));
    }
    std::printf("%s search: one shard %.1f q/s (recall@10 %.4f), four shards %.1f q/s (recall@10 %.4f)\n",
                mode.c_str(), one_rate, Recall(one_answers, truth), four_rate, Recall(four_answers, truth));
    if (mode == "exact") {
      PrintResult("shard4_exact_rate_vs_shard1", four_rate / one_rate, 0.5 * std::min(4, processors), Bar::kAtLeast);
    } else {
      PrintResult("shard4_ann_rate_vs_shard1", four_rate / one_rate, 0.7, Bar::kAtLeast);
    }
    (void)one->Close();
    (void)four->Close();
    std::filesystem::remove_all(one_dir);
    std::filesystem::remove_all(four_dir);
  }

  {
    const std::string one_dir = TempDir("one"), four_dir = TempDir("four");
    auto one = Layout(SegmentOptions(one_dir), 1);
    auto four = Layout(SegmentOptions(four_dir), 4);
    const double one_s = Ingest(*one, train, rows);
    const double four_s = Ingest(*four, train, rows);
    std::printf("segment store ingest, batches of %zu: one shard %.0f vectors/s, four shards %.0f vectors/s\n", kBatch,
                double(rows) / one_s, double(rows) / four_s);
    PrintResult("shard4_ingest_rate_vs_shard1", one_s / four_s, 1.0, Bar::kAtLeast);
    (void)one->Close();
    (void)four->Close();
    std::filesystem::remove_all(one_dir);
    std::filesystem::remove_all(four_dir);
  }

  // What the batch intents cost: four segment-store shards in a layout
  // that keeps them against the same shards in a layout without files,
  // batch by batch in turn so that the machine's load hits both alike.
  double intent_ingest_s = 0;
  {
    const std::string kept_dir = TempDir("kept"), bare_dir = TempDir("bare");
    auto kept = Layout(SegmentOptions(kept_dir), 4);
    std::vector<core::ShardHandle> handles;
    for (size_t i = 0; i < 4; i++) {
      auto shard = core::NewServiceWithDeps(core::ShardServiceOptions(SegmentOptions(bare_dir), i), core::ServiceDeps{});
      if (!shard.ok()) Fail("open shard", shard.error());
      std::shared_ptr<core::Service> svc = std::move(*shard);
      handles.push_back(core::ShardHandle{svc, nullptr});
    }
    auto bare = core::NewShardedServiceFromShards(std::move(handles), {}, core::ShardRouting::kModulo, 4);
    if (!bare.ok()) Fail("open layout", bare.error());
    double kept_s = 0, bare_s = 0;
    for (size_t from = 0; from < rows; from += kBatch) {
      std::vector<index::Vector> batch;
      for (size_t i = from; i < std::min(rows, from + kBatch); i++) {
        batch.push_back({"img-" + std::to_string(i), RowValues(train, i), {}});
      }
      for (int turn = 0; turn < 2; turn++) {
        const bool first_kept = (from / kBatch) % 2 == 0;
        core::ShardedService& layout = (turn == 0) == first_kept ? *kept : **bare;
        auto t = Clock::now();
        if (Error err = layout.AddVectors(batch); !err.ok()) Fail("ingest", err);
        ((turn == 0) == first_kept ? kept_s : bare_s) += Seconds(t);
      }
    }
    std::printf("segment store ingest, four shards, batches of %zu: with batch intents %.0f vectors/s, without %.0f "
                "vectors/s\n",
                kBatch, double(rows) / kept_s, double(rows) / bare_s);
    PrintResult("shard4_intent_ingest_cost", kept_s / bare_s, 1.2, Bar::kAtMost);
    intent_ingest_s = kept_s;
    (void)kept->Close();
    (void)(*bare)->Close();
    std::filesystem::remove_all(kept_dir);
    std::filesystem::remove_all(bare_dir);
  }

  // The holds on IDs that keep a write off the IDs of a batch across shards
  // in flight, taken as that ingest takes them (each batch's IDs alone) and
  // as routed writes of the same IDs would (each ID shared), with no other
  // writer on them: their cost against the ingest above.
  {
    core::shard_internal::IDLocks locks;
    double hold_s = 0;
    std::vector<std::string> ids;
    std::vector<std::string_view> views;
    for (size_t from = 0; from < rows; from += kBatch) {
      ids.clear();
      for (size_t i = from; i < std::min(rows, from + kBatch); i++) ids.push_back("img-" + std::to_string(i));
      views.assign(ids.begin(), ids.end());
      auto t = Clock::now();
      { core::shard_internal::IDLocks::Acquired batch = locks.Exclusive(views); }
      for (std::string_view id : views) {
        core::shard_internal::IDLocks::Acquired one = locks.Shared(id);
      }
      hold_s += Seconds(t);
    }
    std::printf("ID holds for %zu IDs (each in its batch of %zu, then alone): %.3f s, four-shard ingest %.2f s\n", rows,
                kBatch, hold_s, intent_ingest_s);
    PrintResult("shard_id_holds_vs_ingest", hold_s / intent_ingest_s, 0.02, Bar::kAtMost);
  }

  // The roll-back at open of a batch a crash left with every shard's part
  // taken, against applying the same batch to the same stored vectors.
  {
    constexpr size_t kIntentIDs = 100000, kReplaced = 300;
    constexpr int64_t kShards = 3;
    std::vector<index::Vector> stored, batch;
    RollbackBatch(train, rows, kIntentIDs, kReplaced, &stored, &batch);
    const std::string applied_dir = TempDir("applied"), crashed_dir = TempDir("crashed");
    double apply_s = 0;
    {
      auto layout = Layout(SegmentOptions(applied_dir), kShards);
      if (Error err = layout->AddVectors(stored); !err.ok()) Fail("store", err);
      auto t = Clock::now();
      if (Error err = layout->AddVectors(batch); !err.ok()) Fail("apply", err);
      apply_s = Seconds(t);
      (void)layout->Close();
    }
    const pid_t child = ::fork();
    if (child < 0) Fail("fork", Error::New(ErrorCode::kInternal, "fork failed"));
    if (child == 0) {
      DieAtTheClearing dying;
      core::ServiceOptions o = SegmentOptions(crashed_dir);
      o.file_system = &dying;
      auto layout = core::NewShardedService(o, kShards, kShards, core::OpenShard);
      if (!layout.ok() || !(*layout)->AddVectors(stored).ok()) ::_exit(4);
      dying.Arm();
      (void)(*layout)->AddVectors(batch);
      ::_exit(3);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSIGNALED(status)) {
      Fail("crash in the batch", Error::New(ErrorCode::kInternal, "the child was not killed at the clearing"));
    }
    // The shards first, then the layout over them, which rolls the intent
    // back before it returns: that alone is timed.
    const core::ServiceOptions o = SegmentOptions(crashed_dir);
    std::vector<core::ShardHandle> handles;
    for (int64_t i = 0; i < kShards; i++) {
      auto shard = core::NewServiceWithDeps(core::ShardServiceOptions(o, i), core::ServiceDeps{});
      if (!shard.ok()) Fail("open shard", shard.error());
      std::shared_ptr<core::Service> svc = std::move(*shard);
      handles.push_back(core::ShardHandle{svc, nullptr});
    }
    core::LayoutFiles files;
    files.dir = core::ShardLayoutDirs(o).front();
    auto t = Clock::now();
    auto layout =
        core::NewShardedServiceFromShards(std::move(handles), {}, core::ShardRouting::kModulo, kShards, std::move(files));
    const double rollback_s = Seconds(t);
    if (!layout.ok()) Fail("roll back", layout.error());
    if ((*layout)->GetVector("new-" + std::to_string(kIntentIDs - 1)).ok() ||
        (*layout)->ListVectors().size() != kReplaced) {
      Fail("roll back", Error::New(ErrorCode::kInternal, "the batch was not rolled back"));
    }
    std::printf("a batch of %zu IDs (%zu replacing stored vectors) over %lld segment-store shards: applied in %.2f s, "
                "rolled back at open in %.2f s\n",
                kIntentIDs, kReplaced, static_cast<long long>(kShards), apply_s, rollback_s);
    PrintResult("shard_intent_rollback_vs_apply_time", rollback_s / apply_s, 2.0, Bar::kAtMost);
    (void)(*layout)->Close();
    std::filesystem::remove_all(applied_dir);
    std::filesystem::remove_all(crashed_dir);
  }
  return 0;
}
