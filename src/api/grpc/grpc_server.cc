// GRPCServer on the HTTP transport.
//
// The transport is HTTP/2-only here: h2 by ALPN over TLS, h2c by prior
// knowledge without. Each call is one stream, which the transport hands to
// a handler worker once its header is complete and its body has begun (a
// call that sends its header and holds back its request holds no worker,
// and no room another client needs: its stream's window only). The root
// handler below checks the method, the content type, the path, the
// encoding and the key, then reads the request message by message as its
// bytes come, each read waiting in short slices so that a cancelled call,
// its deadline or a preempted stream end it at once. The answer goes back
// as HEADERS, the message frames and the status in the trailers; an early
// error as one HEADERS frame holding the status (trailers-only).
//
// A server stream's handler runs on a thread of its own and queues its
// frames; the transport takes them as the client takes the answer, which
// bounds what a client that stops reading holds. Streams of the peer
// transfer hold places shared among client addresses (StreamSlots).
//
// Where this differs from what the HTTP side does:
//  - ":port" listens on every address, IPv4 and IPv6; a busy port ends the
//    start with "listen tcp [::]:port: bind: ..." as before.
//  - TLS requires 1.3, as the gRPC API asks.
#include "api/grpc/grpc_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/grpc/internal/call.h"
#include "api/grpc/internal/handlers.h"
#include "api/grpc/internal/log_fold.h"
#include "api/grpc/internal/request_room.h"
#include "api/grpc/internal/stream_slots.h"
#include "api/grpc/internal/transfer_handler.h"
#include "api/http/server.h"
#include "api/http/worker_pool.h"
#include "base/memory_release.h"
#include "base/strings.h"
#include "service.pb.h"

namespace brindlow::api {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The largest request message, as the gRPC library's default.
constexpr int64_t kMaxMessageBytes = 4 << 20;
// The 5-byte prefix of every message: the compressed flag and the length.
constexpr size_t kPrefixBytes = 5;
// A stream moves at least this many bytes a second, over each read or
// write timeout it waits on its client, or it is cancelled: a client
// trickling a byte now and then would hold a worker for days.
constexpr int64_t kMinBytesPerSecond = 1024;
// How long one wait for the client lasts before the call looks again at
// its cancellation, its deadline and its client's pace.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// Streams running at once, and the share one client address may hold: a
// stream holds a thread while it runs (a build, an upload, an export), so
// one client must not take them all, however many connections it opens.
constexpr size_t kMaxStreams = 32;
constexpr size_t kMaxStreamsPerClient = 8;
constexpr auto kPlaceWait = std::chrono::seconds(5);
// The frames a server stream queues ahead of what the transport took, and
// what one piece of its answer gathers, waiting a little for the handler.
constexpr size_t kQueuedFrameBytes = 256 << 10;
constexpr size_t kPieceBytes = 64 << 10;
constexpr auto kGatherFor = std::chrono::milliseconds(2);
// How long a connection without a call stays open.
constexpr auto kIdleConnection = std::chrono::minutes(5);

GRPCStatus ShuttingDown() { return GRPCStatus(GRPCCode::kUnavailable, "server is shutting down"); }

// grpc-timeout: at most 8 digits and a unit (Hours, Minutes, Seconds,
// milli, micro, nano).
bool ParseTimeout(std::string_view v, SteadyClock::duration* out) {
  if (v.size() < 2 || v.size() > 9) return false;
  int64_t n = 0;
  const char* end = v.data() + v.size() - 1;
  auto [ptr, ec] = std::from_chars(v.data(), end, n);
  if (ec != std::errc() || ptr != end || n < 0) return false;
  using namespace std::chrono;
  switch (v.back()) {
    case 'H': *out = hours(n); return true;
    case 'M': *out = minutes(n); return true;
    case 'S': *out = seconds(n); return true;
    case 'm': *out = milliseconds(n); return true;
    case 'u': *out = duration_cast<SteadyClock::duration>(microseconds(n)); return true;
    case 'n': *out = duration_cast<SteadyClock::duration>(nanoseconds(n)); return true;
    default: return false;
  }
}

// grpc-message as the protocol carries it: printable ASCII but '%' as it
// is, every other byte as %XX.
std::string PercentEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7e && b != '%') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// The client's host from the transport's "ip:port" or "[ip]:port": all
// connections of one host count as one client.
std::string ClientAddress(const std::string& remote) {
  const size_t colon = remote.rfind(':');
  if (colon == std::string::npos) return remote;
  return remote.substr(0, colon);
}

// application/grpc, application/grpc+proto, with parameters or not.
bool GRPCContentType(std::string_view v) {
  v = v.substr(0, v.find(';'));
  v = TrimAsciiSpace(v);
  return EqualFoldAscii(v, "application/grpc") || EqualFoldAscii(v, "application/grpc+proto");
}

