// brindlow-server: loads the configuration, builds the node and serves it
// until SIGINT or SIGTERM.
//
// Exit statuses: 0 after an orderly stop ("Server stopped"); 1 when the
// configuration cannot be loaded (a setting it cannot read included), the
// profiling address or a file the TLS settings name cannot serve (all
// checked before anything starts) or serving fails; 2 when the node cannot
// be built (its data directories and their layout, its shards, its
// indexes). Every refusal to start is one log line, "failed to initialize
// server: " and the reason.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/grpc/front_end.h"
#include "api/server.h"
#include "bootstrap/server_options.h"
#include "bootstrap/tls_files.h"
#include "cmd/server/internal/cli.h"
#include "cmd/server/internal/profiling.h"
#include "config/config.h"
#include "front/front_end.h"
#include "front/server_options.h"
#include "node/node.h"

namespace brindlow::cmd {
namespace {

void LogInfof(std::string_view line) { front::LogToStderr(line); }

[[noreturn]] void LogFatalf(std::string_view line) {
  front::LogToStderr(line);
  std::fflush(stderr);
  // Other threads may still be running handlers: leave without unwinding.
  std::_Exit(1);
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A node that cannot be built ends the program with this status, distinct
// from the 1 of a refusal before anything is built: a supervisor can tell
// a node that could not open what the settings name (its data directories
// and their layout, its shards, its indexes) from settings it could not
// read.
constexpr int kCannotBuildNode = 2;

// The same line as every other refusal to start.
int CannotBuildNode(const Error& err) {
  LogInfof(fmt::format("failed to initialize server: {}", err.message()));
  std::fflush(stderr);
  return kCannotBuildNode;
}

// The write end of the pipe the signal handler writes to; -1 when no
// handler is installed.
volatile sig_atomic_t g_signal_fd = -1;

extern "C" void OnStopSignal(int) {
  int saved = errno;
  int fd = g_signal_fd;
  if (fd >= 0) {
    char b = 1;
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

// Catches SIGINT and SIGTERM while it lives: the first one requests stop,
// later ones change nothing.
class StopSignals {
 public:
  StopSignals() {
    if (pipe2(fds_, O_CLOEXEC) != 0) LogFatalf("signal pipe: " + std::string(std::strerror(errno)));
    g_signal_fd = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    watcher_ = std::thread([this] {
      char b;
      bool stopped = false;
      for (;;) {
        ssize_t n = read(fds_[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;  // b == 0: the destructor's wake-up
        if (!stopped) source_.request_stop();
        stopped = true;
      }
    });
  }

  ~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_fd = -1;
    char b = 0;
    (void)!write(fds_[1], &b, 1);
    watcher_.join();
    close(fds_[0]);
    close(fds_[1]);
  }

  std::stop_token token() const { return source_.get_token(); }

 private:
  int fds_[2] = {-1, -1};
  std::stop_source source_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread watcher_;
};

void RunServer(front::FrontEnd& server) {
  StopSignals signals;
  std::function<void()> stop_profiling =
      StartOptionalProfilingServer(signals.token(), EnvOrEmpty("VECTOR_DB_PPROF_ADDR"), LogInfof);
  if (Error err = server.Run(signals.token()); !err.ok()) {
    LogFatalf(fmt::format("server stopped with error: {}", err.message()));
  }
  stop_profiling();
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string diagnostics;
  std::string path = ResolveConfigPath(argv[0], args, EnvOrEmpty("VECTOR_DB_CONFIG"), &diagnostics);
  if (!diagnostics.empty()) std::fwrite(diagnostics.data(), 1, diagnostics.size(), stderr);

  Result<config::Config> cfg = config::Load(path);
  if (!cfg.ok()) {
    LogFatalf(fmt::format("failed to initialize server: {}", Wrap(cfg.error(), "load config").message()));
  }
  if (Error err = CheckProfilingAddr(EnvOrEmpty("VECTOR_DB_PPROF_ADDR")); !err.ok()) {
    LogFatalf(fmt::format("failed to initialize server: {}", err.message()));
  }
  node::NodeOptions node_options;
  node_options.server = bootstrap::ServerOptions(*cfg);
  if (Error err = bootstrap::CheckTLSFiles(node_options.server); !err.ok()) {
    LogFatalf(fmt::format("failed to initialize server: {}", err.message()));
  }
  Result<std::unique_ptr<node::Node>> node = node::Node::Open(std::move(node_options));
  if (!node.ok()) return CannotBuildNode(node.error());
  // One protocol a process: the front end the options name.
  std::shared_ptr<node::Node> built = std::move(*node);
  std::unique_ptr<front::FrontEnd> server;
  if (built->options().grpc_enabled) {
    server = api::NewGRPCFrontEnd(std::move(built));
  } else {
    server = api::NewServer(std::move(built));
  }
  RunServer(*server);
  // The server and its node are destroyed here: the listener waits for any
  // request still running before the service memory goes away.
  server.reset();
  LogInfof("Server stopped");
  return 0;
}

}  // namespace
}  // namespace brindlow::cmd

int main(int argc, char** argv) { return brindlow::cmd::Main(argc, argv); }
