/*
 * Admits requests by counting them under one mutex and closes the wrapped service once: Close
 * closes it when nothing runs, otherwise the Leave that drops the count to zero after Close does.
 * Each Enter that returns true needs exactly one Leave.
 */
#include "node/service_gate.h"

#include <fmt/format.h>

namespace brindlow::node {

ServiceGate::ServiceGate(std::shared_ptr<core::VectorService> service, std::function<void(std::string_view)> log)
    : service_(std::move(service)), log_(std::move(log)) {}

bool ServiceGate::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return false;
  running_++;
  return true;
}

void ServiceGate::Leave() {
  bool close_now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_--;
    close_now = closing_ && running_ == 0 && !closed_;
    if (close_now) closed_ = true;
  }
  // The service is closed after the lock is released, so Enter and Leave callers never wait on the
  // service's Close.
  if (close_now) {
    if (Error err = CloseService(); !err.ok()) {
      if (log_) log_(fmt::format("close vector service: {}", err.message()));
    }
  }
}

Error ServiceGate::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    if (running_ > 0 || closed_) return Error();
    closed_ = true;
  }
  return CloseService();
}

Error ServiceGate::CloseService() { return service_ ? service_->Close() : Error(); }

}  // namespace brindlow::node
