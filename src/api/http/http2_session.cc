#include "api/http/internal/http2_session.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "api/http/internal/client_pace.h"
#include "api/http/server.h"
#include "base/strings.h"

namespace brindlow::api::http_internal {

namespace {

// A stream whose handler runs may have this much body in flight before the
// handler reads; one that waits for its handler kWaitingStreamWindow. The
// connection as a whole takes the waiting streams' windows and
// kRunningWindow more, which bounds the body bytes one connection makes the
// server hold, and leaves the running handlers room whatever the waiting
// streams were sent.
constexpr int32_t kStreamWindow = 256 << 10;
constexpr int32_t kWaitingStreamWindow = 16 << 10;
constexpr int32_t kRunningWindow = 1 << 20;
constexpr int32_t kConnectionWindow = kRunningWindow + int32_t{kMaxConcurrentStreams} * kWaitingStreamWindow;
// The largest header list the library decodes: it refuses a field whose
// name and value pass 64 KiB with a connection error, so a larger list
// cannot be promised.
constexpr size_t kLibraryHeaderList = 64 << 10;
// A stream waiting for room in the whole server's answer budget looks
// again after kRoomRetry, then twice as long each time up to kRoomRetryMost
// (room made by other connections is not announced).
constexpr auto kRoomRetry = std::chrono::milliseconds(10);
constexpr auto kRoomRetryMost = std::chrono::milliseconds(320);
// One TLS read, and the most frame bytes gathered for one write.
constexpr size_t kRecvChunk = 16 << 10;
constexpr size_t kSendBatch = 64 << 10;
constexpr size_t kKeepBodyBytes = 16 << 10;
// SETTINGS_MAX_FRAME_SIZE's least value, which the server keeps.
constexpr size_t kMinFrameSize = 16 << 10;
// How long a connection that ended in error reads what the client still
// sends before it closes.
constexpr auto kLingerTime = std::chrono::seconds(1);

std::string_view AsView(const uint8_t* p, size_t n) { return std::string_view(reinterpret_cast<const char*>(p), n); }

// Field names HTTP/2 forbids (RFC 9113 8.2.2): the connection's own.
bool ConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

nghttp2_nv MakeNV(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Joins the CONTINUATION frames of a header block, as they come, into
// frames of up to kMinFrameSize before the library reads them. The library
// refuses a block in more frames than its limit (which bounds the work a
// block costs) even when the block is small but cut into tiny frames;
// joined, a block counts by its bytes, at most about the HTTP/1.1 header
// limit, however finely the client cut it, and a block the library decoded
// whole is answered on its stream. Every other byte passes unchanged, in
// order, and what the library refuses it still refuses.
class ContinuationJoiner {
 public:
  // Hands what the library is to read of data to sink(p, n), in order;
  // false, with the rest dropped, once sink returns false.
  template <class Sink>
  bool Feed(const uint8_t* data, size_t n, Sink&& sink) {
    while (n > 0) {
      size_t k;
      if (preface_left_ > 0) {
        k = std::min(n, preface_left_);
        if (!sink(data, k)) return false;
        preface_left_ -= k;
      } else if (!in_payload_) {
        k = std::min(n, kFrameHeader - header_got_);
        std::memcpy(header_ + header_got_, data, k);
        header_got_ += k;
        if (header_got_ == kFrameHeader && !BeginFrame(sink)) return false;
      } else {
        k = std::min(n, payload_left_);
        if (joining_) {
          joined_.append(reinterpret_cast<const char*>(data), k);
        } else if (!sink(data, k)) {
          return false;
        }
        payload_left_ -= k;
        if (payload_left_ == 0 && !EndPayload(sink)) return false;
      }
      data += k;
      n -= k;
    }
    return true;
  }

 private:
  static constexpr size_t kFrameHeader = 9;
  static constexpr uint8_t kContinuation = 0x9;
  static constexpr uint8_t kEndHeaders = 0x4;

  template <class Sink>
  bool BeginFrame(Sink& sink) {
    header_got_ = 0;
    const size_t length = (size_t{header_[0]} << 16) | (size_t{header_[1]} << 8) | header_[2];
    const uint32_t stream = ((uint32_t{header_[5]} << 24) | (uint32_t{header_[6]} << 16) |
                             (uint32_t{header_[7]} << 8) | header_[8]) & 0x7fffffffu;
    flags_ = header_[4];
    payload_left_ = length;
    in_payload_ = true;
    joining_ = header_[3] == kContinuation && length <= kMinFrameSize;
    if (joining_) {
      // Another stream's: the block before goes on without its end, which
      // the library refuses.
      if (!joined_.empty() && stream != joined_stream_ && !EmitJoined(false, sink)) return false;
      joined_stream_ = stream;
    } else {
      if (!joined_.empty() && !EmitJoined(false, sink)) return false;
      if (!sink(header_, kFrameHeader)) return false;
    }
    return payload_left_ > 0 || EndPayload(sink);
  }

  template <class Sink>
  bool EndPayload(Sink& sink) {
    in_payload_ = false;
    if (!joining_) return true;
    if ((flags_ & kEndHeaders) != 0) return EmitJoined(true, sink);
    while (joined_.size() >= kMinFrameSize) {
      if (!EmitFrame(kMinFrameSize, false, sink)) return false;
    }
    return true;
  }

  // Hands on what was joined; end: the block's last frame.
  template <class Sink>
  bool EmitJoined(bool end, Sink& sink) {
    while (joined_.size() > kMinFrameSize) {
      if (!EmitFrame(kMinFrameSize, false, sink)) return false;
    }
    if (joined_.empty() && !end) return true;
    return EmitFrame(joined_.size(), end, sink);
  }

  template <class Sink>
  bool EmitFrame(size_t n, bool end, Sink& sink) {
    frame_.resize(kFrameHeader);
    frame_[0] = static_cast<char>(n >> 16);
    frame_[1] = static_cast<char>(n >> 8);
    frame_[2] = static_cast<char>(n);
    frame_[3] = static_cast<char>(kContinuation);
    frame_[4] = static_cast<char>(end ? kEndHeaders : 0);
    for (int i = 0; i < 4; i++) frame_[5 + i] = static_cast<char>(joined_stream_ >> (24 - 8 * i));
    frame_.append(joined_, 0, n);
    joined_.erase(0, n);
    return sink(reinterpret_cast<const uint8_t*>(frame_.data()), frame_.size());
  }

  size_t preface_left_ = 24;  // the client's connection preface passes as it is
  uint8_t header_[kFrameHeader] = {};
  size_t header_got_ = 0;
  bool in_payload_ = false;
  size_t payload_left_ = 0;
  uint8_t flags_ = 0;      // of the frame being read
  bool joining_ = false;   // its payload is a CONTINUATION's, joined
  std::string joined_;     // CONTINUATION payload not handed on yet
  uint32_t joined_stream_ = 0;
  std::string frame_;      // a joined frame being handed on
};

// What a handler's run produced, handed to the I/O side.
struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  // The pieces still to make after body, for an answer made in pieces.
  std::unique_ptr<AnswerPieces> pieces;
  bool streamed = false;  // made in pieces: no length ahead
  bool head_request = false;
  // Past the write deadline already: the stream is reset, not answered.
  bool late = false;
  AnswerHold hold;  // the body's bytes in the answer budget
};

// One stream. The request fields belong to the I/O side until the stream
// is handed to a worker, then to the worker; the rest is guarded by the
// session's lock unless marked otherwise.
struct H2Stream {
  explicit H2Stream(int32_t stream_id) : id(stream_id) {}

