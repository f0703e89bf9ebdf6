#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/http_test_client.h"
#include "api/http/message.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "common/gate.h"
#include "common/wait_until.h"

namespace brindlow::api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::TestClient;

// The routes the tests talk to.
std::shared_ptr<Router> TestRoutes() {
  auto router = std::make_shared<Router>();
  router->Handle("/ok", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  router->Handle("/echo", [](ResponseWriter& w, Request& r) {
    if (r.Query().Has("limit")) r.SetBodyLimit(std::stoll(r.Query().Get("limit")));
    auto body = r.ReadAllBody();
    if (!body.ok()) {
      WriteTextError(w, body.error().Is(ErrBodyTooLarge) ? "invalid JSON payload" : body.error().message(), 400);
      return;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Write(r.Method() + " " + *body);
  });
  router->Handle("/count", [](ResponseWriter& w, Request& r) {
    // A streaming reader: small reads, one large limit, nothing kept.
    r.SetBodyLimit(int64_t{1} << 30);
    char buf[4096];
    size_t total = 0, reads = 0;
    for (;;) {
      auto n = r.ReadBody(buf, sizeof(buf));
      if (!n.ok()) return WriteTextError(w, n.error().message(), 400);
      if (*n == 0) break;
      total += *n;
      reads++;
    }
    w.Write(std::to_string(total) + " " + std::to_string(reads > 1));
  });
  router->Handle("/stream", [](ResponseWriter& w, Request& r) {
    // A long upload: only a stall longer than the read timeout ends it, and
    // the answer then says how much arrived.
    r.SetStreamingBody();
    char buf[4096];
    size_t total = 0;
    for (;;) {
      auto n = r.ReadBody(buf, sizeof(buf));
      if (!n.ok()) return WriteTextError(w, std::to_string(total) + " then " + n.error().message(), 400);
      if (*n == 0) break;
      total += *n;
    }
    w.Write(std::to_string(total));
  });
  router->Handle("/ignore", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
  router->Handle("/peer", [](ResponseWriter& w, Request& r) { w.Write(r.RemoteAddr()); });
  router->Handle("/header", [](ResponseWriter& w, Request& r) { w.Write(r.Header().Get("X-Test")); });
  router->Handle("/nocontent", [](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    w.Write("not sent");
  });
  router->Handle("/created", [](ResponseWriter& w, Request&) { w.WriteHeader(201); });
  router->Handle("/throw", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); });
  router->Handle("/slow", [](ResponseWriter& w, Request& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.Query().Get("ms"))));
    w.Write("done");
  });
  router->Handle("/extend", [](ResponseWriter& w, Request& r) {
    EXPECT_TRUE(w.SetWriteDeadline(Clock::now() + 5s).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.Query().Get("ms"))));
    w.Write("done");
  });
  return router;
}

// A server on a free loopback-reachable port, serving on its own thread.
class RunningServer {
 public:
  explicit RunningServer(HTTPServerOptions options) : server_(Prepare(std::move(options))) {
    EXPECT_TRUE(server_.Listen().ok());
    thread_ = std::thread([this] { EXPECT_TRUE(server_.Serve().ok()); });
  }
  ~RunningServer() {
    (void)server_.Shutdown(5s);  // a request still running only delays the join
    thread_.join();
  }
  HTTPServer& server() { return server_; }
  int port() { return server_.Port(); }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(logs_->mu);
    return logs_->lines;
  }

 private:
  struct LogSink {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  HTTPServerOptions Prepare(HTTPServerOptions options) {
    if (!options.handler) options.handler = TestRoutes();
    auto sink = logs_;
    options.error_log = [sink](std::string_view line) {
      std::lock_guard<std::mutex> lock(sink->mu);
      sink->lines.emplace_back(line);
    };
    return options;
  }

  std::shared_ptr<LogSink> logs_ = std::make_shared<LogSink>();
  HTTPServer server_;
  std::thread thread_;
};

HTTPServerOptions Defaults() {
  HTTPServerOptions options;
  options.addr = "127.0.0.1:0";
  return options;
}

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

std::string Post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

TEST(HTTPServerTest, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  RunningServer s(Defaults());
  TestClient c("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send(Get("/ok") + Post("/echo", "hello") + Get("/header", "x-test:  first \r\nX-Test: second\r\n")));
  Answer a = c.Read(), b = c.Read(), h = c.Read();
  ASSERT_TRUE(a.ok && b.ok && h.ok);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.reason, "OK");
  EXPECT_EQ(a.body, "ok");
  EXPECT_EQ(a.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Get("content-length"), "2");
  EXPECT_TRUE(a.Get("date").ends_with(" GMT")) << a.Get("date");
  EXPECT_EQ(b.body, "POST hello");
  EXPECT_EQ(h.body, "first");
  // The connection is still open for more.
  ASSERT_TRUE(c.Send(Get("/ok")));
  EXPECT_EQ(c.Read().body, "ok");
  // A chunked body is decoded.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "POST abcde");
}

