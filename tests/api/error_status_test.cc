// The HTTP status of every predefined error of the system: one switch on the
// error's code decides it, so a sentinel whose code changes changes its
// answer here first.
#include <cerrno>

#include <gtest/gtest.h>

#include "api/internal/answers.h"
#include "api/http/message.h"
#include "api/http/server.h"
#include "base/file_util.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "core/service/vector_service.h"
#include "core/storage/id_resolver.h"
#include "core/storage/persistence.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/ann_types.h"
#include "index/ann/format/byte_io.h"
#include "index/ann/ivf/ivf_index.h"
#include "index/ann/format/mapped_snapshot.h"
#include "index/ann/transfer/segment_catalog.h"
#include "index/ann/transfer/segment_manifest.h"
#include "index/ann/segmented/segmented_index.h"
#include "index/ann/format/segmented_snapshot.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/transfer/snapshot_export.h"
#include "index/ann/transfer/snapshot_stager.h"
#include "index/vector_index.h"

namespace brindlow::api {
namespace {

TEST(ErrorStatusTest, EveryPredefinedErrorMapsByItsCode) {
  struct Case {
    const char* name;
    Error err;
    int status;
  };
#define CASE(e, status) Case{#e, e, status}
  const Case cases[] = {
      // base
      CASE(ErrNotExist, 404),
      CASE(ErrJSONUnsupportedValue, 400),
      CASE(ErrInvalidJSON, 400),
      // A missing file met by a write is a failed system call, not an absent vector.
      Case{"PathError(ENOENT)", PathError("open", "/x", ENOENT), 500},
      // config
      CASE(config::ErrDecode, 400),
      CASE(config::ErrAPIKeyRequired, 400),
      // HTTP transport and answers
      CASE(ErrBodyTooLarge, 500),
      CASE(api::ErrUnexpectedEOF, 400),
      CASE(ErrIOTimeout, 503),
      CASE(ErrNotSupported, 501),
      CASE(ErrInvalidEscape, 400),
      CASE(ErrDeadlineExceeded, 503),
      CASE(ErrInvalidCursor, 400),
      // vector service
      CASE(core::ErrInvalidID, 400),
      CASE(core::ErrInvalidValues, 400),
      CASE(core::ErrVectorDimTooHigh, 400),
      CASE(core::ErrInvalidK, 400),
      CASE(core::ErrKTooHigh, 400),
      CASE(core::ErrInvalidMetric, 400),
      CASE(core::ErrFilteredUnsupported, 501),
      CASE(core::ErrValuesNotFinite, 400),
      // storage
      CASE(core::ErrInvalidResolverCheckpointEntry, 500),
      CASE(core::ErrDuplicateResolverCheckpointInternalID, 500),
      CASE(core::ErrInvalidIDMappingEntry, 400),
      CASE(core::ErrDuplicateExternalIDInWindow, 400),
      CASE(core::ErrDuplicateInternalIDInWindow, 400),
      CASE(core::ErrExternalIDMapsElsewhere, 409),
      CASE(core::ErrInternalIDMapsElsewhere, 409),
      // exact index
      CASE(index::ErrVectorExists, 409),
      CASE(index::ErrVectorNotFound, 404),
      CASE(index::ErrAddVectors32NotOffered, 501),
      // approximate indexes and their files
      CASE(ann::ErrInvalidK, 400),
      CASE(ann::ErrInvalidVectorDim, 400),
      CASE(ann::ErrQuantizedIndex, 500),
      CASE(ann::ErrStagedPublishNotOffered, 501),
      CASE(ann::ErrStopped, 500),
      CASE(ann::ErrCompactedIndex, 500),
      CASE(ann::ErrIndexClosed, 500),
      CASE(ann::ErrIndexFull, 500),
      CASE(ann::ErrAdjacencyOverflow, 500),
      CASE(ann::ErrIVFVectorDim, 400),
      CASE(ann::ErrIVFQueryDim, 400),
      CASE(ann::ErrSealedSegmentVisitorRequired, 400),
      CASE(ann::ErrEOF, 500),
      CASE(ann::ErrUnexpectedEOF, 500),
      CASE(ann::ErrShortWrite, 500),
      CASE(ann::ErrSnapshotFileSize, 500),
      CASE(ann::ErrUnsupportedSnapshotEncoding, 500),
      CASE(ann::ErrInvalidSegmentIdentity, 500),
      CASE(ann::ErrInvalidSegmentBounds, 500),
      CASE(ann::ErrSegmentPayloadMismatch, 500),
      CASE(ann::ErrSegmentPayloadChecksum, 500),
      CASE(ann::ErrSegmentedCompactMagic, 500),
      CASE(ann::ErrSegmentedCompactHeader, 500),
      CASE(ann::ErrSegmentedCompactDelta, 500),
      CASE(ann::ErrSegmentedSnapshot, 500),
      CASE(ann::ErrSegmentedDeltaCount, 500),
      CASE(ann::ErrSegmentNotPublishable, 500),
      CASE(ann::ErrPrebuiltArgumentsRequired, 400),
      CASE(ann::ErrPrebuiltNotLive, 500),
      CASE(ann::ErrPrebuiltChanged, 503),
      CASE(ann::ErrSnapshotTooLarge, 500),
      CASE(ann::ErrSnapshotStagerClosed, 500),
      CASE(ann::ErrSnapshotPathRequired, 400),
      CASE(ann::ErrSnapshotExceedsManifest, 500),
      CASE(ann::ErrSnapshotSizeMismatch, 500),
      CASE(ann::ErrSnapshotChecksumMismatch, 500),
      CASE(ann::ErrSnapshotDestinationExists, 409),
  };
#undef CASE
  for (const Case& c : cases) {
    EXPECT_EQ(StatusFromServiceError(c.err), c.status) << c.name << ": " << ErrorCodeName(c.err.code());
    // The code, and so the status, survives the context callers add.
    EXPECT_EQ(StatusFromServiceError(Wrap(Wrap(c.err, "shard 1"), "search")), c.status) << c.name;
  }
}

TEST(ErrorStatusTest, TheCodeDecidesNotTheText) {
  EXPECT_EQ(StatusFromServiceError(Error::New(ErrorCode::kInternal, "k must be greater than 0")), 500);
  EXPECT_EQ(StatusFromServiceError(Error::New(ErrorCode::kInvalidArgument, "anything")), 400);
  // A joined error answers as its first member.
  EXPECT_EQ(StatusFromServiceError(Join({index::ErrVectorNotFound, ann::ErrIndexFull})), 404);
  // A cause given another code where it happened answers by the new code.
  EXPECT_EQ(StatusFromServiceError(Wrap(ErrInvalidJSON, "read snapshot", ErrorCode::kDataLoss)), 500);
}

}  // namespace
}  // namespace brindlow::api
