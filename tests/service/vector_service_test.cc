// The vector service role: what core::Service declares it offers, and the
// "not offered" answer of every optional operation it does not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/service/internal/service.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::TempDir;

// Checks that the service declares exactly this capability set, then exercises each declared
// operation through the VectorService role.
TEST(VectorServiceTest, ServiceOffersWhatItDeclares) {
  TempDir dir;
  auto s = testing::MustOpen(testing::SmallOptions(dir));
  ASSERT_NE(s, nullptr);
  // Comparing against the whole set means any added or dropped capability fails the test.
  const ServiceCapabilities want{ServiceCapability::kFloat32Batch,   ServiceCapability::kCheckpoint,
                                 ServiceCapability::kVectorCount,    ServiceCapability::kMetadataIngest,
                                 ServiceCapability::kBatchMetadataIngest, ServiceCapability::kMetadataRead,
                                 ServiceCapability::kMetadataBatchRead, ServiceCapability::kDeltaReplay,
                                 ServiceCapability::kFiltered,       ServiceCapability::kFilteredMetric,
                                 ServiceCapability::kStructured,     ServiceCapability::kMetricWarmup,
                                 ServiceCapability::kPreparedIngest, ServiceCapability::kCheckedPage,
                                 ServiceCapability::kRetire,         ServiceCapability::kChangeBatch};
  EXPECT_EQ(s->Capabilities(), want);

  // Through the role, as the front ends call it.
  VectorService& svc = *s;
  ASSERT_TRUE(svc.AddVectors32({{"a", {1, 2}}}).ok());
  ASSERT_TRUE(svc.Checkpoint().ok());
  ASSERT_TRUE(svc.AddVectorWithMetadata("m1", {1, 2}, {{"k", "v"}}).ok());
  ASSERT_TRUE(svc.AddVectorsWithMetadata({index::Vector{"m2", {1, 2}, {}}}, {{{"k", "w"}}}).ok());
  EXPECT_EQ(*svc.VectorMetadata("m1"), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(svc.VectorMetadataBatch({"m2"})->at("m2"), (std::map<std::string, std::string>{{"k", "w"}}));
  ASSERT_TRUE(svc.DeleteVector("m1").ok());
  // A change marked removed deletes "m2"; its values are left empty because only the ID matters
  // for a removal.
  ASSERT_TRUE(svc.WriteChanges(std::vector<VectorChange>{{.vector = {"m2", {}, {}}, .removed = true}}).ok());
  Result<int64_t> count = svc.VectorCount();
  ASSERT_TRUE(count.ok());
  // "m1" was deleted and "m2" removed, so of the three vectors written only "a" remains.
  EXPECT_EQ(*count, 1);

  // Asking a second time gives the same count, so reading it changes nothing.
  EXPECT_EQ(*svc.VectorCount(), 1);
  Result<ListVectorsPage> page = svc.ListVectorsPageChecked({"", 10, true});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->vectors.size(), 1u);
  // The checked page holds only "a", matching the count above.
  EXPECT_EQ(page->vectors[0].id, "a");
  // "m" was never added; the similar IDs m1 and m2 do not make it found.
  Result<index::Vector> m = s->GetVector("m");
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(index::ErrVectorNotFound));
  EXPECT_TRUE(s->Close().ok());
}

// A service of the required operations only, each answering nothing.
struct Bare : VectorServiceBase {
  // Bare overrides only the required operations: writes answer ok, reads answer empty, and
  // GetVector answers not found. Everything optional is left to VectorServiceBase.
  Error AddVector(const std::string&, const std::vector<double>&) override { return {}; }
  Error AddVectors(const std::vector<index::Vector>&) override { return {}; }
  Error Close() override { return {}; }
  Error DeleteVector(const std::string&) override { return {}; }
  Result<index::Vector> GetVector(const std::string&) override { return index::ErrVectorNotFound; }
  std::vector<index::Vector> ListVectors() override { return {}; }
  core::ListVectorsPage ListVectorsPage(const ListVectorsOptions&) override { return {}; }
  Result<std::vector<SearchResult>> Search(const std::vector<double>&, int64_t) override {
    return std::vector<SearchResult>();
  }
  Result<std::vector<BatchSearchResult>> SearchBatch(const std::vector<BatchSearchQuery>&) override {
    return std::vector<BatchSearchResult>();
  }
  ServiceStats Stats() override { return {}; }
};

