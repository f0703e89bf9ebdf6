// Helpers shared by the compaction and publication tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "index/ann/ann_test_util.h"
#include "index/ann/segmented/segmented_index.h"

namespace brindlow::ann {

// Publishes a ready segment through the publication step itself, and
// tells whether a close has begun.
class SegmentedIndexTestPeer {
 public:
  static Error Publish(SegmentedIndex& idx, const std::shared_ptr<GraphIndex>& segment) {
    return idx.PublishPrebuiltSegment(segment);
  }
  static bool Closed(const SegmentedIndex& idx) { return idx.ClosedShared(); }
};

namespace testing {

// An index with the given compaction environment (0: unset) and quiet
// period, short by default.
inline std::unique_ptr<SegmentedIndex> MakeIndex(int64_t limit, int threshold = 8,
                                                 std::chrono::milliseconds quiet = std::chrono::milliseconds(2),
                                                 const Options& options = {}, int budget_ms = 0) {
  if (threshold > 0) ::setenv("BRINDLOW_COMPACTION_THRESHOLD", std::to_string(threshold).c_str(), 1);
  if (budget_ms > 0) ::setenv("BRINDLOW_COMPACTION_BUDGET_MS", std::to_string(budget_ms).c_str(), 1);
  auto idx = NewSegmentedIndex(options, limit);
  ::unsetenv("BRINDLOW_COMPACTION_THRESHOLD");
  ::unsetenv("BRINDLOW_COMPACTION_BUDGET_MS");
  idx->SetQuietPeriodForTesting(quiet);
  return idx;
}

inline std::vector<BatchVector32> Batch32(const std::vector<std::vector<double>>& data, int64_t first_id) {
  std::vector<BatchVector32> out;
  for (size_t i = 0; i < data.size(); ++i) {
    out.push_back(BatchVector32{first_id + static_cast<int64_t>(i), std::vector<float>(data[i].begin(), data[i].end())});
  }
  return out;
}

// A sealed-ready graph segment of the vectors, IDs from first_id.
inline std::shared_ptr<GraphIndex> Segment(const std::vector<std::vector<double>>& data, int64_t first_id,
                                         const Options& options = {}) {
  auto s = std::make_shared<GraphIndex>(options, static_cast<int64_t>(data.size()));
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_TRUE(s->AddVector(first_id + static_cast<int64_t>(i), data[i]).ok());
  }
  return s;
}

inline std::vector<int64_t> SealedNodes(const SegmentedIndex& idx) {
  std::vector<int64_t> nodes;
  EXPECT_TRUE(idx.VisitSealedSegments([&](int64_t, const std::shared_ptr<GraphIndex>& s) {
                   nodes.push_back(s->Stats().nodes);
                   return Error();
                 }).ok());
  return nodes;
}

// Every live vector of the index, sealed segments first, as the export sees
// them.
inline std::vector<BatchVector32> LiveVectors(const SegmentedIndex& idx) {
  const ExportSnapshot ex = *idx.SnapshotExport();
  std::vector<BatchVector32> out = ex.tail;
  for (const auto& s : ex.segments) {
    for (auto& v : s->ExportLiveVectors32()) out.push_back(std::move(v));
  }
  return out;
}

// WaitForMaintenance with a watchdog that requests a stop after limit.
inline Error WaitForMaintenanceWithin(SegmentedIndex& idx, std::chrono::milliseconds limit) {
  std::stop_source give_up;
  // Stopped and joined when the wait returns, before give_up goes.
  std::jthread watchdog([&](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, done, limit, [&] { return done.stop_requested(); })) give_up.request_stop();
  });
  return idx.WaitForMaintenance(give_up.get_token());
}


}  // namespace testing
}  // namespace brindlow::ann
