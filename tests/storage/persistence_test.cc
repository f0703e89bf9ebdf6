#include "core/storage/persistence.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <tuple>

#include "base/file_util.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/processors.h"
#include "common/fault_file_system.h"
#include "common/temp_dir.h"

namespace brindlow::core {
namespace {

using testing::Fault;
using testing::FaultFileSystem;
using testing::FileOp;

// Keeps the records it is handed, through the base's fallbacks.
class PlainRecorder : public PersistenceBackendBase {
 public:
  Error SaveSnapshot(const SnapshotSource&) override { return Error(); }
  Result<SnapshotVectors> LoadSnapshot() override { return snapshot; }
  Error AppendWAL(const WALOp& op) override {
    ops.push_back(op);
    return Error();
  }
  Error ReplayWAL(const WALApplyFunc&) override { return Error(); }
  Error TruncateWAL() override { return Error(); }
  std::vector<WALOp> ops;
  SnapshotVectors snapshot;
};

class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }

  // A backend over the test's files.
  std::unique_ptr<SnapshotWALBackend> Open(int sync_every = 1, FileSystem* fs = nullptr,
                                           StorageSecurityOptions security = {}) const {
    return std::make_unique<SnapshotWALBackend>(SnapshotWALOptions{snapshot_, wal_, security, sync_every, fs});
  }

  static std::string Read(const std::string& path) {
    std::string text;
    EXPECT_TRUE(ReadFile(path, &text).ok()) << path;
    return text;
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  static uint32_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Replays the log and returns the records.
  static std::vector<WALOp> Replay(PersistenceBackend& backend, Error* err = nullptr) {
    std::vector<WALOp> ops;
    Error e = backend.ReplayWAL([&ops](WALOp& op) -> Result<WALReplayAction> {
      ops.push_back(std::move(op));
      return WALReplayAction::kApplied;
    });
    if (err) {
      *err = e;
    } else {
      EXPECT_TRUE(e.ok()) << e.message();
    }
    return ops;
  }

  static WALOp Upsert(std::string id, std::vector<double> values) {
    WALOp op;
    op.op = "upsert";
    op.id = std::move(id);
    op.values = std::move(values);
    return op;
  }

  testing::TempDir dir_;
  const std::string data_ = dir_.File("data");
  const std::string snapshot_ = dir_.File("data/snapshot.json");
  const std::string wal_ = dir_.File("data/wal.log");
  mode_t old_umask_ = 0;
};

TEST_F(PersistenceTest, SnapshotBytesAndRoundTrip) {
  auto backend = Open();
  const std::vector<index::Vector> vectors = {
      {"z", {2, -0.0}, {}},
      {"b<&>", {static_cast<double>(0.1f), 1e-7}, {}},
      {"a\"q\u2028", {1e21, 0.5}, {}},
      {"z", {3}, {}},  // the later one wins
      {"\xff", {1e20}, {}},
  };
  ASSERT_TRUE(backend->SaveSnapshot(SnapshotOf(vectors)).ok());
  EXPECT_EQ(Read(snapshot_),
            R"({"a\"q\u2028":[1e+21,0.5],"b\u003c\u0026\u003e":[0.10000000149011612,1e-7],)"
            R"("z":[3],"\ufffd":[100000000000000000000]})");
  EXPECT_FALSE(Exists(snapshot_ + ".tmp"));

  Result<SnapshotVectors> loaded = backend->LoadSnapshot();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->size(), 4u);
  EXPECT_EQ(loaded->at("b<&>"), (std::vector<double>{static_cast<double>(0.1f), 1e-7}));
  EXPECT_EQ(loaded->at("z"), std::vector<double>{3});
  EXPECT_EQ(loaded->at("a\"q\u2028"), (std::vector<double>{1e21, 0.5}));
  EXPECT_EQ(loaded->at("\xEF\xBF\xBD"), std::vector<double>{1e20});
}

// Hands every other member on at single precision (the values given are
// single-precision values already, so the bytes do not change).
class AlternatingSink final : public SnapshotSink {
 public:
  explicit AlternatingSink(SnapshotSink& next) : next_(next) {}
  Error Add(std::string_view id, std::span<const double> values) override {
    if (n_++ % 2 == 0) return next_.Add(id, values);
    narrow_.assign(values.begin(), values.end());
    return next_.Add32(id, narrow_);
  }
  Error Add32(std::string_view id, std::span<const float> values) override { return next_.Add32(id, values); }

 private:
  SnapshotSink& next_;
  std::vector<float> narrow_;
  int n_ = 0;
};

// A snapshot's numbers are encoded on several threads a window of members
// at a time: the bytes are those of one thread whatever the thread count
// and wherever the windows end, for members handed in at double and at
// single precision; a value that cannot be written in any window fails the
// snapshot with that error and leaves the previous one in place.
TEST_F(PersistenceTest, SnapshotEncodedOnSeveralThreadsMatchesOneThread) {
  // 1,200 members of 1,000 values: more than two windows.
  std::vector<index::Vector> vectors;
  for (int i = 0; i < 1200; i++) {
    std::vector<double> v(1000);
    for (int j = 0; j < 1000; j++) v[j] = static_cast<float>((i * 1000 + j) % 3 == 0 ? -(i + j) / 16.0 : (i - j) * 1e-9 + j);
    vectors.push_back({(i % 50 == 7 ? "q\"<" : "m") + std::to_string(1199 - i), std::move(v), {}});
  }
  vectors.push_back({"m5", {1, 2, 3}, {}});  // a repeated ID: the later one wins
  auto save = [this](int threads, const std::vector<index::Vector>& list) {
    SnapshotWALBackend backend(SnapshotWALOptions{.snapshot_path = snapshot_, .wal_path = wal_, .codec_threads = threads});
    return backend.SaveSnapshot([&list](SnapshotSink& sink) {
      AlternatingSink alternating(sink);
      return SnapshotOf(list)(alternating);
    });
  };
  ASSERT_TRUE(save(1, vectors).ok());
  const std::string want = Read(snapshot_);
  Result<SnapshotVectors> loaded = Open()->LoadSnapshot();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 1200u);
  EXPECT_EQ(loaded->at("m5"), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(loaded->at("m0"), vectors[1199].values);
  for (int threads : {2, 3, 16}) {
    SCOPED_TRACE(threads);
    std::filesystem::remove(snapshot_);
    ASSERT_TRUE(save(threads, vectors).ok());
    EXPECT_TRUE(Read(snapshot_) == want) << "the snapshot's bytes differ from one thread's";
  }

  // The members sort by ID: "m0" in the first window, "m599" in a middle
  // one, the "q..." IDs in the last.
  for (const size_t at : {size_t{1199}, size_t{600}, size_t{7}}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << "member " << vectors[at].id << ", " << threads << " threads");
      std::vector<index::Vector> bad = vectors;
      bad[at].values[999] = std::numeric_limits<double>::quiet_NaN();
      EXPECT_TRUE(save(threads, bad).Is(ErrJSONUnsupportedValue));
      EXPECT_TRUE(Read(snapshot_) == want) << "a failed snapshot replaced the previous one";
      EXPECT_FALSE(Exists(snapshot_ + ".tmp"));
    }
  }
}

// Large snapshots are read in pieces of whole members; the result and the
// errors must not depend on where the pieces end.
TEST(SnapshotCodecTest, ChunkedReadingMatchesWholeReading) {
  const std::string text =
      " {\"a\":[1,2.5,-0], \"b}{\\\"\":[1e-7] ,\n\"c\":null,\"a\":[3],\"d\":[],\"e\":[1e+21]\r\n} ";
  Result<SnapshotVectors> whole = DecodeSnapshot(text);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->size(), 5u);
  EXPECT_EQ(whole->at("a"), std::vector<double>{3});
  EXPECT_EQ(whole->at("b}{\""), std::vector<double>{1e-7});
  EXPECT_TRUE(whole->at("c").empty());
  for (size_t chunk : {1, 10, 25, 1000}) {
    Result<SnapshotVectors> pieces = DecodeSnapshot(text, chunk);
    ASSERT_TRUE(pieces.ok()) << chunk << ": " << pieces.error().message();
    EXPECT_EQ(*pieces, *whole) << chunk;
  }
  EXPECT_TRUE(DecodeSnapshot(" { } ", 1)->empty());
  EXPECT_TRUE(DecodeSnapshot("null", 1)->empty());

  for (const char* bad : {R"({"a":[1],})", R"({"a" [1]})", R"({"a":[1])", R"({"a":[1]} x)",
                          R"({"a":[1,"x"]})", R"({"a":[1e999]})", R"({"a":[1]"b":[2]})",
                          R"({"a":[1]]})", R"({a:[1]})", R"({"a":[1)", "[1]", R"({"a":tru})"}) {
    for (size_t chunk : {size_t{1}, kSnapshotChunkBytes}) {
      Result<SnapshotVectors> r = DecodeSnapshot(bad, chunk);
      ASSERT_FALSE(r.ok()) << bad << " chunk " << chunk;
      EXPECT_TRUE(r.error().Is(ErrInvalidJSON)) << bad << ": " << r.error().message();
    }
  }
}

