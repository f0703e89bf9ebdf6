// GRPCServer on the library's completion-queue API.
//
// Every method of the three services is registered raw and, in the
// library's eyes, as a stream: it hands over a call before reading any of
// its request, and the code here reads, decodes, runs the handler and
// encodes. So a call is refused (key, memory) before its request is read
// (the library would read a unary request whole first, for every call
// waiting to be matched), a message that does not decode is the call's
// error instead of the end of its stream, and a client stream is read
// through the library's core call, which tells the client's half-close
// from a failed call (the C++ read reports both as "no message"). On the
// wire a unary call answered this way is the same.
//
// Where the C++ library differs from what the other front end does:
//  - ":port" does not parse in gRPC C++: the server listens on "[::]:port",
//    IPv4 and IPv6.
//  - The library turns SO_REUSEPORT on, so a second process would silently
//    share the port; it is turned off, and a busy port ends the start.
//  - The library offers no minimum TLS version: the floor is TLS 1.2 with
//    its default ECDHE AEAD suites (set by GRPCFrontEnd::Run).
#include "api/grpc/grpc_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpc/byte_buffer_reader.h>
#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/completion_queue_tag.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <absl/base/internal/sysinfo.h>
#include <fmt/format.h>

#include "api/grpc/internal/call.h"
#include "api/grpc/internal/call_budget.h"
#include "api/grpc/internal/handlers.h"
#include "api/grpc/internal/log_fold.h"
#include "api/grpc/internal/stream_slots.h"
#include "api/grpc/internal/transfer_handler.h"
#include "api/http/worker_pool.h"
#include "base/memory_release.h"
#include "base/strings.h"
#include "service.grpc.pb.h"

namespace brindlow::api {

namespace {

using grpc::ByteBuffer;
using SteadyClock = std::chrono::steady_clock;

// Requests the server keeps open per method and completion queue: calls
// past them wait in the library until a polling thread takes one.
constexpr int kRequestsPerMethod = 4;
// What a call holds besides its messages (the library's call and stream
// state, this file's call object), counted against the budget so that
// many small calls are bounded too.
constexpr int64_t kCallOverheadBytes = 8 << 10;
// The largest message the library takes (its default), and at most a
// quarter of the budget.
constexpr int64_t kMaxMessageBytes = 4 << 20;
// What the library may hold of a request not yet read: one stream's
// flow-control window, which stays at the HTTP/2 default since its growth
// by bandwidth probes is off. A call is let in with that much room.
constexpr int64_t kUnreadWindowBytes = 64 << 10;
// Request messages read at once, each perhaps the largest: a message is
// taken in whole before its size is known, so these bound what can come
// in past the budget. A read that waits longer than the read timeout for
// its message is cancelled.
constexpr size_t kReadSlots = 4;
// What a request holds for each byte of it read, until it is decoded: the
// bytes, and the message they decode to, about as large (the schema's
// values are fixed-width numbers and strings).
constexpr int64_t kHeldPerWireByte = 2;
// What a request holds while its call runs, for each byte of its decoded
// message as measured: the message, and the copies of its values that the
// handler hands to the service.
constexpr int64_t kHeldPerDecodedByte = 2;
// What an answer holds while it is built, for each byte of its encoding:
// the handler's message and the encoding.
constexpr int64_t kHeldPerAnswerByte = 2;
// How long a call waits for room, and a stream for a place, before it is
// refused: room frees as the calls before it end. A call waits for room
// while some frees now and then, up to a minute.
constexpr auto kAdmitWait = std::chrono::seconds(5);
constexpr auto kMaxAdmitWait = std::chrono::seconds(60);
// The calls of one connection hold at most this part of the limit (a call
// alone may hold more).
constexpr int64_t kConnectionShare = 4;
// An answer its client has not taken after this long is reclaimed when a
// call of a connection holding less than its share needs the room.
constexpr auto kReclaimAfter = std::chrono::seconds(1);
// A stream moves at least this many bytes a second, over the time it waits
// on its client (counted in windows of the read timeout, or the write
// timeout for a server stream), or it is cancelled: a client trickling a
// byte now and then holds a stream thread for nothing.
constexpr int64_t kMinStreamBytesPerSecond = 1024;
// Streams running at once, and the share one client address may hold: a
// stream holds a thread while it runs (a build, an export), so one client
// must not take them all, however many connections it opens. When streams
// wait for a place, the places are shared among the addresses that want
// them.
constexpr size_t kMaxStreams = 32;
constexpr size_t kMaxStreamsPerClient = 8;
// Encoded messages a server stream queues ahead of the client.
constexpr size_t kMaxQueuedWriteBytes = size_t{1} << 20;
// HTTP/2 streams per connection (the library's default is unbounded); each
// may hold a stream window of its request before the server reads it.
constexpr int kMaxConcurrentStreams = 32;
// Workers past one per processor end after this long without work, and
// start only once no queued call has begun for this long: calls that keep
// the processors busy share them instead of starting a thread each (and
// holding what each call takes while it runs).
constexpr auto kWorkerIdleTimeout = std::chrono::seconds(10);
constexpr auto kWorkerGrowAfter = std::chrono::milliseconds(2);
// Freed memory goes back to the system once the bytes held fall to an
// eighth of a high mark of at least this much, and this often while calls
// hold a quarter of the limit or more.
constexpr int64_t kTrimAfterBytes = int64_t{16} << 20;
constexpr auto kTrimEvery = std::chrono::milliseconds(250);
// After a burst's trim, once more this much later: the library frees its
// buffers of the burst's streams and connections after the calls end.
constexpr auto kTrimAgainAfter = std::chrono::milliseconds(500);

int Processors() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// Threads that poll the completion queue, and run calls in place while one
// of them stays free. Half the processors: measured, more of them search no
// faster (the library hands every event to whichever thread polls), and
// each one's allocator arena keeps a share of the streams' buffers.
int PollingThreads() { return std::clamp(Processors() / 2, 2, 8); }

grpc::Status ShuttingDown() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down"); }

grpc::Status WriteTimedOut() {
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the client took no message within the write timeout");
}

// A client's address from the library's peer text ("ipv4:10.0.0.7:51234",
// "ipv6:[::1]:51234"): the port dropped, so all connections of one host
// count as one client.
std::string ClientAddress(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  const size_t scheme = peer.find(':');
  if (colon == std::string::npos || colon == scheme) return peer;
  return peer.substr(0, colon);
}

// Something waiting on a completion queue: the polling thread that takes
// its completion runs Proceed.
class Event {
 public:
  virtual void Proceed(bool ok) = 0;

 protected:
  ~Event() = default;
};

// A completion of a call's member operation: forwards to the call.
template <typename Call>
class Tag final : public Event {
 public:
  Tag(Call* call, void (Call::*fn)(bool)) : call_(call), fn_(fn) {}
  void Proceed(bool ok) override { (call_->*fn_)(ok); }

 private:
  Call* call_;
  void (Call::*fn_)(bool);
};

// A service whose methods are all registered raw, asynchronous, by the
// paths of the generated descriptor: this file decodes and encodes.
class RawService final : public grpc::Service {
 public:
  explicit RawService(const google::protobuf::ServiceDescriptor* service) {
    for (int i = 0; i < service->method_count(); i++) {
      const google::protobuf::MethodDescriptor* m = service->method(i);
      paths_.push_back("/" + service->full_name() + "/" + m->name());
    }
    for (int i = 0; i < service->method_count(); i++) {
      const google::protobuf::MethodDescriptor* m = service->method(i);
      // Methods with one request message are streams here too, so that
      // the library reads nothing before the call is admitted.
      using Type = grpc::internal::RpcMethod::RpcType;
      const Type type = m->client_streaming() ? Type::CLIENT_STREAMING : Type::BIDI_STREAMING;
      AddMethod(new grpc::internal::RpcServiceMethod(paths_[static_cast<size_t>(i)].c_str(), type, nullptr));
      MarkMethodRaw(i);
    }
  }

