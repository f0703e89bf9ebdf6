#include "api/http/internal/transport.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <type_traits>

#include "api/http/internal/client_pace.h"
#include "api/http/internal/hang_up_watcher.h"
#include "api/http/internal/http2_session.h"
#include "api/http/server.h"

namespace brindlow::api::http_internal {

namespace bhttp = boost::beast::http;

namespace {

// At most this much of a body the handler left unread is read and dropped
// to keep the connection; a longer rest closes it instead.
constexpr size_t kMaxDiscardBytes = 256 << 10;
// A TLS connection waits for its next request with this much room.
constexpr size_t kTLSReadChunk = 4096;
// How long a handler's thread waits for the next request on its connection
// before handing the connection back to the I/O threads.
constexpr timespec kLinger{0, 200'000};
// Between requests a connection keeps a buffer up to this size.
constexpr size_t kKeepBufferBytes = 16 << 10;

// How an answer's body is delimited on the wire.
enum class Framing {
  kLength,      // Content-Length: the body is whole
  kChunked,     // made in pieces, for an HTTP/1.1 client
  kUntilClose,  // made in pieces, for an HTTP/1.0 client: the connection's end ends it
};

// The status line and header block of an answer. sniff: the start of the
// body, for a Content-Type when the handler set none.
std::string AnswerHead(int status, const Headers& headers, Framing framing, size_t body_size, bool head_request,
                       bool close, bool keep_alive_10, std::string_view sniff) {
  std::string_view text = StatusText(status);
  std::string head = text.empty() ? fmt::format("HTTP/1.1 {} status code {}\r\n", status, status)
                                  : fmt::format("HTTP/1.1 {} {}\r\n", status, text);
  bool has_type = false;
  for (const auto& [name, value] : headers.Lines()) {
    if (!ValidHeaderName(name)) continue;
    if (HasToken(name, "Content-Length") || HasToken(name, "Transfer-Encoding") || HasToken(name, "Date") ||
        HasToken(name, "Connection")) {
      continue;
    }
    if (HasToken(name, "Content-Type")) has_type = true;
    head += name;
    head += ": ";
    head += SafeHeaderValue(value);
    head += "\r\n";
  }
  if (BodyAllowed(status)) {
    if (!has_type && !sniff.empty()) head += fmt::format("Content-Type: {}\r\n", SniffContentType(sniff));
    if (framing == Framing::kChunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (framing == Framing::kLength && !(head_request && body_size == 0)) {
      head += fmt::format("Content-Length: {}\r\n", body_size);
    }
  }
  head += "Date: ";
  head += HTTPDate();
  head += "\r\n";
  if (close) {
    head += "Connection: close\r\n";
  } else if (keep_alive_10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// An answer on its way out: the bytes to send (head, body, tail: a chunk's
// size line, the chunk, its end), and the pieces still to be made.
struct Outgoing {
  std::string head, body, tail;
  size_t sent = 0;  // of head, body and tail together
  std::unique_ptr<AnswerPieces> pieces;
  bool chunked = false;
  bool close = false;  // the connection closes once it is out
  AnswerHold hold;     // body's bytes in the answer budget

  bool Pending() const { return sent < head.size() + body.size() + tail.size(); }
  std::array<asio::const_buffer, 3> Buffers() const {
    std::array<asio::const_buffer, 3> out;
    const std::string* parts[3] = {&head, &body, &tail};
    size_t skip = sent;
    for (size_t i = 0; i < 3; i++) {
      const size_t k = std::min(skip, parts[i]->size());
      out[i] = asio::buffer(parts[i]->data() + k, parts[i]->size() - k);
      skip -= k;
    }
    return out;
  }
  // The body is a piece of a chunked answer (the head holds what precedes
  // it); last: no piece follows, the chunked body ends after it.
  void FramePiece(bool last) {
    tail.clear();
    if (!chunked) return;
    if (!body.empty()) {
      head += fmt::format("{:x}\r\n", body.size());
      tail = "\r\n";
    }
    if (last) tail += "0\r\n\r\n";
  }
};

// One connection, plain (kTLS false) or over TLS.
//
// Ownership: until a request's header is complete the connection belongs to
// the I/O threads: its operations and timer handlers run on its strand and
// take its lock. Then it belongs to the thread running the handler (an I/O
// thread, inside the strand, or a worker), which reads the body
// synchronously and writes the answer as far as the socket takes it at
// once; what the client does not take at once goes back to the strand,
// which writes it asynchronously (kWriting), so no thread waits for a slow
// client. The next piece of an answer made in pieces, and the next
// pipelined request, run on a thread again only once the answer before is
// out. The owner takes the lock only to hand the connection on or to close
// it; Shutdown reaches it through the strand and the lock, the destructor
// through the lock alone.
template <bool kTLS>
class Conn final : public ConnBase {
 public:
  using Stream = std::conditional_t<kTLS, ssl::stream<PollSocket>, PollSocket>;
  using Parser = bhttp::request_parser<bhttp::buffer_body>;

  // A TLS connection holds its bare socket until the client's first bytes
  // arrive: the TLS layer takes tens of KiB of buffers, which connections
  // that never begin a handshake would hold for nothing.
  Conn(Transport& t, tcp::socket socket) : ConnBase(t), timer_(socket.get_executor()) {
    if constexpr (kTLS) {
      bare_.emplace(std::move(socket));
    } else {
      stream_.emplace(std::move(socket));
    }
  }

  void Start() override {
    asio::post(Executor(), [self = Self()] { self->Begin(); });
  }

  asio::any_io_executor Executor() override { return Socket().get_executor(); }

  void CloseIfIdle() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kHandshake || phase_ == Phase::kIdle) CloseNow();
  }

  void Abort() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kBusy) {
      CutSocket();
    } else {
      CloseNow();
    }
  }

 private:
  enum class Phase {
    kHandshake,  // TLS handshake (idle for Shutdown)
    kIdle,       // waiting for the first byte of a request
    kHeader,     // reading a request's header
    kBusy,       // a worker runs the request or makes the next piece of its answer
    kWriting,    // the strand writes the answer out as the client takes it
    kClosing,    // writing an error answer before closing
    kClosed,
  };

  class Body;

  std::shared_ptr<Conn> Self() { return std::static_pointer_cast<Conn>(shared_from_this()); }

  PollSocket& Poll() {
    if constexpr (kTLS) {
      return bare_ ? *bare_ : stream_->next_layer();
    } else {
      return *stream_;
    }
  }
  tcp::socket& Socket() { return Poll().socket(); }

  // ---- I/O side: on the strand, under the lock ----

  void Begin() {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kClosed) return;
    if (t_.shutting_down.load()) return CloseNow();
    beast::error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) peer_ = FormatPeer(ep);
    Socket().set_option(tcp::no_delay(true), ec);
    Socket().non_blocking(true, ec);
    if (ec) return CloseNow();
    // Without it a slow reader would hold a send buffer grown to megabytes;
    // where the system refuses, the connection goes on all the same.
    (void)BoundUnsent(Socket().native_handle());
    request_deadline_ = DeadlineAfter(t_.options.read_timeout);
    SetDeadline(request_deadline_);
    if constexpr (kTLS) {
      Socket().async_wait(tcp::socket::wait_read, [self = Self()](beast::error_code wec) { self->OnHello(wec); });
    } else {
      phase_ = Phase::kIdle;
      WaitForRequest();
    }
  }

