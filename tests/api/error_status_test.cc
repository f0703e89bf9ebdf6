// The HTTP status and the gRPC code of every predefined error of the system:
// one switch on the error's code decides each, so a sentinel whose code
// changes changes its answers here first.
#include <cerrno>

#include <gtest/gtest.h>

#include "api/grpc/status.h"
#include "api/http/message.h"
#include "api/http/server.h"
#include "api/internal/answers.h"
#include "base/file_util.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "core/service/shard.h"
#include "core/service/vector_service.h"
#include "core/storage/id_resolver.h"
#include "core/storage/persistence.h"
#include "core/storage/prebuilt_record_spool.h"
#include "front/list_pages.h"
#include "index/ann/ann_types.h"
#include "index/ann/format/byte_io.h"
#include "index/ann/format/mapped_snapshot.h"
#include "index/ann/format/segmented_snapshot.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/ivf/ivf_index.h"
#include "index/ann/segmented/segmented_index.h"
#include "index/ann/transfer/prebuilt_publish.h"
#include "index/ann/transfer/segment_catalog.h"
#include "index/ann/transfer/segment_manifest.h"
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
    grpc::StatusCode grpc;
  };
#define CASE(e, status, grpc_code) Case{#e, e, status, grpc::StatusCode::grpc_code}
  const Case cases[] = {
      // base
      CASE(ErrNotExist, 404, NOT_FOUND),
      CASE(ErrJSONUnsupportedValue, 400, INVALID_ARGUMENT),
      CASE(ErrInvalidJSON, 400, INVALID_ARGUMENT),
      // A missing file met by a write is a failed system call, not an absent vector.
      Case{"PathError(ENOENT)", PathError("open", "/x", ENOENT), 500, grpc::StatusCode::INTERNAL},
      // config
      CASE(config::ErrDecode, 400, INVALID_ARGUMENT),
      CASE(config::ErrAPIKeyRequired, 400, INVALID_ARGUMENT),
      // HTTP transport and answers
      CASE(ErrBodyTooLarge, 500, RESOURCE_EXHAUSTED),
      CASE(api::ErrUnexpectedEOF, 400, INVALID_ARGUMENT),
      CASE(ErrIOTimeout, 503, UNAVAILABLE),
      CASE(ErrNotSupported, 501, UNIMPLEMENTED),
      CASE(ErrInvalidEscape, 400, INVALID_ARGUMENT),
      CASE(ErrDeadlineExceeded, 503, UNAVAILABLE),
      CASE(front::ErrInvalidCursor, 400, INVALID_ARGUMENT),
      // vector service
      CASE(core::ErrInvalidID, 400, INVALID_ARGUMENT),
      CASE(core::ErrInvalidValues, 400, INVALID_ARGUMENT),
      CASE(core::ErrVectorDimTooHigh, 400, INVALID_ARGUMENT),
      CASE(core::ErrInvalidK, 400, INVALID_ARGUMENT),
      CASE(core::ErrKTooHigh, 400, INVALID_ARGUMENT),
      CASE(core::ErrInvalidMetric, 400, INVALID_ARGUMENT),
      CASE(core::ErrFilteredUnsupported, 501, UNIMPLEMENTED),
      CASE(core::ErrValuesNotFinite, 400, INVALID_ARGUMENT),
      // receiving prebuilt segments: a used-up bound is told as such
      CASE(core::ErrPrebuiltReservationsExhausted, 500, RESOURCE_EXHAUSTED),
      CASE(core::ErrPrebuiltRecordNotFinite, 400, INVALID_ARGUMENT),
      CASE(ann::ErrPrebuiltValuesNotFinite, 400, INVALID_ARGUMENT),
      // storage
      CASE(core::ErrInvalidResolverCheckpointEntry, 500, INTERNAL),
      CASE(core::ErrDuplicateResolverCheckpointInternalID, 500, INTERNAL),
      CASE(core::ErrInvalidIDMappingEntry, 400, INVALID_ARGUMENT),
      CASE(core::ErrDuplicateExternalIDInWindow, 400, INVALID_ARGUMENT),
      CASE(core::ErrDuplicateInternalIDInWindow, 400, INVALID_ARGUMENT),
      CASE(core::ErrExternalIDMapsElsewhere, 409, ALREADY_EXISTS),
      CASE(core::ErrInternalIDMapsElsewhere, 409, ALREADY_EXISTS),
      // exact index
      CASE(index::ErrVectorExists, 409, ALREADY_EXISTS),
      CASE(index::ErrVectorNotFound, 404, NOT_FOUND),
      CASE(index::ErrAddVectors32NotOffered, 501, UNIMPLEMENTED),
      // approximate indexes and their files
      CASE(ann::ErrInvalidK, 400, INVALID_ARGUMENT),
      CASE(ann::ErrInvalidVectorDim, 400, INVALID_ARGUMENT),
      CASE(ann::ErrQuantizedIndex, 500, INTERNAL),
      CASE(ann::ErrStagedPublishNotOffered, 501, UNIMPLEMENTED),
      CASE(ann::ErrStopped, 500, INTERNAL),
      CASE(ann::ErrCompactedIndex, 500, INTERNAL),
      CASE(ann::ErrIndexClosed, 500, INTERNAL),
      CASE(ann::ErrIndexFull, 500, RESOURCE_EXHAUSTED),
      CASE(ann::ErrAdjacencyOverflow, 500, RESOURCE_EXHAUSTED),
      CASE(ann::ErrIVFVectorDim, 400, INVALID_ARGUMENT),
      CASE(ann::ErrIVFQueryDim, 400, INVALID_ARGUMENT),
      CASE(ann::ErrSealedSegmentVisitorRequired, 400, INVALID_ARGUMENT),
      CASE(ann::ErrEOF, 500, INTERNAL),
      CASE(ann::ErrUnexpectedEOF, 500, INTERNAL),
      CASE(ann::ErrShortWrite, 500, INTERNAL),
      CASE(ann::ErrSnapshotFileSize, 500, INTERNAL),
      CASE(ann::ErrUnsupportedSnapshotEncoding, 500, INTERNAL),
      CASE(ann::ErrInvalidSegmentIdentity, 500, INTERNAL),
      CASE(ann::ErrInvalidSegmentBounds, 500, INTERNAL),
      CASE(ann::ErrSegmentPayloadMismatch, 500, INTERNAL),
      CASE(ann::ErrSegmentPayloadChecksum, 500, INTERNAL),
      CASE(ann::ErrSegmentedCompactMagic, 500, INTERNAL),
      CASE(ann::ErrSegmentedCompactHeader, 500, INTERNAL),
      CASE(ann::ErrSegmentedCompactDelta, 500, INTERNAL),
      CASE(ann::ErrSegmentedSnapshot, 500, INTERNAL),
      CASE(ann::ErrSegmentedDeltaCount, 500, INTERNAL),
      CASE(ann::ErrSegmentNotPublishable, 500, INTERNAL),
      CASE(ann::ErrPrebuiltArgumentsRequired, 400, INVALID_ARGUMENT),
      CASE(ann::ErrPrebuiltNotLive, 500, INTERNAL),
      CASE(ann::ErrPrebuiltChanged, 503, UNAVAILABLE),
      CASE(ann::ErrSnapshotTooLarge, 500, RESOURCE_EXHAUSTED),
      CASE(ann::ErrSnapshotStagerClosed, 500, INTERNAL),
      CASE(ann::ErrSnapshotPathRequired, 400, INVALID_ARGUMENT),
      CASE(ann::ErrSnapshotExceedsManifest, 500, INTERNAL),
      CASE(ann::ErrSnapshotSizeMismatch, 500, INTERNAL),
      CASE(ann::ErrSnapshotChecksumMismatch, 500, INTERNAL),
      CASE(ann::ErrSnapshotDestinationExists, 409, ALREADY_EXISTS),
  };