  const std::string& path(int index) const { return paths_[static_cast<size_t>(index)]; }

  // A call of a method with one request message.
  void RequestOneRequest(int index, grpc::ServerContext* ctx,
                         grpc::ServerAsyncReaderWriter<ByteBuffer, ByteBuffer>* stream, grpc::ServerCompletionQueue* cq,
                         void* tag) {
    RequestAsyncBidiStreaming(index, ctx, stream, cq, cq, tag);
  }
  void RequestClientStream(int index, grpc::ServerContext* ctx, grpc::ServerAsyncReader<ByteBuffer, ByteBuffer>* reader,
                           grpc::ServerCompletionQueue* cq, void* tag) {
    RequestAsyncClientStreaming(index, ctx, reader, cq, cq, tag);
  }

 private:
  std::vector<std::string> paths_;  // the registered names point into these
};

// A service of the schema, by its name in package brindlow.
const google::protobuf::ServiceDescriptor* ServiceNamed(const char* name) {
  return ::brindlow::HealthRequest::descriptor()->file()->FindServiceByName(name);
}

enum class Kind { kUnary, kClientStream, kServerStream };

// A unary call's work once its request is in: decoded, measured, run.
class UnaryWork {
 public:
  virtual ~UnaryWork() = default;
  // Decodes the request's bytes; false when they do not decode.
  virtual bool Decode(ByteBuffer& in) = 0;
  virtual grpc::Status Malformed() const = 0;
  // What the call holds while it runs: the decoded request, measured, and
  // room for the answer it is about to build.
  virtual int64_t RequestBytes() const = 0;
  virtual int64_t AnswerBytes() const = 0;
  // Runs the handler and encodes its answer into out.
  virtual grpc::Status Run(GRPCCall* call, ByteBuffer* out) = 0;
};

using UnaryFn = std::function<std::unique_ptr<UnaryWork>()>;
using ClientStreamFn = std::function<grpc::Status(GRPCCall*, GRPCStreamIO*, ByteBuffer*)>;
using ServerStreamFn = std::function<grpc::Status(GRPCCall*, ByteBuffer&, GRPCStreamIO*)>;

struct Method {
  RawService* service = nullptr;
  int index = 0;
  std::string path;
  Kind kind = Kind::kUnary;
  // Answered on the polling thread whatever else runs (Health).
  bool in_place = false;
  // A method of the peer services, which may use the budget's last eighth:
  // clients of the vector API cannot starve cluster control or transfers.
  bool peer = false;
  UnaryFn unary;
  ClientStreamFn client_stream;
  ServerStreamFn server_stream;
};

Method UnaryMethod(UnaryFn fn, bool in_place = false) {
  Method m;
  m.kind = Kind::kUnary;
  m.in_place = in_place;
  m.unary = std::move(fn);
  return m;
}

Method ClientStreamMethod(ClientStreamFn fn) {
  Method m;
  m.kind = Kind::kClientStream;
  m.client_stream = std::move(fn);
  return m;
}

Method ServerStreamMethod(ServerStreamFn fn) {
  Method m;
  m.kind = Kind::kServerStream;
  m.server_stream = std::move(fn);
  return m;
}

// A unary method: the request decoded, the handler run, the answer encoded.
// answer_bytes, when given, tells the encoded answer's size (at most) from
// the request, before it is built.
template <typename Handler, typename Req, typename Resp>
class UnaryWorkOf final : public UnaryWork {
 public:
  using Fn = grpc::Status (Handler::*)(GRPCCall*, const Req*, Resp*);
  using AnswerFn = int64_t (Handler::*)(const Req&) const;
  UnaryWorkOf(Handler* h, Fn fn, AnswerFn answer_bytes) : h_(h), fn_(fn), answer_bytes_(answer_bytes) {}

  bool Decode(ByteBuffer& in) override {
    const bool ok = DecodeGRPCMessage(in, &req_);
    in.Clear();
    return ok;
  }
  grpc::Status Malformed() const override { return MalformedGRPCMessage(req_); }
  int64_t RequestBytes() const override {
    return kHeldPerDecodedByte * static_cast<int64_t>(req_.SpaceUsedLong());
  }
  int64_t AnswerBytes() const override {
    return answer_bytes_ != nullptr ? kHeldPerAnswerByte * (h_->*answer_bytes_)(req_) : 0;
  }
  grpc::Status Run(GRPCCall* call, ByteBuffer* out) override {
    Resp resp;
    grpc::Status st = (h_->*fn_)(call, &req_, &resp);
    if (st.ok()) EncodeGRPCMessage(resp, out);
    return st;
  }

 private:
  Handler* h_;
  Fn fn_;
  AnswerFn answer_bytes_;
  Req req_;
};

template <typename Handler, typename Req, typename Resp>
UnaryFn Unary(Handler* h, grpc::Status (Handler::*fn)(GRPCCall*, const Req*, Resp*),
              int64_t (Handler::*answer_bytes)(const Req&) const = nullptr) {
  return [h, fn, answer_bytes]() -> std::unique_ptr<UnaryWork> {
    return std::make_unique<UnaryWorkOf<Handler, Req, Resp>>(h, fn, answer_bytes);
  };
}

template <typename Handler, typename Req, typename Resp>
ClientStreamFn ClientStream(Handler* h, grpc::Status (Handler::*fn)(GRPCCall*, GRPCReader<Req>*, Resp*)) {
  return [h, fn](GRPCCall* call, GRPCStreamIO* io, ByteBuffer* out) {
    GRPCReader<Req> reader(io);
    Resp resp;
    grpc::Status st = (h->*fn)(call, &reader, &resp);
    if (st.ok()) EncodeGRPCMessage(resp, out);
    return st;
  };
}

template <typename Handler, typename Req, typename Resp>
ServerStreamFn ServerStream(Handler* h, grpc::Status (Handler::*fn)(GRPCCall*, const Req*, GRPCWriter<Resp>*)) {
  return [h, fn](GRPCCall* call, ByteBuffer& in, GRPCStreamIO* io) {
    Req req;
    if (!DecodeGRPCMessage(in, &req)) return MalformedGRPCMessage(req);
    in.Clear();
    GRPCWriter<Resp> writer(io);
    return (h->*fn)(call, &req, &writer);
  };
}

// ":19191" listens on every address; anything else is used as written.
// The library reports a port it cannot bind only in its own log: binding
// it once here first gives the start the cause.
Error ProbeListen(const std::string& address) {
  constexpr std::string_view kAny = "[::]:";
  if (address.rfind(kAny, 0) != 0) return Error();
  int64_t port = 0;
  if (!ParseInt64(std::string_view(address).substr(kAny.size()), &port) || port <= 0 || port > 65535) {
    return Error();  // the library judges the address itself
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

Result<std::unique_ptr<grpc::Server>> LibraryStart(grpc::ServerBuilder& builder, const std::string& address) {
  if (Error err = ProbeListen(address); !err.ok()) return err;
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    return Error::New(ErrorCode::kIOError, fmt::format("listen tcp {}: the gRPC library could not listen", address));
  }
  return server;
}

}  // namespace

// ---- the server ---------------------------------------------------------------

class CallBase;
class StreamCall;

class GRPCServer::Impl {
 public:
  explicit Impl(GRPCServerOptions options);
  ~Impl();

  Error Start();
  void Stop(std::chrono::system_clock::time_point deadline);
  int port() const { return port_; }