  const int32_t id;
  // Request, as it arrives (I/O side, then the worker's).
  std::string method, path, authority;
  Headers headers;
  int64_t declared_length = -1;  // "Content-Length", when sent
  size_t header_bytes = 0;
  bool too_large = false;
  Clock::time_point read_deadline;   // header and body, from the stream's start
  Clock::time_point write_deadline;  // the first one, from the end of the header

  // I/O side only.
  bool header_done = false;  // the request's header is complete
  bool end_seen = false;     // the client's END_STREAM
  bool body_seen = false;    // a body byte came
  bool queued = false;       // ready, in the session's queue for a handler
  bool dispatched = false;   // handed to a handler, or answered at once
  bool answered = false;     // an answer was submitted
  bool answer_done = false;  // its last frame went out
  // When the answer is late: the end of its window, a write timeout over
  // which the client must let out at least the least rate's worth of it
  // (none while the server makes its next piece).
  Clock::time_point answer_deadline = Clock::time_point::max();
  size_t answer_given = 0;  // the answer's DATA bytes the client's window let out
  size_t window_given = 0;  // answer_given when the window began
  std::string answer_body;  // read by the data provider: the answer, or its current piece
  size_t answer_sent = 0;
  AnswerHold answer_hold;   // what answer_body still holds of the budget
  // The pieces still to make after answer_body, shared with the worker
  // making the next one (making).
  std::shared_ptr<AnswerPieces> answer_pieces;
  bool making = false;
  // The answer was given up after its head went out: it must never end as
  // if complete.
  bool cut = false;

  // Shared with the worker, under the session's lock.
  std::string body;  // received, not yet read by the handler
  size_t body_pos = 0;
  bool body_ended = false;  // the client's END_STREAM
  bool closed = false;      // reset, finished or the connection gone
  // No body byte came within the read timeout: the handler runs anyway and
  // its first read fails with the timeout.
  bool body_stalled = false;
  size_t to_consume = 0;    // read by the handler, not yet told to the library
  bool consume_posted = false;
  std::vector<std::stop_source> cancels;  // stopped when the stream ends
  std::condition_variable cv;
};

using StreamPtr = std::shared_ptr<H2Stream>;

class Session final : public ConnBase {
 public:
  Session(Transport& t, ssl::stream<PollSocket> stream, std::string peer)
      : ConnBase(t),
        stream_(std::move(stream)),
        timer_(stream_.next_layer().get_executor()),
        peer_(std::move(peer)),
        pace_(t.options.write_timeout),
        min_take_(static_cast<size_t>(MinTake(t.options.write_timeout))) {}