TEST_F(PersistenceTest, WALBytes) {
  auto backend = Open();
  WALOp del;
  del.op = "delete";
  WALOp meta;
  meta.op = "metadata";
  meta.id = "v&1";
  meta.metadata = {{"z", "last"}, {"a", "<first>"}};
  WALOp batch;
  batch.op = "metadata_batch";
  batch.metadata_entries = {{"x", {{"k", "v"}}}, {"y", {}}};
  ASSERT_TRUE(backend->AppendWAL(Upsert("a<b", {static_cast<double>(0.1f), -2, 1e-7})).ok());
  ASSERT_TRUE(backend->AppendWALBatch({del, meta, batch}).ok());
  // A single record is its line alone; a batch follows its header.
  EXPECT_EQ(Read(wal_),
            "{\"op\":\"upsert\",\"id\":\"a\\u003cb\",\"values\":[0.10000000149011612,-2,1e-7]}\n"
            "{\"op\":\"batch\",\"count\":3}\n"
            "{\"op\":\"delete\",\"id\":\"\"}\n"
            "{\"op\":\"metadata\",\"id\":\"v\\u00261\",\"metadata\":{\"a\":\"\\u003cfirst\\u003e\",\"z\":\"last\"}}\n"
            "{\"op\":\"metadata_batch\",\"id\":\"\",\"metadata_entries\":[{\"id\":\"x\",\"metadata\":{\"k\":\"v\"}},{\"id\":\"y\"}]}\n");

  std::vector<WALOp> ops = Replay(*backend);
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].id, "a<b");
  EXPECT_EQ(ops[0].values, (std::vector<double>{static_cast<double>(0.1f), -2, 1e-7}));
  EXPECT_EQ(ops[1].op, "delete");
  EXPECT_EQ(ops[2].metadata, meta.metadata);
  ASSERT_EQ(ops[3].metadata_entries.size(), 2u);
  EXPECT_EQ(ops[3].metadata_entries[0].metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(ops[3].metadata_entries[1].id, "y");
}

// Batches encoded ahead of the append write the bytes the record encoder
// writes, whatever the IDs and numbers hold.
TEST_F(PersistenceTest, EncodedUpsertsWriteTheRecordBytes) {
  const double dmax = std::numeric_limits<double>::max();
  const std::vector<std::vector<index::Vector>> batches = {
      {{"a", {1}, {}}},
      {{"a<b>&", {static_cast<double>(0.1f), -0.0, 0, 1e-7, 1e-6, 1.5e-6}, {}},
       {"q\"\\\n\x01", {1e20, 1e21, -1.2345e22, 5e-324, dmax, -dmax}, {}}},
      {{"\xff\u2028\u2029", {255, -4096, 9007199254740991.0, 9007199254740992.0, 1152921504606846976.0}, {}},
       {"caf\xc3\xa9", {123.45, -0.001234, 123456789.125, 0.5}, {}},
       {"", {}, {}},
       {"x", {-3}, {}}},
  };
  for (size_t b = 0; b < batches.size(); b++) {
    std::vector<WALOp> ops;
    for (const index::Vector& v : batches[b]) ops.push_back(Upsert(v.id, v.values));
    std::vector<WALOp> replayed;
    {
      auto backend = Open();
      ASSERT_TRUE(backend->AppendWALBatch(ops).ok());
      replayed = Replay(*backend);
    }
    const std::string want = Read(wal_);
    ASSERT_TRUE(std::filesystem::remove(wal_));

    WALBatchText text;
    ASSERT_TRUE(EncodeWALUpserts(batches[b], &text).ok());
    EXPECT_EQ(text.text, want) << b;
    EXPECT_EQ(text.records, batches[b].size());
    {
      auto backend = Open();
      ASSERT_TRUE(backend->AppendWALText(text).ok());
    }
    EXPECT_EQ(Read(wal_), want) << b;
    // A backend that appends records gets the records a replay reads.
    PlainRecorder plain;
    ASSERT_TRUE(plain.AppendWALText(text).ok());
    ASSERT_EQ(plain.ops.size(), replayed.size());
    for (size_t i = 0; i < replayed.size(); i++) {
      EXPECT_EQ(plain.ops[i].op, "upsert");
      EXPECT_EQ(plain.ops[i].id, replayed[i].id);
      EXPECT_EQ(plain.ops[i].values, replayed[i].values);
    }
    ASSERT_TRUE(std::filesystem::remove(wal_));
  }

  // A bulk batch is encoded in runs on several threads: the same bytes, and
  // the first value that cannot be written fails it whole.
  std::vector<index::Vector> bulk;
  std::vector<WALOp> bulk_ops;
  for (int i = 0; i < 2800; i++) {
    std::vector<double> values(i % 7 == 0 ? 3 : 450);
    for (size_t j = 0; j < values.size(); j++) values[j] = static_cast<double>(static_cast<float>(i * 0.37 - j * 1.1));
    bulk.push_back({"bulk-" + std::to_string(i), values, {}});
    bulk_ops.push_back(Upsert(bulk.back().id, values));
  }
  {
    ScopedUsableProcessors four(4);
    WALBatchText text;
    ASSERT_TRUE(EncodeWALUpserts(bulk, &text).ok());
    {
      auto backend = Open();
      ASSERT_TRUE(backend->AppendWALBatch(bulk_ops).ok());
    }
    EXPECT_FALSE(text.more.empty());
    EXPECT_TRUE(Read(wal_) == text.Joined());
    // The runs are written as one batch.
    {
      auto backend = Open();
      ASSERT_TRUE(backend->AppendWALText(text).ok());
    }
    EXPECT_TRUE(Read(wal_) == text.Joined() + text.Joined());
    PlainRecorder plain;
    ASSERT_TRUE(plain.AppendWALText(text).ok());
    ASSERT_EQ(plain.ops.size(), bulk_ops.size());
    EXPECT_EQ(plain.ops.back().id, bulk_ops.back().id);
    ASSERT_TRUE(std::filesystem::remove(wal_));
    bulk[2000].values[5] = std::numeric_limits<double>::infinity();
    bulk[2400].values[1] = std::nan("");
    Error err = EncodeWALUpserts(bulk, &text);
    EXPECT_EQ(err.message(), "json: unsupported value: +Inf");
    EXPECT_EQ(text.text, "");
    EXPECT_TRUE(text.more.empty());
  }

  // A stream's batch (256 x 128) is encoded in runs too, into the same bytes;
  // a batch too small to repay a thread is one run.
  for (const auto& [count, dim, runs] : {std::tuple{256, 128, 4}, std::tuple{16, 128, 1}}) {
    ScopedUsableProcessors eight(8);
    std::vector<index::Vector> batch;
    std::vector<WALOp> ops;
    for (int i = 0; i < count; i++) {
      std::vector<double> values(static_cast<size_t>(dim));
      for (size_t j = 0; j < values.size(); j++) values[j] = std::round((i * 0.731 - j * 0.013) * 1e4) / 1e4;
      batch.push_back({"s" + std::to_string(i), values, {}});
      ops.push_back(Upsert(batch.back().id, values));
    }
    WALBatchText text;
    ASSERT_TRUE(EncodeWALUpserts(batch, &text).ok());
    EXPECT_EQ(text.more.size() + 1, static_cast<size_t>(runs)) << count;
    {
      auto backend = Open();
      ASSERT_TRUE(backend->AppendWALBatch(ops).ok());
    }
    EXPECT_TRUE(Read(wal_) == text.Joined()) << count;
    ASSERT_TRUE(std::filesystem::remove(wal_));
  }

  // Nothing to write, and a value that cannot be written: no text, no log.
  WALBatchText text;
  ASSERT_TRUE(EncodeWALUpserts({}, &text).ok());
  EXPECT_EQ(text.text, "");
  EXPECT_EQ(text.records, 0u);
  auto backend = Open();
  ASSERT_TRUE(backend->AppendWALText(text).ok());
  const std::vector<index::Vector> bad = {{"a", {1}, {}}, {"b", {1, std::nan("")}, {}}};
  Error err = EncodeWALUpserts(bad, &text);
  EXPECT_TRUE(err.Is(ErrJSONUnsupportedValue));
  EXPECT_EQ(err.message(), backend->AppendWALBatch({Upsert("b", {std::nan("")})}).message());
  EXPECT_EQ(text.text, "");
  EXPECT_EQ(text.records, 0u);
  EXPECT_FALSE(Exists(wal_));
}