  // Opens the next call of method on cq, unless the server is stopping.
  void Arm(const Method& method, grpc::ServerCompletionQueue* cq);
  // A call object is gone (CallBase::Delete).
  void CallEnded();
  // OK when the call's key lets it go on.
  grpc::Status Authorize(grpc::ServerContext& ctx, const Method& method) const {
    return options_.authorize(ctx.client_metadata(), method.path);
  }
  // Why a call found no room: the server's limit, or its stop.
  grpc::Status Busy() const;
  CallBudget& budget() { return budget_; }
  StreamSlots& slots() { return slots_; }
  // Starts call's request read in a free read slot, or once one frees.
  void QueueRead(CallBase* call);
  // The read of call has its message: the read timeout is over for it.
  void ReadArrived(CallBase* call);
  // The read of call ended: its slot goes to the next waiting read.
  void ReadEnded(CallBase* call);
  // Whether the calling polling thread may run a call in place.
  bool TryInline();
  void LeaveInline() { running_inline_.fetch_sub(1, std::memory_order_relaxed); }
  WorkerPool& handlers() { return *handler_pool_; }
  WorkerPool& streams() { return *stream_pool_; }
  front::Duration read_timeout() const { return options_.read_timeout; }
  front::Duration write_timeout() const { return options_.write_timeout; }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  void Poll(grpc::ServerCompletionQueue* cq);
  void AddMethods();
  // Hands freed memory back to the system, now and once more a little
  // later: the library frees a burst's buffers after its calls end.
  void QueueTrim();
  // Until stopped, every 100 ms: cancels the reads that waited past the
  // read timeout, ends the waits for room and places that ran out,
  // reclaims and preempts for the calls that wait, and trims the
  // allocator while calls hold much.
  void Watch();

  const GRPCServerOptions options_;
  GRPCVectorHandler vectors_;
  GRPCClusterControlHandler cluster_;
  GRPCDataPlaneTransferHandler transfer_;
  RawService vector_service_{ServiceNamed("VectorService")};
  RawService cluster_service_{ServiceNamed("ClusterControl")};
  RawService transfer_service_{ServiceNamed("DataPlaneTransfer")};
  std::vector<Method> methods_;

  std::unique_ptr<WorkerPool> handler_pool_;
  std::unique_ptr<WorkerPool> stream_pool_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs_;
  std::vector<std::thread> pollers_;
  int port_ = 0;
  int inline_budget_ = 1;
  std::atomic<int> running_inline_{0};

  CallBudget budget_;
  StreamSlots slots_{kMaxStreams, kMaxStreamsPerClient, kAdmitWait};
  std::atomic<bool> trim_queued_{false};
  // When the trim after a burst's trim is due (steady clock ticks), or 0.
  std::atomic<int64_t> trim_again_at_{0};

  std::mutex reads_mu_;
  std::condition_variable reads_cv_;
  std::deque<CallBase*> waiting_reads_;
  std::vector<std::pair<CallBase*, SteadyClock::time_point>> reading_;  // at most kReadSlots
  bool watch_stopping_ = false;
  std::thread watchdog_;

  // Call objects alive, open requests included: the stop waits for none
  // to be left before the completion queues close.
  std::atomic<int64_t> calls_{0};
  std::atomic<bool> stopping_{false};
  std::once_flag stop_once_;
  std::thread stopper_;
  std::shared_future<void> stopped_;
};

// A call of any kind: the library's context, the method, the bytes it holds
// in the budget, and a count of what still refers to it (operations in the
// library, and the handler while it runs); the last one deletes it.
class CallBase : public GRPCCall, public BudgetCall {
 public:
  CallBase(GRPCServer::Impl* server, const Method* method, grpc::ServerCompletionQueue* cq)
      : server_(server), method_(method), cq_(cq) {}
  ~CallBase() override { server_->budget().Leave(&hold_); }
  virtual void Request() = 0;
  // Starts the read of the request message (calls with one).
  virtual void BeginRead() {}
  // Waits for a read slot (true), or has one (false); under the read
  // slots' lock.
  void Parked(bool parked) { server_->budget().Park(&hold_, parked); }
  // Ends the call in the library with status (the client sees it), so
  // that what is pending completes; the handler sees it as cancelled.
  void CancelWith(grpc::Status status) {
    MarkCancelled(status);
    grpc_call_cancel_with_status(ctx_.c_call(), static_cast<grpc_status_code>(status.error_code()),
                                 status.error_message().c_str(), nullptr);
    Cancelled();
  }

  // A wait for room (or, for a stream, for a place) is over: the call goes
  // on from the completion queue, not on the thread that freed the room.
  void WaitOver(bool granted) override {
    granted_ = granted;
    resume_alarm_ = std::make_unique<grpc::Alarm>();
    resume_alarm_->Set(cq_, gpr_now(GPR_CLOCK_MONOTONIC), &resume_tag_);
  }
  // Only a unary call has an answer out.
  void EndAnswer(bool) override {}

 protected:
  // Wakes what waits on the call; a stream's handler waits.
  virtual void Cancelled() {}
  // Goes on after a wait, on a polling thread.
  virtual void Resume(bool granted) = 0;
  void Hold() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Delete();
  }
  // The server learns that the call is gone once nothing of it is left.
  void Delete() {
    GRPCServer::Impl* server = server_;
    delete this;
    server->CallEnded();
  }
  // After a match: the next call of the method is opened, and the call
  // counts in its connection's account.
  void Matched() {
    server_->Arm(*method_, cq_);
    server_->budget().Join(&hold_, ctx_.peer(), method_->peer);
  }
  // The library tells when the call ends, once it began: that notice holds
  // a reference from the start, since it may come before the match is
  // handled. A call that never began gets no notice and is deleted whole.
  // Every call watches: a handler asks whether its call is still wanted (a
  // stream, a batch stored vector by vector), and a call whose client went
  // away stops waiting for room.
  void WatchDone() {
    Hold();
    ctx_.AsyncNotifyWhenDone(&done_tag_);
  }
  virtual void OnDone(bool) {
    NoteDone();
    Release();
  }
  void NoteDone() {
    if (ctx_.IsCancelled()) MarkCancelled(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
  }
  // Makes the call hold want bytes, in_memory of them at once: kHeld,
  // kWaiting with Resume to come (a reference is held for it), kRefused.
  CallBudget::Outcome Reserve(int64_t want, int64_t in_memory) {
    // Room held already: the excess goes back at the next step.
    if (want <= hold_.bytes) return CallBudget::Outcome::kHeld;
    Hold();
    const CallBudget::Outcome out = server_->budget().Reserve(&hold_, want, this, in_memory);
    if (out != CallBudget::Outcome::kWaiting) Release();
    return out;
  }
  // Why a wait ended without room.
  grpc::Status Refusal() const { return server_->stopping() ? ShuttingDown() : server_->Busy(); }

  GRPCServer::Impl* const server_;
  const Method* const method_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext ctx_;
  CallBudget::Hold hold_;
  // One for the request until it matches, then one for the handler; one
  // for each operation in the library.
  std::atomic<int> refs_{1};

 private:
  void OnResume(bool) {
    Resume(granted_);
    Release();
  }

  bool granted_ = false;
  std::unique_ptr<grpc::Alarm> resume_alarm_;
  Tag<CallBase> done_tag_{this, &CallBase::OnDone};
  Tag<CallBase> resume_tag_{this, &CallBase::OnResume};
};

// A call with one request and one answer. Room in the budget is taken in
// steps, each before what it is for: for what the library may hold of the
// request before it is read, for the message its bytes decode to, for the
// decoded request (measured) and the answer about to be built; then the
// answer as built holds the call's room until its client takes it, at
// most the write timeout.
class UnaryCall final : public CallBase {
 public:
  using CallBase::CallBase;

