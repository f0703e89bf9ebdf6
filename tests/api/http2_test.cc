// HTTP/2 over TLS in process: an HTTPServer with a test handler, spoken to
// through a small nghttp2 client that decides what goes out in one flight.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/http/message.h"
#include "api/http/server.h"
#include "api/http/tls.h"
#include "api/http2_test_client.h"
#include "api/http_test_client.h"
#include "common/gate.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"

namespace brindlow::api {
namespace {

using namespace std::chrono_literals;
using testing::H2Answer;
using testing::H2Client;
using testing::TestClient;
using brindlow::testing::Gate;

// Far more than the socket buffers hold.
constexpr size_t kBigAnswer = 24 << 20;

struct Limits {
  Clock::duration read_timeout = 5s;
  Clock::duration write_timeout = 5s;
  size_t max_header_bytes = 1 << 20;
  int max_handlers = 0;
  size_t max_answer_bytes = 0;
};

// The answer of the "/page" route.
constexpr size_t kPage = 1 << 20;
// The pieces of the "/pieces" route's answer.
constexpr size_t kPiece = 256 << 10;
constexpr int kPieces = 12;

class Pieces : public AnswerPieces {
 public:
  Pieces(std::atomic<int>& made, int fail) : made_(made), fail_(fail) {}
  Result<bool> Next(std::string* piece) override {
    if (next_ == fail_) return Error::New(ErrorCode::kIOError, "store unreadable");
    piece->assign(kPiece, static_cast<char>('a' + next_));
    made_++;
    return ++next_ < kPieces;
  }

 private:
  std::atomic<int>& made_;
  const int fail_;
  int next_ = 0;
};

std::string AllPieces() {
  std::string out;
  for (int i = 0; i < kPieces; i++) out += std::string(kPiece, static_cast<char>('a' + i));
  return out;
}

// The test handler's routes.
class H2Server {
 public:
  H2Server(TLSConfig tls, Limits limits = {}) {
    HTTPServerOptions options;
    options.addr = "127.0.0.1:0";
    options.tls = std::move(tls);
    options.read_timeout = limits.read_timeout;
    options.write_timeout = limits.write_timeout;
    options.max_header_bytes = limits.max_header_bytes;
    options.max_handlers = limits.max_handlers;
    options.max_answer_bytes = limits.max_answer_bytes;
    options.handler = MakeHandler([this](ResponseWriter& w, Request& r) {
      started++;
      int now = ++running;
      for (int most = most_running.load(); now > most && !most_running.compare_exchange_weak(most, now);) {
      }
      Serve(w, r);
      running--;
    });
    options.error_log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += std::string(line) + "\n";
    };
    server_ = std::make_unique<HTTPServer>(std::move(options));
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { EXPECT_TRUE(server_->Serve().ok()); });
  }
  ~H2Server() {
    gate.Open();
    (void)server_->Shutdown(5s);
    thread_.join();
  }

  int port() const { return server_->Port(); }
  HTTPServer& server() { return *server_; }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  Gate gate;
  std::atomic<bool> cancelled{false};
  // Handlers begun, running now, most running at once; pages built,
  // pieces made.
  std::atomic<int> started{0}, running{0}, most_running{0}, built{0}, made{0};

