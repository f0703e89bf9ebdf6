// The walks and ID pages of the segment store: their orders over compact and
// segment files, early stops, offsets, pages, and what a walk does when a
// file it needs is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "common/temp_dir.h"
#include "core/storage/segment_vector_store.h"
#include "fmt/format.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using brindlow::testing::TempDir;
using brindlow::testing::WriteBytes;

index::Vector Vec(std::string id, std::vector<double> values) {
  return index::Vector{std::move(id), std::move(values), {}};
}

std::shared_ptr<SegmentVectorStore> MustOpen(const std::string& dir, uint64_t capacity, FileSystem* fs = nullptr) {
  Result<std::shared_ptr<SegmentVectorStore>> s =
      NewSegmentVectorStore(dir, {.location_capacity = capacity, .file_system = fs});
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

// One visit of a walk.
struct Visit {
  std::string id;
  std::vector<float> values;
  friend bool operator==(const Visit&, const Visit&) = default;
};

std::vector<std::string> IDs(const std::vector<Visit>& visits) {
  std::vector<std::string> ids;
  for (const Visit& v : visits) ids.push_back(v.id);
  return ids;
}

// A visitor that records every visit.
struct Recorder {
  std::vector<Visit> visits;
  auto Fn() {
    return [this](std::string_view id, std::span<const float> values) {
      visits.push_back(Visit{std::string(id), std::vector<float>(values.begin(), values.end())});
      return true;
    };
  }
};

// The in-place walk through a visitor of aligned lists: each packed list is
// copied out first, so that its visits compare with the other walks'.
Error PackedWalk(const SegmentVectorStore& s, Vector32Visitor fn) {
  std::vector<float> copy;
  return s.RangePackedVectors32([&](std::string_view id, vector::PackedFloats values) {
    copy.resize(values.size);
    for (size_t i = 0; i < values.size; i++) copy[i] = values[i];
    return fn(id, copy);
  });
}

std::string Records(const std::vector<std::pair<std::string, std::vector<float>>>& records) {
  std::string out;
  for (const auto& [id, values] : records) {
    EXPECT_TRUE(AppendFileVectorRecord32(out, kRecordUpsert32, id, values).ok());
  }
  return out;
}

const std::string kCompact = "compact-00000000000000000005.dat";
const std::string kSeg6 = "segment-00000000000000000006.dat";
const std::string kSeg7 = "segment-00000000000000000007.dat";

// A store as a compaction and two later commits leave it, written by hand
// so that records within each file are out of ID order:
//   compact: c, a      segment 6: z, b      segment 7: y, b (b replaced)
void WriteLayout(const TempDir& dir) {
  WriteBytes(dir.File(kCompact), Records({{"c", {3}}, {"a", {1}}}));
  WriteBytes(dir.File(kSeg6), Records({{"z", {26}}, {"b", {2}}}));
  WriteBytes(dir.File(kSeg7), Records({{"y", {25}}, {"b", {20}}}));
  SegmentStoreManifest m;
  m.next_generation = 8;
  m.segments = {kCompact, kSeg6, kSeg7};
  WriteBytes(dir.File("manifest.json"), *EncodeSegmentStoreManifest(m));
}

class SegmentReads : public ::testing::TestWithParam<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(Modes, SegmentReads, ::testing::Values(0, 64),
                         [](const auto& info) { return info.param == 0 ? "Memory" : "Table"; });

TEST_P(SegmentReads, EachWalkKeepsItsOrder) {
  TempDir dir;
  WriteLayout(dir);
  auto s = MustOpen(dir.path(), GetParam());
  ASSERT_NE(s, nullptr);
  const std::vector<std::string> listed = {"y", "b", "missing", "a", "y"};
  struct Case {
    std::string name;
    std::function<Error(Vector32Visitor)> walk;
    std::vector<Visit> want;
  };
  const Case cases[] = {
      // The compact file first, then each segment, by ID within a file.
      {"all", [&](Vector32Visitor fn) { return s->RangeVectors32(fn); },
       {{"a", {1}}, {"c", {3}}, {"z", {26}}, {"b", {20}}, {"y", {25}}}},
      {"in place", [&](Vector32Visitor fn) { return PackedWalk(*s, fn); },
       {{"a", {1}}, {"c", {3}}, {"z", {26}}, {"b", {20}}, {"y", {25}}}},
      {"by ID", [&](Vector32Visitor fn) { return s->RangeVectorsByID32(fn); },
       {{"a", {1}}, {"b", {20}}, {"c", {3}}, {"y", {25}}, {"z", {26}}}},
      // By file, then by offset: y lies before b in segment 7.
      {"selected set", [&](Vector32Visitor fn) { return s->RangeSelectedVectors32({"b", "z", "c", "gone"}, fn); },
       {{"c", {3}}, {"z", {26}}, {"b", {20}}}},
      {"selected list", [&](Vector32Visitor fn) { return s->RangeSelectedVectorIDs32(listed, fn); },
       {{"a", {1}}, {"y", {25}}, {"y", {25}}, {"b", {20}}}},
      {"empty set", [&](Vector32Visitor fn) { return s->RangeSelectedVectors32({}, fn); }, {}},
      {"empty list", [&](Vector32Visitor fn) { return s->RangeSelectedVectorIDs32({}, fn); }, {}},
      {"scan", [&](Vector32Visitor fn) { return s->ScanVectors32(fn); },
       {{"a", {1}}, {"c", {3}}, {"z", {26}}, {"b", {20}}, {"y", {25}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    ASSERT_TRUE(c.walk(r.Fn()).ok());
    EXPECT_EQ(r.visits, c.want);
  }
}

TEST_P(SegmentReads, OffsetsAndEarlyStops) {
  TempDir dir;
  WriteLayout(dir);
  FaultFileSystem fs;
  auto s = MustOpen(dir.path(), GetParam(), &fs);
  ASSERT_NE(s, nullptr);
  struct Case {
    uint64_t offset;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{0, {"a", "c", "z", "b", "y"}}, Case{2, {"z", "b", "y"}}, Case{4, {"y"}}, Case{5, {}},
                        Case{1000, {}}}) {
    SCOPED_TRACE(c.offset);
    Recorder r;
    ASSERT_TRUE(s->RangeVectors32From(c.offset, r.Fn()).ok());
    EXPECT_EQ(IDs(r.visits), c.want);
  }

  // A visitor that stops at once is called once. The walk by ID costs one
  // open and one read; the file-order walks read the mappings the walks
  // above made, and open and read nothing.
  const std::vector<std::string> listed = {"b", "z"};
  struct Walk {
    std::string name;
    std::function<Error(Vector32Visitor)> walk;
    int opens_and_reads;
  };
  const Walk walks[] = {
      {"all", [&](Vector32Visitor fn) { return s->RangeVectors32(fn); }, 0},
      {"by ID", [&](Vector32Visitor fn) { return s->RangeVectorsByID32(fn); }, 1},
      {"selected", [&](Vector32Visitor fn) { return s->RangeSelectedVectorIDs32(listed, fn); }, 0},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.name);
    const int opens = fs.Count(FileOp::kOpen, ".dat"), reads = fs.Count(FileOp::kRead, ".dat");
    const int closes = fs.Count(FileOp::kClose, ".dat");
    int calls = 0;
    ASSERT_TRUE(w.walk([&](std::string_view, std::span<const float>) {
                  calls++;
                  return false;
                }).ok());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fs.Count(FileOp::kOpen, ".dat") - opens, w.opens_and_reads);
    EXPECT_EQ(fs.Count(FileOp::kRead, ".dat") - reads, w.opens_and_reads);
    EXPECT_EQ(fs.Count(FileOp::kClose, ".dat") - closes, w.opens_and_reads);  // nothing left open
  }
}

TEST_P(SegmentReads, PagesAndIDWalksFollowEveryChange) {
  TempDir dir;
  auto s = MustOpen(dir.path(), GetParam());
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{Vec("c", {3}), Vec("a", {1}), Vec("b", {2})}).ok());
  struct Case {
    std::string after;
    int limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 2, {"a", "b"}}, {"a", 2, {"b", "c"}}, {"c", 5, {}},      {"ab", 1, {"b"}},
      {"", 0, {}},         {"", -1, {}},          {"", 100, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after + " " + std::to_string(c.limit));
    auto page = s->PageVectorIDs(c.after, c.limit);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(*page, c.want);
  }

  // The set built above follows later commits and deletes.
  ASSERT_TRUE(s->UpsertVector(Vec("aa", {4})).ok());
  ASSERT_TRUE(s->DeleteVector("b").ok());
  ASSERT_TRUE(s->UpsertVector(Vec("b", {5})).ok());
  ASSERT_TRUE(s->DeleteVector("c").ok());
  std::vector<std::string> seen;
  ASSERT_TRUE(s->RangeVectorIDs([&](std::string_view id) {
                 seen.emplace_back(id);
                 return true;
               }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "aa", "b"}));
  seen.clear();
  ASSERT_TRUE(s->RangeVectorIDs([&](std::string_view id) {
                 seen.emplace_back(id);
                 return seen.size() < 2;
               }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "aa"}));

  // A deleted ID is gone from the point reads and the walks.
  EXPECT_TRUE(s->GetVector("c").error().Is(index::ErrVectorNotFound));
  Recorder r;
  ASSERT_TRUE(s->RangeVectorsByID32(r.Fn()).ok());
  EXPECT_EQ(r.visits, (std::vector<Visit>{{"a", {1}}, {"aa", {4}}, {"b", {5}}}));
  EXPECT_TRUE(s->GetVector("a")->metadata.empty());

  // A reopened store builds its set from the replayed or trusted locations.
  s.reset();
  s = MustOpen(dir.path(), GetParam());
  EXPECT_EQ(*s->PageVectorIDs("", 10), (std::vector<std::string>{"a", "aa", "b"}));
}