  void Request() override {
    WatchDone();
    method_->service->RequestOneRequest(method_->index, &ctx_, &stream_, cq_, &matched_tag_);
  }

  // A client that takes no answer within the write timeout loses its
  // call; until then a waiting call of another connection may reclaim the
  // answer's room.
  void EndAnswer(bool timed_out) override {
    if (timed_out) {
      grpc_call_cancel_with_status(ctx_.c_call(), GRPC_STATUS_DEADLINE_EXCEEDED,
                                   "the client took no answer within the write timeout", nullptr);
    } else {
      grpc_call_cancel_with_status(ctx_.c_call(), GRPC_STATUS_RESOURCE_EXHAUSTED,
                                   "the connection holds more than its share of the server's answers, and its "
                                   "client took none of them while other clients wait",
                                   nullptr);
    }
  }

 private:
  // What the call does once its room is held.
  enum class Step { kRead, kDecode, kRun };

  void OnMatched(bool ok) {
    if (!ok) {  // the server is stopping: the call never began
      Delete();
      return;
    }
    Matched();
    if (grpc::Status st = server_->Authorize(ctx_, *method_); !st.ok()) {
      Finish(st);
      return;
    }
    // Room for what the library may hold of the request, before a byte of
    // it is read. A call answered in place (Health) takes it whatever the
    // others hold: it holds it only for as long as it takes to answer.
    constexpr int64_t kRoom = kCallOverheadBytes + kUnreadWindowBytes;
    if (method_->in_place) {
      server_->budget().Set(&hold_, kRoom);
      server_->QueueRead(this);  // the handler's reference goes on with the read
      return;
    }
    WaitForRoom(Step::kRead, kRoom);
  }

  // A call whose client went away while it waits for room waits no more:
  // it ends, and its room goes back.
  void OnDone(bool) override {
    NoteDone();
    if (IsCancelled() && server_->budget().Withdraw(&hold_, this)) WaitOver(false);
    Release();
  }

  // Takes want bytes in all (in_memory of them at once), then takes step:
  // now, or once room frees.
  void WaitForRoom(Step step, int64_t want, int64_t in_memory = 0) {
    step_ = step;
    // Holding no more than it was let in with, the call needs no read slot
    // to bound what it holds, whether it waits or not.
    if (in_memory <= hold_.bytes) LeaveReadSlot();
    // Once queued, the call may go on (or end) on another thread: this
    // one keeps it until it has looked.
    Hold();
    const CallBudget::Outcome out = Reserve(want, in_memory);
    if (out == CallBudget::Outcome::kWaiting) {
      // Its client went away before it queued: the notice found no wait
      // to end.
      if (IsCancelled() && server_->budget().Withdraw(&hold_, this)) WaitOver(false);
      Release();
      return;
    }
    Release();  // the handler's reference goes on
    if (out == CallBudget::Outcome::kHeld) {
      Go(step, /*resumed=*/false);
    } else {
      Refuse(step);
    }
  }

  void Resume(bool granted) override {
    if (granted) {
      Go(step_, /*resumed=*/true);
    } else {
      Refuse(step_);
    }
  }

  void Go(Step step, bool resumed) {
    // No step, and no work, for a client that went away.
    if (IsCancelled()) {
      Refuse(step);
      return;
    }
    switch (step) {
      case Step::kRead:
        server_->QueueRead(this);
        return;
      case Step::kDecode:
        Dispatch([this] { Prepare(); });
        return;
      case Step::kRun:
        LeaveReadSlot();
        // Waited: back on a handler; otherwise still on the one that
        // decoded the request.
        if (resumed) {
          Dispatch([this] { Execute(); });
        } else {
          Execute();
        }
        return;
    }
  }

  void Refuse(Step) {
    request_.Clear();
    work_.reset();
    LeaveReadSlot();
    Finish(IsCancelled() ? CancelledStatus() : Refusal());
  }

  // The call keeps its read slot from its read until it holds all the
  // room it needs to run, while it holds more than the budget let in (its
  // request, read or decoded): the slots bound what is in memory past the
  // limit. A call that waits holding no more than it was let in with
  // leaves its slot to the next read.
  void LeaveReadSlot() {
    if (!in_read_slot_) return;
    in_read_slot_ = false;
    server_->ReadEnded(this);
  }


  // Runs fn in place (Health), on this polling thread while one stays
  // free, or on the handler pool.
  template <typename Fn>
  void Dispatch(Fn fn) {
    GRPCServer::Impl* server = server_;  // the call may be gone once fn ran
    if (method_->in_place) {
      fn();
    } else if (server->TryInline()) {
      fn();
      server->LeaveInline();
    } else if (!server->handlers().Submit(std::move(fn))) {
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no handler thread available"));
    }
  }

  void BeginRead() override {
    in_read_slot_ = true;
    stream_.Read(&request_, &read_tag_);
  }

  void OnRead(bool ok) {
    if (!ok) {  // the client closed without a request, or left
      LeaveReadSlot();
      Finish(IsCancelled() ? CancelledStatus()
                           : grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the call carries no request message"));
      return;
    }
    // The bytes are in memory whatever the budget holds; the message they
    // decode to waits for room, and the call keeps its read slot
    // meanwhile, so that what is read past the limit stays bounded.
    const int64_t bytes = static_cast<int64_t>(request_.Length());
    server_->ReadArrived(this);
    WaitForRoom(Step::kDecode, std::max(hold_.bytes, kCallOverheadBytes + kHeldPerWireByte * bytes),
                kCallOverheadBytes + bytes);
  }

  // On the handler's thread: the request decoded and measured, then room
  // for the answer the handler is about to build.
  void Prepare() {
    work_ = method_->unary();
    if (!work_->Decode(request_)) {
      grpc::Status st = work_->Malformed();
      work_.reset();
      Finish(st);
      return;
    }
    // The decoded request counts as measured, at once; the answer's room
    // waits.
    const int64_t request = kCallOverheadBytes + work_->RequestBytes();
    WaitForRoom(Step::kRun, request + work_->AnswerBytes(), request);
  }

  void Execute() {
    grpc::Status st = work_->Run(this, &response_);
    work_.reset();
    Finish(st);
  }

  void Finish(const grpc::Status& st) {
    LeaveReadSlot();
    // Out to the client: the answer as encoded holds the call's room until
    // it is sent; it (or the status) ends the call at the write timeout, or
    // gives its room to a waiting call (EndAnswer).
    server_->budget().Posted(&hold_, this, kCallOverheadBytes + static_cast<int64_t>(response_.Length()));
    Hold();
    if (st.ok()) {
      stream_.WriteAndFinish(response_, grpc::WriteOptions(), grpc::Status::OK, &finish_tag_);
    } else {
      stream_.Finish(st, &finish_tag_);
    }
    Release();
  }

  void OnFinished(bool) {
    response_.Clear();
    server_->budget().Taken(&hold_, this);
    Release();
  }

  Step step_ = Step::kRead;
  bool in_read_slot_ = false;
  ByteBuffer request_;
  std::unique_ptr<UnaryWork> work_;
  ByteBuffer response_;
  grpc::ServerAsyncReaderWriter<ByteBuffer, ByteBuffer> stream_{&ctx_};
  Tag<UnaryCall> matched_tag_{this, &UnaryCall::OnMatched};
  Tag<UnaryCall> read_tag_{this, &UnaryCall::OnRead};
  Tag<UnaryCall> finish_tag_{this, &UnaryCall::OnFinished};
};

// What the two kinds of streams share: a place among the streams, a thread
// of the stream pool, and the wait for one operation at a time, with the
// client's pace watched while it waits on the client.
class StreamCall : public CallBase, public GRPCStreamIO, public SlotStream {
 public:
  using CallBase::CallBase;