#undef CASE
  for (const Case& c : cases) {
    EXPECT_EQ(StatusFromServiceError(c.err), c.status) << c.name << ": " << ErrorCodeName(c.err.code());
    // The code, and so the status, survives the context callers add.
    EXPECT_EQ(StatusFromServiceError(Wrap(Wrap(c.err, "shard 1"), "search")), c.status) << c.name;
    // gRPC decides by the same code, and carries the whole text.
    EXPECT_EQ(GRPCStatusFromError(c.err).error_code(), c.grpc) << c.name;
    grpc::Status wrapped = GRPCStatusFromError(Wrap(Wrap(c.err, "shard 1"), "search"));
    EXPECT_EQ(wrapped.error_code(), c.grpc) << c.name;
    EXPECT_EQ(wrapped.error_message(), "search: shard 1: " + c.err.message()) << c.name;
  }
}

TEST(ErrorStatusTest, TheCodeDecidesNotTheText) {
  EXPECT_EQ(StatusFromServiceError(Error::New(ErrorCode::kInternal, "k must be greater than 0")), 500);
  EXPECT_EQ(GRPCStatusFromError(Error::New(ErrorCode::kInternal, "k must be greater than 0")).error_code(),
            grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(GRPCStatusFromError(Error()).ok());
  EXPECT_EQ(StatusFromServiceError(Error::New(ErrorCode::kInvalidArgument, "anything")), 400);
  // A joined error answers as its first member.
  EXPECT_EQ(StatusFromServiceError(Join({index::ErrVectorNotFound, ann::ErrIndexFull})), 404);
  // A cause given another code where it happened answers by the new code.
  EXPECT_EQ(StatusFromServiceError(Wrap(ErrInvalidJSON, "read snapshot", ErrorCode::kDataLoss)), 500);
}

}  // namespace
}  // namespace brindlow::api