TEST(HTTPServerTest, ConnectionPersistenceFollowsVersionAndHeaders) {
  RunningServer s(Defaults());
  {
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.0\r\n\r\n"));
    Answer a = c.Read();
    EXPECT_EQ(a.body, "ok");
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Answer a = c.Read();
    EXPECT_EQ(a.Get("connection"), "keep-alive");
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(c.Read().body, "ok");
  }
  {
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send(Get("/ok", "Connection: close\r\n") + Get("/ok")));
    Answer a = c.Read();
    EXPECT_EQ(a.Get("connection"), "close");
    EXPECT_TRUE(c.ServerClosed());  // the pipelined second request is not served
  }
}

TEST(HTTPServerTest, TheNextRequestIsReadWholeWhateverRoomTheLastOneLeft) {
  // Between requests a connection reads into the room its last request
  // left: a longer next request, one in pieces or one followed by the end
  // of the stream must come through whole all the same.
  const std::string big(20000, 'b');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // the second request, sent with pauses
    std::vector<std::string> want;  // the answers' bodies, in order
    bool then_end;                  // the client half-closes after it
  };
  const Case cases[] = {
      {"longer than the room", {Get("/header", "X-Test: " + big + "\r\n")}, {big}, false},
      {"in pieces", {"GET /header HTTP/1.1\r\nHo", "st: t\r\nX-Test: pie", "ces\r\n\r\n"}, {"pieces"}, false},
      {"pipelined and longer", {Get("/header", "X-Test: " + big + "\r\n") + Get("/ok")}, {big, "ok"}, false},
      {"then the end of the stream", {Get("/header", "X-Test: last\r\n")}, {"last"}, true},
  };
  RunningServer s(Defaults());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client("127.0.0.1", s.port());
    ASSERT_TRUE(client.Send(Get("/ok")));
    ASSERT_EQ(client.Read().body, "ok");
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(client.Send(piece));
      std::this_thread::sleep_for(20ms);
    }
    if (c.then_end) {
      ASSERT_TRUE(client.CloseWrite());
    }
    for (const std::string& want : c.want) {
      Answer a = client.Read();
      ASSERT_TRUE(a.ok);
      EXPECT_EQ(a.body, want);
    }
    if (c.then_end) {
      EXPECT_TRUE(client.ServerClosed());
    }
  }
}

TEST(HTTPServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  RunningServer s(Defaults());
  TestClient c("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  Answer interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.Send("hello"));
  Answer a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "POST hello");

  // A handler that never reads: no "100 Continue", and the connection closes
  // instead of waiting for a body that was never asked for.
  ASSERT_TRUE(c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  Answer b = c.Read();
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "ignored");
  EXPECT_TRUE(c.ServerClosed());

  // HTTP/1.0 clients send the body anyway and get no interim answer.
  TestClient old("127.0.0.1", s.port());
  ASSERT_TRUE(old.Send("POST /echo HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nhi"));
  Answer direct = old.Read();
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(direct.body, "POST hi");

  TestClient d("127.0.0.1", s.port());
  ASSERT_TRUE(d.Send(Get("/ok", "Expect: something-else\r\n")));
  EXPECT_EQ(d.Read().status, 417);
}

TEST(HTTPServerTest, BodyOverTheHandlersLimitAnswers400AndCloses) {
  RunningServer s(Defaults());
  struct Case {
    std::string name, request;
  } cases[] = {
      {"declared length", Post("/echo?limit=4", "0123456789")},
      {"chunked", "POST /echo?limit=4 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send(tc.request));
    Answer a = c.Read();
    EXPECT_EQ(a.status, 400) << tc.name;
    EXPECT_EQ(a.body, "invalid JSON payload\n") << tc.name;
    EXPECT_EQ(a.Get("connection"), "close") << tc.name;
    EXPECT_TRUE(c.ServerClosed()) << tc.name;
  }
  // At the limit is fine, and a small body the handler ignores is skipped
  // so the connection stays usable.
  TestClient c("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send(Post("/echo?limit=4", "0123") + Post("/ignore", std::string(1000, 'x')) + Get("/ok")));
  EXPECT_EQ(c.Read().body, "POST 0123");
  EXPECT_EQ(c.Read().body, "ignored");
  EXPECT_EQ(c.Read().body, "ok");
  // A large ignored body is not read: the connection closes after the answer.
  ASSERT_TRUE(c.Send(Post("/ignore", std::string(600 << 10, 'x'))));
  EXPECT_EQ(c.Read().body, "ignored");
  EXPECT_TRUE(c.ServerClosed());
}

// n header lines of 32 KiB each.
std::string ManyHeaders(int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += "X-Filler-" + std::to_string(i) + ": " + std::string(32 << 10, 'f') + "\r\n";
  return out;
}

TEST(HTTPServerTest, LargeBodiesAreReadInPieces) {
  RunningServer s(Defaults());
  TestClient c("127.0.0.1", s.port());
  std::string chunked = "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunk(100000, 'c');
  for (int i = 0; i < 20; i++) chunked += "186a0\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(c.Send(Post("/count", std::string(8 << 20, 'x')) + chunked));
  EXPECT_EQ(c.Read().body, std::to_string(8 << 20) + " 1");
  EXPECT_EQ(c.Read().body, "2000000 1");
}

TEST(HTTPServerTest, HeaderLimitIsAboutOneMebibyte) {
  RunningServer s(Defaults());
  {
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send(Get("/header", ManyHeaders(24) + "X-Test: " + std::string(60 << 10, 'k') + "\r\n")));
    Answer a = c.Read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), size_t{60 << 10});
  }
  // Over the limit in total, or one field too long to hold: 431, closed;
  // the same for a chunked body's trailer.
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  for (const std::string& request : {Get("/header", ManyHeaders(34)),
                                     Get("/header", "X-Test: " + std::string(100 << 10, 'k') + "\r\n"),
                                     chunked + ManyHeaders(34) + "\r\n",
                                     chunked + "X-Test: " + std::string(100 << 10, 'k') + "\r\n\r\n"}) {
    TestClient c("127.0.0.1", s.port());
    c.Send(request);
    Answer a = c.Read();
    EXPECT_EQ(a.status, 431) << request.substr(0, 80);
    EXPECT_EQ(a.body, "431 Request Header Fields Too Large") << request.substr(0, 80);
    EXPECT_TRUE(c.ServerClosed()) << request.substr(0, 80);
  }
  {
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send("GARBAGE\r\n\r\n"));
    Answer a = c.Read();
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(c.ServerClosed());
  }
}

