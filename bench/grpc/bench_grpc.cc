// gRPC API throughput and memory, each figure against a reference from the
// same run. First, on a server of its own, the resident size under one
// client's flood of queued calls (300 slow SearchBatch calls of 300
// queries, then 600 AddVectorsBatch calls of 3.9 MB over 4 channels)
// against its size idle with 10,000 vectors loaded. Then, with the same 8
// client threads over loopback:
//  - unary Search, k = 10 exact over 10,000 x 128 vectors, against
//    VectorService::Search called in process;
//  - the same queries through an HTTP-mode server over the same service.
//    Both servers, and the in-process search, run on the same two
//    processors, and both clients in the client process: the figure is
//    what the server's side of a call costs. Both clients are lean: the
//    HTTP one writes preformatted requests on a raw socket, the gRPC one
//    preframed requests through nghttp2, each in one write, checking the
//    status and reading the answer (the library's synchronous stubs are
//    measured too, for reference, without a bar);
//  - AddVectorsBatch of 1,000 float32 vectors against in-process
//    AddVectors32 of the same batches, the two interleaved in rounds so both
//    meet the same store sizes.
//  - ClusterControl AppendEntries with one empty entry against Health on
//    the same server, over a cluster runtime that does nothing;
//  - that handler called in process with 256 entries of 4 KiB against one
//    memcpy of the same MiB: the payloads are copied once.
//
// and the data-plane transfer, each on a node of one shard on the segment
// store, against its in-process floor:
//  - UploadPrebuiltSnapshot of a 64 MiB snapshot in 1 MiB chunks against
//    the same bytes written through SnapshotStager, and the server
//    process's resident growth during the upload against one chunk;
//  - ExportSealedANNRecords of 60,000 Fashion-MNIST records against
//    VisitSealedANNRecords in process, and the resident growth during the
//    export against one MiB;
//  - the median AddVector latency while a ReplayDeltas of 100,000 records
//    streams to a client that reads slowly, against the same adds alone.
//
// and, on a server pinned to two processors, what hostile and honest
// clients cost:
//  - 16 raw HTTP/2 connections that grant the server no flow-control
//    window, each asking for 32 ListVectors pages of 3.1 MB (2,000 x 4096
//    stored) it never takes, while another connection's honest Search and
//    small ListVectors calls go on: the resident size's peak against idle,
//    and the honest calls that failed;
//  - 8 clients sending one AddVectorsBatch of 3.87 MB each at the same
//    moment to an idle server: the batches refused;
//  - one connection x 32 calls that send their header only, while honest
//    calls of every kind run on another: their p99 latency;
//  - 4 connections opening and resetting calls in a loop for 30 s, while
//    honest calls run: the resident peak against idle;
//  - pages of 3.1 MB read at 50 and 100 KB/s and one of 1 MB at 20 KB/s,
//    with the default write timeout: the pages cut;
//  - 64 connections that grant no window x 4 pages, while an honest
//    client sends batches: the slowest batch.
//
// The gRPC client runs in a child process, as a client would: in one
// process the client's and the server's calls would share the library's
// single poller and its threads, and the client would be measured as part
// of the server. The child is forked before anything starts a thread and
// is driven over a pipe, one measurement at a time.
//
// "bench_grpc transfer [upload|export|replay]" runs the transfer figures
// alone, or one of them; "bench_grpc search" the search figures, "bench_grpc
// flood" the flood, "bench_grpc hostile" the figures on two processors.
//
// Besides the RESULT lines, each search figure comes with the CPU it took
// per call (the gRPC one split into server and client), which tells a
// costly path from one that waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <absl/base/internal/sysinfo.h>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <nghttp2/nghttp2.h>

#include "api/grpc/front_end.h"
#include "api/grpc/internal/handlers.h"
#include "api/server.h"
#include "base/memory_release.h"
#include "base/process_stats.h"
#include "base/sha256.h"
#include "core/service/shard_transfer.h"
#include "front/list_pages.h"
#include "index/ann/transfer/snapshot_stager.h"
#include "node/cluster_runtime.h"
#include "node/node.h"
#include "service.grpc.pb.h"
#include "../../tests/api/grpc_raw_client.h"
#include "../bench_result.h"
#include "../fashion_mnist.h"
#include "../loopback.h"
#include "../two_processors.h"

namespace {

using brindlow::api::testing::RawGRPCConn;
using brindlow::bench::Bar;
using brindlow::bench::PrintResult;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kDim = 128;
constexpr int kVectors = 10000;
constexpr int kK = 10;
constexpr int kQueriesPerThread = 64;
constexpr int kBatch = 1000;
constexpr int kBatchRounds = 4;
constexpr int kBatchesPerThreadPerRound = 2;
// The three search figures are taken in turns, several times, so a change of
// the machine's load during the run weighs on each alike.
constexpr int kSearchRounds = 4;
constexpr auto kWindow = std::chrono::seconds(1);

std::vector<double> RandomVector(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> uni(-1, 1);
  std::vector<double> v(kDim);
  // Four decimals: about what a client sends for embeddings.
  for (double& x : v) x = std::round(uni(rng) * 1e4) / 1e4;
  return v;
}

// CPU seconds this process has used so far, all threads.
double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A measured stretch: calls made, wall seconds, CPU seconds of this process.
struct Tally {
  double calls = 0;
  double secs = 0;
  double cpu = 0;
  void Add(const Tally& o) {
    calls += o.calls;
    secs += o.secs;
    cpu += o.cpu;
  }
};

// Runs step(thread, i) on kThreads threads for the window.
template <typename Step>
Tally Rate(Step step) {
  const double cpu_start = ProcessCPUSeconds();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) step(t, n++);
      total += n;
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(kWindow);
  stop = true;
  for (auto& th : threads) th.join();
  Tally out;
  out.calls = static_cast<double>(total.load());
  out.secs = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpu = ProcessCPUSeconds() - cpu_start;
  return out;
}

// Runs step(thread) once on each of kThreads threads; seconds taken.
template <typename Step>
double Timed(Step step) {
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < kThreads; t++) threads.emplace_back([&, t] { step(t); });
  for (auto& th : threads) th.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A keep-alive HTTP/1.1 client: one request, one answer.
class HTTPConn {
 public:
  explicit HTTPConn(int port) : fd_(brindlow::bench::ConnectLoopback(port)) {}
  ~HTTPConn() { close(fd_); }

  int Do(const std::string& request) {
    for (size_t off = 0; off < request.size();) {
      ssize_t n = send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return -1;
      off += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return -1;
    }
    int status = std::atoi(buf_.c_str() + 9);
    size_t len = 0;
    size_t cl = buf_.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end) len = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
    while (buf_.size() < head_end + 4 + len) {
      if (!Fill()) return -1;
    }
    buf_.erase(0, head_end + 4 + len);
    return status;
  }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// A lean gRPC client over one HTTP/2 connection, one call at a time: the
// request is framed once beforehand, as the HTTP client's requests are
// formatted once, and the answer is checked for its status and decoded.
// The library's synchronous client took about 130 us of CPU a call here
// (this one about 55, the client process's idle threads included) and
// wakes a poller besides the caller, costs the raw HTTP/1.1 client does
// not pay: with it the search figure would weigh the two clients along
// with the two servers.
class H2GRPCConn {
 public:
  explicit H2GRPCConn(int port) : authority_("127.0.0.1:" + std::to_string(port)), fd_(brindlow::bench::ConnectLoopback(port)) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2GRPCConn::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2GRPCConn::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2GRPCConn::OnClose);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0) != 0) std::abort();
  }
  ~H2GRPCConn() {
    nghttp2_session_del(session_);
    close(fd_);
  }
  H2GRPCConn(const H2GRPCConn&) = delete;
  H2GRPCConn& operator=(const H2GRPCConn&) = delete;

  // A request message with its gRPC frame header (uncompressed, length).
  static std::string Frame(const google::protobuf::MessageLite& msg) { return RawGRPCConn::Frame(msg); }

  // One unary call of path with a framed request; true when it answered
  // status 0, with the answer's message in *answer.
  bool Call(const std::string& path, const std::string& framed, std::string* answer) {
    sending_ = &framed;
    sent_ = 0;
    received_.clear();
    status_.clear();
    closed_ = false;
    const nghttp2_nv headers[] = {
        Header(":method", "POST"),          Header(":scheme", "http"),
        Header(":path", path),              Header(":authority", authority_),
        Header("content-type", "application/grpc"), Header("te", "trailers"),
    };
    nghttp2_data_provider body{};
    body.read_callback = &H2GRPCConn::ReadBody;
    stream_ = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, this);
    if (stream_ < 0 || !Send()) return false;
    char buf[16384];
    while (!closed_) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)) != n ||
          !Send()) {
        return false;
      }
    }
    if (status_ != "0" || received_.size() < 5) return false;
    answer->assign(received_, 5);
    return true;
  }

 private:
  // Names and values live as long as the call: literals and members.
  static nghttp2_nv Header(std::string_view name, std::string_view value) { return RawGRPCConn::Header(name, value); }
  // What the session has to send, in one write: the request's HEADERS and
  // DATA go out together, as the library's client and the HTTP client send
  // theirs, not as a segment each.
  bool Send() {
    out_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return out_.empty() ||
           RawGRPCConn::SendAll(fd_, reinterpret_cast<const uint8_t*>(out_.data()), out_.size()) >= 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2GRPCConn*>(user);
    const size_t n = std::min(length, self->sending_->size() - self->sent_);
    std::memcpy(buf, self->sending_->data() + self->sent_, n);
    self->sent_ += n;
    if (self->sent_ == self->sending_->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2GRPCConn*>(user);
    if (frame->hd.stream_id == self->stream_ && std::string_view(reinterpret_cast<const char*>(name), namelen) ==
                                                    "grpc-status") {
      self->status_.assign(reinterpret_cast<const char*>(value), valuelen);
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2GRPCConn*>(user);
    if (stream == self->stream_) self->received_.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t stream, uint32_t, void* user) {
    auto* self = static_cast<H2GRPCConn*>(user);
    if (stream == self->stream_) self->closed_ = true;
    return 0;
  }

  const std::string authority_;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  const std::string* sending_ = nullptr;
  size_t sent_ = 0;
  int32_t stream_ = -1;
  std::string received_;
  std::string status_;
  bool closed_ = false;
  std::string out_;
};

// A node over the shared service and the front end its options name,
// serving until Stop.
struct Serving {
  std::shared_ptr<brindlow::node::Node> node;
  std::unique_ptr<brindlow::front::FrontEnd> server;
  std::stop_source stop;
  std::thread thread;

  Serving(brindlow::front::ServerOptions o, std::shared_ptr<brindlow::core::VectorService> svc) {
    auto n = brindlow::node::Node::Open(brindlow::node::NodeOptions{
        std::move(o), [svc](const brindlow::front::ServerOptions&) {
          return brindlow::Result<std::shared_ptr<brindlow::core::VectorService>>(svc);
        }});
    if (!n.ok()) {
      std::fprintf(stderr, "open node: %s\n", n.error().message().c_str());
      std::exit(2);
    }
    node = std::move(*n);
    if (node->options().grpc_enabled) {
      server = brindlow::api::NewGRPCFrontEnd(node);
    } else {
      server = brindlow::api::NewServer(node);
    }
    thread = std::thread([this] {
      if (brindlow::Error err = server->Run(stop.get_token()); !err.ok()) {
        std::fprintf(stderr, "run: %s\n", err.message().c_str());
      }
    });
    while (server->BoundPort() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Serving() {
    stop.request_stop();
    thread.join();
  }
};

// One channel per client thread, each on its own connection.
std::vector<std::unique_ptr<brindlow::VectorService::Stub>> Stubs(int port) {
  std::vector<std::unique_ptr<brindlow::VectorService::Stub>> out;
  for (int t = 0; t < kThreads; t++) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxReceiveMessageSize(-1);
    out.push_back(brindlow::VectorService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args)));
  }
  return out;
}