// A text encoded over an earlier batch's strings, whether that batch had
// more runs, fewer or none, holds exactly what a fresh one does.
TEST_F(PersistenceTest, EncodedUpsertsOverEarlierTextMatchAFreshText) {
  auto make = [](int count, int dim, int salt) {
    std::vector<index::Vector> batch;
    for (int i = 0; i < count; i++) {
      std::vector<double> values(static_cast<size_t>(dim));
      for (size_t j = 0; j < values.size(); j++) values[j] = static_cast<double>(static_cast<float>(1.0 / (salt + i * dim + j + 3)));
      batch.push_back({"r" + std::to_string(salt) + "-" + std::to_string(i), values, {}});
    }
    return batch;
  };
  ScopedUsableProcessors four(4);
  const std::vector<std::vector<index::Vector>> batches = {make(2800, 450, 1), make(256, 128, 2), make(16, 128, 3),
                                                           make(1, 3, 4),      make(2800, 450, 5), make(600, 450, 6)};
  WALBatchText reused;
  for (size_t b = 0; b < batches.size(); b++) {
    ASSERT_TRUE(EncodeWALUpserts(batches[b], &reused).ok()) << b;
    WALBatchText fresh;
    ASSERT_TRUE(EncodeWALUpserts(batches[b], &fresh).ok()) << b;
    EXPECT_EQ(reused.more.size(), fresh.more.size()) << b;
    EXPECT_EQ(reused.records, fresh.records) << b;
    EXPECT_TRUE(reused.Joined() == fresh.Joined()) << b;
  }
}

// The snapshot read member by member: file order, repeats included; the
// visitor's own error comes back as it is, damage as damage.
TEST_F(PersistenceTest, VisitSnapshotStreamsMembers) {
  auto backend = Open();
  std::vector<std::pair<std::string, std::vector<double>>> seen;
  auto keep = [&seen](std::string_view id, std::span<const double> values) {
    seen.emplace_back(std::string(id), std::vector<double>(values.begin(), values.end()));
    return Error();
  };
  ASSERT_TRUE(backend->VisitSnapshot(keep).ok());  // no file: nothing
  EXPECT_TRUE(seen.empty());

  std::filesystem::create_directories(data_);
  Write(snapshot_, R"({"b":[1,2.5],"a":[-0],"b":[3],"c":[]})");
  ASSERT_TRUE(backend->VisitSnapshot(keep).ok());
  const std::vector<std::pair<std::string, std::vector<double>>> want = {
      {"b", {1, 2.5}}, {"a", {-0.0}}, {"b", {3}}, {"c", {}}};
  EXPECT_EQ(seen, want);

  const Error stop = Error::New(ErrorCode::kIOError, "store refused");
  int calls = 0;
  Error err = backend->VisitSnapshot([&](std::string_view, std::span<const double>) {
    return ++calls == 2 ? stop : Error();
  });
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(err.message(), stop.message());
  EXPECT_EQ(calls, 2);

  Write(snapshot_, R"({"a":[1],"b":[x]})");
  err = backend->VisitSnapshot([](std::string_view, std::span<const double>) { return Error(); });
  EXPECT_EQ(err.code(), ErrorCode::kDataLoss);
  EXPECT_NE(err.message().find(snapshot_), std::string::npos) << err.message();
  EXPECT_EQ(err.message(), backend->LoadSnapshot().error().message());

  // A backend without its own reader visits what LoadSnapshot returns.
  PlainRecorder plain;
  plain.snapshot = {{"x", {1}}};
  seen.clear();
  ASSERT_TRUE(plain.VisitSnapshot(keep).ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::vector<double>>>{{"x", {1}}}));
}

TEST_F(PersistenceTest, MissingFilesAreEmptyState) {
  auto backend = Open();
  Result<SnapshotVectors> loaded = backend->LoadSnapshot();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());
  EXPECT_TRUE(Replay(*backend).empty());
  // An empty batch and a Sync with nothing pending touch no file.
  EXPECT_TRUE(backend->AppendWALBatch({}).ok());
  EXPECT_TRUE(backend->Sync().ok());
  EXPECT_FALSE(Exists(wal_));
  EXPECT_FALSE(Exists(data_));
}

TEST_F(PersistenceTest, ReplayReadsLooseLinesAndHonoursSkip) {
  auto backend = Open();
  ASSERT_TRUE(CreateDirectories(data_, 0755).ok());
  Write(wal_,
        "{\"op\":\"upsert\",\"id\":\"a\",\"values\":[1]}\r\n"
        "\n   \t\n"
        "  {\"OP\":\"delete\",\"Id\":\"b\",\"unknown\":{\"x\":[1,2]}}  \n"
        "{\"op\":\"upsert\",\"id\":\"c\"}\n"
        "{\"op\":\"upsert\",\"id\":\"d\",\"values\":[4]}");  // last line without line feed
  std::vector<std::string> seen;
  Error err = backend->ReplayWAL([&seen](WALOp& op) -> Result<WALReplayAction> {
    seen.push_back(op.op + ":" + op.id);
    if (op.id == "c") return WALReplayAction::kSkip;
    return WALReplayAction::kApplied;
  });
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(seen, (std::vector<std::string>{"upsert:a", "delete:b", "upsert:c", "upsert:d"}));

  const Error stop = Error::New(ErrorCode::kCanceled, "stop");
  int calls = 0;
  err = backend->ReplayWAL([&](WALOp&) -> Result<WALReplayAction> {
    if (++calls == 2) return stop;
    return WALReplayAction::kApplied;
  });
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(calls, 2);
}

// A crash ends the process that appended: each torn log is found by a new
// backend.
TEST_F(PersistenceTest, TornFinalLineIsDroppedAndCutBeforeTheNextAppend) {
  auto backend = Open();
  ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
  ASSERT_TRUE(backend->AppendWAL(Upsert("b", {2})).ok());
  backend.reset();
  const std::string good = Read(wal_);
  Write(wal_, good + "{\"op\":\"upsert\",\"id\":\"c\",\"val");

  backend = Open();
  std::vector<WALOp> ops = Replay(*backend);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].id, "b");

  // The next append must not follow the torn bytes.
  ASSERT_TRUE(backend->AppendWAL(Upsert("d", {4})).ok());
  ops = Replay(*backend);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[2].id, "d");
  EXPECT_EQ(Read(wal_), good + "{\"op\":\"upsert\",\"id\":\"d\",\"values\":[4]}\n");

  // A whole record that only lacks its line feed is kept and ended.
  backend.reset();
  Write(wal_, good + "{\"op\":\"delete\",\"id\":\"a\"}");
  backend = Open();
  ASSERT_TRUE(backend->AppendWAL(Upsert("e", {5})).ok());
  ops = Replay(*backend);
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[2].op, "delete");
  EXPECT_EQ(ops[3].id, "e");
}