  ~Session() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool Init();

  void Start() override {
    asio::post(Executor(), [self = Self()] { self->Begin(); });
  }

  asio::any_io_executor Executor() override { return stream_.next_layer().get_executor(); }

  // Graceful stop: GOAWAY, then the connection ends once the streams it
  // has taken are answered.
  void CloseIfIdle() override {
    if (closed_) return;
    GoAway();
    Flush();
  }

  // From the transport's destructor, on any thread: handlers blocked on a
  // body learn the stream is gone now; the socket closes on the strand.
  void Abort() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, s] : streams_) EndStreamLocked(*s);
    }
    asio::post(Executor(), [self = Self()] { self->Close(); });
  }

  // ---- Worker side ----
  void ServeStream(const StreamPtr& s);
  Result<size_t> ReadBody(const StreamPtr& s, char* buf, size_t n, bool streaming, Clock::time_point& write_deadline);
  void Watch(H2Stream& s, std::stop_source cancel) {
    std::lock_guard<std::mutex> lock(mu_);
    if (s.closed) {
      cancel.request_stop();
    } else {
      s.cancels.push_back(std::move(cancel));
    }
  }
  const HTTPServerOptions& Options() const { return t_.options; }
  AnswerHold NewHold() { return AnswerHold(t_.budget.get(), &account_); }

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  // The header list a stream may send (SETTINGS_MAX_HEADER_LIST_SIZE).
  size_t HeaderListLimit() const { return std::min(t_.HeaderLimit(), kLibraryHeaderList); }

  // ---- I/O side: on the strand ----
  void Begin();
  void Read();
  void OnRead(beast::error_code ec, size_t n);
  // Writes what the library has to send; closes the connection once it has
  // nothing more to say or hear.
  void Flush();
  void GoAway();
  void Close();
  // After a connection error the client may still be sending what was
  // refused: closing with its bytes unread would reset the connection and
  // lose the GOAWAY on its way. The sending side closes, and what comes is
  // read and dropped until the client closes too or kLingerTime passes.
  void LingerBeforeClose();
  void Discard();
  // Ends the connection when it was told to stop and no stream is left.
  void MaybeFinish();
  // With no stream left and no handler running, the connection is idle:
  // it closes after the read timeout unless a stream begins.
  void NoteIdle();
  // A stream whose header is complete is ready for a handler once its body
  // has begun or ended, or the read timeout passed without either: one
  // that waits for its body holds no handler.
  void MaybeReady(const StreamPtr& s);
  // Hands ready streams to handlers, oldest first, while the connection
  // runs fewer than its share of handlers and has room for answers.
  void Pump();
  void Dispatch(const StreamPtr& s);
  // The stream leaves the queue of ready streams.
  void Unqueue(const StreamPtr& s);
  void SubmitAnswer(const StreamPtr& s, Answer answer);
  void Reset(const StreamPtr& s, uint32_t code);
  void TellConsumed(const StreamPtr& s);

  int Fd() { return stream_.next_layer().socket().native_handle(); }
  // The stream's answer begins a window at now: by its end the client must
  // have let out min_take_ bytes of it, or the answer is late.
  void NewAnswerWindow(H2Stream& s, Clock::time_point now) const {
    s.window_given = s.answer_given;
    s.answer_deadline =
        t_.options.write_timeout > Clock::duration::zero() ? now + t_.options.write_timeout : Clock::time_point::max();
  }

  // The DATA the client lets the stream send now: the least of its window
  // and the connection's.
  int32_t Window(int32_t id) const {
    return std::min(nghttp2_session_get_stream_remote_window_size(session_, id),
                    nghttp2_session_get_remote_window_size(session_));
  }
    StreamPtr Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // Marks the stream gone for its handler. Under mu_.
  void EndStreamLocked(H2Stream& s) {
    s.closed = true;
    for (std::stop_source& cancel : s.cancels) cancel.request_stop();
    s.cv.notify_all();
  }
  // Lets go of the answer a stream still holds. On the strand.
  static void DropAnswer(H2Stream& s) {
    s.answer_body = std::string();
    s.answer_sent = 0;
    s.answer_hold = AnswerHold();
    s.answer_pieces.reset();
  }
  // Has a worker make the stream's next piece; OnPiece takes it.
  void MakePiece(const StreamPtr& s);
  void OnPiece(const StreamPtr& s, Result<bool> more, std::string piece);

  // Deadlines: one timer wait at a time, moved only when a deadline comes
  // closer; OnTimer looks at every stream and waits for the next one.
  void SetDeadline(Clock::time_point at);
  void OnTimer(uint64_t generation);

  // nghttp2 callbacks.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t ReadAnswer(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user);

  ssl::stream<PollSocket> stream_;
  asio::steady_timer timer_;
  std::string peer_;
  nghttp2_session* session_ = nullptr;
  // Before the streams, whose answers hold bytes in it.
  AnswerBudget::Account account_;

  // On the strand.
  bool closed_ = false;
  enum class Linger { kNo, kWanted, kActive } linger_ = Linger::kNo;
  bool going_away_ = false;
  bool writing_ = false;
  // While writes wait for the client: what it took over each write timeout.
  ClientPace pace_;
  const size_t min_take_;  // of an answer over a write timeout
  size_t running_ = 0;  // handlers whose answer has not come back
  std::vector<char> in_;
  ContinuationJoiner joiner_;
  std::string out_;
  Clock::time_point idle_deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_;
  bool timer_armed_ = false;
  uint64_t timer_generation_ = 0;
  // The last time an answer's window was met.
  Clock::time_point answer_progress_;
  std::deque<StreamPtr> ready_;  // waiting for a handler, oldest first
  Clock::duration room_retry_ = kRoomRetry;  // the next wait for room in the whole budget

  // Guards the streams' shared fields and the map (changed on the strand,
  // read by Abort).
  std::mutex mu_;
  std::map<int32_t, StreamPtr> streams_;
};

