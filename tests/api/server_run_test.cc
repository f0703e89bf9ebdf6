// Server::Run over a real listener: serving, the graceful stop and the
// service's lifetime when a request overruns the grace period.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "api/fake_service.h"
#include "api/slow_service.h"
#include "api/http_test_client.h"
#include "api/open_server.h"
#include "api/server.h"
#include "common/temp_dir.h"

namespace brindlow::api {
namespace {

using testing::Answer;
using testing::FakeService;
using testing::SlowService;
using testing::TestClient;

std::unique_ptr<Server> Build(std::shared_ptr<core::VectorService> svc) {
  front::ServerOptions o;
  o.port = ":0";
  o.shard.snapshot_path = "/tmp/unused/snapshot.json";
  return testing::ServerOver(svc, o);
}

std::string SearchRequest() {
  std::string body = R"({"values":[1,2],"k":1})";
  return "POST /v1/vectors/search HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

int WaitPort(const Server& s) {
  while (s.BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return s.BoundPort();
}

TEST(ServerRunTest, StopsGracefullyAndClosesTheService) {
  auto svc = std::make_shared<FakeService>();
  auto s = Build(svc);
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return s->Run(stop.get_token()); });
  int port = WaitPort(*s);
  TestClient c("127.0.0.1", port);
  ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  Answer a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok");
  stop.request_stop();
  EXPECT_TRUE(run.get().ok());
  EXPECT_EQ(svc->close_calls, 1);
}

TEST(ServerRunTest, RequestOverrunningTheGraceKeepsTheServiceOpen) {
  auto svc = std::make_shared<SlowService>();
  auto s = Build(svc);
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return s->Run(stop.get_token()); });
  int port = WaitPort(*s);
  TestClient c("127.0.0.1", port, nullptr, std::chrono::seconds(30));
  ASSERT_TRUE(c.Send(SearchRequest()));
  svc->WaitRunning();
  stop.request_stop();
  Error err = run.get();  // after the 10 s grace
  EXPECT_EQ(err.message(), "shutdown HTTP server: context deadline exceeded");
  EXPECT_EQ(svc->close_calls, 0);  // the search still runs against an open service
  svc->Release();
  (void)c.Read();  // its answer is past the write timeout by now
  s.reset();  // waits for the connection thread
  EXPECT_EQ(svc->close_calls, 1);
  EXPECT_FALSE(svc->closed_while_running);
}

TEST(ServerRunTest, TLSClientCAWithoutCertificatesFailsBeforeListening) {
  auto svc = std::make_shared<FakeService>();
  brindlow::testing::TempDir dir;
  std::ofstream(dir.File("ca.pem")) << "no pem here\n";
  front::ServerOptions o;
  o.port = ":0";
  o.tls_enabled = true;
  o.tls_cert_file = "/nonexistent/cert.pem";
  o.tls_key_file = "/nonexistent/key.pem";
  o.tls_client_ca_file = dir.File("ca.pem");
  auto s = testing::ServerOver(svc, o);
  Error err = s->Run(std::stop_token());
  EXPECT_EQ(err.message().rfind("load server TLS identity: ", 0), 0u) << err.message();
  EXPECT_EQ(svc->close_calls, 1);  // closed on every way out
  o.tls_client_ca_file.clear();
  auto plain = testing::ServerOver(svc, o);
  err = plain->Run(std::stop_token());
  EXPECT_EQ(err.message().rfind("serve HTTP: open /nonexistent/cert.pem", 0), 0u) << err.message();
}

}  // namespace
}  // namespace brindlow::api