TEST(HTTPServerTest, ContentLengthsPastTheSignedRangeAnswer400AtOnce) {
  RunningServer s(Defaults());
  for (const char* length : {"9223372036854775808", "18446744073709551615", "18446744073709551616"}) {
    TestClient c("127.0.0.1", s.port(), nullptr, 2000ms);
    ASSERT_TRUE(c.Send(std::string("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: ") + length + "\r\n\r\nabc"));
    Answer a = c.Read();
    EXPECT_EQ(a.status, 400) << length;
    EXPECT_TRUE(c.ServerClosed()) << length;
  }
}

// How long a slow reader's client waits for a byte: a loaded machine may
// leave the server's threads waiting for seconds.
constexpr auto kReadBound = std::chrono::duration_cast<std::chrono::milliseconds>(brindlow::testing::kStateBound);

// An answer far larger than what the socket buffers of a client with a
// small receive buffer take.
constexpr size_t kBig = 8 << 20;

// A route answering kBig bytes whole, with a far write deadline, counting
// the handlers begun.
void AddBigRoute(Router& router, std::atomic<int>& started) {
  router.Handle("/big", [&started](ResponseWriter& w, Request&) {
    started++;
    EXPECT_TRUE(w.SetWriteDeadline(Clock::now() + 60s).ok());
    w.Write(std::string(kBig, 'b'));
  });
}

TEST(HTTPServerTest, SlowReadersHoldNoHandlerAndTheirPipelinedRequestsWait) {
  std::atomic<int> started{0};
  auto router = TestRoutes();
  AddBigRoute(*router, started);
  HTTPServerOptions options = Defaults();
  options.handler = router;
  options.max_handlers = 1;
  // The slow readers take nothing until every first request has begun,
  // however long a loaded machine takes to begin them: no cut meanwhile.
  options.write_timeout = 10min;
  RunningServer s(options);
  // More than the I/O threads that may run handlers themselves.
  const int slow_count = static_cast<int>(std::thread::hardware_concurrency()) + 4;
  std::vector<std::unique_ptr<TestClient>> slow;
  for (int i = 0; i < slow_count; i++) {
    slow.push_back(std::make_unique<TestClient>("127.0.0.1", s.port(), nullptr, kReadBound, 4096));
    ASSERT_TRUE(slow.back()->Send(Get("/big") + Get("/big") + Get("/ok")));
  }
  // Each connection answers its first request, each through the one
  // handler: a slow reader holds none while its answer waits.
  ASSERT_TRUE(brindlow::testing::WaitUntil([&] { return started.load() >= slow_count; })) << started.load();
  TestClient honest("127.0.0.1", s.port());
  ASSERT_TRUE(honest.Send(Get("/ok")));
  EXPECT_EQ(honest.Read().body, "ok");
  // The requests pipelined behind each first one wait for it to go out:
  // none began, though the handler has been free since.
  EXPECT_EQ(started.load(), slow_count);
  // A client that reads gets its answers in order, whole.
  for (const char* want : {"big", "big", "ok"}) {
    Answer a = slow[0]->Read();
    ASSERT_TRUE(a.ok) << want;
    EXPECT_EQ(a.body.size(), std::string(want) == "big" ? kBig : 2u) << want;
  }
}