 private:
  void Serve(ResponseWriter& w, Request& r) {
    const std::string& path = r.Path();
    if (path == "/echo") {
      auto body = r.ReadAllBody();
      w.Header().Set("X-Proto", std::to_string(r.ProtoMajor()) + "." + std::to_string(r.ProtoMinor()));
      w.Header().Set("Connection", "close");  // a field HTTP/2 may not carry
      w.Write(r.Method() + " " + r.RequestURI() + " host=" + r.Host() + " q=" + r.Query().Get("q") +
              " x=" + r.Header().Get("x-Test") + " len=" + std::to_string(r.ContentLength()) +
              " peer=" + (r.RemoteAddr().rfind("127.0.0.1:", 0) == 0 ? "ok" : r.RemoteAddr()) +
              " body=" + (body.ok() ? *body : body.error().message()));
    } else if (path == "/hosts") {
      std::string out;
      for (const std::string& v : r.Header().Values("Host")) out += (out.empty() ? "" : "|") + v;
      w.Write(out);
    } else if (path == "/slow") {
      gate.Enter();
      w.Write("slow");
    } else if (path == "/limited") {
      r.SetBodyLimit(16);
      auto body = r.ReadAllBody();
      if (!body.ok()) return WriteTextError(w, "invalid JSON payload", 400);
      w.Write("took " + *body);
    } else if (path == "/count") {
      // Reads in small pieces, as a stream handler does.
      char buf[4096];
      size_t total = 0;
      for (;;) {
        auto n = r.ReadBody(buf, sizeof(buf));
        if (!n.ok()) return WriteTextError(w, n.error().message(), 408);
        if (*n == 0) break;
        total += *n;
      }
      w.Write(std::to_string(total));
    } else if (path == "/wait-cancel") {
      std::stop_token token = r.Context();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(mu);
      cancelled = cv.wait_for(lock, token, 5s, [] { return false; }) || token.stop_requested();
      w.Write("done");
    } else if (path == "/throw") {
      throw std::runtime_error("boom");
    } else if (path == "/big") {
      // Its own deadline is far away: only a stalled write can end it.
      (void)w.SetWriteDeadline(Clock::now() + 60s);
      w.Write(std::string(kBigAnswer, 'b'));
    } else if (path == "/sized") {
      w.Write(std::string(std::stoul(r.Query().Get("bytes")), 's'));
    } else if (path == "/page") {
      built++;
      w.Write(std::string(kPage, 'p'));
    } else if (path == "/pieces") {
      // kPieces pieces of kPiece bytes, the i-th all 'a' + i; the one
      // numbered "fail" cannot be made.
      const int fail = r.Query().Has("fail") ? std::stoi(r.Query().Get("fail")) : -1;
      if (Error err = w.WriteStream(std::make_unique<Pieces>(made, fail)); !err.ok()) {
        WriteTextError(w, err.message(), 500);
      }
    } else if (path == "/overrun") {
      std::this_thread::sleep_for(400ms);
      w.Write("late");
    } else {
      w.Write("fast");
    }
  }

  std::mutex mu_;
  std::string log_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
};

class H2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A connection the server ends while the client still sends fails the
    // client's write instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) return;
    dir_ = std::make_unique<brindlow::testing::TempDir>();
    std::string script = "(cd " + dir_->path() +
                         " && K='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'"
                         " && openssl req -x509 $K -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca"
                         " && openssl req $K -keyout server.key -out server.csr -subj /CN=localhost"
                         " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
                         " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                         "    -out server.pem -days 2 -extfile san.ext) >/dev/null 2>&1";
    ready_ = std::system(script.c_str()) == 0;
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "the openssl command is not available";
    auto config = HTTPTLSConfig(Path("server.pem"), Path("server.key"), "");
    ASSERT_TRUE(config.ok()) << config.error().message();
    tls_ = *config;
    ctx_ = H2Client::Context(Path("ca.pem"));
  }
  void TearDown() override {
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  static std::string Path(const std::string& name) { return dir_->File(name); }

  static inline std::unique_ptr<brindlow::testing::TempDir> dir_;
  static inline bool ready_ = false;
  TLSConfig tls_;
  SSL_CTX* ctx_ = nullptr;
};

TEST_F(H2Test, EachStreamIsARequestAsOnHTTP11) {
  H2Server server(tls_);
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());
  int32_t post = c.Submit("POST", "/echo?q=a%20b", "hello", {{"x-test", "one"}, {"content-length", "5"}});
  int32_t head = c.Submit("HEAD", "/fast");
  int32_t bad = c.Submit("GET", "/%zz");
  const H2Answer& a = c.Wait(post);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "POST /echo?q=a%20b host=localhost q=a b x=one len=5 peer=ok body=hello");
  EXPECT_EQ(a.headers.at("x-proto"), "2.0");
  EXPECT_EQ(a.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers.at("content-length"), std::to_string(a.body.size()));
  EXPECT_FALSE(a.headers.at("date").empty());
  EXPECT_EQ(a.headers.count("connection"), 0u);
  const H2Answer& h = c.Wait(head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.headers.at("content-length"), "4");
  EXPECT_EQ(c.Wait(bad).status, 400);
  EXPECT_FALSE(c.Ended());
}

