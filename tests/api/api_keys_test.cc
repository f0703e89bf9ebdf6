// API keys: the check, the extraction from a request, the secret cache and
// the ways a running server's key is replaced, including the reload worker.
#include "front/api_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/fake_service.h"
#include "api/open_server.h"
#include "api/server.h"
#include "common/http_recorder.h"
#include "common/temp_dir.h"

namespace brindlow::api {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// Both sides are trimmed before comparing, Unicode blanks such as the non-breaking space included.
// A key that is blank after trimming never matches, not even another blank one. The comparison is
// case-sensitive.
TEST(ValidateAPIKeyTest, TrimsAndNeverMatchesBlank) {
  struct Case {
    std::string provided, expected;
    bool ok;
  } cases[] = {
      {"k3y", "k3y", true},
      {" k3y\t", "k3y", true},
      {"k3y", "\u00a0k3y\n", true},  // Unicode blanks trim too
      {"", "", false},
      {"  ", " ", false},
      {"k3y", "", false},
      {"", "k3y", false},
      {"k3y", "k3y2", false},
      {"k3y", "K3Y", false},
      {"abc", "abd", false},
  };
  for (const Case& c : cases) {
    // The failure message quotes both keys so that stray whitespace shows.
    EXPECT_EQ(front::ValidateAPIKey(c.provided, c.expected), c.ok) << "'" << c.provided << "' vs '" << c.expected << "'";
  }
}

// A trimmed "X-API-Key" wins over "Authorization". A header that trims to blank falls through to
// the Bearer scheme. The scheme matches in any case and needs at least one blank before a
// non-blank token. "Basic", a bare "Bearer" and "Bearerabc" all give an empty key.
TEST(AuthKeyFromHTTPRequestTest, HeadersAndSchemes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string key;
  } cases[] = {
      {{}, ""},
      {{{"X-API-Key", " abc "}}, "abc"},
      {{{"Authorization", "Bearer abc"}}, "abc"},
      {{{"Authorization", "bearer   abc  "}}, "abc"},
      {{{"Authorization", "BEARER abc"}}, "abc"},
      {{{"Authorization", "Basic YWJjOmRlZg=="}}, ""},
      {{{"Authorization", "Bearer"}}, ""},
      {{{"Authorization", "Bearerabc"}}, ""},
      {{{"X-API-Key", "abc"}, {"Authorization", "Bearer other"}}, "abc"},
      {{{"X-API-Key", "  "}, {"Authorization", "Bearer other"}}, "other"},
  };
  for (const Case& c : cases) {
    Headers h;
    // Add keeps every header given; the last two cases set both names on one request.
    for (const auto& [name, value] : c.headers) h.Add(name, value);
    Request r = NewRequest("GET", "/v1/vectors", "", h);
    // Only the first header's value labels a failure, which is enough to tell the cases apart.
    EXPECT_EQ(AuthKeyFromHTTPRequest(r), c.key) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

// The cache starts empty. Load refuses a value that trims to blank and keeps the earlier value and
// version. It stores an accepted value untrimmed, so " v1 " stays " v1 ". Clear empties both the
// value and the version.
TEST(SecretCacheTest, LoadRefusesBlankAndKeepsTheValueAsGiven) {
  front::SecretCache cache;
  EXPECT_EQ(cache.Current().value, "");
  ASSERT_TRUE(cache.Load({" v1 ", "a"}).ok());
  EXPECT_EQ(cache.Current().value, " v1 ");
  EXPECT_EQ(cache.Current().version, "a");
  // The refused load leaves version "a" in place, as the check three lines down shows.
  Error err = cache.Load({" \t", "b"});
  EXPECT_TRUE(Is(err, front::ErrSecretValueRequired)) << err.message();
  EXPECT_EQ(err.message(), "secret value is required");
  EXPECT_EQ(cache.Current().version, "a");
  cache.Clear();
  EXPECT_EQ(cache.Current().value, "");
  EXPECT_EQ(cache.Current().version, "");
}

// The queue holds at most one error. Offer reports false once one is held and after Close.
// ReceiveFor tells a timeout apart from the end of a closed queue.
TEST(ReloadErrorsTest, HoldsOneAndEndsWhenClosed) {
  front::ReloadErrors q;
  // An open, empty queue times out rather than reporting an end.
  EXPECT_TRUE(q.ReceiveFor(std::chrono::milliseconds(1)).timed_out);
  EXPECT_TRUE(q.Offer(Error::New(ErrorCode::kUnavailable, "first")));
  EXPECT_FALSE(q.Offer(Error::New(ErrorCode::kUnavailable, "second")));
  q.Close();
  EXPECT_FALSE(q.Offer(Error::New(ErrorCode::kUnavailable, "third")));
  // What was offered before the close is still delivered, then the end.
  std::optional<Error> got = q.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message(), "first");
  EXPECT_FALSE(q.Receive().has_value());
  // Closed and drained, even a 5 s wait reports the end and not a timeout.
  front::ReloadErrors::Received end = q.ReceiveFor(std::chrono::seconds(5));
  EXPECT_FALSE(end.timed_out);
  EXPECT_FALSE(end.error.has_value());
}

// A secret source whose answer the test sets; counts reads and lets the
// test wait for them.
class FakeProvider : public front::SecretProvider {
 public:
  // Each read records the name asked for and counts itself. The failure text carries the read's
  // number, so a test can tell which read's error reached a queue. The notify happens under the
  // lock, so WaitReads sees the new count.
  Result<front::SecretVersion> Read(std::stop_token, std::string_view name) override {
    std::lock_guard lock(mu_);
    names_.emplace_back(name);
    reads_++;
    Result<front::SecretVersion> out = fail_ ? Result<front::SecretVersion>(Error::New(ErrorCode::kUnavailable,
                                                                          "read failure " + std::to_string(reads_)))
                                      : Result<front::SecretVersion>(answer_);
    cv_.notify_all();
    return out;
  }
  void Answer(front::SecretVersion v) {
    std::lock_guard lock(mu_);
    answer_ = std::move(v);
    // A new answer also clears an earlier Fail, so a test switches from failing to answering with
    // one call.
    fail_ = false;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // True once at least n reads happened (within 10 s).
  bool WaitReads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= n; });
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  front::SecretVersion answer_;
  bool fail_ = false;
  int reads_ = 0;
  std::vector<std::string> names_;
};