  // The client's first bytes have come (or the wait failed): the TLS layer
  // is built and the handshake begins.
  void OnHello(beast::error_code ec) {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::kHandshake) return;
    if (ec) return CloseNow();
    if constexpr (kTLS) {
      stream_.emplace(std::move(*bare_), *t_.ssl_ctx);
      bare_.reset();
      stream_->async_handshake(ssl::stream_base::server,
                               [self = Self()](beast::error_code hec) { self->OnHandshake(hec); });
    }
  }

  void OnHandshake(beast::error_code ec) {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::kHandshake) return;
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        t_.Log(fmt::format("http: TLS handshake error from {}: {}", peer_, LowerFirst(ec.message())));
      }
      return CloseNow();
    }
    if constexpr (kTLS) {
      if (ChoseH2()) return HandOverToH2();
    }
    phase_ = Phase::kIdle;
    request_deadline_ = DeadlineAfter(t_.options.read_timeout);
    SetDeadline(request_deadline_);
    WaitForRequest();
  }

  bool ChoseH2() {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
    return std::string_view(reinterpret_cast<const char*>(proto), len) == kH2Protocol;
  }

  // The client chose HTTP/2: an HTTP/2 session takes the TLS stream over
  // and this connection ends without closing the socket. The session is
  // counted before this connection stops being, so a graceful stop never
  // sees the pair as gone.
  void HandOverToH2() {
    if constexpr (kTLS) {
      std::shared_ptr<ConnBase> session;
      try {
        session = NewHTTP2Session(t_, std::move(*stream_), peer_);
      } catch (const std::exception& e) {
        t_.Log(fmt::format("http: cannot serve a new connection: {}", e.what()));
      }
      if (session) {
        t_.Register(session);
        session->Start();
      }
      CloseNow();
    }
  }

  // Waits for bytes of a request. A plain connection reads into the room
  // its buffer kept from the last request: the reactor then tries the read
  // at once and otherwise leaves the socket's registration as it is, where
  // a readiness wait would re-arm it on every request. A connection with no
  // room yet waits for readiness, so one that never sends holds no buffer.
  // Over TLS a small read, as the layer may already hold decrypted bytes.
  void WaitForRequest() {
    if constexpr (kTLS) {
      stream_->async_read_some(buffer_.prepare(kTLSReadChunk), [self = Self()](beast::error_code ec, size_t n) {
        self->OnTLSRead(ec, n);
      });
    } else {
      const size_t room = buffer_.capacity() - buffer_.size();
      if (room == 0) {
        Socket().async_wait(tcp::socket::wait_read, [self = Self()](beast::error_code ec) { self->OnReadable(ec); });
        return;
      }
      Socket().async_read_some(buffer_.prepare(room), [self = Self(), room](beast::error_code ec, size_t n) {
        self->OnPlainRead(ec, n, room);
      });
    }
  }

  void OnReadable(beast::error_code ec) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (phase_ != Phase::kIdle && phase_ != Phase::kHeader) return;
      if (ec) return CloseNow();
      if (!OnBytes(ReadRest())) return;
    }
    Dispatch(true);
  }

  void OnPlainRead(beast::error_code ec, size_t n, size_t room) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (phase_ != Phase::kIdle && phase_ != Phase::kHeader) return;
      buffer_.commit(n);
      bool ended = ec.failed();
      // A full room may have left bytes in the socket.
      if (!ended && n == room) ended = ReadRest();
      if (!OnBytes(ended)) return;
    }
    Dispatch(true);
  }

  // Reads what the socket holds into the buffer; true when the peer has
  // ended the connection (or it failed).
  bool ReadRest() {
    char* scratch = ReadScratch();
    for (;;) {
      // A header is at most HeaderLimit; a body waits for its handler.
      if (buffer_.size() > t_.HeaderLimit()) return false;
      beast::error_code rec;
      size_t n = Socket().read_some(asio::buffer(scratch, kReadChunk), rec);
      if (n > 0) buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(scratch, n)));
      if (rec == asio::error::would_block || rec == asio::error::try_again) return false;
      if (rec) return true;
      if (n < kReadChunk) return false;
    }
  }

  void OnTLSRead(beast::error_code ec, size_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (phase_ != Phase::kIdle && phase_ != Phase::kHeader) return;
      buffer_.commit(n);
      if (!OnBytes(ec.failed())) return;
    }
    Dispatch(true);
  }

  // New bytes are in the buffer; ended: nothing more will come. True when
  // a request is ready to run.
  bool OnBytes(bool ended) {
    if (phase_ == Phase::kIdle) {
      if (buffer_.size() == 0) {
        ended ? CloseNow() : WaitForRequest();
        return false;
      }
      BeginRequest();
    }
    return ParseHeader(ended);
  }

  // Runs the request whose header is complete (serve), or makes the next
  // piece of the answer on its way out, from an I/O thread, with no lock
  // held. The I/O thread does it itself while another I/O thread is left
  // to the other connections: a request then costs no hand-over between
  // threads. Past that, a handler thread takes it.
  void Dispatch(bool serve) {
    if (t_.BorrowIOThread()) {
      Run(true, serve);
      t_.ReturnIOThread();
      return;
    }
    if (t_.pool->Submit([self = Self(), serve] { self->Run(false, serve); })) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::kBusy) return;
    // A piece that cannot be made ends the answer short of its end.
    serve ? WriteRawAndClose(503) : CloseNow();
  }

  void BeginRequest() {
    phase_ = Phase::kHeader;
    // The first request keeps the deadline counted from the accept.
    if (!first_request_) request_deadline_ = DeadlineAfter(t_.options.read_timeout);
    first_request_ = false;
    SetDeadline(request_deadline_);
    parser_.emplace();
    header_read_ = 0;
    // Handlers set their own limits; boost::none would trip Beast 1.74's
    // optional comparison, so "no limit" is the largest value.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // True when the header is complete and the request is ready to run.
  bool ParseHeader(bool ended) {
    beast::error_code ec;
    try {
      // The parser consumes whole fields as they arrive and applies its
      // limit to what is left: the limit shrinks by what it consumed.
      parser_->header_limit(static_cast<std::uint32_t>(t_.HeaderLimit() - header_read_));
      size_t used = parser_->put(buffer_.data(), ec);
      header_read_ += used;
      buffer_.consume(used);
      if (!ec && !parser_->is_header_done() && header_read_ >= t_.HeaderLimit()) ec = bhttp::error::header_limit;
    } catch (const std::length_error&) {
      // Beast stores one field in at most 64 KiB and throws past that.
      ec = bhttp::error::header_limit;
    }
    if (!ec && !parser_->is_header_done()) ec = bhttp::error::need_more;
    if (ec == bhttp::error::need_more) {
      ended ? CloseNow() : WaitForRequest();
      return false;
    }
    // A length past the largest signed one reads as no length at all to a
    // handler: refused like one past the unsigned range.
    constexpr auto kMostSigned = static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max());
    if (!ec && parser_->content_length().value_or(0) > kMostSigned) {
      ec = bhttp::error::bad_content_length;
    }
    if (ec) {
      WriteRawAndClose(ec == bhttp::error::header_limit ? 431 : 400);
      return false;
    }
    phase_ = Phase::kBusy;
    deadline_ = Clock::time_point::max();
    return true;
  }

  void WriteRawAndClose(int status) {
    phase_ = Phase::kClosing;
    raw_answer_ = RawErrorAnswer(status);
    SetDeadline(DeadlineAfter(t_.options.write_timeout));
    asio::async_write(*stream_, asio::buffer(raw_answer_), [self = Self()](beast::error_code, size_t) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->CloseNow();
    });
  }

  void CloseNow() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    beast::error_code ignored;
    if constexpr (!kTLS) Socket().shutdown(tcp::socket::shutdown_send, ignored);
    Socket().close(ignored);
    deadline_ = Clock::time_point::max();
    timer_.cancel();
    parser_.reset();
    buffer_ = beast::flat_buffer();
    if (counted_) {
      counted_ = false;
      t_.Closed();
    }
  }

  // Reads and writes on the socket fail from now on; the worker closes it.
  void CutSocket() {
    if (Socket().is_open()) ::shutdown(Socket().native_handle(), SHUT_RDWR);
  }

  // The I/O side's deadline. One timer wait is kept at a time and moved
  // only when the deadline comes closer; a wait that ends early is renewed,
  // so a request costs no timer operation.
  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline == Clock::time_point::max()) return;
    if (timer_armed_ && timer_at_ <= deadline) return;
    ArmTimer(deadline);
  }

  void ArmTimer(Clock::time_point at) {
    timer_at_ = at;
    timer_armed_ = true;
    uint64_t generation = ++timer_generation_;
    timer_.expires_at(at);  // a wait pending ends now and sees a newer generation
    timer_.async_wait([self = Self(), generation](beast::error_code) { self->OnTimer(generation); });
  }

  void OnTimer(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != timer_generation_) return;
    timer_armed_ = false;
    if (phase_ == Phase::kClosed || phase_ == Phase::kBusy || deadline_ == Clock::time_point::max()) return;
    const Clock::time_point now = Clock::now();
    if (now < deadline_) return ArmTimer(deadline_);
    if (phase_ == Phase::kWriting && pace_.Kept(Socket().native_handle(), now)) {
      // The client took its window's least: whether the write's completion
      // has run yet or not (on a busy server it may wait behind other work).
      deadline_ = pace_.Due();
      return ArmTimer(deadline_);
    }
    // A header not complete in time, an idle connection, or a client that
    // took less than the least rate of its answer over the write timeout.
    CloseNow();
  }

  // ---- Writing the answer, on the strand ----

  // Writes what is left of the answer as the client takes it. Under the
  // lock, in kWriting.
  void WriteMore() {
    auto done = [self = Self()](beast::error_code ec, size_t n) { self->OnWritten(ec, n); };
    if constexpr (kTLS) {
      stream_->async_write_some(out_.Buffers(), std::move(done));
    } else {
      Socket().async_write_some(out_.Buffers(), std::move(done));
    }
  }

  void OnWritten(beast::error_code ec, size_t n) {
    bool serve;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (phase_ != Phase::kWriting) return;
      if (ec) return CloseNow();
      out_.sent += n;
      if (out_.Pending()) return WriteMore();
      serve = !out_.pieces;
      if (serve) {
        // The answer is out: on to the next request.
        if (!NextRequestLocked(out_.close)) return;
      } else {
        phase_ = Phase::kBusy;
        deadline_ = Clock::time_point::max();
      }
    }
    Dispatch(serve);
  }

  // ---- Worker side ----

  // Serves the ready request (serve), or goes on with the answer on its
  // way out, and then those pipelined after it whose header has arrived
  // whole, on the calling thread, as long as each answer goes out at once;
  // with linger, also those that come right after an answer. Only the few
  // I/O threads linger: on the handler pool it would hold a thread per
  // busy connection.
  void Run(bool linger, bool serve) {
    for (;;) {
      bool close = true;
      Sent sent = Sent::kFailed;
      try {
        if (serve) out_.close = ServeRequest();
        close = out_.close;
        sent = Send();
      } catch (const std::exception& e) {
        t_.Log(fmt::format("http: connection from {} failed: {}", peer_, e.what()));
      }
      if (sent == Sent::kWaiting) return;
      if (sent == Sent::kFailed) close = true;
      out_ = Outgoing();
      serve = true;
      if (linger && !close && buffer_.size() == 0) Linger();
      if (!Finish(close)) return;
    }
  }

  enum class Sent {
    kDone,     // the whole answer is out
    kWaiting,  // the strand writes the rest as the client takes it
    kFailed,   // the connection broke, or a piece could not be made
  };

  // Writes the answer as far as the socket takes it now, making its pieces
  // as the ones before go out; what the client does not take at once is
  // handed to the strand. Over TLS every write goes through the strand: a
  // record half written cannot be taken back.
  Sent Send() {
    for (;;) {
      if (!out_.Pending()) {
        if (!out_.pieces) return Sent::kDone;
        if (!MakePiece()) return Sent::kFailed;
        continue;
      }
      if constexpr (!kTLS) {
        beast::error_code ec;
        out_.sent += Socket().write_some(out_.Buffers(), ec);
        if (!ec) continue;
        if (ec != asio::error::would_block && ec != asio::error::try_again) return Sent::kFailed;
      }
      std::lock_guard<std::mutex> lock(mu_);
      // Cut meanwhile (the server is going away).
      if (phase_ != Phase::kBusy) return Sent::kFailed;
      phase_ = Phase::kWriting;
      // The answer waits for the client from here: its pace is watched, a
      // write timeout at a time, however long the whole answer takes.
      pace_.Begin(Socket().native_handle(), Clock::now());
      SetDeadline(pace_.Due());
      asio::post(Executor(), [self = Self()] {
        std::lock_guard<std::mutex> lock(self->mu_);
        if (self->phase_ == Phase::kWriting) self->WriteMore();
      });
      return Sent::kWaiting;
    }
  }

  // The next piece of the answer, in place of the one that went out. False
  // when it cannot be made: the answer ends short of its end, which the
  // client sees (no last chunk, or a body cut by the connection's end).
  bool MakePiece() {
    std::string piece = std::move(out_.body);
    Result<bool> more = out_.pieces->Next(&piece);
    if (!more.ok()) {
      t_.Log(fmt::format("http: answer to {} cut short: {}", peer_, more.error().message()));
      return false;
    }
    if (!*more) out_.pieces.reset();
    out_.head.clear();
    out_.sent = 0;
    out_.body = std::move(piece);
    out_.hold.Set(out_.body.size());
    out_.FramePiece(!*more);
    return true;
  }

  // A keep-alive client often sends its next request as soon as it has the
  // answer: waiting a moment for it here spares the hand-over to the I/O
  // threads and back. A client that keeps the thread waiting in vain is
  // waited for less and less often. Plain connections only: a TLS layer
  // may hold records.
  void Linger() {
    if constexpr (!kTLS) {
      if (linger_skip_ > 0) {
        linger_skip_--;
        return;
      }
      pollfd p{Socket().native_handle(), POLLIN, 0};
      if (::ppoll(&p, 1, &kLinger, nullptr) <= 0) {
        linger_misses_ = std::min(linger_misses_ + 1, 10);
        linger_skip_ = (1 << linger_misses_) - 1;
        return;
      }
      linger_misses_ = 0;
      char* scratch = ReadScratch();
      beast::error_code ec;
      size_t n = Socket().read_some(asio::buffer(scratch, kReadChunk), ec);
      if (n > 0) buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(scratch, n)));
    }
  }

  // Runs the request whose header was read and leaves its answer in out_;
  // true when the connection is to be closed once it is out.
  bool ServeRequest();

  // Hands the connection back to the I/O side, or closes it; true when
  // the next request is ready to run here.
  bool Finish(bool close) {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::kBusy) return false;
    return NextRequestLocked(close);
  }

  // The answer is out: closes the connection, or goes on with the next
  // request, waiting for it when it has not arrived whole; true when it is
  // ready to run. Under the lock.
  bool NextRequestLocked(bool close) {
    // After Shutdown no further request starts, pipelined or not.
    if (close || t_.shutting_down.load()) {
      CloseNow();
      return false;
    }
    out_ = Outgoing();
    parser_.reset();
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBufferBytes) buffer_ = beast::flat_buffer();
    phase_ = Phase::kIdle;
    if (buffer_.size() > 0) {
      BeginRequest();
      return ParseHeader(false);
    }
    SetDeadline(DeadlineAfter(t_.options.read_timeout));
    WaitForRequest();
    return false;
  }

  template <class Buffers>
  beast::error_code WriteSync(const Buffers& buffers, Clock::time_point deadline) {
    beast::error_code ec;
    Poll().SetDeadline(deadline);
    asio::write(*stream_, buffers, ec);
    return ec;
  }

  // Reads what arrives into the buffer, waiting until the deadline.
  void ReadSync(Clock::time_point deadline, beast::error_code& ec) {
    Poll().SetDeadline(deadline);
    size_t n = stream_->read_some(buffer_.prepare(kReadChunk), ec);
    buffer_.commit(n);
  }

  // A raw error answer in place of the handler's; the connection then
  // closes.
  bool Raw(int status) {
    out_ = Outgoing();
    out_.head = RawErrorAnswer(status);
    return true;
  }

  std::mutex mu_;
  Phase phase_ = Phase::kHandshake;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_;
  bool timer_armed_ = false;
  uint64_t timer_generation_ = 0;
  std::string raw_answer_;

  // Owned by whoever owns the connection (see above).
  std::optional<PollSocket> bare_;  // TLS: the socket until the client's first bytes
  std::optional<Stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string peer_;
  bool first_request_ = true;
  int linger_misses_ = 0;  // Linger's waits in vain in a row
  int linger_skip_ = 0;    // requests to go before it waits again
  size_t header_read_ = 0;  // of the current request's header, consumed by the parser
  Clock::time_point request_deadline_;  // the current request's header and body
  ClientPace pace_{t_.options.write_timeout};  // while the strand writes the answer
  AnswerBudget::Account account_;  // before out_, whose answer holds bytes in it
  Outgoing out_;  // the answer on its way out
};

