// The brindlow-server program from the outside: started on a free port with
// its own configuration file, spoken to over HTTP (and TLS), stopped with
// signals. Nothing here links the server code.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "api/http_test_client.h"
#include "common/temp_dir.h"

namespace {

using brindlow::api::testing::Answer;
using brindlow::api::testing::TestClient;
namespace fs = std::filesystem;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the program.
class ServerProcess {
 public:
  // config: YAML text; "{port}" and "{dir}" are filled in.
  ServerProcess(const fs::path& dir, std::string config, std::vector<std::pair<std::string, std::string>> env = {})
      : dir_(dir), port_(FreePort()) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{port}", std::to_string(port_)},
                              {"{dir}", dir.string()}}) {
      for (size_t at; (at = config.find(key)) != std::string::npos;) config.replace(at, key.size(), value);
    }
    fs::create_directories(dir);
    std::ofstream(dir / "config.yaml") << config;
    log_ = dir / "stderr.log";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      unsetenv("VECTOR_DB_CONFIG");
      unsetenv("VECTOR_DB_PPROF_ADDR");
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::string cfg = (dir / "config.yaml").string();
      execl(BRINDLOW_SERVER_BINARY, "brindlow-server", "-config", cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  std::string Log() const { return ReadFile(log_); }

  // Waits until the server answers its liveness probe.
  bool WaitReady(SSL_CTX* ctx = nullptr) {
    for (int i = 0; i < 200; i++) {
      if (Exited(std::chrono::milliseconds(0))) return false;
      TestClient c("127.0.0.1", port_, ctx, std::chrono::milliseconds(500));
      if (c.Connected() && (ctx == nullptr || c.HandshakeOK()) &&
          c.Send("GET /livez HTTP/1.1\r\nHost: t\r\n\r\n") && c.Read().status == 200) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // True once the process has ended within timeout; status() then holds
  // its exit status (or 128 + signal).
  bool Exited(std::chrono::milliseconds timeout) {
    if (exited_) return true;
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  int status() const { return status_; }

 private:
  fs::path dir_, log_;
  int port_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

class BlackBoxTest : public ::testing::Test {
 protected:
  static std::string BaseConfig(const std::string& extra_server = "", const std::string& extra = "") {
    return "server:\n  port: \"{port}\"\n  rate_limit_rps: 0\n" + extra_server +
           "database:\n  snapshot_path: \"{dir}/data/snapshot.json\"\n  wal_path: \"{dir}/data/wal.log\"\n"
           "  vector_path: \"{dir}/data/vectors\"\n" +
           extra;
  }

  brindlow::testing::TempDir tmp_;
  const fs::path dir_{tmp_.path()};
};

Answer Call(int port, const std::string& method, const std::string& target, const std::string& body = "",
            SSL_CTX* ctx = nullptr) {
  TestClient c("127.0.0.1", port, ctx);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!c.Send(req)) return Answer{};
  return c.Read(method == "HEAD");
}

std::string Envelope(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}\n";
}

// The last line of the log, with the standard date-time prefix checked.
std::string LastLogLine(const std::string& log) {
  std::string s = log;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::string line = s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  if (!std::regex_search(line, kPrefix)) return "<no date prefix> " + line;
  return line.substr(20);
}

TEST_F(BlackBoxTest, ServesTheVectorAPI) {
  ServerProcess p(dir_, BaseConfig());
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  int port = p.port();

  // The session of the README.
  EXPECT_EQ(Call(port, "POST", "/v1/vectors", R"({"id":"doc-1","values":[0.1,0.2,0.3]})").status, 201);
  EXPECT_EQ(Call(port, "POST", "/v1/vectors/batch",
                 R"({"vectors":[{"id":"doc-2","values":[0.3,0.2,0.1]},{"id":"doc-3","values":[1,1,1]}]})")
                .status,
            201);
  Answer a = Call(port, "GET", "/v1/vectors/doc-1");
  EXPECT_EQ(a.status, 200);
  // Values are stored at single precision and answered as doubles.
  EXPECT_EQ(a.body, "{\"id\":\"doc-1\",\"values\":[0.10000000149011612,0.20000000298023224,0.30000001192092896]}\n");
  EXPECT_EQ(a.Get("content-type"), "application/json");
  a = Call(port, "POST", "/v1/vectors/search", R"({"values":[0.1,0.2,0.3],"k":2})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.rfind("[{\"id\":\"doc-1\",\"distance\":0},{\"id\":\"doc-2\",\"distance\":0.28", 0), 0u) << a.body;
  a = Call(port, "GET", "/v1/vectors?limit=2");
  EXPECT_EQ(a.body,
            "{\"vectors\":[{\"id\":\"doc-1\",\"values\":[0.10000000149011612,0.20000000298023224,0.30000001192092896]},"
            "{\"id\":\"doc-2\",\"values\":[0.30000001192092896,0.20000000298023224,0.10000000149011612]}],"
            "\"next_cursor\":\"ZG9jLTI\"}\n");
  a = Call(port, "GET", "/v1/vectors?limit=2&ids_only=true&cursor=ZG9jLTI");
  EXPECT_EQ(a.body, "{\"vectors\":[{\"id\":\"doc-3\"}]}\n");
  EXPECT_EQ(Call(port, "DELETE", "/v1/vectors/doc-3").status, 204);
  a = Call(port, "GET", "/v1/vectors/doc-3");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, Envelope("not_found", "vector not found"));
  a = Call(port, "GET", "/vectors/doc-3");
  EXPECT_EQ(a.body, "vector not found\n");

  // Method rules, error forms and the multiplexer's own answers.
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"PUT", "/v1/vectors", "", 405, Envelope("method_not_allowed", "method not allowed")},
      {"PUT", "/vectors", "", 405, "method not allowed\n"},
      {"HEAD", "/health", "", 405, ""},
      {"GET", "/v1/unknown", "", 404, "404 page not found\n"},
      {"GET", "/vectors/search", "", 405, "method not allowed\n"},
      {"POST", "/v1/vectors", "{", 400, Envelope("invalid_json", "invalid JSON payload")},
      {"POST", "/v1/vectors", R"({"values":[1,2]})", 400, Envelope("invalid_argument", "id is required")},
      {"POST", "/v1/vectors", R"({"id":"doc-1","values":[1,2,3]})", 409,
       Envelope("already_exists", "vector with this ID already exists")},
      {"POST", "/v1/vectors/search", R"({"values":[1,2,3]})", 400,
       Envelope("invalid_argument", "k must be greater than 0")},
      {"POST", "/v1/vectors/search", R"({"values":[1,2,3],"k":1,"metric":" l2"})", 400,
       "unsupported search metric\n"},
      {"GET", "/v1/vectors?limit=0", "", 400, Envelope("invalid_argument", "limit must be a positive integer")},
      {"GET", "/v1/vectors?cursor=***", "", 400, Envelope("invalid_argument", "cursor must be a valid list cursor")},
      {"GET", "/health", "", 200, "ok"},
      {"GET", "/v1/readyz", "", 200, "ready"},
  };
  for (const Case& c : cases) {
    a = Call(port, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target << " " << c.body;
  }
  a = Call(port, "GET", "/v1/./vectors/doc-1?x=1");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.Get("location"), "/v1/vectors/doc-1?x=1");
  EXPECT_FALSE(a.Get("date").empty());

  // Namespaces become metadata, which the service stores; it does not
  // filter by them yet: the API's answers for such a service.
  a = Call(port, "POST", "/v1/vectors", R"({"id":"ns-1","values":[5,5,5],"namespace":"team-a"})");
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(Call(port, "GET", "/v1/vectors/ns-1").status, 200);
  a = Call(port, "POST", "/vectors/search", R"({"values":[0.1,0.2,0.3],"k":5,"namespace":"team-a"})");
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.body, "filtered search is not supported\n");
  a = Call(port, "POST", "/v1/vectors/search", R"({"values":[0.1,0.2,0.3],"k":5,"filter_ids":["doc-1"]})");
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.body, "filtered search is not supported\n");

  // A body nested far deeper than any reader's stack is malformed input,
  // and the server goes on.
  const std::string deep = std::string(66000, '[') + std::string(66000, ']');
  a = Call(port, "POST", "/v1/vectors", R"({"id":"deep","values":[1,2,3],"x":)" + deep + "}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Envelope("invalid_json", "invalid JSON payload"));
  EXPECT_EQ(Call(port, "GET", "/health").status, 200);

  // An ID with a slash, sent escaped.
  EXPECT_EQ(Call(port, "POST", "/vectors", R"({"id":"a/b","values":[1,1,1]})").status, 201);
  EXPECT_EQ(Call(port, "GET", "/v1/vectors/a%2Fb").status, 200);

  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(std::chrono::seconds(15)));
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(LastLogLine(p.Log()), "Server stopped");
  EXPECT_NE(p.Log().find("Starting HTTP server on port :" + std::to_string(port)), std::string::npos);
}