// A cluster runtime that accepts every call and keeps nothing, so the
// figures are the server's own.
class IdleElection : public brindlow::node::ElectionCoordinator {
 public:
  brindlow::Result<brindlow::node::ElectionResult> Campaign(const std::string&, uint64_t) override {
    return brindlow::node::ElectionResult{};
  }
  brindlow::Error EnsureLeader(const std::string&, uint64_t) override { return brindlow::Error(); }
  brindlow::Error Close() override { return brindlow::Error(); }
};
class IdleLog : public brindlow::node::ConsensusLog {
 public:
  brindlow::Result<uint64_t> AppendEntries(uint64_t, const std::string&, uint64_t, uint64_t,
                                           std::vector<brindlow::node::ConsensusEntry> entries, uint64_t) override {
    return static_cast<uint64_t>(entries.size());
  }
  brindlow::Error Close() override { return brindlow::Error(); }
};
class IdleRuntime : public brindlow::node::DistributedRuntimeFactory {
 public:
  brindlow::Result<brindlow::node::DistributedRuntime> Build(const brindlow::node::DistributedRuntimeOptions&) override {
    brindlow::node::DistributedRuntime rt;
    rt.election = std::make_shared<IdleElection>();
    rt.consensus_log = std::make_shared<IdleLog>();
    return rt;
  }
};

constexpr int kClusterRounds = 4;
constexpr int kConvertEntries = 256;
constexpr size_t kConvertPayload = 4096;
// Short rounds, taken in turns; each side's fastest round counts, since on
// a loaded machine the slower ones measure the other processes.
constexpr int kConvertRounds = 40;
constexpr int kConvertCallsPerRound = 20;

// The cluster control figures, on a node of their own whose files live
// under dir.
void RunClusterControl(const std::filesystem::path& dir) {
  brindlow::front::ServerOptions o;
  o.shard.snapshot_path = (dir / "snapshot.json").string();
  o.shard.wal_path = (dir / "wal.log").string();
  o.shard.vector_path = (dir / "vectors").string();
  o.disable_rate_limit = true;
  o.protocol = "grpc";
  o.grpc_port = ":0";
  o.cluster_node_id = "bench-node";
  o.distributed_runtime_factory = std::make_shared<IdleRuntime>();
  o = brindlow::front::ApplyDefaults(std::move(o));
  auto made = brindlow::node::NewNodeService(o);
  if (!made.ok()) {
    std::fprintf(stderr, "cluster service: %s\n", made.error().message().c_str());
    std::exit(2);
  }
  Serving serving(o, *made);
  const int port = serving.server->BoundPort();

  auto health_stubs = Stubs(port);
  std::vector<std::unique_ptr<brindlow::ClusterControl::Stub>> control;
  for (int t = 0; t < kThreads; t++) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    control.push_back(brindlow::ClusterControl::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args)));
  }
  brindlow::AppendEntriesRequest one;
  one.set_leader_id("bench-node");
  one.set_term(1);
  one.add_entries()->set_index(1);

  Tally health, append;
  for (int round = 0; round < kClusterRounds; round++) {
    health.Add(Rate([&](int t, int64_t) {
      grpc::ClientContext ctx;
      brindlow::HealthResponse resp;
      if (!health_stubs[t]->Health(&ctx, {}, &resp).ok()) std::abort();
    }));
    append.Add(Rate([&](int t, int64_t) {
      grpc::ClientContext ctx;
      brindlow::AppendEntriesResponse resp;
      grpc::Status st = control[t]->AppendEntries(&ctx, one, &resp);
      if (!st.ok() || !resp.accepted()) {
        std::fprintf(stderr, "grpc append: %s\n", st.error_message().c_str());
        std::abort();
      }
    }));
  }
  const double health_rate = health.calls / health.secs;
  const double append_rate = append.calls / append.secs;
  std::printf("cluster control, %d threads: Health %.0f/s, AppendEntries with one empty entry %.0f/s\n", kThreads,
              health_rate, append_rate);
  PrintResult("grpc_append_vs_health", append_rate / health_rate, 0.8, Bar::kAtLeast);

  // The handler in process, over the node's own handles, against a memcpy
  // of the payload bytes into a buffer reused every time (as the freed
  // payloads are).
  brindlow::node::Node& node = *serving.node;
  brindlow::api::GRPCClusterControlHandler handler(
      brindlow::api::GRPCClusterControlOptions{node.election(), node.consensus_log(), node.consensus_logs()});
  brindlow::AppendEntriesRequest big;
  big.set_leader_id("bench-node");
  big.set_term(1);
  std::mt19937_64 rng(11);
  std::string bytes(kConvertPayload * kConvertEntries, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  for (int i = 0; i < kConvertEntries; i++) {
    brindlow::ConsensusEntry* e = big.add_entries();
    e->set_index(static_cast<uint64_t>(i) + 1);
    e->set_term(1);
    e->set_operation_id(fmt::format("op-{}", i));
    e->set_payload(bytes.substr(static_cast<size_t>(i) * kConvertPayload, kConvertPayload));
  }
  std::string copy(bytes.size(), '\0');
  brindlow::api::GRPCCall ctx;
  double handler_secs = 1e9, memcpy_secs = 1e9;  // the fastest round of each
  for (int round = 0; round < kConvertRounds + 1; round++) {
    auto start = Clock::now();
    for (int i = 0; i < kConvertCallsPerRound; i++) {
      brindlow::AppendEntriesResponse resp;
      if (!handler.AppendEntries(&ctx, &big, &resp).ok() || resp.match_index() != kConvertEntries) std::abort();
    }
    const double h = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < kConvertCallsPerRound; i++) {
      std::memcpy(copy.data(), bytes.data(), bytes.size());
      asm volatile("" : : "r"(copy.data()) : "memory");  // the copy must happen
    }
    const double m = std::chrono::duration<double>(Clock::now() - start).count();
    if (round == 0) continue;  // warm-up
    handler_secs = std::min(handler_secs, h);
    memcpy_secs = std::min(memcpy_secs, m);
  }
  const double calls = kConvertCallsPerRound;
  std::printf("AppendEntries of %d x %zu bytes in process: %.1f us a call; memcpy of the same: %.1f us\n",
              kConvertEntries, kConvertPayload, handler_secs / calls * 1e6, memcpy_secs / calls * 1e6);
  PrintResult("grpc_append_convert_vs_memcpy", handler_secs / memcpy_secs, 3, Bar::kAtMost);
}

// The stored vectors and each thread's queries, made alike in both
// processes from the same seed.
struct Workload {
  std::vector<brindlow::index::Vector> stored;
  std::vector<std::vector<std::vector<double>>> queries;  // per thread
};

Workload MakeWorkload(std::mt19937_64& rng) {
  Workload w;
  for (int i = 0; i < kVectors; i++) w.stored.push_back({fmt::format("v{}", i), RandomVector(rng), {}});
  w.queries.resize(kThreads);
  for (auto& per_thread : w.queries) {
    for (int i = 0; i < kQueriesPerThread; i++) per_thread.push_back(RandomVector(rng));
  }
  return w;
}

std::vector<brindlow::core::VectorBatch32> Batch32(std::mt19937_64& rng, const std::string& prefix) {
  std::vector<brindlow::core::VectorBatch32> b;
  b.reserve(kBatch);
  std::uniform_real_distribution<float> uni(-1, 1);
  for (int i = 0; i < kBatch; i++) {
    std::vector<float> v(kDim);
    for (float& x : v) x = uni(rng);
    b.push_back({fmt::format("{}-{}", prefix, i), std::move(v)});
  }
  return b;
}

// What the parent asks of the client process, and its answer.
enum class ClientOp : int32_t {
  kSearch = 1,
  kBatch = 2,
  kQuit = 3,
  kUpload = 4,            // the snapshot, as "wire-<round>"
  kExportSealed = 5,      // calls: the records read
  kAdds = 6,              // secs: the median AddVector latency
  kAddsDuringReplay = 7,  // the same while a slow replay runs; calls: its frames read
  kFlood = 8,             // the queued-calls load; calls: answered OK, cpu: ResourceExhausted, secs: others
  kSearchLibrary = 9,     // the searches through the library's synchronous stubs
  kUnread = 10,           // pages nobody takes; calls: honest calls, cpu: those failed, secs: pages ended
  kBatchesAtOnce = 11,    // calls: batches stored, cpu: ResourceExhausted, secs: other failures
  kHeaderOnly = 12,       // calls held back; calls: honest calls, cpu: those failed, secs: their p99
  kRapidReset = 13,       // calls reset in a loop; calls: honest calls, cpu: those failed, secs: streams reset
  kSlowReaders = 14,      // pages read slowly; calls: pages taken whole, cpu: pages cut
  kManyConns = 15,        // pages nobody takes on many connections; calls: honest batches, cpu: failed
  kSearchHTTP = 16,       // the same searches over HTTP/1.1
};
struct Command {
  ClientOp op;
  int32_t port;
  int32_t round;
};
struct Reply {
  Tally tally;
  double worst = 0;  // kUnread: the slowest honest call, seconds
  int32_t ok;
};

