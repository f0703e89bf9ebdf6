// HTTP test doubles: a request with its body in memory and a writer that
// records the answer, for calling handlers without a connection.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/http/message.h"

namespace brindlow::api::testing {

// A body held in memory.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int64_t DeclaredLength() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A request with an in-memory body; a target that does not parse fails the
// test and yields a request for "/".
inline Request NewRequest(std::string method, std::string target, std::string body = "", Headers headers = {},
                          std::string remote_addr = "192.0.2.1:1234") {
  Result<RequestTarget> parsed = ParseRequestTarget(target);
  EXPECT_TRUE(parsed.ok()) << target;
  RequestTarget t = parsed.ok() ? std::move(*parsed) : RequestTarget{"/", "/", "", ""};
  return Request(std::move(method), std::move(target), std::move(t), std::move(headers), std::move(remote_addr), 1,
                 1, std::make_unique<StringBody>(std::move(body)));
}

// Records an answer in memory: the first status, the headers as they were
// sent, the body and the last write deadline asked for.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header) return;
    wrote_header = true;
    code = status;
    sent = header_;
  }
  void Write(std::string_view data) override {
    if (!wrote_header) WriteHeader(200);
    body.append(data);
  }
  Error SetWriteDeadline(Clock::time_point deadline) override {
    write_deadline = deadline;
    return Error();
  }
  Error WriteStream(std::unique_ptr<AnswerPieces> pieces) override {
    streamed = true;
    return ResponseWriter::WriteStream(std::move(pieces));
  }

  int code = 200;
  bool wrote_header = false;
  Headers sent;  // the headers as of the first WriteHeader/Write
  std::string body;
  Clock::time_point write_deadline{};
  bool streamed = false;  // the answer was handed over in pieces

 private:
  Headers header_;
};

}  // namespace brindlow::api::testing
