// What a gRPC handler sees of its call (GRPCCall), and the typed reader and
// writer of a stream. The server (grpc_server.cc) decodes and encodes the
// messages itself, from and to the library's byte buffers, so a message
// that does not decode is the call's error rather than the end of its
// stream, and a refused call never costs a decode.
#pragma once

#include <atomic>
#include <stop_token>
#include <string>

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "api/grpc/auth.h"

namespace brindlow::api {

// The message's bytes parsed into msg; false when they do not decode.
bool DecodeGRPCMessage(grpc::ByteBuffer& bytes, google::protobuf::MessageLite* msg);
// msg serialized into out, replacing what it held.
void EncodeGRPCMessage(const google::protobuf::MessageLite& msg, grpc::ByteBuffer* out);

// InvalidArgument naming the message that did not decode.
grpc::Status MalformedGRPCMessage(const google::protobuf::MessageLite& msg);

// One call as its handler sees it.
class GRPCCall {
 public:
  virtual ~GRPCCall() = default;

  // True once the call is over for the handler: the client cancelled or
  // left, its deadline passed, a read or write waited past its timeout, or
  // (for a stream) the server began to stop. stop_token() fires then too,
  // so work that cannot poll (a graph build) can watch it.
  bool IsCancelled() const { return stop_.stop_requested(); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  // The status a cancelled call answers with (Cancelled unless the server
  // ended it for a reason of its own).
  grpc::Status CancelledStatus() const;

 protected:
  // Ends the call for the handler with status (the first reason counts).
  void MarkCancelled(grpc::Status status);

 private:
  static constexpr int kNoReason = 0, kReasonWriting = 1, kReasonReady = 2;
  std::stop_source stop_;
  std::atomic<int> reason_state_{kNoReason};
  grpc::Status reason_;
};

// The byte-level side of a stream, implemented by the server's stream
// calls; GRPCReader and GRPCWriter put types on it.
class GRPCStreamIO {
 public:
  enum class ReadResult { kMessage, kEnd, kFailed };
  virtual ~GRPCStreamIO() = default;
  // Waits for the next message, at most the read timeout: kEnd only for
  // the client's half-close; kFailed for anything else (then Failure()).
  virtual ReadResult ReadBytes(grpc::ByteBuffer* out) = 0;
  // Queues one message for sending; waits, at most the write timeout, while
  // the queue is full. False once the stream cannot send (then Failure()).
  virtual bool WriteBytes(grpc::ByteBuffer&& msg) = 0;
  // Why the last read or write failed.
  virtual grpc::Status Failure() const = 0;
};

// The messages of a client stream, one at a time.
template <typename T>
class GRPCReader {
 public:
  explicit GRPCReader(GRPCStreamIO* io) : io_(io) {}

  // The next message into msg. False at the end of the stream, which
  // status() explains: OK only when the client closed its side; a message
  // that does not decode, a read past the read timeout, a cancelled call or
  // the server's stop are errors, and the handler commits nothing on them.
  bool Read(T* msg) {
    if (done_) return false;
    switch (io_->ReadBytes(&bytes_)) {
      case GRPCStreamIO::ReadResult::kMessage:
        break;
      case GRPCStreamIO::ReadResult::kEnd:
        done_ = true;
        return false;
      case GRPCStreamIO::ReadResult::kFailed:
        done_ = true;
        status_ = io_->Failure();
        return false;
    }
    msg->Clear();
    const bool decoded = DecodeGRPCMessage(bytes_, msg);
    bytes_.Clear();
    if (decoded) return true;
    done_ = true;
    status_ = MalformedGRPCMessage(*msg);
    return false;
  }
  const grpc::Status& status() const { return status_; }

 private:
  GRPCStreamIO* io_;
  grpc::ByteBuffer bytes_;
  bool done_ = false;
  grpc::Status status_;
};

// The messages of a server stream: each is serialized at once and queued,
// so the handler goes on producing while earlier ones are sent.
template <typename T>
class GRPCWriter {
 public:
  explicit GRPCWriter(GRPCStreamIO* io) : io_(io) {}
  // False once the client no longer takes messages (Failure() says why).
  bool Write(const T& msg) {
    grpc::ByteBuffer bytes;
    EncodeGRPCMessage(msg, &bytes);
    return io_->WriteBytes(std::move(bytes));
  }
  grpc::Status Failure() const { return io_->Failure(); }

 private:
  GRPCStreamIO* io_;
};

}  // namespace brindlow::api