bool ReadFull(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = write(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- the data-plane transfer ----

constexpr size_t kSnapshotBytes = size_t{64} << 20;
constexpr size_t kChunkBytes = size_t{1} << 20;
constexpr int kUploadRounds = 3;
constexpr int kExportRecords = 60000;
constexpr int kExportRounds = 3;
constexpr int kReplayRecords = 100000;
constexpr int kReplayDim = 32;
constexpr int kLatencyAdds = 400;
constexpr int kReplayRounds = 3;
// The slow reader takes one frame this often: far slower than the replay
// produces, so once the flow-control window is full the server's sends wait
// on it.
constexpr auto kSlowRead = std::chrono::microseconds(500);
// How long the reader runs before the adds, so the window is full by then.
constexpr auto kReplayHead = std::chrono::milliseconds(500);

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The snapshot both sides write, made alike in both processes.
const std::string& SnapshotBytes() {
  static const std::string bytes = [] {
    std::string b(kSnapshotBytes, '\0');
    std::mt19937_64 rng(3);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      const uint64_t x = rng();
      std::memcpy(b.data() + i, &x, 8);
    }
    return b;
  }();
  return bytes;
}

const std::string& SnapshotDigest() {
  static const std::string digest = [] {
    brindlow::Sha256 h;
    h.Update(SnapshotBytes());
    return *h.HexDigest();
  }();
  return digest;
}

std::shared_ptr<grpc::Channel> ConnectedChannel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    std::fprintf(stderr, "connect to port %d failed\n", port);
    return nullptr;
  }
  return ch;
}

bool UploadOverGRPC(brindlow::DataPlaneTransfer::Stub& stub, int round, Tally* out) {
  const std::string& payload = SnapshotBytes();
  brindlow::UploadPrebuiltSnapshotRequest msg;
  brindlow::SnapshotManifest* m = msg.mutable_manifest();
  m->set_segment_id(fmt::format("wire-{}", round));
  m->set_first_id(1);
  m->set_last_id(1);
  m->set_nodes(1);
  m->set_dimension(1);
  m->set_metric("l2");
  m->set_m(8);
  m->set_ef_construction(32);
  m->set_payload_bytes(static_cast<int64_t>(payload.size()));
  m->set_payload_sha256(SnapshotDigest());
  const double cpu_start = ProcessCPUSeconds();
  const auto start = Clock::now();
  grpc::ClientContext ctx;
  brindlow::UploadPrebuiltSnapshotResponse resp;
  auto writer = stub.UploadPrebuiltSnapshot(&ctx, &resp);
  bool sent = writer->Write(msg);
  for (size_t at = 0; sent && at < payload.size(); at += kChunkBytes) {
    msg.set_chunk(payload.data() + at, std::min(kChunkBytes, payload.size() - at));
    sent = writer->Write(msg);
  }
  writer->WritesDone();
  grpc::Status st = writer->Finish();
  out->secs = Since(start);
  out->cpu = ProcessCPUSeconds() - cpu_start;
  out->calls = 1;
  if (!st.ok() || resp.bytes_received() != static_cast<int64_t>(payload.size())) {
    std::fprintf(stderr, "grpc upload: %s\n", st.error_message().c_str());
    return false;
  }
  return true;
}

bool ExportOverGRPC(brindlow::DataPlaneTransfer::Stub& stub, Tally* out) {
  const double cpu_start = ProcessCPUSeconds();
  const auto start = Clock::now();
  grpc::ClientContext ctx;
  auto reader = stub.ExportSealedANNRecords(&ctx, {});
  brindlow::ExportSealedANNRecordsResponse frame;
  double records = 0, sink = 0;
  while (reader->Read(&frame)) {
    if (frame.end_segment()) continue;
    records++;
    sink += frame.record().values(0);
  }
  grpc::Status st = reader->Finish();
  out->secs = Since(start);
  out->cpu = ProcessCPUSeconds() - cpu_start;
  out->calls = records;
  if (!st.ok() || sink < 0) {
    std::fprintf(stderr, "grpc export: %s\n", st.error_message().c_str());
    return false;
  }
  return true;
}

// The median of kLatencyAdds AddVector latencies, each ID "<prefix>-<i>".
bool MedianAdd(brindlow::VectorService::Stub& stub, const std::string& prefix, double* median) {
  std::vector<double> lat;
  lat.reserve(kLatencyAdds);
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> uni(-1, 1);
  for (int i = 0; i < kLatencyAdds; i++) {
    brindlow::AddVectorRequest req;
    req.set_id(fmt::format("{}-{}", prefix, i));
    for (int d = 0; d < kReplayDim; d++) req.add_values(uni(rng));
    grpc::ClientContext ctx;
    brindlow::AddVectorResponse resp;
    const auto start = Clock::now();
    grpc::Status st = stub.AddVector(&ctx, req, &resp);
    lat.push_back(Since(start));
    if (!st.ok()) {
      std::fprintf(stderr, "grpc add: %s\n", st.error_message().c_str());
      return false;
    }
  }
  std::nth_element(lat.begin(), lat.begin() + lat.size() / 2, lat.end());
  *median = lat[lat.size() / 2];
  return true;
}

// The adds while a reader takes the replay one frame per kSlowRead. calls:
// the frames read by the end of the adds; cpu: 1 when the replay was still
// running then (0 would mean it ended early and measured nothing).
bool AddsDuringReplay(brindlow::VectorService::Stub& vectors, brindlow::DataPlaneTransfer::Stub& transfer,
                      int round, Tally* out) {
  std::atomic<bool> done{false}, ended{false};
  std::atomic<int64_t> frames{0};
  grpc::ClientContext replay_ctx;
  std::thread reader([&] {
    auto r = transfer.ReplayDeltas(&replay_ctx, {});
    brindlow::DeltaMutation m;
    while (!done.load() && r->Read(&m)) {
      frames++;
      std::this_thread::sleep_for(kSlowRead);
    }
    ended = !done.load();
    replay_ctx.TryCancel();
    (void)r->Finish();
  });
  while (frames.load() == 0 && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(kReplayHead);
  const bool ok = MedianAdd(vectors, fmt::format("during{}", round), &out->secs);
  out->calls = static_cast<double>(frames.load());
  out->cpu = ended.load() ? 0 : 1;
  done = true;
  reader.join();
  return ok;
}

// ---- queued calls ----

// One client's flood: slow batch searches on every channel, then batches
// of vectors the server refuses once decoded (one value short), each
// request of a kind serialized once and shared by its calls.
constexpr int kFloodChannels = 4;
constexpr int kFloodSearches = 300;
constexpr int kFloodQueries = 300;
constexpr int kFloodBatches = 600;
constexpr size_t kFloodBatchBytes = 3900000;
constexpr int kFloodVectors = 10000;

grpc::ByteBuffer Serialized(const google::protobuf::MessageLite& msg) {
  grpc::Slice slice(msg.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

// Sends the flood with every call in flight at once (the library queues
// what the connections' stream limits hold back) and counts the answers.
bool Flood(int port, Tally* out) {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<float> uni(-1, 1);
  brindlow::SearchBatchRequest search;
  for (int q = 0; q < kFloodQueries; q++) {
    brindlow::SearchBatchQuery* query = search.add_queries();
    query->set_id(fmt::format("q{}", q));
    query->set_top_k(kK);
    for (int d = 0; d < kDim; d++) query->add_values(uni(rng));
  }
  brindlow::AddVectorsBatchRequest batch;
  for (int i = 0; batch.ByteSizeLong() < kFloodBatchBytes; i++) {
    brindlow::Vector* v = batch.add_vectors();
    v->set_id(fmt::format("flood-{}", i));
    for (int d = 0; d < kDim - 1; d++) v->add_values_f32(uni(rng));
  }
  const grpc::ByteBuffer search_bytes = Serialized(search);
  const grpc::ByteBuffer batch_bytes = Serialized(batch);

  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int c = 0; c < kFloodChannels; c++) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxReceiveMessageSize(-1);
    stubs.push_back(std::make_unique<grpc::GenericStub>(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args)));
  }
  struct Call {
    grpc::ClientContext ctx;
    grpc::ByteBuffer answer;
    grpc::Status status;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  };
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<Call>> calls;
  auto start = [&](const char* path, const grpc::ByteBuffer& bytes) {
    auto call = std::make_unique<Call>();
    call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    call->reader = stubs[calls.size() % stubs.size()]->PrepareUnaryCall(&call->ctx, path, bytes, &cq);
    call->reader->StartCall();
    call->reader->Finish(&call->answer, &call->status, call.get());
    calls.push_back(std::move(call));
  };
  const auto begun = Clock::now();
  for (int i = 0; i < kFloodSearches; i++) start("/brindlow.VectorService/SearchBatch", search_bytes);
  for (int i = 0; i < kFloodBatches; i++) start("/brindlow.VectorService/AddVectorsBatch", batch_bytes);
  *out = Tally{};
  for (size_t done = 0; done < calls.size(); done++) {
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok)) return false;
    const grpc::Status& st = static_cast<Call*>(tag)->status;
    if (st.ok()) {
      out->calls++;
    } else if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      out->cpu++;
    } else if (st.error_code() != grpc::StatusCode::INVALID_ARGUMENT) {  // the batches the server took
      std::fprintf(stderr, "flood: %d %s\n", static_cast<int>(st.error_code()), st.error_message().c_str());
      out->secs++;
    }
  }
  std::printf("queued calls: the client's flood took %.1f s\n", Since(begun));
  calls.clear();
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  return true;
}

// ---- hostile and honest clients, on two processors ----

constexpr int kUnreadConns = 16;
constexpr int kUnreadPages = 32;
constexpr int kUnreadVectors = 2000;
constexpr int kUnreadDim = 4096;
// Two write timeouts: the pages nobody takes end, and the clients ask
// again.
constexpr auto kUnreadFor = std::chrono::seconds(20);
constexpr int kBatchClients = 8;
constexpr size_t kBigBatchBytes = 3870000;
constexpr int kBatchesAtOnceRounds = 3;
// One connection's calls that send their header only, and how long the
// honest calls run beside them.
constexpr int kHeaderOnlyCalls = 32;
constexpr auto kHeaderOnlyFor = std::chrono::seconds(20);
// Connections that reset their calls in a loop, and for how long.
constexpr int kResetConns = 4;
constexpr auto kResetFor = std::chrono::seconds(30);
// Connections that grant no window, each asking for pages, and the honest
// batches sent meanwhile.
constexpr int kManyConns = 64;
constexpr int kManyConnsPages = 4;
constexpr int kManyConnsBatches = 30;

