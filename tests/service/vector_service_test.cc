// The vector service role: what core::Service declares it offers, and the
// "not offered" answer of every optional operation it does not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/service/service.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::TempDir;

TEST(VectorServiceTest, ServiceOffersWhatItDeclares) {
  TempDir dir;
  auto s = testing::MustOpen(testing::SmallOptions(dir));
  ASSERT_NE(s, nullptr);
  const ServiceCapabilities want{ServiceCapability::kStream, ServiceCapability::kStream32,
                                 ServiceCapability::kFloat32Batch, ServiceCapability::kCheckpoint,
                                 ServiceCapability::kVectorCount, ServiceCapability::kDeltaReplay};
  EXPECT_EQ(s->Capabilities(), want);

  // Through the role, as the front ends call it.
  VectorService& svc = *s;
  ASSERT_TRUE(svc.AddVectors32({{"a", {1, 2}}}).ok());
  ASSERT_TRUE(svc.Checkpoint().ok());
  Result<int64_t> count = svc.VectorCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);

  // Every other optional operation answers "not offered" and changes nothing.
  const std::map<std::string, std::string> meta{{"k", "v"}};
  struct Case {
    ServiceCapability cap;
    std::string name;
    std::function<Error()> call;
  } cases[] = {
      {ServiceCapability::kMetadataIngest, "AddVectorWithMetadata",
       [&] { return svc.AddVectorWithMetadata("m", {1, 2}, meta); }},
      {ServiceCapability::kBatchMetadataIngest, "AddVectorsWithMetadata",
       [&] { return svc.AddVectorsWithMetadata({index::Vector{"m", {1, 2}, {}}}, {meta}); }},
      {ServiceCapability::kFiltered, "SearchFiltered",
       [&] { return svc.SearchFiltered({1, 2}, 1, nullptr).error(); }},
      {ServiceCapability::kFilteredMetric, "SearchFilteredMetric",
       [&] { return svc.SearchFilteredMetric({1, 2}, 1, nullptr, kMetricCosine).error(); }},
      {ServiceCapability::kStructured, "SearchStructured",
       [&] { return svc.SearchStructured({1, 2}, 1, StructuredFilter{}, kMetricL2).error(); }},
      {ServiceCapability::kMetricWarmup, "WarmMetricANN", [&] { return svc.WarmMetricANN({kMetricCosine}); }},
      {ServiceCapability::kMetadataRead, "VectorMetadata", [&] { return svc.VectorMetadata("a").error(); }},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(s->Capabilities().Has(c.cap)) << c.name;
    Error err = c.call();
    EXPECT_EQ(err.code(), ErrorCode::kUnimplemented) << c.name;
    EXPECT_EQ(err.message(), "vector service: " + c.name + " not offered");
  }
  EXPECT_EQ(*svc.VectorCount(), 1);
  Result<index::Vector> m = s->GetVector("m");
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(index::ErrVectorNotFound));
  EXPECT_TRUE(s->Close().ok());
}

}  // namespace
}  // namespace brindlow::core