// A batch is applied only once all its records are read: one cut short by
// a crash (never acknowledged) leaves nothing behind at replay and is cut
// before the next append, wherever the cut fell.
TEST_F(PersistenceTest, TornBatchIsDroppedWholeAndCutBeforeTheNextAppend) {
  auto backend = Open();
  ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
  ASSERT_TRUE(backend->AppendWALBatch({Upsert("b", {2}), Upsert("c", {3})}).ok());
  backend.reset();
  const std::string good = Read(wal_);
  const std::string header = "{\"op\":\"batch\",\"count\":3}\n";
  const std::string x = "{\"op\":\"upsert\",\"id\":\"x\",\"values\":[7]}\n";
  const std::string y = "{\"op\":\"upsert\",\"id\":\"y\",\"values\":[8]}\n";
  const std::string z = "{\"op\":\"upsert\",\"id\":\"z\",\"values\":[9]}";
  struct Case {
    const char* name;
    std::string tail;
    std::vector<std::string> want;  // IDs replayed after a, b, c
  } cases[] = {
      {"a cut header", header.substr(0, 10), {}},
      {"a header alone", header, {}},
      {"one of three records", header + x, {}},
      {"two records and a cut third", header + x + y + z.substr(0, 20), {}},
      {"two records and blank lines", header + x + "\n  \n" + y, {}},
      {"all three, the last without its line feed", header + x + y + z, {"x", "y", "z"}},
      {"all three", header + x + y + z + "\n", {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(wal_, good + c.tail);
    backend = Open();
    std::vector<std::string> ids;
    for (const WALOp& op : Replay(*backend)) ids.push_back(op.id);
    std::vector<std::string> want = {"a", "b", "c"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(ids, want);
    // The next append must not land inside the torn batch.
    ASSERT_TRUE(backend->AppendWAL(Upsert("d", {4})).ok());
    ids.clear();
    for (const WALOp& op : Replay(*backend)) ids.push_back(op.id);
    want.push_back("d");
    EXPECT_EQ(ids, want);
    backend.reset();
  }
}

// Logs written before batches had headers hold a batch as bare lines: every
// line replays, as it always did.
TEST_F(PersistenceTest, LogsWithoutBatchHeadersReplayAsBefore) {
  auto backend = Open();
  ASSERT_TRUE(CreateDirectories(data_, 0755).ok());
  Write(wal_,
        "{\"op\":\"upsert\",\"id\":\"a\",\"values\":[1]}\n"
        "{\"op\":\"upsert\",\"id\":\"b\",\"values\":[2]}\n"
        "{\"op\":\"delete\",\"id\":\"a\"}\n"
        "{\"op\":\"upsert\",\"id\":\"c\",\"val");
  std::vector<std::string> seen;
  for (const WALOp& op : Replay(*backend)) seen.push_back(op.op + ":" + op.id);
  EXPECT_EQ(seen, (std::vector<std::string>{"upsert:a", "upsert:b", "delete:a"}));
  // A header that is not in the exact form written here is an ordinary
  // record of an unknown operation, as replays before the framing read it.
  Write(wal_, "{\"op\": \"batch\", \"count\": 2}\n{\"op\":\"delete\",\"id\":\"a\"}\n");
  seen.clear();
  for (const WALOp& op : Replay(*backend)) seen.push_back(op.op + ":" + op.id);
  EXPECT_EQ(seen, (std::vector<std::string>{"batch:", "delete:a"}));
}

TEST_F(PersistenceTest, MalformedLineInTheMiddleIsAnError) {
  auto backend = Open();
  ASSERT_TRUE(CreateDirectories(data_, 0755).ok());
  for (const char* bad : {"{\"op\":\"upsert\",\"id\":\"x\",\"val\n",
                          "{\"op\":\"upsert\",\"values\":[1e999]}\n",
                          "{\"op\":\"upsert\",\"values\":\"1\"}\n", "[1]\n"}) {
    Write(wal_, std::string("{\"op\":\"delete\",\"id\":\"a\"}\n") + bad + "{\"op\":\"delete\",\"id\":\"b\"}\n");
    Error err;
    std::vector<WALOp> ops = Replay(*backend, &err);
    EXPECT_TRUE(err.Is(ErrInvalidJSON)) << bad << err.message();
    // The error names the log and the line.
    EXPECT_EQ(err.message().rfind("wal " + wal_ + " line 2: json: ", 0), 0u) << err.message();
    EXPECT_EQ(err.code(), ErrorCode::kDataLoss);
    EXPECT_EQ(ops.size(), 1u) << bad;
  }
  // A nesting too deep to read is malformed like any other line.
  Write(wal_, "{\"op\":\"delete\",\"id\":\"a\"}\n{\"x\":" + std::string(70000, '[') + std::string(70000, ']') +
                  "}\n{\"op\":\"delete\",\"id\":\"b\"}\n");
  Error err;
  EXPECT_EQ(Replay(*backend, &err).size(), 1u);
  EXPECT_TRUE(err.Is(ErrJsonTooDeep)) << err.message();
  EXPECT_EQ(err.message().rfind("wal " + wal_ + " line 2: ", 0), 0u) << err.message();
  // A batch header inside a batch that is not complete.
  Write(wal_,
        "{\"op\":\"batch\",\"count\":2}\n{\"op\":\"delete\",\"id\":\"a\"}\n"
        "{\"op\":\"batch\",\"count\":2}\n{\"op\":\"delete\",\"id\":\"b\"}\n{\"op\":\"delete\",\"id\":\"c\"}\n");
  EXPECT_TRUE(Replay(*backend, &err).empty());
  EXPECT_EQ(err.message(), "wal " + wal_ + " line 3: batch of 2 records from line 1 holds only 1");
  // A snapshot that cannot be read names itself.
  Write(snapshot_, "{\"a\":[1,2],\"b\":oops}");
  Result<SnapshotVectors> loaded = backend->LoadSnapshot();
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().Is(ErrInvalidJSON));
  EXPECT_EQ(loaded.error().message().rfind("snapshot " + snapshot_ + ": json: ", 0), 0u) << loaded.error().message();
  // So does one nested far too deep to read.
  Write(snapshot_, "{\"a\":" + std::string(70000, '[') + std::string(70000, ']') + "}");
  loaded = backend->LoadSnapshot();
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().Is(ErrInvalidJSON)) << loaded.error().message();
  EXPECT_EQ(loaded.error().message().rfind("snapshot " + snapshot_ + ": json: ", 0), 0u) << loaded.error().message();
}

TEST_F(PersistenceTest, LongRecordsReplay) {
  auto backend = Open();
  std::vector<double> values(4096);
  for (size_t i = 0; i < values.size(); i++) values[i] = 1.0 / static_cast<double>(i + 3);
  ASSERT_TRUE(backend->AppendWAL(Upsert("long", values)).ok());
  ASSERT_TRUE(backend->AppendWAL(Upsert("after", {1})).ok());
  EXPECT_GT(Read(wal_).size(), 64u * 1024);
  std::vector<WALOp> ops = Replay(*backend);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].values, values);
  EXPECT_EQ(ops[1].id, "after");
}

TEST_F(PersistenceTest, ConcurrentAppendsKeepWholeLines) {
  auto backend = Open(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&backend, t] {
      for (int i = 0; i < 100; i++) {
        std::vector<double> values(50 + i, t + i / 1000.0);
        if (i % 2 == 0) {
          ASSERT_TRUE(backend->AppendWAL(Upsert(std::to_string(t) + "-" + std::to_string(i), values)).ok());
        } else {
          ASSERT_TRUE(backend
                          ->AppendWALBatch({Upsert(std::to_string(t) + "-" + std::to_string(i), values),
                                            Upsert(std::to_string(t) + "-" + std::to_string(i) + "b", values)})
                          .ok());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(backend->Sync().ok());
  std::map<std::string, size_t> seen;
  for (const WALOp& op : Replay(*backend)) seen[op.id] = op.values.size();
  EXPECT_EQ(seen.size(), 4u * 150);
  EXPECT_EQ(seen["3-99b"], 149u);
}

TEST_F(PersistenceTest, NonFiniteValuesWriteNothing) {
  auto backend = Open();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(backend->SaveSnapshot(SnapshotOf({{"a", {1}, {}}})).ok());
  const std::string before = Read(snapshot_);
  EXPECT_TRUE(backend->SaveSnapshot(SnapshotOf({{"a", {1}, {}}, {"b", {nan}, {}}})).Is(ErrJSONUnsupportedValue));
  EXPECT_EQ(Read(snapshot_), before);

  ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
  const std::string log = Read(wal_);
  EXPECT_TRUE(backend->AppendWALBatch({Upsert("b", {2}),
                                       Upsert("c", {std::numeric_limits<double>::infinity()})})
                  .Is(ErrJSONUnsupportedValue));
  EXPECT_TRUE(backend->AppendWAL(Upsert("d", {nan})).Is(ErrJSONUnsupportedValue));
  EXPECT_EQ(Read(wal_), log);
}

// A write that fails part-way (here: the file size limit) must leave no
// partial batch in the log.
TEST_F(PersistenceTest, FailedAppendCutsTheLogBack) {
  auto backend = Open();
  ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
  const std::string log = Read(wal_);

  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = log.size() + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::vector<WALOp> batch;
  for (int i = 0; i < 20; i++) batch.push_back(Upsert("v" + std::to_string(i), {1, 2, 3}));
  Error err = backend->AppendWALBatch(batch);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);

  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Read(wal_), log);
  ASSERT_TRUE(backend->AppendWAL(Upsert("b", {2})).ok());
  EXPECT_EQ(Replay(*backend).size(), 2u);
}

TEST_F(PersistenceTest, PendingOpsCountRecords) {
  // With sync_every 3, two records stay pending until Sync flushes them; a
  // third record is flushed with its append and clears the count.
  FaultFileSystem fs;
  auto backend = Open(3, &fs);
  auto flushes = [&] { return fs.Count(FileOp::kSync, wal_); };
  ASSERT_TRUE(backend->AppendWALBatch({Upsert("a", {1}), Upsert("b", {2})}).ok());
  EXPECT_EQ(flushes(), 0);
  ASSERT_TRUE(backend->Sync().ok());
  EXPECT_EQ(flushes(), 1);
  ASSERT_TRUE(backend->Sync().ok());  // nothing pending after the flush
  EXPECT_EQ(flushes(), 1);

  ASSERT_TRUE(backend->AppendWALBatch({Upsert("a", {1}), Upsert("b", {2}), Upsert("c", {3})}).ok());
  EXPECT_EQ(flushes(), 2);
  ASSERT_TRUE(backend->Sync().ok());
  EXPECT_EQ(flushes(), 2);

  // TruncateWAL clears the count too.
  ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
  ASSERT_TRUE(backend->TruncateWAL().ok());
  EXPECT_EQ(Read(wal_), "");
  ASSERT_TRUE(backend->Sync().ok());
  EXPECT_EQ(flushes(), 2);

  for (int every : {0, -5}) {
    FaultFileSystem counted;
    auto b = Open(every, &counted);
    EXPECT_EQ(b->sync_every(), 1);
    ASSERT_TRUE(b->AppendWAL(Upsert("a", {1})).ok());
    EXPECT_EQ(counted.Count(FileOp::kSync, wal_), 1);
    ASSERT_TRUE(b->Sync().ok());
    EXPECT_EQ(counted.Count(FileOp::kSync, wal_), 1);
  }
}

// The log is opened once for any number of appends and truncations, and
// again only after Close.
TEST_F(PersistenceTest, LogStaysOpenBetweenAppends) {
  FaultFileSystem fs;
  auto backend = Open(1, &fs);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(backend->AppendWAL(Upsert("v" + std::to_string(i), {1})).ok());
  ASSERT_TRUE(backend->TruncateWAL().ok());
  ASSERT_TRUE(backend->AppendWAL(Upsert("w", {2})).ok());
  EXPECT_EQ(fs.Count(FileOp::kOpen, wal_), 1);
  EXPECT_EQ(fs.Count(FileOp::kSync, wal_), 6);

  ASSERT_TRUE(backend->Close().ok());
  ASSERT_TRUE(backend->Close().ok());
  EXPECT_EQ(fs.Count(FileOp::kClose, wal_), 1);
  ASSERT_TRUE(backend->AppendWAL(Upsert("x", {3})).ok());
  EXPECT_EQ(fs.Count(FileOp::kOpen, wal_), 2);
  EXPECT_EQ(Replay(*backend).size(), 2u);
}

// Close flushes records still pending before it lets the log go.
TEST_F(PersistenceTest, CloseFlushesPendingRecords) {
  FaultFileSystem fs;
  auto backend = Open(10, &fs);
  ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, wal_), 0);
  ASSERT_TRUE(backend->Close().ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, wal_), 1);
  ASSERT_TRUE(backend->Sync().ok());  // nothing left to flush
  EXPECT_EQ(fs.Count(FileOp::kSync, wal_), 1);
}

