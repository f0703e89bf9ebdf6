#include "api/server.h"

namespace brindlow::api {

Result<std::shared_ptr<core::VectorService>> newNodeService(const ServerOptions& opts) {
  return Error::New("the vector service is not available in this build");
}

}  // namespace brindlow::api