TEST_P(SegmentReads, AMissingFileFailsReadsAndEndsWalksWithItsError) {
  TempDir dir;
  WriteLayout(dir);
  auto s = MustOpen(dir.path(), GetParam());
  ASSERT_NE(s, nullptr);
  std::filesystem::remove(dir.File(kSeg6));

  EXPECT_TRUE(s->GetVector("z").error().Is(ErrNotExist)) << s->GetVector("z").error().message();
  EXPECT_TRUE(s->GetVectorReadOnly32("z").error().Is(ErrNotExist));
  EXPECT_TRUE(s->GetVector("a").ok());

  const std::vector<std::string> listed = {"a", "z", "y"};
  struct Case {
    std::string name;
    std::function<Error(Vector32Visitor)> walk;
    std::vector<std::string> before;  // visited before the walk reaches the missing file
  };
  const Case cases[] = {
      {"all", [&](Vector32Visitor fn) { return s->RangeVectors32(fn); }, {"a", "c"}},
      {"by ID", [&](Vector32Visitor fn) { return s->RangeVectorsByID32(fn); }, {"a", "b", "c", "y"}},
      {"selected", [&](Vector32Visitor fn) { return s->RangeSelectedVectorIDs32(listed, fn); }, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    Error err = c.walk(r.Fn());
    EXPECT_TRUE(err.Is(ErrNotExist)) << err.message();
    EXPECT_NE(err.message().find(kSeg6), std::string::npos) << err.message();
    EXPECT_EQ(IDs(r.visits), c.before);
  }
  // The full listing keeps its shape: the vectors it can read.
  std::vector<std::string> listed_ids;
  for (const index::Vector& v : s->ListVectors()) listed_ids.push_back(v.id);
  EXPECT_EQ(listed_ids, (std::vector<std::string>{"a", "b", "c", "y"}));
}

TEST_P(SegmentReads, LargeAndScatteredRecordsReadWhole) {
  TempDir dir;
  auto s = MustOpen(dir.path(), GetParam());
  ASSERT_NE(s, nullptr);
  // Records wider than one read window, between small ones, in one segment
  // whose ID order is not its offset order.
  std::vector<index::Vector> batch;
  std::vector<Visit> want;
  for (int i = 0; i < 6; i++) {
    const size_t dim = i % 2 == 0 ? 300000 : 3;
    std::vector<double> values(dim);
    for (size_t j = 0; j < dim; j++) values[j] = static_cast<double>(i * 7 + static_cast<int>(j % 5));
    const std::string id = std::string(1, static_cast<char>('f' - i));  // f, e, d, ... : reverse ID order
    batch.push_back(Vec(id, values));
    want.push_back(Visit{id, std::vector<float>(values.begin(), values.end())});
  }
  ASSERT_TRUE(s->UpsertVectors(batch).ok());
  std::reverse(want.begin(), want.end());
  Recorder all, by_id;
  ASSERT_TRUE(s->RangeVectors32(all.Fn()).ok());
  ASSERT_TRUE(s->RangeVectorsByID32(by_id.Fn()).ok());
  EXPECT_EQ(all.visits, want);
  EXPECT_EQ(by_id.visits, want);

  // The selected walk goes in offset order.
  std::vector<std::string> ids;
  for (const Visit& v : want) ids.push_back(v.id);
  Recorder selected;
  ASSERT_TRUE(s->RangeSelectedVectorIDs32(ids, selected.Fn()).ok());
  std::vector<Visit> offset_order(want.rbegin(), want.rend());
  EXPECT_EQ(selected.visits, offset_order);
}

// The file-order walks read values in place from each file's mapping, made
// once: every alignment the values can have in a file gives the stored
// values, a later walk opens nothing, and a compaction's new file is mapped
// while the files it replaced are deleted.
TEST_P(SegmentReads, MappedWalksGiveTheStoredValuesAtEveryAlignment) {
  TempDir dir;
  FaultFileSystem fs;
  auto s = MustOpen(dir.path(), GetParam(), &fs);
  ASSERT_NE(s, nullptr);
  s->SetCompactionForTesting(std::numeric_limits<size_t>::max(), kSegmentCompactBudgetBytes, nullptr);
  // IDs of 1 to 8 bytes move the values through all four alignments.
  std::map<std::string, std::vector<float>> want;
  for (int file = 0; file < 3; file++) {
    std::vector<index::Vector> batch;
    for (int len = 1; len <= 8; len++) {
      const std::string id = std::string(static_cast<size_t>(len), static_cast<char>('a' + file));
      std::vector<double> values;
      for (int j = 0; j < 5; j++) values.push_back(file * 100 + len * 10 + j + 0.5);
      batch.push_back(Vec(id, values));
      want[id] = std::vector<float>(values.begin(), values.end());
    }
    ASSERT_TRUE(s->UpsertVectors(batch).ok());
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    Recorder all, selected, packed;
    ASSERT_TRUE(s->RangeVectors32(all.Fn()).ok());
    std::vector<std::string> ids;
    for (const auto& [id, values] : want) ids.push_back(id);
    ASSERT_TRUE(s->RangeSelectedVectorIDs32(ids, selected.Fn()).ok());
    ASSERT_TRUE(PackedWalk(*s, packed.Fn()).ok());
    for (const Recorder* r : {&all, &selected, &packed}) {
      ASSERT_EQ(r->visits.size(), want.size());
      for (const Visit& v : r->visits) EXPECT_EQ(v.values, want.at(v.id)) << v.id;
    }
  };
  check("first walk");
  const int opens = fs.Count(FileOp::kOpen, ".dat"), reads = fs.Count(FileOp::kRead, ".dat");
  check("mapped");
  EXPECT_EQ(fs.Count(FileOp::kOpen, ".dat"), opens);
  EXPECT_EQ(fs.Count(FileOp::kRead, ".dat"), reads);

  // Replace some values, then merge every file into one.
  ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{Vec("aaa", {-1, -2}), Vec("bb", {-3})}).ok());
  want["aaa"] = {-1, -2};
  want["bb"] = {-3};
  s->SetCompactionForTesting(2, kSegmentCompactBudgetBytes, nullptr);
  ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{Vec("z", {7})}).ok());
  want["z"] = {7};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!s->CompactionIdleForTesting() || s->DiskStats().segments > 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no compaction";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  check("after the compaction");
  int segment_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    segment_files += entry.path().filename().string().starts_with("segment-");
  }
  EXPECT_EQ(segment_files, 0);
}