// The base answers "not offered" for the metadata operations a service
// without metadata or filtered search leaves alone.
TEST(VectorServiceTest, BaseRefusesOptionalOperations) {
  Bare bare;
  const std::map<std::string, std::string> meta{{"k", "v"}};
  struct Case {
    std::string name;
    std::function<Error()> call;
  } cases[] = {
      {"AddVectorWithMetadata", [&] { return bare.AddVectorWithMetadata("m", {1, 2}, meta); }},
      {"AddVectorsWithMetadata",
       [&] { return bare.AddVectorsWithMetadata({index::Vector{"m", {1, 2}, {}}}, {meta}); }},
      {"VectorMetadata", [&] { return bare.VectorMetadata("a").error(); }},
      {"VectorMetadataBatch", [&] { return bare.VectorMetadataBatch({"a"}).error(); }},
      {"SearchFiltered", [&] { return bare.SearchFiltered({1, 2}, 1, nullptr).error(); }},
      {"SearchFilteredMetric", [&] { return bare.SearchFilteredMetric({1, 2}, 1, nullptr, kMetricCosine).error(); }},
      {"SearchStructured", [&] { return bare.SearchStructured({1, 2}, 1, StructuredFilter{}, kMetricL2).error(); }},
      {"WarmMetricANN", [&] { return bare.WarmMetricANN({kMetricCosine}); }},
      {"PrepareVectors", [&] { return bare.PrepareVectors({index::Vector{"m", {1, 2}, {}}}, {}).error(); }},
      {"AddPreparedVectors",
       [&] {
         PreparedVectors batch;
         batch.vectors = {index::Vector{"m", {1, 2}, {}}};
         return bare.AddPreparedVectors(batch);
       }},
      {"Retire", [&] { return bare.Retire(); }},
  };
  // Bare declares no capabilities, and each optional call below must refuse with kUnimplemented.
  EXPECT_EQ(bare.Capabilities(), ServiceCapabilities{});
  for (const Case& c : cases) {
    Error err = c.call();
    EXPECT_EQ(err.code(), ErrorCode::kUnimplemented) << c.name;
    // The message is "vector service: " plus the operation name plus " not offered", so each case
    // name must spell its operation exactly.
    EXPECT_EQ(err.message(), "vector service: " + c.name + " not offered");
  }
}

// The base streams over the service's own batch writes: each non-empty
// batch goes to AddVectors (AddVectors32) in order, and the first failure,
// of the source or of a write, ends the stream with the batches before it
// written.
TEST(VectorServiceTest, BaseStreamsOverTheBatchWrites) {
  // Records IDs one at a time and fails on "bad". IDs before "bad" in the same batch are already
  // recorded when it fails.
  struct Recording : Bare {
    Error AddVectors(const std::vector<index::Vector>& vectors) override {
      for (const index::Vector& v : vectors) {
        if (v.id == "bad") return index::ErrVectorNotFound;
        written.push_back(v.id);
      }
      return {};
    }
    std::vector<std::string> written;
  };
  using Batch = std::optional<std::vector<index::Vector>>;
  const Error source_failed = Error::New(ErrorCode::kIOError, "source failed");
  auto vec = [](const char* id) { return index::Vector{id, {1}, {}}; };
  struct Case {
    std::string name;
    std::vector<Result<Batch>> pulls;  // what the source hands out, in order
    std::vector<std::string> written;
    Error want;
  } cases[] = {
      {"batches and an empty one, then the end",
       {Batch{{vec("a"), vec("b")}}, Batch{std::vector<index::Vector>{}}, Batch{{vec("c")}}, Batch{}},
       {"a", "b", "c"},
       Error()},
      {"a failing source", {Batch{{vec("a")}}, source_failed, Batch{{vec("c")}}}, {"a"}, source_failed},
      {"a failing write", {Batch{{vec("a")}}, Batch{{vec("bad")}}, Batch{{vec("c")}}}, {"a"}, index::ErrVectorNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording svc;
    size_t at = 0;
    // Once the pulls run out, the source keeps answering end of stream, so no case reads past its
    // list.
    Error err = svc.AddVectorsStream([&]() -> Result<Batch> {
      if (at == c.pulls.size()) return Batch{};
      return c.pulls[at++];
    });
    // Codes and messages are compared separately; the default Error() in the first case stands for
    // success.
    EXPECT_EQ(err.code(), c.want.code()) << err.message();
    EXPECT_EQ(err.message(), c.want.message());
    EXPECT_EQ(svc.written, c.written);
  }
  Recording svc;
  // A null source is refused with ErrInvalidValues.
  EXPECT_TRUE(svc.AddVectorsStream(nullptr).Is(ErrInvalidValues));
  // Without kFloat32Batch the single-precision stream stops at its first
  // batch, with AddVectors32's refusal.
  Error err = svc.AddVectorsStream32([] {
    return Result<std::optional<std::vector<VectorBatch32>>>(std::vector<VectorBatch32>{{"a", {1}}});
  });
  // The message names AddVectors32, not the stream, so the refusal comes from the batch write the
  // stream calls.
  EXPECT_EQ(err.message(), "vector service: AddVectors32 not offered");
}

}  // namespace
}  // namespace brindlow::core