std::string Lines(int n, int bad_at = -1) {
  std::string body;
  for (int i = 0; i < n; i++) {
    if (i == bad_at) {
      body += "{\"id\": \"s\", oops}\n";
    } else {
      body += "{\"id\":\"s" + std::to_string(10000 + i) + "\",\"values\":[" + std::to_string(i) + ",1]}\n";
    }
  }
  return body;
}

// search.ann_backend: ivf end to end: public IDs come back right after a
// delete and a re-add, and again after a restart.
TEST_F(BlackBoxTest, IVFBackendAnswersPublicIDsAcrossRestart) {
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VECTOR_DB_SEARCH_MODE", "ann"}, {"VECTOR_DB_ANN_BACKEND", "ivf"}, {"VECTOR_DB_IVF_CENTROIDS", "4"}};
  auto values = [](int i) { return "[" + std::to_string(i) + "," + std::to_string(i % 7) + ",1]"; };
  auto search = [&](int port, int i) {
    return Call(port, "POST", "/v1/vectors/search", "{\"values\":" + values(i) + ",\"k\":1}").body;
  };
  {
    ServerProcess p(dir_, BaseConfig(), env);
    ASSERT_TRUE(p.WaitReady()) << p.Log();
    std::string batch = "{\"vectors\":[";
    for (int i = 0; i < 40; ++i) {
      batch += (i ? "," : "") + std::string("{\"id\":\"v") + std::to_string(i) + "\",\"values\":" + values(i) + "}";
    }
    ASSERT_EQ(Call(p.port(), "POST", "/v1/vectors/batch", batch + "]}").status, 201);
    ASSERT_EQ(Call(p.port(), "DELETE", "/v1/vectors/v10").status, 204);
    ASSERT_EQ(Call(p.port(), "POST", "/v1/vectors", "{\"id\":\"again\",\"values\":" + values(10) + "}").status, 201);
    EXPECT_EQ(search(p.port(), 10), "[{\"id\":\"again\",\"distance\":0}]\n");
    EXPECT_EQ(search(p.port(), 23), "[{\"id\":\"v23\",\"distance\":0}]\n");
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Exited(std::chrono::seconds(20)));
  }
  ServerProcess q(dir_, BaseConfig(), env);
  ASSERT_TRUE(q.WaitReady()) << q.Log();
  EXPECT_EQ(search(q.port(), 10), "[{\"id\":\"again\",\"distance\":0}]\n");
  EXPECT_EQ(search(q.port(), 31), "[{\"id\":\"v31\",\"distance\":0}]\n");
}