// ":authority" is the request's Host. A "Host" field that names the same
// host changes nothing; one that names another makes the request name two
// hosts, which reaches the handler as two Host lines (the API refuses it).
// Two "host" fields are refused by the library itself.
TEST_F(H2Test, AHostThatDiffersFromTheAuthorityIsASecondHost) {
  H2Server server(tls_);
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string hosts;
  } cases[] = {
      {{}, "localhost"},
      {{{"host", "localhost"}}, "localhost"},
      {{{"host", "LocalHost"}}, "LocalHost"},
      {{{"host", "evil.example"}}, "evil.example|localhost"},
      {{{"host", "localhost:8443"}}, "localhost:8443|localhost"},
  };
  for (const Case& k : cases) {
    const H2Answer& a = c.Wait(c.Submit("GET", "/hosts", "", k.headers));
    EXPECT_EQ(a.status, 200) << k.hosts;
    EXPECT_EQ(a.body, k.hosts);
  }
  // Two "host" fields never reach a handler: the library resets the stream.
  const H2Answer& two = c.Wait(c.Submit("GET", "/hosts", "", {{"host", "localhost"}, {"host", "evil.example"}}));
  EXPECT_TRUE(two.reset);
  EXPECT_EQ(two.error_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_EQ(two.status, 0);
  EXPECT_FALSE(c.Ended());
}

TEST_F(H2Test, ASlowStreamDoesNotHoldUpTheOthers) {
  H2Server server(tls_);
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());
  int32_t slow = c.Submit("GET", "/slow");
  std::vector<int32_t> fast;
  for (int i = 0; i < 20; i++) fast.push_back(c.Submit("GET", "/fast"));
  ASSERT_TRUE(c.Run([&] {
    return std::all_of(fast.begin(), fast.end(), [&](int32_t id) { return c.Get(id).closed; });
  }));
  for (int32_t id : fast) EXPECT_EQ(c.Get(id).status, 200);
  EXPECT_FALSE(c.Get(slow).closed);
  server.gate.Open();
  EXPECT_EQ(c.Wait(slow).body, "slow");
}

TEST_F(H2Test, BodyLimitsAndFlowControl) {
  H2Server server(tls_);
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());
  // Over the limit while the client still sends: the answer, then the
  // stream is reset without error; the connection goes on.
  int32_t over = c.Submit("POST", "/limited", std::string(64, 'x'), {}, /*body_open=*/true);
  const H2Answer& a = c.Wait(over);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "invalid JSON payload\n");
  EXPECT_TRUE(a.reset);
  EXPECT_EQ(a.error_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  // A declared length over the limit fails before anything is read.
  int32_t declared = c.Submit("POST", "/limited", "tiny", {{"content-length", "4000"}}, true);
  EXPECT_EQ(c.Wait(declared).status, 400);
  int32_t within = c.Submit("POST", "/limited", "small");
  EXPECT_EQ(c.Wait(within).body, "took small");
  // Three times the connection's window: it goes through only because the
  // windows reopen as the handler reads.
  const size_t big = 3 << 20;
  int32_t count = c.Submit("POST", "/count", std::string(big, 'b'));
  const H2Answer& counted = c.Wait(count, 20s);
  EXPECT_EQ(counted.status, 200);
  EXPECT_EQ(counted.body, std::to_string(big));
  EXPECT_FALSE(c.Ended());
}

TEST_F(H2Test, HeaderListOverTheLimitAnswers431OnThatStream) {
  Limits limits;
  limits.max_header_bytes = 1024;  // 5 KiB with the slack
  H2Server server(tls_, limits);
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());
  int32_t big = c.Submit("GET", "/fast", "", {{"x-big", std::string(6000, 'h')}});
  int32_t fits = c.Submit("GET", "/fast", "", {{"x-big", std::string(4000, 'h')}});
  EXPECT_EQ(c.Wait(big).status, 431);
  EXPECT_EQ(c.Wait(fits).status, 200);
  EXPECT_FALSE(c.Ended());
}

TEST_F(H2Test, The251stConcurrentStreamIsRefused) {
  Limits limits;
  limits.max_handlers = 2;  // the rest wait in the queue, their streams open
  H2Server server(tls_, limits);
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());
  std::vector<int32_t> ids;
  for (int i = 0; i < 251; i++) ids.push_back(c.Submit("GET", "/slow"));
  // All in the first flight, before the server's limit is acknowledged.
  const H2Answer& refused = c.Wait(ids.back());
  EXPECT_TRUE(refused.reset);
  EXPECT_EQ(refused.error_code, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(server.gate.WaitEntered(2));
  server.gate.Open();
  ASSERT_TRUE(c.Run([&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return c.Get(id).closed; }); },
                    20s));
  for (size_t i = 0; i + 1 < ids.size(); i++) EXPECT_EQ(c.Get(ids[i]).status, 200) << i;
}

