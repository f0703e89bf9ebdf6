// The gRPC front end serving on a free loopback port for one test, and the
// client side: a channel for the generated stubs and calls by method path
// with raw request bytes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "api/grpc/front_end.h"
#include "api/open_server.h"

namespace brindlow::api::testing {

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct GenericAnswer {
  grpc::Status status;
  std::string body;  // the answer's bytes when the call succeeded
};

// One unary exchange on path: the request bytes, metadata entries, and the
// status and answer that come back.
inline GenericAnswer CallPath(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                              const std::string& request, const Metadata& metadata = {}) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  grpc::CompletionQueue cq;
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1);
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call = stub.PrepareUnaryCall(&ctx, path, req, &cq);
  call->StartCall();
  grpc::ByteBuffer resp;
  GenericAnswer out;
  call->Finish(&resp, &out.status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  EXPECT_TRUE(cq.Next(&tag, &ok));
  std::vector<grpc::Slice> slices;
  if (out.status.ok() && resp.Dump(&slices).ok()) {
    for (const grpc::Slice& s : slices) out.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return out;
}

// Options for a node whose files live in dir, serving gRPC on a free port.
inline front::ServerOptions GRPCOptions(const std::string& dir) {
  front::ServerOptions o;
  o.protocol = "grpc";
  o.grpc_port = ":0";
  o.shard.snapshot_path = dir + "/data/snapshot.json";
  o.shard.wal_path = dir + "/data/wal.log";
  o.shard.vector_path = dir + "/vectors";
  return o;
}

// The gRPC front end over a node whose service is svc.
inline std::unique_ptr<GRPCFrontEnd> GRPCOver(std::shared_ptr<core::VectorService> svc, front::ServerOptions o) {
  return MustOpen(NewGRPCFrontEndWithOptions(std::move(o), [svc](const front::ServerOptions&) {
    return Result<std::shared_ptr<core::VectorService>>(svc);
  }));
}

// Runs the front end until Stop or the end of the test.
class GRPCTestServer {
 public:
  explicit GRPCTestServer(std::unique_ptr<GRPCFrontEnd> server) : server_(std::move(server)) {
    if (!server_) return;
    run_ = std::async(std::launch::async, [this] { return server_->Run(stop_.get_token()); });
    for (int i = 0; i < 2000 && server_->BoundPort() == 0; i++) {
      if (run_.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    }
  }
  ~GRPCTestServer() { (void)Stop(); }

  GRPCFrontEnd& server() { return *server_; }
  int port() const { return server_ ? server_->BoundPort() : 0; }
  bool serving() const { return port() != 0; }

  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port()), grpc::InsecureChannelCredentials());
  }

  // Ends the run and returns its result (later calls: success).
  Error Stop() {
    if (!run_.valid()) return Error();
    stop_.request_stop();
    return run_.get();
  }

 private:
  std::unique_ptr<GRPCFrontEnd> server_;
  std::stop_source stop_;
  std::future<Error> run_;
};

}  // namespace brindlow::api::testing
