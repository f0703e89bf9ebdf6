/*
 * Frames and decodes gRPC messages and records why a call was cancelled. A framed message is a
 * zero compressed-flag byte, a four-byte big-endian length and then the serialized bytes.
 * MarkCancelled stores only the first reason, and CancelledStatus returns it once it is fully
 * written, else a generic Cancelled status.
 */
#include "api/grpc/internal/call.h"

namespace brindlow::api {

bool DecodeGRPCMessage(std::string_view bytes, google::protobuf::MessageLite* msg) {
  return msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

void FrameGRPCMessage(const google::protobuf::MessageLite& msg, std::string* out) {
  // Serialized straight after its prefix: one allocation, no copy.
  const size_t size = msg.ByteSizeLong();
  out->resize(5 + size);
  (*out)[0] = 0;
  // Big-endian length: a size of 300 (0x12C) gives the bytes 0, 0, 1, 0x2C.
  for (int i = 0; i < 4; i++) (*out)[1 + i] = static_cast<char>(size >> (24 - 8 * i));
  msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out->data() + 5));
}

GRPCStatus MalformedGRPCMessage(const google::protobuf::MessageLite& msg) {
  return GRPCStatus(GRPCCode::kInvalidArgument, "malformed " + msg.GetTypeName() + " message");
}

GRPCStatus GRPCCall::CancelledStatus() const {
  if (reason_state_.load(std::memory_order_acquire) == kReasonReady) return reason_;
  return GRPCStatus(GRPCCode::kCancelled, "call cancelled");
}

void GRPCCall::MarkCancelled(GRPCStatus status) {
  // The first reason is kept; it is published before the stop.
  int expected = kNoReason;
  if (reason_state_.compare_exchange_strong(expected, kReasonWriting, std::memory_order_acq_rel)) {
    reason_ = std::move(status);
    reason_state_.store(kReasonReady, std::memory_order_release);
  }
  stop_.request_stop();
}

}  // namespace brindlow::api