TEST(HTTPServerTest, TheWriteTimeoutBoundsEachStallNotTheAnswer) {
  std::atomic<int> started{0};
  auto router = TestRoutes();
  AddBigRoute(*router, started);
  router->Handle("/blob", [](ResponseWriter& w, Request&) { w.Write(std::string(2 << 20, 'x')); });
  // Each stall, or the lack of one, is many times what a loaded machine
  // may take to run the reader again.
  HTTPServerOptions options = Defaults();
  options.handler = router;
  options.write_timeout = 500ms;
  {
    // A client that takes nothing loses its connection after the write
    // timeout, whatever deadline its handler set; the answer ends short.
    RunningServer s(options);
    TestClient c("127.0.0.1", s.port(), nullptr, kReadBound, 4096);
    ASSERT_TRUE(c.Send(Get("/big")));
    // The answer has begun; once the server has let go of the connection,
    // what was on its way is read.
    std::string got = c.ReadSome(1);
    ASSERT_TRUE(brindlow::testing::WaitUntil([&] { return testing::ServerEndOf(c.fd()) < 0; }));
    got += c.ReadToEnd(1 << 20, 0ms);
    EXPECT_LT(got.size(), kBig);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
  }
  options.write_timeout = 2s;
  {
    // One that reads slowly but steadily gets the whole answer, though it
    // takes longer than the write timeout.
    RunningServer s(options);
    TestClient c("127.0.0.1", s.port(), nullptr, kReadBound, 4096);
    ASSERT_TRUE(c.Send(Get("/blob", "Connection: close\r\n")));
    const auto start = Clock::now();
    const std::string got = c.ReadToEnd(64 << 10, 40ms);
    EXPECT_GT(Clock::now() - start, options.write_timeout);
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(got.size() - body - 4, size_t{2} << 20);
  }
}

// Pieces of kPiece bytes, the i-th all 'a' + i % 26, count of them; the
// one numbered fail cannot be made.
constexpr size_t kPiece = 256 << 10;
class CountedPieces : public AnswerPieces {
 public:
  CountedPieces(std::atomic<int>& made, int count, int fail) : made_(made), count_(count), fail_(fail) {}
  Result<bool> Next(std::string* piece) override {
    if (next_ == fail_) return Error::New(ErrorCode::kIOError, "store unreadable");
    piece->assign(kPiece, static_cast<char>('a' + next_ % 26));
    made_++;
    return ++next_ < count_;
  }

 private:
  std::atomic<int>& made_;
  const int count_, fail_;
  int next_ = 0;
};

std::string AllPieces(int count) {
  std::string out;
  for (int i = 0; i < count; i++) out += std::string(kPiece, static_cast<char>('a' + i % 26));
  return out;
}

TEST(HTTPServerTest, AnswersMadeInPiecesAreMadeAsTheClientTakesThem) {
  static constexpr int kCount = 40;  // 10 MiB
  std::atomic<int> made{0};
  auto router = TestRoutes();
  router->Handle("/pieces", [&made](ResponseWriter& w, Request& r) {
    const int fail = r.Query().Has("fail") ? std::stoi(r.Query().Get("fail")) : -1;
    w.Header().Set("Content-Type", "application/octet-stream");
    if (Error err = w.WriteStream(std::make_unique<CountedPieces>(made, kCount, fail)); !err.ok()) {
      WriteTextError(w, err.message(), 500);
    }
  });
  HTTPServerOptions options = Defaults();
  options.handler = router;
  RunningServer s(options);
  {
    // Not read: a few pieces wait in the socket buffers, no more are made.
    TestClient c("127.0.0.1", s.port(), nullptr, kReadBound, 4096);
    ASSERT_TRUE(c.Send(Get("/pieces")));
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(made.load(), kCount / 2);
    // Read: chunked, whole, and the connection goes on.
    Answer a = c.Read();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.Get("transfer-encoding"), "chunked");
    EXPECT_FALSE(a.Has("content-length"));
    EXPECT_EQ(a.Get("content-type"), "application/octet-stream");
    EXPECT_TRUE(a.body == AllPieces(kCount)) << a.body.size();
    EXPECT_EQ(made.load(), kCount);
    ASSERT_TRUE(c.Send(Get("/ok")));
    EXPECT_EQ(c.Read().body, "ok");
  }
  {
    // HTTP/1.0: no chunks, the connection's end ends the body.
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send("GET /pieces HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Answer a = c.Read();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.Get("connection"), "close");
    EXPECT_FALSE(a.Has("transfer-encoding"));
    EXPECT_TRUE(a.body == AllPieces(kCount)) << a.body.size();
  }
  {
    // A piece that cannot be made once the head went out: the answer ends
    // without its last chunk and the connection closes, so the client
    // cannot take it for whole.
    made = 0;
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send(Get("/pieces?fail=3")));
    c.SetTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(brindlow::testing::kStateBound));
    const std::string got = c.ReadToEnd(1 << 20, 0ms);
    EXPECT_LT(testing::ServerEndOf(c.fd()), 0) << "closed, not timed out";
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
    EXPECT_TRUE(got.ends_with(std::string(kPiece, 'c') + "\r\n")) << got.size();
    EXPECT_EQ(made.load(), 3);
    // The first piece failing leaves the handler to answer.
    TestClient d("127.0.0.1", s.port());
    ASSERT_TRUE(d.Send(Get("/pieces?fail=0")));
    Answer a = d.Read();
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "store unreadable\n");
    // HEAD: the head alone, and no piece past the first is made.
    made = 0;
    ASSERT_TRUE(d.Send("HEAD /pieces HTTP/1.1\r\nHost: t\r\n\r\n"));
    a = d.Read(/*head_request=*/true);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.Get("transfer-encoding"), "chunked");
    EXPECT_EQ(a.body, "");
    ASSERT_TRUE(d.Send(Get("/ok")));
    EXPECT_EQ(d.Read().body, "ok");
    EXPECT_EQ(made.load(), 1);
  }
  bool logged = false;
  for (const std::string& line : s.Logs()) logged |= line.find("cut short: store unreadable") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Whether a client keeps its connection is told by what it takes over each
