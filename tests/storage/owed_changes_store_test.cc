// OwedChangesStore over the segment store on a full disk: a batch of
// changes the files refuse stands for every read (point reads, listings,
// counts, walks in the store's order and by ID, ID pages, selections), the
// next write writes it first and fails while it cannot, and a close drops
// what the files never took. Readers racing the holding and the writing
// see one version of each ID or the other, never a mix or a gap.
#include "core/storage/owed_changes_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/fault_file_system.h"
#include "common/temp_dir.h"
#include "core/storage/segment_vector_store.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using brindlow::testing::TempDir;
using Contents = std::map<std::string, std::vector<double>>;

// Fixture: a segment store on a fault-injecting file system, wrapped by an OwedChangesStore. Each
// test starts from five vectors, a to e, written before any fault is set, so they are already in
// the files and before_ describes them.
class OwedChangesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store does its file work through fs_, so faults injected into fs_ later reach its
    // segment writes.
    auto opened = NewSegmentVectorStore(dir_.path(), {.file_system = &fs_});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    beneath_ = *opened;
    // store_ and beneath_ share one segment store. beneath_ shows what the files hold and store_
    // shows what reads through the wrapper see.
    store_ = std::make_shared<OwedChangesStore>(beneath_);
    ASSERT_TRUE(store_->UpsertVectors(std::vector<index::Vector>{
                                          {"a", {1}, {}}, {"b", {2}, {}}, {"c", {3}, {}}, {"d", {4}, {}}, {"e", {5}, {}}})
                    .ok());
  }

  // b replaced, c deleted, f new; "zz" was never stored.
  Error Change() {
    return store_->WriteChanges(std::vector<index::Vector>{{"b", {20}, {}}, {"f", {6}, {}}},
                                std::vector<std::string>{"c", "zz"});
  }

  // Collects a full listing into a map keyed by ID. The comparison then ignores listing order, and
  // a repeated ID would fold into one entry.
  static Contents Of(const VectorStore& s) {
    Contents out;
    for (index::Vector& v : s.ListVectors()) out[v.id] = std::move(v.values);
    return out;
  }

  // Members are destroyed in reverse order, so store_ and beneath_ go before the file system and
  // directory they use.
  TempDir dir_;
  FaultFileSystem fs_;
  std::shared_ptr<SegmentVectorStore> beneath_;
  std::shared_ptr<OwedChangesStore> store_;
  const Contents before_{{"a", {1}}, {"b", {2}}, {"c", {3}}, {"d", {4}}, {"e", {5}}};
  const Contents after_{{"a", {1}}, {"b", {20}}, {"d", {4}}, {"e", {5}}, {"f", {6}}};
};