  // The server is stopping: the stream ends with that, as soon as its
  // handler next reads, writes or looks.
  void EndForStop() {
    MarkCancelled(ShuttingDown());
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

  grpc::Status Failure() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

  // One override serves the budget's wait and the slots' (a stream waits
  // only for a place).
  void WaitOver(bool granted) override { CallBase::WaitOver(granted); }
  bool AwaitingClient() const override { return awaiting_client_.load(std::memory_order_acquire); }
  void Preempt() override {
    CancelWith(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "the client address runs more than its share of the server's streams while other "
                            "clients wait; retry later"));
  }

 protected:
  // After the match: the key, bytes in the budget and a place among the
  // streams (Entered, now or once one frees); a refused stream is
  // answered at once.
  void Admit(int64_t bytes) {
    Matched();
    client_ = ClientAddress(ctx_.peer());
    grpc::Status st = server_->Authorize(ctx_, *method_);
    if (st.ok() && server_->budget().Reserve(&hold_, bytes, nullptr) != CallBudget::Outcome::kHeld) st = Refusal();
    if (!st.ok()) {
      FinishStream(st);
      return;
    }
    Hold();  // the resume's, should the stream wait
    switch (server_->slots().Enter(this, client_)) {
      case StreamSlots::Outcome::kEntered:
        Release();
        Entered();
        return;
      case StreamSlots::Outcome::kWaiting:
        return;
      case StreamSlots::Outcome::kRefused:
        Release();
        FinishStream(ShuttingDown());
        return;
    }
  }

  void Resume(bool entered) override {
    if (entered) {
      Entered();
      return;
    }
    FinishStream(server_->stopping()
                     ? ShuttingDown()
                     : grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                    fmt::format("no stream place freed within {} s (the server runs {} streams, a "
                                                "client address {} at most); retry later",
                                                std::chrono::duration_cast<std::chrono::seconds>(kAdmitWait).count(),
                                                kMaxStreams, kMaxStreamsPerClient)));
  }

  // The stream has its place.
  virtual void Entered() = 0;

  // The handler, on a stream thread.
  void Start() {
    if (!server_->streams().Submit([this] { Run(); })) {
      server_->slots().Leave(this);
      FinishStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no stream thread available"));
    }
  }

  // Sends the status (and answer), then lets go of the handler's reference.
  void FinishStream(const grpc::Status& st) {
    Hold();
    SendStatus(st);
    Release();
  }

  // A handler waiting for a read or a write learns of the cancellation.
  void OnDone(bool) override {
    NoteDone();
    {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    }
    Release();
  }

  void Cancelled() override {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

  enum class Waited { kDone, kTimedOut, kTooSlow };
  // Waits under lock until done() or the call is cancelled: kTimedOut at
  // deadline; kTooSlow when the client's pace is (see TooSlowLocked) as
  // it moves something.
  template <typename Done>
  Waited WaitOnClient(std::unique_lock<std::mutex>& lock, Done done, SteadyClock::time_point deadline,
                      SteadyClock::duration window) {
    awaiting_client_.store(true, std::memory_order_release);
    Waited out = Waited::kDone;
    while (!done() && !IsCancelled()) {
      const auto start = SteadyClock::now();
      cv_.wait_until(lock, deadline);
      const auto now = SteadyClock::now();
      waited_ += now - start;
      if (done() || IsCancelled()) break;
      if (now >= deadline) {
        out = Waited::kTimedOut;
        break;
      }
      if (TooSlowLocked(window)) {
        out = Waited::kTooSlow;
        break;
      }
    }
    awaiting_client_.store(false, std::memory_order_release);
    return out;
  }
  // Once the stream has waited on its client for window, true when the
  // client moved fewer bytes meanwhile than the minimum rate asks; a
  // window that moved enough starts anew. Under mu_; asked as the client
  // moves something (a client that moves nothing meets the timeout).
  bool TooSlowLocked(SteadyClock::duration window) {
    if (waited_ < window) return false;
    const double seconds = std::chrono::duration<double>(window).count();
    if (static_cast<double>(moved_) < static_cast<double>(kMinStreamBytesPerSecond) * seconds) return true;
    waited_ = SteadyClock::duration::zero();
    moved_ = 0;
    return false;
  }
  // The status of a stream whose client moved too little.
  static grpc::Status TooSlow(const char* timeout) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                        fmt::format("the client moved fewer than {} bytes a second over the {}",
                                    kMinStreamBytesPerSecond, timeout));
  }

  virtual void Run() = 0;
  virtual void SendStatus(const grpc::Status& st) = 0;

 public:
  void OnFinished(bool) { Release(); }

 protected:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  grpc::Status failure_;
  std::string client_;
  // The client's pace: time waited on it and bytes moved in the current
  // window, under mu_.
  SteadyClock::duration waited_{};
  int64_t moved_ = 0;
  std::atomic<bool> awaiting_client_{false};
};

// A client stream: messages read one at a time on the handler's thread,
// each counted against the budget while it is held.
class ClientStreamCall final : public StreamCall {
 public:
  using StreamCall::StreamCall;

  void Request() override {
    WatchDone();
    method_->service->RequestClientStream(method_->index, &ctx_, &reader_, cq_, &matched_tag_);
  }

  ReadResult ReadBytes(ByteBuffer* out) override {
    GiveMessage();
    if (IsCancelled()) return Failed(CancelledStatus());
    recv_ = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      read_done_ = false;
    }
    Hold();
    grpc_op op{};
    op.op = GRPC_OP_RECV_MESSAGE;
    op.data.recv_message.recv_message = &recv_;
    if (grpc_call_start_batch(ctx_.c_call(), &op, 1, static_cast<grpc::internal::CompletionQueueTag*>(&recv_tag_),
                              nullptr) != GRPC_CALL_OK) {
      Release();
      return Failed(grpc::Status(grpc::StatusCode::INTERNAL, "cannot read the stream"));
    }
    std::unique_lock<std::mutex> lock(mu_);
    const Waited waited = WaitOnClient(lock, [this] { return read_done_; },
                                       SteadyClock::now() + server_->read_timeout(), server_->read_timeout());
    if (!read_done_) {
      // Ended before the message came: the call is cancelled with the
      // reason, which completes the read.
      lock.unlock();
      switch (waited) {
        case Waited::kTimedOut:
          CancelWith(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no message within the read timeout"));
          break;
        case Waited::kTooSlow:
          CancelWith(TooSlow("read timeout"));
          break;
        case Waited::kDone:
          CancelWith(CancelledStatus());
          break;
      }
      lock.lock();
      cv_.wait(lock, [this] { return read_done_; });
    }
    const bool ok = read_ok_ && !IsCancelled();
    lock.unlock();
    if (!ok) {
      if (recv_ != nullptr) grpc_byte_buffer_destroy(recv_);
      recv_ = nullptr;
      return Failed(IsCancelled() ? CancelledStatus() : grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
    }
    if (recv_ == nullptr) return ReadResult::kEnd;  // the client's half-close
    TakeMessage(out);
    const int64_t length = static_cast<int64_t>(out->Length());
    bool too_slow = false;
    {
      std::lock_guard<std::mutex> moved(mu_);
      moved_ += length;
      too_slow = TooSlowLocked(server_->read_timeout());
    }
    if (too_slow) {
      out->Clear();
      CancelWith(TooSlow("read timeout"));
      return Failed(CancelledStatus());
    }
    // A stream's message counts like a request, once it is in (a stream
    // reads one at a time): past the limit the stream fails rather than
    // holding more.
    if (server_->budget().Reserve(&hold_, kCallOverheadBytes + kHeldPerWireByte * length, nullptr) !=
        CallBudget::Outcome::kHeld) {
      out->Clear();
      grpc::Status st = Refusal();
      CancelWith(st);
      return Failed(st);
    }
    return ReadResult::kMessage;
  }

  bool WriteBytes(ByteBuffer&&) override { return false; }

 private:
  // The core read's completion: delivered as recv_event_, with the core's
  // own success, which is true for the client's half-close (no message)
  // and false for a failed call.
  class RecvTag final : public grpc::internal::CompletionQueueTag {
   public:
    explicit RecvTag(Event* deliver) : deliver_(deliver) {}
    bool FinalizeResult(void** tag, bool*) override {
      *tag = deliver_;
      return true;
    }

   private:
    Event* deliver_;
  };

  void OnMatched(bool ok) {
    if (!ok) {
      Delete();
      return;
    }
    Admit(kCallOverheadBytes);
  }

  void Entered() override { Start(); }

  void OnRead(bool ok) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      read_done_ = true;
      read_ok_ = ok;
      cv_.notify_all();
    }
    Release();
  }

