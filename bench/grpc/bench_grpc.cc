// gRPC API throughput, each figure against a reference from the same run
// with the same 8 client threads over loopback:
//  - unary Search, k = 10 exact over 10,000 x 128 vectors, against
//    VectorService::Search called in process;
//  - the same queries through an HTTP-mode server over the same service;
//  - AddVectorsBatch of 1,000 float32 vectors against in-process
//    AddVectors32 of the same batches, the two interleaved in rounds so both
//    meet the same store sizes.
//  - ClusterControl AppendEntries with one empty entry against Health on
//    the same server, over a cluster runtime that does nothing;
//  - that handler called in process with 256 entries of 4 KiB against one
//    memcpy of the same MiB: the payloads are copied once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "api/grpc/internal/handlers.h"
#include "api/server.h"
#include "node/cluster_runtime.h"
#include "node/node.h"
#include "service.grpc.pb.h"
#include "../bench_result.h"

namespace {

using brindlow::api::Server;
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

// Runs step(thread, i) on kThreads threads for the window; calls and
// seconds are added to *calls and *secs.
template <typename Step>
void Rate(Step step, double* calls, double* secs) {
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
  *calls += static_cast<double>(total.load());
  *secs += std::chrono::duration<double>(Clock::now() - start).count();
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
  explicit HTTPConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  }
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

// A server over the shared service, serving until Stop.
struct Serving {
  std::unique_ptr<Server> server;
  std::stop_source stop;
  std::thread thread;

