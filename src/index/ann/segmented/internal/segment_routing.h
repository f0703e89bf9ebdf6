// Segment routing: which sealed segments of a segmented index a query visits.
//
// Every sealed segment carries the sorted, distinct sign signatures of its
// live vectors (bit d set when coordinate d is >= 0, for d < min(dim, 24)).
// The route directory inverts them: signature -> segment positions, as three
// flat arrays. A routed search visits the segments holding a signature within
// Hamming distance 1 of the query's (or, when fewer than 8 do, the 8 nearest
// within distance 2), and every segment when even that finds fewer than 8.
//
// A directory is immutable once built; a rebuild makes a new one, so a
// search that copied a directory together with the sealed list it was built
// from keeps a consistent pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brindlow::ann {

inline constexpr size_t kRouteMinSegments = 16;  // routing applies above this many
inline constexpr int kRouteSignatureBits = 24;
inline constexpr int kRouteMaxRadius = 2;
inline constexpr size_t kRouteMatchesNeeded = 8;
inline constexpr int kRouteUnmatched = 25;
inline constexpr int kRouteFullRadius = 1;  // every segment matched this close is searched

struct RoutePosting {
  uint32_t signature = 0;
  uint32_t segment = 0;
};

struct RoutedSegment {
  uint32_t position = 0;
  int distance = kRouteUnmatched;
};

struct RouteDirectory {
  std::vector<uint32_t> keys;      // distinct signatures, ascending
  std::vector<uint32_t> offsets;   // keys.size() + 1 entries into segments
  std::vector<uint32_t> segments;  // positions, grouped by key, ascending within a key
  uint64_t posting_bytes = 0;       // 4 x the allocated lengths of the three arrays
  uint64_t epoch = 0;              // the segment epoch it was built for

  // The positions holding signature; empty when none does.
  std::span<const uint32_t> Postings(uint32_t signature) const;
};

// Builds a directory from each segment's signatures (signatures[p] belongs to
// position p). More positions than 32 bits address give an empty directory.
RouteDirectory BuildRouteDirectory(const std::vector<std::vector<uint32_t>>& signatures, uint64_t epoch);

// Calls visit(signature ^ mask) for every mask of exactly `distance` bits
// among bits 0..23, bit tuples in lexicographic order: distance 0 visits the
// signature itself, 1 gives 24 calls (bit 0 first), 2 gives 276 calls
// ((0,1), (0,2) .. (22,23)). Bits 24..31 are never flipped.
template <typename Visit>
void VisitHammingNeighbors(uint32_t signature, int distance, Visit&& visit) {
  if (distance <= 0) {
    visit(signature);
    return;
  }
  if (distance > kRouteSignatureBits) return;
  int bits[kRouteSignatureBits];
  for (int i = 0; i < distance; ++i) bits[i] = i;
  for (;;) {
    uint32_t mask = 0;
    for (int i = 0; i < distance; ++i) mask |= uint32_t{1} << bits[i];
    visit(signature ^ mask);
    // Next combination in lexicographic order.
    int i = distance - 1;
    while (i >= 0 && bits[i] == kRouteSignatureBits - distance + i) --i;
    if (i < 0) return;
    ++bits[i];
    for (int j = i + 1; j < distance; ++j) bits[j] = bits[j - 1] + 1;
  }
}

// The sign signature of a query: bit d set when query[d] >= 0 (-0 sets it,
// NaN does not), for d below min(query length, 24).
uint32_t QuerySignature(std::span<const double> query);

// The routed selection over `segment_count` sealed segments, into out (the
// positions to search, in search order). Returns false, leaving out empty,
// when the query reaches fewer than 8 segments within distance 2 and every
// segment must be searched. scratch is reused between calls.
bool SelectRoutedSegments(const RouteDirectory& dir, size_t segment_count, std::span<const double> query,
                          std::vector<uint32_t>& out, std::vector<RoutedSegment>& scratch);

}  // namespace brindlow::ann