TEST_F(BlackBoxTest, StreamAndBodyLimits) {
  ServerProcess p(dir_, BaseConfig("", "limits:\n  max_body_bytes: 200\n  max_vector_dim: 8\n"));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  int port = p.port();
  Answer a = Call(port, "POST", "/v1/vectors/stream", Lines(600, 299));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Envelope("invalid_argument", "invalid NDJSON vector"));
  a = Call(port, "GET", "/v1/vectors?limit=1000&ids_only=1");
  EXPECT_EQ(std::count(a.body.begin(), a.body.end(), '{') - 1, 256) << "the first batch stays";

  // The stream is not held to the body limit; single requests are.
  a = Call(port, "POST", "/vectors/stream", Lines(600));
  EXPECT_EQ(a.status, 500) << "the stream has no duplicate mapping";
  a = Call(port, "POST", "/v1/vectors/stream", "");
  EXPECT_EQ(a.body, "{\"committed\":0}\n");
  std::string big = R"({"id":"big","values":[)" + std::string(300, '1') + "]}";
  a = Call(port, "POST", "/v1/vectors", big);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Envelope("invalid_json", "invalid JSON payload"));
  a = Call(port, "POST", "/v1/vectors/stream", big + "\n");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Envelope("invalid_argument", "invalid NDJSON vector"));
}