// Creating the log or its directory flushes the parent directory once.
TEST_F(PersistenceTest, FirstCreationIsDirectorySynced) {
  FaultFileSystem fs;
  auto backend = Open(1, &fs);
  ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
  EXPECT_EQ(fs.Count(FileOp::kSyncDir, dir_.path()), 2);  // the new directory's parent, the new log's
  EXPECT_EQ(fs.Count(FileOp::kSyncDir, data_), 1);
  ASSERT_TRUE(backend->AppendWAL(Upsert("b", {2})).ok());
  ASSERT_TRUE(backend->Close().ok());
  ASSERT_TRUE(backend->AppendWAL(Upsert("c", {3})).ok());  // reopened: nothing created
  EXPECT_EQ(fs.Count(FileOp::kSyncDir), 2);

  // A failed flush of the new log's directory fails the append and is
  // tried again by the next one.
  ASSERT_EQ(::unlink(wal_.c_str()), 0);
  ASSERT_TRUE(backend->Close().ok());
  fs.Inject({.op = FileOp::kSyncDir, .path = data_});
  Error err = backend->AppendWAL(Upsert("d", {4}));
  EXPECT_EQ(err.message(), "sync " + data_ + ": input/output error");
  ASSERT_TRUE(backend->AppendWAL(Upsert("e", {5})).ok());
  EXPECT_EQ(fs.Count(FileOp::kSyncDir, data_), 3);
  std::vector<WALOp> ops = Replay(*backend);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].id, "e");
}

// A write that fails part-way, or a flush that fails, leaves the log as it
// was before the batch, and the next append works.
TEST_F(PersistenceTest, FailedWriteOrFlushCutsTheLogBack) {
  const struct {
    const char* name;
    Fault fault;
    std::string want;
  } cases[] = {
      {"short write", {.op = FileOp::kWrite, .path = "wal.log", .errnum = ENOSPC, .written = 30},
       "write " + wal_ + ": no space left on device"},
      {"failed write", {.op = FileOp::kWrite, .path = "wal.log"}, "write " + wal_ + ": input/output error"},
      {"failed flush", {.op = FileOp::kSync, .path = "wal.log"}, "sync " + wal_ + ": input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    auto backend = Open(1, &fs);
    ASSERT_TRUE(backend->TruncateWAL().ok());
    ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
    const std::string before = Read(wal_);
    fs.Inject(c.fault);
    Error err = backend->AppendWALBatch({Upsert("b", {2}), Upsert("c", {3})});
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.code(), ErrorCode::kIOError);
    EXPECT_EQ(Read(wal_), before);

    ASSERT_TRUE(backend->AppendWAL(Upsert("d", {4})).ok());
    std::vector<WALOp> ops = Replay(*backend);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1].id, "d");
  }
}

// A snapshot that cannot be written, flushed or renamed into place leaves
// the previous one whole and no temporary behind.
TEST_F(PersistenceTest, FailedSnapshotWriteKeepsThePreviousSnapshot) {
  const std::string tmp = snapshot_ + ".tmp";
  const struct {
    const char* name;
    Fault fault;
    std::string want;
  } cases[] = {
      {"short write", {.op = FileOp::kWrite, .path = tmp, .errnum = ENOSPC, .written = 5},
       "write " + tmp + ": no space left on device"},
      {"failed flush", {.op = FileOp::kSync, .path = tmp}, "sync " + tmp + ": input/output error"},
      {"failed rename", {.op = FileOp::kRename, .path = tmp}, "rename " + tmp + " " + snapshot_ + ": input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    auto backend = Open(1, &fs);
    ASSERT_TRUE(backend->SaveSnapshot(SnapshotOf({{"old", {1, 2}, {}}})).ok());
    const std::string before = Read(snapshot_);
    fs.Inject(c.fault);
    Error err = backend->SaveSnapshot(SnapshotOf({{"new", {3}, {}}, {"newer", {4}, {}}}));
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(Read(snapshot_), before);
    EXPECT_FALSE(Exists(tmp));
    Result<SnapshotVectors> loaded = backend->LoadSnapshot();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->count("old"), 1u);
  }

  // A failed flush of the directory after the rename is reported too.
  FaultFileSystem fs;
  auto backend = Open(1, &fs);
  fs.Inject({.op = FileOp::kSyncDir, .path = data_});
  EXPECT_EQ(backend->SaveSnapshot(SnapshotOf({{"a", {1}, {}}})).message(), "sync " + data_ + ": input/output error");
  ASSERT_TRUE(backend->SaveSnapshot(SnapshotOf({{"a", {1}, {}}})).ok());
}

// The snapshot is read piece by piece; a read that fails at any piece is
// reported as the failure it is, not as a damaged snapshot, also when a
// large snapshot is read on a thread of its own.
TEST_F(PersistenceTest, SnapshotReadFailureIsNotDamage) {
  std::vector<index::Vector> large;
  for (int i = 0; i < 8000; i++) large.push_back({"v" + std::to_string(i), std::vector<double>(16, i + 0.1), {}});
  struct Case {
    std::vector<index::Vector> vectors;
    int skip;
  };
  const std::vector<Case> cases = {{{{"a", {1}, {}}}, 0}, {{{"a", {1}, {}}}, 1}, {large, 0}, {large, 2}, {large, 3}};
  ScopedUsableProcessors processors(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.vectors.size() << " skip " << c.skip);
    FaultFileSystem fs;
    auto backend = Open(1, &fs);
    ASSERT_TRUE(backend->SaveSnapshot(SnapshotOf(c.vectors)).ok());
    fs.Inject({.op = FileOp::kRead, .path = "snapshot.json", .skip = c.skip});
    Result<SnapshotVectors> loaded = backend->LoadSnapshot();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "read " + snapshot_ + ": input/output error");
    EXPECT_FALSE(loaded.error().Is(ErrInvalidJSON));
    loaded = backend->LoadSnapshot();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->size(), c.vectors.size());
  }
}

TEST_F(PersistenceTest, CreatedFilesTakeMaskedModes) {
  StorageSecurityOptions security;
  security.dir_mode = 02750;
  security.file_mode = 04640;
  auto backend = Open(1, nullptr, security);
  EXPECT_EQ(backend->security().dir_mode, 0750u);
  EXPECT_EQ(backend->security().file_mode, 0640u);
  ASSERT_TRUE(backend->SaveSnapshot(SnapshotOf({{"a", {1}, {}}})).ok());
  ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
  EXPECT_EQ(Mode(data_), 0750u);
  EXPECT_EQ(Mode(snapshot_), 0640u);
  EXPECT_EQ(Mode(wal_), 0640u);
}

TEST_F(PersistenceTest, SnapshotTemporaryNameDoesNotFollowLinks) {
  auto backend = Open();
  ASSERT_TRUE(CreateDirectories(data_, 0755).ok());
  const std::string victim = dir_.File("victim");
  Write(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (snapshot_ + ".tmp").c_str()), 0);
  ASSERT_TRUE(backend->SaveSnapshot(SnapshotOf({{"a", {1}, {}}})).ok());
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_EQ(Read(snapshot_), R"({"a":[1]})");
}

