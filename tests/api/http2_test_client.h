// A small blocking HTTP/2 client for tests: an nghttp2 client session over
// a TLS connection that offers only "h2". Requests are queued with Submit
// and nothing is sent until Run, so a test decides what goes out in one
// flight; Run exchanges frames until a condition holds or time runs out.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_test_client.h"
#include "common/wait_until.h"

namespace brindlow::api::testing {

struct H2Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool closed = false;       // the stream ended, answered or reset
  uint32_t error_code = 0;   // RST_STREAM's code when reset
  bool reset = false;        // the server reset the stream
};

class H2Client {
 public:
  // A client context trusting ca_file that offers only "h2"; with cert and
  // key, it presents that client certificate.
  static SSL_CTX* Context(const std::string& ca_file, const std::string& cert = "", const std::string& key = "") {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!cert.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    }
    static const unsigned char kH2[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx, kH2, sizeof(kH2) - 1);
    return ctx;
  }

  // How much the client lets the server send before it reads.
  enum class Window { kDefault, kHuge, kZero };

  // With huge_window the client lets the server send up to 2 GiB unread.
  H2Client(int port, SSL_CTX* ctx, bool huge_window = false)
      : H2Client(port, ctx, huge_window ? Window::kHuge : Window::kDefault) {}
  // With Window::kZero the server may send no answer's body at all.
  H2Client(int port, SSL_CTX* ctx, Window window)
      : conn_("127.0.0.1", port, ctx, std::chrono::milliseconds(5000)) {
    if (!conn_.HandshakeOK()) return;
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(conn_.ssl(), &p, &n);
    alpn_ = std::string(reinterpret_cast<const char*>(p), n);
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Until the server's SETTINGS arrive, let many streams out at once.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
    // Header blocks as large as a test asks for, in as many frames.
    nghttp2_option_set_max_send_header_block_length(opt, 4 << 20);
    // A window of zero opens only as the test says (OpenWindow).
    if (window == Window::kZero) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (window == Window::kHuge) {
      const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE};
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, 1);
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_MAX_WINDOW_SIZE);
    } else if (window == Window::kZero) {
      const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, 1);
    } else {
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
  }
  ~H2Client() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // The TLS handshake chose "h2".
  bool Ready() const { return session_ != nullptr && alpn_ == "h2"; }

  // Queues a request; body_open leaves the body unfinished (more may follow
  // with SendMore). Returns the stream ID.
  int32_t Submit(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::vector<std::pair<std::string, std::string>>& headers = {}, bool body_open = false) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    for (const auto& h : headers) fields.push_back(h);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    auto upload = std::make_unique<Upload>();
    upload->data = body;
    upload->open = body_open;
    nghttp2_data_provider provider{};
    provider.source.ptr = upload.get();
    provider.read_callback = ReadUpload;
    bool with_body = !body.empty() || body_open;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), with_body ? &provider : nullptr,
                                        nullptr);
    if (id > 0) {
      answers_[id];
      uploads_[id] = std::move(upload);
    }
    return id;
  }

  // Adds to an open body; last ends it.
  void SendMore(int32_t id, const std::string& data, bool last) {
    Upload& u = *uploads_[id];
    u.data += data;
    u.open = !last;
    nghttp2_session_resume_data(session_, id);
  }

  // Lets the server send n more bytes of the stream's answer.
  void OpenWindow(int32_t id, int32_t n) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, n);
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, n);
  }

  // Sends what is queued, then takes at most n bytes of what the server
  // sent, waiting for some: a reader at the client's own pace. False once
  // the connection ended.
  bool ReadSome(size_t n) {
    if (!Flush() || eof_) return false;
    std::string buf(n, '\0');
    sent_unread_ = 0;
    const int got = SSL_read(conn_.ssl(), buf.data(), static_cast<int>(n));
    if (got <= 0) {
      ERR_clear_error();
      eof_ = true;
      return false;
    }
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf.data()), static_cast<size_t>(got)) < 0) {
      eof_ = true;
      return false;
    }
    return Flush();
  }

  void Reset(int32_t id, uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }

  // Sends what is queued and reads what comes until done() holds (true),
  // the connection ends or the timeout passes (false).
  bool Run(const std::function<bool()>& done, std::chrono::milliseconds timeout = brindlow::testing::kStateBound) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!Flush()) return done();
      if (done()) return true;
      if (eof_ || std::chrono::steady_clock::now() >= end) return false;
      ReadOnce(20);
    }
  }

  // Runs until the stream ends.
  const H2Answer& Wait(int32_t id, std::chrono::milliseconds timeout = brindlow::testing::kStateBound) {
    Run([&] { return answers_[id].closed; }, timeout);
    return answers_[id];
  }

  const H2Answer& Get(int32_t id) { return answers_[id]; }
  // A setting the server sent (its default until the SETTINGS frame came).
  // From now on each header block goes out cut into frames of at most n
  // bytes, a HEADERS frame and as many CONTINUATION frames as it takes.
  void SplitHeaderBlocks(size_t n) { split_ = n; }

  uint32_t ServerSetting(nghttp2_settings_id id) const { return nghttp2_session_get_remote_settings(session_, id); }
  bool GoAwayReceived() const { return goaway_; }
  uint32_t GoAwayCode() const { return goaway_code_; }
  // The server closed the connection.
  bool Ended() const { return eof_; }
  int fd() const { return conn_.fd(); }

 private:
  struct Upload {
    std::string data;
    size_t sent = 0;
    bool open = false;
  };

  bool Flush() {
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (split_ > 0) {
        bytes = Resplit(bytes);
      } else {
        preface_sent_ = true;  // the library's first bytes hold it
      }
      if (!bytes.empty() && !SendReading(bytes)) {
        eof_ = true;
        return false;
      }
    }
  }

  // Sends bytes a piece at a time, taking what the server sent after each
  // 64 KiB, as a client that reads while it writes does: a server that
  // refuses a large block says GOAWAY and closes soon after, and a client
  // still blocked in sending the rest would never read it. Once told to go
  // away, sends nothing more. Small sends go without a read, so a test's
  // reader still takes only what it asks for.
  bool SendReading(std::string_view bytes) {
    constexpr size_t kPiece = 64 << 10;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      if (sent_unread_ >= kPiece) {
        TakeWaiting();
        sent_unread_ = 0;
      }
      if (goaway_) return true;
      const std::string_view piece = bytes.substr(at, kPiece);
      if (eof_) return false;
      if (!conn_.Send(std::string(piece))) {
        // Reset by a server that closed while this client was not looking:
        // what it said before is still there to read.
        TakeWaiting();
        return false;
      }
      sent_unread_ += piece.size();
    }
    return true;
  }

  // Reads one piece of what the server sent, if one comes within wait_ms;
  // false when none came or the connection ended.
  bool ReadOnce(int wait_ms) {
    if (eof_) return false;
    if (SSL_pending(conn_.ssl()) == 0) {
      pollfd p{SSL_get_fd(conn_.ssl()), POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return false;
    }
    char buf[16384];
    sent_unread_ = 0;
    const int n = SSL_read(conn_.ssl(), buf, sizeof(buf));
    if (n <= 0) {
      ERR_clear_error();
      eof_ = true;
      return false;
    }
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) eof_ = true;
    return !eof_;
  }

  // Reads what has already come, without waiting.
  void TakeWaiting() {
    while (ReadOnce(0)) {
    }
  }

  static void AppendFrame(std::string* out, uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
    const size_t n = payload.size();
    const char head[9] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                          static_cast<char>(type), static_cast<char>(flags), static_cast<char>(stream >> 24),
                          static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
    out->append(head, 9);
    out->append(payload);
  }

  // The library's output with each header block cut into frames of split_
  // bytes; what ends in the middle of a frame waits for the rest.
  std::string Resplit(const std::string& bytes) {
    raw_ += bytes;
    std::string out;
    if (!preface_sent_) {
      if (raw_.size() < 24) return out;
      out = raw_.substr(0, 24);
      raw_.erase(0, 24);
      preface_sent_ = true;
    }
    while (raw_.size() >= 9) {
      const size_t len = (static_cast<uint8_t>(raw_[0]) << 16) | (static_cast<uint8_t>(raw_[1]) << 8) |
                         static_cast<uint8_t>(raw_[2]);
      if (raw_.size() < 9 + len) break;
      const uint8_t type = static_cast<uint8_t>(raw_[3]), flags = static_cast<uint8_t>(raw_[4]);
      const int32_t stream = static_cast<int32_t>((static_cast<uint8_t>(raw_[5]) << 24) |
                                                  (static_cast<uint8_t>(raw_[6]) << 16) |
                                                  (static_cast<uint8_t>(raw_[7]) << 8) | static_cast<uint8_t>(raw_[8]));
      const std::string payload = raw_.substr(9, len);
      const std::string frame = raw_.substr(0, 9 + len);
      raw_.erase(0, 9 + len);
      if (type != NGHTTP2_HEADERS && type != NGHTTP2_CONTINUATION) {
        out += frame;
        continue;
      }
      if (type == NGHTTP2_HEADERS) block_flags_ = flags & NGHTTP2_FLAG_END_STREAM;
      block_ += payload;
      if ((flags & NGHTTP2_FLAG_END_HEADERS) == 0) continue;
      for (size_t at = 0; at == 0 || at < block_.size(); at += split_) {
        const bool last = at + split_ >= block_.size();
        const uint8_t f = (at == 0 ? block_flags_ : 0) | (last ? NGHTTP2_FLAG_END_HEADERS : 0);
        AppendFrame(&out, at == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, f, stream,
                    std::string_view(block_).substr(at, split_));
      }
      block_.clear();
    }
    return out;
  }

  static ssize_t ReadUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* u = static_cast<Upload*>(source->ptr);
    size_t n = std::min(length, u->data.size() - u->sent);
    std::memcpy(buf, u->data.data() + u->sent, n);
    u->sent += n;
    if (u->sent == u->data.size()) {
      if (u->open) return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    H2Answer& a = self->answers_[frame->hd.stream_id];
    if (n == ":status") {
      a.status = std::stoi(v);
    } else {
      a.headers[n] = v;
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    static_cast<H2Client*>(user)->answers_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2Answer& a = static_cast<H2Client*>(user)->answers_[id];
    a.closed = true;
    a.error_code = code;
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Client*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) self->answers_[frame->hd.stream_id].reset = true;
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      self->goaway_code_ = frame->goaway.error_code;
    }
    return 0;
  }

  TestClient conn_;
  std::string alpn_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, H2Answer> answers_;
  std::map<int32_t, std::unique_ptr<Upload>> uploads_;
  bool goaway_ = false;
  uint32_t goaway_code_ = 0;
  bool eof_ = false;
  size_t split_ = 0;
  bool preface_sent_ = false;
  size_t sent_unread_ = 0;  // bytes sent since the last look at what came
  std::string raw_, block_;
  uint8_t block_flags_ = 0;
};

}  // namespace brindlow::api::testing