// The body of one stream as its handler reads it.
class StreamBody final : public BodySource {
 public:
  StreamBody(std::shared_ptr<Session> session, StreamPtr stream, Clock::time_point& write_deadline)
      : session_(std::move(session)), stream_(std::move(stream)), write_deadline_(write_deadline) {}

  Result<size_t> Read(char* buf, size_t n) override {
    return session_->ReadBody(stream_, buf, n, streaming_, write_deadline_);
  }
  int64_t DeclaredLength() const override { return stream_->declared_length; }
  void SetStreaming() override { streaming_ = true; }
  void WatchHangUp(std::stop_source cancel) override { session_->Watch(*stream_, std::move(cancel)); }

 private:
  std::shared_ptr<Session> session_;
  StreamPtr stream_;
  Clock::time_point& write_deadline_;
  bool streaming_ = false;
};

bool Session::Init() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Windows reopen as handlers read, not as bytes arrive: what a slow
  // handler has not read stays bounded by the windows.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Enough frames for a header block as large as HTTP/1.1 takes, in frames
  // of the smallest size, as the joiner hands them on: a block past the
  // advertised list size is then answered 431 on its stream instead of
  // ending the connection.
  nghttp2_option_set_max_continuations(opt, t_.HeaderLimit() / kMinFrameSize + 2);
  int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWaitingStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(HeaderListLimit())},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

void Session::Begin() {
  if (closed_) return;
  in_.resize(kRecvChunk);
  idle_deadline_ = DeadlineAfter(t_.options.read_timeout);
  SetDeadline(idle_deadline_);
  if (t_.shutting_down.load()) GoAway();
  Read();
  Flush();
}

void Session::Read() {
  stream_.async_read_some(asio::buffer(in_), [self = Self()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
}

void Session::OnRead(beast::error_code ec, size_t n) {
  if (closed_) return;
  if (n > 0) {
    const bool read = joiner_.Feed(reinterpret_cast<const uint8_t*>(in_.data()), n, [this](const uint8_t* p, size_t k) {
      return nghttp2_session_mem_recv(session_, p, k) >= 0;
    });
    if (!read) {
      // A bad preface or a frame the library cannot go on from: tell the
      // client why, then close.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      Flush();
      if (!writing_) Close();
      return;
    }
  }
  if (ec) {
    // The client is gone: nothing more can be sent either.
    return Close();
  }
  Pump();
  Flush();
  if (!closed_ && nghttp2_session_want_read(session_)) Read();
}

void Session::Flush() {
  if (closed_ || writing_) return;
  out_.clear();
  while (out_.size() < kSendBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Close();
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (out_.empty()) {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return Close();
    return MaybeFinish();
  }
  writing_ = true;
  if (!pace_.Running()) {
    pace_.Begin(Fd(), Clock::now());
    SetDeadline(pace_.Due());
  }
  asio::async_write(stream_, asio::buffer(out_), [self = Self()](beast::error_code ec, size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) return self->Close();
    // Answer bytes went out: there may be room for a waiting stream.
    self->Pump();
    self->Flush();
    // Nothing waits for the client: the next write begins a window of its
    // own, and the server's pauses meanwhile do not count against it.
    if (!self->writing_) self->pace_.End();
  });
}

void Session::GoAway() {
  if (going_away_ || closed_) return;
  going_away_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void Session::MaybeFinish() {
  if (closed_ || !going_away_ || writing_ || running_ > 0) return;
  bool empty;
  {
    std::lock_guard<std::mutex> lock(mu_);
    empty = streams_.empty();
  }
  if (empty) Close();
}

void Session::NoteIdle() {
  if (closed_ || running_ > 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!streams_.empty()) return;
  }
  idle_deadline_ = DeadlineAfter(t_.options.read_timeout);
  SetDeadline(idle_deadline_);
}

void Session::Close() {
  if (closed_) return;
  if (linger_ == Linger::kWanted) return LingerBeforeClose();
  closed_ = true;
  ready_.clear();
  std::map<int32_t, StreamPtr> streams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, s] : streams_) EndStreamLocked(*s);
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) DropAnswer(*s);
  beast::error_code ignored;
  stream_.next_layer().socket().close(ignored);
  timer_.cancel();
  if (counted_) {
    counted_ = false;
    t_.Closed();
  }
}