TEST(StorageSecurityTest, Normalize) {
  StorageSecurityOptions zero = NormalizeStorageSecurityOptions({});
  EXPECT_EQ(zero.dir_mode, 0755u);
  EXPECT_EQ(zero.file_mode, 0644u);
  StorageSecurityOptions set = NormalizeStorageSecurityOptions({true, 0700, 0600});
  EXPECT_TRUE(set.strict_file_permissions);
  EXPECT_EQ(set.dir_mode, 0700u);
  EXPECT_EQ(set.file_mode, 0600u);
  StorageSecurityOptions high = NormalizeStorageSecurityOptions({false, 04000, 01600});
  EXPECT_EQ(high.dir_mode, 0755u);  // nothing left after masking: the default
  EXPECT_EQ(high.file_mode, 0600u);
}

TEST(StorageSecurityTest, ParseFileMode) {
  const struct {
    const char* raw;
    uint32_t want;
  } cases[] = {
      {"", 0644},           {"   ", 0644},        {"755", 0755},          {" 0755\t", 0755},
      {"0o755", 0644},      {"0x1ed", 0644},      {"758", 0644},          {"9", 0644},
      {"+755", 0644},       {"-1", 0644},         {"7_55", 0644},         {"77777777777", 0644},
      {"37777777777", 0xFFFFFFFFu},               {"0000000000000600", 0600},
      {"\xC2\xA0" "700\xE3\x80\x80", 0700},       {"7 55", 0644},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFileMode(c.raw, 0644), c.want) << c.raw;
}

// Tightening stays inside what the server owns: a tree's entries are made
// private (bits taken, never added), an entry owned alone is changed
// without its neighbours, a missing one is passed over, and no symbolic
// link is changed or followed out, but a tree whose own path is a link (a
// data disk mounted elsewhere) has its entries tightened. A mode that
// cannot be changed stops the walk, naming the path.
TEST(StorageSecurityTest, TightenStorageModesStaysInsideItsPaths) {
  TempDir dir;
  namespace fs = std::filesystem;
  auto make = [&](const std::string& name, fs::perms mode, bool is_dir) {
    const std::string path = dir.File(name);
    if (is_dir) {
      fs::create_directories(path);
    } else {
      std::ofstream(path) << "x";
    }
    fs::permissions(path, mode);
  };
  auto mode_of = [&](const std::string& name) {
    return static_cast<unsigned>(fs::symlink_status(dir.File(name)).permissions()) & 0777u;
  };
  constexpr fs::perms k755 = static_cast<fs::perms>(0755), k644 = static_cast<fs::perms>(0644);
  make("outside", k755, true);
  make("outside/secret", k644, false);
  make("data", k755, true);
  make("data/wal.log", k644, false);
  make("data/other", k644, false);
  make("vectors", k755, true);
  make("vectors/vectors.dat", k644, false);
  make("vectors/id-index", k755, true);
  make("vectors/id-index/keys", static_cast<fs::perms>(0666), false);
  make("vectors/run", static_cast<fs::perms>(0750), false);
  make("vectors/read-only", static_cast<fs::perms>(0400), false);
  fs::create_directory_symlink(dir.File("outside"), dir.File("vectors/outside-dir"));
  fs::create_symlink(dir.File("outside/secret"), dir.File("vectors/outside-file"));
  make("disk", k755, true);
  make("disk/segment.dat", k644, false);
  fs::create_directory_symlink(dir.File("disk"), dir.File("mounted"));

  const std::vector<OwnedPath> owned = {{dir.File("vectors"), true},      {dir.File("data"), false},
                                        {dir.File("data/wal.log"), false}, {dir.File("data/gone"), false},
                                        {dir.File("mounted"), true}};
  const StorageSecurityOptions strict{.strict_file_permissions = true};
  Result<int64_t> changed = TightenStorageModes(*FileSystem::Default(), owned, strict);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  const std::pair<std::string, unsigned> want[] = {
      {"vectors", 0700},           {"vectors/vectors.dat", 0600}, {"vectors/id-index", 0700},
      {"vectors/id-index/keys", 0600}, {"vectors/run", 0600},     {"vectors/read-only", 0400},
      {"data", 0700},              {"data/wal.log", 0600},        {"disk/segment.dat", 0600},
      // Not the server's, or reached only through a link.
      {"data/other", 0644},        {"outside", 0755},             {"outside/secret", 0644},
      {"disk", 0755},
  };
  for (const auto& [name, mode] : want) EXPECT_EQ(mode_of(name), mode) << name;
  EXPECT_EQ(*changed, 8);
  EXPECT_EQ(*TightenStorageModes(*FileSystem::Default(), owned, strict), 0);

  fs::permissions(dir.File("vectors/id-index/keys"), k644);
  FaultFileSystem faults;
  faults.Inject({.op = FileOp::kChmod, .path = "keys", .errnum = EPERM});
  Result<int64_t> refused = TightenStorageModes(faults, owned, strict);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "chmod " + dir.File("vectors/id-index/keys") + ": operation not permitted");
}

// The outside replicator, faked.
class FakeReplicator : public WALReplicator {
 public:
  Error ReplicateWAL(std::string_view bytes) override {
    calls.emplace_back(bytes);
    return fail;
  }
  std::vector<std::string> calls;
  Error fail;
};

// A backend with only the required operations, failing appends on demand.
class PlainBackend : public PersistenceBackendBase {
 public:
  Error SaveSnapshot(const SnapshotSource&) override { return Error(); }
  Result<SnapshotVectors> LoadSnapshot() override { return SnapshotVectors(); }
  Error AppendWAL(const WALOp& op) override {
    if (op.id == "fail") return fail;
    ids.push_back(op.id);
    return Error();
  }
  Error ReplayWAL(const WALApplyFunc&) override { return Error(); }
  Error TruncateWAL() override { return Error(); }
  std::vector<std::string> ids;
  Error fail = Error::New(ErrorCode::kIOError, "local append failed");
};

TEST_F(PersistenceTest, Capabilities) {
  const PersistenceCapabilities both = {PersistenceCapability::kEncodedAppend};
  std::shared_ptr<PersistenceBackend> local = Open();
  EXPECT_EQ(local->Capabilities(), both.With(PersistenceCapability::kCutBack));
  // The replicated backend offers what the local one does, but for taking
  // an append back: the replicator has it already.
  ReplicatedPersistence replicated(local, std::make_shared<FakeReplicator>());
  EXPECT_EQ(replicated.Capabilities(), both);
  WALBatchText text;
  const std::vector<index::Vector> vectors = {{"a", {1}, {}}};
  ASSERT_TRUE(EncodeWALUpserts(vectors, &text).ok());
  EXPECT_EQ(replicated.AppendWALTextMarked(text).error().code(), ErrorCode::kUnimplemented);
  EXPECT_EQ(replicated.CutWAL(WALMark{}).code(), ErrorCode::kUnimplemented);
  ReplicatedPersistence over_plain(std::make_shared<PlainBackend>(), std::make_shared<FakeReplicator>());
  EXPECT_EQ(over_plain.Capabilities(), PersistenceCapabilities{});
}

// Sync and Close reach the local log through the replicated backend.
TEST_F(PersistenceTest, ReplicatedBackendSyncsAndClosesTheLocalLog) {
  FaultFileSystem fs;
  std::shared_ptr<PersistenceBackend> local = Open(100, &fs);
  ReplicatedPersistence replicated(local, std::make_shared<FakeReplicator>());
  ASSERT_TRUE(replicated.AppendWAL(Upsert("a", {1})).ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, wal_), 0);
  ASSERT_TRUE(replicated.Sync().ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, wal_), 1);
  ASSERT_TRUE(replicated.AppendWAL(Upsert("b", {2})).ok());
  ASSERT_TRUE(replicated.Close().ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, wal_), 2);
  EXPECT_EQ(fs.Count(FileOp::kClose, wal_), 1);
}

TEST_F(PersistenceTest, ReplicatorSeesTheLocalBytesFirst) {
  std::shared_ptr<SnapshotWALBackend> local = Open();
  auto replicator = std::make_shared<FakeReplicator>();
  ReplicatedPersistence replicated(local, replicator);

  EXPECT_TRUE(replicated.AppendWALBatch({}).ok());
  EXPECT_TRUE(replicator->calls.empty());
  EXPECT_FALSE(Exists(wal_));

  ASSERT_TRUE(replicated.AppendWAL(Upsert("a", {1})).ok());
  ASSERT_TRUE(replicated.AppendWALBatch({Upsert("b", {0.5}), Upsert("c", {1e-7})}).ok());
  ASSERT_EQ(replicator->calls.size(), 2u);
  EXPECT_EQ(replicator->calls[0] + replicator->calls[1], Read(wal_));
  EXPECT_EQ(replicator->calls[1],
            "{\"op\":\"batch\",\"count\":2}\n"
            "{\"op\":\"upsert\",\"id\":\"b\",\"values\":[0.5]}\n"
            "{\"op\":\"upsert\",\"id\":\"c\",\"values\":[1e-7]}\n");

  // A failing replicator: its error, nothing local.
  const std::string before = Read(wal_);
  replicator->fail = Error::New(ErrorCode::kUnavailable, "peers unreachable");
  EXPECT_TRUE(replicated.AppendWAL(Upsert("d", {4})).Is(replicator->fail));
  EXPECT_EQ(Read(wal_), before);

  // A record that cannot be encoded reaches neither.
  replicator->fail = Error();
  const size_t calls = replicator->calls.size();
  EXPECT_TRUE(replicated.AppendWAL(Upsert("e", {std::nan("")})).Is(ErrJSONUnsupportedValue));
  EXPECT_EQ(replicator->calls.size(), calls);
  EXPECT_EQ(Read(wal_), before);

  // Snapshot, replay and truncation pass through without the replicator.
  ASSERT_TRUE(replicated.SaveSnapshot(SnapshotOf({{"a", {1}, {}}})).ok());
  EXPECT_EQ(replicated.LoadSnapshot()->size(), 1u);
  EXPECT_EQ(Replay(replicated).size(), 3u);
  ASSERT_TRUE(replicated.TruncateWAL().ok());
  EXPECT_EQ(Read(wal_), "");
  EXPECT_EQ(replicator->calls.size(), calls);
}