// write timeout: a steady reader, however long its answer takes, is served
// to the end, while one that takes less than 1 KiB a second is cut. And a
// reader, slow or not at all, holds little of the server's kernel memory.
TEST(HTTPServerTest, AClientThatTakesTheLeastRateKeepsItsConnection) {
  // Past what the socket buffers take at once, so the answer waits on its
  // client for many write timeouts.
  static constexpr int kPieces = 20;
  static constexpr size_t kAnswer = kPieces * kPiece;  // 5 MiB
  std::atomic<int> made{0};
  auto router = TestRoutes();
  router->Handle("/whole", [](ResponseWriter& w, Request&) { w.Write(std::string(kAnswer, 'w')); });
  router->Handle("/pieces", [&made](ResponseWriter& w, Request&) {
    EXPECT_TRUE(w.WriteStream(std::make_unique<CountedPieces>(made, kPieces, -1)).ok());
  });
  HTTPServerOptions options = Defaults();
  options.handler = router;
  // Five seconds: room for a loaded machine to leave a steady reader's
  // thread waiting, which a steady reader must not pay for.
  options.write_timeout = 5s;
  RunningServer s(options);
  struct Case {
    const char* what;
    const char* path;
    size_t chunk;  // read at most each tick
    std::chrono::milliseconds tick;
    bool kept;
  };
  const Case cases[] = {
      // About 200 KB/s: 1 MB over each write timeout, less than the
      // third of a grown send buffer Linux wants free before it says the
      // socket has room.
      {"steady, a whole answer", "/whole", 16 << 10, 80ms, true},
      {"steady, an answer in pieces", "/pieces", 16 << 10, 80ms, true},
      // 320 bytes a second.
      {"a trickle", "/whole", 32, 100ms, false},
  };
  std::vector<std::thread> readers;
  for (const Case& k : cases) {
    readers.emplace_back([&s, k] {
      TestClient c("127.0.0.1", s.port(), nullptr, kReadBound);
      ASSERT_TRUE(c.Send(Get(k.path, "Connection: close\r\n")));
      std::string got = c.ReadSome(k.chunk);
      // A trickle may be cut before this looks, on a loaded machine.
      const int server_end = testing::ServerEndOf(c.fd());
      if (k.kept) {
        ASSERT_GE(server_end, 0) << k.what;
      }
      int most_queued = 0;
      // A steady reader takes the answer to its end; a trickle goes on
      // until the server lets go of the connection, then takes what is
      // left on its way at once.
      for (;;) {
        if (k.kept) {
          most_queued = std::max(most_queued, testing::ServerQueued(server_end).value_or(0));
        } else if (testing::ServerEndOf(c.fd()) < 0) {
          got += c.ReadToEnd(1 << 20, 0ms);
          break;
        }
        std::this_thread::sleep_for(k.tick);
        const std::string part = c.ReadSome(k.chunk);
        if (part.empty()) break;
        got += part;
      }
      const Answer a = testing::ParseAnswer(got);
      EXPECT_EQ(a.ok, k.kept) << k.what;
      const size_t head = got.find("\r\n\r\n");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << k.what;
      if (k.kept) {
        EXPECT_EQ(a.body.size(), kAnswer) << k.what;
        // A fraction of the megabytes a grown send buffer would hold.
        EXPECT_LE(most_queued, 512 << 10) << k.what;
      } else {
        EXPECT_LT(got.size() - head, kAnswer) << k.what;
      }
    });
  }
  for (auto& t : readers) t.join();
}

TEST(HTTPServerTest, AnswersWithoutBodies) {
  RunningServer s(Defaults());
  TestClient c("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send(Get("/nocontent") + Post("/created", "") + Get("/missing")));
  Answer none = c.Read();
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.reason, "No Content");
  EXPECT_EQ(none.body, "");
  EXPECT_FALSE(none.Has("content-length"));
  EXPECT_FALSE(none.Has("content-type"));
  EXPECT_TRUE(none.Has("date"));
  Answer created = c.Read();
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.Get("content-length"), "0");
  EXPECT_FALSE(created.Has("content-type"));
  Answer missing = c.Read();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Get("x-content-type-options"), "nosniff");
}

