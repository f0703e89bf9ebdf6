// The rules every ID resolver keeps (id_resolver.h), run against each one.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "core/storage/disk_id_resolver.h"
#include "core/storage/memory_id_resolver.h"

namespace brindlow::core {
namespace {

using testing::TempDir;
using Entries = std::vector<IDResolverEntry>;

// Builds an empty in-memory resolver; the temporary directory goes unused.
struct MemoryKind {
  static std::shared_ptr<IDResolver> Make(const TempDir&) { return std::make_shared<MemoryIDResolver>(); }
};

// Opens a disk resolver inside the fixture's temporary directory and reports the open error
// through the test before returning null.
struct DiskKind {
  static std::shared_ptr<IDResolver> Make(const TempDir& dir) {
    auto r = OpenDiskIDResolver(dir.path(), 1 << 12);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // On failure the null pointer makes SetUp's ASSERT_NE stop the test before any helper
    // dereferences it.
    return r.ok() ? std::shared_ptr<IDResolver>(*r) : nullptr;
  }
};

// Typed fixture: every TYPED_TEST below runs once per Kind, so the same expectations hold for the
// memory and disk resolvers alike.
template <typename Kind>
class IDResolverRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_ = Kind::Make(dir_);
    ASSERT_NE(r_, nullptr);
  }
  // Close is checked only when SetUp produced a resolver; a failed open leaves r_ null.
  void TearDown() override {
    if (r_) {
      EXPECT_TRUE(r_->Close().ok());
    }
  }

  // The wrappers record any error as a test failure and fall back to 0, nullopt or an empty list,
  // so one failing call does not stop the rest of the test.
  int64_t Assign(std::string_view id) {
    auto got = r_->AssignID(id);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : 0;
  }
  std::optional<std::string> Lookup(int64_t internal) {
    auto got = r_->LookupID(internal);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::nullopt;
  }
  std::optional<int64_t> External(std::string_view id) {
    auto got = r_->LookupExternalID(id);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::nullopt;
  }
  void Remove(std::string_view id) { EXPECT_TRUE(r_->RemoveID(id).ok()); }
  Entries Sorted() {
    auto got = r_->SnapshotSorted();
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : Entries{};
  }

  // Members are destroyed in reverse order, so r_ is released before the directory it may have
  // files in.
  TempDir dir_;
  std::shared_ptr<IDResolver> r_;
};

using Kinds = ::testing::Types<MemoryKind, DiskKind>;
TYPED_TEST_SUITE(IDResolverRulesTest, Kinds);

TYPED_TEST(IDResolverRulesTest, OffersLookupAndCheckpoint) {
  EXPECT_TRUE(this->r_->Capabilities().Has(ResolverCapability::kExternalLookup));
  EXPECT_TRUE(this->r_->Capabilities().Has(ResolverCapability::kCheckpoint));
}

// IDs count up from 1. A repeated external ID gets its existing number back, and lookups by
// external ID never create a mapping.
TYPED_TEST(IDResolverRulesTest, AssignLookupRemoveNeverReuses) {
  EXPECT_EQ(this->Assign("a"), 1);
  EXPECT_EQ(this->Assign("b"), 2);
  EXPECT_EQ(this->Assign("a"), 1);  // held: no new ID
  EXPECT_EQ(this->Assign("c"), 3);
  EXPECT_EQ(this->Lookup(2), "b");
  EXPECT_EQ(this->External("c"), 3);
  EXPECT_EQ(this->External("zz"), std::nullopt);  // never assigns
  EXPECT_EQ(this->Assign("zz"), 4);

  this->Remove("b");
  this->Remove("never-held");
  EXPECT_EQ(this->Lookup(2), std::nullopt);
  EXPECT_EQ(this->External("b"), std::nullopt);
  // The counter has reached 4, so "b" gets 5; removed numbers are not reused.
  EXPECT_EQ(this->Assign("b"), 5);  // not 2
  EXPECT_EQ(this->Assign("d"), 6);
  // Entries come back in external-ID order regardless of their internal numbers.
  EXPECT_EQ(this->Sorted(), (Entries{{"a", 1}, {"b", 5}, {"c", 3}, {"d", 6}, {"zz", 4}}));
}