// Raw connections that grant the server no window, each asking for pages
// of the largest listing it never takes, exchanging frames on a thread of
// their own until Stop.
class UnreadPages {
 public:
  UnreadPages(int port, int conns, int pages) {
    brindlow::ListVectorsRequest page;
    page.set_limit(100000);
    for (int c = 0; c < conns && ok_; c++) {
      conns_.push_back(std::make_unique<RawGRPCConn>(port, 0));
      ok_ = conns_.back()->connected();
      for (int i = 0; i < pages && ok_; i++) ok_ = conns_.back()->Start("/brindlow.VectorService/ListVectors", page) > 0;
    }
    if (ok_) {
      pump_ = std::thread([this] {
        while (!stop_.load()) {
          for (auto& c : conns_) c->Pump([] { return false; }, std::chrono::milliseconds(1));
        }
      });
    }
  }
  ~UnreadPages() { Stop(); }
  bool ok() const { return ok_; }
  void Stop() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
  }
  // The pages that ended (answered or reset); after Stop.
  size_t Closed() const {
    size_t n = 0;
    for (const auto& c : conns_) n += c->Closed();
    return n;
  }

 private:
  std::vector<std::unique_ptr<RawGRPCConn>> conns_;
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// Raw connections that grant the server no window ask for pages they never
// take, while the library's client on a connection of its own makes honest
// calls one after the other.
bool UnreadAnswers(int port, Tally* out, double* worst) {
  UnreadPages unread(port, kUnreadConns, kUnreadPages);
  if (!unread.ok()) return false;
  auto ch = ConnectedChannel(port);
  if (ch == nullptr) return false;
  auto stub = brindlow::VectorService::NewStub(ch);
  brindlow::SearchRequest search;
  search.mutable_values()->Resize(kUnreadDim, 0.25);
  search.set_top_k(kK);
  brindlow::ListVectorsRequest small;
  small.set_limit(10);
  *out = Tally{};
  *worst = 0;
  const auto until = Clock::now() + kUnreadFor;
  for (int i = 0; Clock::now() < until; i++) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    const auto start = Clock::now();
    grpc::Status st;
    if (i % 2 == 0) {
      brindlow::SearchResponse resp;
      st = stub->Search(&ctx, search, &resp);
      if (st.ok() && resp.results_size() != kK) st = grpc::Status(grpc::StatusCode::INTERNAL, "short answer");
    } else {
      brindlow::ListVectorsResponse resp;
      st = stub->ListVectors(&ctx, small, &resp);
      if (st.ok() && resp.vectors_size() != 10) st = grpc::Status(grpc::StatusCode::INTERNAL, "short page");
    }
    *worst = std::max(*worst, Since(start));
    out->calls++;
    if (!st.ok()) {
      if (out->cpu++ == 0) std::fprintf(stderr, "honest call: %d %s\n", st.error_code(), st.error_message().c_str());
    }
  }
  unread.Stop();
  out->secs = static_cast<double>(unread.Closed());
  return true;
}

// Each client sends one batch at the same moment, over a connection of its
// own made beforehand.
bool BatchesAtOnce(int port, int round, Tally* out) {
  std::mt19937_64 rng(static_cast<uint64_t>(round) + 21);
  std::uniform_real_distribution<float> uni(-1, 1);
  std::vector<brindlow::AddVectorsBatchRequest> batches(kBatchClients);
  for (int c = 0; c < kBatchClients; c++) {
    // Grown a thousand vectors at a time: its size is a walk over it all.
    while (batches[c].ByteSizeLong() < kBigBatchBytes) {
      for (int i = 0; i < 1000; i++) {
        brindlow::Vector* v = batches[c].add_vectors();
        v->set_id(fmt::format("at{}.{}.{}", round, c, batches[c].vectors_size()));
        for (int d = 0; d < kDim; d++) v->add_values_f32(uni(rng));
      }
    }
    while (batches[c].ByteSizeLong() > kBigBatchBytes) batches[c].mutable_vectors()->RemoveLast();
  }
  std::vector<std::unique_ptr<brindlow::VectorService::Stub>> stubs;
  for (int c = 0; c < kBatchClients; c++) {
    auto ch = ConnectedChannel(port);
    if (ch == nullptr) return false;
    stubs.push_back(brindlow::VectorService::NewStub(ch));
  }
  std::atomic<int> ready{0};
  const auto start = Clock::now();
  std::vector<grpc::Status> statuses(kBatchClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kBatchClients; c++) {
    clients.emplace_back([&, c] {
      ready++;
      while (ready.load() < kBatchClients) {
      }
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
      brindlow::AddVectorsBatchResponse resp;
      statuses[c] = stubs[c]->AddVectorsBatch(&ctx, batches[c], &resp);
    });
  }
  for (auto& t : clients) t.join();
  *out = Tally{};
  std::fprintf(stderr, "batches at once: %.2f MB each, all answered in %.2f s\n", batches[0].ByteSizeLong() / 1e6,
               Since(start));
  for (const grpc::Status& st : statuses) {
    if (st.ok()) {
      out->calls++;
    } else if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      out->cpu++;
    } else {
      std::fprintf(stderr, "batch at once: %d %s\n", static_cast<int>(st.error_code()), st.error_message().c_str());
      out->secs++;
    }
  }
  return true;
}

// Honest calls, one after the other on a connection of their own, until
// stop: Health, GetVector, Search, ListVectors and a small AddVectorsBatch
// in turn. calls: made, cpu: failed; latencies in seconds.
void HonestCalls(int port, const std::atomic<bool>& stop, Tally* out, std::vector<double>* latencies) {
  auto ch = ConnectedChannel(port);
  if (ch == nullptr) {
    out->cpu++;
    return;
  }
  auto stub = brindlow::VectorService::NewStub(ch);
  brindlow::SearchRequest search;
  search.mutable_values()->Resize(kUnreadDim, 0.25);
  search.set_top_k(kK);
  brindlow::ListVectorsRequest small;
  small.set_limit(10);
  brindlow::GetVectorRequest get;
  get.set_id("u0");
  for (int i = 0; !stop.load(); i++) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    const auto start = Clock::now();
    grpc::Status st;
    switch (i % 5) {
      case 0: {
        brindlow::HealthResponse resp;
        st = stub->Health(&ctx, {}, &resp);
        break;
      }
      case 1: {
        brindlow::GetVectorResponse resp;
        st = stub->GetVector(&ctx, get, &resp);
        break;
      }
      case 2: {
        brindlow::SearchResponse resp;
        st = stub->Search(&ctx, search, &resp);
        break;
      }
      case 3: {
        brindlow::ListVectorsResponse resp;
        st = stub->ListVectors(&ctx, small, &resp);
        break;
      }
      default: {
        brindlow::AddVectorsBatchRequest batch;
        brindlow::Vector* v = batch.add_vectors();
        v->set_id(fmt::format("honest-{}-{}", getpid(), i));
        v->mutable_values_f32()->Resize(kUnreadDim, 0.5f);
        brindlow::AddVectorsBatchResponse resp;
        st = stub->AddVectorsBatch(&ctx, batch, &resp);
        break;
      }
    }
    latencies->push_back(Since(start));
    out->calls++;
    if (!st.ok() && out->cpu++ == 0) {
      std::fprintf(stderr, "honest call: %d %s\n", st.error_code(), st.error_message().c_str());
    }
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One connection holds 32 calls that send their header and nothing more,
// while honest calls run on another.
bool HeaderOnly(int port, Tally* out, double* worst) {
  RawGRPCConn held(port, 65535);
  if (!held.connected()) return false;
  const char* paths[] = {"/brindlow.VectorService/Health", "/brindlow.VectorService/GetVector",
                         "/brindlow.VectorService/Search", "/brindlow.VectorService/ListVectors",
                         "/brindlow.VectorService/AddVectorsBatch"};
  for (int i = 0; i < kHeaderOnlyCalls; i++) {
    if (held.StartBytes(paths[i % 5], "", /*end=*/false) <= 0) return false;
  }
  held.Pump([] { return false; }, std::chrono::milliseconds(100));
  std::atomic<bool> stop{false};
  std::vector<double> latencies;
  *out = Tally{};
  std::thread honest([&] { HonestCalls(port, stop, out, &latencies); });
  const auto until = Clock::now() + kHeaderOnlyFor;
  while (Clock::now() < until) held.Pump([] { return false; }, std::chrono::milliseconds(50));
  stop = true;
  honest.join();
  out->secs = Percentile(latencies, 0.99);
  *worst = Percentile(latencies, 1.0);
  return true;
}

// Connections that open calls and reset them at once, in a loop, each
// opening another connection when the server ends it, while honest calls
// run on another. secs: the calls reset.
bool RapidReset(int port, Tally* out, double* worst) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reset{0}, connections{0};
  brindlow::ListVectorsRequest page;
  page.set_limit(10);
  std::vector<std::thread> hostile;
  for (int c = 0; c < kResetConns; c++) {
    hostile.emplace_back([&] {
      while (!stop.load()) {
        RawGRPCConn conn(port, 65535);
        if (!conn.connected()) continue;
        connections++;
        for (int i = 0; !stop.load() && !conn.going_away(); i++) {
          const int32_t id = conn.Start("/brindlow.VectorService/ListVectors", page);
          if (id <= 0) break;
          conn.Reset(id);
          reset++;
          if (i % 64 == 0 && !conn.Pump([] { return false; }, std::chrono::milliseconds(1))) break;
        }
      }
    });
  }
  std::vector<double> latencies;
  *out = Tally{};
  std::thread honest([&] { HonestCalls(port, stop, out, &latencies); });
  std::this_thread::sleep_for(kResetFor);
  stop = true;
  honest.join();
  for (auto& t : hostile) t.join();
  out->secs = static_cast<double>(reset.load());
  *worst = Percentile(latencies, 1.0);
  std::fprintf(stderr, "rapid reset: %lld calls opened and reset over %lld connections\n",
              static_cast<long long>(reset.load()), static_cast<long long>(connections.load()));
  return true;
}