void Session::LingerBeforeClose() {
  linger_ = Linger::kActive;
  beast::error_code ignored;
  stream_.next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
  SetDeadline(Clock::now() + kLingerTime);
  Discard();
}

void Session::Discard() {
  stream_.next_layer().socket().async_read_some(asio::buffer(in_), [self = Self()](beast::error_code ec, size_t) {
    if (self->closed_) return;
    if (ec) return self->Close();
    self->Discard();
  });
}

void Session::MaybeReady(const StreamPtr& s) {
  if (!s->header_done || s->dispatched || s->queued) return;
  if (!s->end_seen && !s->body_seen) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!s->body_stalled) return;
  }
  s->queued = true;
  ready_.push_back(s);
}

void Session::Pump() {
  while (!closed_ && !ready_.empty() && running_ < t_.HandlersPerConnection()) {
    // A running handler is counted as about to hold a piece's worth.
    const size_t pending = running_ * kAnswerPieceBytes;
    if (t_.budget->Full(&account_, pending)) {
      // Answers this connection's client has not taken free their room as
      // they go out. A share cut by the other connections that hold
      // answers grows as they let go, which nobody announces: it is looked
      // for.
      if (account_.held.load(std::memory_order_relaxed) + pending < t_.budget->MostShare()) {
        SetDeadline(Clock::now() + room_retry_);
        room_retry_ = std::min<Clock::duration>(2 * room_retry_, kRoomRetryMost);
      }
      return;
    }
    room_retry_ = kRoomRetry;
    StreamPtr s = std::move(ready_.front());
    ready_.pop_front();
    s->queued = false;
    Dispatch(s);
  }
}

void Session::Unqueue(const StreamPtr& s) {
  if (!s->queued) return;
  s->queued = false;
  ready_.erase(std::find(ready_.begin(), ready_.end(), s));
}

void Session::Dispatch(const StreamPtr& s) {
  s->dispatched = true;
  s->write_deadline = DeadlineAfter(t_.options.write_timeout);
  if (std::string_view v = s->headers.GetView("Content-Length"); !v.empty()) {
    int64_t n = -1;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && ptr == v.data() + v.size() && n >= 0) s->declared_length = n;
  }
  // The handler reads as the body comes: the stream gets a running one's
  // window.
  if (!s->end_seen) (void)nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s->id, kStreamWindow);
  running_++;
  // The handler runs on a worker, never on this thread: it may block, and
  // the connection's other streams must go on meanwhile.
  if (t_.pool->Submit([self = Self(), s] { self->ServeStream(s); })) return;
  running_--;
  Answer a;
  a.status = 503;
  a.headers.Set("Content-Type", "text/plain; charset=utf-8");
  a.body = fmt::format("{} {}", 503, StatusText(503));
  SubmitAnswer(s, std::move(a));
}

void Session::SubmitAnswer(const StreamPtr& s, Answer answer) {
  if (closed_) return;
  bool gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone = s->closed;
  }
  if (gone) return MaybeFinish();
  if (answer.late) {
    Reset(s, NGHTTP2_CANCEL);
    return Flush();
  }
  s->answered = true;
  NewAnswerWindow(*s, Clock::now());
  SetDeadline(s->answer_deadline);

  std::vector<std::string> fields;  // name, value, name, value...
  fields.reserve(2 * answer.headers.Lines().size() + 8);
  fields.push_back(":status");
  fields.push_back(std::to_string(answer.status));
  bool has_type = false;
  for (const auto& [name, value] : answer.headers.Lines()) {
    if (!ValidHeaderName(name)) continue;
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ConnectionSpecific(lower) || lower == "content-length" || lower == "date") continue;
    if (lower == "content-type") has_type = true;
    fields.push_back(std::move(lower));
    fields.push_back(SafeHeaderValue(value));
  }
  bool allowed = BodyAllowed(answer.status);
  if (allowed) {
    if (!has_type && !answer.body.empty()) {
      fields.push_back("content-type");
      fields.push_back(std::string(SniffContentType(answer.body)));
    }
    if (!answer.streamed && !(answer.head_request && answer.body.empty())) {
      fields.push_back("content-length");
      fields.push_back(std::to_string(answer.body.size()));
    }
  }
  fields.push_back("date");
  fields.push_back(std::string(HTTPDate()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() / 2);
  for (size_t i = 0; i + 1 < fields.size(); i += 2) nva.push_back(MakeNV(fields[i], fields[i + 1]));

  bool with_body = allowed && !answer.head_request && (!answer.body.empty() || answer.pieces);
  if (with_body) {
    s->answer_body = std::move(answer.body);
    s->answer_hold = std::move(answer.hold);
    s->answer_pieces = std::move(answer.pieces);
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = ReadAnswer;
  int rv = nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), with_body ? &provider : nullptr);
  if (rv != 0) Reset(s, NGHTTP2_INTERNAL_ERROR);
  {
    // What the handler left unread is dropped, and the windows reopen.
    std::lock_guard<std::mutex> lock(mu_);
    size_t unread = s->body.size() - s->body_pos;
    s->body = std::string();
    s->body_pos = 0;
    if (unread > 0) nghttp2_session_consume(session_, s->id, unread);
  }
  Flush();
}