// A listener the transport could not bind reports its cause in its own
// words; binding the port once here first gives the start the words of
// the gRPC front end ("listen tcp [::]:P: bind: Address already in use").
Error ProbeListen(const std::string& address) {
  constexpr std::string_view kAny = "[::]:";
  if (address.rfind(kAny, 0) != 0) return Error();
  int64_t port = 0;
  if (!ParseInt64(std::string_view(address).substr(kAny.size()), &port) || port <= 0 || port > 65535) {
    return Error();  // the transport judges the address itself
  }
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = 0;
  if (fd >= 0) {
    int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) err = errno;
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error();
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) err = errno;
  }
  close(fd);
  if (err == 0) return Error();
  return Error::New(ErrorCode::kIOError, fmt::format("listen tcp {}: bind: {}", address, std::strerror(err)));
}

// Writes an answer's head: status 200 and the gRPC content type.
void AnswerHead(ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/grpc");
}

// The status as the fields that end a call.
void StatusFields(const GRPCStatus& st, Headers* fields) {
  fields->Set("grpc-status", std::to_string(static_cast<int>(st.code())));
  if (!st.message().empty()) fields->Set("grpc-message", PercentEncode(st.message()));
}

// A call that ends before any message: one HEADERS frame holding the
// status (trailers-only).
void AnswerStatusOnly(ResponseWriter& w, const GRPCStatus& st) {
  AnswerHead(w);
  StatusFields(st, &w.Header());
  (void)w.Trailer();  // no content-length: the status is the whole answer
  w.WriteHeader(200);
}

// ---- a server stream's frames, between its handler and the transport ----

// What the handler queued and the transport has not taken, and how the
// call ended.
struct Outbox {
  std::mutex mu;
  std::condition_variable cv;
  std::string queued;
  bool ended = false;  // the handler returned: status holds its outcome
  bool gone = false;   // the transport let the answer go (reset, stalled, the connection's end)
  GRPCStatus status;
};

// The answer's pieces: whatever frames are queued when the transport asks,
// waiting for the handler when none are.
class OutboxPieces final : public AnswerPieces {
 public:
  explicit OutboxPieces(std::shared_ptr<Outbox> box) : box_(std::move(box)) {}
  ~OutboxPieces() override {
    std::lock_guard<std::mutex> lock(box_->mu);
    box_->gone = true;
    box_->cv.notify_all();
  }

  Result<bool> Next(std::string* piece) override {
    std::unique_lock<std::mutex> lock(box_->mu);
    box_->cv.wait(lock, [&] { return !box_->queued.empty() || box_->ended; });
    // A piece of many frames: one trip through the transport for each
    // frame would cost more than the frames.
    box_->cv.wait_for(lock, kGatherFor, [&] { return box_->queued.size() >= kPieceBytes || box_->ended; });
    piece->swap(box_->queued);
    box_->queued.clear();
    box_->cv.notify_all();  // room for the handler
    return !box_->ended || !box_->queued.empty();
  }

  void AddTrailers(Headers* trailers) override {
    std::lock_guard<std::mutex> lock(box_->mu);
    StatusFields(box_->status, trailers);
  }

 private:
  std::shared_ptr<Outbox> box_;
};

// An answer built only once its client can take some of it: the head goes
// out at once, the message is made when the transport first has window to
// send it (a client that grants none never has it built), and the status
// follows in the trailers. For the answers that may be large (a listing
// page): a client that asks for many and takes none holds nothing.
class DeferredAnswer final : public AnswerPieces {
 public:
  // Builds the answer's frame into *answer; its status.
  using Build = std::function<GRPCStatus(std::string* answer)>;
  explicit DeferredAnswer(Build build) : build_(std::move(build)) {}

  Result<bool> Next(std::string* piece) override {
    piece->clear();
    if (!started_) {
      started_ = true;
      return true;
    }
    status_ = build_(piece);
    if (!status_.ok()) piece->clear();
    return false;
  }
  void AddTrailers(Headers* trailers) override { StatusFields(status_, trailers); }

 private:
  Build build_;
  bool started_ = false;
  GRPCStatus status_;
};

// What a request is let in with for each byte of its message, before it is
// read: the bytes and the message they decode to. Once decoded, the message
// is measured (a vector of floats decodes to objects, strings and arrays
// of their own, often larger than its bytes), and counted twice (the
// handler copies its values for the service).
constexpr int64_t kHeldPerWireByte = 2;
constexpr int64_t kHeldPerDecodedByte = 2;

enum class Kind { kUnary, kClientStream, kServerStream };

class Call;

// What a method does once its call is admitted.
struct Method {
  Kind kind = Kind::kUnary;
  // A method of the peer transfer's streams: holds a stream place.
  bool stream_place = false;
  // A unary method whose answer is made once the client can take some of
  // it (DeferredAnswer).
  bool deferred = false;
  // Unary: the request's bytes in (freed once decoded), the answer's
  // frame out.
  std::function<GRPCStatus(Call*, std::string& request, std::string* answer)> unary;
  std::function<GRPCStatus(Call*, GRPCStreamIO*, std::string* answer)> client_stream;
  std::function<GRPCStatus(Call*, std::string_view request, GRPCStreamIO*)> server_stream;
};

}  // namespace

// ---- the server ---------------------------------------------------------------

class GRPCServer::Impl {
 public:
  explicit Impl(GRPCServerOptions options);
  ~Impl();

  Error Start();
  void Stop(std::chrono::system_clock::time_point deadline);
  int port() const { return http_ ? http_->Port() : 0; }

  void Serve(ResponseWriter& w, Request& r);