TEST_F(OwedChangesStoreTest, ReadsSeeAChangeTheFilesRefused) {
  // From here every file write fails with no space left until ClearFaults, as the later steps
  // assume.
  fs_.Inject({.op = FileOp::kWrite, .times = -1, .errnum = ENOSPC});
  Error err = Change();
  // The refused change comes back as ErrChangesOwed carrying the disk's reason, and beneath_ still
  // holds before_ untouched.
  EXPECT_TRUE(err.Is(ErrChangesOwed)) << err.message();
  EXPECT_NE(err.message().find("no space left on device"), std::string::npos) << err.message();
  EXPECT_EQ(Of(*beneath_), before_);

  EXPECT_EQ(Of(*store_), after_);
  EXPECT_EQ(store_->GetVector("b")->values, (std::vector<double>{20}));
  EXPECT_EQ(*store_->GetVectorReadOnly32("f").value(), (std::vector<float>{6}));
  EXPECT_TRUE(store_->GetVectorReadOnly("c").error().Is(index::ErrVectorNotFound));
  // Five entries: c is removed and f is added, so the count matches after_ rather than the files.
  EXPECT_EQ(*store_->VectorCount(), 5);

  // Runs one 32-bit range and collects (id, first value) pairs. Every vector here has one value,
  // so the pair is the whole vector.
  auto walk = [&](auto range) {
    std::vector<std::pair<std::string, float>> seen;
    EXPECT_TRUE(range([&](std::string_view id, std::span<const float> values) {
                  seen.emplace_back(std::string(id), values[0]);
                  return true;
                }).ok());
    return seen;
  };
  using Seen = std::vector<std::pair<std::string, float>>;
  // By ID: each in its place. In the store's order: the held ones last.
  EXPECT_EQ(walk([&](Vector32Visitor fn) { return store_->RangeVectorsByID32(fn); }),
            (Seen{{"a", 1}, {"b", 20}, {"d", 4}, {"e", 5}, {"f", 6}}));
  for (const auto& range : std::vector<std::function<Error(Vector32Visitor)>>{
           [&](Vector32Visitor fn) { return store_->RangeVectors32(fn); },
           [&](Vector32Visitor fn) { return store_->ScanVectors32(fn); },
           [&](Vector32Visitor fn) {
             // Adapts the packed visitor to a span by copying the first value into x. The span
             // points at that local copy and is used only within this call.
             return store_->RangePackedVectors32([&](std::string_view id, vector::PackedFloats v) {
               const float x = v[0];
               return fn(id, std::span<const float>(&x, 1));
             });
           }}) {
    Seen seen = walk(range);
    ASSERT_EQ(seen.size(), 5u);
    // f is the only ID the held change adds, and it comes last. The other entries keep the store's
    // own order, so they are sorted before comparing.
    EXPECT_EQ(seen.back(), (std::pair<std::string, float>{"f", 6}));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (Seen{{"a", 1}, {"b", 20}, {"d", 4}, {"e", 5}, {"f", 6}}));
  }
  // Starting at position 4 of the five entries in store order leaves only the last one, f.
  EXPECT_EQ(walk([&](Vector32Visitor fn) { return store_->RangeVectors32From(4, fn); }), (Seen{{"f", 6}}));
  EXPECT_EQ(walk([&](Vector32Visitor fn) {
              // The list's order is kept and c, deleted by the held change, is dropped: c, f, a, b
              // gives f, a, b.
              return store_->RangeSelectedVectorIDs32(std::vector<std::string>{"c", "f", "a", "b"}, fn);
            }),
            (Seen{{"f", 6}, {"a", 1}, {"b", 20}}));
  Seen selected = walk([&](Vector32Visitor fn) {
    return store_->RangeSelectedVectors32(absl::flat_hash_set<std::string>{"b", "c", "f", "a"}, fn);
  });
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(selected, (Seen{{"a", 1}, {"b", 20}, {"f", 6}}));

  std::vector<std::string> ids;
  ASSERT_TRUE(store_->RangeVectorIDs([&](std::string_view id) {
                      ids.emplace_back(id);
                      return true;
                    }).ok());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d", "e", "f"}));
  // Pages start after the cursor. After b with limit 2 gives d, e because c is gone. After e gives
  // only f, although the limit is 5.
  EXPECT_EQ(*store_->PageVectorIDs("", 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*store_->PageVectorIDs("b", 2), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(*store_->PageVectorIDs("e", 5), (std::vector<std::string>{"f"}));
}

TEST_F(OwedChangesStoreTest, TheNextWriteWritesItFirst) {
  fs_.Inject({.op = FileOp::kWrite, .times = -1, .errnum = ENOSPC});
  ASSERT_TRUE(Change().Is(ErrChangesOwed));
  // Still refused: the next write fails on it and changes nothing.
  Error err = store_->UpsertVector({"g", {7}, {}});
  EXPECT_NE(err.message().find("no space left on device"), std::string::npos) << err.message();
  EXPECT_FALSE(err.Is(ErrChangesOwed));
  EXPECT_TRUE(store_->GetVector("g").error().Is(index::ErrVectorNotFound));
  // A second change is held over the first.
  EXPECT_TRUE(store_->WriteChanges(std::vector<index::Vector>{{"c", {30}, {}}}, {}).Is(ErrChangesOwed));
  // The second change puts c back with 30 on top of the first change's delete.
  Contents held = after_;
  held["c"] = {30};
  EXPECT_EQ(Of(*store_), held);

  fs_.ClearFaults();
  // Once faults clear, this one write carries both held changes and g to the files, so the files
  // and the wrapper agree.
  ASSERT_TRUE(store_->UpsertVector({"g", {7}, {}}).ok());
  held["g"] = {7};
  EXPECT_EQ(Of(*beneath_), held);
  EXPECT_EQ(Of(*store_), held);
  // Nothing is held any more: a change with nothing in it writes nothing.
  const int commits = fs_.Count(FileOp::kRename, "segment-");
  ASSERT_TRUE(store_->WriteChanges({}, {}).ok());
  EXPECT_EQ(fs_.Count(FileOp::kRename, "segment-"), commits);
}

TEST_F(OwedChangesStoreTest, AnEmptyChangeWritesWhatIsHeldAndACloseDropsIt) {
  fs_.Inject({.op = FileOp::kWrite, .times = -1, .errnum = ENOSPC});
  ASSERT_TRUE(Change().Is(ErrChangesOwed));
  // An empty change still tries to write what is held, so it fails while the disk refuses.
  EXPECT_TRUE(store_->WriteChanges({}, {}).Is(ErrChangesOwed));
  fs_.ClearFaults();
  ASSERT_TRUE(store_->WriteChanges({}, {}).ok());
  EXPECT_EQ(Of(*beneath_), after_);

  fs_.Inject({.op = FileOp::kWrite, .times = -1, .errnum = ENOSPC});
  // The delete of a is held, not written. Close drops it, so the reopened store still shows a,
  // that is, after_.
  ASSERT_TRUE(store_->WriteChanges({}, std::vector<std::string>{"a"}).Is(ErrChangesOwed));
  (void)store_->Close();
  fs_.ClearFaults();
  auto reopened = NewSegmentVectorStore(dir_.path(), {.file_system = &fs_});
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(Of(**reopened), after_);
}


TEST_F(OwedChangesStoreTest, ReadersSeeOneVersionWhileChangesAreHeldAndWritten) {
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Result<index::Vector> b = store_->GetVector("b");
        // Whenever a read lands, b must be either 2 or 20. A missing b or any other value counts
        // as bad.
        if (!b.ok() || (b->values != std::vector<double>{2} && b->values != std::vector<double>{20})) bad++;
        // "a" is never changed: every listing holds it once, beside b.
        int a = 0, bs = 0;
        // a and b are counted per listing, so a duplicate or a gap while a change moves from held
        // to written shows up as a count other than 1.
        for (const index::Vector& v : store_->ListVectors()) {
          a += v.id == "a";
          bs += v.id == "b";
        }
        if (a != 1 || bs != 1) bad++;
      }
    });
  }
  // Each round first has its b value held (the write is refused), then writes it with an empty
  // change. Even rounds set 20 and odd rounds set 2.
  for (int round = 0; round < 20; round++) {
    const double b = round % 2 == 0 ? 20 : 2;
    fs_.Inject({.op = FileOp::kWrite, .times = -1, .errnum = ENOSPC});
    EXPECT_TRUE(store_->WriteChanges(std::vector<index::Vector>{{"b", {b}, {}}}, {}).Is(ErrChangesOwed));
    fs_.ClearFaults();
    EXPECT_TRUE(store_->WriteChanges({}, {}).ok());
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The last round, 19, is odd and writes b as 2, so the files end back at before_.
  EXPECT_EQ(Of(*beneath_), before_);
}

}  // namespace
}  // namespace brindlow::core
