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

// Each sentinel is checked against both mappings, bare and wrapped in context. The table pairs
// each code with its answer: invalid-argument 400, not-found 404, already-exists 409,
// unimplemented 501, unavailable 503. Resource-exhausted is 500 over HTTP yet kResourceExhausted
// over gRPC, and internal is 500.
TEST(ErrorStatusTest, EveryPredefinedErrorMapsByItsCode) {
  struct Case {
    const char* name;
    // The predefined error under test, copied into the case.
    Error err;
    int status;
    GRPCCode grpc;
  };
// #e turns the sentinel's expression into the case name, so a failure names it without a separate
// string.
#define CASE(e, status, grpc_code) Case{#e, e, status, GRPCCode::grpc_code}
  const Case cases[] = {
      // base
      CASE(ErrNotExist, 404, kNotFound),
      CASE(ErrJSONUnsupportedValue, 400, kInvalidArgument),
      CASE(ErrInvalidJSON, 400, kInvalidArgument),
      // A missing file met by a write is a failed system call, not an absent vector.
      Case{"PathError(ENOENT)", PathError("open", "/x", ENOENT), 500, GRPCCode::kInternal},
      // config
      CASE(config::ErrDecode, 400, kInvalidArgument),
      CASE(config::ErrAPIKeyRequired, 400, kInvalidArgument),
      // HTTP transport and answers
      CASE(ErrBodyTooLarge, 500, kResourceExhausted),
      CASE(api::ErrUnexpectedEOF, 400, kInvalidArgument),
      CASE(ErrIOTimeout, 503, kUnavailable),
      CASE(ErrNotSupported, 501, kUnimplemented),
      CASE(ErrInvalidEscape, 400, kInvalidArgument),
      CASE(ErrDeadlineExceeded, 503, kUnavailable),
      CASE(front::ErrInvalidCursor, 400, kInvalidArgument),
      // vector service
      CASE(core::ErrInvalidID, 400, kInvalidArgument),
      CASE(core::ErrInvalidValues, 400, kInvalidArgument),
      CASE(core::ErrVectorDimTooHigh, 400, kInvalidArgument),
      CASE(core::ErrInvalidK, 400, kInvalidArgument),
      CASE(core::ErrKTooHigh, 400, kInvalidArgument),
      CASE(core::ErrInvalidMetric, 400, kInvalidArgument),
      CASE(core::ErrFilteredUnsupported, 501, kUnimplemented),
      CASE(core::ErrValuesNotFinite, 400, kInvalidArgument),
      // receiving prebuilt segments: a used-up bound is told as such
      CASE(core::ErrPrebuiltReservationsExhausted, 500, kResourceExhausted),
      CASE(core::ErrPrebuiltRecordNotFinite, 400, kInvalidArgument),
      CASE(ann::ErrPrebuiltValuesNotFinite, 400, kInvalidArgument),
      // storage
      CASE(core::ErrInvalidResolverCheckpointEntry, 500, kInternal),
      CASE(core::ErrDuplicateResolverCheckpointInternalID, 500, kInternal),
      CASE(core::ErrInvalidIDMappingEntry, 400, kInvalidArgument),
      CASE(core::ErrDuplicateExternalIDInWindow, 400, kInvalidArgument),
      CASE(core::ErrDuplicateInternalIDInWindow, 400, kInvalidArgument),
      CASE(core::ErrExternalIDMapsElsewhere, 409, kAlreadyExists),
      CASE(core::ErrInternalIDMapsElsewhere, 409, kAlreadyExists),
      // exact index
      CASE(index::ErrVectorExists, 409, kAlreadyExists),
      CASE(index::ErrVectorNotFound, 404, kNotFound),
      CASE(index::ErrAddVectors32NotOffered, 501, kUnimplemented),
      // approximate indexes and their files
      CASE(ann::ErrInvalidK, 400, kInvalidArgument),
      CASE(ann::ErrInvalidVectorDim, 400, kInvalidArgument),
      CASE(ann::ErrQuantizedIndex, 500, kInternal),
      CASE(ann::ErrStagedPublishNotOffered, 501, kUnimplemented),
      CASE(ann::ErrStopped, 500, kInternal),
      CASE(ann::ErrCompactedIndex, 500, kInternal),
      CASE(ann::ErrIndexClosed, 500, kInternal),
      CASE(ann::ErrIndexFull, 500, kResourceExhausted),
      CASE(ann::ErrAdjacencyOverflow, 500, kResourceExhausted),
      CASE(ann::ErrIVFVectorDim, 400, kInvalidArgument),
      CASE(ann::ErrIVFQueryDim, 400, kInvalidArgument),
      CASE(ann::ErrSealedSegmentVisitorRequired, 400, kInvalidArgument),
      CASE(ann::ErrEOF, 500, kInternal),
      CASE(ann::ErrUnexpectedEOF, 500, kInternal),
      CASE(ann::ErrShortWrite, 500, kInternal),
      CASE(ann::ErrSnapshotFileSize, 500, kInternal),
      CASE(ann::ErrUnsupportedSnapshotEncoding, 500, kInternal),
      CASE(ann::ErrInvalidSegmentIdentity, 500, kInternal),
      CASE(ann::ErrInvalidSegmentBounds, 500, kInternal),
      CASE(ann::ErrSegmentPayloadMismatch, 500, kInternal),
      CASE(ann::ErrSegmentPayloadChecksum, 500, kInternal),
      CASE(ann::ErrSegmentedCompactMagic, 500, kInternal),
      CASE(ann::ErrSegmentedCompactHeader, 500, kInternal),
      CASE(ann::ErrSegmentedCompactDelta, 500, kInternal),
      CASE(ann::ErrSegmentedSnapshot, 500, kInternal),
      CASE(ann::ErrSegmentedDeltaCount, 500, kInternal),
      CASE(ann::ErrSegmentNotPublishable, 500, kInternal),
      CASE(ann::ErrPrebuiltArgumentsRequired, 400, kInvalidArgument),
      CASE(ann::ErrPrebuiltNotLive, 500, kInternal),
      CASE(ann::ErrPrebuiltChanged, 503, kUnavailable),
      CASE(ann::ErrSnapshotTooLarge, 500, kResourceExhausted),
      CASE(ann::ErrSnapshotStagerClosed, 500, kInternal),
      CASE(ann::ErrSnapshotPathRequired, 400, kInvalidArgument),
      CASE(ann::ErrSnapshotExceedsManifest, 500, kInternal),
      CASE(ann::ErrSnapshotSizeMismatch, 500, kInternal),
      CASE(ann::ErrSnapshotChecksumMismatch, 500, kInternal),
      CASE(ann::ErrSnapshotDestinationExists, 409, kAlreadyExists),
  };
#undef CASE
  for (const Case& c : cases) {
    // The code's name is printed beside the sentinel, so a failure shows which code the sentinel
    // now carries.
    EXPECT_EQ(StatusFromServiceError(c.err), c.status) << c.name << ": " << ErrorCodeName(c.err.code());
    // The code, and so the status, survives the context callers add.
    EXPECT_EQ(StatusFromServiceError(Wrap(Wrap(c.err, "shard 1"), "search")), c.status) << c.name;
    // gRPC decides by the same code, and carries the whole text.
    EXPECT_EQ(GRPCStatusFromError(c.err).code(), c.grpc) << c.name;
    // Wrap adds its context in front with ": ", the outer call first, so the text reads "search:
    // shard 1: " and then the cause.
    GRPCStatus wrapped = GRPCStatusFromError(Wrap(Wrap(c.err, "shard 1"), "search"));
    EXPECT_EQ(wrapped.code(), c.grpc) << c.name;
    // The gRPC message keeps the whole wrapped text, not just the sentinel's own message.
    EXPECT_EQ(wrapped.message(), "search: shard 1: " + c.err.message()) << c.name;
  }
}

TEST(ErrorStatusTest, TheCodeDecidesNotTheText) {
  // The text reads like a bad-argument message, but kInternal still gives 500: the text is never
  // inspected.
  EXPECT_EQ(StatusFromServiceError(Error::New(ErrorCode::kInternal, "k must be greater than 0")), 500);
  EXPECT_EQ(GRPCStatusFromError(Error::New(ErrorCode::kInternal, "k must be greater than 0")).code(),
            GRPCCode::kInternal);
  // A default-constructed Error stands for no error and maps to an OK gRPC status.
  EXPECT_TRUE(GRPCStatusFromError(Error()).ok());
  // Any kInvalidArgument error gives 400, whatever its text.
  EXPECT_EQ(StatusFromServiceError(Error::New(ErrorCode::kInvalidArgument, "anything")), 400);
  // A joined error answers as its first member.
  EXPECT_EQ(StatusFromServiceError(Join({index::ErrVectorNotFound, ann::ErrIndexFull})), 404);
  // A cause given another code where it happened answers by the new code.
  EXPECT_EQ(StatusFromServiceError(Wrap(ErrInvalidJSON, "read snapshot", ErrorCode::kDataLoss)), 500);
}

}  // namespace
}  // namespace brindlow::api