  Serving(brindlow::api::ServerOptions o, std::shared_ptr<brindlow::core::VectorService> svc) {
    auto s = brindlow::api::NewServerWithOptions(
        std::move(o), [svc](const brindlow::api::ServerOptions&) {
          return brindlow::Result<std::shared_ptr<brindlow::core::VectorService>>(svc);
        });
    if (!s.ok()) {
      std::fprintf(stderr, "open node: %s\n", s.error().message().c_str());
      std::exit(2);
    }
    server = std::move(*s);
    thread = std::thread([this] {
      if (brindlow::Error err = server->Run(stop.get_token()); !err.ok()) {
        std::fprintf(stderr, "run: %s\n", err.message().c_str());
      }
    });
    while (server->BoundPort() == 0 && server->GRPCBoundPort() == 0) {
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
  brindlow::api::ServerOptions o;
  o.snapshot_path = (dir / "snapshot.json").string();
  o.wal_path = (dir / "wal.log").string();
  o.vector_path = (dir / "vectors").string();
  o.disable_rate_limit = true;
  o.protocol = "grpc";
  o.grpc_port = ":0";
  o.cluster_node_id = "bench-node";
  o.distributed_runtime_factory = std::make_shared<IdleRuntime>();
  o = brindlow::api::ApplyDefaults(std::move(o));
  auto made = brindlow::node::NewNodeService(o);
  if (!made.ok()) {
    std::fprintf(stderr, "cluster service: %s\n", made.error().message().c_str());
    std::exit(2);
  }
  Serving serving(o, *made);
  const int port = serving.server->GRPCBoundPort();

  auto health = Stubs(port);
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

  double health_calls = 0, health_secs = 0, append_calls = 0, append_secs = 0;
  for (int round = 0; round < kClusterRounds; round++) {
    Rate(
        [&](int t, int64_t) {
          grpc::ClientContext ctx;
          brindlow::HealthResponse resp;
          if (!health[t]->Health(&ctx, {}, &resp).ok()) std::abort();
        },
        &health_calls, &health_secs);
    Rate(
        [&](int t, int64_t) {
          grpc::ClientContext ctx;
          brindlow::AppendEntriesResponse resp;
          grpc::Status st = control[t]->AppendEntries(&ctx, one, &resp);
          if (!st.ok() || !resp.accepted()) {
            std::fprintf(stderr, "grpc append: %s\n", st.error_message().c_str());
            std::abort();
          }
        },
        &append_calls, &append_secs);
  }
  const double health_rate = health_calls / health_secs;
  const double append_rate = append_calls / append_secs;
  std::printf("cluster control, %d threads: Health %.0f/s, AppendEntries with one empty entry %.0f/s\n", kThreads,
              health_rate, append_rate);
  PrintResult("grpc_append_vs_health", append_rate / health_rate, 0.8, Bar::kAtLeast);

  // The handler in process, over the node's own handles, against a memcpy
  // of the payload bytes into a buffer reused every time (as the freed
  // payloads are).
  brindlow::node::Node& node = serving.server->node();
  brindlow::api::GRPCClusterControlHandler handler(brindlow::api::GRPCClusterControlOptions{
      serving.server.get(), node.election(), node.consensus_log(), node.consensus_logs()});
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
  grpc::ServerContext ctx;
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

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / fmt::format("brindlow-bench-grpc-{}", getpid());
  fs::remove_all(dir);
  brindlow::api::ServerOptions o;
  o.snapshot_path = (dir / "snapshot.json").string();
  o.wal_path = (dir / "wal.log").string();
  o.vector_path = (dir / "vectors").string();
  o.snapshot_every = 1000000000;  // measure serving, not snapshots
  o.sync_every = 0;
  o.disable_rate_limit = true;
  o.max_body_bytes = 16 << 20;
  o.port = ":0";
  o.grpc_port = ":0";
  o = brindlow::api::ApplyDefaults(std::move(o));
  auto made = brindlow::node::NewNodeService(o);
  if (!made.ok()) {
    std::fprintf(stderr, "service: %s\n", made.error().message().c_str());
    return 2;
  }
  std::shared_ptr<brindlow::core::VectorService> svc = *made;

  std::mt19937_64 rng(7);
  {
    std::vector<brindlow::index::Vector> all;
    for (int i = 0; i < kVectors; i++) all.push_back({fmt::format("v{}", i), RandomVector(rng), {}});
    if (brindlow::Error err = svc->AddVectors(all); !err.ok()) {
      std::fprintf(stderr, "load: %s\n", err.message().c_str());
      return 2;
    }
  }
  std::vector<std::vector<std::vector<double>>> queries(kThreads);
  for (auto& per_thread : queries) {
    for (int i = 0; i < kQueriesPerThread; i++) per_thread.push_back(RandomVector(rng));
  }

  brindlow::api::ServerOptions go = o;
  go.protocol = "grpc";
  go.grpc_enabled = true;
  brindlow::api::ServerOptions ho = o;
  ho.protocol = "http";
  ho.grpc_enabled = false;
  Serving grpc_server(go, svc);
  Serving http_server(ho, svc);
  const int grpc_port = grpc_server.server->GRPCBoundPort();
  const int http_port = http_server.server->BoundPort();

  // ---- Search ----
  auto stubs = Stubs(grpc_port);
  std::vector<std::vector<brindlow::SearchRequest>> requests(kThreads);
  std::vector<std::vector<std::string>> posts(kThreads);
  for (int t = 0; t < kThreads; t++) {
    for (const auto& q : queries[t]) {
      brindlow::SearchRequest req;
      req.mutable_values()->Add(q.begin(), q.end());
      req.set_top_k(kK);
      requests[t].push_back(std::move(req));
      std::string body = "{\"values\":[";
      for (size_t j = 0; j < q.size(); j++) body += fmt::format("{}{}", j ? "," : "", q[j]);
      body += fmt::format("],\"k\":{}}}", kK);
      posts[t].push_back(fmt::format(
          "POST /v1/vectors/search HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
          body.size(), body));
    }
  }
  std::vector<std::unique_ptr<HTTPConn>> conns;
  for (int t = 0; t < kThreads; t++) conns.push_back(std::make_unique<HTTPConn>(http_port));

  double local_calls = 0, local_secs = 0, grpc_calls = 0, grpc_secs_search = 0, http_calls = 0, http_secs = 0;
  for (int round = 0; round < kSearchRounds; round++) {
    Rate(
        [&](int t, int64_t i) {
          auto r = svc->Search(queries[t][i % kQueriesPerThread], kK);
          if (!r.ok() || r->size() != kK) std::abort();
        },
        &local_calls, &local_secs);
    Rate(
        [&](int t, int64_t i) {
          grpc::ClientContext ctx;
          brindlow::SearchResponse resp;
          grpc::Status st = stubs[t]->Search(&ctx, requests[t][i % kQueriesPerThread], &resp);
          if (!st.ok() || resp.results_size() != kK) {
            std::fprintf(stderr, "grpc search: %s\n", st.error_message().c_str());
            std::abort();
          }
        },
        &grpc_calls, &grpc_secs_search);
    Rate(
        [&](int t, int64_t i) {
          if (conns[t]->Do(posts[t][i % kQueriesPerThread]) != 200) std::abort();
        },
        &http_calls, &http_secs);
  }
  const double inprocess = local_calls / local_secs;
  const double over_grpc = grpc_calls / grpc_secs_search;
  const double over_http = http_calls / http_secs;

  std::printf("search k=%d over %d x %d, %d threads: in process %.0f/s, gRPC %.0f/s, HTTP %.0f/s\n", kK, kVectors,
              kDim, kThreads, inprocess, over_grpc, over_http);
  PrintResult("grpc_search_vs_inprocess", over_grpc / inprocess, 0.8, Bar::kAtLeast);
  PrintResult("grpc_search_vs_http", over_grpc / over_http, 0.9, Bar::kAtLeast);

  // ---- Float32 batch ingest ----
  auto batch32 = [&](const std::string& prefix) {
    std::vector<brindlow::core::VectorBatch32> b;
    b.reserve(kBatch);
    std::uniform_real_distribution<float> uni(-1, 1);
    for (int i = 0; i < kBatch; i++) {
      std::vector<float> v(kDim);
      for (float& x : v) x = uni(rng);
      b.push_back({fmt::format("{}-{}", prefix, i), std::move(v)});
    }
    return b;
  };
  double inprocess_secs = 0, grpc_secs = 0;
  for (int round = 0; round < kBatchRounds; round++) {
    // Built before the clock runs, with IDs unique per side, round, thread
    // and batch.
    std::vector<std::vector<std::vector<brindlow::core::VectorBatch32>>> local(kThreads);
    std::vector<std::vector<brindlow::AddVectorsBatchRequest>> remote(kThreads);
    for (int t = 0; t < kThreads; t++) {
      for (int b = 0; b < kBatchesPerThreadPerRound; b++) {
        local[t].push_back(batch32(fmt::format("l{}.{}.{}", round, t, b)));
        brindlow::AddVectorsBatchRequest req;
        req.mutable_vectors()->Reserve(kBatch);
        for (const auto& v : batch32(fmt::format("g{}.{}.{}", round, t, b))) {
          brindlow::Vector* w = req.add_vectors();
          w->set_id(v.id);
          w->mutable_values_f32()->Add(v.values.begin(), v.values.end());
        }
        remote[t].push_back(std::move(req));
      }
    }
    inprocess_secs += Timed([&](int t) {
      for (const auto& b : local[t]) {
        if (!svc->AddVectors32(b).ok()) std::abort();
      }
    });
    grpc_secs += Timed([&](int t) {
      for (const auto& req : remote[t]) {
        grpc::ClientContext ctx;
        brindlow::AddVectorsBatchResponse resp;
        grpc::Status st = stubs[t]->AddVectorsBatch(&ctx, req, &resp);
        if (!st.ok()) {
          std::fprintf(stderr, "grpc batch: %s\n", st.error_message().c_str());
          std::abort();
        }
      }
    });
  }
  const double total = static_cast<double>(kBatchRounds) * kThreads * kBatchesPerThreadPerRound * kBatch;
  std::printf("float32 batch ingest of %d x %d, %d threads: in process %.0f vectors/s, gRPC %.0f vectors/s\n", kBatch,
              kDim, kThreads, total / inprocess_secs, total / grpc_secs);
  PrintResult("grpc_batch_ingest_vs_inprocess", inprocess_secs / grpc_secs, 0.9, Bar::kAtLeast);

  RunClusterControl(dir / "cluster");

  stubs.clear();
  conns.clear();
  fs::remove_all(dir);
  return 0;
}