// The file-order walks keep their sorted work list between walks: every
// change of the locations (a commit, a delete, a compaction's swap, a
// rebuild of the locations, a reopen) must make the next walk see the new
// state, never the kept list's.
TEST_P(SegmentReads, AKeptWorkListNeverOutlivesAChange) {
  TempDir dir;
  auto s = MustOpen(dir.path(), GetParam());
  ASSERT_NE(s, nullptr);
  s->SetCompactionForTesting(std::numeric_limits<size_t>::max(), kSegmentCompactBudgetBytes, nullptr);
  std::map<std::string, std::vector<float>> want;
  auto upsert = [&](std::vector<index::Vector> batch) {
    for (const auto& v : batch) want[v.id] = std::vector<float>(v.values.begin(), v.values.end());
    ASSERT_TRUE(s->UpsertVectors(batch).ok());
  };
  // Both walks, twice (the second from the kept list), against the model.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int round = 0; round < 2; round++) {
      Recorder all, packed;
      ASSERT_TRUE(s->RangeVectors32(all.Fn()).ok());
      ASSERT_TRUE(PackedWalk(*s, packed.Fn()).ok());
      EXPECT_EQ(packed.visits, all.visits);
      std::map<std::string, std::vector<float>> seen;
      for (const Visit& v : all.visits) EXPECT_TRUE(seen.emplace(v.id, v.values).second) << "twice: " << v.id;
      EXPECT_EQ(seen, want);
      // The resumed walk is the same list's tail.
      Recorder from;
      ASSERT_TRUE(s->RangeVectors32From(1, from.Fn()).ok());
      ASSERT_FALSE(all.visits.empty());
      EXPECT_EQ(from.visits, std::vector<Visit>(all.visits.begin() + 1, all.visits.end()));
    }
  };
  upsert({Vec("b", {2}), Vec("a", {1})});
  check("first commit");
  upsert({Vec("c", {3}), Vec("a", {10})});
  check("a new ID and a replacement");
  ASSERT_TRUE(s->DeleteVector("b").ok());
  want.erase("b");
  check("a delete");
  upsert({Vec("d", {4})});
  s->SetCompactionForTesting(2, kSegmentCompactBudgetBytes, nullptr);
  upsert({Vec("e", {5})});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!s->CompactionIdleForTesting() || s->DiskStats().segments > 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no compaction";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The kept list named files the compaction deleted.
  check("a compaction");
  s->SetCompactionForTesting(std::numeric_limits<size_t>::max(), kSegmentCompactBudgetBytes, nullptr);
  upsert({Vec("f", {6}), Vec("c", {30})});
  ASSERT_TRUE(s->RebuildRecoveryIndex().ok());
  check("a rebuild of the locations");
  ASSERT_TRUE(s->Close().ok());
  s = MustOpen(dir.path(), GetParam());
  ASSERT_NE(s, nullptr);
  check("a reopen");
  upsert({Vec("g", {7})});
  check("a commit after the reopen");
}