void Session::Reset(const StreamPtr& s, uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, code);
}

void Session::TellConsumed(const StreamPtr& s) {
  if (closed_) return;
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = s->to_consume;
    s->to_consume = 0;
    s->consume_posted = false;
  }
  // On a stream closed meanwhile this reopens the connection's window only.
  if (n > 0) nghttp2_session_consume(session_, s->id, n);
  Flush();
}

void Session::SetDeadline(Clock::time_point at) {
  if (at == Clock::time_point::max() || closed_) return;
  if (timer_armed_ && timer_at_ <= at) return;
  timer_at_ = at;
  timer_armed_ = true;
  uint64_t generation = ++timer_generation_;
  timer_.expires_at(at);
  timer_.async_wait([self = Self(), generation](beast::error_code) { self->OnTimer(generation); });
}

void Session::OnTimer(uint64_t generation) {
  if (generation != timer_generation_ || closed_) return;
  timer_armed_ = false;
  if (linger_ == Linger::kActive) return Close();
  const Clock::time_point now = Clock::now();
  if (writing_ && now >= pace_.Due()) {
    // A client that stops reading holds the whole connection: its writes
    // wait a write timeout at a time, over which it must take the least
    // rate's worth, whether their completion has run yet or not.
    if (!pace_.Kept(Fd(), now)) return Close();
  }
  Clock::time_point next = Clock::time_point::max();
  std::vector<StreamPtr> late, stalled;
  bool empty;
  // Answers on their way out, and those of them the client has taken
  // nothing of for the write timeout.
  size_t answers = 0, late_answers = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    empty = streams_.empty();
    for (auto& [id, s] : streams_) {
      // A header not complete in time, a body not begun in time, or an
      // answer the client took nothing of in time. A stream ready for a
      // handler waits for one as long as it takes, as a request waits for
      // a worker.
      const bool waits_for_body = s->header_done && !s->dispatched && !s->queued && !s->body_stalled;
      const bool answering = s->answered && !s->answer_done;
      answers += answering;
      Clock::time_point due = !s->header_done || waits_for_body ? s->read_deadline
                              : answering                       ? s->answer_deadline
                                                                : Clock::time_point::max();
      if (due <= now && answering && (writing_ || Window(s->id) > 0)) {
        // Not the client's doing: what was sent has not all gone out yet,
        // or the client has room for more that the server has not sent.
        NewAnswerWindow(*s, now);
        due = s->answer_deadline;
      }
      if (due > now) {
        next = std::min(next, due);
      } else if (waits_for_body) {
        s->body_stalled = true;
        stalled.push_back(s);
      } else {
        late_answers += answering;
        late.push_back(s);
      }
    }
  }
  if (late_answers > 0 && late_answers == answers && now >= answer_progress_ + t_.options.write_timeout) {
    // The client takes none of its answers: the connection ends, and its
    // answers' bytes go at once.
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, s] : streams_) {
        DropAnswer(*s);
        s->cut = true;
      }
    }
    ready_.clear();
    for (auto& [id, s] : streams_) s->queued = false;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    return Flush();
  }
  for (const auto& s : late) Reset(s, NGHTTP2_CANCEL);
  for (const auto& s : stalled) MaybeReady(s);
  Pump();
  if (writing_) next = std::min(next, pace_.Due());
  if (empty && running_ == 0) {
    if (idle_deadline_ <= now) {
      // Idle for the whole read timeout: say goodbye and close.
      GoAway();
    } else {
      next = std::min(next, idle_deadline_);
    }
  }
  SetDeadline(next);
  Flush();
}

// ---- nghttp2 callbacks, on the strand inside mem_recv and mem_send ----

int Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  StreamPtr s;
  try {
    s = std::make_shared<H2Stream>(frame->hd.stream_id);
  } catch (const std::exception&) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // no memory: that stream is reset
  }
  s->read_deadline = DeadlineAfter(self->t_.options.read_timeout);
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->streams_[s->id] = s;
  }
  self->idle_deadline_ = Clock::time_point::max();
  self->SetDeadline(s->read_deadline);
  return 0;
}

int Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  StreamPtr s = self->Find(frame->hd.stream_id);
  // Trailers reach no handler; a stream already handed on keeps its fields.
  if (!s || s->header_done || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts; past the limit the rest
  // is dropped and the stream answered 431.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > self->HeaderListLimit()) s->too_large = true;
  if (s->too_large) return 0;
  std::string_view n = AsView(name, namelen), v = AsView(value, valuelen);
  try {
    if (n == ":method") {
      s->method = v;
    } else if (n == ":path") {
      s->path = v;
    } else if (n == ":authority") {
      s->authority = v;
    } else if (!n.empty() && n[0] != ':') {
      s->headers.Add(n, v);
    }
  } catch (const std::exception&) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  StreamPtr s = self->Find(frame->hd.stream_id);
  if (!s) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    s->end_seen = true;
    std::lock_guard<std::mutex> lock(self->mu_);
    s->body_ended = true;
    s->cv.notify_all();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->header_done) {
    s->header_done = true;
    if (s->too_large) {
      // Answered at once: no handler would see it.
      s->dispatched = true;
      Answer a;
      a.status = 431;
      a.headers.Set("Content-Type", "text/plain; charset=utf-8");
      a.body = fmt::format("{} {}", 431, StatusText(431));
      self->SubmitAnswer(s, std::move(a));
      return 0;
    }
    // HTTP/1.1 clients name the host in "Host"; handlers look there. A
    // "Host" that differs from ":authority" makes the request malformed:
    // the authority goes in as a second line, which the handler refuses as
    // it refuses two Host lines.
    if (!s->authority.empty()) {
      const std::string_view host = s->headers.GetView("Host");
      if (!s->headers.Has("Host") || !EqualFoldAscii(TrimAsciiSpace(host), s->authority)) {
        s->headers.Add("Host", s->authority);
      }
    }
  }
  // Handed to a handler once the connection reads no more for now (Pump).
  self->MaybeReady(s);
  return 0;
}

int Session::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user) {
  auto* self = static_cast<Session*>(user);
  StreamPtr s = self->Find(stream_id);
  if (s && !s->answered) {
    if (len > 0) s->body_seen = true;
    std::lock_guard<std::mutex> lock(self->mu_);
    try {
      s->body.append(reinterpret_cast<const char*>(data), len);
    } catch (const std::exception&) {
      // No memory for it: that stream is reset, the connection goes on.
      nghttp2_session_consume(session, stream_id, len);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
      return 0;
    }
    s->cv.notify_all();
    return 0;
  }
  // Nobody will read it.
  nghttp2_session_consume(session, stream_id, len);
  return 0;
}

int Session::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    self->linger_ = Linger::kWanted;
  }
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  StreamPtr s = self->Find(frame->hd.stream_id);
  if (!s) return 0;
  s->answer_done = true;
  bool still_sending;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    still_sending = !s->body_ended;
  }
  // Answered before the client finished its body (a limit hit, a route that
  // reads none): ask it to stop sending, without error.
  if (still_sending) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

int Session::OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<Session*>(user);
  bool empty;
  StreamPtr s;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    s = it->second;
    size_t unread = s->body.size() - s->body_pos;
    s->body = std::string();
    s->body_pos = 0;
    if (unread > 0) nghttp2_session_consume_connection(session, unread);
    self->EndStreamLocked(*s);
    self->streams_.erase(it);
    empty = self->streams_.empty();
  }
  // A reset stream's answer, sent or not, holds nothing from now on.
  self->Unqueue(s);
  DropAnswer(*s);
  if (empty) self->NoteIdle();
  return 0;
}

ssize_t Session::ReadAnswer(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Session*>(user);
  auto* s = static_cast<H2Stream*>(source->ptr);
  if (s->cut) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // reset, never ended
  size_t n = std::min(length, s->answer_body.size() - s->answer_sent);
  if (n == 0 && s->answer_pieces) {
    // The piece that went out was not the last: the next one is made, and
    // the stream waits for it.
    if (!s->making) {
      if (StreamPtr sp = self->Find(stream_id)) self->MakePiece(sp);
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, s->answer_body.data() + s->answer_sent, n);
  s->answer_sent += n;
  s->answer_given += n;
  if (s->answer_given - s->window_given >= self->min_take_) {
    // The client took its window's least of the answer: a new one begins.
    self->answer_progress_ = Clock::now();
    self->NewAnswerWindow(*s, self->answer_progress_);
  }
  // The piece holds all its bytes until the last goes out.
  if (s->answer_sent == s->answer_body.size() && !s->answer_pieces) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    DropAnswer(*s);
  }
  return static_cast<ssize_t>(n);
}

void Session::MakePiece(const StreamPtr& s) {
  s->making = true;
  // The server's own time making it does not count against the client.
  s->answer_deadline = Clock::time_point::max();
  std::shared_ptr<AnswerPieces> pieces = s->answer_pieces;
  std::string piece = std::move(s->answer_body);
  s->answer_body = std::string();
  s->answer_sent = 0;
  // Made on a worker: it may read the store. The strand goes on meanwhile.
  auto make = [self = Self(), s, pieces, piece = std::move(piece)]() mutable {
    Result<bool> more = Error::New(ErrorCode::kInternal, "no memory for the answer");
    try {
      more = pieces->Next(&piece);
    } catch (const std::exception& e) {
      more = Error::New(ErrorCode::kInternal, e.what());
    }
    asio::post(self->Executor(), [self, s, more = std::move(more), piece = std::move(piece)]() mutable {
      self->OnPiece(s, std::move(more), std::move(piece));
    });
  };
  if (!t_.pool->Submit(std::move(make))) {
    asio::post(Executor(), [self = Self(), s] {
      self->OnPiece(s, Error::New(ErrorCode::kUnavailable, "no worker for the answer"), std::string());
    });
  }
}

