// A raw gRPC client over one plain HTTP/2 connection (nghttp2), for the
// clients the library's own would never be: one that grants the server no
// flow-control window, so no answer's body can go out, or grants it a
// little at a time; one whose calls send a header, or a message, and then
// nothing, or their bytes a little at a time; one that resets its calls as
// soon as it opens them; one that connects from a chosen loopback address,
// so a test can be several client hosts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

namespace brindlow::api::testing {

class RawGRPCConn {
 public:
  struct Stream {
    bool answered = false;      // the answer's head came
    bool closed = false;        // answered, or reset
    std::string grpc_status;    // from the trailers
    std::string grpc_message;
    uint32_t reset_code = 0;    // RST_STREAM's code when reset
    size_t body_bytes = 0;      // answer bytes received
  };

  // window: the initial stream window the client grants (0: none at all).
  // from: the loopback address the connection comes from.
  RawGRPCConn(int port, uint32_t window, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, OnSend);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The server's stream limit holds the rest back; the client's own
    // window updates would open what the test keeps shut.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, 1);
    nghttp2_session_send(session_);
  }
  ~RawGRPCConn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (fd_ >= 0) close(fd_);
  }
  RawGRPCConn(const RawGRPCConn&) = delete;
  RawGRPCConn& operator=(const RawGRPCConn&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Opens a call of path with msg as its one message; with end, the
  // client's side closes after it (a unary call), else it stays open. The
  // stream's ID, or a negative value.
  int32_t Start(const std::string& path, const google::protobuf::MessageLite& msg, bool end = true) {
    return StartBytes(path, Frame(msg), end);
  }
  // Opens a call of path whose first bytes are bytes (none: only its
  // header goes out); with end, the client's side closes after them.
  int32_t StartBytes(const std::string& path, std::string bytes, bool end) {
    Outgoing out;
    out.bytes = std::move(bytes);
    out.end = end;
    const nghttp2_nv headers[] = {
        Header(":method", "POST"), Header(":scheme", "http"), Header(":path", path),
        Header(":authority", "localhost"), Header("content-type", "application/grpc"), Header("te", "trailers"),
    };
    nghttp2_data_provider body{};
    body.read_callback = ReadBody;
    const int32_t id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, this);
    if (id < 0) return id;
    outgoing_[id] = std::move(out);
    streams_[id];
    nghttp2_session_send(session_);
    return id;
  }

  // Exchanges frames until done() holds or timeout passes; false when the
  // connection broke or the time ran out first.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) < 0) return false;
      if ((p.revents & POLLIN) != 0) {
        char buf[16384];
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)) != n) {
          return false;
        }
      }
      if (nghttp2_session_send(session_) != 0) return false;
    }
    return true;
  }

  // More bytes of an open call; with end, its last.
  void Send(int32_t id, std::string_view bytes, bool end) {
    Outgoing& out = outgoing_[id];
    out.bytes.append(bytes);
    out.end = end;
    nghttp2_session_resume_data(session_, id);
    nghttp2_session_send(session_);
  }
  // Resets a call (RST_STREAM with CANCEL).
  void Reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    nghttp2_session_send(session_);
  }
  // Lets the server send n more bytes of the call's answer.
  void Grant(int32_t id, int32_t n) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, n);
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, n);
    nghttp2_session_send(session_);
  }
  // The server said GOAWAY.
  bool going_away() const { return going_away_; }

  const std::map<int32_t, Stream>& streams() const { return streams_; }
  size_t Closed() const {
    size_t n = 0;
    for (const auto& [id, s] : streams_) n += s.closed ? 1 : 0;
    return n;
  }
  size_t Answered() const {
    size_t n = 0;
    for (const auto& [id, s] : streams_) n += s.answered ? 1 : 0;
    return n;
  }

  // A message with its gRPC frame header (uncompressed, length).
  static std::string Frame(const google::protobuf::MessageLite& msg) {
    const std::string body = msg.SerializeAsString();
    std::string out(5, '\0');
    const uint32_t n = htonl(static_cast<uint32_t>(body.size()));
    std::memcpy(out.data() + 1, &n, 4);
    return out + body;
  }
  // A header of a request; the name and value outlive the submission.
  static nghttp2_nv Header(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }
  // nghttp2's send: the whole of data written to fd, or a failure.
  static ssize_t SendAll(int fd, const uint8_t* data, size_t length) {
    for (size_t off = 0; off < length;) {
      const ssize_t n = send(fd, data + off, length - off, MSG_NOSIGNAL);
      if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      off += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(length);
  }

 private:
  struct Outgoing {
    std::string bytes;
    size_t sent = 0;
    bool end = true;
  };

  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    return SendAll(static_cast<RawGRPCConn*>(user)->fd_, data, length);
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* self = static_cast<RawGRPCConn*>(user);
    Outgoing& out = self->outgoing_[id];
    const size_t n = std::min(length, out.bytes.size() - out.sent);
    std::memcpy(buf, out.bytes.data() + out.sent, n);
    out.sent += n;
    if (out.sent < out.bytes.size()) return static_cast<ssize_t>(n);
    if (out.end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;  // the stream stays open, sending nothing more
    }
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<RawGRPCConn*>(user);
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    Stream& s = self->streams_[frame->hd.stream_id];
    if (n == ":status") s.answered = true;
    if (n == "grpc-status") s.grpc_status = std::move(v);
    if (n == "grpc-message") s.grpc_message = std::move(v);
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t*, size_t len, void* user) {
    static_cast<RawGRPCConn*>(user)->streams_[id].body_bytes += len;
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<RawGRPCConn*>(user)->going_away_ = true;
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    Stream& s = static_cast<RawGRPCConn*>(user)->streams_[id];
    s.closed = true;
    s.reset_code = code;
    return 0;
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Outgoing> outgoing_;
  std::map<int32_t, Stream> streams_;
  bool going_away_ = false;
};

}  // namespace brindlow::api::testing