TEST(HTTPServerTest, HandlerExceptionAnswers500AndClosesOnlyThatConnection) {
  RunningServer s(Defaults());
  TestClient bystander("127.0.0.1", s.port());
  ASSERT_TRUE(bystander.Send(Get("/ok")));
  EXPECT_EQ(bystander.Read().status, 200);

  TestClient c("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send(Get("/throw")));
  Answer a = c.Read();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Get("connection"), "close");
  EXPECT_TRUE(c.ServerClosed());

  ASSERT_TRUE(bystander.Send(Get("/ok")));
  EXPECT_EQ(bystander.Read().body, "ok");
  auto logs = s.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("http: panic serving 127.0.0.1:")) << logs[0];
  EXPECT_TRUE(logs[0].ends_with(": boom")) << logs[0];
}

TEST(HTTPServerTest, PeerAddressesAreUnmapped) {
  HTTPServerOptions options = Defaults();
  options.addr = ":0";  // dual stack
  RunningServer s(options);
  TestClient v4("127.0.0.1", s.port());
  ASSERT_TRUE(v4.Connected());
  ASSERT_TRUE(v4.Send(Get("/peer")));
  EXPECT_TRUE(v4.Read().body.starts_with("127.0.0.1:"));
  TestClient v6("::1", s.port());
  if (!v6.Connected()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(v6.Send(Get("/peer")));
  EXPECT_TRUE(v6.Read().body.starts_with("[::1]:"));
}

TEST(HTTPServerTest, ShutdownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  // The running request is held until the test has seen the idle
  // connection closed: closed at once, not after the request.
  auto running = std::make_shared<brindlow::testing::Gate>();
  auto router = TestRoutes();
  router->Handle("/held", [running](ResponseWriter& w, Request&) {
    running->Enter();
    w.Write("done");
  });
  HTTPServerOptions options = Defaults();
  options.handler = router;
  RunningServer s(options);
  TestClient idle("127.0.0.1", s.port());
  ASSERT_TRUE(idle.Send(Get("/ok")));
  ASSERT_TRUE(idle.Read().ok);
  TestClient busy("127.0.0.1", s.port());
  ASSERT_TRUE(busy.Send(Get("/held")));
  ASSERT_TRUE(running->WaitEntered());

  auto shutdown = std::async(std::launch::async, [&] { return s.server().Shutdown(30s); });
  idle.SetTimeout(10s);
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout) << "shutdown waits for the running request";
  running->Open();

  Answer a = busy.Read();
  EXPECT_EQ(a.body, "done");
  EXPECT_EQ(a.Get("connection"), "close");
  EXPECT_TRUE(shutdown.get().ok());
  TestClient late("127.0.0.1", s.port());
  EXPECT_FALSE(late.Connected());
}

// What a handler saw of its request's context.
struct ContextProbe {
  std::mutex mu;
  std::condition_variable_any cv;
  bool entered = false;
  bool done = false;
  bool cancelled = false;
};

TEST(HTTPServerTest, AHandlerAskingForItsContextLearnsThatTheClientWentAway) {
  auto probe = std::make_shared<ContextProbe>();
  auto router = TestRoutes();
  router->Handle("/wait", [probe](ResponseWriter& w, Request& r) {
    std::stop_token ctx = r.Context();
    std::unique_lock<std::mutex> lock(probe->mu);
    probe->entered = true;
    probe->cv.notify_all();
    probe->cv.wait_for(lock, ctx, 10s, [] { return false; });
    probe->cancelled = ctx.stop_requested();
    probe->done = true;
    probe->cv.notify_all();
    w.Write("late");
  });
  // Asks for the context, gives the watcher time to look, and reports.
  router->Handle("/peek", [](ResponseWriter& w, Request& r) {
    std::stop_token ctx = r.Context();
    std::this_thread::sleep_for(50ms);
    w.Write(ctx.stop_requested() ? "cancelled" : "running");
  });
  HTTPServerOptions options = Defaults();
  options.handler = router;
  RunningServer s(options);

  {
    auto c = std::make_unique<TestClient>("127.0.0.1", s.port());
    ASSERT_TRUE(c->Send(Get("/wait")));
    std::unique_lock<std::mutex> lock(probe->mu);
    ASSERT_TRUE(probe->cv.wait_for(lock, 5s, [&] { return probe->entered; }));
    lock.unlock();
    c.reset();  // hangs up
    lock.lock();
    ASSERT_TRUE(probe->cv.wait_for(lock, 5s, [&] { return probe->done; }));
    EXPECT_TRUE(probe->cancelled);
  }

  // Requests pipelined behind one that watches stay unread for their turn,
  // and do not count as a hang-up.
  TestClient c("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send(Get("/peek") + Post("/echo", "after") + Get("/peek")));
  Answer a = c.Read(), b = c.Read(), d = c.Read();
  EXPECT_EQ(a.body, "running");
  EXPECT_EQ(b.body, "POST after");
  EXPECT_EQ(d.body, "running");
  ASSERT_TRUE(c.Send(Get("/ok")));
  EXPECT_EQ(c.Read().body, "ok");
}

TEST(HTTPServerTest, RunReportsARequestThatOutlivesTheGracePeriod) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto router = std::make_shared<Router>();
  router->Handle("/block", [&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    w.Write("late");
  });
  HTTPServerOptions options = Defaults();
  options.handler = router;
  HTTPServer server(options);
  std::stop_source stop;
  ASSERT_TRUE(server.Listen().ok());
  auto run = std::async(std::launch::async, [&] { return server.Run(stop.get_token(), 200ms); });

  TestClient c("127.0.0.1", server.Port());
  ASSERT_TRUE(c.Send(Get("/block")));
  entered.get_future().wait();
  stop.request_stop();
  Error err = run.get();
  EXPECT_EQ(err.message(), "shutdown HTTP server: context deadline exceeded");
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded));
  release.set_value();  // the handler finishes on its own; the destructor waits for it
}