TEST_F(H2Test, GracefulStopSendsGoAwayAndFinishesTheRunningStream) {
  H2Server server(tls_);
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());
  int32_t slow = c.Submit("GET", "/slow");
  c.Run([&] { return false; }, 100ms);
  ASSERT_TRUE(server.gate.WaitEntered(1));
  auto stopped = std::async(std::launch::async, [&] { return server.server().Shutdown(5s); });
  ASSERT_TRUE(c.Run([&] { return c.GoAwayReceived(); }));
  EXPECT_EQ(c.GoAwayCode(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);  // the stream still runs
  server.gate.Open();
  const H2Answer& a = c.Wait(slow);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "slow");
  EXPECT_TRUE(stopped.get().ok());
  EXPECT_TRUE(c.Run([&] { return c.Ended(); }));
}

TEST_F(H2Test, GracePeriodRunsOutWithAStreamStillRunning) {
  H2Server server(tls_);
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());
  c.Submit("GET", "/slow");
  c.Run([&] { return false; }, 100ms);
  ASSERT_TRUE(server.gate.WaitEntered(1));
  Error err = server.server().Shutdown(200ms);
  EXPECT_EQ(err.message(), ErrDeadlineExceeded.message());
}

TEST_F(H2Test, ResetsFailuresAndDeadlinesCostOnlyTheirStream) {
  Limits limits;
  limits.write_timeout = 250ms;
  H2Server server(tls_, limits);
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());

  // RST_STREAM cancels the request's context.
  int32_t waiting = c.Submit("GET", "/wait-cancel");
  c.Run([&] { return false; }, 200ms);
  c.Reset(waiting);
  c.Run([&] { return server.cancelled.load(); });
  EXPECT_TRUE(server.cancelled.load());

  // An exception answers 500 and is logged.
  const H2Answer& thrown = c.Wait(c.Submit("GET", "/throw"));
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "Internal Server Error\n");
  EXPECT_NE(server.Log().find("http: panic serving 127.0.0.1:"), std::string::npos) << server.Log();
  EXPECT_NE(server.Log().find(": boom"), std::string::npos);

  // A handler past its write deadline loses its answer: the stream is reset.
  const H2Answer& late = c.Wait(c.Submit("GET", "/overrun"));
  EXPECT_TRUE(late.reset);
  EXPECT_EQ(late.status, 0);

  EXPECT_EQ(c.Wait(c.Submit("GET", "/fast")).status, 200);
  EXPECT_FALSE(c.Ended());
}

TEST_F(H2Test, ReadTimeoutBoundsABodyAndAnIdleConnection) {
  Limits limits;
  limits.read_timeout = 300ms;
  H2Server server(tls_, limits);
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());
  // A body that never comes: the handler's read times out.
  int32_t stalled = c.Submit("POST", "/count", "", {}, /*body_open=*/true);
  const H2Answer& a = c.Wait(stalled);
  EXPECT_EQ(a.status, 408);
  EXPECT_EQ(a.body, "i/o timeout\n");
  // Then nothing more: the connection says goodbye and closes, which it
  // would never do without the timeout.
  EXPECT_TRUE(c.Run([&] { return c.Ended(); }, brindlow::testing::kStateBound));
  EXPECT_TRUE(c.GoAwayReceived());
}

TEST_F(H2Test, AClientThatStopsReadingLosesTheConnectionAfterTheWriteTimeout) {
  Limits limits;
  limits.write_timeout = 1s;
  limits.read_timeout = 60s;  // so the idle close cannot end it instead
  H2Server server(tls_, limits);
  H2Client c(server.port(), ctx_, /*huge_window=*/true);
  ASSERT_TRUE(c.Ready());
  int32_t big = c.Submit("GET", "/big");
  // Until the answer has begun, however late a loaded machine runs its
  // handler; then it reads nothing for four write timeouts.
  ASSERT_TRUE(c.Run([&] { return c.Get(big).status != 0; }, 60s));
  std::this_thread::sleep_for(4s);
  // What the socket buffers held comes, then the end: the server gave up
  // on the answer instead of holding it for a client that does not read.
  EXPECT_TRUE(c.Run([&] { return c.Ended(); }, brindlow::testing::kStateBound));
  EXPECT_EQ(c.Get(big).status, 200);
  EXPECT_LT(c.Get(big).body.size(), kBigAnswer);
}