// The body of the current request, read on the worker on demand.
template <bool kTLS>
class Conn<kTLS>::Body : public BodySource {
 public:
  Body(Conn& conn, Clock::time_point read_deadline, Clock::time_point& write_deadline, bool expect_continue)
      : conn_(conn), read_deadline_(read_deadline), write_deadline_(write_deadline), expect_continue_(expect_continue) {}

  int64_t DeclaredLength() const override {
    const Parser& parser = *conn_.parser_;
    if (parser.chunked()) return -1;
    auto n = parser.content_length();
    return n ? static_cast<int64_t>(*n) : 0;
  }

  void SetStreaming() override { streaming_ = true; }

  Result<size_t> Read(char* buf, size_t n) override {
    if (broken_) return Error::New(ErrorCode::kFailedPrecondition, "http: invalid Read on closed Body");
    Parser& parser = *conn_.parser_;
    if (parser.is_done()) return size_t{0};
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto ec = conn_.WriteSync(asio::buffer(kContinue, sizeof(kContinue) - 1), write_deadline_)) return Fail(ec);
    }
    const HTTPServerOptions& options = conn_.t_.options;
    beast::flat_buffer& buffer = conn_.buffer_;
    for (;;) {
      parser.get().body().data = buf;
      parser.get().body().size = n;
      beast::error_code ec = bhttp::error::need_more;
      size_t used = 0;
      if (buffer.size() > 0) {
        ec = {};
        try {
          used = parser.put(buffer.data(), ec);
        } catch (const std::length_error&) {
          return TooLarge();  // a trailer field past Beast's 64 KiB
        }
        buffer.consume(used);
        if (ec == bhttp::error::need_buffer) ec = {};
      }
      if (ec && ec != bhttp::error::need_more) return Fail(ec);
      size_t got = n - parser.get().body().size;
      // Chunk headers and the trailer are counted across reads: the parser
      // limits only what it has not consumed yet, so a trailer arriving in
      // pieces would otherwise pass any size.
      framing_read_ = got > 0 ? 0 : framing_read_ + used;
      if (got > 0) return got;
      // A chunk header or trailer growing past the header limit is refused
      // like an oversized header.
      if (framing_read_ > conn_.t_.HeaderLimit()) return TooLarge();
      if (parser.is_done()) return size_t{0};
      if (!ec && used > 0) continue;
      if (framing_read_ + buffer.size() > conn_.t_.HeaderLimit()) return TooLarge();
      beast::error_code rec;
      conn_.ReadSync(streaming_ ? DeadlineAfter(options.read_timeout) : read_deadline_, rec);
      // A stream's answer is due a write timeout after its last read, the
      // one that failed included: the handler reports how far it got.
      if (streaming_) write_deadline_ = std::max(write_deadline_, DeadlineAfter(options.write_timeout));
      if (rec == asio::error::eof || rec == ssl::error::stream_truncated) {
        parser.put_eof(rec);
        if (rec) return Fail(rec);
      } else if (rec) {
        return Fail(rec);
      }
    }
  }

  void WatchHangUp(std::stop_source cancel) override {
    if (!watcher_) watcher_ = HangUpWatcher::Start(conn_.Socket().native_handle(), std::move(cancel));
  }
  // The handler returned: a hang-up no longer concerns it.
  void StopWatching() { watcher_.reset(); }

  bool Broken() const { return broken_; }
  bool SentContinue() const { return sent_continue_; }
  bool ExpectContinue() const { return expect_continue_; }
  bool HeaderTooLarge() const { return too_large_; }
  // The connection was cut under the request: no answer.
  bool Lost() const { return lost_; }

 private:
  Error Fail(beast::error_code ec) {
    broken_ = true;
    if (ec == asio::error::timed_out) {
      if (!streaming_) {
        // The whole request was late: cut the connection at once, as a
        // deadline on the socket would.
        lost_ = true;
        std::lock_guard<std::mutex> lock(conn_.mu_);
        conn_.CutSocket();
      }
      return ErrIOTimeout;
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated) {
      return ErrUnexpectedEOF;
    }
    return Error::New(ErrorCode::kIOError, LowerFirst(ec.message()));
  }

  Error TooLarge() {
    broken_ = true;
    too_large_ = true;
    return Error::New(ErrorCode::kResourceExhausted, "http: request header fields too large");
  }

  Conn& conn_;
  Clock::time_point read_deadline_;
  Clock::time_point& write_deadline_;
  bool expect_continue_;
  bool streaming_ = false;
  bool sent_continue_ = false;
  bool broken_ = false;
  bool too_large_ = false;
  size_t framing_read_ = 0;  // chunk header and trailer bytes since the last body byte
  bool lost_ = false;
  std::unique_ptr<HangUpWatcher> watcher_;
};