TEST_F(BlackBoxTest, GracefulStopFinishesTheRequestInFlight) {
  ServerProcess p(dir_, BaseConfig());
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  std::string body = R"({"id":"slow","values":[1,2,3]})";
  TestClient c("127.0.0.1", p.port());
  ASSERT_TRUE(c.Send("POST /v1/vectors HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.Signal(SIGINT);  // a second signal changes nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(p.Exited(std::chrono::milliseconds(0)));
  // No new connections once stopping.
  TestClient late("127.0.0.1", p.port(), nullptr, std::chrono::milliseconds(500));
  EXPECT_FALSE(late.Connected() && late.Send("GET /livez HTTP/1.1\r\nHost: t\r\n\r\n") && late.Read().ok);
  ASSERT_TRUE(c.Send(body.substr(10)));
  Answer a = c.Read();
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.Get("connection"), "close");
  ASSERT_TRUE(p.Exited(std::chrono::seconds(15)));
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(LastLogLine(p.Log()), "Server stopped");
}

TEST_F(BlackBoxTest, ExitStatuses) {
  {
    fs::create_directories(dir_ / "yaml");
    ServerProcess p(dir_ / "yaml", "server: [unclosed\n");
    ASSERT_TRUE(p.Exited(std::chrono::seconds(10)));
    EXPECT_EQ(p.status(), 1);
    EXPECT_EQ(LastLogLine(p.Log()).rfind("failed to initialize server: load config: ", 0), 0u) << p.Log();
  }
  {
    // The port is taken by another listener.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    ServerProcess p(dir_ / "busy", BaseConfig());
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(p.port()));
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd, 1) == 0;
    ASSERT_TRUE(p.Exited(std::chrono::seconds(10)));
    if (bound) {
      EXPECT_EQ(p.status(), 1);
      EXPECT_EQ(LastLogLine(p.Log()).rfind("server stopped with error: serve HTTP: listen tcp :", 0), 0u) << p.Log();
    }
    close(fd);
  }
  // A damaged file stops the start, naming itself (and, in the WAL, the line).
  struct Damaged {
    const char* name;
    const char* file;
    std::string text;
    std::string want;  // after the file's path
  } damaged[] = {
      {"wal", "wal.log",
       "{\"op\":\"upsert\",\"id\":\"a\",\"values\":[1]}\n{\"op\":\"upsert\",\"id\":oops}\n"
       "{\"op\":\"delete\",\"id\":\"a\"}\n",
       " line 2: json: "},
      {"snapshot", "snapshot.json", "{\"a\":[1],\"b\":oops}", ": json: "},
  };
  for (const Damaged& d : damaged) {
    SCOPED_TRACE(d.name);
    const fs::path data = dir_ / d.name / "data";
    fs::create_directories(data);
    std::ofstream(data / d.file) << d.text;
    ServerProcess p(dir_ / d.name, BaseConfig());
    ASSERT_TRUE(p.Exited(std::chrono::seconds(10)));
    EXPECT_EQ(p.status(), 2);
    const std::string want = std::string(d.name) + " " + (data / d.file).string() + d.want;
    EXPECT_NE(p.Log().find(want), std::string::npos) << p.Log();
  }
  {
    ServerProcess p(dir_ / "shards",
                    BaseConfig("", "  shard_count: 3\n  shard_routing: rendezvous-v1\n  shard_ids: [a, b]\n"));
    ASSERT_TRUE(p.Exited(std::chrono::seconds(10)));
    EXPECT_EQ(p.status(), 2);
    EXPECT_NE(p.Log().find("build rendezvous shard router: shard_count=3 does not match shard_ids=2"),
              std::string::npos)
        << p.Log();
  }
}