TEST_F(H2Test, StreamsWaitingForTheirBodyHoldNoHandlerAndAConnectionOnlyItsShare) {
  Limits limits;
  limits.max_handlers = 64;  // a connection's share: 4
  limits.read_timeout = 10s;
  H2Server server(tls_, limits);
  H2Client hog(server.port(), ctx_);
  ASSERT_TRUE(hog.Ready());
  // Bodies announced and never sent hold no handler at all.
  for (int i = 0; i < 200; i++) hog.Submit("POST", "/count", "", {{"content-length", "100"}}, /*body_open=*/true);
  hog.Run([] { return false; }, 300ms);
  EXPECT_EQ(server.started.load(), 0);
  // Bodies begun and then stalled hold the connection's share, no more.
  for (int i = 0; i < 40; i++) hog.Submit("POST", "/count", "x", {}, /*body_open=*/true);
  hog.Run([&] { return server.most_running.load() >= 4; });
  hog.Run([] { return false; }, 300ms);
  EXPECT_EQ(server.most_running.load(), 4);
  // Another connection is served meanwhile, long before the stalled
  // bodies time out.
  H2Client honest(server.port(), ctx_);
  ASSERT_TRUE(honest.Ready());
  EXPECT_EQ(honest.Wait(honest.Submit("GET", "/fast")).status, 200);
}

TEST_F(H2Test, HeaderBlocksPastTheAdvertisedListAnswer431OnTheirStream) {
  H2Server server(tls_);
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());
  ASSERT_TRUE(c.Run([&] { return c.ServerSetting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE) != UINT32_MAX; }));
  // What the library decodes whatever the fields: none past 64 KiB.
  EXPECT_EQ(c.ServerSetting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 64u << 10);
  auto fields = [](int n) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; i++) {
      out.emplace_back("x-f" + std::to_string(i), std::string(8000, static_cast<char>('a' + i % 26)));
    }
    return out;
  };
  int32_t within = c.Submit("GET", "/fast", "", fields(7));  // about 56 KB
  int32_t past = c.Submit("GET", "/fast", "", fields(40));   // about 320 KB, in many CONTINUATION frames
  int32_t after = c.Submit("GET", "/fast");
  EXPECT_EQ(c.Wait(within).status, 200);
  const H2Answer& refused = c.Wait(past);
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(refused.body, "431 Request Header Fields Too Large");
  EXPECT_EQ(c.Wait(after).status, 200);
  EXPECT_FALSE(c.GoAwayReceived());
  EXPECT_FALSE(c.Ended());
}

TEST_F(H2Test, ZeroWindowConnectionsHoldNoHandlerOnlyTheirShareAndLoseTheConnection) {
  Limits limits;
  limits.max_handlers = 4;
  limits.max_answer_bytes = 4 * kPage;  // a connection's share: an eighth of a page
  // Long enough that the hogs' first answers are not yet late while a
  // loaded machine builds them and the test looks.
  limits.write_timeout = 3s;
  limits.read_timeout = 60s;  // so the idle close cannot end them instead
  H2Server server(tls_, limits);
  // Windows of zero: no answer's body can go out.
  std::vector<std::unique_ptr<H2Client>> hogs;
  for (int i = 0; i < 4; i++) {
    hogs.push_back(std::make_unique<H2Client>(server.port(), ctx_, H2Client::Window::kZero));
    ASSERT_TRUE(hogs.back()->Ready());
    for (int k = 0; k < 30; k++) hogs.back()->Submit("GET", "/page");
    hogs.back()->Run([] { return false; }, 100ms);
  }
  // One page each, held; no handler waits for room (a handler held for
  // room would never return), and the other streams wait in their
  // connection without a handler.
  EXPECT_TRUE(brindlow::testing::WaitUntil([&] { return server.built.load() >= 4 && server.running.load() == 0; }))
      << server.built.load() << " built, " << server.running.load() << " running";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.built.load(), 4);
  EXPECT_EQ(server.running.load(), 0);
  // Another connection is served at once, page after page.
  H2Client reader(server.port(), ctx_, /*huge_window=*/true);
  ASSERT_TRUE(reader.Ready());
  for (int i = 0; i < 3; i++) {
    const H2Answer& page = reader.Wait(reader.Submit("GET", "/page"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.size(), kPage);
  }
  // A connection whose client takes nothing for the write timeout ends.
  for (auto& hog : hogs) {
    EXPECT_TRUE(hog->Run([&] { return hog->Ended(); }, brindlow::testing::kStateBound));
    EXPECT_TRUE(hog->GoAwayReceived());
  }
  EXPECT_EQ(server.built.load(), 7);
}