template <bool kTLS>
bool Conn<kTLS>::ServeRequest() {
  const HTTPServerOptions& options = t_.options;
  Parser& parser = *parser_;
  auto& msg = parser.get();
  std::string target(View(msg.target()));
  auto parsed = ParseRequestTarget(target);
  if (!parsed.ok()) return Raw(400);
  Headers headers;
  for (const auto& field : msg) headers.Add(View(field.name_string()), View(field.value()));
  int major = static_cast<int>(msg.version() / 10), minor = static_cast<int>(msg.version() % 10);
  bool http11 = msg.version() >= 11;
  std::string expect = headers.Get("Expect");
  bool expect_continue = false;
  if (!expect.empty()) {
    if (!HasToken(expect, "100-continue")) return Raw(417);
    // HTTP/1.0 clients and empty bodies get no interim answer.
    bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    expect_continue = http11 && has_body;
  }
  bool keep_alive = msg.keep_alive();
  Clock::time_point write_deadline = DeadlineAfter(options.write_timeout);

  auto body_owner = std::make_unique<Body>(*this, request_deadline_, write_deadline, expect_continue);
  Body* body = body_owner.get();
  Request request(std::string(View(msg.method_string())), target, std::move(*parsed), std::move(headers), peer_, major,
                  minor, std::move(body_owner));
  // The answer's bytes count in the server's budget, and among the
  // connections that hold some, until they are sent.
  ConnWriter writer(write_deadline, AnswerHold(t_.budget.get(), &account_));

  const bool failed = !t_.ServeRequest(writer, request, peer_);
  body->StopWatching();

  bool close = !keep_alive || failed || t_.shutting_down.load() || request.BodyLimitHit() || body->Broken() ||
               HasToken(writer.SentHeaders().Get("Connection"), "close");
  if (!close && !parser.is_done()) {
    if (body->ExpectContinue() && !body->SentContinue()) {
      // The client has not sent the body and waits for our word: do not
      // ask for it only to throw it away.
      close = true;
    } else {
      // Discard what is left, within reason, to keep the connection.
      std::array<char, 16384> scratch;
      size_t discarded = 0;
      while (!parser.is_done() && discarded < kMaxDiscardBytes) {
        auto n = body->Read(scratch.data(), scratch.size());
        if (!n.ok() || *n == 0) break;
        discarded += *n;
      }
      if (!parser.is_done()) close = true;
    }
  }
  if (body->HeaderTooLarge()) return Raw(431);
  if (body->Lost()) return true;
  if (Clock::now() >= write_deadline) return true;  // past the write deadline: nothing is sent, the connection closes

  const bool head_request = request.Method() == "HEAD";
  Outgoing& out = out_;
  if (failed) {
    Headers error_headers;
    error_headers.Set("Content-Type", "text/plain; charset=utf-8");
    error_headers.Set("X-Content-Type-Options", "nosniff");
    out.body = "Internal Server Error\n";
    out.head = AnswerHead(500, error_headers, Framing::kLength, out.body.size(), head_request, close, !http11 && !close,
                          out.body);
    if (head_request) out.body.clear();
    return close;
  }
  // An answer made in pieces has no length ahead: chunked for an HTTP/1.1
  // client, else ended by the connection's end.
  const int status = writer.Status();
  const bool with_body = BodyAllowed(status) && !head_request;
  Framing framing = Framing::kLength;
  if (writer.Streamed()) {
    framing = http11 ? Framing::kChunked : Framing::kUntilClose;
    if (framing == Framing::kUntilClose && with_body) close = true;
  }
  out.hold = writer.TakeHold();
  out.body = writer.TakeBody();
  out.head = AnswerHead(status, writer.SentHeaders(), framing, out.body.size(), head_request, close,
                        !http11 && !close, out.body);
  if (!with_body) {
    out.body.clear();
    out.hold.Set(0);
    return close;
  }
  out.chunked = framing == Framing::kChunked;
  out.pieces = writer.TakePieces();
  out.FramePiece(!out.pieces);
  return close;
}

}  // namespace

std::shared_ptr<ConnBase> NewHTTP1Conn(Transport& t, tcp::socket socket) {
  if (t.ssl_ctx) return std::make_shared<Conn<true>>(t, std::move(socket));
  return std::make_shared<Conn<false>>(t, std::move(socket));
}

}  // namespace brindlow::api::http_internal