  const GRPCServerOptions& options() const { return options_; }
  StreamSlots& slots() { return slots_; }
  RequestRoom& requests() { return requests_; }
  // Hands freed memory back to the system on a worker, at most one at a
  // time: after a burst of requests the allocator would keep it.
  void TrimSoon();
  WorkerPool& producers() { return *producers_; }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  int64_t max_message_bytes() const { return max_message_bytes_; }

  // The calls running, so that the stop can end them.
  void Enter(Call* call);
  void Leave(Call* call);

 private:
  void AddMethods();
  // Until stopped: ends the calls whose deadline passed.
  void WatchDeadlines();

  const GRPCServerOptions options_;
  const int64_t max_message_bytes_;
  GRPCVectorHandler vectors_;
  GRPCClusterControlHandler cluster_;
  GRPCDataPlaneTransferHandler transfer_;
  std::map<std::string, Method, std::less<>> methods_;
  StreamSlots slots_{kMaxStreams, kMaxStreamsPerClient, kPlaceWait};
  RequestRoom requests_;
  std::atomic<bool> trim_queued_{false};
  std::unique_ptr<WorkerPool> producers_;
  std::unique_ptr<HTTPServer> http_;
  std::thread serving_;
  Error serve_error_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Call*> calls_;
  bool watch_stopping_ = false;
  std::thread deadlines_;
  std::atomic<bool> stopping_{false};
  std::once_flag stop_once_;
};

namespace {

// One call: what its handler sees (GRPCCall), its stream's reads and
// writes (GRPCStreamIO), and its place among the streams (SlotStream).
class Call final : public GRPCCall, public GRPCStreamIO, public SlotStream {
 public:
  Call(GRPCServer::Impl* server, Request& request, const Method* method, SteadyClock::time_point deadline)
      : server_(server), request_(request), method_(method), deadline_(deadline),
        read_timeout_(server->options().read_timeout), write_timeout_(server->options().write_timeout),
        connection_(request.RemoteAddr()), client_(ClientAddress(connection_)) {}
  ~Call() override { GiveRoom(); }

  // Makes the request's room bytes in all, waiting while the limit is
  // used up and the connection's other calls hold some, at most the read
  // timeout.
  GRPCStatus HoldRoom(int64_t bytes) {
    if (bytes <= room_) return GRPCStatus();
    const auto from = SteadyClock::now();
    const bool taken = server_->requests().Take(connection_, bytes - room_, room_, [&] {
      return IsCancelled() || SteadyClock::now() >= deadline_ ||
             (read_timeout_ > front::Duration::zero() && SteadyClock::now() - from >= read_timeout_);
    });
    // The wait for room is the server's, not the client's.
    last_moved_ = SteadyClock::now();
    if (taken) {
      room_ = bytes;
      return GRPCStatus();
    }
    if (IsCancelled()) return CancelledStatus();
    if (SteadyClock::now() >= deadline_) return GRPCStatus(GRPCCode::kDeadlineExceeded, "deadline exceeded");
    return GRPCStatus(GRPCCode::kResourceExhausted,
                      "the server holds its limit of gRPC request bytes (grpc.max_inflight_bytes) and the "
                      "connection's other calls hold some of it; retry later");
  }

  // The request's room goes back: the call is over, or its stream reads
  // its next message.
  void GiveRoom() {
    if (room_ == 0) return;
    if (server_->requests().Give(connection_, room_)) server_->TrimSoon();
    room_ = 0;
  }

  const Method& method() const { return *method_; }
  SteadyClock::time_point deadline() const { return deadline_; }
  bool stream() const { return method_->kind != Kind::kUnary; }

  // Ends the call for its handler with status, and wakes what waits.
  void Cancel(GRPCStatus status) {
    MarkCancelled(std::move(status));
    {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    }
    if (std::shared_ptr<Outbox> box = std::atomic_load(&outbox_)) {
      std::lock_guard<std::mutex> lock(box->mu);
      box->cv.notify_all();
    }
  }

  // The next message's bytes into out; kEnd at the client's clean end
  // before a message begins.
  ReadResult ReadBytes(std::string* out) override {
    out->clear();
    char prefix[kPrefixBytes];
    size_t got = 0;
    while (got < kPrefixBytes) {
      Result<size_t> n = ReadSome(prefix + got, kPrefixBytes - got);
      if (!n.ok()) return ReadResult::kFailed;
      if (*n == 0) {
        if (got == 0) return ReadResult::kEnd;
        return Fail(GRPCStatus(GRPCCode::kInternal, "the stream ended inside a message"));
      }
      got += *n;
    }
    if (prefix[0] != 0) {
      return Fail(prefix[0] == 1 ? GRPCStatus(GRPCCode::kInternal, "a compressed message without an encoding")
                                 : GRPCStatus(GRPCCode::kInternal, "a message of an unknown flag"));
    }
    uint64_t length = 0;
    for (int i = 1; i < 5; i++) length = (length << 8) | static_cast<unsigned char>(prefix[i]);
    if (static_cast<int64_t>(length) > server_->max_message_bytes()) {
      return Fail(GRPCStatus(GRPCCode::kResourceExhausted,
                             fmt::format("received message larger than max ({} vs. {})", length,
                                         server_->max_message_bytes())));
    }
    // Room for the message before its bytes are read; a stream's message
    // before gives its room back first.
    GiveRoom();
    if (GRPCStatus st = HoldRoom(kHeldPerWireByte * static_cast<int64_t>(length)); !st.ok()) return Fail(st);
    // Grown as the bytes come, never far ahead of them: a request that
    // has not arrived holds little here.
    while (out->size() < length) {
      const size_t at = out->size();
      const size_t want = std::min<size_t>(length - at, std::max<size_t>(at, 64 << 10));
      out->resize(at + want);
      Result<size_t> n = ReadSome(out->data() + at, want);
      if (!n.ok() || *n == 0) {
        out->clear();
        if (!n.ok()) return ReadResult::kFailed;
        return Fail(GRPCStatus(GRPCCode::kInternal, "the stream ended inside a message"));
      }
      out->resize(at + *n);
    }
    return ReadResult::kMessage;
  }