// A file that ends before a location it holds (cut after the open, before
// any walk mapped it) ends the walks with the read's error, never a fault.
TEST_P(SegmentReads, AFileCutShortEndsTheMappedWalksWithAnError) {
  struct Case {
    std::string name;
    bool empty;
  };
  for (const Case& c : {Case{"inside the record", false}, Case{"empty", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteLayout(dir);
    auto s = MustOpen(dir.path(), GetParam());
    ASSERT_NE(s, nullptr);
    // Segment 6 holds z, then b (replaced in segment 7): z is live, and a
    // quarter of the file ends inside its record.
    const uint64_t size = std::filesystem::file_size(dir.File(kSeg6));
    std::filesystem::resize_file(dir.File(kSeg6), c.empty ? 0 : size / 4);
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(in_place);
      Recorder r;
      Error err = in_place ? PackedWalk(*s, r.Fn()) : s->RangeVectors32(r.Fn());
      EXPECT_TRUE(err.Is(ErrEOF)) << err.message();
      EXPECT_NE(err.message().find(kSeg6), std::string::npos) << err.message();
      EXPECT_EQ(IDs(r.visits), (std::vector<std::string>{"a", "c"}));
    }
  }
}

// A closed location table cannot give the IDs: the calls say so, and no
// empty set is kept in their place; a set built before the Close answers on.
TEST(SegmentReadsTest, AnIDSetThatCannotBeBuiltIsNotInstalled) {
  for (const bool built_before : {false, true}) {
    SCOPED_TRACE(built_before);
    TempDir dir;
    auto s = MustOpen(dir.path(), 64);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{Vec("b", {2}), Vec("a", {1})}).ok());
    if (built_before) {
      ASSERT_TRUE(s->PageVectorIDs("", 1).ok());
    }
    ASSERT_TRUE(s->Close().ok());
    auto page = s->PageVectorIDs("", 10);
    int visits = 0;
    Error walked = s->RangeVectorIDs([&](std::string_view) {
      visits++;
      return true;
    });
    if (built_before) {
      ASSERT_TRUE(page.ok());
      EXPECT_EQ(*page, (std::vector<std::string>{"a", "b"}));
      EXPECT_TRUE(walked.ok());
      EXPECT_EQ(visits, 2);
    } else {
      EXPECT_TRUE(page.error().Is(ErrFileClosed)) << page.error().message();
      EXPECT_TRUE(walked.Is(ErrFileClosed));
      EXPECT_EQ(visits, 0);
      EXPECT_FALSE(s->PageVectorIDs("", 10).ok());  // asked again, still not an empty answer
    }
  }
}

