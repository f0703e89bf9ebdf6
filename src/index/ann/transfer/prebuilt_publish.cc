#include "index/ann/transfer/prebuilt_publish.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/finite.h"
#include "index/ann/format/mapped_snapshot.h"
#include "index/ann/format/snapshot.h"

namespace brindlow::ann {

namespace {

const Error kCardinality = Error::New(ErrorCode::kDataLoss, "prebuilt snapshot cardinality does not match manifest");
const Error kManifestMismatch = Error::New(ErrorCode::kDataLoss, "prebuilt snapshot does not match manifest");

// The segment of a prebuilt snapshot file that its manifest vouches for.
// The file is mapped once and exactly the mapped bytes are verified (size,
// then digest) and decoded, so a file replaced between a check by path and
// a second open cannot slip in unverified. The decoded segment must then be
// the one the manifest describes: its node count (tombstones are left to
// the publication, which refuses them), dimension and ID range.
brindlow::Result<std::unique_ptr<GraphIndex>> OpenVerifiedPrebuiltFile(const std::string& path,
                                                                       const SegmentManifest& manifest) {
  if (Error err = manifest.Validate(); !err.ok()) return err;
  auto mapped = MapSnapshotFile(path);
  if (!mapped.ok()) {
    // An empty file cannot be mapped: it is a payload of the wrong size.
    if (mapped.error().Is(ErrSnapshotFileSize)) return manifest.VerifyPayloadBytes({});
    return mapped.error();
  }
  std::shared_ptr<MappedSnapshot> mapping = std::move(*mapped);
  if (Error err = manifest.VerifyPayloadBytes(mapping->bytes()); !err.ok()) {
    (void)ReleaseSnapshotReference(std::move(mapping));
    return err;
  }
  GraphIndexResult decoded = UnmarshalCompactBinary(SnapshotView::Of(mapping));
  // A "BRANN004" segment with nodes now holds its own reference; after any
  // other outcome ours is the last and the mapping goes here.
  Error release = ReleaseSnapshotReference(std::move(mapping));
  if (!decoded.ok()) return Wrap(decoded.error(), "open prebuilt ANN snapshot");
  std::unique_ptr<GraphIndex> segment = std::move(decoded).value();
  auto refuse = [&segment](Error err) -> brindlow::Result<std::unique_ptr<GraphIndex>> {
    (void)segment->Close();
    return err;
  };
  if (!release.ok()) return refuse(Wrap(release, "open prebuilt ANN snapshot"));
  if (segment->Stats().nodes != manifest.nodes) return refuse(kCardinality);
  auto mismatch = [](std::string_view what, int64_t got, int64_t want) {
    return WrapText(kManifestMismatch,
                    fmt::format("prebuilt snapshot {} {} does not match manifest {}", what, got, want));
  };
  if (segment->dim() != manifest.dimension) return refuse(mismatch("dimension", segment->dim(), manifest.dimension));
  const std::vector<int64_t> ids = segment->NodeIDs();
  const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
  if (*lo != manifest.first_id) return refuse(mismatch("first ID", *lo, manifest.first_id));
  if (*hi != manifest.last_id) return refuse(mismatch("last ID", *hi, manifest.last_id));
  if (Error err = CheckPrebuiltValuesFinite(*segment); !err.ok()) return refuse(err);
  return segment;
}

}  // namespace

Error CheckPrebuiltValuesFinite(const GraphIndex& segment) {
  return segment.VisitLiveVectors32([](int64_t, std::span<const float> values) {
    return AllFinite(values) ? Error() : ErrPrebuiltValuesNotFinite;
  });
}

Error PublishPrebuiltSnapshotFile(ApproximateIndex& index, const std::string& path, const SegmentManifest& manifest) {
  auto opened = OpenVerifiedPrebuiltFile(path, manifest);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<GraphIndex> segment = std::move(opened).value();
  if (Error err = index.PublishPrebuiltSegment(segment); !err.ok()) {
    (void)segment->Close();  // releases the file mapping now
    return err;
  }
  return {};
}

brindlow::Result<std::shared_ptr<GraphIndex>> OpenPrebuiltSnapshotFile(const std::string& path,
                                                                      const SegmentManifest& manifest) {
  auto opened = OpenVerifiedPrebuiltFile(path, manifest);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<GraphIndex> segment = std::move(opened).value();
  if (segment->Stats().deleted != 0) {
    (void)segment->Close();
    return kCardinality;
  }
  return segment;
}

brindlow::Result<std::vector<int64_t>> PrebuiltSnapshotIDsFromFile(const std::string& path,
                                                                   const SegmentManifest& manifest) {
  auto opened = OpenVerifiedPrebuiltFile(path, manifest);
  if (!opened.ok()) return opened.error();
  const std::unique_ptr<GraphIndex> segment = std::move(opened).value();
  const ann::Stats st = segment->Stats();
  std::vector<int64_t> ids;
  if (st.deleted == 0) ids = segment->NodeIDs();
  (void)segment->Close();
  if (st.deleted != 0) return kCardinality;
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace brindlow::ann