  ReadResult Failed(grpc::Status status) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(status);
    return ReadResult::kFailed;
  }

  void TakeMessage(ByteBuffer* out) {
    grpc_byte_buffer_reader reader;
    std::vector<grpc::Slice> slices;
    if (grpc_byte_buffer_reader_init(&reader, recv_) != 0) {
      grpc_slice s;
      while (grpc_byte_buffer_reader_next(&reader, &s) != 0) slices.emplace_back(s, grpc::Slice::STEAL_REF);
      grpc_byte_buffer_reader_destroy(&reader);
    }
    grpc_byte_buffer_destroy(recv_);
    recv_ = nullptr;
    ByteBuffer bytes(slices.data(), slices.size());
    out->Swap(&bytes);
  }

  // The message read last is let go: the stream holds its overhead only.
  void GiveMessage() {
    if (hold_.bytes > kCallOverheadBytes) server_->budget().Set(&hold_, kCallOverheadBytes);
  }

  void Run() override {
    ByteBuffer response;
    grpc::Status st = method_->client_stream(this, this, &response);
    GiveMessage();
    server_->slots().Leave(this);
    response_ = std::move(response);
    FinishStream(st);
  }

  void SendStatus(const grpc::Status& st) override {
    if (st.ok()) {
      reader_.Finish(response_, grpc::Status::OK, &finish_tag_);
    } else {
      reader_.FinishWithError(st, &finish_tag_);
    }
  }

  grpc::ServerAsyncReader<ByteBuffer, ByteBuffer> reader_{&ctx_};
  grpc_byte_buffer* recv_ = nullptr;
  bool read_done_ = false;
  bool read_ok_ = false;
  ByteBuffer response_;
  Tag<ClientStreamCall> matched_tag_{this, &ClientStreamCall::OnMatched};
  Tag<ClientStreamCall> recv_event_{this, &ClientStreamCall::OnRead};
  RecvTag recv_tag_{&recv_event_};
  Tag<StreamCall> finish_tag_{this, &StreamCall::OnFinished};
};

// A server stream: the handler queues encoded messages, and each write's
// completion sends the next one from the polling thread, so producing and
// sending overlap.
class ServerStreamCall final : public StreamCall {
 public:
  using StreamCall::StreamCall;

  void Request() override {
    WatchDone();
    method_->service->RequestOneRequest(method_->index, &ctx_, &stream_, cq_, &matched_tag_);
  }

  ReadResult ReadBytes(ByteBuffer*) override { return ReadResult::kFailed; }

  bool WriteBytes(ByteBuffer&& msg) override {
    std::unique_lock<std::mutex> lock(mu_);
    Waited waited = WaitOnClient(lock, [this] { return queued_bytes_ < kMaxQueuedWriteBytes || write_failed_; },
                                 SteadyClock::now() + server_->write_timeout(), server_->write_timeout());
    if (waited == Waited::kDone && writing_ && TooSlowLocked(server_->write_timeout())) waited = Waited::kTooSlow;
    if (waited != Waited::kDone) {
      lock.unlock();
      CancelWith(waited == Waited::kTooSlow ? TooSlow("write timeout") : WriteTimedOut());
      lock.lock();
    }
    if (write_failed_ || IsCancelled()) {
      failure_ = IsCancelled() ? CancelledStatus() : grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
      return false;
    }
    if (!writing_) {
      writing_ = true;
      Hold();
      sending_ = std::move(msg);
      stream_.Write(sending_, &write_tag_);
      return true;
    }
    queued_bytes_ += msg.Length();
    queue_.push_back(std::move(msg));
    return true;
  }

 private:
  void OnMatched(bool ok) {
    if (!ok) {
      Delete();
      return;
    }
    // The key, room for what the library may hold of the request and a
    // place among the streams before a byte of the request is read.
    Admit(kCallOverheadBytes + kUnreadWindowBytes);
  }

  void Entered() override { server_->QueueRead(this); }

  void BeginRead() override { stream_.Read(&request_, &read_tag_); }

  void OnRead(bool ok) {
    server_->ReadEnded(this);
    grpc::Status st;
    if (!ok) {
      st = IsCancelled() ? CancelledStatus()
                         : grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the call carries no request message");
    } else if (const int64_t bytes = static_cast<int64_t>(request_.Length());
               server_->budget().Reserve(&hold_, kCallOverheadBytes + kHeldPerWireByte * bytes, nullptr) !=
               CallBudget::Outcome::kHeld) {
      st = Refusal();
    }
    if (!st.ok()) {
      server_->slots().Leave(this);
      FinishStream(st);
      return;
    }
    Start();
  }