TEST_F(PersistenceTest, ReplicatorSeesEncodedBatches) {
  std::shared_ptr<SnapshotWALBackend> local = Open();
  auto replicator = std::make_shared<FakeReplicator>();
  ReplicatedPersistence replicated(local, replicator);
  WALBatchText text;
  const std::vector<index::Vector> batch = {{"a", {1}, {}}, {"b", {0.5}, {}}};
  ASSERT_TRUE(EncodeWALUpserts(batch, &text).ok());
  ASSERT_TRUE(replicated.AppendWALText(text).ok());
  ASSERT_EQ(replicator->calls.size(), 1u);
  EXPECT_EQ(replicator->calls[0], text.text);
  EXPECT_EQ(Read(wal_), text.text);

  replicator->fail = Error::New(ErrorCode::kUnavailable, "peers unreachable");
  EXPECT_TRUE(replicated.AppendWALText(text).Is(replicator->fail));
  EXPECT_EQ(Read(wal_), text.text);
}

// A bulk batch encoded in runs is one append: one flush, and a write that
// fails on a later run cuts the earlier runs back too.
TEST_F(PersistenceTest, BulkBatchRunsAreOneAppend) {
  std::vector<index::Vector> bulk;
  for (int i = 0; i < 2400; i++) bulk.push_back({"r" + std::to_string(i), std::vector<double>(450, i * 0.25), {}});
  ScopedUsableProcessors four(4);
  WALBatchText text;
  ASSERT_TRUE(EncodeWALUpserts(bulk, &text).ok());
  ASSERT_EQ(text.more.size(), 3u);

  FaultFileSystem fs;
  auto backend = Open(1, &fs);
  ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
  const std::string before = Read(wal_);
  const int syncs = fs.Count(FileOp::kSync);
  fs.Inject({.op = FileOp::kWrite, .path = "wal.log", .skip = 2});
  EXPECT_EQ(backend->AppendWALText(text).message(), "write " + wal_ + ": input/output error");
  EXPECT_EQ(Read(wal_), before);

  ASSERT_TRUE(backend->AppendWALText(text).ok());
  EXPECT_EQ(fs.Count(FileOp::kSync), syncs + 1);
  EXPECT_TRUE(Read(wal_) == before + text.Joined());
  std::vector<WALOp> ops = Replay(*backend);
  ASSERT_EQ(ops.size(), bulk.size() + 1);
  EXPECT_EQ(ops.back().id, bulk.back().id);

  // The replicator takes the batch as one text.
  auto replicator = std::make_shared<FakeReplicator>();
  ReplicatedPersistence replicated(std::shared_ptr<SnapshotWALBackend>(Open()), replicator);
  ASSERT_TRUE(replicated.AppendWALText(text).ok());
  ASSERT_EQ(replicator->calls.size(), 1u);
  EXPECT_TRUE(replicator->calls[0] == text.Joined());
}

TEST_F(PersistenceTest, ReplicatedOverPlainBackendAppendsOneByOne) {
  auto local = std::make_shared<PlainBackend>();
  auto replicator = std::make_shared<FakeReplicator>();
  ReplicatedPersistence replicated(local, replicator);
  Error err = replicated.AppendWALBatch({Upsert("a", {1}), Upsert("fail", {2}), Upsert("c", {3})});
  EXPECT_TRUE(err.Is(local->fail));
  EXPECT_EQ(local->ids, std::vector<std::string>{"a"});
  ASSERT_EQ(replicator->calls.size(), 1u);  // replicated before the local failure
  EXPECT_NE(replicator->calls[0].find("\"id\":\"c\""), std::string::npos);
}

}  // namespace
}  // namespace brindlow::core

namespace brindlow::core {
namespace {

// ---- group commit ----

class WALGroupTest : public PersistenceTest {
 protected:
  static std::vector<std::string> IDs(const std::vector<WALOp>& ops) {
    std::vector<std::string> ids;
    for (const WALOp& op : ops) ids.push_back(op.id);
    return ids;
  }
};

// A group's appends share one flush at its end; a record appended alone
// flushes by itself as before.
TEST_F(WALGroupTest, AppendsOfAGroupShareOneFlush) {
  FaultFileSystem fs;
  auto backend = Open(1, &fs);
  ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
  const int flushes = fs.Count(FileOp::kSync, "wal.log");
  backend->BeginWALGroup();
  ASSERT_TRUE(backend->AppendWAL(Upsert("b", {2})).ok());
  ASSERT_TRUE(backend->AppendWALBatch({Upsert("c", {3}), Upsert("d", {4})}).ok());
  WALBatchText text;
  const std::vector<index::Vector> vectors = {{"e", {5}, {}}};
  ASSERT_TRUE(EncodeWALUpserts(vectors, &text).ok());
  ASSERT_TRUE(backend->AppendWALText(text).ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, "wal.log"), flushes) << "a record of the group flushed before its end";
  ASSERT_TRUE(backend->EndWALGroup().ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, "wal.log"), flushes + 1);
  ASSERT_TRUE(backend->AppendWAL(Upsert("f", {6})).ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, "wal.log"), flushes + 2);
  EXPECT_EQ(IDs(Replay(*backend)), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

  // A group with nothing appended flushes nothing; with a sync cadence of
  // several records, the group flushes once that many are pending.
  backend->BeginWALGroup();
  ASSERT_TRUE(backend->EndWALGroup().ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, "wal.log"), flushes + 2);
  auto every3 = Open(3, &fs);
  const int at = fs.Count(FileOp::kSync, "wal.log");
  every3->BeginWALGroup();
  ASSERT_TRUE(every3->AppendWAL(Upsert("g", {7})).ok());
  ASSERT_TRUE(every3->AppendWAL(Upsert("h", {8})).ok());
  ASSERT_TRUE(every3->EndWALGroup().ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, "wal.log"), at);
  every3->BeginWALGroup();
  ASSERT_TRUE(every3->AppendWAL(Upsert("i", {9})).ok());
  ASSERT_TRUE(every3->EndWALGroup().ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, "wal.log"), at + 1);
}