// As on HTTP/1.1, what a client takes over each write timeout tells a slow
// reader from a stalled one, whether TCP or the client's flow-control
// window paces it: at 1 KiB a second or more its answers go on to their
// end, below that they are given up.
TEST_F(H2Test, AClientThatTakesTheLeastRateKeepsItsAnswers) {
  Limits limits;
  // Five seconds: room for a loaded machine to leave a steady reader's
  // thread waiting, which a steady reader must not pay for.
  limits.write_timeout = 5s;
  H2Server server(tls_, limits);
  // Past what the socket buffers take at once.
  constexpr size_t kAnswer = 5 << 20;
  const std::string sized = "/sized?bytes=" + std::to_string(kAnswer);
  struct Case {
    const char* what;
    bool by_window;  // paced by the flow-control window, else by reading TCP
    size_t chunk;    // taken, or let out, each tick
    std::chrono::milliseconds tick;
    bool kept;
  };
  // About 200 KB/s (1 MB over each write timeout), then 320 bytes a
  // second.
  const Case cases[] = {
      {"TCP, steady", false, 16 << 10, 80ms, true},
      {"TCP, a trickle", false, 32, 100ms, false},
      {"window, steady", true, 16 << 10, 80ms, true},
      {"window, a trickle", true, 32, 100ms, false},
  };
  std::vector<std::thread> readers;
  for (const Case& k : cases) {
    readers.emplace_back([&, k] {
      H2Client c(server.port(), ctx_, k.by_window ? H2Client::Window::kZero : H2Client::Window::kHuge);
      ASSERT_TRUE(c.Ready()) << k.what;
      // Paced by the window, the answer waits in the server, not in TCP: a
      // page is enough.
      const int32_t id = c.Submit("GET", k.by_window ? "/page" : sized);
      const size_t size = k.by_window ? kPage : kAnswer;
      ASSERT_TRUE(c.Run([&] { return c.Get(id).status != 0; })) << k.what;
      // A trickle may be cut before this looks, on a loaded machine.
      const int server_end = testing::ServerEndOf(c.fd());
      if (k.kept) {
        ASSERT_GE(server_end, 0) << k.what;
      }
      int most_queued = 0;
      const auto give_up = std::chrono::steady_clock::now() + brindlow::testing::kStateBound;
      // Until the answer is whole, or the server gave up on it: it reset
      // it, said goodbye, or closed a connection it could not write to.
      auto over = [&] {
        return c.Get(id).closed || c.GoAwayReceived() || c.Ended() || testing::ServerEndOf(c.fd()) < 0 ||
               std::chrono::steady_clock::now() > give_up;
      };
      while (!over()) {
        if (k.by_window) {
          c.OpenWindow(id, static_cast<int32_t>(k.chunk));
          c.Run([&] { return c.Get(id).closed || c.GoAwayReceived(); }, k.tick);
        } else {
          most_queued = std::max(most_queued, testing::ServerQueued(server_end).value_or(0));
          std::this_thread::sleep_for(k.tick);
          c.ReadSome(k.chunk);
        }
      }
      const H2Answer& a = c.Get(id);
      EXPECT_EQ(a.status, 200) << k.what;
      if (k.kept) {
        EXPECT_TRUE(a.closed) << k.what;
        EXPECT_FALSE(a.reset) << k.what;
        EXPECT_EQ(a.body.size(), size) << k.what;
        EXPECT_FALSE(c.GoAwayReceived()) << k.what;
        // A fraction of the megabytes a grown send buffer would hold.
        EXPECT_LE(most_queued, 512 << 10) << k.what;
      } else {
        EXPECT_LT(a.body.size(), size) << k.what;
        if (k.by_window) {
          // Its only answer late: the connection ends with GOAWAY.
          EXPECT_TRUE(c.GoAwayReceived()) << k.what;
          EXPECT_EQ(c.GoAwayCode(), static_cast<uint32_t>(NGHTTP2_NO_ERROR)) << k.what;
        } else {
          // Writes that wait on it close the connection: nothing more can
          // be said on it.
          EXPECT_LT(testing::ServerEndOf(c.fd()), 0) << k.what;
        }
      }
    });
  }
  for (auto& t : readers) t.join();
}