TEST(HTTPServerTest, ReadAndWriteTimeouts) {
  HTTPServerOptions options = Defaults();
  options.read_timeout = 300ms;
  options.write_timeout = 300ms;
  RunningServer s(options);
  // The server closes the connection by itself: it would stay open for as
  // long as the client waits without the timeout. The client waits up to
  // the shared bound, a hundred read timeouts, for a loaded machine.
  auto closes = [](TestClient& c) {
    c.SetTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(brindlow::testing::kStateBound));
    return c.ServerClosed();
  };
  {
    // An idle keep-alive connection.
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send(Get("/ok")));
    ASSERT_TRUE(c.Read().ok);
    EXPECT_TRUE(closes(c));
  }
  {
    // A header that never ends: closed without an answer.
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n"));
    EXPECT_TRUE(closes(c));
  }
  {
    // A handler that runs past the write timeout loses its answer.
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send(Get("/slow?ms=500")));
    Answer a = c.Read();
    EXPECT_FALSE(a.ok) << a.status << " " << a.body << " " << a.Get("content-length") << a.Get("date") << a.reason;
  }
  {
    // One that moved its deadline delivers.
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send(Get("/extend?ms=500")));
    EXPECT_EQ(c.Read().body, "done");
  }
  {
    // A body that stops arriving fails the handler's read.
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01234"));
    EXPECT_TRUE(closes(c));
  }
}

// Threads of this process now.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// n connections that each made one request and now sit idle.
std::vector<std::unique_ptr<TestClient>> IdleClients(int port, int n) {
  std::vector<std::unique_ptr<TestClient>> out;
  for (int i = 0; i < n; i++) {
    auto c = std::make_unique<TestClient>("127.0.0.1", port);
    EXPECT_TRUE(c->Send(Get("/ok")));
    EXPECT_EQ(c->Read().body, "ok") << "client " << i;
    out.push_back(std::move(c));
  }
  return out;
}

TEST(HTTPServerTest, IdleConnectionsHoldNoThreadAndEveryThreadIsJoined) {
  // A sanitizer runtime starts a helper thread of its own with the first
  // thread the process makes: let that happen before counting.
  std::thread([] {}).join();
  const int before = ThreadCount();
  HTTPServerOptions options = Defaults();
  options.max_handlers = 2;
  {
    RunningServer s(options);
    auto idle = IdleClients(s.port(), 300);
    // The I/O threads (one per processor), two handler threads and the
    // serving thread, whatever the number of connections.
    const int bound = before + static_cast<int>(std::thread::hardware_concurrency()) + 2 + 1;
    EXPECT_LE(ThreadCount(), bound);
    for (auto& c : idle) {
      ASSERT_TRUE(c->Send(Get("/ok")));
      EXPECT_EQ(c->Read().body, "ok");
    }
    EXPECT_LE(ThreadCount(), bound);
    // Shutdown with them all still open.
  }
  // A joined thread may linger in /proc for a moment.
  EXPECT_TRUE(brindlow::testing::WaitUntil([&] { return ThreadCount() == before; })) << ThreadCount() << " " << before;
}

TEST(HTTPServerTest, AtTheConnectionCapNewConnectionsAreClosedAndTheServerGoesOn) {
  HTTPServerOptions options = Defaults();
  options.max_connections = 20;
  RunningServer s(options);
  auto idle = IdleClients(s.port(), 20);
  for (int i = 0; i < 5; i++) {
    TestClient over("127.0.0.1", s.port());
    ASSERT_TRUE(over.Connected());  // left to the backlog or accepted
    over.Send(Get("/ok"));
    EXPECT_FALSE(over.Read().ok) << "connection " << i << " over the cap was served";
  }
  auto logs = s.Logs();
  ASSERT_EQ(logs.size(), 1u) << "one line per interval";
  EXPECT_EQ(logs[0], "http: 20 connections open, the most allowed: closing new ones");
  // Room again once one closes; the ones open were never disturbed.
  idle.pop_back();
  EXPECT_TRUE(brindlow::testing::WaitUntil([&] {
    TestClient c("127.0.0.1", s.port());
    return c.Send(Get("/ok")) && c.Read().body == "ok";
  }));
  for (auto& c : idle) {
    ASSERT_TRUE(c->Send(Get("/ok")));
    EXPECT_EQ(c->Read().body, "ok");
  }
}