// Clients that read a page slowly but steadily: each grants the server a
// little window every tenth of a second. calls: pages taken whole, cpu:
// pages cut.
bool SlowReaders(int port, Tally* out) {
  struct Reader {
    int limit;          // vectors in the page
    int bytes_per_sec;  // the client's pace
  };
  const int big = static_cast<int>(brindlow::front::ListVectorsLimitForDim(kUnreadDim));
  const Reader readers[] = {{big, 50000}, {big, 100000}, {big / 3, 20000}};
  std::vector<std::thread> threads;
  std::atomic<int> whole{0}, cut{0};
  for (const Reader& r : readers) {
    threads.emplace_back([&, r] {
      RawGRPCConn conn(port, 0);
      brindlow::ListVectorsRequest page;
      page.set_limit(r.limit);
      const int32_t id = conn.connected() ? conn.Start("/brindlow.VectorService/ListVectors", page) : -1;
      if (id <= 0) {
        cut++;
        return;
      }
      const int32_t step = r.bytes_per_sec / 10;
      const auto start = Clock::now();
      // Two minutes at most: the slowest page takes about one.
      while (!conn.streams().at(id).closed && Clock::now() - start < std::chrono::minutes(2)) {
        conn.Pump([] { return false; }, std::chrono::milliseconds(100));
        conn.Grant(id, step);
      }
      const auto& st = conn.streams().at(id);
      const bool ok = st.closed && st.reset_code == 0 && st.grpc_status == "0";
      std::fprintf(stderr, "slow reader at %d KB/s: %.2f MB in %.1f s, %s\n", r.bytes_per_sec / 1000, st.body_bytes / 1e6,
                  Since(start), ok ? "whole" : fmt::format("cut (status {}, reset {})", st.grpc_status,
                                                           st.reset_code).c_str());
      (ok ? whole : cut)++;
    });
  }
  for (auto& t : threads) t.join();
  *out = Tally{};
  out->calls = whole.load();
  out->cpu = cut.load();
  return true;
}