TEST_F(H2Test, ConnectionsHoldingAnswersSplitTheBudgetAndOneHoldingLessGoesOn) {
  Limits limits;
  limits.max_answer_bytes = 32 << 20;  // at most 1 MiB a connection, split past 32 holders
  limits.write_timeout = 10min;        // past the test's length: nothing is freed by a cut meanwhile
  limits.read_timeout = 60s;
  H2Server server(tls_, limits);
  constexpr int kHogs = 44;
  constexpr size_t kHeld = 768 << 10;
  // Zero-window connections, each holding an answer under the most a
  // connection may: 33 MiB in all, past the whole budget.
  std::vector<std::unique_ptr<H2Client>> hogs;
  for (int i = 0; i < kHogs; i++) {
    hogs.push_back(std::make_unique<H2Client>(server.port(), ctx_, H2Client::Window::kZero));
    H2Client& hog = *hogs.back();
    ASSERT_TRUE(hog.Ready());
    const int32_t id = hog.Submit("GET", "/sized?bytes=" + std::to_string(kHeld));
    ASSERT_TRUE(hog.Run([&] { return hog.Get(id).status != 0; })) << i;
  }
  // Split among them, a share is less than what each holds: a hog's next
  // request waits.
  hogs[0]->Submit("GET", "/fast");
  hogs[0]->Run([] { return true; });
  // A connection holding a little of its own starts its next request at
  // once, not once the others' answers are cut.
  H2Client honest(server.port(), ctx_, H2Client::Window::kZero);
  ASSERT_TRUE(honest.Ready());
  const int32_t held = honest.Submit("GET", "/sized?bytes=65536");
  ASSERT_TRUE(honest.Run([&] { return honest.Get(held).status != 0; }));
  const int32_t next = honest.Submit("GET", "/fast");
  EXPECT_TRUE(honest.Run([&] { return honest.Get(next).status != 0; }, brindlow::testing::kStateBound));
  EXPECT_EQ(honest.Get(next).status, 200);
  EXPECT_EQ(server.started.load(), kHogs + 2);
  // Their connections stay: nothing was cut to make the room.
  for (auto& hog : hogs) EXPECT_GE(testing::ServerEndOf(hog->fd()), 0);
}