  // The call's one request message into out, and the client's end of
  // its side after it: an answer that ended first would reset a stream
  // the client still sends on.
  GRPCStatus ReadOnlyMessage(std::string* out) {
    std::string more;
    const ReadResult first = ReadBytes(out);
    const ReadResult second = first == ReadResult::kMessage ? ReadBytes(&more) : first;
    if (first == ReadResult::kEnd) return GRPCStatus(GRPCCode::kInvalidArgument, "the call carries no request message");
    if (second == ReadResult::kFailed) return Failure();
    if (second == ReadResult::kMessage) {
      return GRPCStatus(GRPCCode::kInternal, "the call carries more than one request message");
    }
    return GRPCStatus();
  }

  bool WriteBytes(std::string&& frame) override {
    std::unique_lock<std::mutex> lock(outbox_->mu);
    awaiting_client_.store(true, std::memory_order_release);
    while (outbox_->queued.size() >= kQueuedFrameBytes && !outbox_->gone && !IsCancelled()) {
      outbox_->cv.wait_for(lock, kWaitSlice);
    }
    awaiting_client_.store(false, std::memory_order_release);
    if (IsCancelled() || outbox_->gone) {
      lock.unlock();
      // The transport let the answer go: its client left, or took too
      // little of it for too long.
      Fail(IsCancelled() ? CancelledStatus() : GRPCStatus(GRPCCode::kCancelled, "the client no longer takes the answer"));
      return false;
    }
    outbox_->queued += frame;
    outbox_->cv.notify_all();
    return true;
  }

  GRPCStatus Failure() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

  // ---- the stream place ----

  void WaitOver(bool entered) override {
    std::lock_guard<std::mutex> lock(mu_);
    place_answered_ = true;
    place_entered_ = entered;
    cv_.notify_all();
  }
  bool AwaitingClient() const override { return awaiting_client_.load(std::memory_order_acquire); }
  void Preempt() override {
    Cancel(GRPCStatus(GRPCCode::kResourceExhausted,
                      "the client address runs more than its share of the server's streams while other clients "
                      "wait; retry later"));
  }

  // Takes a place among the streams, waiting for one at most the places'
  // wait.
  GRPCStatus EnterPlace() {
    switch (server_->slots().Enter(this, client_)) {
      case StreamSlots::Outcome::kEntered:
        in_place_ = true;
        return GRPCStatus();
      case StreamSlots::Outcome::kRefused:
        return ShuttingDown();
      case StreamSlots::Outcome::kWaiting:
        break;
    }
    std::unique_lock<std::mutex> lock(mu_);
    while (!place_answered_) {
      // The waits that ran out end, and places are taken back from the
      // addresses above their share, as time passes.
      lock.unlock();
      server_->slots().Tick();
      lock.lock();
      if (!place_answered_) cv_.wait_for(lock, kWaitSlice);
    }
    if (place_entered_) {
      in_place_ = true;
      return GRPCStatus();
    }
    if (server_->stopping()) return ShuttingDown();
    return GRPCStatus(GRPCCode::kResourceExhausted,
                      fmt::format("no stream place freed within {} s (the server runs {} streams, a client address "
                                  "{} at most); retry later",
                                  std::chrono::duration_cast<std::chrono::seconds>(kPlaceWait).count(), kMaxStreams,
                                  kMaxStreamsPerClient));
  }
  void LeavePlace() {
    if (!in_place_) return;
    in_place_ = false;
    server_->slots().Leave(this);
  }

  // A server stream's frames go through box.
  void SetOutbox(std::shared_ptr<Outbox> box) { std::atomic_store(&outbox_, std::move(box)); }

  // The status of a read or write that failed.
  ReadResult Fail(GRPCStatus status) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(status);
    return ReadResult::kFailed;
  }