class APIKeyServerTest : public ::testing::Test {
 protected:
  // Each server gets its own files under the temp dir. Rate limiting is off so the many requests
  // in one test are never refused. auth=false builds a server that checks no key.
  std::unique_ptr<Server> Build(std::string key, bool auth = true) {
    front::ServerOptions o;
    o.shard.snapshot_path = (dir_ / "snapshot.json").string();
    o.shard.wal_path = (dir_ / "wal.log").string();
    o.shard.vector_path = (dir_ / "vectors").string();
    o.disable_rate_limit = true;
    o.auth_enabled = auth;
    o.auth_api_key = std::move(key);
    auto svc = std::make_shared<testing::FullFakeService>();
    return testing::ServerOver(svc, std::move(o));
  }

  // The status of GET /v1/vectors with the key in "X-API-Key" (none when
  // key is empty).
  static int Get(Server& s, const std::string& key, const std::string& path = "/v1/vectors") {
    Headers h;
    // Leaving the header out for "" sends a request with no key at all, not one with an empty key.
    if (!key.empty()) h.Set("X-API-Key", key);
    ResponseRecorder w;
    Request r = NewRequest("GET", path, "", h);
    // The request goes straight to the root handler, with no socket involved.
    s.RootHandler()->Serve(w, r);
    return w.code;
  }

