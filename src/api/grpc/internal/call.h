// What a gRPC handler sees of its call (GRPCCall), and the typed reader and
// writer of a stream. The server (grpc_server.cc) decodes and encodes the
// messages itself, so a message that does not decode is the call's error
// rather than the end of its stream, and a refused call never costs a
// decode.
#pragma once

#include <atomic>
#include <stop_token>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "api/grpc/auth.h"
#include "api/grpc/status.h"

namespace brindlow::api {

// The message's bytes parsed into msg; false when they do not decode.
bool DecodeGRPCMessage(std::string_view bytes, google::protobuf::MessageLite* msg);
// The bytes of a gRPC message frame: the 5-byte prefix (not compressed,
// the length big-endian) and msg serialized, into out, replacing what it
// held.
void FrameGRPCMessage(const google::protobuf::MessageLite& msg, std::string* out);

// InvalidArgument naming the message that did not decode.
GRPCStatus MalformedGRPCMessage(const google::protobuf::MessageLite& msg);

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
  GRPCStatus CancelledStatus() const;

 protected:
  // Ends the call for the handler with status (the first reason counts).
  void MarkCancelled(GRPCStatus status);

 private:
  static constexpr int kNoReason = 0, kReasonWriting = 1, kReasonReady = 2;
  std::stop_source stop_;
  std::atomic<int> reason_state_{kNoReason};
  GRPCStatus reason_;
};

// The byte-level side of a stream, implemented by the server's stream
// calls; GRPCReader and GRPCWriter put types on it.
class GRPCStreamIO {
 public:
  enum class ReadResult { kMessage, kEnd, kFailed };
  virtual ~GRPCStreamIO() = default;
  // Waits for the next message: kEnd only for the client's half-close;
  // kFailed for anything else (then Failure()).
  virtual ReadResult ReadBytes(std::string* out) = 0;
  // Queues one message frame (FrameGRPCMessage) for sending; waits while
  // the queue is full. False once the stream cannot send (then Failure()).
  virtual bool WriteBytes(std::string&& frame) = 0;
  // Why the last read or write failed.
  virtual GRPCStatus Failure() const = 0;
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
    bytes_.clear();
    if (decoded) return true;
    done_ = true;
    status_ = MalformedGRPCMessage(*msg);
    return false;
  }
  const GRPCStatus& status() const { return status_; }

 private:
  GRPCStreamIO* io_;
  std::string bytes_;
  bool done_ = false;
  GRPCStatus status_;
};

// The messages of a server stream: each is serialized at once and queued,
// so the handler goes on producing while earlier ones are sent.
template <typename T>
class GRPCWriter {
 public:
  explicit GRPCWriter(GRPCStreamIO* io) : io_(io) {}
  // False once the client no longer takes messages (Failure() says why).
  bool Write(const T& msg) {
    std::string frame;
    FrameGRPCMessage(msg, &frame);
    return io_->WriteBytes(std::move(frame));
  }
  GRPCStatus Failure() const { return io_->Failure(); }

 private:
  GRPCStreamIO* io_;
};

}  // namespace brindlow::api