 private:
  // Reads up to n bytes of the request's body as they come; 0 at its end.
  // A wait lasts a slice at a time: the call's cancellation and deadline
  // end it, and so does a client that moves less than the minimum rate
  // over the read timeout, or nothing for all of it.
  Result<size_t> ReadSome(char* buf, size_t n) {
    for (;;) {
      if (IsCancelled()) {
        Fail(CancelledStatus());
        return ErrIOTimeout;
      }
      const auto now = SteadyClock::now();
      if (now >= deadline_) return Expire(GRPCStatus(GRPCCode::kDeadlineExceeded, "deadline exceeded"));
      if (read_timeout_ > front::Duration::zero() && now >= last_moved_ + read_timeout_) {
        return Expire(GRPCStatus(GRPCCode::kDeadlineExceeded, "no message within the read timeout"));
      }
      if (TooSlow()) {
        return Expire(GRPCStatus(GRPCCode::kDeadlineExceeded,
                                 fmt::format("the client moved fewer than {} bytes a second over the read timeout",
                                             kMinBytesPerSecond)));
      }
      request_.SetReadDeadline(std::min(now + kWaitSlice, deadline_));
      awaiting_client_.store(true, std::memory_order_release);
      Result<size_t> got = request_.ReadBody(buf, n);
      awaiting_client_.store(false, std::memory_order_release);
      const auto after = SteadyClock::now();
      waited_ += after - now;
      if (got.ok()) {
        if (*got > 0) {
          moved_ += static_cast<int64_t>(*got);
          last_moved_ = after;
        }
        return got;
      }
      if (got.error().Is(ErrIOTimeout)) continue;
      // The stream is gone: reset by the client, or its connection ended.
      Fail(IsCancelled() ? CancelledStatus() : GRPCStatus(GRPCCode::kCancelled, "call cancelled"));
      return got.error();
    }
  }

  Error Expire(GRPCStatus status) {
    Cancel(status);
    Fail(std::move(status));
    return ErrIOTimeout;
  }

  // Once the call has waited on its client for the read timeout, whether
  // the client moved fewer bytes meanwhile than the minimum rate asks; a
  // window that moved enough starts anew.
  bool TooSlow() {
    if (read_timeout_ <= front::Duration::zero() || waited_ < read_timeout_) return false;
    const double seconds = std::chrono::duration<double>(read_timeout_).count();
    if (static_cast<double>(moved_) < static_cast<double>(kMinBytesPerSecond) * seconds) return true;
    waited_ = SteadyClock::duration::zero();
    moved_ = 0;
    return false;
  }

  GRPCServer::Impl* const server_;
  Request& request_;
  const Method* const method_;
  const SteadyClock::time_point deadline_;
  const front::Duration read_timeout_;
  const front::Duration write_timeout_;
  const std::string connection_;  // "ip:port"
  const std::string client_;      // the host
  int64_t room_ = 0;              // request bytes held (RequestRoom)

  // The reads' pace: the handler's thread only.
  SteadyClock::time_point last_moved_ = SteadyClock::now();
  SteadyClock::duration waited_{};
  int64_t moved_ = 0;
  bool in_place_ = false;

  std::atomic<bool> awaiting_client_{false};
  std::shared_ptr<Outbox> outbox_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  GRPCStatus failure_;
  bool place_answered_ = false;
  bool place_entered_ = false;
};

// ---- the methods, typed ----


template <typename Handler, typename Req, typename Resp>
std::function<GRPCStatus(Call*, std::string&, std::string*)> Unary(
    Handler* h, GRPCStatus (Handler::*fn)(GRPCCall*, const Req*, Resp*)) {
  // call: null for a deferred answer, made when the call is over for the
  // server: it holds no room, and nothing cancels it.
  return [h, fn](Call* call, std::string& request, std::string* answer) {
    Req req;
    if (!DecodeGRPCMessage(request, &req)) return MalformedGRPCMessage(req);
    // The message holds what the bytes did: they go before the handler
    // runs. What it holds decoded, measured, twice (the handler copies its
    // values for the service), is the request's room from now on.
    std::string().swap(request);
    GRPCCall made;
    GRPCCall* ctx = &made;
    if (call != nullptr) {
      if (GRPCStatus st = call->HoldRoom(kHeldPerDecodedByte * static_cast<int64_t>(req.SpaceUsedLong())); !st.ok()) {
        return st;
      }
      ctx = call;
    }
    Resp resp;
    GRPCStatus st = (h->*fn)(ctx, &req, &resp);
    if (st.ok()) FrameGRPCMessage(resp, answer);
    return st;
  };
}

template <typename Handler, typename Req, typename Resp>
std::function<GRPCStatus(Call*, GRPCStreamIO*, std::string*)> ClientStream(
    Handler* h, GRPCStatus (Handler::*fn)(GRPCCall*, GRPCReader<Req>*, Resp*)) {
  return [h, fn](Call* call, GRPCStreamIO* io, std::string* answer) {
    GRPCReader<Req> reader(io);
    Resp resp;
    GRPCStatus st = (h->*fn)(call, &reader, &resp);
    if (st.ok()) FrameGRPCMessage(resp, answer);
    return st;
  };
}

template <typename Handler, typename Req, typename Resp>
std::function<GRPCStatus(Call*, std::string_view, GRPCStreamIO*)> ServerStream(
    Handler* h, GRPCStatus (Handler::*fn)(GRPCCall*, const Req*, GRPCWriter<Resp>*)) {
  return [h, fn](Call* call, std::string_view request, GRPCStreamIO* io) {
    Req req;
    if (!DecodeGRPCMessage(request, &req)) return MalformedGRPCMessage(req);
    GRPCWriter<Resp> writer(io);
    return (h->*fn)(call, &req, &writer);
  };
}