// Many connections that grant no window ask for pages, while an honest
// client sends batches. calls: honest batches, cpu: failed; worst: the
// slowest batch.
bool ManyConns(int port, Tally* out, double* worst) {
  UnreadPages unread(port, kManyConns, kManyConnsPages);
  if (!unread.ok()) return false;
  auto ch = ConnectedChannel(port);
  if (ch == nullptr) return false;
  auto stub = brindlow::VectorService::NewStub(ch);
  brindlow::AddVectorsBatchRequest batch;
  *out = Tally{};
  *worst = 0;
  for (int round = 0; round < kManyConnsBatches; round++) {
    batch.Clear();
    for (int i = 0; i < 100; i++) {
      brindlow::Vector* v = batch.add_vectors();
      v->set_id(fmt::format("many-{}-{}", round, i));
      v->mutable_values_f32()->Resize(kUnreadDim, 0.5f);
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    brindlow::AddVectorsBatchResponse resp;
    const auto start = Clock::now();
    grpc::Status st = stub->AddVectorsBatch(&ctx, batch, &resp);
    *worst = std::max(*worst, Since(start));
    out->calls++;
    if (!st.ok() && out->cpu++ == 0) {
      std::fprintf(stderr, "honest batch: %d %s\n", st.error_code(), st.error_message().c_str());
    }
  }
  return true;
}

// Runs one transfer command in the client process.
bool RunTransferOp(const Command& cmd, Reply* reply) {
  Tally* out = &reply->tally;
  if (cmd.op == ClientOp::kFlood) return Flood(cmd.port, out);
  if (cmd.op == ClientOp::kHeaderOnly) return HeaderOnly(cmd.port, out, &reply->worst);
  if (cmd.op == ClientOp::kRapidReset) return RapidReset(cmd.port, out, &reply->worst);
  if (cmd.op == ClientOp::kSlowReaders) return SlowReaders(cmd.port, out);
  if (cmd.op == ClientOp::kManyConns) return ManyConns(cmd.port, out, &reply->worst);
  if (cmd.op == ClientOp::kUnread) return UnreadAnswers(cmd.port, out, &reply->worst);
  if (cmd.op == ClientOp::kBatchesAtOnce) return BatchesAtOnce(cmd.port, cmd.round, out);
  auto ch = ConnectedChannel(cmd.port);
  if (ch == nullptr) return false;
  auto transfer = brindlow::DataPlaneTransfer::NewStub(ch);
  auto vectors = brindlow::VectorService::NewStub(ch);
  switch (cmd.op) {
    case ClientOp::kUpload:
      return UploadOverGRPC(*transfer, cmd.round, out);
    case ClientOp::kExportSealed:
      return ExportOverGRPC(*transfer, out);
    case ClientOp::kAdds:
      return MedianAdd(*vectors, fmt::format("alone{}", cmd.round), &out->secs);
    case ClientOp::kAddsDuringReplay:
      return AddsDuringReplay(*vectors, *transfer, cmd.round, out);
    default:
      return false;
  }
}

// The child: answers commands until told to quit or the pipe closes.
[[noreturn]] void ClientProcess(int in, int out) {
  // Before any channel: read lazily inside the library's connect, the CPU
  // frequency can leave errno at ENOENT there and fail the first connect
  // (see GRPCServer::Start).
  (void)absl::base_internal::NominalCPUFrequency();
  std::mt19937_64 rng(7);
  const Workload w = MakeWorkload(rng);
  std::vector<std::vector<brindlow::SearchRequest>> requests(kThreads);
  for (int t = 0; t < kThreads; t++) {
    for (const auto& q : w.queries[t]) {
      brindlow::SearchRequest req;
      req.mutable_values()->Add(q.begin(), q.end());
      req.set_top_k(kK);
      requests[t].push_back(std::move(req));
    }
  }
  std::vector<std::vector<std::string>> framed(kThreads);
  for (int t = 0; t < kThreads; t++) {
    for (const auto& req : requests[t]) framed[t].push_back(H2GRPCConn::Frame(req));
  }
  // The same queries as HTTP requests, formatted once.
  std::vector<std::vector<std::string>> posts(kThreads);
  for (int t = 0; t < kThreads; t++) {
    for (const auto& q : w.queries[t]) {
      std::string body = "{\"values\":[";
      for (size_t j = 0; j < q.size(); j++) body += fmt::format("{}{}", j ? "," : "", q[j]);
      body += fmt::format("],\"k\":{}}}", kK);
      posts[t].push_back(fmt::format(
          "POST /v1/vectors/search HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
          body.size(), body));
    }
  }
  // The connections of the server last asked for, kept between commands.
  int stubs_port = 0, http_port = 0;
  std::vector<std::unique_ptr<brindlow::VectorService::Stub>> stubs;
  std::vector<std::unique_ptr<H2GRPCConn>> conns;
  std::vector<std::unique_ptr<HTTPConn>> http_conns;
  Command cmd{};
  while (ReadFull(in, &cmd, sizeof(cmd)) && cmd.op != ClientOp::kQuit) {
    std::atomic<bool> ok{true};
    Reply reply{};
    if (cmd.op == ClientOp::kSearchHTTP) {
      if (http_port != cmd.port) {
        http_conns.clear();
        for (int t = 0; t < kThreads; t++) http_conns.push_back(std::make_unique<HTTPConn>(cmd.port));
        http_port = cmd.port;
      }
    } else if (cmd.op != ClientOp::kSearch && cmd.op != ClientOp::kSearchLibrary && cmd.op != ClientOp::kBatch) {
      ok = RunTransferOp(cmd, &reply);
    } else if (stubs_port != cmd.port) {
      stubs = Stubs(cmd.port);
      conns.clear();
      for (int t = 0; t < kThreads; t++) conns.push_back(std::make_unique<H2GRPCConn>(cmd.port));
      stubs_port = cmd.port;
    }
    if (cmd.op == ClientOp::kSearchHTTP) {
      reply.tally = Rate([&](int t, int64_t i) {
        if (http_conns[t]->Do(posts[t][i % kQueriesPerThread]) != 200) {
          std::fprintf(stderr, "http search: failed\n");
          ok = false;
        }
      });
    } else if (cmd.op == ClientOp::kSearch) {
      reply.tally = Rate([&](int t, int64_t i) {
        std::string answer;
        brindlow::SearchResponse resp;
        if (!conns[t]->Call("/brindlow.VectorService/Search", framed[t][i % kQueriesPerThread], &answer) ||
            !resp.ParseFromString(answer) || resp.results_size() != kK) {
          std::fprintf(stderr, "grpc search: failed\n");
          ok = false;
        }
      });
    } else if (cmd.op == ClientOp::kSearchLibrary) {
      reply.tally = Rate([&](int t, int64_t i) {
        grpc::ClientContext ctx;
        brindlow::SearchResponse resp;
        grpc::Status st = stubs[t]->Search(&ctx, requests[t][i % kQueriesPerThread], &resp);
        if (!st.ok() || resp.results_size() != kK) {
          std::fprintf(stderr, "grpc search: %s\n", st.error_message().c_str());
          ok = false;
        }
      });
    } else if (cmd.op == ClientOp::kBatch) {
      // Built before the clock runs, with IDs unique per round, thread and
      // batch.
      std::vector<std::vector<brindlow::AddVectorsBatchRequest>> remote(kThreads);
      for (int t = 0; t < kThreads; t++) {
        for (int b = 0; b < kBatchesPerThreadPerRound; b++) {
          brindlow::AddVectorsBatchRequest req;
          req.mutable_vectors()->Reserve(kBatch);
          for (const auto& v : Batch32(rng, fmt::format("g{}.{}.{}", cmd.round, t, b))) {
            brindlow::Vector* p = req.add_vectors();
            p->set_id(v.id);
            p->mutable_values_f32()->Add(v.values.begin(), v.values.end());
          }
          remote[t].push_back(std::move(req));
        }
      }
      const double cpu_start = ProcessCPUSeconds();
      reply.tally.secs = Timed([&](int t) {
        for (const auto& req : remote[t]) {
          grpc::ClientContext ctx;
          brindlow::AddVectorsBatchResponse resp;
          grpc::Status st = stubs[t]->AddVectorsBatch(&ctx, req, &resp);
          if (!st.ok()) {
            std::fprintf(stderr, "grpc batch: %s\n", st.error_message().c_str());
            ok = false;
          }
        }
      });
      reply.tally.cpu = ProcessCPUSeconds() - cpu_start;
      reply.tally.calls = static_cast<double>(kThreads) * kBatchesPerThreadPerRound;
    }
    reply.ok = ok ? 1 : 0;
    if (!WriteFull(out, &reply, sizeof(reply)) || !ok) break;
  }
  // No destructors: the parent's state was copied at the fork.
  std::fflush(stderr);
  _exit(0);
}

// The parent's handle on the client process.
class GRPCClient {
 public:
  // Forks the client; called before the parent starts any thread.
  GRPCClient() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      ClientProcess(to_child[0], from_child[1]);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~GRPCClient() { Quit(); }
  GRPCClient(const GRPCClient&) = delete;
  GRPCClient& operator=(const GRPCClient&) = delete;

  // Runs the command in the child and returns its tally; a failed call
  // there ends the benchmark.
  Tally Run(ClientOp op, int port, int round) { return RunForReply(op, port, round).tally; }
  Reply RunForReply(ClientOp op, int port, int round) {
    Command cmd{op, port, round};
    Reply reply{};
    if (!WriteFull(to_, &cmd, sizeof(cmd)) || !ReadFull(from_, &reply, sizeof(reply)) || !reply.ok) {
      std::fprintf(stderr, "the gRPC client process failed\n");
      std::exit(2);
    }
    return reply;
  }

  // Ends the client process and waits for it.
  void Quit() {
    if (pid_ < 0) return;
    Command quit{ClientOp::kQuit, 0, 0};
    (void)WriteFull(to_, &quit, sizeof(quit));
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// The highest resident size of this process while it runs, sampled every
// millisecond; Stop answers the growth over the start, in bytes.
class RSSPeak {
 public:
  RSSPeak() : base_(brindlow::ReadProcessMemory().sys_bytes), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const uint64_t now = brindlow::ReadProcessMemory().sys_bytes;
        if (now > peak_.load()) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~RSSPeak() {
    if (thread_.joinable()) Stop();
  }
  double Stop() {
    stop_ = true;
    thread_.join();
    return static_cast<double>(peak_.load() - base_);
  }

 private:
  const uint64_t base_;
  std::atomic<uint64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A node of one shard on the segment store, its files under dir.
brindlow::front::ServerOptions SegmentNode(const std::filesystem::path& dir) {
  brindlow::front::ServerOptions o;
  o.shard.snapshot_path = (dir / "snapshot.json").string();
  o.shard.wal_path = (dir / "wal.log").string();
  o.shard.vector_path = (dir / "vectors").string();
  o.shard.vector_store = brindlow::config::StoreKind::kSegment;
  o.shard.snapshot_every = 1000000000;  // the delta log keeps every record
  o.shard.sync_every = 0;
  o.disable_rate_limit = true;
  o.protocol = "grpc";
  o.grpc_port = ":0";
  // A light graph: the loads are set-up, not measured.
  o.shard.ann_options.m = 8;
  o.shard.ann_options.ef_construction = 32;
  return brindlow::front::ApplyDefaults(std::move(o));
}

std::shared_ptr<brindlow::core::VectorService> OpenNode(const brindlow::front::ServerOptions& o) {
  auto made = brindlow::node::NewNodeService(o);
  if (!made.ok()) {
    std::fprintf(stderr, "transfer node: %s\n", made.error().message().c_str());
    std::exit(2);
  }
  return *made;
}

void Load(brindlow::core::VectorService& svc, const std::vector<brindlow::core::VectorBatch32>& rows) {
  if (brindlow::Error err = svc.AddVectors32(rows); !err.ok()) {
    std::fprintf(stderr, "load: %s\n", err.message().c_str());
    std::exit(2);
  }
}

void BenchUpload(GRPCClient& client, const std::filesystem::path& dir) {
  const brindlow::front::ServerOptions o = SegmentNode(dir);
  Serving node(o, OpenNode(o));
  const int port = node.server->BoundPort();
  const std::string incoming = o.shard.vector_path + "/incoming-ann";
  std::filesystem::create_directories(incoming);
  const std::string& payload = SnapshotBytes();
  brindlow::ann::SegmentManifest m;
  m.version = 1;
  m.state = "sealed";
  m.first_id = 1;
  m.last_id = 1;
  m.nodes = 1;
  m.dimension = 1;
  m.metric = "l2";
  m.m = 8;
  m.ef_construction = 32;
  m.payload_bytes = static_cast<int64_t>(payload.size());
  m.payload_sha256 = SnapshotDigest();

  // The best round of each side; growth is the largest of any round.
  double stager_secs = 1e9, grpc_secs = 1e9, growth = 0, server_cpu = 0, client_cpu = 0;
  std::string growths;
  for (int round = 0; round < kUploadRounds; round++) {
    m.segment_id = fmt::format("local-{}", round);
    const auto start = Clock::now();
    auto stager = brindlow::ann::NewSnapshotStager(incoming + "/" + m.segment_id + ".snapshot", m);
    if (!stager.ok()) std::abort();
    for (size_t at = 0; at < payload.size(); at += kChunkBytes) {
      if (!(*stager)->Write(std::string_view(payload).substr(at, kChunkBytes)).ok()) std::abort();
    }
    if (!(*stager)->Commit().ok()) std::abort();
    stager_secs = std::min(stager_secs, Since(start));

    RSSPeak rss;
    const double cpu_start = ProcessCPUSeconds();
    const Tally up = client.Run(ClientOp::kUpload, port, round);
    const double cpu = ProcessCPUSeconds() - cpu_start;
    if (up.secs < grpc_secs) {
      grpc_secs = up.secs;
      server_cpu = cpu;
      client_cpu = up.cpu;
    }
    const double g = rss.Stop();
    growth = std::max(growth, g);
    growths += fmt::format("{}{:.1f}", round ? ", " : "", g / (1 << 20));
  }
  std::printf("upload of %zu MiB in %zu KiB chunks, best of %d: SnapshotStager %.3f s, gRPC %.3f s; server resident "
              "growth by round %s MiB\n",
              kSnapshotBytes >> 20, kChunkBytes >> 10, kUploadRounds, stager_secs, grpc_secs, growths.c_str());
  std::printf("upload CPU in the best gRPC round: server %.3f s, client %.3f s\n", server_cpu, client_cpu);
  PrintResult("grpc_upload_vs_stager", stager_secs / grpc_secs, 0.5, Bar::kAtLeast);
  PrintResult("grpc_upload_rss_growth_vs_chunk", growth / static_cast<double>(kChunkBytes), 4, Bar::kAtMost);
}

void BenchExportSealed(GRPCClient& client, const std::filesystem::path& dir) {
  brindlow::bench::Dataset data;
  std::string error;
  if (!brindlow::bench::LoadFashionMNIST("train", &data, &error)) {
    std::printf("sealed export: skipped, %s\n", error.c_str());
    return;
  }
  const brindlow::front::ServerOptions o = SegmentNode(dir);
  std::shared_ptr<brindlow::core::VectorService> svc = OpenNode(o);
  const size_t rows = std::min<size_t>(data.rows, kExportRecords);
  const auto load_start = Clock::now();
  for (size_t first = 0; first < rows; first += 1000) {
    std::vector<brindlow::core::VectorBatch32> batch;
    for (size_t i = first; i < std::min(rows, first + 1000); i++) {
      batch.push_back({fmt::format("f{}", i), std::vector<float>(data.Row(i), data.Row(i) + data.dim)});
    }
    Load(*svc, batch);
  }
  std::printf("sealed export: %zu x %zu loaded in %.1f s\n", rows, data.dim, Since(load_start));
  brindlow::core::ShardTransfer* transfer = svc->Transfer();
  if (transfer == nullptr || !transfer->Capabilities().Has(brindlow::core::ShardTransferCapability::kPrebuiltSource)) {
    std::fprintf(stderr, "sealed export: the node offers no sealed records\n");
    std::exit(2);
  }
  Serving node(o, svc);
  const int port = node.server->BoundPort();

  double visit_secs = 1e9, grpc_secs = 1e9, growth = 0, local_records = 0, wire_records = 0;
  double convert_secs = 1e9, server_cpu = 0, client_cpu = 0;
  brindlow::ExportSealedANNRecordsResponse frame;
  std::string wire;
  for (int round = 0; round < kExportRounds; round++) {
    double sum = 0, n = 0;
    const auto start = Clock::now();
    brindlow::Error err =
        transfer->VisitSealedANNRecords([&](int64_t, const brindlow::core::PrebuiltANNReplay& replay) {
          return replay([&](const brindlow::core::PrebuiltANNRecord& r) {
            sum += r.values[0];
            n++;
            return brindlow::Error();
          });
        });
    if (!err.ok() || sum < 0) std::abort();
    visit_secs = std::min(visit_secs, Since(start));
    local_records = n;

    // Where the wire's time goes: the same walk with each record made a
    // frame and serialized in process, as the handler and the library do.
    const auto convert_start = Clock::now();
    err = transfer->VisitSealedANNRecords([&](int64_t segment, const brindlow::core::PrebuiltANNReplay& replay) {
      return replay([&](const brindlow::core::PrebuiltANNRecord& r) {
        frame.set_segment_index(static_cast<int32_t>(segment));
        brindlow::PrebuiltVectorRecord* w = frame.mutable_record();
        w->set_id(r.id);
        w->set_internal_id(static_cast<int32_t>(r.internal_id));
        w->mutable_values()->Clear();
        w->mutable_values()->Reserve(static_cast<int>(r.values.size()));
        for (double v : r.values) w->mutable_values()->AddAlreadyReserved(static_cast<float>(v));
        wire.clear();
        frame.SerializeToString(&wire);
        return brindlow::Error();
      });
    });
    if (!err.ok()) std::abort();
    convert_secs = std::min(convert_secs, Since(convert_start));

    RSSPeak rss;
    const double cpu_start = ProcessCPUSeconds();
    const Tally over = client.Run(ClientOp::kExportSealed, port, round);
    const double cpu = ProcessCPUSeconds() - cpu_start;
    growth = std::max(growth, rss.Stop());
    if (over.secs < grpc_secs) {
      grpc_secs = over.secs;
      server_cpu = cpu;
      client_cpu = over.cpu;
    }
    wire_records = over.calls;
  }
  if (local_records != wire_records || local_records == 0) {
    std::fprintf(stderr, "sealed export: %.0f records in process, %.0f over gRPC\n", local_records, wire_records);
    std::exit(2);
  }
  std::printf("sealed export of %.0f records, best of %d: VisitSealedANNRecords %.3f s, gRPC %.3f s; server resident "
              "growth %.1f MiB\n",
              local_records, kExportRounds, visit_secs, grpc_secs, growth / (1 << 20));
  const double per = 1e6 / local_records;
  std::printf("sealed export per record: wall %.2f us over gRPC (server CPU %.2f us, client CPU %.2f us); in process "
              "%.2f us, %.2f us with each record also made a frame and serialized\n",
              grpc_secs * per, server_cpu * per, client_cpu * per, visit_secs * per, convert_secs * per);
  PrintResult("grpc_export_sealed_vs_visit", visit_secs / grpc_secs, 0.5, Bar::kAtLeast);
  PrintResult("grpc_export_rss_growth_vs_chunk", growth / static_cast<double>(kChunkBytes), 4, Bar::kAtMost);
}

// Loads count random vectors of dim values, "<prefix><i>", per batch at
// a time, the same ones for the same seed.
void LoadRandom(brindlow::core::VectorService& svc, int count, int dim, int per_batch, uint32_t seed,
                const char* prefix) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-1, 1);
  for (int first = 0; first < count; first += per_batch) {
    std::vector<brindlow::core::VectorBatch32> batch;
    for (int i = first; i < std::min(count, first + per_batch); i++) {
      std::vector<float> v(static_cast<size_t>(dim));
      for (float& x : v) x = uni(rng);
      batch.push_back({fmt::format("{}{}", prefix, i), std::move(v)});
    }
    Load(svc, batch);
  }
}

void BenchIngestDuringReplay(GRPCClient& client, const std::filesystem::path& dir) {
  const brindlow::front::ServerOptions o = SegmentNode(dir);
  std::shared_ptr<brindlow::core::VectorService> svc = OpenNode(o);
  LoadRandom(*svc, kReplayRecords, kReplayDim, 2000, 5, "d");
  Serving node(o, svc);
  const int port = node.server->BoundPort();
  // Alone and during in turns; the best round of each counts.
  double alone = 1e9, during = 1e9, frames = 0;
  for (int round = 0; round < kReplayRounds; round++) {
    alone = std::min(alone, client.Run(ClientOp::kAdds, port, round).secs);
    const Tally d = client.Run(ClientOp::kAddsDuringReplay, port, round);
    if (d.cpu == 0) {
      std::fprintf(stderr, "ingest during replay: the replay ended before the adds did\n");
      std::exit(2);
    }
    during = std::min(during, d.secs);
    frames = std::max(frames, d.calls);
  }
  std::printf("AddVector median, best of %d: %.1f us alone, %.1f us while a replay of %d records goes to a reader "
              "taking one frame per %lld us (at most %.0f frames read)\n",
              kReplayRounds, alone * 1e6, during * 1e6, kReplayRecords,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(kSlowRead).count()),
              frames);
  PrintResult("grpc_ingest_latency_during_replay", during / alone, 2, Bar::kAtMost);
}

// A node on the memory store with the default limits (64 MiB of gRPC
// calls, a 10 s write timeout, pages of 3 MiB at 4096 values).
brindlow::front::ServerOptions MemoryNode(const std::filesystem::path& dir) {
  brindlow::front::ServerOptions o;
  o.shard.snapshot_path = (dir / "snapshot.json").string();
  o.shard.wal_path = (dir / "wal.log").string();
  o.shard.vector_path = (dir / "vectors").string();
  o.shard.snapshot_every = 1000000000;
  o.shard.sync_every = 0;
  o.disable_rate_limit = true;
  o.protocol = "grpc";
  o.grpc_port = ":0";
  return brindlow::front::ApplyDefaults(std::move(o));
}

// The server's resident size idle, at its peak while the client runs op,
// and 2 s after, once freed memory has gone back.
struct Resident {
  double idle = 0, peak = 0, after = 0;
  Reply reply;
};
Resident MeasureResident(GRPCClient& client, ClientOp op, int port) {
  Resident r;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  brindlow::ReleaseFreedMemory();
  r.idle = static_cast<double>(brindlow::ReadProcessMemory().sys_bytes);
  RSSPeak rss;
  r.reply = client.RunForReply(op, port, 0);
  r.peak = r.idle + rss.Stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  r.after = static_cast<double>(brindlow::ReadProcessMemory().sys_bytes);
  return r;
}

// The server's resident size under one client's flood of slow searches and
// large batches, against its size idle with the data loaded: the calls
// waiting for a handler hold their requests only within the limit.
void BenchQueuedCalls(GRPCClient& client, const std::filesystem::path& dir) {
  const brindlow::front::ServerOptions o = MemoryNode(dir);
  std::shared_ptr<brindlow::core::VectorService> svc = OpenNode(o);
  std::mt19937_64 rng(17);
  for (int first = 0; first < kFloodVectors; first += kBatch) {
    Load(*svc, Batch32(rng, fmt::format("v{}", first)));
  }
  Serving node(o, svc);
  const Resident r = MeasureResident(client, ClientOp::kFlood, node.server->BoundPort());
  const Tally& answers = r.reply.tally;
  const double idle = r.idle, peak = r.peak, after = r.after;
  constexpr double kMiB = 1 << 20;
  std::printf("queued calls, %d channels: %d SearchBatch of %d queries over %d x %d, then %d AddVectorsBatch of %.1f "
              "MB: %.0f answered, %.0f ResourceExhausted, %.0f other failures\n",
              kFloodChannels, kFloodSearches, kFloodQueries, kFloodVectors, kDim, kFloodBatches,
              kFloodBatchBytes / 1e6, answers.calls, answers.cpu, answers.secs);
  std::printf("queued calls: server resident idle %.0f MiB, peak %.0f MiB, %.0f MiB 2 s after\n", idle / kMiB,
              peak / kMiB, after / kMiB);
  PrintResult("grpc_queued_calls_peak_rss_vs_idle", peak / idle, 3, Bar::kAtMost);
  PrintResult("grpc_queued_calls_rss_after_vs_idle", after / idle, 1.5, Bar::kAtMost);
}

// Pins every thread of this process, and those they start, to the first
// two processors it may use, until it goes: the server of a figure that
// says "on two processors" runs on no more (the client process is not
// pinned).
class TwoProcessors {
 public:
  TwoProcessors() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    SetAll(brindlow::bench::FirstTwoOf(saved_));
  }
  ~TwoProcessors() { SetAll(saved_); }
  TwoProcessors(const TwoProcessors&) = delete;
  TwoProcessors& operator=(const TwoProcessors&) = delete;

 private:
  static void SetAll(const cpu_set_t& set) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      sched_setaffinity(tid, sizeof(set), &set);
    }
  }
  cpu_set_t saved_;
};

