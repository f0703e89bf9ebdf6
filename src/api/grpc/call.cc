#include "api/grpc/internal/call.h"

#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

namespace brindlow::api {

bool DecodeGRPCMessage(grpc::ByteBuffer& bytes, google::protobuf::MessageLite* msg) {
  // Parsed from the library's slices in place, without joining them first.
  grpc::ProtoBufferReader reader(&bytes);
  return msg->ParseFromZeroCopyStream(&reader);
}

void EncodeGRPCMessage(const google::protobuf::MessageLite& msg, grpc::ByteBuffer* out) {
  // One slice of the exact size: serialized straight into it, no copy.
  const size_t size = msg.ByteSizeLong();
  grpc::Slice slice(size);
  msg.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
  grpc::ByteBuffer bytes(&slice, 1);
  out->Swap(&bytes);
}

grpc::Status MalformedGRPCMessage(const google::protobuf::MessageLite& msg) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "malformed " + msg.GetTypeName() + " message");
}

grpc::Status GRPCCall::CancelledStatus() const {
  if (reason_state_.load(std::memory_order_acquire) == kReasonReady) return reason_;
  return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
}

void GRPCCall::MarkCancelled(grpc::Status status) {
  // The first reason is kept; it is published before the stop.
  int expected = kNoReason;
  if (reason_state_.compare_exchange_strong(expected, kReasonWriting, std::memory_order_acq_rel)) {
    reason_ = std::move(status);
    reason_state_.store(kReasonReady, std::memory_order_release);
  }
  stop_.request_stop();
}

}  // namespace brindlow::api
