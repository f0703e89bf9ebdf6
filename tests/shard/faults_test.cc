// Faults of a layout whose shards hold more than their own vectors (copies
// left behind by another layout over the same shards) or fail part way: no
// call may lose data, return a copy another shard owns, skip a vector while
// paging, or read a failure as an answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fake_shard.h"

namespace brindlow::core {
namespace {

using testing::Fakes;
using testing::FakeShard;
using testing::IDOn;
using testing::Metadata;
using testing::ModuloOver;

using Cap = ServiceCapability;

// A batch that fails on one shard leaves the others as they were before the
// call: what it replaced is back with its metadata (also where it sent the
// same values with new metadata, or took the metadata away), what it
// created is gone, what it did not touch stays.
TEST(ShardFaultsTest, AFailedBatchRestoresWhatItReplaced) {
  for (ServiceCapabilities caps :
       {ServiceCapabilities{Cap::kMetadataIngest, Cap::kBatchMetadataIngest, Cap::kMetadataBatchRead},
        ServiceCapabilities{Cap::kMetadataIngest, Cap::kMetadataRead}}) {
    auto fakes = Fakes(2, caps);
    fakes[0]->replace = true;  // an add replaces, as on the segment store
    auto layout = ModuloOver(fakes);
    const std::string kept = IDOn(*layout, 0, "kept-"), plain = IDOn(*layout, 0, "plain-"),
                      tagged = IDOn(*layout, 0, "tagged-"), recoloured = IDOn(*layout, 0, "recoloured-"),
                      fresh = IDOn(*layout, 0, "fresh-"), elsewhere = IDOn(*layout, 1, "other-");
    fakes[0]->Put(kept, {0});
    fakes[0]->Put(plain, {1}, {{"v", "1"}});
    fakes[0]->Put(tagged, {2}, {{"v", "2"}});
    fakes[0]->Put(recoloured, {3}, {{"colour", "red"}});
    fakes[1]->add_error = Error::New(ErrorCode::kIOError, "shard 1 is full");

    Error err = layout->AddVectors({{plain, {10}, {}},
                                    {tagged, {20}, {{"v", "new"}}},
                                    {recoloured, {3}, {{"colour", "blue"}}},
                                    {fresh, {30}, {}},
                                    {elsewhere, {40}, {}}});
    EXPECT_TRUE(err.Is(fakes[1]->add_error)) << err.message();
    EXPECT_EQ(fakes[0]->At(kept).values, (std::vector<double>{0}));
    EXPECT_EQ(fakes[0]->At(plain).values, (std::vector<double>{1}));
    EXPECT_EQ(fakes[0]->At(plain).metadata, (Metadata{{"v", "1"}}));
    EXPECT_EQ(fakes[0]->At(tagged).values, (std::vector<double>{2}));
    EXPECT_EQ(fakes[0]->At(tagged).metadata, (Metadata{{"v", "2"}}));
    EXPECT_EQ(fakes[0]->At(recoloured).values, (std::vector<double>{3}));
    EXPECT_EQ(fakes[0]->At(recoloured).metadata, (Metadata{{"colour", "red"}}));
    EXPECT_FALSE(fakes[0]->Has(fresh));
    EXPECT_FALSE(fakes[1]->Has(elsewhere));
  }
}

// An ID whose values or metadata hold something that neither the batch nor
// the shard before it wrote was changed by someone else since: the
// put-back leaves it, and puts back the rest of the part.
TEST(ShardFaultsTest, APutBackLeavesWhatSomeoneElseWroteSince) {
  // Shard 1 fails its part, after another writer gave one of shard 0's IDs
  // metadata of its own over the batch's.
  class Overwritten final : public FakeShard {
   public:
    using FakeShard::FakeShard;
    Error AddVectors(const std::vector<index::Vector>& vectors) override {
      meanwhile();
      return Error::New(ErrorCode::kIOError, "shard 1 is full");
    }
    std::function<void()> meanwhile;
  };
  const ServiceCapabilities caps{Cap::kMetadataIngest, Cap::kBatchMetadataIngest, Cap::kMetadataBatchRead};
  auto shard0 = std::make_shared<FakeShard>(caps);
  auto shard1 = std::make_shared<Overwritten>(caps);
  shard0->replace = true;
  auto layout = ModuloOver({shard0, shard1}, 1);
  const std::string theirs = IDOn(*layout, 0, "theirs-"), ours = IDOn(*layout, 0, "ours-"),
                    elsewhere = IDOn(*layout, 1, "other-");
  shard0->Put(theirs, {1}, {{"colour", "red"}});
  shard0->Put(ours, {2}, {{"colour", "red"}});
  shard1->meanwhile = [&] { shard0->Put(theirs, {1}, {{"colour", "green"}}); };

  Error err = layout->AddVectors({{theirs, {1}, {{"colour", "blue"}}},
                                  {ours, {2}, {{"colour", "blue"}}},
                                  {elsewhere, {3}, {}}});
  EXPECT_EQ(err.message(), "shard 1 is full");
  EXPECT_EQ(shard0->At(ours).metadata, (Metadata{{"colour", "red"}}));
  EXPECT_EQ(shard0->At(theirs).metadata, (Metadata{{"colour", "green"}}));
  EXPECT_FALSE(shard1->Has(elsewhere));
}

// A shard's part in two calls (plain vectors, then those with metadata)
// is put back whole when the second fails; a shard that cannot keep
// metadata refuses the batch before any shard is written.
TEST(ShardFaultsTest, AFailedBatchLeavesNoShardWithPartOfIt) {
  const Error metadata_failed = Error::New(ErrorCode::kIOError, "metadata write failed");
  struct Case {
    const char* name;
    ServiceCapabilities caps;
    Error metadata_error;
    Error want;
    int adds;  // AddVectors calls the shards took
  } cases[] = {
      {"metadata part fails", {Cap::kMetadataIngest}, metadata_failed, metadata_failed, 2},
      {"no metadata ingest", {}, Error(), ErrShardMetadataUnsupported, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fakes = Fakes(2, c.caps);
    fakes[0]->metadata_add_error = c.metadata_error;
    auto layout = ModuloOver(fakes);
    const std::string plain = IDOn(*layout, 0, "p"), tagged = IDOn(*layout, 0, "t"), other = IDOn(*layout, 1, "o");
    Error err = layout->AddVectors({{plain, {1}, {}}, {tagged, {2}, {{"k", "v"}}}, {other, {3}, {}}});
    EXPECT_TRUE(err.Is(c.want)) << err.message();
    EXPECT_FALSE(fakes[0]->Has(plain));
    EXPECT_FALSE(fakes[0]->Has(tagged));
    EXPECT_FALSE(fakes[1]->Has(other));
    EXPECT_EQ(fakes[0]->Count("AddVectors") + fakes[1]->Count("AddVectors"), c.adds);
  }
}

// Shard 1 owns "moved"; shard 0 still holds an older copy, nearer to the
// query than anything shard 0 owns.
class StraySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_ = Fakes(2);
    layout_ = ModuloOver(fakes_);
    moved_ = IDOn(*layout_, 1, "moved-");
    own0_ = IDOn(*layout_, 0, "own-");
    own1_ = IDOn(*layout_, 1, "own-");
    fakes_[0]->Put(moved_, {0});   // the stale copy
    fakes_[0]->Put(own0_, {2});
    fakes_[1]->Put(moved_, {5});   // the owner's version
    fakes_[1]->Put(own1_, {3});
  }

