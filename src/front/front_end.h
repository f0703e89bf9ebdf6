// FrontEnd: one protocol served over an open node::Node. The HTTP front end
// (api/server.h) and the gRPC one (api/grpc/front_end.h) are peers: each is
// built on the node, reads its settings from the node's options and shares
// nothing with the other. The process serves one of them.
#pragma once

#include <stop_token>

#include "base/error.h"

namespace brindlow::front {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Serves until stop is requested, then stops within the grace period;
  // always closes the node before it returns. The errors are the front
  // end's own (binding, TLS settings, serving).
  virtual Error Run(std::stop_token stop) = 0;
  // The listener's port once Run has bound it (0 before).
  virtual int BoundPort() const = 0;
};

}  // namespace brindlow::front