Method UnaryMethod(std::function<GRPCStatus(Call*, std::string&, std::string*)> fn) {
  Method m;
  m.kind = Kind::kUnary;
  m.unary = std::move(fn);
  return m;
}

Method ClientStreamMethod(std::function<GRPCStatus(Call*, GRPCStreamIO*, std::string*)> fn) {
  Method m;
  m.kind = Kind::kClientStream;
  m.stream_place = true;
  m.client_stream = std::move(fn);
  return m;
}

Method ServerStreamMethod(std::function<GRPCStatus(Call*, std::string_view, GRPCStreamIO*)> fn) {
  Method m;
  m.kind = Kind::kServerStream;
  m.stream_place = true;
  m.server_stream = std::move(fn);
  return m;
}

}  // namespace

GRPCServer::Impl::Impl(GRPCServerOptions options)
    : options_(std::move(options)),
      max_message_bytes_(options_.max_message_bytes > 0 ? std::min(options_.max_message_bytes, kMaxMessageBytes)
                                                        : kMaxMessageBytes),
      vectors_(GRPCVectorOptions{options_.gate, options_.list_vectors_limit, options_.max_vector_dim, options_.max_k,
                                 options_.usage_observer}),
      cluster_(GRPCClusterControlOptions{options_.election, options_.consensus_log, options_.consensus_logs}),
      transfer_(GRPCTransferOptions{options_.gate, options_.max_vector_dim, options_.staging}),
      requests_(options_.max_request_bytes > 0 ? options_.max_request_bytes : int64_t{64} << 20) {
  AddMethods();
}

void GRPCServer::Impl::AddMethods() {
  const std::string vector = "/brindlow.VectorService/";
  using V = GRPCVectorHandler;
  methods_[vector + "Health"] = UnaryMethod(Unary(&vectors_, &V::Health));
  methods_[vector + "ListVectors"] = UnaryMethod(Unary(&vectors_, &V::ListVectors));
  methods_[vector + "ListVectors"].deferred = true;
  methods_[vector + "AddVector"] = UnaryMethod(Unary(&vectors_, &V::AddVector));
  methods_[vector + "AddVectorsBatch"] = UnaryMethod(Unary(&vectors_, &V::AddVectorsBatch));
  methods_[vector + "GetVector"] = UnaryMethod(Unary(&vectors_, &V::GetVector));
  methods_[vector + "Search"] = UnaryMethod(Unary(&vectors_, &V::Search));
  methods_[vector + "SearchBatch"] = UnaryMethod(Unary(&vectors_, &V::SearchBatch));
  methods_[vector + "DeleteVector"] = UnaryMethod(Unary(&vectors_, &V::DeleteVector));

  const std::string cluster = "/brindlow.ClusterControl/";
  using C = GRPCClusterControlHandler;
  methods_[cluster + "Campaign"] = UnaryMethod(Unary(&cluster_, &C::Campaign));
  methods_[cluster + "EnsureLeader"] = UnaryMethod(Unary(&cluster_, &C::EnsureLeader));
  methods_[cluster + "AppendEntries"] = UnaryMethod(Unary(&cluster_, &C::AppendEntries));

  const std::string transfer = "/brindlow.DataPlaneTransfer/";
  using T = GRPCDataPlaneTransferHandler;
  methods_[transfer + "ReservePrebuiltIDs"] = UnaryMethod(Unary(&transfer_, &T::ReservePrebuiltIDs));
  methods_[transfer + "UploadPrebuiltSnapshot"] =
      ClientStreamMethod(ClientStream(&transfer_, &T::UploadPrebuiltSnapshot));
  methods_[transfer + "ApplyPrebuiltSegment"] = ClientStreamMethod(ClientStream(&transfer_, &T::ApplyPrebuiltSegment));
  methods_[transfer + "BuildPrebuiltSegment"] = ClientStreamMethod(ClientStream(&transfer_, &T::BuildPrebuiltSegment));
  methods_[transfer + "ExportSealedANNRecords"] =
      ServerStreamMethod(ServerStream(&transfer_, &T::ExportSealedANNRecords));
  methods_[transfer + "ExportANNState"] = ServerStreamMethod(ServerStream(&transfer_, &T::ExportANNState));
  methods_[transfer + "SnapshotMutableANNRecords"] = UnaryMethod(Unary(&transfer_, &T::SnapshotMutableANNRecords));
  methods_[transfer + "GetDeltaOffset"] = UnaryMethod(Unary(&transfer_, &T::GetDeltaOffset));
  methods_[transfer + "GetVectorCount"] = UnaryMethod(Unary(&transfer_, &T::GetVectorCount));
  methods_[transfer + "ReplayDeltas"] = ServerStreamMethod(ServerStream(&transfer_, &T::ReplayDeltas));
  methods_[transfer + "GetANNProfile"] = UnaryMethod(Unary(&transfer_, &T::GetANNProfile));
}