  // Waits until the server's effective key is want (within 10 s).
  static bool WaitKey(Server& s, const std::string& want) {
    // 1000 tries 10 ms apart bound the wait to about 10 s.
    for (int i = 0; i < 1000; i++) {
      if (s.CurrentAPIKey() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  brindlow::testing::TempDir tmp_;
  // dir_ is built from tmp_, so tmp_ must stay declared first.
  const std::filesystem::path dir_{tmp_.path()};
};

// A configured key is cached untrimmed under version "config". Requests still match it after
// trimming, so "cfg-key" passes. With auth off nothing is cached and a keyless request succeeds.
TEST_F(APIKeyServerTest, ConfiguredKeyIsCachedAsConfig) {
  auto s = Build(" cfg-key ");
  EXPECT_EQ(s->CurrentAPIKey(), " cfg-key ");
  EXPECT_EQ(s->secret_cache().Current().version, "config");
  EXPECT_EQ(Get(*s, "cfg-key"), 200);
  EXPECT_EQ(Get(*s, "other"), 401);
  EXPECT_EQ(Get(*s, ""), 401);

  auto none = Build("", false);
  EXPECT_EQ(none->CurrentAPIKey(), "");
  EXPECT_EQ(none->secret_cache().Current().version, "");
  EXPECT_EQ(Get(*none, ""), 200);
}

TEST_F(APIKeyServerTest, RotationTakesEffectAtOnceAndBlankRefusesEverything) {
  auto s = Build("old");
  // Rotation trims, so "  new  " becomes "new", with version "runtime". The old key is refused at
  // once.
  s->RotateAPIKey("  new  ");
  EXPECT_EQ(s->CurrentAPIKey(), "new");
  EXPECT_EQ(s->secret_cache().Current().version, "runtime");
  EXPECT_EQ(Get(*s, "new"), 200);
  EXPECT_EQ(Get(*s, "old"), 401);

  // Rotated to blank: the routes stay closed, the public ones open.
  s->RotateAPIKey(" ");
  // A blank rotation empties the cache. Since a blank key never validates, every key gets 401, the
  // empty one included, while /v1/health needs none.
  EXPECT_EQ(s->CurrentAPIKey(), "");
  EXPECT_EQ(s->secret_cache().Current().value, "");
  for (std::string key : {"", "new", "old", " "}) EXPECT_EQ(Get(*s, key), 401) << "'" << key << "'";
  EXPECT_EQ(Get(*s, "", "/v1/health"), 200);

  // Rotating to a real key again opens the routes once more.
  s->RotateAPIKey("again");
  EXPECT_EQ(Get(*s, "again"), 200);
}

// Readers never see a torn or missing key while another thread rotates.
TEST_F(APIKeyServerTest, RotationWhileRequestsRun) {
  auto s = Build("a");
  std::atomic<bool> stop{false};
  // The rotator alternates between "a" and "b" until stopped, racing every read and request below.
  std::thread rotator([&] {
    for (int i = 0; !stop.load(); i++) s->RotateAPIKey(i % 2 ? "a" : "b");
  });
  int bad = 0;
  for (int i = 0; i < 2000; i++) {
    std::string key = s->CurrentAPIKey();
    if (key != "a" && key != "b") bad++;
    // Either 200 or 401 is right, depending on which key is current at that moment. Anything else,
    // such as a 500, counts as bad.
    int status = Get(*s, "a");
    if (status != 200 && status != 401) bad++;
  }
  // The rotator is stopped and joined before the count is checked, so it no longer touches the
  // server.
  stop = true;
  rotator.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(APIKeyServerTest, LoadFromProvider) {
  auto s = Build("cfg");
  // A null provider is refused before anything is read.
  EXPECT_TRUE(Is(s->LoadAPIKeyFromProvider({}, nullptr, "k"), front::ErrSecretProviderRequired));

  FakeProvider p;
  p.Fail();
  Error err = s->LoadAPIKeyFromProvider({}, &p, "k");
  // The provider's error comes back unwrapped, with its text and its kUnavailable code, and the
  // configured key stays.
  EXPECT_EQ(err.message(), "read failure 1");
  EXPECT_EQ(err.code(), ErrorCode::kUnavailable);
  EXPECT_EQ(s->CurrentAPIKey(), "cfg");

  p.Answer({"  ", "v0"});
  EXPECT_TRUE(Is(s->LoadAPIKeyFromProvider({}, &p, "k"), front::ErrSecretValueRequired));
  EXPECT_EQ(s->CurrentAPIKey(), "cfg");

  p.Answer({" from-source ", "v1"});
  ASSERT_TRUE(s->LoadAPIKeyFromProvider({}, &p, "api-key").ok());
  // The name passed in is the one read, and an accepted value keeps its surrounding blanks while
  // requests still match the trimmed form.
  EXPECT_EQ(s->CurrentAPIKey(), " from-source ");  // the cache keeps it as given
  EXPECT_EQ(s->secret_cache().Current().version, "v1");
  EXPECT_EQ(Get(*s, "from-source"), 200);
  EXPECT_EQ(Get(*s, "cfg"), 401);
  EXPECT_EQ(p.Names().back(), "api-key");
}

TEST_F(APIKeyServerTest, ReloadAppliesEachVersionOnce) {
  auto s = Build("cfg");
  auto p = std::make_shared<FakeProvider>();
  p->Answer({"k1", "v1"});
  // The worker reads every 2 ms and applies a version only when it differs from the one it last
  // applied.
  std::shared_ptr<front::ReloadErrors> errors = s->StartAPIKeyReload({}, p, "api-key", std::chrono::milliseconds(2));
  ASSERT_TRUE(WaitKey(*s, "k1"));

  // The same version again is not applied over a later rotation.
  s->RotateAPIKey("manual");
  // Counting reads before the wait means three further reads happen after the rotation. So the
  // worker met v1 again at least three times and left "manual" alone.
  int reads = p->Reads();
  ASSERT_TRUE(p->WaitReads(reads + 3));
  EXPECT_EQ(s->CurrentAPIKey(), "manual");

  // A new version is applied at the next tick.
  p->Answer({"k2", "v2"});
  ASSERT_TRUE(WaitKey(*s, "k2"));
  EXPECT_EQ(s->secret_cache().Current().version, "v2");
  EXPECT_EQ(Get(*s, "k2"), 200);

  // A blank secret is an error on the queue and changes nothing.
  p->Answer({" ", "v3"});
  // Receive blocks until the worker offers the refusal of v3.
  std::optional<Error> got = errors->Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Is(*got, front::ErrSecretValueRequired)) << got->message();
  EXPECT_EQ(s->CurrentAPIKey(), "k2");
  // front() is the first read ever made, so the worker read the name it was given from the start.
  EXPECT_EQ(p->Names().front(), "api-key");
}

TEST_F(APIKeyServerTest, ReloadQueueKeepsTheFirstErrorAndClosesWithTheStop) {
  auto s = Build("cfg");
  auto p = std::make_shared<FakeProvider>();
  // The provider fails every read, and the worker reads every 1 ms, so errors arrive faster than
  // the test takes them.
  p->Fail();
  std::stop_source stop;
  std::shared_ptr<front::ReloadErrors> errors =
      s->StartAPIKeyReload(stop.get_token(), p, "api-key", std::chrono::milliseconds(1));
  ASSERT_TRUE(p->WaitReads(3));
  std::optional<Error> got = errors->Receive();
  ASSERT_TRUE(got.has_value());
  // The queue had room only for the first error, and every later read's error was dropped.
  EXPECT_EQ(got->message(), "read failure 1");  // the later ones found it full
  EXPECT_EQ(s->CurrentAPIKey(), "cfg");

  // Stopping the caller's token ends the worker and closes its queue.
  stop.request_stop();
  // Drain what arrived meanwhile; then the end.
  for (int i = 0; i < 2; i++) {
    // At most one error, offered after the first was taken, can still be waiting. The next receive
    // must report the end.
    front::ReloadErrors::Received r = errors->ReceiveFor(std::chrono::seconds(10));
    ASSERT_FALSE(r.timed_out);
    if (!r.error) break;
    ASSERT_EQ(i, 0) << "more than one error held";
  }
  int reads = p->Reads();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // No read in 20 ms shows the worker has ended, not just that its queue closed.
  EXPECT_EQ(p->Reads(), reads);
}

TEST_F(APIKeyServerTest, CloseJoinsReloadWorkers) {
  auto s = Build("cfg");
  auto p = std::make_shared<FakeProvider>();
  p->Answer({"k1", "v1"});
  // Neither stops on its own: the caller's stop never fires, the interval
  // is long.
  std::shared_ptr<front::ReloadErrors> a = s->StartAPIKeyReload({}, p, "a", std::chrono::hours(1));
  std::shared_ptr<front::ReloadErrors> b = s->StartAPIKeyReload({}, p, "b", std::chrono::milliseconds(1));
  // Three reads show the fast worker is running before Close.
  ASSERT_TRUE(p->WaitReads(3));
  ASSERT_TRUE(s->Close().ok());
  // Closed by the time Close returns: the workers have ended.
  for (auto& q : {a, b}) {
    // A zero wait reports the end only if the queue was already closed when Close returned.
    front::ReloadErrors::Received r = q->ReceiveFor(std::chrono::nanoseconds(0));
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.error.has_value());
  }
  int reads = p->Reads();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(p->Reads(), reads);
}

TEST_F(APIKeyServerTest, ReloadWithoutProviderAnswersAtOnce) {
  auto s = Build("cfg");
  // With no provider no worker starts: the error is queued and the queue closed before the call
  // returns.
  std::shared_ptr<front::ReloadErrors> errors = s->StartAPIKeyReload({}, nullptr, "k", std::chrono::seconds(1));
  std::optional<Error> got = errors->Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message(), "secret provider is required");
  EXPECT_FALSE(errors->Receive().has_value());
}

}  // namespace
}  // namespace brindlow::api
