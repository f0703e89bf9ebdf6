// The gate between requests and the node's service. Enter admits a request
// until Close; the service is closed once, by Close when nothing runs, else
// by the last request to leave, so a request that overruns a front end's
// grace period never runs against a closed service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "core/service/vector_service.h"
#include "front/server_options.h"

namespace brindlow::node {

class ServiceGate {
 public:
  explicit ServiceGate(std::shared_ptr<core::VectorService> service,
                       std::function<void(std::string_view)> log = front::LogToStderr);
  bool Enter();
  void Leave();
  // Shuts the gate. The result of the service's Close when it ran now;
  // otherwise success, and the late close logs its own failure.
  Error Close();
  core::VectorService* service() const { return service_.get(); }

 private:
  Error CloseService();
  std::shared_ptr<core::VectorService> service_;
  std::function<void(std::string_view)> log_;
  std::mutex mu_;
  int64_t running_ = 0;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace brindlow::node
