// A front end over a node that must open, for the tests of the front ends:
// a failed open is a test failure and gives null.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "api/server.h"

namespace brindlow::api::testing {

template <typename FrontEnd>
std::unique_ptr<FrontEnd> MustOpen(Result<std::unique_ptr<FrontEnd>> s) {
  if (!s.ok()) {
    ADD_FAILURE() << "the node did not open: " << s.error().message();
    return nullptr;
  }
  return std::move(*s);
}

// The server over a node whose service is svc.
inline std::unique_ptr<Server> ServerOver(std::shared_ptr<core::VectorService> svc, front::ServerOptions o) {
  return MustOpen(NewServerWithOptions(std::move(o), [svc](const front::ServerOptions&) {
    return Result<std::shared_ptr<core::VectorService>>(svc);
  }));
}

}  // namespace brindlow::api::testing