// IDs written in order lie one after another in their file: the walk by ID
// reads each such run at once, and a record of another file between them
// only splits the run.
TEST(SegmentReadsTest, ByIDWalkReadsARunOfRecordsAtOnce) {
  TempDir dir;
  FaultFileSystem fs;
  auto s = MustOpen(dir.path(), 0, &fs);
  ASSERT_NE(s, nullptr);
  std::vector<index::Vector> run;
  std::vector<Visit> want;
  for (int i = 0; i < 40; i++) {
    run.push_back(Vec(fmt::format("a{:02d}", i), {double(i), 0.5}));
    want.push_back(Visit{run.back().id, {float(i), 0.5f}});
  }
  ASSERT_TRUE(s->UpsertVectors(run).ok());
  struct Case {
    std::string name;
    std::vector<index::Vector> then;  // written afterwards, to another file
    int reads;
  } cases[] = {
      {"one run", {}, 1},
      {"split by a record of another file", {Vec("a19x", {-1, -1})}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.then.empty()) {
      ASSERT_TRUE(s->UpsertVectors(c.then).ok());
      want.insert(want.begin() + 20, Visit{"a19x", {-1, -1}});
    }
    const int before = fs.Count(FileOp::kRead, ".dat");
    Recorder r;
    ASSERT_TRUE(s->RangeVectorsByID32(r.Fn()).ok());
    EXPECT_EQ(r.visits, want);
    EXPECT_EQ(fs.Count(FileOp::kRead, ".dat") - before, c.reads);
  }
}

