// Server::Run over a real listener: serving, the graceful stop and the
// service's lifetime when a request overruns the grace period.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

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

// A server whose service holds 100 vectors of 1024 values: a listing page
// of all of them is about 1.4 MB of JSON, and 1 MiB of answers may wait
// for their clients.
struct PagedServer {
  PagedServer() {
    for (int i = 0; i < 100; i++) {
      std::vector<double> values(1024);
      for (int k = 0; k < 1024; k++) values[k] = 0.123456789 * (i + 1) + k * 1e-3;
      EXPECT_TRUE(svc->AddVectors({index::Vector{fmt::format("v{:03}", i), values, {}}}).ok());
    }
    front::ServerOptions o;
    o.port = ":0";
    o.shard.snapshot_path = "/tmp/unused/snapshot.json";
    o.shard.max_vector_dim = 1024;
    o.max_answer_bytes = 1 << 20;
    o.write_timeout = std::chrono::milliseconds(1500);
    o.disable_rate_limit = true;
    s = testing::ServerOver(svc, o);
    run = std::async(std::launch::async, [this] { return s->Run(stop.get_token()); });
    port = WaitPort(*s);
  }
  ~PagedServer() {
    stop.request_stop();
    EXPECT_TRUE(run.get().ok());
  }
  std::shared_ptr<FakeService> svc =
      std::make_shared<FakeService>(core::ServiceCapabilities{core::ServiceCapability::kCheckedPage});
  std::unique_ptr<Server> s;
  std::stop_source stop;
  std::future<Error> run;
  int port = 0;
};

constexpr char kPageRequest[] = "GET /v1/vectors?limit=100 HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST(ServerRunTest, ReadersOfLargePagesAreNeverRefused) {
  PagedServer p;
  // A client that reads slowly but steadily, for longer than the write
  // timeout, while others read at full speed.
  auto slow = std::async(std::launch::async, [&] {
    TestClient c("127.0.0.1", p.port, nullptr, std::chrono::seconds(5), 8192);
    EXPECT_TRUE(c.Send(std::string(kPageRequest, sizeof(kPageRequest) - 3) + "Connection: close\r\n\r\n"));
    return testing::ParseAnswer(c.ReadToEnd(8 << 10, std::chrono::milliseconds(10)));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::future<std::vector<Answer>>> fast;
  for (int i = 0; i < 6; i++) {
    fast.push_back(std::async(std::launch::async, [&] {
      TestClient c("127.0.0.1", p.port);
      std::vector<Answer> got;
      for (int k = 0; k < 2; k++) {
        EXPECT_TRUE(c.Send(kPageRequest));
        got.push_back(c.Read());
      }
      return got;
    }));
  }
  const Answer first = slow.get();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.status, 200);
  EXPECT_GT(first.body.size(), size_t{1} << 20);
  EXPECT_TRUE(first.body.starts_with("{\"vectors\":[{\"id\":\"v000\",\"values\":[")) << first.body.substr(0, 100);
  EXPECT_TRUE(first.body.ends_with("]}]}\n"));
  for (auto& f : fast) {
    for (const Answer& a : f.get()) {
      EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
      EXPECT_TRUE(a.body == first.body) << a.body.size() << " vs " << first.body.size();
    }
  }
}

TEST(ServerRunTest, APageWhoseReadFailsAfterItsHeadWentOutEndsShort) {
  PagedServer p;
  p.svc->list_error = Error::New(ErrorCode::kIOError, "shard 2 unreadable");
  {
    // Found before anything went out: the error is the answer.
    TestClient c("127.0.0.1", p.port);
    ASSERT_TRUE(c.Send(kPageRequest));
    Answer a = c.Read();
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "{\"error\":{\"code\":\"internal\",\"message\":\"shard 2 unreadable\"}}\n");
  }
  {
    // Found later: the page ends without its last chunk and the connection
    // closes, so no client takes it for a whole page.
    p.svc->list_reads = 0;
    p.svc->list_error_from = 3;
    TestClient c("127.0.0.1", p.port);
    ASSERT_TRUE(c.Send(kPageRequest));
    const std::string raw = c.ReadToEnd(1 << 20, std::chrono::milliseconds(0));
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, 100);
    EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_FALSE(testing::ParseAnswer(raw).ok);
    EXPECT_FALSE(raw.ends_with("0\r\n\r\n"));
  }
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