// The flush that fails loses the whole group: the log is cut back to where
// the group began (records from before it stay), and the next append and a
// replay find no trace of it. A failing append inside the group goes alone.
TEST_F(WALGroupTest, AFailedFlushCutsTheWholeGroup) {
  const struct {
    const char* name;
    std::vector<Fault> faults;  // injected once the group has begun
    std::vector<std::string> kept;  // of the group's b, c and d
    bool end_fails;
  } cases[] = {
      {"flush fails", {{.op = FileOp::kSync, .path = "wal.log"}}, {}, true},
      {"the middle append fails", {{.op = FileOp::kWrite, .path = "wal.log", .skip = 1, .written = 7}}, {"b", "d"}, false},
      {"the last append fails, then the flush",
       {{.op = FileOp::kWrite, .path = "wal.log", .skip = 2}, {.op = FileOp::kSync, .path = "wal.log"}},
       {},
       true},
      {"the flush fails and so does the cut",
       {{.op = FileOp::kSync, .path = "wal.log"}, {.op = FileOp::kTruncate, .path = "wal.log"}},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    auto backend = Open(1, &fs);
    ASSERT_TRUE(backend->TruncateWAL().ok());
    ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
    const std::string before = Read(wal_);
    backend->BeginWALGroup();
    for (const Fault& f : c.faults) fs.Inject(f);
    for (const char* id : {"b", "c", "d"}) (void)backend->AppendWAL(Upsert(id, {2}));
    Error end = backend->EndWALGroup();
    EXPECT_EQ(!end.ok(), c.end_fails) << end.message();
    if (!end.ok()) {
      EXPECT_NE(end.message().find("sync " + wal_ + ": input/output error"), std::string::npos) << end.message();
    }
    if (c.end_fails && std::string(c.name).find("cut") == std::string::npos) {
      EXPECT_EQ(Read(wal_), before);
    }
    fs.ClearFaults();

    // A cut that failed is made when the log is next opened, before any
    // record follows the lost ones.
    ASSERT_TRUE(backend->AppendWAL(Upsert("e", {4})).ok());
    std::vector<std::string> want = {"a"};
    want.insert(want.end(), c.kept.begin(), c.kept.end());
    want.push_back("e");
    EXPECT_EQ(IDs(Replay(*backend)), want);
  }
}

// A marked append flushes at once when the cadence asks for it, inside a
// group too, and CutWAL takes it back whole: the cut of a flushed append is
// flushed itself, a replay and the next append find no trace of it, and a
// cut that fails is made at the next open of the log.
TEST_F(WALGroupTest, AMarkedAppendFlushesWhenDueAndIsCutBackWhole) {
  const struct {
    const char* name;
    int sync_every;
    bool in_group;
    bool flushed;      // the marked append ("b", "c") flushed by itself
    bool cut_fails;
  } cases[] = {
      {"alone, a flush per record", 1, false, true, false},
      {"in a group, a flush per record", 1, true, true, false},
      {"in a group, the cadence reached with the record before", 3, true, true, false},
      {"alone, the cadence not reached", 4, false, false, false},
      {"in a group, the cut fails", 1, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    auto backend = Open(c.sync_every, &fs);
    ASSERT_TRUE(backend->TruncateWAL().ok());
    if (c.in_group) backend->BeginWALGroup();
    ASSERT_TRUE(backend->AppendWAL(Upsert("a", {1})).ok());
    const std::string before = Read(wal_);
    const int flushes = fs.Count(FileOp::kSync, "wal.log");
    WALBatchText text;
    const std::vector<index::Vector> vectors = {{"b", {2}, {}}, {"c", {3}, {}}};
    ASSERT_TRUE(EncodeWALUpserts(vectors, &text).ok());
    Result<WALMark> mark = backend->AppendWALTextMarked(text);
    ASSERT_TRUE(mark.ok()) << mark.error().message();
    EXPECT_EQ(mark->size, before.size());
    EXPECT_EQ(fs.Count(FileOp::kSync, "wal.log"), flushes + (c.flushed ? 1 : 0));
    EXPECT_EQ(Read(wal_), before + text.Joined());

    if (c.cut_fails) fs.Inject({.op = FileOp::kTruncate, .path = "wal.log"});
    const int before_cut = fs.Count(FileOp::kSync, "wal.log");
    Error cut = backend->CutWAL(*mark);
    EXPECT_EQ(cut.ok(), !c.cut_fails) << cut.message();
    if (!c.cut_fails) {
      EXPECT_EQ(Read(wal_), before);
      EXPECT_EQ(fs.Count(FileOp::kSync, "wal.log"), before_cut + 1) << "the cut was not flushed";
    }
    fs.ClearFaults();
    if (c.in_group) {
      ASSERT_TRUE(backend->EndWALGroup().ok());
    }

    ASSERT_TRUE(backend->AppendWAL(Upsert("d", {4})).ok());
    EXPECT_EQ(IDs(Replay(*backend)), (std::vector<std::string>{"a", "d"}));
    // Every record kept is flushed at the latest by Close.
    ASSERT_TRUE(backend->Close().ok());
    EXPECT_EQ(IDs(Replay(*Open(c.sync_every, &fs))), (std::vector<std::string>{"a", "d"}));
  }
}

// ---- parallel replay ----

// Replays with one decoding thread and with several give the same records
// in the same order, and the same error at the same point, whatever the
// log holds; the logs are long enough to span several windows.
TEST_F(PersistenceTest, ParallelReplayMatchesSerialReplay) {
  ASSERT_TRUE(CreateDirectories(data_, 0755).ok());
  std::string many;
  for (int i = 0; i < 20000; i++) {
    if (i % 997 == 0) {
      many += "{\"op\":\"batch\",\"count\":3}\n";
      for (int j = 0; j < 3; j++) many += "{\"op\":\"upsert\",\"id\":\"b" + std::to_string(i) + "-" + std::to_string(j) + "\",\"values\":[1,2]}\n";
    } else if (i % 101 == 0) {
      many += "\n  \r\n";
    } else if (i % 53 == 0) {
      many += "{\"op\":\"delete\",\"id\":\"v" + std::to_string(i - 1) + "\"}\n";
    } else if (i % 71 == 0) {
      many += "{\"op\":\"metadata\",\"id\":\"v" + std::to_string(i) + "\",\"metadata\":{\"k\":\"" + std::to_string(i) + "\"}}\n";
    } else {
      many += "{\"op\":\"upsert\",\"id\":\"v" + std::to_string(i) + "\",\"values\":[" + std::to_string(i) + ".5,-1e-3]}\n";
    }
  }
  // A batch that straddles the first window's end (16384 lines).
  std::string straddle;
  for (int i = 0; i < 16382; i++) straddle += "{\"op\":\"delete\",\"id\":\"s" + std::to_string(i) + "\"}\n";
  straddle += "{\"op\":\"batch\",\"count\":4}\n";
  for (int j = 0; j < 4; j++) straddle += "{\"op\":\"upsert\",\"id\":\"x" + std::to_string(j) + "\",\"values\":[1]}\n";
  const size_t split = many.find("\"values\"", many.size() / 3);
  const std::string long_line = "{\"op\":\"upsert\",\"id\":\"long\",\"values\":[" + [] {
    std::string v;
    for (int i = 0; i < 150000; i++) v += (i ? ",0." : "0.") + std::to_string(i);  // about 1.3 MB
    return v;
  }() + "]}\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"many records", many},
      {"a torn final line", many + "{\"op\":\"upsert\",\"id\":\"torn\",\"val"},
      {"a whole final line without its line feed", many + "{\"op\":\"delete\",\"id\":\"v1\"}"},
      {"a torn final batch", many + "{\"op\":\"batch\",\"count\":3}\n{\"op\":\"delete\",\"id\":\"v2\"}\n"},
      {"damage in the middle", many.substr(0, many.size() / 2) + "{\"op\":\"upsert\",\"id\":\"bad\",\"val\n" +
                                   many.substr(many.size() / 2)},
      {"damage that splits a line in two", many.substr(0, split) + "\n" + many.substr(split)},
      {"a header inside a batch", "{\"op\":\"batch\",\"count\":2}\n{\"op\":\"delete\",\"id\":\"a\"}\n" + many},
      {"a batch across windows", straddle + many},
      {"a line longer than a window read", many + long_line + many},
      {"blank lines only", "\n\n  \n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(wal_, c.text);
    std::vector<std::vector<WALOp>> results;
    std::vector<std::string> errors;
    for (int threads : {1, 4}) {
      SnapshotWALBackend backend(SnapshotWALOptions{.snapshot_path = snapshot_, .wal_path = wal_, .codec_threads = threads});
      Error err;
      results.push_back(Replay(backend, &err));
      errors.push_back(err.message());
    }
    for (size_t i = 1; i < results.size(); i++) {
      EXPECT_EQ(errors[i], errors[0]);
      ASSERT_EQ(results[i].size(), results[0].size());
      for (size_t j = 0; j < results[0].size(); j++) {
        const WALOp& a = results[0][j];
        const WALOp& b = results[i][j];
        ASSERT_TRUE(a.op == b.op && a.id == b.id && a.values == b.values && a.metadata == b.metadata)
            << "record " << j << ": " << a.op << " " << a.id << " against " << b.op << " " << b.id;
      }
    }
    if (std::string(c.name).starts_with("damage") || std::string(c.name).starts_with("a header")) {
      EXPECT_FALSE(errors[0].empty()) << "the damaged log replayed";
    } else {
      EXPECT_EQ(errors[0], "");
    }
  }
}

// An apply that stops the replay stops the parallel one at the same record,
// with the records before it applied and none after.
TEST_F(PersistenceTest, ParallelReplayStopsWhereTheApplyStops) {
  ASSERT_TRUE(CreateDirectories(data_, 0755).ok());
  std::string text;
  for (int i = 0; i < 20000; i++) text += "{\"op\":\"upsert\",\"id\":\"v" + std::to_string(i) + "\",\"values\":[1]}\n";
  Write(wal_, text);
  const Error stop = Error::New(ErrorCode::kCanceled, "stop");
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    SnapshotWALBackend backend(SnapshotWALOptions{.snapshot_path = snapshot_, .wal_path = wal_, .codec_threads = threads});
    std::vector<std::string> seen;
    Error err = backend.ReplayWAL([&](WALOp& op) -> Result<WALReplayAction> {
      if (op.id == "v17000") return stop;
      seen.push_back(op.id);
      return WALReplayAction::kApplied;
    });
    EXPECT_TRUE(err.Is(stop));
    ASSERT_EQ(seen.size(), 17000u);
    EXPECT_EQ(seen.back(), "v16999");
  }
}

}  // namespace
}  // namespace brindlow::core