TEST(SegmentReadsTest, ByIDWalkKeepsABoundedNumberOfFilesOpen) {
  TempDir dir;
  FaultFileSystem fs;
  auto s = MustOpen(dir.path(), 0, &fs);
  ASSERT_NE(s, nullptr);
  s->SetCompactionForTesting(std::numeric_limits<size_t>::max(), kSegmentCompactBudgetBytes, nullptr);
  // 80 files, each holding "a<i>" and "b<i>": in ID order the walk passes
  // through every file twice.
  constexpr int kFiles = 80;
  for (int i = 0; i < kFiles; i++) {
    const std::string n = fmt::format("{:02d}", i);
    ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{Vec("a" + n, {double(i)}), Vec("b" + n, {double(-i)})})
                    .ok());
  }
  const int opened = fs.Count(FileOp::kOpen, ".dat"), closed = fs.Count(FileOp::kClose, ".dat");
  int most_open = 0, visits = 0;
  ASSERT_TRUE(s->RangeVectorsByID32([&](std::string_view id, std::span<const float> values) {
                 const int i = std::stoi(std::string(id.substr(1)));
                 EXPECT_EQ(values[0], id[0] == 'a' ? float(i) : float(-i)) << id;
                 most_open = std::max(most_open, (fs.Count(FileOp::kOpen, ".dat") - opened) -
                                                     (fs.Count(FileOp::kClose, ".dat") - closed));
                 visits++;
                 return true;
               }).ok());
  EXPECT_EQ(visits, 2 * kFiles);
  EXPECT_EQ(most_open, static_cast<int>(kSegmentWalkOpenFiles));
  EXPECT_EQ(fs.Count(FileOp::kOpen, ".dat") - opened, fs.Count(FileOp::kClose, ".dat") - closed);
}

}  // namespace
}  // namespace brindlow::core
