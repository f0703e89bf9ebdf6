// A node for the console's browser tests: the real server and service with
// fake controllers plugged into the option hooks, so the scaling and
// settings flows can be driven end to end.
//
//   adminui_test_server DATA_DIR KEY [--controllers]
//
// Prints "PORT <n>" once it listens on a free loopback port, and stops when
// its standard input closes (the test ends or dies).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/json_any.h"
#include "front/server_options.h"

namespace {

using brindlow::Context;
using brindlow::JsonAny;
using brindlow::Result;
using brindlow::front::AdminClusterController;
using brindlow::front::AdminClusterStatus;
using brindlow::front::AdminConfigController;
using brindlow::front::AdminConfigField;

// A cluster that accepts every scaling request at once and is ready at
// once, named after the test.
class ScalableCluster : public AdminClusterController {
 public:
  Result<AdminClusterStatus> Status(Context) override {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  Result<AdminClusterStatus> Scale(Context, int32_t delta) override {
    std::lock_guard<std::mutex> lock(mu_);
    status_.desired_nodes = std::max(1, status_.desired_nodes + delta);
    status_.ready_nodes = status_.desired_nodes;
    return status_;
  }

 private:
  std::mutex mu_;
  AdminClusterStatus status_{"kubernetes", "atrium", "db", 1, 1, "Running", true, ""};
};

// Settings of three value types; changes replace the values as sent, so
// the test reads back which JSON type the console chose.
class RecordingConfig : public AdminConfigController {
 public:
  Result<std::vector<AdminConfigField>> Snapshot(Context) override {
    std::lock_guard<std::mutex> lock(mu_);
    return fields_;
  }
  Result<std::vector<AdminConfigField>> Update(Context, const std::vector<JsonAny::Member>& changes) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const JsonAny::Member& change : changes) {
      bool known = false;
      for (AdminConfigField& f : fields_) {
        if (f.path == change.name) {
          f.value = change.value;
          known = true;
        }
      }
      if (!known) return brindlow::Error::New(brindlow::ErrorCode::kInvalidArgument, "unknown setting " + change.name);
    }
    return fields_;
  }

 private:
  std::mutex mu_;
  std::vector<AdminConfigField> fields_{
      {"search.ann_ef_search", "search", JsonAny::Number(64), false},
      {"search.mode", "search", JsonAny::String("exact"), true},
      {"cache.enabled", "cache", JsonAny::Bool(false), false},
  };
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR KEY [--controllers]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  brindlow::front::ServerOptions opts;
  opts.port = ":0";  // a free port
  opts.shard.snapshot_path = dir + "/snapshot.json";
  opts.shard.wal_path = dir + "/wal.log";
  opts.shard.vector_path = dir + "/vectors";
  opts.disable_rate_limit = true;
  opts.admin_enabled = true;
  opts.auth_enabled = true;
  opts.auth_api_key = argv[2];
  if (argc > 3 && std::string(argv[3]) == "--controllers") {
    opts.admin_cluster = std::make_shared<ScalableCluster>();
    opts.admin_config = std::make_shared<RecordingConfig>();
  }
  brindlow::Result<std::unique_ptr<brindlow::api::Server>> opened = brindlow::api::NewServerWithOptions(opts);
  if (!opened.ok()) {
    std::fprintf(stderr, "test server: %s\n", opened.error().message().c_str());
    return 2;
  }
  std::unique_ptr<brindlow::api::Server> server = std::move(*opened);

  brindlow::Error run_error;
  std::atomic<bool> ended{false};
  std::jthread runner([&](std::stop_token stop) {
    run_error = server->Run(stop);
    ended = true;
  });
  while (server->BoundPort() == 0 && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ended) {
    runner.join();
    std::fprintf(stderr, "test server: %s\n", run_error.message().c_str());
    return 1;
  }
  std::printf("PORT %d\n", server->BoundPort());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  runner.request_stop();
  runner.join();
  return run_error.ok() ? 0 : 1;
}