void GRPCServer::Impl::Serve(ResponseWriter& w, Request& r) {
  // The call's own deadline bounds it, not the transport's write timeout:
  // a build or a long search answers when it is done.
  (void)w.SetWriteDeadline(Clock::time_point::max());
  if (r.Method() != "POST") {
    w.Header().Set("Allow", "POST");
    WriteTextError(w, "gRPC calls are POST requests", 405);
    return;
  }
  if (!GRPCContentType(r.Header().GetView("Content-Type"))) {
    WriteTextError(w, "not a gRPC request: the content type is not application/grpc", 415);
    return;
  }
  const std::string& path = r.RequestURI();
  auto found = methods_.find(path);
  if (found == methods_.end()) {
    const size_t slash = path.rfind('/');
    const std::string_view service = slash == std::string::npos || slash == 0 ? "" : std::string_view(path).substr(1, slash - 1);
    const bool known = service == "brindlow.VectorService" || service == "brindlow.ClusterControl" ||
                       service == "brindlow.DataPlaneTransfer";
    return AnswerStatusOnly(w, GRPCStatus(GRPCCode::kUnimplemented,
                                          known ? fmt::format("unknown method {} for service {}",
                                                              path.substr(slash + 1), service)
                                                : fmt::format("unknown service {}", service)));
  }
  if (stopping()) return AnswerStatusOnly(w, ShuttingDown());
  // Only the identity encoding: the client learns which one to use.
  if (std::string_view enc = r.Header().GetView("grpc-encoding"); !enc.empty() && enc != "identity") {
    w.Header().Set("grpc-accept-encoding", "identity");
    return AnswerStatusOnly(w, GRPCStatus(GRPCCode::kUnimplemented,
                                          fmt::format("grpc-encoding {} is not supported; use identity", enc)));
  }
  // The key before a byte of the request is read.
  GRPCMetadata metadata;
  for (const auto& [name, value] : r.Header().Lines()) metadata.emplace(name, value);
  if (GRPCStatus st = options_.authorize(metadata, path); !st.ok()) return AnswerStatusOnly(w, st);

  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  if (std::string_view timeout = r.Header().GetView("grpc-timeout"); !timeout.empty()) {
    SteadyClock::duration d{};
    if (!ParseTimeout(timeout, &d)) {
      return AnswerStatusOnly(w, GRPCStatus(GRPCCode::kInternal, fmt::format("malformed grpc-timeout {}", timeout)));
    }
    deadline = SteadyClock::now() + d;
  }
  // Each read bounds its own wait: a request moving at the minimum rate is
  // read to its end, however long it is.
  r.SetStreamingBody();
  const Method& method = found->second;
  // Shared with a server stream's handler, which outlives this function;
  // that handler never reads the request, which goes with it.
  auto call = std::make_shared<Call>(this, r, &method, deadline);
  Enter(call.get());
  GRPCStatus st;
  std::string answer;
  {
    // The client's reset, or its connection's end, ends the call.
    std::stop_callback on_gone(r.Context(),
                               [c = call.get()] { c->Cancel(GRPCStatus(GRPCCode::kCancelled, "call cancelled")); });
    if (method.stream_place) st = call->EnterPlace();
    if (st.ok() && method.kind == Kind::kClientStream) {
      st = method.client_stream(call.get(), call.get(), &answer);
    } else if (st.ok()) {
      std::string request;
      st = call->ReadOnlyMessage(&request);
      if (st.ok() && method.deferred && w.Trailer() != nullptr) {
        Leave(call.get());
        AnswerHead(w);
        // The answer's call is over for the server but for the making:
        // nothing of it waits on the client any more.
        auto build = [&method, request = std::move(request)](std::string* out) mutable {
          return method.unary(nullptr, request, out);
        };
        (void)w.WriteStream(std::make_unique<DeferredAnswer>(std::move(build)));
        return;
      }
      if (st.ok() && method.kind == Kind::kUnary) {
        st = method.unary(call.get(), request, &answer);
      } else if (st.ok()) {
        // The handler produces on a thread of its own while the transport
        // takes its frames as the client takes them.
        auto box = std::make_shared<Outbox>();
        call->SetOutbox(box);
        auto produce = [this, call, box, request = std::move(request)] {
          GRPCStatus done = call->method().server_stream(call.get(), request, call.get());
          call->LeavePlace();
          Leave(call.get());
          std::lock_guard<std::mutex> lock(box->mu);
          box->ended = true;
          box->status = std::move(done);
          box->cv.notify_all();
        };
        if (producers_->Submit(std::move(produce))) {
          AnswerHead(w);
          (void)w.Trailer();
          // Its pieces never fail: the status goes in the trailers.
          (void)w.WriteStream(std::make_unique<OutboxPieces>(std::move(box)));
          return;
        }
        st = GRPCStatus(GRPCCode::kUnavailable, "no stream thread available");
      }
    }
  }
  call->LeavePlace();
  Leave(call.get());
  if (st.ok() && SteadyClock::now() >= deadline) st = GRPCStatus(GRPCCode::kDeadlineExceeded, "deadline exceeded");
  Headers* trailers = w.Trailer();
  if (!st.ok() || trailers == nullptr) return AnswerStatusOnly(w, st);
  AnswerHead(w);
  StatusFields(st, trailers);
  w.WriteOwned(std::move(answer));
}