  std::vector<std::shared_ptr<FakeShard>> fakes_;
  std::unique_ptr<ShardedService> layout_;
  std::string moved_, own0_, own1_;
};

TEST_F(StraySearchTest, HitsComeFromTheOwningShardOnly) {
  auto got = layout_->Search({0}, 1);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  // Shard 0 was asked again for the place its stray took.
  EXPECT_EQ((*got)[0].id, own0_);
  EXPECT_EQ(fakes_[0]->Count("Search"), 2);
  EXPECT_EQ(fakes_[1]->Count("Search"), 1);

  got = layout_->Search({0}, 3);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, own0_);
  EXPECT_EQ((*got)[1].id, own1_);
  EXPECT_EQ((*got)[2].id, moved_);
  EXPECT_DOUBLE_EQ((*got)[2].distance, 5);  // the owner's version

  for (const auto& search : std::vector<std::function<Result<std::vector<SearchResult>>()>>{
           [&] { return layout_->SearchFiltered({0}, 1, nullptr); },
           [&] { return layout_->SearchFilteredMetric({0}, 1, nullptr, "l2"); }}) {
    auto r = search();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, own0_);
  }

  auto batch = layout_->SearchBatch({{"q", {0}, {}, 1}, {"r", {5}, {}, 1}});
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  ASSERT_EQ((*batch)[0].results.size(), 1u);
  EXPECT_EQ((*batch)[0].results[0].id, own0_);
  ASSERT_EQ((*batch)[1].results.size(), 1u);
  EXPECT_EQ((*batch)[1].results[0].id, moved_);
  EXPECT_DOUBLE_EQ((*batch)[1].results[0].distance, 0);
}

TEST_F(StraySearchTest, TheConfiguredMaxKEndsTheRefill) {
  fakes_[0]->max_k = 1;
  auto got = layout_->Search({0}, 1);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, own1_);  // shard 0 could give nothing of its own
  // A k the shard refuses at the first ask is still the caller's error.
  EXPECT_TRUE(layout_->Search({0}, 2).error().Is(ErrKTooHigh));
}

