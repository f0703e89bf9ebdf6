// The HTTP middleware: request IDs, the token bucket and its bounds, the
// client address behind proxies, and the stages in the server's chain
// (order, refusals, the access and audit log).
#include "api/internal/middleware.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "api/fake_service.h"
#include "api/open_server.h"
#include "api/server.h"
#include "common/http_recorder.h"
#include "common/temp_dir.h"

namespace brindlow::api {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;
using namespace std::chrono_literals;

bool IsGeneratedID(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

TEST(RequestIDTest, AcceptanceAndGeneration) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"abc-123", true},
      {"A.b_c:d/e-f", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a\"b", false},
      {"a\nb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptableRequestID(c.id), c.ok) << c.id;

  std::string a = NewRequestID(), b = NewRequestID();
  EXPECT_TRUE(IsGeneratedID(a)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(RequestIDFromTime(0), "0");
  EXPECT_EQ(RequestIDFromTime(35), "z");
  EXPECT_EQ(RequestIDFromTime(36), "10");
  EXPECT_EQ(RequestIDFromTime(1700000000000000000), "cwyvpelgpse8");
}

// Each thread hands out IDs from random bytes drawn for many at once: no
// two IDs repeat, across threads, across draws, nor between a process and
// a child it forks while bytes are left over.
TEST(RequestIDTest, GeneratedIDsNeverRepeat) {
  constexpr int kThreads = 8, kPerThread = 1000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; i++) ids[t].push_back(NewRequestID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& list : ids) {
    for (const std::string& id : list) {
      EXPECT_TRUE(IsGeneratedID(id)) << id;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));

  (void)NewRequestID();  // bytes for the next IDs are now held
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = NewRequestID();
    _exit(write(pipe_fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(pipe_fds[1]);
  const std::string parent_id = NewRequestID();
  std::string child_id(32, '\0');
  size_t got = 0;
  while (got < child_id.size()) {
    const ssize_t n = read(pipe_fds[0], child_id.data() + got, child_id.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, child_id.size());
  EXPECT_TRUE(IsGeneratedID(child_id)) << child_id;
  EXPECT_NE(child_id, parent_id);
}

TEST(PublicPathTest, OperationalPathsOnly) {
  for (std::string_view p : {"/admin", "/admin/", "/admin/app.js", "/livez", "/health", "/readyz", "/metrics",
                             "/v1/livez", "/v1/health", "/v1/readyz"}) {
    EXPECT_TRUE(IsPublicOperationalPath(p)) << p;
  }
  for (std::string_view p : {"/admin/checkpoint", "/v1/admin/checkpoint", "/v1/admin/overview", "/v1/metrics",
                             "/healthz", "/adminx", "/livez/", "/vectors", "/"}) {
    EXPECT_FALSE(IsPublicOperationalPath(p)) << p;
  }
}

// A clock the test moves.
struct FakeClock {
  Clock::time_point t{std::chrono::hours(1)};
  front::RateLimiter::Now Fn() {
    return [this] { return t; };
  }
};

std::unique_ptr<front::RateLimiter> Limiter(FakeClock& clock, double limit, size_t max_buckets = 1000) {
  return front::RateLimiter::New({.limit = limit, .window = 1s, .max_buckets = max_buckets, .now = clock.Fn()});
}

TEST(RateLimiterTest, NoLimiterWithoutAPositiveLimit) {
  EXPECT_EQ(front::RateLimiter::New({.limit = 0}), nullptr);
  EXPECT_EQ(front::RateLimiter::New({.limit = -3}), nullptr);
  EXPECT_NE(front::RateLimiter::New({.limit = 1}), nullptr);
}

TEST(RateLimiterTest, TokenBucket) {
  // Each step moves the clock by `advance`, then asks for key; the
  // steps of one case share a limiter.
  struct Step {
    Clock::duration advance;
    std::string key;
    bool allowed;
  };
  struct Case {
    std::string name;
    double limit;
    std::vector<Step> steps;
  } cases[] = {
      {"new client: burst, then refused; half a second refills one",
       2,
       {{0s, "a", true}, {0s, "a", true}, {0s, "a", false}, {500ms, "a", true}, {0s, "a", false}}},
      {"keys are separate", 1, {{0s, "a", true}, {0s, "a", false}, {0s, "b", true}, {0s, "b", false}}},
      {"refill stops at the burst",
       2,
       {{0s, "a", true}, {0s, "a", true}, {10s, "a", true}, {0s, "a", true}, {0s, "a", false}}},
      {"fractional tokens add up",
       4,
       {{0s, "a", true}, {0s, "a", true}, {0s, "a", true}, {0s, "a", true}, {125ms, "a", false}, {125ms, "a", true}}},
      {"a clock that goes back refills nothing",
       1,
       {{0s, "a", true}, {-5s, "a", false}, {1s, "a", false}, {5s, "a", true}}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    auto l = Limiter(clock, c.limit);
    for (size_t i = 0; i < c.steps.size(); i++) {
      clock.t += c.steps[i].advance;
      EXPECT_EQ(l->Allow(c.steps[i].key), c.steps[i].allowed) << c.name << ", step " << i;
    }
  }
}

TEST(RateLimiterTest, IdleBucketsAreRemoved) {
  FakeClock clock;
  auto l = Limiter(clock, 2);
  EXPECT_TRUE(l->Allow("a"));
  EXPECT_TRUE(l->Allow("b"));
  clock.t += 999ms;  // not yet refilled to the burst
  EXPECT_TRUE(l->Allow("c"));
  EXPECT_EQ(l->BucketCount(), 3u);
  clock.t += 1ms;  // a and b have been idle for burst/limit windows
  EXPECT_TRUE(l->Allow("c"));
  EXPECT_EQ(l->BucketCount(), 1u);
}

// Removing idle buckets must change no decision: the same calls against a
// limiter that never removes one (a cap nobody reaches, no idle time) give
// the same answers.
TEST(RateLimiterTest, RemovalChangesNoDecision) {
  std::mt19937 rng(42);
  FakeClock clock;
  auto l = Limiter(clock, 3);
  // The reference: the plain bucket rule, every bucket kept.
  struct Ref {
    double tokens;
    Clock::time_point last;
  };
  std::map<std::string, Ref> ref;
  int removals_seen = 0;
  for (int i = 0; i < 20000; i++) {
    clock.t += std::chrono::milliseconds(rng() % 200);
    std::string key = fmt::format("k{}", rng() % 12);
    bool want;
    auto it = ref.find(key);
    if (it == ref.end()) {
      ref[key] = {2, clock.t};
      want = true;
    } else {
      Ref& b = it->second;
      if (clock.t > b.last) {
        b.tokens = std::min(3.0, b.tokens + std::chrono::duration<double>(clock.t - b.last).count() * 3 / 1.0);
        b.last = clock.t;
      }
      want = b.tokens >= 1;
      if (want) b.tokens -= 1;
    }
    ASSERT_EQ(l->Allow(key), want) << "call " << i;
    if (l->BucketCount() < ref.size()) removals_seen++;
  }
  EXPECT_GT(removals_seen, 0);  // the comparison covered removals
}

TEST(RateLimiterTest, FullMapChargesAddressOrOverflow) {
  FakeClock clock;
  auto l = Limiter(clock, 2, /*max_buckets=*/2);
  const std::string ns_key = std::string("10.0.0.1") + '\0' + "ns";
  EXPECT_TRUE(l->Allow("10.0.0.1"));  // 1 token left
  EXPECT_TRUE(l->Allow("10.0.0.2"));
  EXPECT_EQ(l->BucketCount(), 2u);
  // Full: a namespaced key of a known address is charged to the address.
  EXPECT_TRUE(l->Allow(ns_key));
  EXPECT_FALSE(l->Allow("10.0.0.1"));
  EXPECT_FALSE(l->Allow(ns_key));
  // Unknown addresses share one overflow bucket.
  EXPECT_TRUE(l->Allow("10.0.0.3"));
  EXPECT_TRUE(l->Allow(std::string("10.0.0.4") + '\0' + "x"));
  EXPECT_FALSE(l->Allow("10.0.0.5"));
  EXPECT_EQ(l->BucketCount(), 2u);
  // Once the old buckets are idle they make room again.
  clock.t += 1s;
  EXPECT_TRUE(l->Allow("10.0.0.5"));
  EXPECT_TRUE(l->Allow("10.0.0.5"));
  EXPECT_FALSE(l->Allow("10.0.0.5"));

  // Room for one: the address gets it, and its namespace, charged to the
  // address for want of room, is not charged a second time.
  auto one = Limiter(clock, 2, /*max_buckets=*/1);
  const std::vector<std::string_view> both = {"10.0.0.9", std::string_view("10.0.0.9\0ns", 11)};
  EXPECT_TRUE(one->AllowAll(both));
  EXPECT_TRUE(one->AllowAll(both));
  EXPECT_FALSE(one->AllowAll(both));
  EXPECT_EQ(one->BucketCount(), 1u);
}

// A request charged to several keys passes only when each bucket admits
// it, and a refusal takes no token from any of them.
TEST(RateLimiterTest, ChargesEveryKeyOrNone) {
  struct Step {
    Clock::duration advance;
    std::vector<std::string> keys;
    bool allowed;
  };
  const std::vector<Step> steps = {
      {0s, {"y"}, true},
      {0s, {"y"}, true},
      {0s, {"x", "y"}, false},  // y is empty: x gets no bucket, no charge
      {0s, {"x"}, true},
      {0s, {"x"}, true},
      {0s, {"x"}, false},
      {500ms, {"x", "y"}, true},  // one token each, both taken
      {0s, {"x"}, false},
      {0s, {"y"}, false},
      {0s, {"z", "z"}, true},  // a key named twice is charged once
      {0s, {"z", "z"}, true},
      {0s, {"z"}, false},
  };
  FakeClock clock;
  auto l = Limiter(clock, 2);
  for (size_t i = 0; i < steps.size(); i++) {
    clock.t += steps[i].advance;
    std::vector<std::string_view> keys(steps[i].keys.begin(), steps[i].keys.end());
    EXPECT_EQ(l->AllowAll(keys), steps[i].allowed) << "step " << i;
  }
  EXPECT_EQ(l->BucketCount(), 3u);
  // Two namespaces of one address: two namespace buckets, one address bucket.
  const std::string addr = "10.0.0.1";
  const std::string a = addr + '\0' + "a", b = addr + '\0' + "b";
  EXPECT_TRUE(l->AllowAll(std::vector<std::string_view>{addr, a}));
  EXPECT_TRUE(l->AllowAll(std::vector<std::string_view>{addr, b}));
  EXPECT_EQ(l->BucketCount(), 6u);
}

// Concurrent callers share one bucket without losing or double-spending a
// token: with the clock still, exactly the burst is admitted.
TEST(RateLimiterTest, ConcurrentCallersShareTheBucketExactly) {
  FakeClock clock;
  auto l = Limiter(clock, 1000);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        if (l->Allow("shared")) allowed++;
        (void)l->Allow("own-" + std::to_string(t * 1000 + i % 7));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 1000);
  EXPECT_EQ(l->BucketCount(), 1u + 8 * 7);
}

TEST(ClientAddressTest, ForwardedWalkFromTheRight) {
  const std::vector<AddressPrefix> trusted = ParseTrustedProxies({"127.0.0.1", "10.0.0.0/8", "::1"});
  struct Case {
    bool trust;
    std::string peer;
    std::vector<std::string> xff;
    std::string want;
  } cases[] = {
      {false, "127.0.0.1:5000", {"1.2.3.4"}, "127.0.0.1"},
      {true, "192.0.2.9:5000", {"1.2.3.4"}, "192.0.2.9"},
      {true, "127.0.0.1:5000", {}, "127.0.0.1"},
      {true, "127.0.0.1:5000", {"  "}, "127.0.0.1"},
      {true, "127.0.0.1:5000", {"1.2.3.4"}, "1.2.3.4"},
      {true, "127.0.0.1:5000", {"6.6.6.6, 1.2.3.4"}, "1.2.3.4"},
      {true, "127.0.0.1:5000", {"1.2.3.4, 10.0.0.2,10.9.9.9"}, "1.2.3.4"},
      {true, "127.0.0.1:5000", {"1.2.3.4, not-an-ip"}, "127.0.0.1"},
      {true, "127.0.0.1:5000", {"not-an-ip, 1.2.3.4"}, "1.2.3.4"},
      {true, "127.0.0.1:5000", {"10.0.0.1, 10.0.0.2"}, "127.0.0.1"},
      {true, "127.0.0.1:5000", {"6.6.6.6", "1.2.3.4"}, "1.2.3.4"},
      {true, "127.0.0.1:5000", {"::ffff:1.2.3.4"}, "1.2.3.4"},
      {true, "127.0.0.1:5000", {"2001:db8::1"}, "2001:db8::1"},
      {true, "[::1]:5000", {"1.2.3.4"}, "1.2.3.4"},
      {true, "127.0.0.1", {"1.2.3.4"}, "1.2.3.4"},
      {true, "[2001:db8::7]:80", {"1.2.3.4"}, "2001:db8::7"},
  };
  for (const Case& c : cases) {
    Headers h;
    for (const std::string& v : c.xff) h.Add("X-Forwarded-For", v);
    Request r = NewRequest("GET", "/v1/vectors", "", h, c.peer);
    EXPECT_EQ(ClientAddress(r, c.trust, trusted), c.want) << c.peer << " " << (c.xff.empty() ? "" : c.xff[0]);
  }
  Request r = NewRequest("GET", "/", "", {}, "127.0.0.1:1");
  EXPECT_EQ(ClientAddress(r, true, {}), "127.0.0.1");
}

// The chain as the server builds it, called in process.
// Lines from many threads reach the log whole, stamped, each thread's in
// the order it added them, once Flush returns; the destructor writes what
// is still held.
TEST(BackgroundLogTest, LinesArriveWholeStampedAndInOrder) {
  std::mutex mu;
  std::string out;
  int blocks = 0;
  auto write = [&](std::string_view block) {
    std::lock_guard lock(mu);
    out.append(block);
    blocks++;
  };
  constexpr int kThreads = 8, kPerThread = 2000;
  auto check = [&](int lines_per_thread) {
    std::lock_guard lock(mu);
    std::vector<int> next(kThreads, 0);
    const std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} t(\\d+) line (\\d+) x+");
    std::istringstream in(out);
    int count = 0;
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      const int t = std::stoi(m[1]);
      ASSERT_EQ(std::stoi(m[2]), next[t]) << l;
      next[t]++;
      count++;
    }
    EXPECT_EQ(count, kThreads * lines_per_thread);
    EXPECT_TRUE(out.empty() || out.back() == '\n');
  };
  auto add_lines = [&](BackgroundLog& log, int per_thread) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&log, t, per_thread] {
        for (int i = 0; i < per_thread; i++) {
          log.Add("t" + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(i % 300 + 1, 'x'));
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  {
    BackgroundLog log(write);
    add_lines(log, kPerThread);
    log.Flush();
    check(kPerThread);
    // Many lines share a write.
    std::lock_guard lock(mu);
    EXPECT_LT(blocks, kThreads * kPerThread / 4);
  }
  out.clear();
  {
    BackgroundLog log(write);
    add_lines(log, 100);
  }
  check(100);
}

// The audit file is kept open between lines, yet a rotation is followed:
// after a rename the next line starts a new file at the path, after a
// removal likewise, and lines from many threads stay whole.
TEST(AppendFileTest, FollowsRotationAndKeepsLinesWhole) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("brindlow-append-file-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::filesystem::path path = dir / "audit.log";
  {
    AppendFile file(path.string());
    file.Append("one\n");
    std::filesystem::rename(path, dir / "audit.log.1");
    file.Append("two\n");
    file.Append("three\n");
    EXPECT_EQ(read(path), "two\nthree\n");
    std::filesystem::remove(path);
    file.Append("four\n");
    EXPECT_EQ(read(dir / "audit.log.1"), "one\n");
    EXPECT_EQ(read(path), "four\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::filesystem::remove(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&file, t] {
        for (int i = 0; i < 500; i++) file.Append(std::string(100 + t, static_cast<char>('a' + t)) + "\n");
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream in(read(path));
  int lines = 0;
  for (std::string l; std::getline(in, l); lines++) {
    ASSERT_FALSE(l.empty());
    const int t = l[0] - 'a';
    EXPECT_EQ(l, std::string(100 + t, l[0]));
  }
  EXPECT_EQ(lines, 8 * 500);
  std::filesystem::remove_all(dir);
}

class MiddlewareServerTest : public ::testing::Test {
 protected:
  front::ServerOptions Options() {
    front::ServerOptions o;
    o.shard.snapshot_path = (dir_ / "snapshot.json").string();
    o.shard.wal_path = (dir_ / "wal.log").string();
    o.shard.vector_path = (dir_ / "vectors").string();
    o.disable_rate_limit = true;
    return o;
  }
  std::unique_ptr<Server> Build(front::ServerOptions o) {
    return testing::ServerOver(svc_, std::move(o));
  }
  static ResponseRecorder Do(Server& s, const std::string& method, const std::string& target, Headers h = {},
                             const std::string& peer = "192.0.2.1:1234") {
    ResponseRecorder w;
    Request r = NewRequest(method, target, "", std::move(h), peer);
    s.RootHandler()->Serve(w, r);
    return w;
  }
  static Headers Key(const std::string& key) {
    Headers h;
    h.Set("X-API-Key", key);
    return h;
  }

  brindlow::testing::TempDir tmp_;
  const std::filesystem::path dir_{tmp_.path()};
  std::shared_ptr<testing::FullFakeService> svc_ = std::make_shared<testing::FullFakeService>();
};

TEST_F(MiddlewareServerTest, RequestIDOnEveryAnswer) {
  front::ServerOptions o = Options();
  o.auth_enabled = true;
  o.auth_api_key = "k";
  auto s = Build(o);
  struct Case {
    std::string sent;  // "" sends no header
    std::string want;  // "" wants a generated ID
  } cases[] = {
      {"abc-1", "abc-1"},
      {"  abc-1 ", "abc-1"},
      {"a b", ""},
      {std::string(129, 'a'), ""},
      {"\xc3\xa9t\xc3\xa9", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Headers h = Key("k");
    if (!c.sent.empty()) h.Set("X-Request-ID", c.sent);
    ResponseRecorder w = Do(*s, "GET", "/v1/vectors", h);
    EXPECT_EQ(w.code, 200);
    std::string id = w.sent.Get("X-Request-ID");
    if (c.want.empty()) {
      EXPECT_TRUE(IsGeneratedID(id)) << c.sent << " -> " << id;
    } else {
      EXPECT_EQ(id, c.want);
    }
  }
  // Refused answers carry one too: the key stage's, and the gate's once
  // the server is closing.
  EXPECT_TRUE(IsGeneratedID(Do(*s, "GET", "/v1/vectors").sent.Get("X-Request-ID")));
  ASSERT_TRUE(s->Close().ok());
  ResponseRecorder closed = Do(*s, "GET", "/v1/health");
  EXPECT_EQ(closed.code, 503);
  EXPECT_TRUE(IsGeneratedID(closed.sent.Get("X-Request-ID")));
}

TEST_F(MiddlewareServerTest, KeyAndLimitStages) {
  front::ServerOptions o = Options();
  o.auth_enabled = true;
  o.auth_api_key = "k";
  o.disable_rate_limit = false;
  o.rate_limit_rps = 1;
  auto s = Build(o);
  const std::string limited_v1 = R"({"error":{"code":"rate_limited","message":"rate limit exceeded"}})"
                                 "\n";
  // Each row uses its own client address, so buckets do not mix.
  struct Case {
    std::string method, target, key;
    int first, second;  // two requests in the same instant
    std::string second_body;
  } cases[] = {
      {"GET", "/v1/vectors", "k", 200, 429, limited_v1},
      {"GET", "/vectors", "k", 200, 429, "rate limit exceeded\n"},
      {"GET", "/v1/vectors", "", 401, 429, limited_v1},
      {"GET", "/vectors", "wrong", 401, 429, "rate limit exceeded\n"},
      {"GET", "/v1/nothing-here", "", 401, 429, limited_v1},
      {"GET", "/v1/nothing-here", "k", 404, 429, limited_v1},
      // A checkpoint is costly: it needs the key and is limited.
      {"POST", "/admin/checkpoint", "", 401, 429, "rate limit exceeded\n"},
      {"POST", "/admin/checkpoint", "k", 204, 429, "rate limit exceeded\n"},
      {"POST", "/v1/admin/checkpoint", "k", 204, 429, limited_v1},
      // Public paths: neither.
      {"GET", "/health", "", 200, 200, "ok"},
      {"GET", "/v1/readyz", "", 200, 200, "ready"},
      {"GET", "/admin/app.js", "", 404, 404, "404 page not found\n"},
  };
  int client = 0;
  for (const Case& c : cases) {
    const std::string peer = "192.0.2." + std::to_string(++client) + ":1000";
    Headers h;
    if (!c.key.empty()) h.Set("X-API-Key", c.key);
    ResponseRecorder first = Do(*s, c.method, c.target, h, peer);
    ResponseRecorder second = Do(*s, c.method, c.target, h, peer);
    EXPECT_EQ(first.code, c.first) << c.method << " " << c.target << " " << c.key;
    EXPECT_EQ(second.code, c.second) << c.method << " " << c.target << " " << c.key;
    EXPECT_EQ(second.body, c.second_body) << c.target;
  }
  ResponseRecorder unauthorized = Do(*s, "GET", "/v1/vectors", {}, "198.51.100.1:1");
  EXPECT_EQ(unauthorized.body, R"({"error":{"code":"unauthorized","message":"unauthorized"}})"
                               "\n");
  EXPECT_EQ(Do(*s, "GET", "/vectors", {}, "198.51.100.2:1").body, "unauthorized\n");
}

// A namespace is chosen by the client: each request is charged to its
// address's own bucket as well as to the namespace's, so changing the
// namespace on every request gains nothing.
TEST_F(MiddlewareServerTest, NamespacesShareTheAddressBucket) {
  front::ServerOptions o = Options();
  o.disable_rate_limit = false;
  o.rate_limit_rps = 2;
  auto s = Build(o);
  const std::string none = "<none>";
  struct Case {
    std::string name;
    // The namespace header of each request, all in the same instant.
    std::vector<std::pair<std::string, int>> requests;
  } cases[] = {
      {"a new namespace per request", {{"n1", 200}, {"n2", 200}, {"n3", 429}, {"n4", 429}, {none, 429}}},
      {"namespaces a and b, then each again", {{"a", 200}, {"b", 200}, {"a", 429}, {"b", 429}}},
      {"no namespace, then one", {{none, 200}, {none, 200}, {"a", 429}}},
      {"blanks around a namespace are trimmed", {{"a", 200}, {" a ", 200}, {"a", 429}}},
      {"a namespace of 129 bytes counts as none",
       {{std::string(129, 'n'), 200}, {none, 200}, {std::string(129, 'n'), 429}}},
      {"a namespace of 128 bytes", {{std::string(128, 'n'), 200}, {std::string(128, 'm'), 200}, {none, 429}}},
  };
  int client = 0;
  for (const Case& c : cases) {
    const std::string peer = "192.0.2." + std::to_string(++client) + ":1000";
    for (size_t i = 0; i < c.requests.size(); i++) {
      Headers h;
      if (c.requests[i].first != none) h.Set("X-Brindlow-Namespace", c.requests[i].first);
      EXPECT_EQ(Do(*s, "GET", "/v1/vectors", h, peer).code, c.requests[i].second) << c.name << ", request " << i;
    }
  }
}

// With authentication off a browser could write through the API from any
// page; a state-changing request that a browser marks as cross-site, or
// whose origin is another host, is refused. Requests without those headers
// are served as before.
TEST_F(MiddlewareServerTest, CrossSiteWritesAreRefused) {
  front::ServerOptions o = Options();
  o.allowed_hosts = {"db", "db.example"};  // the Host check has a test of its own
  auto s = Build(o);
  const std::string refused_v1 =
      R"({"error":{"code":"cross_site_request","message":"cross-site request refused"}})"
      "\n";
  const std::string refused_plain = "cross-site request refused\n";
  struct Case {
    std::string name, method, target;
    std::map<std::string, std::string> headers;
    int status;
    std::string refusal;  // the body when refused
  } cases[] = {
      {"no browser headers", "POST", "/v1/vectors", {{"Host", "db:8080"}}, 201, ""},
      {"no Host, no Origin", "POST", "/vectors", {}, 201, ""},
      {"form from another site", "POST", "/v1/vectors",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, 403,
       refused_v1},
      {"unversioned path answers in plain text", "POST", "/vectors",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}}, 403, refused_plain},
      {"Sec-Fetch-Site cross-site", "POST", "/v1/vectors",
       {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}, 403, refused_v1},
      {"Sec-Fetch-Site in capitals", "DELETE", "/v1/vectors/v",
       {{"Sec-Fetch-Site", "Cross-Site"}}, 403, refused_v1},
      {"an opaque origin", "POST", "/v1/vectors", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, 403, refused_v1},
      {"same host, other port", "POST", "/v1/vectors",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:9090"}}, 403, refused_v1},
      {"origin without Host", "PUT", "/v1/vectors", {{"Origin", "http://127.0.0.1:8080"}}, 403, refused_v1},
      {"PATCH from another site", "PATCH", "/v1/admin/config",
       {{"Host", "db"}, {"Origin", "https://evil.example"}}, 403, refused_v1},
      {"checkpoint from another site", "POST", "/admin/checkpoint",
       {{"Host", "db"}, {"Sec-Fetch-Site", "cross-site"}}, 403, refused_plain},
      {"same origin", "POST", "/v1/vectors",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}}, 201,
       ""},
      {"same origin, host in another case", "POST", "/v1/vectors",
       {{"Host", "DB.example:8080"}, {"Origin", "http://db.example:8080"}}, 201, ""},
      {"default port written or not", "POST", "/v1/vectors",
       {{"Host", "db.example"}, {"Origin", "https://db.example:443"}}, 201, ""},
      {"IPv6 host", "POST", "/v1/vectors", {{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, 201, ""},
      {"typed into the address bar", "POST", "/v1/vectors", {{"Sec-Fetch-Site", "none"}}, 201, ""},
      // Reads change nothing: a cross-site GET is served.
      {"cross-site read", "GET", "/v1/vectors",
       {{"Host", "db"}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200, ""},
      {"a cross-site probe", "GET", "/health", {{"Sec-Fetch-Site", "cross-site"}}, 200, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.headers) h.Set(k, v);
    ResponseRecorder w;
    const std::string id = "v" + std::to_string(n++);
    const std::string sent_body = c.method == "POST" && c.target.ends_with("/vectors")
                                      ? R"({"id":")" + id + R"(","values":[1]})"
                                      : (c.method == "PATCH" ? "{}" : "");
    Request r = testing::NewRequest(c.method, c.target, sent_body, std::move(h));
    s->RootHandler()->Serve(w, r);
    EXPECT_EQ(w.code, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(w.body, c.refusal) << c.name;
      EXPECT_FALSE(w.sent.Get("X-Request-ID").empty()) << c.name;
    }
  }
  // Nothing refused reached the service: one vector per accepted POST, no
  // checkpoint.
  EXPECT_EQ(svc_->store.size(), 7u);
  EXPECT_EQ(svc_->checkpoints, 0);
}

// A page that rebinds its own name to this server's address sends writes
// whose Origin and Host agree, both its own name. With authentication off
// a write is served only for a Host that names this machine's loopback or
// one the operator listed; reads, searches sent by POST among them, are
// served whatever the Host, and with a key the check is the key's. Two
// Origin headers are never believed, and a request that names two hosts is
// malformed.
TEST_F(MiddlewareServerTest, WritesWithoutAKeyNeedAHostKnownToMeanThisServer) {
  const std::string host_refused = R"({"error":{"code":"host_not_allowed","message":"host not allowed"}})"
                                   "\n";
  const std::string cross_site = R"({"error":{"code":"cross_site_request","message":"cross-site request refused"}})"
                                 "\n";
  const std::string two_hosts = R"({"error":{"code":"ambiguous_host","message":"request names more than one host"}})"
                                "\n";
  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool auth;
    int status;
    std::string refusal = "";
  } cases[] = {
      {"rebinding page", "POST", "/v1/vectors",
       {{"Host", "evil.example:19190"}, {"Origin", "http://evil.example:19190"}}, false, 403, host_refused},
      {"rebinding page, no Origin", "DELETE", "/v1/vectors/v", {{"Host", "evil.example:19190"}}, false, 403,
       host_refused},
      {"rebinding page, PUT", "PUT", "/v1/vectors", {{"Host", "evil.example"}}, false, 403, host_refused},
      {"rebinding page, PATCH", "PATCH", "/v1/admin/config", {{"Host", "evil.example"}}, false, 403, host_refused},
      {"a Host that is no host", "POST", "/v1/vectors", {{"Host", "a b:1"}}, false, 403, host_refused},
      {"0.0.0.0 is not loopback", "POST", "/v1/vectors", {{"Host", "0.0.0.0:19190"}}, false, 403, host_refused},
      {"localhost", "POST", "/v1/vectors", {{"Host", "localhost:19190"}}, false, 201},
      {"LOCALHOST with a final dot", "POST", "/v1/vectors", {{"Host", "LOCALHOST.:19190"}}, false, 201},
      {"a name under .localhost", "POST", "/v1/vectors", {{"Host", "db.localhost"}}, false, 201},
      {"127.0.0.1", "POST", "/v1/vectors", {{"Host", "127.0.0.1:19190"}}, false, 201},
      {"127.1.2.3", "POST", "/v1/vectors", {{"Host", "127.1.2.3"}}, false, 201},
      {"::1", "POST", "/v1/vectors", {{"Host", "[::1]:19190"}}, false, 201},
      {"IPv4-mapped loopback", "POST", "/v1/vectors", {{"Host", "[::ffff:127.0.0.1]:19190"}}, false, 201},
      {"a listed name, any case and port", "POST", "/v1/vectors",
       {{"Host", "DB.Internal:8443"}, {"Origin", "https://db.internal:8443"}}, false, 201},
      {"a listed address", "POST", "/v1/vectors", {{"Host", "10.0.0.5:19190"}}, false, 201},
      {"a listed IPv6 address", "POST", "/v1/vectors", {{"Host", "[fd00::5]:19190"}}, false, 201},
      {"no Host (no browser omits it)", "POST", "/v1/vectors", {}, false, 201},
      {"a read from any host", "GET", "/v1/vectors", {{"Host", "evil.example"}}, false, 200},
      {"a search from any host", "POST", "/v1/vectors/search", {{"Host", "evil.example"}}, false, 200},
      {"a batch search from any host", "POST", "/vectors/search/batch", {{"Host", "evil.example:19190"}}, false, 200},
      {"a search path that is not canonical", "POST", "/v1/vectors/./search", {{"Host", "evil.example"}}, false, 403,
       host_refused},
      {"a write beside the searches", "POST", "/v1/vectors/batch", {{"Host", "evil.example"}}, false, 403,
       host_refused},
      {"a listed IPv6 address in another spelling", "POST", "/v1/vectors", {{"Host", "[FD00:0:0::5]"}}, false, 201},
      // h6: the vector the "localhost" case stored.
      {"a listed address with the port left out", "DELETE", "/v1/vectors/h6", {{"Host", "10.0.0.5"}}, false, 204},
      {"a wildcard is no host", "POST", "/v1/vectors", {{"Host", "*.internal"}}, false, 403, host_refused},
      {"two hosts, the first loopback", "POST", "/v1/vectors",
       {{"Host", "localhost"}, {"Host", "evil.example"}}, false, 400, two_hosts},
      {"two hosts that agree", "GET", "/v1/vectors", {{"Host", "localhost"}, {"host", "localhost"}}, false, 400,
       two_hosts},
      {"two hosts, with a key", "POST", "/v1/vectors", {{"Host", "db"}, {"Host", "db"}, {"X-API-Key", "k"}}, true, 400,
       two_hosts},
      {"with a key, the key decides", "POST", "/v1/vectors", {{"Host", "evil.example"}, {"X-API-Key", "k"}}, true,
       201},
      {"two origins", "POST", "/v1/vectors",
       {{"Host", "localhost:19190"}, {"Origin", "http://localhost:19190"}, {"Origin", "http://localhost:19190"}},
       false, 403, cross_site},
      {"two origins, with a key", "POST", "/v1/vectors",
       {{"Host", "db"}, {"Origin", "http://db"}, {"Origin", "http://evil.example"}, {"X-API-Key", "k"}}, true, 403,
       cross_site},
  };
  front::ServerOptions open = Options();
  open.allowed_hosts = {" db.internal ", "10.0.0.5:19190", "fd00::5", ""};
  front::ServerOptions keyed = open;
  keyed.auth_enabled = true;
  keyed.auth_api_key = "k";
  auto without_key = Build(open);
  auto with_key = Build(keyed);
  int n = 0;
  size_t stored = 0;
  for (const Case& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    const std::string id = "h" + std::to_string(n++);
    std::string body = c.method == "POST" ? R"({"id":")" + id + R"(","values":[1]})"
                                          : (c.method == "PATCH" || c.method == "PUT" ? "{}" : "");
    if (c.target.ends_with("/batch")) body = R"({"vectors":[)" + body + "]}";
    if (c.target.ends_with("/search")) body = R"({"values":[1],"k":1})";
    if (c.target.ends_with("/search/batch")) body = R"({"queries":[{"values":[1],"k":1}]})";
    ResponseRecorder w;
    Request r = testing::NewRequest(c.method, c.target, body, std::move(h));
    (c.auth ? with_key : without_key)->RootHandler()->Serve(w, r);
    EXPECT_EQ(w.code, c.status) << c.name << ": " << w.body;
    if (!c.refusal.empty()) {
      EXPECT_EQ(w.body, c.refusal) << c.name;
    }
    if (c.status == 201) stored++;
    if (c.status == 204) stored--;
  }
  EXPECT_EQ(svc_->store.size(), stored);  // nothing refused reached the service
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(MiddlewareServerTest, AccessAndAuditLog) {
  front::ServerOptions o = Options();
  o.auth_enabled = true;
  o.auth_api_key = "k";
  o.access_log_enabled = true;
  o.audit_log_path = (dir_ / "audit.log").string();
  o.trust_forwarded_for = true;
  o.trusted_proxies = {"127.0.0.1"};
  auto s = Build(o);

  Headers h = Key("k");
  h.Set("X-Request-ID", "req-1");
  h.Set("X-Brindlow-Namespace", " tenant\xff ");
  h.Set("X-Forwarded-For", "203.0.113.5");
  EXPECT_EQ(Do(*s, "GET", "/v1/vectors/missing%20one%FF?x=1", h, "127.0.0.1:9").code, 404);
  // Refused: no line.
  EXPECT_EQ(Do(*s, "GET", "/v1/vectors").code, 401);
  // An untrusted peer's forwarded address is not believed.
  Headers forged = Key("k");
  forged.Set("X-Request-ID", "req-2");
  forged.Set("X-Forwarded-For", "203.0.113.5");
  EXPECT_EQ(Do(*s, "GET", "/health", forged, "192.0.2.77:9").code, 200);

  std::string log = ReadAll(dir_ / "audit.log");
  std::regex line1(
      R"(\{"event":"http_request","request_id":"req-1","method":"GET","path":"/v1/vectors/missing one\\ufffd",)"
      R"("status":404,"duration_ms":\d+,"client_addr":"203.0.113.5","namespace":"tenant\\ufffd"\}\n)");
  std::regex line2(
      R"(\{"event":"http_request","request_id":"req-2","method":"GET","path":"/health",)"
      R"("status":200,"duration_ms":\d+,"client_addr":"192.0.2.77"\}\n)");
  size_t nl = log.find('\n');
  ASSERT_NE(nl, std::string::npos) << log;
  EXPECT_TRUE(std::regex_match(log.substr(0, nl + 1), line1)) << log;
  EXPECT_TRUE(std::regex_match(log.substr(nl + 1), line2)) << log;
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MiddlewareServerTest, AuditFileFailuresAreSilent) {
  front::ServerOptions o = Options();
  o.access_log_enabled = true;
  o.audit_log_path = (dir_ / "no-such-dir" / "audit.log").string();
  auto s = Build(o);
  EXPECT_EQ(Do(*s, "GET", "/v1/vectors").code, 200);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-dir"));
}

TEST_F(MiddlewareServerTest, StatusRecorderForwardsTheWriteDeadline) {
  front::ServerOptions o = Options();
  o.access_log_enabled = true;
  auto s = Build(o);
  ResponseRecorder w = Do(*s, "POST", "/admin/checkpoint");
  EXPECT_EQ(w.code, 204);
  EXPECT_GT(w.write_deadline, Clock::now() + std::chrono::minutes(1));
}

}  // namespace
}  // namespace brindlow::api