void GRPCServer::Impl::TrimSoon() {
  if (trim_queued_.exchange(true)) return;
  if (!producers_->Submit([this] {
        ReleaseFreedMemory();
        trim_queued_ = false;
      })) {
    trim_queued_ = false;
  }
}

void GRPCServer::Impl::Enter(Call* call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.insert(call);
  if (stopping() && call->stream()) call->Cancel(ShuttingDown());
  if (call->deadline() != SteadyClock::time_point::max()) cv_.notify_all();
}

void GRPCServer::Impl::Leave(Call* call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.erase(call);
  if (calls_.empty()) cv_.notify_all();
}

void GRPCServer::Impl::WatchDeadlines() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!watch_stopping_) {
    auto next = SteadyClock::time_point::max();
    const auto now = SteadyClock::now();
    for (Call* call : calls_) {
      if (call->deadline() <= now) {
        if (!call->IsCancelled()) call->Cancel(GRPCStatus(GRPCCode::kDeadlineExceeded, "deadline exceeded"));
      } else {
        next = std::min(next, call->deadline());
      }
    }
    if (next == SteadyClock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
  }
}

Error GRPCServer::Impl::Start() {
  InstallLibraryLogFolding();
  if (Error err = ProbeListen(options_.address); !err.ok()) return err;
  WorkerPoolOptions p;
  p.max_threads = kMaxStreams;
  p.keep_idle = 1;
  p.idle_timeout = std::chrono::seconds(10);
  p.thread_name = "grpc-stream";
  p.on_thread_error = [](std::string_view what) {
    front::LogToStderr(fmt::format("grpc: cannot start a stream thread: {}; streams wait for a free one", what));
  };
  producers_ = std::make_unique<WorkerPool>(std::move(p));

  HTTPServerOptions o;
  // "[::]:port" listens on every address, as ":port" does for the
  // transport.
  constexpr std::string_view kAny = "[::]";
  o.addr = options_.address.rfind(kAny, 0) == 0 ? options_.address.substr(kAny.size()) : options_.address;
  o.handler = MakeHandler([this](ResponseWriter& w, Request& r) { Serve(w, r); });
  o.read_timeout = options_.read_timeout;
  o.write_timeout = options_.write_timeout;
  // gRPC clients keep their connections between calls, and read a call's
  // end only when they look for it: an idle connection stays a while.
  o.idle_timeout = std::max<Clock::duration>(kIdleConnection, options_.read_timeout);
  o.max_connections = options_.max_connections;
  o.max_answer_bytes = options_.max_answer_bytes > 0 ? static_cast<size_t>(options_.max_answer_bytes) : 0;
  o.tls = options_.tls;
  o.http2_only = true;
  o.error_log = [](std::string_view line) { front::LogToStderr(line); };
  http_ = std::make_unique<HTTPServer>(std::move(o));
  if (Error err = http_->Listen(); !err.ok()) return err;
  deadlines_ = std::thread([this] { WatchDeadlines(); });
  serving_ = std::thread([this] { serve_error_ = http_->Serve(); });
  return Error();
}

void GRPCServer::Impl::Stop(std::chrono::system_clock::time_point deadline) {
  std::call_once(stop_once_, [&] {
    stopping_.store(true, std::memory_order_release);
    // The streams end at once; a new call is refused.
    slots_.Close([](SlotStream* s) { static_cast<Call*>(s)->Cancel(ShuttingDown()); });
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Call* call : calls_) {
        if (call->stream()) call->Cancel(ShuttingDown());
      }
    }
    const auto grace = deadline - std::chrono::system_clock::now();
    (void)http_->Shutdown(std::chrono::duration_cast<Clock::duration>(grace));
    // A call whose client left runs on without a connection: the stop
    // waits for it too. What still runs at the deadline is cancelled; it
    // leaves when its handler returns, which the destructor waits for.
    std::unique_lock<std::mutex> lock(mu_);
    const auto until = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                deadline - std::chrono::system_clock::now());
    if (!cv_.wait_until(lock, until, [&] { return calls_.empty(); })) {
      for (Call* call : calls_) call->Cancel(GRPCStatus(GRPCCode::kCancelled, "server stopped"));
    }
  });
}

GRPCServer::Impl::~Impl() {
  if (http_) {
    Stop(std::chrono::system_clock::now());
    // The stop closed the listener: serving ends, before the transport
    // goes.
    if (serving_.joinable()) serving_.join();
    http_.reset();  // closes every connection and waits for the handlers
  }
  if (deadlines_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      watch_stopping_ = true;
    }
    cv_.notify_all();
    deadlines_.join();
  }
  if (producers_) producers_->Stop();
}

// ---- GRPCServer ---------------------------------------------------------------

GRPCServer::GRPCServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GRPCServer::~GRPCServer() = default;

Result<std::unique_ptr<GRPCServer>> GRPCServer::Start(GRPCServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (Error err = impl->Start(); !err.ok()) return err;
  return std::unique_ptr<GRPCServer>(new GRPCServer(std::move(impl)));
}

int GRPCServer::port() const { return impl_->port(); }

void GRPCServer::Stop(std::chrono::system_clock::time_point deadline) { impl_->Stop(deadline); }

}  // namespace brindlow::api