// Probes 0, a negative, the next unassigned number, 4096 and 2^40. Every one must miss without
// failing.
TYPED_TEST(IDResolverRulesTest, NothingOutsideTheMapping) {
  this->Assign("a");
  for (int64_t internal : {int64_t{0}, int64_t{-3}, int64_t{2}, int64_t{4096}, int64_t{1} << 40}) {
    EXPECT_EQ(this->Lookup(internal), std::nullopt) << internal;
  }
}

TYPED_TEST(IDResolverRulesTest, RestoreReplacesAndContinuesAboveTheLargest) {
  this->Assign("old");
  ASSERT_TRUE(this->r_->RestoreEntries(Entries{{"p", 3}, {"q", 9000}}).ok());
  EXPECT_EQ(this->Lookup(1), std::nullopt);
  EXPECT_EQ(this->External("old"), std::nullopt);
  EXPECT_EQ(this->Lookup(3), "p");
  EXPECT_EQ(this->Lookup(9000), "q");
  // Counting continues from the largest restored number: 9000 + 1 = 9001.
  EXPECT_EQ(this->Assign("new"), 9001);

  // The map form of restore takes the same rules, and kMaxInternalID is accepted.
  ASSERT_TRUE(this->r_->Restore({{"a", 4}, {"top", kMaxInternalID}}).ok());
  EXPECT_EQ(this->Lookup(kMaxInternalID), "top");
  EXPECT_EQ(this->External("a"), 4);

  // An empty list empties the resolver and counting starts again at 1.
  ASSERT_TRUE(this->r_->RestoreEntries(Entries{}).ok());
  EXPECT_TRUE(this->Sorted().empty());
  EXPECT_EQ(this->Assign("first"), 1);
}

TYPED_TEST(IDResolverRulesTest, RestoreRefusesPairsFromOutside) {
  // The lists, in order, hold internal 0, a negative, one above kMaxInternalID, an empty external
  // ID, and 5 used twice.
  const Entries bad[] = {
      {{"a", 1}, {"b", 0}}, {{"a", -1}}, {{"a", kMaxInternalID + 1}}, {{"a", 1}, {"", 2}}, {{"a", 5}, {"b", 5}},
  };
  for (const Entries& entries : bad) {
    Error err = this->r_->RestoreEntries(entries);
    EXPECT_EQ(err.code(), ErrorCode::kDataLoss) << err.message();
    // Internal 5 appears only in the bad lists, so finding it would mean a refused list was partly
    // applied.
    EXPECT_EQ(this->Lookup(5), std::nullopt);
  }
  // The resolver still takes a good list afterwards.
  ASSERT_TRUE(this->r_->RestoreEntries(Entries{{"x", 2}}).ok());
  EXPECT_EQ(this->Sorted(), (Entries{{"x", 2}}));
}

TYPED_TEST(IDResolverRulesTest, SnapshotSortedInByteOrderAndRestorable) {
  this->Assign("a");         // 1
  this->Assign("b");         // 2
  this->Assign("B");         // 3
  // Lead byte 0xC3 sorts after all ASCII bytes.
  this->Assign("\xc3\xa9");  // 4: above every ASCII byte
  this->Assign("ab");        // 5
  this->Remove("b");
  // Byte order puts "B" (0x42) before "a" (0x61), and "a" before its extension "ab".
  const Entries want = {{"B", 3}, {"a", 1}, {"ab", 5}, {"\xc3\xa9", 4}};
  EXPECT_EQ(this->Sorted(), want);
  // A different list is restored first, so the next restore must replace it entirely.
  ASSERT_TRUE(this->r_->RestoreEntries(Entries{{"x", 9}}).ok());
  ASSERT_TRUE(this->r_->RestoreEntries(want).ok());
  EXPECT_EQ(this->Sorted(), want);
  // The largest restored number is 5, so the next assignment is 6.
  EXPECT_EQ(this->Assign("z"), 6);
}

}  // namespace
}  // namespace brindlow::core