  void OnWrite(bool ok) {
    std::unique_lock<std::mutex> lock(mu_);
    if (ok) moved_ += static_cast<int64_t>(sending_.Length());
    if (ok && !queue_.empty() && !IsCancelled()) {
      sending_ = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= sending_.Length();
      // More to come: the library may hold this one back and send them
      // together.
      grpc::WriteOptions options;
      if (!queue_.empty()) options.set_buffer_hint();
      stream_.Write(sending_, options, &write_tag_);
      cv_.notify_all();
      return;
    }
    if (!ok) {
      write_failed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    writing_ = false;
    sending_.Clear();
    cv_.notify_all();
    lock.unlock();
    Release();
  }

  void Run() override {
    grpc::Status st = method_->server_stream(this, request_, this);
    request_.Clear();
    {
      // What was queued goes out before the status.
      std::unique_lock<std::mutex> lock(mu_);
      const Waited waited = WaitOnClient(lock, [this] { return !writing_ || write_failed_; },
                                         SteadyClock::now() + server_->write_timeout(), server_->write_timeout());
      if (waited != Waited::kDone) {
        lock.unlock();
        CancelWith(waited == Waited::kTooSlow ? TooSlow("write timeout") : WriteTimedOut());
        lock.lock();
      }
      cv_.wait(lock, [this] { return !writing_; });
    }
    server_->slots().Leave(this);
    FinishStream(st);
  }

  void SendStatus(const grpc::Status& st) override { stream_.Finish(st, &finish_tag_); }

  ByteBuffer request_;
  grpc::ServerAsyncReaderWriter<ByteBuffer, ByteBuffer> stream_{&ctx_};
  ByteBuffer sending_;
  std::deque<ByteBuffer> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool write_failed_ = false;
  Tag<ServerStreamCall> matched_tag_{this, &ServerStreamCall::OnMatched};
  Tag<ServerStreamCall> read_tag_{this, &ServerStreamCall::OnRead};
  Tag<ServerStreamCall> write_tag_{this, &ServerStreamCall::OnWrite};
  Tag<StreamCall> finish_tag_{this, &StreamCall::OnFinished};
};

namespace {

CallBudgetOptions BudgetOptions(const GRPCServerOptions& server) {
  CallBudgetOptions o;
  o.limit = server.max_inflight_bytes;
  o.vector_limit = o.limit - o.limit / 8;
  o.connection_limit = o.limit / kConnectionShare;
  o.wait = kAdmitWait;
  o.max_wait = kMaxAdmitWait;
  o.reclaim_after = kReclaimAfter;
  o.answer_timeout = server.write_timeout;
  return o;
}

}  // namespace

GRPCServer::Impl::Impl(GRPCServerOptions options)
    : options_(std::move(options)),
      vectors_(GRPCVectorOptions{options_.gate, options_.list_vectors_limit, options_.max_vector_dim,
                                 options_.max_k, options_.usage_observer}),
      cluster_(GRPCClusterControlOptions{options_.election, options_.consensus_log, options_.consensus_logs}),
      transfer_(GRPCTransferOptions{options_.gate, options_.max_vector_dim, options_.staging}),
      budget_(BudgetOptions(options_)) {
  AddMethods();
}

void GRPCServer::Impl::AddMethods() {
  auto add = [this](RawService& service, const char* service_name, const char* name, Method m) {
    m.service = &service;
    m.peer = &service != &vector_service_;
    m.index = ServiceNamed(service_name)->FindMethodByName(name)->index();
    m.path = service.path(m.index);
    methods_.push_back(std::move(m));
  };
  using V = GRPCVectorHandler;
  add(vector_service_, "VectorService", "Health", UnaryMethod(Unary(&vectors_, &V::Health), /*in_place=*/true));
  add(vector_service_, "VectorService", "ListVectors",
      UnaryMethod(Unary(&vectors_, &V::ListVectors, &V::ListVectorsAnswerBytes)));
  add(vector_service_, "VectorService", "AddVector", UnaryMethod(Unary(&vectors_, &V::AddVector)));
  add(vector_service_, "VectorService", "AddVectorsBatch", UnaryMethod(Unary(&vectors_, &V::AddVectorsBatch)));
  add(vector_service_, "VectorService", "Search", UnaryMethod(Unary(&vectors_, &V::Search, &V::SearchAnswerBytes)));
  add(vector_service_, "VectorService", "SearchBatch",
      UnaryMethod(Unary(&vectors_, &V::SearchBatch, &V::SearchBatchAnswerBytes)));
  add(vector_service_, "VectorService", "GetVector",
      UnaryMethod(Unary(&vectors_, &V::GetVector, &V::GetVectorAnswerBytes)));
  add(vector_service_, "VectorService", "DeleteVector", UnaryMethod(Unary(&vectors_, &V::DeleteVector)));

  using C = GRPCClusterControlHandler;
  add(cluster_service_, "ClusterControl", "Campaign", UnaryMethod(Unary(&cluster_, &C::Campaign)));
  add(cluster_service_, "ClusterControl", "EnsureLeader", UnaryMethod(Unary(&cluster_, &C::EnsureLeader)));
  add(cluster_service_, "ClusterControl", "AppendEntries", UnaryMethod(Unary(&cluster_, &C::AppendEntries)));

  using T = GRPCDataPlaneTransferHandler;
  const char* kTransfer = "DataPlaneTransfer";
  add(transfer_service_, kTransfer, "ReservePrebuiltIDs", UnaryMethod(Unary(&transfer_, &T::ReservePrebuiltIDs)));
  add(transfer_service_, kTransfer, "UploadPrebuiltSnapshot",
      ClientStreamMethod(ClientStream(&transfer_, &T::UploadPrebuiltSnapshot)));
  add(transfer_service_, kTransfer, "ApplyPrebuiltSegment",
      ClientStreamMethod(ClientStream(&transfer_, &T::ApplyPrebuiltSegment)));
  add(transfer_service_, kTransfer, "BuildPrebuiltSegment",
      ClientStreamMethod(ClientStream(&transfer_, &T::BuildPrebuiltSegment)));
  add(transfer_service_, kTransfer, "ExportSealedANNRecords",
      ServerStreamMethod(ServerStream(&transfer_, &T::ExportSealedANNRecords)));
  add(transfer_service_, kTransfer, "ExportANNState", ServerStreamMethod(ServerStream(&transfer_, &T::ExportANNState)));
  add(transfer_service_, kTransfer, "SnapshotMutableANNRecords",
      UnaryMethod(Unary(&transfer_, &T::SnapshotMutableANNRecords)));
  add(transfer_service_, kTransfer, "GetDeltaOffset", UnaryMethod(Unary(&transfer_, &T::GetDeltaOffset)));
  add(transfer_service_, kTransfer, "GetVectorCount", UnaryMethod(Unary(&transfer_, &T::GetVectorCount)));
  add(transfer_service_, kTransfer, "ReplayDeltas", ServerStreamMethod(ServerStream(&transfer_, &T::ReplayDeltas)));
  add(transfer_service_, kTransfer, "GetANNProfile", UnaryMethod(Unary(&transfer_, &T::GetANNProfile)));
}

Error GRPCServer::Impl::Start() {
  // Requests and answers of a MiB and more go back to the system when
  // freed, and each thread's heap is trimmed: the calls of a burst run on
  // many threads, whose arenas would otherwise keep what they held.
  ReturnLargeBlocksPromptly();
  budget_.OnDrained(kTrimAfterBytes, [this] { QueueTrim(); });
  const int pollers = PollingThreads();
  inline_budget_ = pollers - 1;
  WorkerPoolOptions h;
  h.max_threads = kMaxHandlerThreads - static_cast<size_t>(inline_budget_);
  h.keep_idle = std::min<size_t>(h.max_threads, static_cast<size_t>(Processors()));
  h.idle_timeout = kWorkerIdleTimeout;
  h.grow_after = kWorkerGrowAfter;
  h.thread_name = "grpc-handler";
  h.on_thread_error = [](std::string_view what) {
    front::LogToStderr(fmt::format("grpc: cannot start a handler thread: {}; calls wait for a free one", what));
  };
  handler_pool_ = std::make_unique<WorkerPool>(std::move(h));
  WorkerPoolOptions s;
  s.max_threads = kMaxStreams;
  s.keep_idle = 1;
  s.idle_timeout = kWorkerIdleTimeout;
  s.thread_name = "grpc-stream";
  s.on_thread_error = [](std::string_view what) {
    front::LogToStderr(fmt::format("grpc: cannot start a stream thread: {}; streams wait for a free one", what));
  };
  stream_pool_ = std::make_unique<WorkerPool>(std::move(s));

  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  builder.SetMaxReceiveMessageSize(
      static_cast<int>(std::clamp<int64_t>(options_.max_inflight_bytes / 4, 1, kMaxMessageBytes)));
  // A stream's window stays at the HTTP/2 default unless a read asks for
  // more, so a request the server has not read holds little.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // The library's own buffers (sockets, calls not yet handed over) are
  // bounded too: past its quota it refuses streams with ResourceExhausted.
  grpc::ResourceQuota quota("brindlow-grpc");
  quota.Resize(static_cast<size_t>(options_.max_inflight_bytes) * 2 + (size_t{32} << 20));
  builder.SetResourceQuota(quota);
  builder.AddListeningPort(options_.address, options_.credentials, &port_);
  builder.RegisterService(&vector_service_);
  builder.RegisterService(&cluster_service_);
  builder.RegisterService(&transfer_service_);
  cqs_.push_back(builder.AddCompletionQueue());
  Result<std::unique_ptr<grpc::Server>> started =
      options_.start ? options_.start(builder, options_.address) : LibraryStart(builder, options_.address);
  if (!started.ok()) {
    for (auto& cq : cqs_) {
      cq->Shutdown();
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) {
      }
    }
    return started.error();
  }
  server_ = std::move(*started);
  for (auto& cq : cqs_) {
    for (const Method& m : methods_) {
      for (int i = 0; i < kRequestsPerMethod; i++) Arm(m, cq.get());
    }
  }
  for (int i = 0; i < pollers; i++) {
    grpc::ServerCompletionQueue* cq = cqs_[static_cast<size_t>(i) % cqs_.size()].get();
    pollers_.emplace_back([this, cq] { Poll(cq); });
  }
  watchdog_ = std::thread([this] { Watch(); });
  return Error();
}

