// GRPCFrontEnd: the gRPC front end of a node, a front::FrontEnd beside the
// HTTP one (api/server.h). It shares ownership of an open node::Node and
// reads its settings from the node's options; one run builds a GRPCServer
// over the node's handles (grpc_server.h), serves until stop and then stops
// it within the grace period.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>

#include "api/grpc/grpc_server.h"
#include "base/error.h"
#include "base/result.h"
#include "front/front_end.h"
#include "front/server_options.h"
#include "node/node.h"

namespace brindlow::api {

class GRPCFrontEnd : public front::FrontEnd {
 public:
  // Waits for every call to leave (the GRPCServer's destructor).
  ~GRPCFrontEnd() override;
  GRPCFrontEnd(const GRPCFrontEnd&) = delete;
  GRPCFrontEnd& operator=(const GRPCFrontEnd&) = delete;

  // Serves gRPC until stop is requested; always closes the node before it
  // returns. Errors: "bind gRPC server: %w" and the TLS settings errors. A
  // run ends without error once stopped (calls still running after 10 s are
  // cancelled).
  Error Run(std::stop_token stop) override;
  int BoundPort() const override { return bound_port_.load(); }
  // Closes the node (node::Node::Close).
  Error Close();
  node::Node& node() const { return *node_; }

 private:
  friend std::unique_ptr<GRPCFrontEnd> NewGRPCFrontEnd(std::shared_ptr<node::Node> node);
  explicit GRPCFrontEnd(std::shared_ptr<node::Node> node) : node_(std::move(node)) {}
  Error Serve(std::stop_token stop);

  // First, so the node outlives the calls that read it.
  std::shared_ptr<node::Node> node_;
  // Lives as long as the front end: its destructor waits for every call
  // to leave, those that outlived the grace period included.
  std::unique_ptr<GRPCServer> grpc_;
  std::atomic<int> bound_port_{0};
};

// The gRPC front end of an open node; takes its settings from the node's
// completed options.
std::unique_ptr<GRPCFrontEnd> NewGRPCFrontEnd(std::shared_ptr<node::Node> node);
// Opens a node (node::Node::Open, with factory as its service factory when
// given) and wraps it; the node's errors.
Result<std::unique_ptr<GRPCFrontEnd>> NewGRPCFrontEndWithOptions(front::ServerOptions opts,
                                                                 const node::ServiceFactory& factory = {});

}  // namespace brindlow::api