// The server's resident size while clients on 16 connections ask for pages
// they never take, against its size idle with the data loaded; and the
// honest calls of another connection meanwhile.
void BenchUnreadAnswers(GRPCClient& client, const std::filesystem::path& dir) {
  const brindlow::front::ServerOptions o = MemoryNode(dir);
  std::shared_ptr<brindlow::core::VectorService> svc = OpenNode(o);
  LoadRandom(*svc, kUnreadVectors, kUnreadDim, 100, 23, "u");
  TwoProcessors pinned;
  Serving node(o, svc);
  const Resident r = MeasureResident(client, ClientOp::kUnread, node.server->BoundPort());
  const Reply& reply = r.reply;
  const double idle = r.idle, peak = r.peak, after = r.after;
  constexpr double kMiB = 1 << 20;
  std::printf("unread answers, server on 2 processors: %d connections x %d ListVectors pages of %lld x %d never taken, "
              "%.0f s: %.0f of %d pages ended before the client left; honest calls on another connection: %.0f "
              "made, %.0f failed, slowest %.2f s\n",
              kUnreadConns, kUnreadPages,
              static_cast<long long>(brindlow::front::ListVectorsLimitForDim(kUnreadDim)), kUnreadDim,
              std::chrono::duration<double>(kUnreadFor).count(), reply.tally.secs, kUnreadConns * kUnreadPages,
              reply.tally.calls, reply.tally.cpu, reply.worst);
  std::printf("unread answers: server resident idle %.0f MiB, peak %.0f MiB, %.0f MiB 2 s after the clients left\n",
              idle / kMiB, peak / kMiB, after / kMiB);
  PrintResult("grpc_unread_answers_peak_rss_vs_idle", peak / idle, 3, Bar::kAtMost);
  PrintResult("grpc_unread_answers_honest_failures", reply.tally.cpu, 0, Bar::kAtMost);
  PrintResult("grpc_unread_answers_rss_after_vs_idle", after / idle, 1.5, Bar::kAtMost);
}

// Batches of 3.87 MB from 8 clients at the same moment on an idle server:
// none is refused.
void BenchBatchesAtOnce(GRPCClient& client, const std::filesystem::path& dir) {
  const brindlow::front::ServerOptions o = MemoryNode(dir);
  std::shared_ptr<brindlow::core::VectorService> svc = OpenNode(o);
  TwoProcessors pinned;
  Serving node(o, svc);
  const int port = node.server->BoundPort();
  double refused = 0, stored = 0, other = 0, slowest = 0;
  for (int round = 0; round < kBatchesAtOnceRounds; round++) {
    const auto start = Clock::now();
    const Tally t = client.Run(ClientOp::kBatchesAtOnce, port, round);
    slowest = std::max(slowest, Since(start));
    stored += t.calls;
    refused += t.cpu;
    other += t.secs;
  }
  std::printf("batches at once, server on 2 processors: %d rounds of %d AddVectorsBatch of %.2f MB from %d clients: "
              "%.0f stored, %.0f ResourceExhausted, %.0f other failures; slowest round %.1f s\n",
              kBatchesAtOnceRounds, kBatchClients, kBigBatchBytes / 1e6, kBatchClients, stored, refused, other,
              slowest);
  PrintResult("grpc_concurrent_batch_refusals", refused + other, 0, Bar::kAtMost);
}

// A node on the memory store with the paged data of the hostile figures,
// serving on two processors.
struct PagedNode {
  brindlow::front::ServerOptions options;
  std::shared_ptr<brindlow::core::VectorService> svc;
  explicit PagedNode(const std::filesystem::path& dir) : options(MemoryNode(dir)), svc(OpenNode(options)) {
    LoadRandom(*svc, kUnreadVectors, kUnreadDim, 100, 23, "u");
  }
};

// One connection x 32 calls that send their header only, while honest
// calls of every kind run on another: their p99 latency.
void BenchHeaderOnly(GRPCClient& client, const std::filesystem::path& dir) {
  PagedNode data(dir);
  TwoProcessors pinned;
  Serving node(data.options, data.svc);
  const Reply r = client.RunForReply(ClientOp::kHeaderOnly, node.server->BoundPort(), 0);
  std::printf("header-only calls, server on 2 processors: %d calls on one connection send their header only; "
              "honest calls on another: %.0f made, %.0f failed, p99 %.3f s, slowest %.3f s\n",
              kHeaderOnlyCalls, r.tally.calls, r.tally.cpu, r.tally.secs, r.worst);
  PrintResult("grpc_header_only_honest_p99_s", r.tally.cpu > 0 ? 1e9 : r.tally.secs, 1, Bar::kAtMost);
}