TEST(HTTPServerTest, SlowClientsDoNotHoldHandlers) {
  HTTPServerOptions options = Defaults();
  options.max_handlers = 1;
  options.read_timeout = 30s;  // far beyond the client's 5 s receive timeout
  RunningServer s(options);
  // Headers that never end cost a socket each, no handler.
  std::vector<std::unique_ptr<TestClient>> slow;
  for (int i = 0; i < 50; i++) {
    slow.push_back(std::make_unique<TestClient>("127.0.0.1", s.port()));
    ASSERT_TRUE(slow.back()->Send("GET /ok HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  }
  TestClient normal("127.0.0.1", s.port());
  ASSERT_TRUE(normal.Send(Get("/ok")));
  EXPECT_EQ(normal.Read().body, "ok");

  // With the only handler busy, a request waits for it rather than failing.
  TestClient busy("127.0.0.1", s.port());
  ASSERT_TRUE(busy.Send(Get("/slow?ms=300")));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(normal.Send(Get("/ok")));
  EXPECT_EQ(busy.Read().body, "done");
  EXPECT_EQ(normal.Read().body, "ok");
}

TEST(HTTPServerTest, HandlersThatDoNotReturnHoldUpNoOtherConnection) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  auto router = TestRoutes();
  router->Handle("/hold", [&, released](ResponseWriter& w, Request&) {
    {
      std::lock_guard<std::mutex> lock(mu);
      holding++;
    }
    cv.notify_all();
    released.wait();
    w.Write("held");
  });
  HTTPServerOptions options = Defaults();
  options.handler = router;
  RunningServer s(options);
  // Whatever fails below, the held handlers end before the server goes.
  struct Releaser {
    std::shared_ptr<std::promise<void>> p;
    ~Releaser() {
      try {
        p->set_value();
      } catch (const std::future_error&) {
      }
    }
  } releaser{release};

  // Keep-alive connections opened first, spread over the I/O threads like
  // any others; then one held request per processor, so that every I/O
  // thread that serves requests itself is inside one.
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  auto idle = IdleClients(s.port(), 3 * processors);
  std::vector<std::unique_ptr<TestClient>> holders;
  for (int i = 0; i < processors; i++) {
    holders.push_back(std::make_unique<TestClient>("127.0.0.1", s.port()));
    ASSERT_TRUE(holders.back()->Send(Get("/hold")));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding == processors; })) << holding << " handlers began";
  }
  for (size_t i = 0; i < idle.size(); i++) {
    ASSERT_TRUE(idle[i]->Send(Get("/ok")));
    EXPECT_EQ(idle[i]->Read().body, "ok") << "connection opened before, " << i;
  }
  for (int i = 0; i < 3 * processors; i++) {
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send(Get("/ok")));
    EXPECT_EQ(c.Read().body, "ok") << "new connection " << i;
  }
  release->set_value();
  for (auto& h : holders) EXPECT_EQ(h->Read().body, "held");
}

TEST(HTTPServerTest, AStreamMayOutliveTheReadTimeoutWhileItKeepsSending) {
  // Pieces 100 ms apart against a read timeout thirty times that, so that a
  // loaded machine's late sender is still steady; 9 s in all, three read
  // timeouts.
  HTTPServerOptions options = Defaults();
  options.read_timeout = 3s;
  options.write_timeout = 3s;
  RunningServer s(options);
  // 900 bytes over 9 s, 100 ms apart; false when the server cut it.
  auto send_slowly = [](TestClient& c, const std::string& path) {
    bool sent = c.Send("POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 90 && sent; i++) {
      sent = c.Send("a\r\n0123456789\r\n");
      std::this_thread::sleep_for(100ms);
    }
    return sent;
  };
  {
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(send_slowly(c, "/stream"));
    ASSERT_TRUE(c.Send("0\r\n\r\n"));
    Answer a = c.Read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "900");
  }
  {
    // A stall past the read timeout ends it, with an answer saying so.
    TestClient c("127.0.0.1", s.port());
    ASSERT_TRUE(send_slowly(c, "/stream"));
    Answer a = c.Read();
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "900 then i/o timeout\n");
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    // An ordinary body is held to the read timeout as a whole.
    TestClient c("127.0.0.1", s.port());
    (void)send_slowly(c, "/count");
    Answer a = c.Read();
    EXPECT_FALSE(a.ok) << a.status << " " << a.body;
  }
}

TEST(HTTPServerTest, ListenErrors) {
  HTTPServer first(Defaults());
  ASSERT_TRUE(first.Listen().ok());
  HTTPServerOptions options;
  options.addr = "127.0.0.1:" + std::to_string(first.Port());
  HTTPServer second(options);
  Error err = second.Listen();
  EXPECT_EQ(err.message(), "listen tcp " + options.addr + ": address already in use");
  std::stop_source stop;
  EXPECT_EQ(second.Run(stop.get_token()).message(), "serve HTTP: " + err.message());
}

}  // namespace
}  // namespace brindlow::api
