/*
 * Builds a directory from each sealed segment's route signatures and uses it to choose which
 * segments a query visits. BuildRouteDirectory sorts (signature, position) pairs into sorted keys,
 * an offsets array and segment positions; Postings reads one key's run back by binary search.
 * SelectRoutedSegments turns the query into a signature from the signs of its leading coordinates
 * and probes Hamming neighbours of growing radius. For each segment it keeps the smallest radius
 * that found it, then returns positions ordered by that radius.
 */
#include "index/ann/segmented/internal/segment_routing.h"

#include <algorithm>
#include <limits>

namespace brindlow::ann {

std::span<const uint32_t> RouteDirectory::Postings(uint32_t signature) const {
  // Binary search needs keys sorted ascending, which BuildRouteDirectory produces.
  auto it = std::lower_bound(keys.begin(), keys.end(), signature);
  if (it == keys.end() || *it != signature) return {};
  const size_t i = static_cast<size_t>(it - keys.begin());
  // offsets must hold one entry more than keys; a default or malformed directory gives an empty
  // span instead of reading out of range.
  if (i + 1 >= offsets.size()) return {};
  const size_t from = offsets[i];
  const size_t to = offsets[i + 1];
  if (from > to || to > segments.size()) return {};
  // Example: keys {3, 9}, offsets {0, 2, 3}, segments {0, 4, 1}: Postings(9) is {1} and
  // Postings(3) is {0, 4}.
  return std::span<const uint32_t>(segments.data() + from, to - from);
}

RouteDirectory BuildRouteDirectory(const std::vector<std::vector<uint32_t>>& signatures, uint64_t epoch) {
  RouteDirectory dir;
  dir.epoch = epoch;
  // Positions are stored as uint32_t, so a list longer than that yields an empty directory that
  // still carries the epoch.
  if (signatures.size() > std::numeric_limits<uint32_t>::max()) return dir;

  std::vector<RoutePosting> postings;
  size_t total = 0;
  for (const auto& s : signatures) total += s.size();
  postings.reserve(total);
  for (size_t p = 0; p < signatures.size(); ++p) {
    for (const uint32_t sig : signatures[p]) postings.push_back(RoutePosting{sig, static_cast<uint32_t>(p)});
  }
  // Sorting by signature, then position, puts each signature's postings in one contiguous run in
  // ascending position order.
  std::sort(postings.begin(), postings.end(), [](const RoutePosting& a, const RoutePosting& b) {
    return a.signature != b.signature ? a.signature < b.signature : a.segment < b.segment;
  });

  const size_t n = postings.size();
  dir.keys.reserve(n);
  dir.segments.reserve(n);
  dir.offsets.reserve(n + 1);
  for (const RoutePosting& p : postings) {
    // A new key opens a run, and its offset records where that run starts in segments.
    if (dir.keys.empty() || dir.keys.back() != p.signature) {
      dir.keys.push_back(p.signature);
      dir.offsets.push_back(static_cast<uint32_t>(dir.segments.size()));
    }
    dir.segments.push_back(p.segment);
  }
  // The closing offset lets key i always span offsets[i] to offsets[i + 1].
  dir.offsets.push_back(static_cast<uint32_t>(dir.segments.size()));
  // Four bytes per entry, with the key count taken at its upper bound of n.
  dir.posting_bytes = 4 * static_cast<uint64_t>(n + (n + 1) + n);
  return dir;
}

uint32_t QuerySignature(std::span<const double> query) {
  // Bit d is set when coordinate d is non-negative; NaN fails the test. Example: query {0.5, -1,
  // 0} gives bits 0 and 2, so 5.
  const size_t bits = std::min(query.size(), static_cast<size_t>(kRouteSignatureBits));
  uint32_t sig = 0;
  for (size_t d = 0; d < bits; ++d) {
    if (query[d] >= 0) sig |= uint32_t{1} << d;
  }
  return sig;
}

bool SelectRoutedSegments(const RouteDirectory& dir, size_t segment_count, std::span<const double> query,
                          std::vector<uint32_t>& out, std::vector<RoutedSegment>& scratch) {
  out.clear();
  // scratch is rebuilt on every call, so a pooled buffer from an earlier query leaves nothing
  // behind.
  scratch.resize(segment_count);
  for (size_t p = 0; p < segment_count; ++p) scratch[p] = RoutedSegment{static_cast<uint32_t>(p), kRouteUnmatched};

  const uint32_t sig = QuerySignature(query);
  size_t matched = 0;
  // Radius 0 alone never ends the loop; from radius 1 on it stops as soon as enough distinct
  // segments have matched.
  for (int r = 0; r <= kRouteMaxRadius; ++r) {
    VisitHammingNeighbors(sig, r, [&](uint32_t c) {
      for (const uint32_t p : dir.Postings(c)) {
        if (p >= segment_count) continue;  // a directory never names a position outside its list
        RoutedSegment& e = scratch[p];
        // matched counts each segment once, on its first hit.
        if (e.distance == kRouteUnmatched) ++matched;
        // A segment keeps the smallest radius that reached it.
        if (e.distance > r) e.distance = r;
      }
    });
    if (r > 0 && matched >= kRouteMatchesNeeded) break;
  }
  // Too few matches leaves out empty and returns false, and the caller then searches every
  // segment.
  if (matched < kRouteMatchesNeeded) return false;

  std::sort(scratch.begin(), scratch.end(), [](const RoutedSegment& a, const RoutedSegment& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.position < b.position;
  });
  // At least kRouteMatchesNeeded positions are kept, plus every further one found within
  // kRouteFullRadius.
  size_t limit = kRouteMatchesNeeded;
  while (limit < scratch.size() && scratch[limit].distance <= kRouteFullRadius) ++limit;
  for (size_t i = 0; i < limit; ++i) out.push_back(scratch[i].position);
  return true;
}

}  // namespace brindlow::ann