// Four connections opening and resetting calls in a loop for 30 s, while
// honest calls run: the server's resident peak against idle.
void BenchRapidReset(GRPCClient& client, const std::filesystem::path& dir) {
  PagedNode data(dir);
  TwoProcessors pinned;
  Serving node(data.options, data.svc);
  const Resident r = MeasureResident(client, ClientOp::kRapidReset, node.server->BoundPort());
  constexpr double kMiB = 1 << 20;
  std::printf("rapid reset, server on 2 processors: %d connections for %.0f s, %.0f calls reset; honest calls: "
              "%.0f made, %.0f failed, slowest %.2f s; resident idle %.0f MiB, peak %.0f MiB, %.0f MiB 2 s after\n",
              kResetConns, std::chrono::duration<double>(kResetFor).count(), r.reply.tally.secs, r.reply.tally.calls,
              r.reply.tally.cpu, r.reply.worst, r.idle / kMiB, r.peak / kMiB, r.after / kMiB);
  PrintResult("grpc_rapid_reset_peak_rss_vs_idle", r.reply.tally.cpu > 0 ? 1e9 : r.peak / r.idle, 3, Bar::kAtMost);
}

// Pages of 3.1 MB read at 50 and 100 KB/s and one of 1 MB at 20 KB/s,
// with the default write timeout: none is cut.
void BenchSlowReaders(GRPCClient& client, const std::filesystem::path& dir) {
  PagedNode data(dir);
  TwoProcessors pinned;
  Serving node(data.options, data.svc);
  const Tally t = client.Run(ClientOp::kSlowReaders, node.server->BoundPort(), 0);
  std::printf("slow readers, server on 2 processors: %.0f pages taken whole, %.0f cut\n", t.calls, t.cpu);
  PrintResult("grpc_slow_reader_cut", t.cpu, 0, Bar::kAtMost);
}

// 64 connections that grant no window x 4 pages, while an honest client
// sends batches: the slowest batch.
void BenchManyConns(GRPCClient& client, const std::filesystem::path& dir) {
  PagedNode data(dir);
  TwoProcessors pinned;
  Serving node(data.options, data.svc);
  const Reply r = client.RunForReply(ClientOp::kManyConns, node.server->BoundPort(), 0);
  std::printf("many connections, server on 2 processors: %d connections x %d pages never taken; honest batches of "
              "100 x %d: %.0f sent, %.0f failed, slowest %.2f s\n",
              kManyConns, kManyConnsPages, kUnreadDim, r.tally.calls, r.tally.cpu, r.worst);
  PrintResult("grpc_many_conns_honest_batch_max_s", r.tally.cpu > 0 ? 1e9 : r.worst, 5, Bar::kAtMost);
}

// which: "upload", "export" or "replay" runs that figure alone; empty runs
// all three.
void RunTransfer(GRPCClient& client, const std::filesystem::path& dir, const std::string& which) {
  if (which.empty() || which == "upload") BenchUpload(client, dir / "upload");
  if (which.empty() || which == "export") BenchExportSealed(client, dir / "export");
  if (which.empty() || which == "replay") BenchIngestDuringReplay(client, dir / "replay");
}

}  // namespace

int main(int argc, char** argv) {
  // A client process that ended writes no answer rather than killing this
  // one with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // First, while this process has one thread: the child copies no
  // half-held lock.
  GRPCClient client;

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / fmt::format("brindlow-bench-grpc-{}", getpid());
  fs::remove_all(dir);
  // "bench_grpc flood": the queued-calls figure alone. In a whole run it
  // comes first, while the process holds nothing else.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode.empty() || mode == "flood") BenchQueuedCalls(client, dir / "flood");
  // "bench_grpc hostile": the figures on two processors alone; in a whole
  // run they come next, while the process holds little.
  if (mode.empty() || mode == "hostile") {
    BenchUnreadAnswers(client, dir / "unread");
    BenchBatchesAtOnce(client, dir / "batches");
    BenchHeaderOnly(client, dir / "header-only");
    BenchRapidReset(client, dir / "rapid-reset");
    BenchSlowReaders(client, dir / "slow-readers");
    BenchManyConns(client, dir / "many-conns");
  }
  if (mode == "flood" || mode == "hostile") {
    client.Quit();
    fs::remove_all(dir);
    return 0;
  }
  // "bench_grpc transfer [upload|export|replay]": the data-plane transfer
  // figures alone.
  if (argc > 1 && std::string(argv[1]) == "transfer") {
    RunTransfer(client, dir, argc > 2 ? argv[2] : "");
    client.Quit();
    fs::remove_all(dir);
    return 0;
  }
  brindlow::front::ServerOptions o;
  o.shard.snapshot_path = (dir / "snapshot.json").string();
  o.shard.wal_path = (dir / "wal.log").string();
  o.shard.vector_path = (dir / "vectors").string();
  o.shard.snapshot_every = 1000000000;  // measure serving, not snapshots
  o.shard.sync_every = 0;
  o.disable_rate_limit = true;
  o.max_body_bytes = 16 << 20;
  o.port = ":0";
  o.grpc_port = ":0";
  o = brindlow::front::ApplyDefaults(std::move(o));
  auto made = brindlow::node::NewNodeService(o);
  if (!made.ok()) {
    std::fprintf(stderr, "service: %s\n", made.error().message().c_str());
    return 2;
  }
  std::shared_ptr<brindlow::core::VectorService> svc = *made;

  std::mt19937_64 rng(7);
  const Workload w = MakeWorkload(rng);
  if (brindlow::Error err = svc->AddVectors(w.stored); !err.ok()) {
    std::fprintf(stderr, "load: %s\n", err.message().c_str());
    return 2;
  }
  const auto& queries = w.queries;

  brindlow::front::ServerOptions go = o;
  go.protocol = "grpc";
  go.grpc_enabled = true;
  brindlow::front::ServerOptions ho = o;
  ho.protocol = "http";
  ho.grpc_enabled = false;

  // ---- Search ----
  // Both servers on the same two processors, their clients in the client
  // process: each figure is what the server's side of a call costs, not
  // how the clients and servers share the machine. The in-process search
  // runs on the same two.
  Tally local, grpc_server_side, grpc_client_side, http_server_side, http_client_side, library;
  {
    TwoProcessors pinned;
    Serving grpc_server(go, svc);
    Serving http_server(ho, svc);
    const int grpc_port = grpc_server.server->BoundPort();
    const int http_port = http_server.server->BoundPort();
    for (int round = 0; round < kSearchRounds; round++) {
      local.Add(Rate([&](int t, int64_t i) {
        auto r = svc->Search(queries[t][i % kQueriesPerThread], kK);
        if (!r.ok() || r->size() != kK) std::abort();
      }));
      for (auto [op, port, server_side, client_side] :
           {std::tuple{ClientOp::kSearch, grpc_port, &grpc_server_side, &grpc_client_side},
            std::tuple{ClientOp::kSearchHTTP, http_port, &http_server_side, &http_client_side}}) {
        const double cpu_start = ProcessCPUSeconds();
        Tally c = client.Run(op, port, round);
        client_side->Add(c);
        c.cpu = ProcessCPUSeconds() - cpu_start;
        server_side->Add(c);
      }
      library.Add(client.Run(ClientOp::kSearchLibrary, grpc_port, round));
    }
  }
  const double inprocess = local.calls / local.secs;
  const double over_grpc = grpc_client_side.calls / grpc_client_side.secs;
  const double over_http = http_client_side.calls / http_client_side.secs;

  std::printf("search k=%d over %d x %d, %d threads, the server on two processors: in process %.0f/s, gRPC %.0f/s, "
              "HTTP %.0f/s\n",
              kK, kVectors, kDim, kThreads, inprocess, over_grpc, over_http);
  std::printf(
      "search CPU per call: in process %.0f us (%.1f cores busy); gRPC server %.0f us (%.1f cores busy), client "
      "%.0f us; HTTP server %.0f us (%.1f cores busy), client %.0f us\n",
      1e6 * local.cpu / local.calls, local.cpu / local.secs, 1e6 * grpc_server_side.cpu / grpc_client_side.calls,
      grpc_server_side.cpu / grpc_client_side.secs, 1e6 * grpc_client_side.cpu / grpc_client_side.calls,
      1e6 * http_server_side.cpu / http_client_side.calls, http_server_side.cpu / http_client_side.secs,
      1e6 * http_client_side.cpu / http_client_side.calls);
  std::printf("search through the gRPC library's synchronous client: %.0f/s (client CPU %.0f us per call)\n",
              library.calls / library.secs, 1e6 * library.cpu / library.calls);
  PrintResult("grpc_search_vs_inprocess", over_grpc / inprocess, 0.8, Bar::kAtLeast);
  PrintResult("grpc_search_vs_http", over_grpc / over_http, 0.9, Bar::kAtLeast);

  // "bench_grpc search": the search figures alone.
  const bool search_only = argc > 1 && std::string(argv[1]) == "search";

  // ---- Float32 batch ingest ----
  if (!search_only) {
    Serving grpc_server(go, svc);
    const int batch_port = grpc_server.server->BoundPort();
    double inprocess_secs = 0, grpc_secs = 0;
    for (int round = 0; round < kBatchRounds; round++) {
      // Built before the clock runs, with IDs unique per side, round, thread
      // and batch.
      std::vector<std::vector<std::vector<brindlow::core::VectorBatch32>>> batches(kThreads);
      for (int t = 0; t < kThreads; t++) {
        for (int b = 0; b < kBatchesPerThreadPerRound; b++) {
          batches[t].push_back(Batch32(rng, fmt::format("l{}.{}.{}", round, t, b)));
        }
      }
      inprocess_secs += Timed([&](int t) {
        for (const auto& b : batches[t]) {
          if (!svc->AddVectors32(b).ok()) std::abort();
        }
      });
      grpc_secs += client.Run(ClientOp::kBatch, batch_port, round).secs;
    }
    const double total = static_cast<double>(kBatchRounds) * kThreads * kBatchesPerThreadPerRound * kBatch;
    std::printf("float32 batch ingest of %d x %d, %d threads: in process %.0f vectors/s, gRPC %.0f vectors/s\n", kBatch,
                kDim, kThreads, total / inprocess_secs, total / grpc_secs);
    PrintResult("grpc_batch_ingest_vs_inprocess", inprocess_secs / grpc_secs, 0.9, Bar::kAtLeast);
  }
  if (!search_only) RunTransfer(client, dir, "");

  // The client goes before the servers stop, so none of its channels
  // reconnects meanwhile.
  client.Quit();

  if (!search_only) RunClusterControl(dir / "cluster");

  fs::remove_all(dir);
  return 0;
}