void Session::OnPiece(const StreamPtr& s, Result<bool> more, std::string piece) {
  s->making = false;
  if (closed_ || !s->answer_pieces) return;  // the stream is gone
  if (!more.ok()) {
    // The head went out: the client must see the answer end short of its
    // end, not complete.
    t_.Log(fmt::format("http: answer to {} cut short: {}", peer_, more.error().message()));
    DropAnswer(*s);
    s->cut = true;
    Reset(s, NGHTTP2_INTERNAL_ERROR);
    return Flush();
  }
  if (!*more) s->answer_pieces.reset();
  s->answer_body = std::move(piece);
  s->answer_sent = 0;
  s->answer_hold.Set(s->answer_body.size());
  NewAnswerWindow(*s, Clock::now());
  SetDeadline(s->answer_deadline);
  nghttp2_session_resume_data(session_, s->id);
  Flush();
}

// ---- Worker side ----

Result<size_t> Session::ReadBody(const StreamPtr& sp, char* buf, size_t n, bool streaming,
                                 Clock::time_point& write_deadline) {
  const HTTPServerOptions& options = t_.options;
  H2Stream& s = *sp;
  Clock::time_point deadline = streaming ? DeadlineAfter(options.read_timeout) : s.read_deadline;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    size_t avail = s.body.size() - s.body_pos;
    if (avail > 0 && n > 0) {
      size_t k = std::min(avail, n);
      std::memcpy(buf, s.body.data() + s.body_pos, k);
      s.body_pos += k;
      if (s.body_pos == s.body.size()) {
        // A drained buffer keeps no more than a little room: streams that
        // stay open must not each hold a window's worth.
        if (s.body.capacity() > kKeepBodyBytes) {
          s.body = std::string();
        } else {
          s.body.clear();
        }
        s.body_pos = 0;
      }
      s.to_consume += k;
      if (!s.consume_posted) {
        s.consume_posted = true;
        asio::post(Executor(), [self = Self(), sp]() { self->TellConsumed(sp); });
      }
      if (streaming) write_deadline = std::max(write_deadline, DeadlineAfter(options.write_timeout));
      return k;
    }
    if (s.body_ended) return size_t{0};
    if (s.closed) return ErrUnexpectedEOF;
    if (n == 0) return size_t{0};
    if (s.body_stalled) {
      // Not a byte came within the read timeout: as a stalled read.
      s.body_stalled = false;
      if (streaming) write_deadline = std::max(write_deadline, DeadlineAfter(options.write_timeout));
      return ErrIOTimeout;
    }
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      if (s.body.size() > s.body_pos || s.body_ended || s.closed) continue;
      if (streaming) write_deadline = std::max(write_deadline, DeadlineAfter(options.write_timeout));
      return ErrIOTimeout;
    }
  }
}

void Session::ServeStream(const StreamPtr& s) {
  Clock::time_point write_deadline = s->write_deadline;
  Answer answer;
  bool gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone = s->closed;
  }
  auto parsed = ParseRequestTarget(s->path);
  if (gone) {
    // Reset while it waited for a worker: nobody would see the answer.
  } else if (!parsed.ok()) {
    answer.status = 400;
    answer.headers.Set("Content-Type", "text/plain; charset=utf-8");
    answer.body = fmt::format("{} {}", 400, StatusText(400));
  } else {
    answer.head_request = s->method == "HEAD";
    auto body = std::make_unique<StreamBody>(Self(), s, write_deadline);
    Request request(s->method, s->path, std::move(*parsed), std::move(s->headers), peer_, 2, 0, std::move(body));
    // The answer counts in the budget and this connection's share of it
    // until its bytes go out.
    ConnWriter writer(write_deadline, NewHold());
    const bool failed = !t_.ServeRequest(writer, request, peer_);
    if (failed) {
      answer.status = 500;
      answer.headers.Set("Content-Type", "text/plain; charset=utf-8");
      answer.headers.Set("X-Content-Type-Options", "nosniff");
      answer.body = "Internal Server Error\n";
    } else {
      answer.status = writer.Status();
      answer.headers = writer.SentHeaders();
      answer.body = writer.TakeBody();
      answer.hold = writer.TakeHold();
      answer.streamed = writer.Streamed();
      answer.pieces = writer.TakePieces();
    }
  }
  answer.late = Clock::now() >= write_deadline;
  asio::post(Executor(), [self = Self(), s, answer = std::move(answer)]() mutable {
    self->running_--;
    self->SubmitAnswer(s, std::move(answer));
    self->Pump();
    self->Flush();
    self->NoteIdle();
    self->MaybeFinish();
  });
}

}  // namespace

std::shared_ptr<ConnBase> NewHTTP2Session(Transport& t, ssl::stream<PollSocket> stream, std::string peer) {
  auto session = std::make_shared<Session>(t, std::move(stream), std::move(peer));
  if (!session->Init()) return nullptr;
  return session;
}

}  // namespace brindlow::api::http_internal