void GRPCServer::Impl::Poll(grpc::ServerCompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) static_cast<Event*>(tag)->Proceed(ok);
}

void GRPCServer::Impl::Arm(const Method& method, grpc::ServerCompletionQueue* cq) {
  if (stopping_.load(std::memory_order_acquire)) return;
  calls_.fetch_add(1, std::memory_order_relaxed);
  CallBase* call = nullptr;
  switch (method.kind) {
    case Kind::kUnary:
      call = new UnaryCall(this, &method, cq);
      break;
    case Kind::kClientStream:
      call = new ClientStreamCall(this, &method, cq);
      break;
    case Kind::kServerStream:
      call = new ServerStreamCall(this, &method, cq);
      break;
  }
  call->Request();
}

void GRPCServer::Impl::CallEnded() {
  if (calls_.fetch_sub(1, std::memory_order_acq_rel) == 1) calls_.notify_all();
}

grpc::Status GRPCServer::Impl::Busy() const {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("the server holds its limit of {} bytes of gRPC calls "
                                  "(grpc.max_inflight_bytes); retry later",
                                  options_.max_inflight_bytes));
}

void GRPCServer::Impl::QueueRead(CallBase* call) {
  {
    std::lock_guard<std::mutex> lock(reads_mu_);
    if (reading_.size() >= kReadSlots) {
      waiting_reads_.push_back(call);
      call->Parked(true);
      return;
    }
    reading_.emplace_back(call, SteadyClock::now());
  }
  call->BeginRead();
}

void GRPCServer::Impl::ReadArrived(CallBase* call) {
  std::lock_guard<std::mutex> lock(reads_mu_);
  auto it = std::find_if(reading_.begin(), reading_.end(), [call](const auto& r) { return r.first == call; });
  if (it != reading_.end()) it->second = SteadyClock::time_point::max();
}

void GRPCServer::Impl::ReadEnded(CallBase* call) {
  CallBase* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(reads_mu_);
    auto it = std::find_if(reading_.begin(), reading_.end(), [call](const auto& r) { return r.first == call; });
    if (it != reading_.end()) reading_.erase(it);
    if (!waiting_reads_.empty() && reading_.size() < kReadSlots) {
      next = waiting_reads_.front();
      waiting_reads_.pop_front();
      reading_.emplace_back(next, SteadyClock::now());
      next->Parked(false);
    }
  }
  if (next != nullptr) next->BeginRead();
}

void GRPCServer::Impl::Watch() {
  std::unique_lock<std::mutex> lock(reads_mu_);
  auto trimmed = SteadyClock::now();
  while (!watch_stopping_) {
    reads_cv_.wait_for(lock, std::chrono::milliseconds(100));
    const auto now = SteadyClock::now();
    lock.unlock();
    budget_.Tick();
    slots_.Tick();
    // While calls hold much, what the ones that ended freed goes back to
    // the system now and then: the allocator keeps it in each thread's
    // arena otherwise, and a flood's peak would be its high mark.
    if (now - trimmed >= kTrimEvery && budget_.Held() >= options_.max_inflight_bytes / 4) {
      trimmed = now;
      ReleaseFreedMemory();
    }
    const int64_t again = trim_again_at_.load(std::memory_order_relaxed);
    if (again != 0 && now.time_since_epoch().count() >= again && trim_again_at_.exchange(0) == again) {
      ReleaseFreedMemory();
    }
    lock.lock();
    for (auto& [call, since] : reading_) {
      // A client that sent its call's header and holds back the request
      // holds a read slot: it ends with the reason, and the read with it.
      if (now - since < options_.read_timeout) continue;
      since = SteadyClock::time_point::max();  // once
      call->CancelWith(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no request within the read timeout"));
    }
  }
}

void GRPCServer::Impl::QueueTrim() {
  if (trim_queued_.exchange(true)) return;
  trim_again_at_.store((SteadyClock::now() + kTrimAgainAfter).time_since_epoch().count(), std::memory_order_relaxed);
  // The requests and answers of a burst were freed on many threads, into
  // the allocator's arenas; handing them back keeps the resident size
  // near idle.
  if (!handler_pool_->Submit([this] {
        ReleaseFreedMemory();
        trim_queued_ = false;
      })) {
    trim_queued_ = false;
  }
}

bool GRPCServer::Impl::TryInline() {
  int n = running_inline_.load(std::memory_order_relaxed);
  while (n < inline_budget_) {
    if (running_inline_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void GRPCServer::Impl::Stop(std::chrono::system_clock::time_point deadline) {
  std::call_once(stop_once_, [&] {
    stopping_.store(true, std::memory_order_release);
    slots_.Close([](SlotStream* s) { static_cast<StreamCall*>(s)->EndForStop(); });
    budget_.Close();
    // The stop is over once every call has left, however long a handler
    // takes after the deadline's cancellation (the library's stop may
    // return before a handler does); it runs on a thread of its own so
    // that Stop can return at the deadline.
    auto done = std::make_shared<std::promise<void>>();
    stopped_ = done->get_future().share();
    stopper_ = std::thread([this, deadline, done] {
      server_->Shutdown(deadline);
      for (int64_t n = calls_.load(std::memory_order_acquire); n != 0; n = calls_.load(std::memory_order_acquire)) {
        calls_.wait(n, std::memory_order_acquire);
      }
      done->set_value();
    });
  });
  (void)stopped_.wait_until(deadline);
}

GRPCServer::Impl::~Impl() {
  if (server_) {
    Stop(std::chrono::system_clock::now());
    stopper_.join();
  }
  if (watchdog_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(reads_mu_);
      watch_stopping_ = true;
    }
    reads_cv_.notify_all();
    watchdog_.join();
  }
  for (auto& cq : cqs_) cq->Shutdown();
  for (std::thread& t : pollers_) t.join();
  if (handler_pool_) handler_pool_->Stop();
  if (stream_pool_) stream_pool_->Stop();
  server_.reset();
}

// ---- GRPCServer ---------------------------------------------------------------

GRPCServer::GRPCServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GRPCServer::~GRPCServer() = default;

Result<std::unique_ptr<GRPCServer>> GRPCServer::Start(GRPCServerOptions options) {
  // The library stays initialised for the rest of the process: its
  // shutdown, which runs when the last of its objects goes, can wait up to
  // 10 s on a poller that nothing wakes, and would hold up the process's
  // end after the stop.
  static const bool kKeepLibrary = [] {
    grpc_init();
    // The library's absl reads the CPU frequency once, lazily, from a file
    // that many machines lack, leaving errno at ENOENT. When that happens
    // inside the library's connect, between the connect and its errno check,
    // a pending connect reads as failed ("No such file or directory"). Read
    // here, before any channel of this process (the tests' and tools') exists,
    // it stays out of that path.
    (void)absl::base_internal::NominalCPUFrequency();
    return true;
  }();
  (void)kKeepLibrary;
  InstallLibraryLogFolding();
  auto impl = std::make_unique<Impl>(std::move(options));
  if (Error err = impl->Start(); !err.ok()) return err;
  return std::unique_ptr<GRPCServer>(new GRPCServer(std::move(impl)));
}

int GRPCServer::port() const { return impl_->port(); }

void GRPCServer::Stop(std::chrono::system_clock::time_point deadline) { impl_->Stop(deadline); }

}  // namespace brindlow::api