TEST(ShardFaultsTest, ListingsLeaveOutStrays) {
  auto fakes = Fakes(2);
  auto layout = ModuloOver(fakes);
  const std::string stray = IDOn(*layout, 1, "s"), own = IDOn(*layout, 0, "o");
  fakes[0]->Put(stray, {1});
  fakes[0]->Put(own, {2});
  std::vector<index::Vector> all = layout->ListVectors();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, own);
  auto page = layout->ListVectorsPageChecked({.limit = 10});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->vectors.size(), 1u);
  EXPECT_EQ(page->vectors[0].id, own);
}

// Strays as a migration leaves them: a second layout over the same shards,
// routed otherwise, writes where the first would not look for them. The
// first layout answers only for the copies its own routing places.
TEST(ShardFaultsTest, CopiesWrittenThroughAnotherLayoutStayInvisible) {
  auto fakes = Fakes(2);
  auto layout = ModuloOver(fakes);
  auto built = NewShardedServiceFromShards(layout->shards(), {"node-a", "node-b"}, ShardRouting::kRendezvous, 0);
  ASSERT_TRUE(built.ok());
  ShardedService& other = **built;
  std::vector<std::string> strays, owned;
  for (int n = 0; n < 40; n++) {
    const std::string id = "id-" + std::to_string(n);
    ASSERT_TRUE(other.AddVector(id, {double(n)}).ok());
    (other.ShardForID(id) == layout->ShardForID(id) ? owned : strays).push_back(id);
  }
  ASSERT_FALSE(strays.empty());
  ASSERT_FALSE(owned.empty());
  std::sort(owned.begin(), owned.end());

  std::vector<std::string> listed;
  for (const index::Vector& v : layout->ListVectors()) listed.push_back(v.id);
  EXPECT_EQ(listed, owned);
  std::vector<std::string> paged;
  ListVectorsOptions opts{.limit = 3, .ids_only = true};
  for (int pages = 0; pages < 40; pages++) {
    auto page = layout->ListVectorsPageChecked(opts);
    ASSERT_TRUE(page.ok());
    for (const index::Vector& v : page->vectors) paged.push_back(v.id);
    if (page->next_cursor.empty()) break;
    opts.after_id = page->next_cursor;
  }
  EXPECT_EQ(paged, owned);
  auto hits = layout->Search({0}, 40);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), owned.size());
  for (const SearchResult& h : *hits) {
    EXPECT_TRUE(std::binary_search(owned.begin(), owned.end(), h.id)) << h.id;
  }
}

// Shard 0 fills its page with strays and has more; shard 1's last entry lies
// beyond shard 0's own next entry. A cursor past that entry would skip it.
TEST(ShardFaultsTest, PagingNeverSkipsAVector) {
  auto fakes = Fakes(2);
  auto layout = ModuloOver(fakes);
  // Prefixes order the IDs: a (strays on 0) < b (shard 1) < c (shard 0) < d (shard 1).
  for (int n = 0; n < 3; n++) fakes[0]->Put(IDOn(*layout, 1, "a", n), {1});
  const std::string b = IDOn(*layout, 1, "b"), c = IDOn(*layout, 0, "c"), d = IDOn(*layout, 1, "d");
  fakes[0]->Put(c, {1});
  fakes[1]->Put(b, {1});
  fakes[1]->Put(d, {1});

  std::vector<std::string> listed;
  ListVectorsOptions opts{.limit = 2, .ids_only = true};
  for (int pages = 0; pages < 10; pages++) {
    auto page = layout->ListVectorsPageChecked(opts);
    ASSERT_TRUE(page.ok()) << page.error().message();
    for (const index::Vector& v : page->vectors) listed.push_back(v.id);
    if (page->next_cursor.empty()) break;
    ASSERT_GT(page->next_cursor, opts.after_id) << "no progress";
    opts.after_id = page->next_cursor;
  }
  EXPECT_EQ(listed, (std::vector<std::string>{b, c, d}));
}

// A shard that cannot read its page fails the checked page; the unchecked
// one (for callers that cannot report) stays empty.
TEST(ShardFaultsTest, AFailedPageIsAnErrorNotTheEnd) {
  for (ServiceCapabilities caps : {ServiceCapabilities{Cap::kCheckedPage}, ServiceCapabilities{}}) {
    auto fakes = Fakes(2, caps);
    auto layout = ModuloOver(fakes);
    fakes[0]->Put(IDOn(*layout, 0, "x"), {1});
    fakes[1]->list_error = Error::New(ErrorCode::kIOError, "segment unreadable");
    auto page = layout->ListVectorsPageChecked({.limit = 5});
    if (caps.Has(Cap::kCheckedPage)) {
      ASSERT_FALSE(page.ok());
      EXPECT_TRUE(page.error().Is(fakes[1]->list_error));
      EXPECT_TRUE(layout->ListVectorsPage({.limit = 5}).vectors.empty());
    } else {
      // A shard that cannot tell looks empty: nothing more to know.
      ASSERT_TRUE(page.ok());
      EXPECT_EQ(page->vectors.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace brindlow::core