TEST_F(BlackBoxTest, ProfilingListener) {
  int pprof_port = FreePort();
  ServerProcess p(dir_, BaseConfig(), {{"VECTOR_DB_PPROF_ADDR", " 127.0.0.1:" + std::to_string(pprof_port) + " "}});
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  Answer a;
  for (int i = 0; i < 100 && !a.ok; i++) {
    a = Call(pprof_port, "GET", "/debug/pprof/");
    if (!a.ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("goroutine"), std::string::npos);
  a = Call(pprof_port, "GET", "/debug/pprof/goroutine");
  EXPECT_NE(a.body.find("tid "), std::string::npos) << a.body;
  a = Call(pprof_port, "GET", "/debug/pprof/heap");
  EXPECT_NE(a.body.find("VmRSS"), std::string::npos) << a.body;
  a = Call(pprof_port, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(a.body.rfind(std::string("brindlow-server\0-config", 23), 0), 0u);
  a = Call(pprof_port, "GET", "/debug/pprof/profile?seconds=1");
  EXPECT_NE(a.body.find("CPU time over 1s"), std::string::npos) << a.body;

  // A second server whose profiling address is taken runs on.
  ServerProcess q(dir_ / "second", BaseConfig(), {{"VECTOR_DB_PPROF_ADDR", ":" + std::to_string(pprof_port)}});
  ASSERT_TRUE(q.WaitReady()) << q.Log();
  for (int i = 0; i < 100 && q.Log().find("pprof server stopped: ") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(q.Log().find("pprof server stopped: listen tcp "), std::string::npos) << q.Log();
  EXPECT_NE(q.Log().find("warning: profiling listener on :"), std::string::npos) << q.Log();
  q.Signal(SIGINT);
  ASSERT_TRUE(q.Exited(std::chrono::seconds(15)));
  EXPECT_EQ(q.status(), 0);
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(std::chrono::seconds(15)));
  EXPECT_EQ(p.status(), 0);
}

// TLS with certificates made by the openssl command.
class BlackBoxTLSTest : public BlackBoxTest {
 protected:
  void SetUp() override {
    BlackBoxTest::SetUp();
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    fs::create_directories(dir_ / "pki");
    std::string script = "(cd " + (dir_ / "pki").string() +
                         " && K='-newkey rsa:2048 -nodes'"
                         " && openssl req -x509 $K -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca"
                         " && openssl req $K -keyout server.key -out server.csr -subj /CN=localhost"
                         " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                         " -out server.pem -days 2"
                         " && openssl req $K -keyout client.key -out client.csr -subj /CN=client"
                         " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                         " -out client.pem -days 2"
                         " && echo not a certificate > empty-ca.pem) >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0);
  }

  std::string TLSConfig(const std::string& ca) {
    std::string pki = (dir_ / "pki").string();
    return BaseConfig() + "security:\n  transport:\n    tls_enabled: true\n    cert_file: " + pki +
           "/server.pem\n    key_file: " + pki + "/server.key\n" +
           (ca.empty() ? "" : "    client_ca_file: " + pki + "/" + ca + "\n");
  }

  SSL_CTX* Client(bool with_cert) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (with_cert) {
      SSL_CTX_use_certificate_file(ctx, (dir_ / "pki" / "client.pem").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, (dir_ / "pki" / "client.key").c_str(), SSL_FILETYPE_PEM);
    }
    ctxs_.push_back(ctx);
    return ctx;
  }

  void TearDown() override {
    for (SSL_CTX* c : ctxs_) SSL_CTX_free(c);
    BlackBoxTest::TearDown();
  }

  std::vector<SSL_CTX*> ctxs_;
};

TEST_F(BlackBoxTLSTest, ServesOverTLSWithAndWithoutClientCertificates) {
  {
    ServerProcess p(dir_ / "plain", TLSConfig(""));
    ASSERT_TRUE(p.WaitReady(Client(false))) << p.Log();
    Answer a = Call(p.port(), "GET", "/health", "", Client(false));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Exited(std::chrono::seconds(15)));
    EXPECT_EQ(p.status(), 0);
  }
  {
    ServerProcess p(dir_ / "mtls", TLSConfig("ca.pem"));
    ASSERT_TRUE(p.WaitReady(Client(true))) << p.Log();
    EXPECT_EQ(Call(p.port(), "GET", "/health", "", Client(true)).status, 200);
    Answer refused = Call(p.port(), "GET", "/health", "", Client(false));
    EXPECT_FALSE(refused.ok);
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Exited(std::chrono::seconds(15)));
    EXPECT_EQ(p.status(), 0);
  }
  {
    ServerProcess p(dir_ / "badca", TLSConfig("empty-ca.pem"));
    ASSERT_TRUE(p.Exited(std::chrono::seconds(10)));
    EXPECT_EQ(p.status(), 1);
    EXPECT_EQ(LastLogLine(p.Log()), "server stopped with error: client CA contains no certificates");
  }
}

}  // namespace