TEST_F(H2Test, AnswersMadeInPiecesAreMadeAsTheClientTakesThem) {
  H2Server server(tls_);
  {
    // A window of zero: the handler made the first piece, no more follow.
    H2Client hog(server.port(), ctx_, H2Client::Window::kZero);
    ASSERT_TRUE(hog.Ready());
    int32_t id = hog.Submit("GET", "/pieces");
    hog.Run([&] { return hog.Get(id).status != 0; });
    hog.Run([] { return false; }, 300ms);
    EXPECT_EQ(hog.Get(id).status, 200);
    EXPECT_EQ(server.made.load(), 1);
  }
  H2Client c(server.port(), ctx_);
  ASSERT_TRUE(c.Ready());
  server.made = 0;
  const H2Answer& whole = c.Wait(c.Submit("GET", "/pieces"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.count("content-length"), 0u);
  EXPECT_TRUE(whole.body == AllPieces()) << whole.body.size();
  EXPECT_FALSE(whole.reset);
  EXPECT_EQ(server.made.load(), kPieces);
  // A piece that cannot be made once the head went out: the stream is
  // reset, so the client cannot take the answer for whole.
  const H2Answer& cut = c.Wait(c.Submit("GET", "/pieces?fail=3"));
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.reset);
  EXPECT_EQ(cut.error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_LT(cut.body.size(), 3 * kPiece + 1);
  // The first piece failing leaves the handler to answer; the connection
  // goes on.
  const H2Answer& refused = c.Wait(c.Submit("GET", "/pieces?fail=0"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "store unreadable\n");
  EXPECT_EQ(c.Wait(c.Submit("GET", "/fast")).status, 200);
  EXPECT_FALSE(c.Ended());
  EXPECT_NE(server.Log().find("cut short: store unreadable"), std::string::npos) << server.Log();
}

TEST_F(H2Test, HeaderBlocksCountByTheirBytesNotByTheirFrames) {
  // Refusals, not timeouts: a loaded machine that sends a block slowly must
  // not meet the read timeout first.
  Limits limits;
  limits.read_timeout = 60s;
  H2Server server(tls_, limits);
  auto fields = [](int n, size_t size) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; i++) out.emplace_back("x-f" + std::to_string(i), std::string(size, 'a' + i % 26));
    return out;
  };
  {
    // Blocks the library decodes whole, however finely cut: answered on
    // their stream, and the connection goes on.
    H2Client c(server.port(), ctx_);
    ASSERT_TRUE(c.Ready());
    ASSERT_TRUE(c.Run([&] { return c.ServerSetting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE) != UINT32_MAX; }));
    struct Case {
      const char* what;
      int fields;
      size_t size;
      size_t frame;
      int status;
    };
    const Case cases[] = {
        {"8 KB in 100-byte frames", 8, 1000, 100, 200},
        {"8 KB in 10-byte frames", 8, 1000, 10, 200},
        {"56 KB in 500-byte frames", 7, 8000, 500, 200},
        {"320 KB in 1000-byte frames", 40, 8000, 1000, 431},
        {"900 KB in 16 KiB frames", 100, 9000, 16 << 10, 431},
        {"900 KB in 1000-byte frames", 100, 9000, 1000, 431},
    };
    for (const Case& k : cases) {
      c.SplitHeaderBlocks(k.frame);
      const H2Answer& a = c.Wait(c.Submit("GET", "/fast", "", fields(k.fields, k.size)));
      EXPECT_EQ(a.status, k.status) << k.what;
      EXPECT_FALSE(c.GoAwayReceived()) << k.what;
      c.SplitHeaderBlocks(0);
      EXPECT_EQ(c.Wait(c.Submit("GET", "/fast")).status, 200) << k.what;
    }
    EXPECT_FALSE(c.Ended());
  }
  {
    // A block past about what HTTP/1.1 takes (as sent, compressed) is not
    // decoded to its end: the compression state is lost, and so is the
    // connection.
    H2Client c(server.port(), ctx_);
    ASSERT_TRUE(c.Ready());
    c.SplitHeaderBlocks(1000);
    c.Submit("GET", "/fast", "", fields(350, 9000));  // about 2 MB as sent
    EXPECT_TRUE(c.Run([&] { return c.Ended(); }, brindlow::testing::kStateBound));
    EXPECT_TRUE(c.GoAwayReceived());
    EXPECT_EQ(c.GoAwayCode(), static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  }
  {
    // So is a single field past what the library decodes. "~" takes 13
    // bits in the header compression's code: past 64 KiB as sent.
    H2Client c(server.port(), ctx_);
    ASSERT_TRUE(c.Ready());
    c.Submit("GET", "/fast", "", {{"x-long", std::string(70000, '~')}});
    EXPECT_TRUE(c.Run([&] { return c.Ended(); }, brindlow::testing::kStateBound));
    EXPECT_TRUE(c.GoAwayReceived());
    EXPECT_EQ(c.GoAwayCode(), static_cast<uint32_t>(NGHTTP2_COMPRESSION_ERROR));
  }
}

// The frames of a byte string: (type, error code for GOAWAY).
std::vector<std::pair<int, uint32_t>> Frames(const std::string& b) {
  std::vector<std::pair<int, uint32_t>> out;
  size_t i = 0;
  while (i + 9 <= b.size()) {
    size_t len = (static_cast<uint8_t>(b[i]) << 16) | (static_cast<uint8_t>(b[i + 1]) << 8) | static_cast<uint8_t>(b[i + 2]);
    int type = static_cast<uint8_t>(b[i + 3]);
    uint32_t code = 0;
    if (type == NGHTTP2_GOAWAY && i + 17 <= b.size()) {
      for (size_t k = 13; k < 17; k++) code = (code << 8) | static_cast<uint8_t>(b[i + k]);
    }
    out.emplace_back(type, code);
    i += 9 + len;
  }
  return out;
}

TEST_F(H2Test, AMalformedPrefaceGetsGoAwayWithProtocolError) {
  H2Server server(tls_);
  TestClient raw("127.0.0.1", server.port(), ctx_);
  ASSERT_TRUE(raw.HandshakeOK());
  ASSERT_TRUE(raw.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string got;
  for (;;) {
    char buf[4096];
    int n = SSL_read(raw.ssl(), buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(raw.ServerClosed());
  auto frames = Frames(got);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().first, NGHTTP2_GOAWAY);
  EXPECT_EQ(frames.back().second, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
}

}  // namespace
}  // namespace brindlow::api
