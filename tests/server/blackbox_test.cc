// The brindlow-server program from the outside: started on a free port with
// its own configuration file, spoken to over HTTP (and TLS), stopped with
// signals. Nothing here links the server code; the transfer tests drive the
// sending side of a partition transfer, as a peer node would.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <absl/base/internal/sysinfo.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "api/http_test_client.h"
#include "api/remote_destination.h"
#include "api/transfer_client.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "core/shard/prebuilt_transfer.h"
#include "service.grpc.pb.h"

namespace {

using brindlow::api::testing::Answer;
using brindlow::api::testing::TestClient;
using brindlow::testing::kStateBound;
using brindlow::testing::WaitUntil;
namespace fs = std::filesystem;

// Read before any channel: read lazily inside the library's connect, the CPU
// frequency can leave errno at ENOENT there and fail a connect (see
// GRPCServer::Start).
[[maybe_unused]] const double kCPUFrequency = absl::base_internal::NominalCPUFrequency();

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

// What the program is started under, besides its configuration.
struct Limits {
  rlim_t nofile = 0;  // descriptors (soft and hard); 0: inherited
  rlim_t nproc = 0;   // processes and threads of its user; 0: inherited
  uid_t uid = 0;      // run as this user when not 0 (the directory becomes its own)
};

// The program exits with this when it could not be started as asked.
constexpr int kCannotStart = 126;

// One run of the program.
class ServerProcess {
 public:
  // config: YAML text; "{port}" and "{dir}" are filled in.
  ServerProcess(const fs::path& dir, std::string config, std::vector<std::pair<std::string, std::string>> env = {},
                Limits limits = {})
      : dir_(dir), config_(std::move(config)), env_(std::move(env)), limits_(limits) {
    Launch();
  }

  // Starts the program on a free port.
  void Launch() {
    port_ = FreePort();
    std::string config = config_;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{port}", std::to_string(port_)},
                              {"{dir}", dir_.string()}}) {
      for (size_t at; (at = config.find(key)) != std::string::npos;) config.replace(at, key.size(), value);
    }
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.yaml") << config;
    log_ = dir_ / "stderr.log";
    std::ofstream(log_).flush();
    if (limits_.uid != 0) {
      for (const auto& p : {dir_, dir_ / "config.yaml", log_}) (void)chown(p.c_str(), limits_.uid, limits_.uid);
    }
    // The program's environment: this process's, which holds no server
    // setting (tests/common/gtest_main.cc), and the test's settings. Built
    // before the fork, since the child of a threaded process may not allocate.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    for (const auto& [k, v] : env_) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string cfg = (dir_ / "config.yaml").string();
    exited_ = false;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      if (limits_.nofile != 0) {
        rlimit lim{limits_.nofile, limits_.nofile};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(kCannotStart);
      }
      if (limits_.nproc != 0) {
        rlimit lim{limits_.nproc, limits_.nproc};
        if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(kCannotStart);
      }
      if (limits_.uid != 0 && (setgid(limits_.uid) != 0 || setuid(limits_.uid) != 0)) _exit(kCannotStart);
      if (access(BRINDLOW_SERVER_BINARY, X_OK) != 0) _exit(kCannotStart);
      char* argv[] = {const_cast<char*>("brindlow-server"), const_cast<char*>("-config"), const_cast<char*>(cfg.c_str()),
                      nullptr};
      execve(BRINDLOW_SERVER_BINARY, argv, envp.data());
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
  pid_t pid() const { return pid_; }
  std::string Log() const { return ReadFile(log_); }

  // Waits until the server answers its liveness probe; false when it
  // exited first (or never answered: a bound that only ends a broken run).
  // The port was free when chosen, but another process may take it before
  // the program listens: the program is then started again on another.
  bool WaitReady(SSL_CTX* ctx = nullptr) {
    bool ready = false;
    int relaunches = 0;
    const bool ended = WaitUntil([&] {
      if (Exited(std::chrono::milliseconds(0))) {
        if (status_ != 1 || Log().find("address already in use") == std::string::npos || ++relaunches > 5) return true;
        Launch();
        return false;
      }
      TestClient c("127.0.0.1", port_, ctx, std::chrono::milliseconds(500));
      ready = c.Connected() && (ctx == nullptr || c.HandshakeOK()) &&
              c.Send("GET /livez HTTP/1.1\r\nHost: localhost\r\n\r\n") && c.Read().status == 200;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      return ready;
    });
    return ended && ready;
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
  const fs::path dir_;
  const std::string config_;
  const std::vector<std::pair<std::string, std::string>> env_;
  const Limits limits_;
  fs::path log_;
  int port_ = 0;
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
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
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
  // A page rebinding its own name to this address writes with its name as
  // Host and origin: refused while authentication is off. The browser's own
  // page on localhost writes. A search changes nothing and is served
  // whatever the Host; a request naming two hosts is malformed.
  struct HostCase {
    std::string name, target, host_lines, body;
    int status;
    std::string answer;
  } host_cases[] = {
      {"rebinding write", "/v1/vectors", "Host: evil.example:{port}\r\nOrigin: http://evil.example:{port}\r\n",
       R"({"id":"from-evil.example","values":[1,2,3]})", 403, Envelope("host_not_allowed", "host not allowed")},
      {"local write", "/v1/vectors", "Host: localhost:{port}\r\nOrigin: http://localhost:{port}\r\n",
       R"({"id":"from-localhost","values":[1,2,3]})", 201, ""},
      {"search by any name", "/v1/vectors/search", "Host: db.elsewhere:{port}\r\n",
       R"({"values":[0.1,0.2,0.3],"k":1})", 200, "[{\"id\":\"doc-1\",\"distance\":0}]\n"},
      {"batch search by any name", "/v1/vectors/search/batch", "Host: db.elsewhere\r\n",
       R"({"queries":[{"values":[1,2,3],"k":1}]})", 200, ""},
      {"two hosts", "/v1/vectors", "Host: localhost\r\nHost: evil.example\r\n",
       R"({"id":"from-two","values":[1,2,3]})", 400, Envelope("ambiguous_host", "request names more than one host")},
  };
  for (HostCase& c : host_cases) {
    for (size_t at; (at = c.host_lines.find("{port}")) != std::string::npos;) {
      c.host_lines.replace(at, 6, std::to_string(port));
    }
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Send("POST " + c.target + " HTTP/1.1\r\n" + c.host_lines + "Content-Length: " +
                            std::to_string(c.body.size()) + "\r\n\r\n" + c.body));
    a = client.Read();
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.name;
    }
  }
  EXPECT_EQ(Call(port, "GET", "/v1/vectors/from-evil.example").status, 404);
  EXPECT_EQ(Call(port, "GET", "/v1/vectors/from-two").status, 404);
  ASSERT_EQ(Call(port, "DELETE", "/v1/vectors/from-localhost").status, 204);

  a = Call(port, "GET", "/v1/./vectors/doc-1?x=1");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.Get("location"), "/v1/vectors/doc-1?x=1");
  EXPECT_FALSE(a.Get("date").empty());

  // Namespaces become metadata, and a search in one sees only its vectors
  // (raw squared distances, as every filtered search answers).
  a = Call(port, "POST", "/v1/vectors", R"({"id":"ns-1","values":[5,5,5],"namespace":"team-a"})");
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(Call(port, "GET", "/v1/vectors/ns-1").status, 200);
  a = Call(port, "POST", "/vectors/search", R"({"values":[0.1,0.2,0.3],"k":5,"namespace":"team-a"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[{\"id\":\"ns-1\",\"distance\":69.14000000000001}]\n");
  a = Call(port, "POST", "/v1/vectors/search", R"({"values":[0.1,0.2,0.3],"k":5,"filter_ids":["doc-2","ns-1"]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.rfind("[{\"id\":\"doc-2\",\"distance\":0.08", 0), 0u) << a.body;
  EXPECT_NE(a.body.find("{\"id\":\"ns-1\",\"distance\":69.14"), std::string::npos) << a.body;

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
  ASSERT_TRUE(p.Exited(kStateBound));
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(LastLogLine(p.Log()), "Server stopped");
  EXPECT_NE(p.Log().find("Starting HTTP server on port :" + std::to_string(port)), std::string::npos);
}

// Every member of a search request over HTTP, on a server that warms its
// per-metric indexes at start.
TEST_F(BlackBoxTest, SearchServesEveryFilterAndMetric) {
  ServerProcess p(dir_, BaseConfig("", "search:\n  mode: ann\n  ann_metric_warmup: [\"Cosine\", \"inner_product\", \"l2\"]\n"));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  const int port = p.port();
  const char* items[] = {
      R"({"id":"a1","values":[1,0],"namespace":"alpha","metadata":{"colour":"red","note":"Crispy Apple"}})",
      R"({"id":"a2","values":[0,1],"namespace":"alpha","metadata":{"colour":"blue"}})",
      R"({"id":"a3","values":[3,3],"namespace":"alpha","metadata":{"colour":"red"}})",
      R"({"id":"b1","values":[1,0.1],"namespace":"beta","metadata":{"colour":"red","note":"crispy pear"}})",
      R"({"id":"plain","values":[2,0]})",
  };
  for (const char* item : items) ASSERT_EQ(Call(port, "POST", "/v1/vectors", item).status, 201) << item;

  struct Case {
    std::string body, answer;
  } cases[] = {
      // Unfiltered: "l2" is Euclidean; the other metrics answer raw distances.
      {R"({"values":[1,0],"k":2})", R"([{"id":"a1","distance":0},{"id":"b1","distance":0.10000000149011612}])"},
      {R"({"values":[1,0],"k":3,"metric":"COSINE"})",
       R"([{"id":"a1","distance":0},{"id":"plain","distance":0},{"id":"b1","distance":0.00496280993681486}])"},
      {R"({"values":[1,1],"k":2,"metric":"inner_product"})",
       R"([{"id":"a3","distance":-6},{"id":"plain","distance":-2}])"},
      // A namespace sees its own vectors only.
      {R"({"values":[1,0],"k":5,"namespace":"beta"})", R"([{"id":"b1","distance":0.010000000298023226}])"},
      {R"({"values":[1,0],"k":5,"namespace":"alpha","metric":"inner_product"})",
       R"([{"id":"a3","distance":-3},{"id":"a1","distance":-1},{"id":"a2","distance":-0}])"},
      // Text matches IDs, keys and values whatever their case.
      {R"({"values":[0,0],"k":5,"text_query":" CRISPY "})",
       R"([{"id":"a1","distance":1},{"id":"b1","distance":1.0100000002980232}])"},
      {R"({"values":[0,0],"k":5,"text_query":"crispy","namespace":"alpha"})", R"([{"id":"a1","distance":1}])"},
      // Metadata pairs are exact.
      {R"({"values":[0,0],"k":5,"metadata":{"colour":"red"},"namespace":"alpha"})",
       R"([{"id":"a1","distance":1},{"id":"a3","distance":18}])"},
      {R"({"values":[0,0],"k":5,"metadata":{"colour":"Red"}})", "[]"},
      // Allowed IDs, with the other filters or alone.
      {R"({"values":[0,0],"k":5,"filter_ids":["a2","a3","nope"]})",
       R"([{"id":"a2","distance":1},{"id":"a3","distance":18}])"},
      {R"({"values":[0,0],"k":5,"filter_ids":["a2","a3"],"metadata":{"colour":"red"}})",
       R"([{"id":"a3","distance":18}])"},
      {R"({"values":[1,0],"k":5,"filter_ids":["a2","plain"],"metric":"cosine"})",
       R"([{"id":"plain","distance":0},{"id":"a2","distance":1}])"},
  };
  for (const Case& c : cases) {
    Answer a = Call(port, "POST", "/v1/vectors/search", c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.body, c.answer + "\n") << c.body;
  }
  Answer a = Call(port, "POST", "/v1/vectors/search", R"({"values":[1,0],"k":1,"metric":"dot"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "unsupported search metric\n");

  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(kStateBound));
  EXPECT_EQ(p.status(), 0);
}

TEST_F(BlackBoxTest, UnknownWarmupMetricStopsTheStart) {
  ServerProcess p(dir_, BaseConfig("", "search:\n  mode: ann\n  ann_metric_warmup: [cosine, manhattan]\n"));
  ASSERT_TRUE(p.Exited(kStateBound)) << p.Log();
  EXPECT_NE(p.status(), 0);
  EXPECT_NE(p.Log().find("warm metric ANN: search.ann_metric_warmup (VECTOR_DB_ANN_METRIC_WARMUP) lists cosine, "
                         "manhattan: unsupported search metric"),
            std::string::npos)
      << p.Log();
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
    ASSERT_TRUE(p.Exited(kStateBound));
  }
  ServerProcess q(dir_, BaseConfig(), env);
  ASSERT_TRUE(q.WaitReady()) << q.Log();
  EXPECT_EQ(search(q.port(), 10), "[{\"id\":\"again\",\"distance\":0}]\n");
  EXPECT_EQ(search(q.port(), 31), "[{\"id\":\"v31\",\"distance\":0}]\n");
}

// database.vector_store: file (or "disk"): an acknowledged write survives a
// kill, the restart serves it from "vectors.dat", and no snapshot or WAL is
// written.
TEST_F(BlackBoxTest, FileStoreServesItsVectorsAfterAKill) {
  for (const char* store : {"file", " Disk "}) {
    SCOPED_TRACE(store);
    const fs::path dir = dir_ / (std::string(store) == "file" ? "file" : "disk");
    const std::string config = BaseConfig("", "  vector_store: \"" + std::string(store) + "\"\n");
    {
      ServerProcess p(dir, config);
      ASSERT_TRUE(p.WaitReady()) << p.Log();
      ASSERT_EQ(Call(p.port(), "POST", "/v1/vectors/batch",
                     R"({"vectors":[{"id":"doc-1","values":[1,0,0]},{"id":"doc-2","values":[0,1,0]}]})")
                    .status,
                201);
      ASSERT_EQ(Call(p.port(), "POST", "/v1/vectors", R"({"id":"doc-3","values":[0,0,1]})").status, 201);
      ASSERT_EQ(Call(p.port(), "DELETE", "/v1/vectors/doc-2").status, 204);
      p.Signal(SIGKILL);
      ASSERT_TRUE(p.Exited(kStateBound));
    }
    EXPECT_TRUE(fs::exists(dir / "data/vectors/vectors.dat"));
    ServerProcess q(dir, config);
    ASSERT_TRUE(q.WaitReady()) << q.Log();
    Answer a = Call(q.port(), "GET", "/v1/vectors/doc-3");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"id\":\"doc-3\",\"values\":[0,0,1]}\n");
    EXPECT_EQ(Call(q.port(), "GET", "/v1/vectors/doc-2").status, 404);
    EXPECT_EQ(Call(q.port(), "GET", "/v1/vectors?ids_only=true").body,
              "{\"vectors\":[{\"id\":\"doc-1\"},{\"id\":\"doc-3\"}]}\n");
    EXPECT_EQ(Call(q.port(), "POST", "/v1/vectors/search", R"({"values":[0.9,0.1,0],"k":1})").body.rfind(
                  "[{\"id\":\"doc-1\"", 0),
              0u);
    q.Signal(SIGTERM);
    ASSERT_TRUE(q.Exited(kStateBound));
    EXPECT_EQ(q.status(), 0);
    EXPECT_FALSE(fs::exists(dir / "data/snapshot.json"));
    // The WAL carries only metadata effects for a persistent store, and is
    // emptied once the metadata sidecar is written at close.
    std::error_code ec;
    EXPECT_EQ(fs::file_size(dir / "data/wal.log", ec), 0u);
    EXPECT_FALSE(ec) << ec.message();
  }
}

// Damage to "vectors.dat" under the running server (cut at the end of a
// write, or one record overwritten by another ID's) is a 500 naming the
// file and the offset. A restart after SIGTERM must not serve what is left
// as if nothing happened (the file scans clean): it is refused with the same
// text and how to clear it, until the file is restored and the record
// removed.
TEST_F(BlackBoxTest, FileStoreDamageSeenWhileRunningRefusesTheRestart) {
  const std::string config = BaseConfig("", "  vector_store: file\n");
  auto batch = [](int from) {
    std::string body = "{\"vectors\":[";
    for (int i = from; i < from + 50; i++) {
      body += fmt::format("{}{{\"id\":\"doc-{:03d}\",\"values\":[{},1,0]}}", i == from ? "" : ",", i, i);
    }
    return body + "]}";
  };
  // Four writes of 50 records each, a 13-byte batch header before each.
  struct Case {
    const char* name;
    // Damages the file; ends of the four writes given. The lost ID and
    // the offset of its record.
    std::function<std::pair<std::string, uint64_t>(std::string&, const std::vector<uint64_t>&)> damage;
    const char* cause;
  };
  const Case cases[] = {
      {"cut after the third write",
       [](std::string& f, const std::vector<uint64_t>& ends) {
         f.resize(ends[2]);
         return std::pair<std::string, uint64_t>{"doc-150", ends[2] + 13};
       },
       "EOF"},
      {"doc-010 overwritten by doc-011",
       [](std::string& f, const std::vector<uint64_t>& ends) {
         const uint64_t record = (ends[0] - 13) / 50;
         f.replace(13 + 10 * record, record, f.substr(13 + 11 * record, record));
         return std::pair<std::string, uint64_t>{"doc-010", 13 + 10 * record};
       },
       "vector record at a live location is not that vector's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / (c.name[0] == 'c' ? "cut" : "overwritten");
    const fs::path data = dir / "data/vectors/vectors.dat";
    const fs::path record = dir / "data/vectors/vectors.dat.damage";
    std::string copy;
    std::string where;
    {
      ServerProcess p(dir, config);
      ASSERT_TRUE(p.WaitReady()) << p.Log();
      std::vector<uint64_t> ends;
      for (int from = 0; from < 200; from += 50) {
        ASSERT_EQ(Call(p.port(), "POST", "/v1/vectors/batch", batch(from)).status, 201);
        ends.push_back(fs::file_size(data));
      }
      copy = ReadFile(data);
      std::string bytes = copy;
      const auto [lost, offset] = c.damage(bytes, ends);
      std::ofstream(data, std::ios::binary | std::ios::trunc) << bytes;
      where = fmt::format("{}: record at offset {}: {}", data.string(), offset, c.cause);
      Answer a = Call(p.port(), "GET", "/v1/vectors/" + lost);
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_NE(a.body.find(where), std::string::npos) << a.body;
      EXPECT_EQ(Call(p.port(), "GET", "/v1/vectors/doc-001").status, 200);
      p.Signal(SIGTERM);
      ASSERT_TRUE(p.Exited(kStateBound));
      EXPECT_EQ(p.status(), 0) << p.Log();
    }
    for (int i = 0; i < 2; i++) {  // refused again: a refused start clears nothing
      ServerProcess q(dir, config);
      ASSERT_TRUE(q.Exited(kStateBound));
      EXPECT_EQ(q.status(), 2) << q.Log();
      EXPECT_EQ(LastLogLine(q.Log()), "failed to initialize server: " + where +
                                          "; after repairing or restoring the file, remove " + record.string());
    }
    // The repair the files-on-disk guide gives: the file restored from a
    // copy, then the record removed.
    std::ofstream(data, std::ios::binary | std::ios::trunc) << copy;
    ASSERT_TRUE(fs::remove(record));
    ServerProcess r(dir, config);
    ASSERT_TRUE(r.WaitReady()) << r.Log();
    // Every ID, page after page.
    size_t served = 0;
    for (std::string after;;) {
      const std::string page =
          Call(r.port(), "GET", "/v1/vectors?ids_only=true" + (after.empty() ? "" : "&after=" + after)).body;
      const std::regex id(R"re("id":"([^"]+)")re");
      size_t on_page = 0;
      for (auto it = std::sregex_iterator(page.begin(), page.end(), id); it != std::sregex_iterator(); ++it) {
        after = (*it)[1];
        on_page++;
      }
      if (on_page == 0) break;
      served += on_page;
    }
    EXPECT_EQ(served, 200u);
    EXPECT_EQ(Call(r.port(), "GET", "/v1/vectors/doc-150").status, 200);
    EXPECT_EQ(Call(r.port(), "GET", "/v1/vectors/doc-010").body, "{\"id\":\"doc-010\",\"values\":[10,1,0]}\n");
  }
}

// database.vector_store: segment, with the record locations in memory and in
// a table: an add of a stored ID replaces it, pages follow their cursors,
// and a restart after a kill serves the same answers.
TEST_F(BlackBoxTest, SegmentStoreReplacesAndServesAfterAKill) {
  for (const std::string capacity : {"", "  location_index_capacity: 64\n"}) {
    SCOPED_TRACE(capacity);
    const fs::path dir = dir_ / (capacity.empty() ? "memory" : "table");
    const std::string config = BaseConfig("", "  vector_store: \"segment\"\n" + capacity);
    auto expect_served = [](int port) {
      EXPECT_EQ(Call(port, "POST", "/v1/vectors/search", R"({"values":[0,0,2],"k":3})").body,
                "[{\"id\":\"doc-1\",\"distance\":0},{\"id\":\"doc-3\",\"distance\":1}]\n");
      EXPECT_EQ(Call(port, "GET", "/v1/vectors/doc-1").body, "{\"id\":\"doc-1\",\"values\":[0,0,2]}\n");
      EXPECT_EQ(Call(port, "GET", "/v1/vectors/doc-2").status, 404);
      EXPECT_EQ(Call(port, "GET", "/v1/vectors?ids_only=true&limit=1").body,
                "{\"vectors\":[{\"id\":\"doc-1\"}],\"next_cursor\":\"ZG9jLTE\"}\n");
      EXPECT_EQ(Call(port, "GET", "/v1/vectors?ids_only=true&limit=1&cursor=ZG9jLTE").body,
                "{\"vectors\":[{\"id\":\"doc-3\"}]}\n");
    };
    {
      ServerProcess p(dir, config);
      ASSERT_TRUE(p.WaitReady()) << p.Log();
      ASSERT_EQ(Call(p.port(), "POST", "/v1/vectors/batch",
                     R"({"vectors":[{"id":"doc-1","values":[1,0,0]},{"id":"doc-2","values":[0,1,0]}]})")
                    .status,
                201);
      ASSERT_EQ(Call(p.port(), "POST", "/v1/vectors", R"({"id":"doc-3","values":[0,0,1]})").status, 201);
      ASSERT_EQ(Call(p.port(), "POST", "/v1/vectors", R"({"id":"doc-1","values":[0,0,2]})").status, 201);
      ASSERT_EQ(Call(p.port(), "DELETE", "/v1/vectors/doc-2").status, 204);
      expect_served(p.port());
      p.Signal(SIGKILL);
      ASSERT_TRUE(p.Exited(kStateBound));
    }
    EXPECT_TRUE(fs::exists(dir / "data/vectors/manifest.json"));
    EXPECT_EQ(fs::exists(dir / "data/vectors/locations.hash"), !capacity.empty());
    ServerProcess q(dir, config);
    ASSERT_TRUE(q.WaitReady()) << q.Log();
    expect_served(q.port());
    q.Signal(SIGTERM);
    ASSERT_TRUE(q.Exited(kStateBound));
    EXPECT_EQ(q.status(), 0);
    EXPECT_FALSE(fs::exists(dir / "data/snapshot.json"));
  }
}

// database.shard_count: 3 serves one collection over three shard
// directories: every vector is found, listed once over the pages and
// searched across shards, again after a restart; a restart with another
// shard count is refused.
TEST_F(BlackBoxTest, ThreeShardsServeOneCollectionAcrossARestart) {
  for (const std::string store : {"segment", "memory"}) {
    SCOPED_TRACE(store);
    const fs::path dir = dir_ / store;
    const std::string config = BaseConfig("", "  shard_count: 3\n  vector_store: \"" + store + "\"\n");
    std::vector<std::string> ids;
    for (int i = 0; i < 20; i++) ids.push_back(fmt::format("v-{:02d}", i));
    auto values = [](int i) { return fmt::format("[{},1,0]", i); };
    auto expect_served = [&](int port) {
      for (int i = 0; i < 20; i++) {
        Answer a = Call(port, "GET", "/v1/vectors/" + ids[i]);
        EXPECT_EQ(a.status, 200) << ids[i];
        EXPECT_EQ(a.body, "{\"id\":\"" + ids[i] + "\",\"values\":" + values(i) + "}\n");
      }
      // Every page of three, following the cursor: each ID once, in order.
      std::vector<std::string> listed;
      std::string cursor;
      for (int pages = 0; pages < 20; pages++) {
        Answer a = Call(port, "GET", "/v1/vectors?ids_only=true&limit=3" + (cursor.empty() ? "" : "&cursor=" + cursor));
        ASSERT_EQ(a.status, 200) << a.body;
        static const std::regex kID(R"re("id":"([^"]+)")re");
        for (std::sregex_iterator it(a.body.begin(), a.body.end(), kID), end; it != end; ++it) {
          listed.push_back((*it)[1]);
        }
        std::smatch next;
        if (!std::regex_search(a.body, next, std::regex(R"re("next_cursor":"([^"]+)")re"))) break;
        cursor = next[1];
      }
      EXPECT_EQ(listed, ids);
      Answer a = Call(port, "POST", "/v1/vectors/search", R"({"values":[7.25,1,0],"k":3})");
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body.rfind(R"([{"id":"v-07","distance":0.25},)", 0), 0u) << a.body;
      EXPECT_NE(a.body.find(R"({"id":"v-08","distance":0.75},)"), std::string::npos) << a.body;
      EXPECT_NE(a.body.find(R"({"id":"v-06","distance":1.25}])"), std::string::npos) << a.body;
      // The namespace is metadata, filtered on every shard.
      a = Call(port, "POST", "/v1/vectors/search", R"({"values":[0,1,0],"k":5,"namespace":"odd"})");
      EXPECT_EQ(a.body, R"([{"id":"v-01","distance":1},{"id":"v-03","distance":9}])" "\n");
      EXPECT_EQ(Call(port, "GET", "/v1/readyz").body, "ready");
    };
    {
      ServerProcess p(dir, config);
      ASSERT_TRUE(p.WaitReady()) << p.Log();
      std::string batch = R"({"vectors":[)";
      for (int i = 0; i < 10; i++) batch += (i ? "," : "") + fmt::format(R"({{"id":"{}","values":{}}})", ids[i], values(i));
      ASSERT_EQ(Call(p.port(), "POST", "/v1/vectors/batch", batch + "]}").status, 201);
      for (int i = 10; i < 20; i++) {
        ASSERT_EQ(Call(p.port(), "POST", "/v1/vectors", fmt::format(R"({{"id":"{}","values":{}}})", ids[i], values(i)))
                      .status,
                  201);
      }
      for (int i : {1, 3}) {
        ASSERT_EQ(Call(p.port(), "DELETE", "/v1/vectors/" + ids[i]).status, 204);
        ASSERT_EQ(Call(p.port(), "POST", "/v1/vectors",
                       fmt::format(R"({{"id":"{}","values":{},"namespace":"odd"}})", ids[i], values(i)))
                      .status,
                  201);
      }
      expect_served(p.port());
      p.Signal(SIGTERM);
      ASSERT_TRUE(p.Exited(kStateBound));
      EXPECT_EQ(p.status(), 0) << p.Log();
    }
    for (const char* shard : {"shard-0000", "shard-0001", "shard-0002"}) {
      if (store == "segment") {
        EXPECT_TRUE(fs::exists(dir / "data/vectors" / shard / "manifest.json")) << shard;
      } else {
        EXPECT_TRUE(fs::exists(dir / "data" / shard / "wal.log")) << shard;
      }
    }
    EXPECT_FALSE(fs::exists(dir / "data/vectors/shard-0003"));
    EXPECT_FALSE(fs::exists(dir / "data/shard-0003"));
    ServerProcess q(dir, config);
    ASSERT_TRUE(q.WaitReady()) << q.Log();
    expect_served(q.port());
    q.Signal(SIGTERM);
    ASSERT_TRUE(q.Exited(kStateBound));
    EXPECT_EQ(q.status(), 0);
    // The directory keeps its layout: two shards, or none, would look for
    // IDs on the wrong shards. The start stops, naming both layouts.
    for (const std::string count : {"2", "1"}) {
      ServerProcess r(dir, BaseConfig("", "  shard_count: " + count + "\n  vector_store: \"" + store + "\"\n"));
      ASSERT_TRUE(r.Exited(kStateBound)) << count;
      // As every node that cannot be built: its status, one stamped line.
      EXPECT_EQ(r.status(), 2) << r.Log();
      EXPECT_EQ(LastLogLine(r.Log()).rfind("failed to initialize server: ", 0), 0u) << r.Log();
      EXPECT_NE(r.Log().find("holds 3 shards routed by modulo-v1 (recorded in "), std::string::npos) << r.Log();
      EXPECT_NE(r.Log().find(", the configuration asks for " +
                             std::string(count == "2" ? "2 shards routed by modulo-v1"
                                                      : "an unsharded service (shard_count 1)") +
                             ": set database.shard_count (VECTOR_DB_SHARD_COUNT) to 3 to serve it"),
                std::string::npos)
          << r.Log();
    }
  }
}

// One configuration started twice, on two ports: the second start stops
// before it listens, naming the data directory and the first server's
// process, with the status of a node that cannot be built; the first serves
// on. Killed outright, the first holds nothing (the kernel let its lock
// go): the next start serves every write either start acknowledged.
TEST_F(BlackBoxTest, OneServerPerDataDirectory) {
  for (const std::string store : {"memory", "file", "segment"}) {
    for (const int shards : {1, 3}) {
      SCOPED_TRACE(fmt::format("{}, {} shards", store, shards));
      const fs::path data = dir_ / fmt::format("{}-{}", store, shards) / "data";
      const std::string config = fmt::format(
          "server:\n  port: \"{{port}}\"\n  rate_limit_rps: 0\n"
          "database:\n  snapshot_path: \"{0}/snapshot.json\"\n  wal_path: \"{0}/wal.log\"\n"
          "  vector_path: \"{0}/vectors\"\n  vector_store: {1}\n  shard_count: {2}\n",
          data.string(), store, shards);
      auto add = [](int port, const std::string& id) {
        return Call(port, "POST", "/v1/vectors", fmt::format(R"({{"id":"{}","values":[1,2,3]}})", id)).status;
      };
      ServerProcess first(data.parent_path() / "first", config);
      ASSERT_TRUE(first.WaitReady()) << first.Log();
      for (const char* id : {"a-1", "a-2", "a-3"}) ASSERT_EQ(add(first.port(), id), 201) << id;

      ServerProcess second(data.parent_path() / "second", config);
      ASSERT_TRUE(second.Exited(kStateBound)) << second.Log();
      EXPECT_EQ(second.status(), 2) << second.Log();
      // The directory the start locks first: the vector path of a store on
      // disk, else the memory store's folder.
      const fs::path named = store == "memory" ? data : data / "vectors";
      EXPECT_EQ(LastLogLine(second.Log()), fmt::format("failed to initialize server: data directory {} is in use by "
                                                       "another server (process {})",
                                                       named.string(), first.pid()));
      EXPECT_EQ(second.Log().find("Starting"), std::string::npos) << second.Log();

      for (const char* id : {"b-1", "b-2", "b-3"}) EXPECT_EQ(add(first.port(), id), 201) << id;
      first.Signal(SIGKILL);
      ASSERT_TRUE(first.Exited(kStateBound));

      ServerProcess third(data.parent_path() / "third", config);
      ASSERT_TRUE(third.WaitReady()) << third.Log();
      EXPECT_EQ(Call(third.port(), "GET", "/v1/vectors?ids_only=true").body,
                R"({"vectors":[{"id":"a-1"},{"id":"a-2"},{"id":"a-3"},{"id":"b-1"},{"id":"b-2"},{"id":"b-3"}]})"
                "\n");
      third.Signal(SIGTERM);
      ASSERT_TRUE(third.Exited(kStateBound));
      EXPECT_EQ(third.status(), 0) << third.Log();
    }
  }
  // A folder the memory store's log cannot be made in (under a link to
  // nowhere) stops the start the same way, naming it; it used to start, and
  // then refuse every write.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked);
  fs::create_symlink(blocked / "nowhere", blocked / "link");
  ServerProcess p(blocked, BaseConfig(), {{"VECTOR_DB_WAL_PATH", (blocked / "link/wal.log").string()}});
  ASSERT_TRUE(p.Exited(kStateBound)) << p.Log();
  EXPECT_EQ(p.status(), 2) << p.Log();
  EXPECT_EQ(LastLogLine(p.Log()),
            fmt::format("failed to initialize server: data directory {0}/link: mkdir {0}/link: file exists",
                        blocked.string()));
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
  EXPECT_EQ(a.status, 409) << "a stored ID is a conflict on the stream too";
  EXPECT_EQ(a.body, "vector with this ID already exists: 0 committed\n");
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

TEST_F(BlackBoxTest, AStreamRunsWhileItSendsAndReportsWhatItStoredWhenItStalls) {
  ServerProcess p(dir_, BaseConfig("  read_timeout: 3s\n  write_timeout: 3s\n"));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  // 300 lines (IDs from prefix) in pieces 100 ms apart: 8 s in all, more
  // than two read timeouts, while each gap leaves the read timeout thirty
  // times over for a loaded machine's late sender.
  auto send_slowly = [](TestClient& c, const std::string& path, char prefix) {
    std::string lines = Lines(300);
    for (size_t at = 0; (at = lines.find("\"s1", at)) != std::string::npos; at++) lines[at + 1] = prefix;
    ASSERT_TRUE(c.Send("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const size_t piece = lines.size() / 80 + 1;
    for (size_t at = 0; at < lines.size(); at += piece) {
      std::string part = lines.substr(at, piece);
      char size[32];
      std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
      ASSERT_TRUE(c.Send(size + part + "\r\n"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  {
    TestClient c("127.0.0.1", p.port(), nullptr, kStateBound);
    send_slowly(c, "/v1/vectors/stream", 's');
    ASSERT_TRUE(c.Send("0\r\n\r\n"));
    Answer a = c.Read();
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, "{\"committed\":300}\n");
  }
  // Then a stall: the whole batches before it are stored and reported, on
  // both route forms.
  char prefix = 't';
  for (auto [path, want] : {std::pair<std::string, std::string>{
                                "/v1/vectors/stream",
                                "{\"error\":{\"code\":\"invalid_argument\",\"message\":\"invalid NDJSON vector\"},"
                                "\"committed\":256}\n"},
                            {"/vectors/stream", "invalid NDJSON vector: 256 committed\n"}}) {
    TestClient c("127.0.0.1", p.port(), nullptr, kStateBound);
    send_slowly(c, path, prefix++);
    Answer a = c.Read();
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.body, want) << path;
  }
}

TEST_F(BlackBoxTest, GracefulStopFinishesTheRequestInFlight) {
  ServerProcess p(dir_, BaseConfig());
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  std::string body = R"({"id":"slow","values":[1,2,3]})";
  TestClient c("127.0.0.1", p.port(), nullptr, kStateBound);
  // The server asks for the body once the handler reads it: from the
  // "100 Continue" on, the request is running.
  ASSERT_TRUE(c.Send("POST /v1/vectors HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_EQ(c.Read().status, 100);
  ASSERT_TRUE(c.Send(body.substr(0, 10)));
  p.Signal(SIGTERM);
  // No new connections once stopping.
  EXPECT_TRUE(WaitUntil([&] {
    TestClient late("127.0.0.1", p.port(), nullptr, std::chrono::milliseconds(500));
    return !(late.Connected() && late.Send("GET /livez HTTP/1.1\r\nHost: localhost\r\n\r\n") && late.Read().ok);
  }));
  p.Signal(SIGINT);  // a second signal changes nothing: the request still ends, and so does the run
  EXPECT_FALSE(p.Exited(std::chrono::milliseconds(0)));
  ASSERT_TRUE(c.Send(body.substr(10)));
  Answer a = c.Read();
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.Get("connection"), "close");
  ASSERT_TRUE(p.Exited(kStateBound));
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(LastLogLine(p.Log()), "Server stopped");
}

// Opens n connections; each sends what start gives it (failures allowed:
// the server may have closed it already).
std::vector<std::unique_ptr<TestClient>> OpenMany(int port, int n, const std::string& start) {
  std::vector<std::unique_ptr<TestClient>> out;
  for (int i = 0; i < n; i++) {
    out.push_back(std::make_unique<TestClient>("127.0.0.1", port, nullptr, std::chrono::milliseconds(3000)));
    (void)out.back()->Send(start);
  }
  return out;
}

// The health probe answers again.
bool AnswersHealth(int port) {
  return WaitUntil([&] { return Call(port, "GET", "/health").status == 200; });
}

TEST_F(BlackBoxTest, MoreConnectionsThanDescriptorsAreRefusedAndServingGoesOn) {
  ServerProcess p(dir_, BaseConfig(), {}, Limits{.nofile = 256});
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  auto clients = OpenMany(p.port(), 600, "GET /livez HTTP/1.1\r\nHost: localhost\r\n\r\n");
  int served = 0;
  for (auto& c : clients) served += c->Read().status == 200;
  // Kept open, those served hold the room the limit leaves; the rest were
  // closed unanswered.
  EXPECT_GT(served, 100);
  EXPECT_LT(served, 256);
  EXPECT_FALSE(p.Exited(std::chrono::milliseconds(0))) << p.Log();
  clients.clear();
  EXPECT_TRUE(AnswersHealth(p.port())) << p.Log();
  EXPECT_NE(p.Log().find("connections open, the most allowed: closing new ones"), std::string::npos) << p.Log();
}

TEST_F(BlackBoxTest, MoreRequestsThanThreadsWaitAndServingGoesOn) {
  // The limit binds only an unprivileged user: one of our own.
  Limits limits{.nproc = 40, .uid = static_cast<uid_t>(40000 + getpid() % 20000)};
  ServerProcess p(dir_, BaseConfig(), {}, limits);
  if (!p.WaitReady()) {
    if (p.Exited(std::chrono::milliseconds(0)) && p.status() == kCannotStart) {
      GTEST_SKIP() << "cannot start the program as user " << limits.uid << " under a thread limit";
    }
    FAIL() << p.Log();
  }
  // Streams that keep sending hold a handler each, far more than the limit
  // allows threads.
  auto streams = OpenMany(p.port(), 100,
                          "POST /v1/vectors/stream HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "2\r\n \n\r\n");
  // Held open, they reach the limit (a slow machine dispatches them late).
  EXPECT_TRUE(WaitUntil([&] { return p.Log().find("http: cannot start a handler thread: ") != std::string::npos; }))
      << p.Log();
  EXPECT_FALSE(p.Exited(std::chrono::milliseconds(0))) << p.Log();
  // Ended, each is answered as a thread comes free.
  for (auto& c : streams) EXPECT_TRUE(c->Send("0\r\n\r\n"));
  int answered = 0;
  for (auto& c : streams) answered += c->Read().status == 201;
  EXPECT_EQ(answered, 100);
  EXPECT_TRUE(AnswersHealth(p.port())) << p.Log();
}

TEST_F(BlackBoxTest, ExitStatuses) {
  {
    fs::create_directories(dir_ / "yaml");
    ServerProcess p(dir_ / "yaml", "server: [unclosed\n");
    ASSERT_TRUE(p.Exited(kStateBound));
    EXPECT_EQ(p.status(), 1);
    // The file and the line where the text stops making sense.
    EXPECT_EQ(LastLogLine(p.Log()).rfind("failed to initialize server: load config: decode config: " +
                                             (dir_ / "yaml" / "config.yaml").string() + ": line 2, column 1: yaml: ",
                                         0),
              0u)
        << p.Log();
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
    ASSERT_TRUE(p.Exited(kStateBound));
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
    ASSERT_TRUE(p.Exited(kStateBound));
    EXPECT_EQ(p.status(), 2);
    const std::string want = std::string(d.name) + " " + (data / d.file).string() + d.want;
    EXPECT_NE(p.Log().find(want), std::string::npos) << p.Log();
    EXPECT_EQ(LastLogLine(p.Log()).rfind("failed to initialize server: ", 0), 0u) << p.Log();
  }
  {
    ServerProcess p(dir_ / "shards",
                    BaseConfig("", "  shard_count: 3\n  shard_routing: rendezvous-v1\n  shard_ids: [a, b]\n"));
    ASSERT_TRUE(p.Exited(kStateBound));
    EXPECT_EQ(p.status(), 2);
    EXPECT_EQ(LastLogLine(p.Log()),
              "failed to initialize server: build rendezvous shard router: shard_count=3 does not match shard_ids=2: "
              "list one ID per shard in database.shard_ids (VECTOR_DB_SHARD_IDS), or set database.shard_count "
              "(VECTOR_DB_SHARD_COUNT) to the number of IDs")
        << p.Log();
  }
}

// A port, a proxy or host entry, or a profiling address that could never
// serve stops the start before anything is announced or built, with one
// line naming where it was read (the variable, or the file, line and
// column), the setting's other name and the value; the status is that of
// the other settings refused at start.
TEST_F(BlackBoxTest, RefusesToStartWithASettingThatCannotServe) {
  const std::string port = ": it takes a port number from 1 to 65535, with or without \":\" in front";
  const std::string prefixes = ": it takes IP addresses and prefixes, such as 10.0.0.5, 10.0.0.0/8 or fd00::/8";
  const std::string hosts =
      ": it takes host names and IP addresses, each with or without a port, such as db.internal, 10.0.0.5:19190 "
      "or [fd00::5] (no scheme, path or wildcard)";
  const std::string database =
      "database:\n  snapshot_path: \"{dir}/data/snapshot.json\"\n  wal_path: \"{dir}/data/wal.log\"\n"
      "  vector_path: \"{dir}/data/vectors\"\n";
  struct Case {
    std::string name, config;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;  // after "failed to initialize server: "
  } cases[] = {
      {"port past 65535", BaseConfig(), {{"VECTOR_DB_PORT", "70000"}},
       "load config: VECTOR_DB_PORT (server.port) is \"70000\"" + port},
      {"port that is a word", "server:\n  port: abc\n" + database, {},
       "load config: {file}: line 2, column 9: server.port (VECTOR_DB_PORT) is \"abc\"" + port},
      {"gRPC port", BaseConfig(), {{"VECTOR_DB_PROTOCOL", "grpc"}, {"VECTOR_DB_GRPC_PORT", "0"}},
       "load config: VECTOR_DB_GRPC_PORT (grpc.port) is \"0\"" + port},
      {"proxy prefix", BaseConfig("", "security:\n  proxy:\n    trusted_proxies: [\"127.0.0.1/33\"]\n"), {},
       "load config: {file}: line 10, column 23: security.proxy.trusted_proxies (VECTOR_DB_TRUSTED_PROXIES) lists "
       "\"127.0.0.1/33\"" + prefixes},
      {"proxy name", BaseConfig(), {{"VECTOR_DB_TRUSTED_PROXIES", "localhost"}},
       "load config: VECTOR_DB_TRUSTED_PROXIES (security.proxy.trusted_proxies) lists \"localhost\"" + prefixes},
      {"host with a scheme", BaseConfig("", "security:\n  allowed_hosts: [\"http://db.internal\"]\n"), {},
       "load config: {file}: line 9, column 19: security.allowed_hosts (VECTOR_DB_ALLOWED_HOSTS) lists "
       "\"http://db.internal\"" + hosts},
      {"host wildcard", BaseConfig(), {{"VECTOR_DB_ALLOWED_HOSTS", "db.internal,*.internal"}},
       "load config: VECTOR_DB_ALLOWED_HOSTS (security.allowed_hosts) lists \"*.internal\"" + hosts},
      {"profiling port", BaseConfig(), {{"VECTOR_DB_PPROF_ADDR", " 127.0.0.1:70000 "}},
       "VECTOR_DB_PPROF_ADDR is \"127.0.0.1:70000\": it takes a listen address such as 127.0.0.1:6060 or :6060, "
       "with a port from 1 to 65535"},
      {"profiling address without a port", BaseConfig(), {{"VECTOR_DB_PPROF_ADDR", "localhost"}},
       "VECTOR_DB_PPROF_ADDR is \"localhost\": it takes a listen address such as 127.0.0.1:6060 or :6060, "
       "with a port from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    ServerProcess p(dir, c.config, c.env);
    ASSERT_TRUE(p.Exited(kStateBound));
    EXPECT_EQ(p.status(), 1) << p.Log();
    // The one line of the log: nothing was announced.
    EXPECT_EQ(p.Log().find('\n'), p.Log().size() - 1) << p.Log();
    std::string want = c.want;
    if (size_t at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, (dir / "config.yaml").string());
    EXPECT_EQ(LastLogLine(p.Log()), "failed to initialize server: " + want);
    EXPECT_FALSE(fs::exists(dir / "data")) << "nothing was built";
  }
}

TEST_F(BlackBoxTest, ProfilingListener) {
  int pprof_port = FreePort();
  ServerProcess p(dir_, BaseConfig(), {{"VECTOR_DB_PPROF_ADDR", " 127.0.0.1:" + std::to_string(pprof_port) + " "}});
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  Answer a;
  EXPECT_TRUE(WaitUntil([&] { return (a = Call(pprof_port, "GET", "/debug/pprof/")).ok; }));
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
  EXPECT_TRUE(WaitUntil([&] { return q.Log().find("pprof server stopped: ") != std::string::npos; })) << q.Log();
  EXPECT_NE(q.Log().find("pprof server stopped: listen tcp "), std::string::npos) << q.Log();
  EXPECT_NE(q.Log().find("warning: profiling listener on :"), std::string::npos) << q.Log();
  q.Signal(SIGINT);
  ASSERT_TRUE(q.Exited(kStateBound));
  EXPECT_EQ(q.status(), 0);
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(kStateBound));
  EXPECT_EQ(p.status(), 0) << p.Log();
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
                         " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
                         " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                         " -out server.pem -days 2 -extfile san.ext"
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
    ASSERT_TRUE(p.Exited(kStateBound));
    EXPECT_EQ(p.status(), 0);
  }
  {
    ServerProcess p(dir_ / "mtls", TLSConfig("ca.pem"));
    ASSERT_TRUE(p.WaitReady(Client(true))) << p.Log();
    EXPECT_EQ(Call(p.port(), "GET", "/health", "", Client(true)).status, 200);
    Answer refused = Call(p.port(), "GET", "/health", "", Client(false));
    EXPECT_FALSE(refused.ok);
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Exited(kStateBound));
    EXPECT_EQ(p.status(), 0);
  }
}

// TLS switched on with a file missing, unset or wrong stops the start before
// it announces anything, in either protocol, naming the setting, its
// variable and the path.
TEST_F(BlackBoxTLSTest, RefusesToStartWithATLSFileThatCannotServe) {
  const std::string pki = (dir_ / "pki").string();
  struct Case {
    std::string name, config;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"alone", BaseConfig(), {{"VECTOR_DB_TLS_ENABLED", "true"}},
       "TLS is on but security.transport.cert_file (VECTOR_DB_TLS_CERT_FILE) is not set"},
      {"missing", BaseConfig(),
       {{"VECTOR_DB_TLS_ENABLED", "true"},
        {"VECTOR_DB_TLS_CERT_FILE", pki + "/server.pem"},
        {"VECTOR_DB_TLS_KEY_FILE", pki + "/nope.key"}},
       "security.transport.key_file (VECTOR_DB_TLS_KEY_FILE) \"" + pki + "/nope.key\" cannot be read: no such file or directory"},
      {"badca", TLSConfig("empty-ca.pem"), {},
       "security.transport.client_ca_file (VECTOR_DB_TLS_CLIENT_CA_FILE) \"" + pki +
           "/empty-ca.pem\" holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    for (const std::string protocol : {"http", "grpc"}) {
      auto env = c.env;
      env.emplace_back("VECTOR_DB_PROTOCOL", protocol);
      ServerProcess p(dir_ / (c.name + "-" + protocol), c.config, env);
      ASSERT_TRUE(p.Exited(kStateBound)) << c.name << " " << protocol;
      EXPECT_EQ(p.status(), 1) << p.Log();
      // The one line of the log.
      EXPECT_EQ(p.Log().find('\n'), p.Log().size() - 1) << p.Log();
      EXPECT_EQ(LastLogLine(p.Log()), "failed to initialize server: " + c.want) << c.name << " " << protocol;
    }
  }
}

// One curl run: the status, the protocol version it spoke ("2", "1.1"), the
// answer's header lines (lower-case names) and body.
struct CurlAnswer {
  int exit = -1;
  int status = 0;
  std::string version;
  std::map<std::string, std::string> headers;
  std::string body;
  // Seconds from the start of the run until the request went out (the
  // connection and its handshake included), and until the answer ended.
  double pretransfer = 0, total = 0;
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One curl run of one or more transfers, each with its own arguments and
// URL; curl sends them one after the other, on one connection where it can.
std::vector<CurlAnswer> CurlEach(const fs::path& dir, const std::vector<std::string>& transfers) {
  std::string cmd = "curl -s";
  for (size_t i = 0; i < transfers.size(); i++) {
    const std::string n = std::to_string(i);
    cmd += std::string(i > 0 ? " --next" : "") + " --max-time 20 -o '" + (dir / ("curl-body-" + n)).string() +
           "' -D '" + (dir / ("curl-head-" + n)).string() + "' -w '%{http_code} %{http_version} %{time_pretransfer} %{time_total}\\n' " + transfers[i];
  }
  cmd += " 2>/dev/null";
  std::vector<CurlAnswer> answers(transfers.size());
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return answers;
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof(buf), f)) out.append(buf, n);
  const int st = pclose(f);
  std::istringstream written(out);
  for (size_t i = 0; i < answers.size(); i++) {
    CurlAnswer& a = answers[i];
    a.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    written >> a.status >> a.version >> a.pretransfer >> a.total;
    a.body = ReadFile(dir / ("curl-body-" + std::to_string(i)));
    std::istringstream lines(ReadFile(dir / ("curl-head-" + std::to_string(i))));
    for (std::string line; std::getline(lines, line);) {
      size_t colon = line.find(':');
      if (colon == std::string::npos || line.rfind("HTTP/", 0) == 0) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      a.headers[name] = value;
    }
  }
  return answers;
}

CurlAnswer Curl(const fs::path& dir, const std::string& args) { return CurlEach(dir, {args})[0]; }

// curl negotiates h2 through ALPN and a representative part of the API
// answers over it as over HTTP/1.1, with and without client certificates;
// HTTP/1.1 still works on the same port.
TEST_F(BlackBoxTLSTest, CurlSpeaksHTTP2ToTheWholeStack) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl command";
  const std::string pki = (dir_ / "pki").string();
  for (const bool mutual : {false, true}) {
    SCOPED_TRACE(mutual ? "with a client CA" : "without a client CA");
    const fs::path run = dir_ / (mutual ? "mtls" : "plain");
    ServerProcess p(run, "server:\n  port: \"{port}\"\n  rate_limit_rps: 1\n"
                         "database:\n  snapshot_path: \"{dir}/data/snapshot.json\"\n  wal_path: \"{dir}/data/wal.log\"\n"
                         "  vector_path: \"{dir}/data/vectors\"\n"
                         "security:\n  auth:\n    enabled: true\n    api_key: \"s3cret\"\n"
                         "  proxy:\n    trust_forwarded_for: true\n    trusted_proxies:\n      - \"127.0.0.1\"\n"
                         "  transport:\n    tls_enabled: true\n    cert_file: " + pki + "/server.pem\n    key_file: " +
                         pki + "/server.key\n" + (mutual ? "    client_ca_file: " + pki + "/ca.pem\n" : ""));
    ASSERT_TRUE(p.WaitReady(Client(mutual))) << p.Log();
    const std::string tls = "--cacert " + pki + "/ca.pem " +
                            (mutual ? "--cert " + pki + "/client.pem --key " + pki + "/client.key " : "");
    const std::string base = "https://localhost:" + std::to_string(p.port());
    int client = 0;
    // Each call as a client of its own behind the trusted proxy, so the
    // limit of 1 per second refuses only a repeated client.
    auto h2_args = [&](const std::string& args, const std::string& path, bool key = true) {
      return "--http2 " + tls + "-H 'X-Forwarded-For: 198.51.100." + std::to_string(++client) + "' " +
             (key ? "-H 'X-API-Key: s3cret' " : "") + args + " '" + base + path + "'";
    };
    auto h2 = [&](const std::string& args, const std::string& path, bool key = true) {
      return Curl(run, h2_args(args, path, key));
    };
    const std::string json = "-H 'Content-Type: application/json' ";
    struct Case {
      std::string args, path;
      int status;
      std::string body;  // a prefix of the answer
    } cases[] = {
        {json + R"(-d '{"id":"doc-1","values":[0.1,0.2,0.3]}')", "/v1/vectors", 201, ""},
        {"", "/v1/vectors/doc-1", 200, "{\"id\":\"doc-1\",\"values\":[0.10000000149011612,"},
        {json + R"(-d '{"values":[0.1,0.2,0.3],"k":1}')", "/v1/vectors/search", 200,
         "[{\"id\":\"doc-1\",\"distance\":0}]"},
        {json + "-d '{'", "/v1/vectors", 400, Envelope("invalid_json", "invalid JSON payload")},
        {"", "/vectors/nope", 404, "vector not found\n"},
        {"", "/v1/vectors/nope", 404, Envelope("not_found", "vector not found")},
        {"", "/v1/unknown", 404, "404 page not found\n"},
        {"--path-as-is", "/v1/./vectors/doc-1?x=1", 301, ""},
        {"", "/metrics", 200, "# HELP"},
    };
    for (const Case& c : cases) {
      CurlAnswer a = h2(c.args, c.path);
      EXPECT_EQ(a.version, "2") << c.path << ": curl exited with " << a.exit;
      EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
      EXPECT_EQ(a.body.rfind(c.body, 0), 0u) << c.path << ": " << a.body;
      EXPECT_EQ(a.Get("x-request-id").size(), 32u) << c.path;
    }
    std::ofstream(run / "lines.ndjson") << "{\"id\":\"s1\",\"values\":[1,2,3]}\n{\"id\":\"s2\",\"values\":[3,2,1]}\n";
    CurlAnswer streamed = h2("--data-binary @" + (run / "lines.ndjson").string(), "/v1/vectors/stream");
    EXPECT_EQ(streamed.body, "{\"committed\":2}\n");
    EXPECT_EQ(h2("--path-as-is", "/v1/./vectors/doc-1?x=1").Get("location"), "/v1/vectors/doc-1?x=1");
    EXPECT_EQ(h2("-H 'X-Request-ID: h2-own'", "/v1/vectors/doc-1").Get("x-request-id"), "h2-own");

    // The key and the limit, in their envelope form.
    CurlAnswer refused = h2("", "/v1/vectors", /*key=*/false);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, Envelope("unauthorized", "unauthorized"));
    // One client's two requests, one right after the other on one
    // connection: the limit of 1 per second refuses the second. The bucket
    // refills with time, so a pair a loaded machine spread over a second
    // or more, from the first request out to the second answer in, proves
    // nothing and is sent again, by a new client.
    CurlAnswer allowed, limited;
    for (int attempt = 0; attempt < 20; attempt++) {
      const std::string args = h2_args("", "/v1/vectors");
      std::vector<CurlAnswer> pair = CurlEach(run, {args, args});
      allowed = pair[0];
      limited = pair[1];
      if (allowed.total - allowed.pretransfer + limited.total < 1.0) break;
    }
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, Envelope("rate_limited", "rate limit exceeded"));

    // The metrics count what came over HTTP/2 like any other request.
    CurlAnswer scrape = h2("", "/metrics");
    EXPECT_NE(scrape.body.find(R"(brindlow_http_requests_total{method="POST",route="/v1/vectors/search",status="OK"} 1)"),
              std::string::npos)
        << scrape.body;

    // HTTP/1.1 on the same port.
    CurlAnswer old = Curl(run, "--http1.1 " + tls + "-H 'X-API-Key: s3cret' '" + base + "/v1/vectors/doc-1'");
    EXPECT_EQ(old.version, "1.1");
    EXPECT_EQ(old.status, 200);

    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Exited(kStateBound));
    EXPECT_EQ(p.status(), 0) << p.Log();
  }
}

// One request with extra header lines ("Name: value\r\n" each).
Answer CallWithHeaders(int port, const std::string& method, const std::string& target, const std::string& headers) {
  TestClient c("127.0.0.1", port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
  if (method == "POST") req += "Content-Length: 0\r\n";
  req += "\r\n";
  if (!c.Send(req)) return Answer{};
  return c.Read();
}

// The access-log lines of a log, date prefix removed.
std::vector<std::string> AccessLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("{\"event\":\"http_request\"");
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

std::string MiddlewareConfig(int rps, const std::string& audit_path, const std::string& trusted) {
  return "server:\n  port: \"{port}\"\n  rate_limit_rps: " + std::to_string(rps) +
         "\n  access_log: true\n  audit_log_path: \"" + audit_path +
         "\"\n"
         "database:\n  snapshot_path: \"{dir}/data/snapshot.json\"\n  wal_path: \"{dir}/data/wal.log\"\n"
         "  vector_path: \"{dir}/data/vectors\"\n"
         "security:\n  auth:\n    enabled: true\n    api_key: \"s3cret\"\n"
         "  proxy:\n    trust_forwarded_for: true\n    trusted_proxies:\n      - \"" +
         trusted + "\"\n";
}

TEST_F(BlackBoxTest, KeysLimitsRequestIDsAndAccessLog) {
  ServerProcess p(dir_, MiddlewareConfig(1, "{dir}/audit.log", "127.0.0.1"));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  const int port = p.port();
  const std::regex generated_id("[0-9a-f]{32}");
  // Each row speaks as its own client through the trusted proxy (the
  // test's own address), so the limit of 1 per second applies per row.
  struct Case {
    std::string method, target, headers;
    std::vector<int> statuses;  // of consecutive requests
    std::string last_body;
  } cases[] = {
      // Public paths: no key, no limit.
      {"GET", "/health", "", {200, 200, 200}, "ok"},
      {"GET", "/v1/livez", "", {200, 200, 200}, "ok"},
      {"GET", "/admin/app.js", "", {404, 404, 404}, "404 page not found\n"},
      // The key, in both forms of refusal; an unknown path needs it too.
      {"GET", "/v1/vectors", "X-Forwarded-For: 198.51.100.1\r\n", {401}, Envelope("unauthorized", "unauthorized")},
      {"GET", "/vectors", "X-Forwarded-For: 198.51.100.2\r\n", {401}, "unauthorized\n"},
      {"GET", "/v1/no-such-route", "X-Forwarded-For: 198.51.100.3\r\n", {401}, Envelope("unauthorized", "unauthorized")},
      {"GET", "/v1/vectors", "X-Forwarded-For: 198.51.100.4\r\nAuthorization: Basic czNjcmV0\r\n", {401},
       Envelope("unauthorized", "unauthorized")},
      // The checkpoint route needs the key and is limited.
      {"POST", "/admin/checkpoint", "X-Forwarded-For: 198.51.100.5\r\n", {401}, "unauthorized\n"},
      {"POST", "/admin/checkpoint", "X-Forwarded-For: 198.51.100.6\r\nX-API-Key: s3cret\r\n", {204, 429},
       "rate limit exceeded\n"},
      // The limit, in both forms.
      {"GET", "/v1/vectors", "X-Forwarded-For: 198.51.100.7\r\nAuthorization: bearer s3cret\r\n", {200, 429},
       Envelope("rate_limited", "rate limit exceeded")},
      {"GET", "/vectors", "X-Forwarded-For: 198.51.100.8\r\nX-API-Key: s3cret\r\n", {200, 429},
       "rate limit exceeded\n"},
      // A client-written element left of the proxy's does not escape it.
      {"GET", "/v1/vectors", "X-Forwarded-For: 203.0.113.1, 198.51.100.9\r\nX-API-Key: s3cret\r\n", {200}, ""},
      {"GET", "/v1/vectors", "X-Forwarded-For: 203.0.113.3, 198.51.100.9\r\nX-API-Key: s3cret\r\n", {429},
       Envelope("rate_limited", "rate limit exceeded")},
  };
  for (const Case& c : cases) {
    Answer a;
    for (size_t i = 0; i < c.statuses.size(); i++) {
      a = CallWithHeaders(port, c.method, c.target, c.headers);
      EXPECT_EQ(a.status, c.statuses[i]) << c.method << " " << c.target << " " << c.headers << " #" << i;
      EXPECT_TRUE(std::regex_match(a.Get("x-request-id"), generated_id)) << a.Get("x-request-id");
    }
    if (!c.last_body.empty()) {
      EXPECT_EQ(a.body, c.last_body) << c.target << " " << c.headers;
    }
  }

  // A client's own ID is echoed, on refusals as well.
  Answer ok = CallWithHeaders(port, "GET", "/v1/vectors/none",
                              "X-Forwarded-For: 198.51.100.20\r\nX-API-Key: s3cret\r\nX-Request-ID: ok-1\r\n"
                              "X-Brindlow-Namespace: team-a\r\n");
  EXPECT_EQ(ok.status, 404);
  EXPECT_EQ(ok.Get("x-request-id"), "ok-1");
  Answer refused =
      CallWithHeaders(port, "GET", "/v1/vectors", "X-Forwarded-For: 198.51.100.21\r\nX-Request-ID: refused-1\r\n");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Get("x-request-id"), "refused-1");

  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(kStateBound));
  const std::string log = p.Log();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the key reached the log";
  std::vector<std::string> lines = AccessLines(log);
  const std::regex ok_line(
      R"(\{"event":"http_request","request_id":"ok-1","method":"GET","path":"/v1/vectors/none","status":404,)"
      R"("duration_ms":\d+,"client_addr":"198.51.100.20","namespace":"team-a"\})");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, ok_line); }),
            1)
      << log;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("refused-1"), std::string::npos) << l;
    EXPECT_EQ(l.find("\"status\":401"), std::string::npos) << l;
    EXPECT_EQ(l.find("\"status\":429"), std::string::npos) << l;
  }
  // Allowed requests only: the probes of WaitReady and the table's passes.
  std::string audit = ReadFile(dir_ / "audit.log");
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), static_cast<long>(lines.size()));
  EXPECT_NE(audit.find("\"request_id\":\"ok-1\""), std::string::npos) << audit;
  EXPECT_EQ(fs::status(dir_ / "audit.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BlackBoxTest, UntrustedPeerForwardedAddressIsIgnored) {
  // The proxy list names another address, and the audit directory is
  // missing: requests still succeed and the process log has the lines.
  ServerProcess p(dir_, MiddlewareConfig(1, "{dir}/missing/audit.log", "10.0.0.1"));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  const std::string key = "X-API-Key: s3cret\r\n";
  EXPECT_EQ(CallWithHeaders(p.port(), "GET", "/v1/vectors", key + "X-Forwarded-For: 198.51.100.1\r\n").status, 200);
  EXPECT_EQ(CallWithHeaders(p.port(), "GET", "/v1/vectors", key + "X-Forwarded-For: 198.51.100.2\r\n").status, 429);
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(kStateBound));
  EXPECT_EQ(p.status(), 0);
  std::vector<std::string> lines = AccessLines(p.Log());
  ASSERT_FALSE(lines.empty()) << p.Log();
  for (const std::string& l : lines) {
    EXPECT_NE(l.find("\"client_addr\":\"127.0.0.1\""), std::string::npos) << l;
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace

namespace {

// A call with the key and an optional JSON body.
Answer AdminCall(int port, const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& key = "s3cret") {
  TestClient c("127.0.0.1", port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!key.empty()) req += "X-API-Key: " + key + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!c.Send(req)) return Answer{};
  return c.Read();
}

TEST_F(BlackBoxTest, AdministrationAPIOfAStandaloneNode) {
  ServerProcess p(dir_, BaseConfig() + "security:\n  auth:\n    enabled: true\n    api_key: \"s3cret\"\n"
                                       "admin:\n  enabled: true\n");
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  const int port = p.port();
  ASSERT_EQ(AdminCall(port, "POST", "/v1/vectors", R"({"id":"a","values":[1,2]})").status, 201);
  ASSERT_EQ(AdminCall(port, "POST", "/v1/vectors", R"({"id":"b","values":[2,1]})").status, 201);

  const std::string standalone =
      R"({"provider":"standalone","desired_nodes":1,"ready_nodes":1,"can_scale":false,)"
      R"("unavailable_reason":"Kubernetes control plane is not configured"})";
  struct Case {
    std::string method, target, body, key;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/v1/admin/cluster", "", "s3cret", 200, standalone + "\n"},
      {"GET", "/v1/admin/cluster", "", "", 401, Envelope("unauthorized", "unauthorized")},
      {"POST", "/v1/admin/cluster/scale", R"({"delta":1})", "s3cret", 501,
       Envelope("not_configured", "Kubernetes control plane is not configured")},
      {"GET", "/v1/admin/config", "", "s3cret", 501,
       Envelope("not_configured", "configuration control is not configured")},
      {"PUT", "/v1/admin/config", "", "s3cret", 405, Envelope("method_not_allowed", "method not allowed")},
      {"GET", "/v1/admin/vectors/map?limit=9", "", "s3cret", 400,
       Envelope("invalid_argument", "limit must be between 10 and 500")},
  };
  for (const Case& c : cases) {
    Answer a = AdminCall(port, c.method, c.target, c.body, c.key);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target;
  }

  Answer overview = AdminCall(port, "GET", "/v1/admin/overview");
  EXPECT_EQ(overview.status, 200);
  const std::string& body = overview.body;
  size_t stats = body.find(R"(,"stats":{"shard_count":1,)");
  ASSERT_NE(stats, std::string::npos) << body;
  EXPECT_TRUE(std::regex_match(body.substr(0, stats),
                               std::regex(R"(\{"status":"healthy","uptime_seconds":\d+,"vector_count":2,)"
                                          R"("goroutines":[1-9]\d*,"memory":\{"heap_bytes":\d+,"alloc_bytes":\d+,)"
                                          R"("sys_bytes":[1-9]\d*\},)"
                                          // The two vectors' log is on disk by now.
                                          R"("search_mode":"exact","vector_store":"memory","disk_bytes":[1-9]\d*)")))
      << body;
  EXPECT_TRUE(body.ends_with(R"(},"cluster":)" + standalone + "}\n")) << body;

  Answer map = AdminCall(port, "GET", "/v1/admin/vectors/map");
  EXPECT_EQ(map.status, 200);
  EXPECT_TRUE(std::regex_match(map.body, std::regex(R"(\{"points":\[\{"id":"a","x":[01],"y":[01],"values":\[1,2\]\},)"
                                                    R"(\{"id":"b","x":[01],"y":[01],"values":\[2,1\]\}\],)"
                                                    R"("edges":\[\{"source":0,"target":1,"score":0\.\d+\}\],)"
                                                    R"("dimension":2,"sampled":2\}\n)")))
      << map.body;
  // The key never reaches the log.
  EXPECT_EQ(p.Log().find("s3cret"), std::string::npos);
}

TEST_F(BlackBoxTest, AdministrationAPIIsClosedWithoutAuthentication) {
  ServerProcess p(dir_, BaseConfig() + "admin:\n  enabled: true\n");
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  Answer a = AdminCall(p.port(), "GET", "/v1/admin/overview", "", "");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, Envelope("admin_security_required", "admin API requires authentication to be enabled"));
}

// The request counters of a scrape: labels to value.
std::map<std::string, std::string> RequestCounters(int port) {
  Answer a = Call(port, "GET", "/metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Get("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, std::string> out;
  std::istringstream in(a.body);
  const std::string prefix = "brindlow_http_requests_total{";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    size_t sp = line.rfind(' ');
    out[line.substr(prefix.size(), sp - prefix.size() - 1)] = line.substr(sp + 1);
  }
  return out;
}

std::string Labels(const std::string& method, const std::string& route, const std::string& status) {
  return "method=\"" + method + "\",route=\"" + route + "\",status=\"" + status + "\"";
}

TEST_F(BlackBoxTest, MetricsCountRequestsBehindTheKeyAndTheLimit) {
  ServerProcess p(dir_, MiddlewareConfig(1, "{dir}/audit.log", "127.0.0.1"));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  const int port = p.port();
  int client = 0;
  // Each call from a client of its own behind the trusted proxy, so the
  // limit of 1 per second refuses only a client's second call.
  auto from = [&](bool key) {
    client++;
    return "X-Forwarded-For: 10.0." + std::to_string(client / 256) + "." + std::to_string(client % 256) + "\r\n" +
           (key ? "X-API-Key: s3cret\r\n" : "");
  };
  TestClient c("127.0.0.1", port);
  const std::string vector = R"({"id":"a","values":[1,2]})";
  ASSERT_TRUE(c.Send("POST /v1/vectors HTTP/1.1\r\nHost: localhost\r\n" + from(true) +
                     "Content-Length: " + std::to_string(vector.size()) + "\r\n\r\n" + vector));
  EXPECT_EQ(c.Read().status, 201);
  EXPECT_EQ(CallWithHeaders(port, "GET", "/vectors/a", from(true)).status, 200);
  EXPECT_EQ(CallWithHeaders(port, "GET", "/vectors/b", from(true)).status, 404);
  const std::string once = from(false);
  EXPECT_EQ(CallWithHeaders(port, "GET", "/v1/vectors", once).status, 401);
  EXPECT_EQ(CallWithHeaders(port, "GET", "/v1/vectors", once).status, 429);
  const std::string twice = from(true);
  EXPECT_EQ(CallWithHeaders(port, "GET", "/vectors", twice).status, 200);
  EXPECT_EQ(CallWithHeaders(port, "GET", "/vectors", twice).status, 429);
  Answer post = Call(port, "POST", "/metrics");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");

  std::map<std::string, std::string> got = RequestCounters(port);
  EXPECT_EQ(got[Labels("POST", "/v1/vectors", "Created")], "1");
  EXPECT_EQ(got[Labels("GET", "/vectors/", "OK")], "1");  // the route's pattern, never the ID
  EXPECT_EQ(got[Labels("GET", "/vectors/", "Not Found")], "1");
  EXPECT_EQ(got[Labels("GET", "/vectors", "OK")], "1");
  EXPECT_EQ(got[Labels("POST", "/metrics", "Method Not Allowed")], "1");
  EXPECT_EQ(got.count(Labels("GET", "/v1/vectors", "Unauthorized")), 0u);
  for (const auto& [labels, value] : got) {
    EXPECT_EQ(labels.find("Unauthorized"), std::string::npos) << labels;
    EXPECT_EQ(labels.find("Too Many Requests"), std::string::npos) << labels;
  }

  // Paths of any length, under a route or not, and methods of any name
  // make no series of their own: labels come from the route table.
  for (int i = 0; i < 1001; i++) {
    const std::string path = (i % 2 ? "/vectors/x-" : "/nothing/x-") + std::to_string(i) + std::string(i % 3 * 200, 'p');
    ASSERT_EQ(CallWithHeaders(port, i % 4 == 1 ? "PUT" : "GET", path, from(true)).status, i % 4 == 1 ? 405 : 404)
        << i;
  }
  EXPECT_EQ(CallWithHeaders(port, "GET", "/vectors/search", from(true)).status, 405);
  const size_t series = got.size();
  got = RequestCounters(port);
  EXPECT_EQ(got.count(Labels("GET", "/vectors/x-3", "Not Found")), 0u);
  EXPECT_EQ(got[Labels("GET", "other", "Not Found")], "501");
  EXPECT_EQ(got[Labels("GET", "/vectors/", "Not Found")], "251");
  EXPECT_EQ(got[Labels("PUT", "/vectors/", "Method Not Allowed")], "250");
  EXPECT_EQ(got[Labels("GET", "/vectors/search", "Method Not Allowed")], "1");
  EXPECT_EQ(got.size(), series + 4);  // the scrape, the search route, the unknown paths, the PUTs
  EXPECT_EQ(got[Labels("GET", "/metrics", "OK")], "1");  // the first scrape
}

TEST_F(BlackBoxTest, MetricsOffLeaveNoRoute) {
  ServerProcess p(dir_, BaseConfig(), {{"VECTOR_DB_METRICS_ENABLED", "false"}});
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  Answer a = Call(p.port(), "GET", "/metrics");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
}

// ---- gRPC mode ----

std::string GRPCConfig(const std::string& port, const std::string& security) {
  return "server:\n  protocol: \" gRPC \"\n  rate_limit_rps: 0\ngrpc:\n  port: \"" + port +
         "\"\ndatabase:\n  snapshot_path: \"{dir}/data/snapshot.json\"\n  wal_path: \"{dir}/data/wal.log\"\n"
         "  vector_path: \"{dir}/data/vectors\"\n" +
         security;
}

std::unique_ptr<brindlow::VectorService::Stub> GRPCStub(int port) {
  return brindlow::VectorService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// Waits until the gRPC Health method answers "ok".
bool WaitGRPCReady(ServerProcess& p) {
  for (int i = 0; i < 200; i++) {
    if (p.Exited(std::chrono::milliseconds(0))) return false;
    // A new channel each time: a refused one would wait out its backoff.
    auto stub = GRPCStub(p.port());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    brindlow::HealthResponse resp;
    if (stub->Health(&ctx, {}, &resp).ok() && resp.status() == "ok") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The gRPC mode's cases carry GRPC in their suite's name, the unit ctest
// selects by, so make tsan leaves them out with the library's other calls.
using BlackBoxGRPCTest = BlackBoxTest;

TEST_F(BlackBoxGRPCTest, GRPCModeServesTheVectorAPIAndStopsOnSIGTERM) {
  const std::string key = "bb-secret-grpc-key";
  ServerProcess p(dir_, GRPCConfig("{port}", "security:\n  auth:\n    enabled: true\n    api_key: \"" + key +
                                                 "\"\n    grpc_enabled: true\n"));
  ASSERT_TRUE(WaitGRPCReady(p)) << p.Log();
  auto stub = GRPCStub(p.port());
  auto add = [&](const std::string& id, std::vector<double> values, const std::string& presented) {
    grpc::ClientContext ctx;
    if (!presented.empty()) ctx.AddMetadata("authorization", "Bearer " + presented);
    brindlow::AddVectorRequest req;
    req.set_id(id);
    for (double v : values) req.add_values(v);
    brindlow::AddVectorResponse resp;
    return stub->AddVector(&ctx, req, &resp);
  };
  grpc::Status st = add("a", {1, 0, 0}, "");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "unauthorized");
  EXPECT_EQ(add("a", {1, 0, 0}, "wrong").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  ASSERT_TRUE(add("a", {1, 0, 0}, key).ok());
  ASSERT_TRUE(add("b", {0, 1, 0}, key).ok());
  EXPECT_EQ(add("short", {1, 0}, key).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-api-key", key);
    brindlow::SearchRequest req;
    for (double v : {0.9, 0.1, 0.0}) req.add_values(v);
    req.set_top_k(2);
    brindlow::SearchResponse resp;
    ASSERT_TRUE(stub->Search(&ctx, req, &resp).ok());
    ASSERT_EQ(resp.results_size(), 2);
    EXPECT_EQ(resp.results(0).id(), "a");
    EXPECT_EQ(resp.results(1).id(), "b");
  }
  // An idle client answers the stop's last ping only at its next backup
  // poll (5 s); closing it lets the stop finish at once.
  stub.reset();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(kStateBound));
  EXPECT_EQ(p.status(), 0);
  const std::string log = p.Log();
  EXPECT_EQ(LastLogLine(log), "Server stopped");
  EXPECT_NE(log.find("Starting gRPC server on port :" + std::to_string(p.port())), std::string::npos) << log;
  // The start warns of the clear text, and never names the key.
  EXPECT_NE(log.find("warning: TLS is off"), std::string::npos) << log;
  EXPECT_EQ(log.find("authentication is off"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

// A node started from its configuration has no cluster runtime: each
// cluster control method answers Unavailable, and the node serves on.
TEST_F(BlackBoxGRPCTest, GRPCModeStandaloneNodeRefusesClusterControl) {
  ServerProcess p(dir_, GRPCConfig("{port}", ""));
  ASSERT_TRUE(WaitGRPCReady(p)) << p.Log();
  auto stub = brindlow::ClusterControl::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(p.port()), grpc::InsecureChannelCredentials()));
  std::vector<grpc::Status> got;
  {
    grpc::ClientContext ctx;
    brindlow::CampaignRequest req;
    req.set_candidate_id("node-b");
    brindlow::CampaignResponse resp;
    got.push_back(stub->Campaign(&ctx, req, &resp));
  }
  {
    grpc::ClientContext ctx;
    brindlow::EnsureLeaderRequest req;
    req.set_candidate_id("node-b");
    req.set_term(3);
    brindlow::EnsureLeaderResponse resp;
    got.push_back(stub->EnsureLeader(&ctx, req, &resp));
  }
  {
    grpc::ClientContext ctx;
    brindlow::AppendEntriesRequest req;
    req.set_leader_id("node-b");
    req.set_term(3);
    req.add_entries()->set_payload("x");
    brindlow::AppendEntriesResponse resp;
    got.push_back(stub->AppendEntries(&ctx, req, &resp));
  }
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].error_code(), grpc::StatusCode::UNAVAILABLE) << i;
    EXPECT_EQ(got[i].error_message(), "cluster control plane is disabled") << i;
  }
  EXPECT_TRUE(WaitGRPCReady(p));
  stub.reset();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(kStateBound));
  EXPECT_EQ(p.status(), 0);
}

// The library would share a port with a second process; the second one
// stops instead, naming the cause.
TEST_F(BlackBoxGRPCTest, GRPCModeOnABusyPortExitsWithStatus1) {
  ServerProcess first(dir_ / "first", GRPCConfig("{port}", ""));
  ASSERT_TRUE(WaitGRPCReady(first)) << first.Log();
  const std::string port = std::to_string(first.port());
  ServerProcess second(dir_ / "second", GRPCConfig(port, ""));
  ASSERT_TRUE(second.Exited(kStateBound));
  EXPECT_EQ(second.status(), 1);
  EXPECT_EQ(LastLogLine(second.Log()),
            "server stopped with error: bind gRPC server: listen tcp [::]:" + port + ": bind: Address already in use")
      << second.Log();
  EXPECT_TRUE(WaitGRPCReady(first));
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.Exited(kStateBound));
  EXPECT_EQ(first.status(), 0);
}

// ---- gRPC data plane ----

using brindlow::api::testing::Entries;
using brindlow::api::testing::ManifestMessage;
using brindlow::api::testing::RecordMessage;
using brindlow::api::testing::RemoteDestination;
using brindlow::api::testing::TransferClient;
using brindlow::api::testing::WireRecord;

std::shared_ptr<grpc::Channel> GRPCChannel(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
}

std::vector<double> PartitionValues(int i) { return {double(i), double(i % 5), 1.0 + i * 0.25, -double(i)}; }

// Records "p<first>".."p<first + n - 1>", numbered as the sender's own.
brindlow::core::PrebuiltANNReplay Partition(int first, int n) {
  return [first, n](const brindlow::core::PrebuiltANNRecordVisitor& visit) {
    brindlow::core::PrebuiltANNRecord r;
    for (int i = first; i < first + n; i++) {
      r.id = "p" + std::to_string(i);
      r.internal_id = i + 1000;
      r.values = PartitionValues(i);
      if (brindlow::Error err = visit(r); !err.ok()) return err;
    }
    return brindlow::Error();
  };
}

// A build stream: a manifest claiming nodes records, then records of
// "p<first>".."p<first + sent - 1>".
std::vector<brindlow::BuildPrebuiltSegmentRequest> BuildStream(const std::string& id, int nodes, int first, int sent) {
  using BuildMsg = brindlow::BuildPrebuiltSegmentRequest;
  brindlow::SnapshotManifest m;
  m.set_segment_id(id);
  m.set_nodes(nodes);
  m.set_dimension(4);
  m.set_metric("l2");
  m.set_m(8);
  m.set_ef_construction(32);
  std::vector<BuildMsg> msgs = {ManifestMessage<BuildMsg>(m)};
  for (int i = first; i < first + sent; i++) {
    auto v = PartitionValues(i);
    msgs.push_back(RecordMessage<BuildMsg>(WireRecord("p" + std::to_string(i), 0, {v.begin(), v.end()})));
  }
  return msgs;
}

// Every record of the range is served over the vector API and is its own
// nearest hit.
void ExpectServedOverGRPC(brindlow::VectorService::Stub& stub, int first, int n) {
  for (int i = first; i < first + n; i++) {
    const std::string id = "p" + std::to_string(i);
    {
      grpc::ClientContext ctx;
      brindlow::GetVectorRequest req;
      req.set_id(id);
      brindlow::GetVectorResponse got;
      grpc::Status st = stub.GetVector(&ctx, req, &got);
      ASSERT_TRUE(st.ok()) << id << ": " << st.error_message();
      EXPECT_EQ(std::vector<double>(got.vector().values().begin(), got.vector().values().end()), PartitionValues(i))
          << id;
    }
    grpc::ClientContext ctx;
    brindlow::SearchRequest req;
    for (double v : PartitionValues(i)) req.add_values(v);
    req.set_top_k(1);
    brindlow::SearchResponse found;
    ASSERT_TRUE(stub.Search(&ctx, req, &found).ok()) << id;
    ASSERT_EQ(found.results_size(), 1) << id;
    EXPECT_EQ(found.results(0).id(), id);
  }
}

uint64_t CountOverGRPC(TransferClient& client) {
  grpc::ClientContext ctx;
  brindlow::GetVectorCountResponse count;
  grpc::Status st = client.stub->GetVectorCount(&ctx, {}, &count);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return count.count();
}

// A node on the segment store takes a partition through reserve, upload
// and apply, and a segment it builds itself from the records it is sent;
// it serves both, keeps no build directory, and has both after a restart.
TEST_F(BlackBoxGRPCTest, GRPCModeTakesPrebuiltSegmentsIntoTheSegmentStore) {
  const std::string config = GRPCConfig("{port}", "") + "  vector_store: \"segment\"\n";
  const fs::path vectors = dir_ / "data" / "vectors";
  brindlow::testing::TempDir work;
  {
    ServerProcess p(dir_, config);
    ASSERT_TRUE(WaitGRPCReady(p)) << p.Log();
    auto stub = GRPCStub(p.port());
    TransferClient client(GRPCChannel(p.port()));
    {
      grpc::ClientContext ctx;
      brindlow::AddVectorRequest req;
      req.set_id("local");
      for (double v : {9.0, 9.0, 9.0, 9.0}) req.add_values(v);
      brindlow::AddVectorResponse resp;
      ASSERT_TRUE(stub->AddVector(&ctx, req, &resp).ok());
    }

    RemoteDestination dest(client);
    brindlow::ann::Options graph;
    graph.m = 8;
    graph.ef_construction = 32;
    auto manifest = brindlow::core::TransferPrebuiltANNPartition(work.path(), "part-1", "l2", graph,
                                                                 Partition(0, 40), dest);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message() << "\n" << p.Log();
    EXPECT_EQ(manifest->nodes, 40);
    ExpectServedOverGRPC(*stub, 0, 40);
    EXPECT_EQ(CountOverGRPC(client), 41u);
    // The staged snapshot went with its apply.
    EXPECT_EQ(Entries((vectors / "incoming-ann").string()), std::vector<std::string>{});

    // The build takes exactly the records its manifest claims.
    struct Case {
      const char* name;
      int sent;
      const char* message;
    };
    for (const Case& c : {Case{"too few", 11, "destination build record cardinality mismatch"},
                          Case{"too many", 13, "destination build received too many records"}}) {
      brindlow::BuildPrebuiltSegmentResponse resp;
      grpc::Status st = client.Build(BuildStream("built", 12, 40, c.sent), &resp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
      EXPECT_EQ(st.error_message(), c.message) << c.name;
    }
    EXPECT_EQ(CountOverGRPC(client), 41u);
    brindlow::BuildPrebuiltSegmentResponse built;
    grpc::Status st = client.Build(BuildStream("built", 12, 40, 12), &built);
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << p.Log();
    EXPECT_EQ(built.manifest().segment_id(), "built");
    EXPECT_EQ(built.manifest().nodes(), 12);
    EXPECT_EQ(built.manifest().payload_sha256().size(), 64u);
    ExpectServedOverGRPC(*stub, 40, 12);
    EXPECT_EQ(CountOverGRPC(client), 53u);
    for (const std::string& name : Entries(vectors.string())) {
      EXPECT_EQ(name.find(".destination-ann-build-"), std::string::npos) << name;
    }

    stub.reset();
    client.stub.reset();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Exited(kStateBound));
    EXPECT_EQ(p.status(), 0) << p.Log();
  }
  ServerProcess again(dir_, config);
  ASSERT_TRUE(WaitGRPCReady(again)) << again.Log();
  auto stub = GRPCStub(again.port());
  ExpectServedOverGRPC(*stub, 0, 52);
  TransferClient client(GRPCChannel(again.port()));
  EXPECT_EQ(CountOverGRPC(client), 53u);
}

// The status of a server stream read to its end.
template <typename Frame, typename Open>
grpc::Status StreamStatus(Open open) {
  grpc::ClientContext ctx;
  brindlow::api::testing::Limit(ctx);
  auto reader = open(&ctx);
  Frame frame;
  while (reader->Read(&frame)) {
  }
  return reader->Finish();
}

// A sharded node applies, builds and exports nothing, but stages an upload
// below its vector path; a node on the memory store has no versioned
// export and no delta log, and its delta offset is 0.
TEST_F(BlackBoxGRPCTest, GRPCModeNodesWithoutTheTransferRole) {
  ServerProcess sharded(dir_ / "sharded", GRPCConfig("{port}", "") + "  shard_count: 2\n");
  ServerProcess memory(dir_ / "memory", GRPCConfig("{port}", ""));
  ASSERT_TRUE(WaitGRPCReady(sharded)) << sharded.Log();
  ASSERT_TRUE(WaitGRPCReady(memory)) << memory.Log();

  TransferClient client(GRPCChannel(sharded.port()));
  brindlow::DataPlaneTransfer::Stub& stub = *client.stub;
  const std::string payload = "staged on a sharded node";
  // Two dots pass the name rule.
  const auto manifest = brindlow::api::testing::WireManifest("seg..1", 1, 2, payload);
  struct Row {
    const char* call;
    grpc::Status status;
    const char* message;
  };
  const char* applying = "prebuilt ANN application is disabled";
  const char* exporting = "prebuilt ANN export is disabled";
  brindlow::ReservePrebuiltIDsResponse reserved;
  brindlow::ApplyPrebuiltSegmentResponse applied;
  brindlow::BuildPrebuiltSegmentResponse built;
  brindlow::SnapshotMutableANNRecordsResponse tail;
  brindlow::GetDeltaOffsetResponse offset;
  brindlow::GetANNProfileResponse profile;
  brindlow::GetVectorCountResponse count;
  grpc::ClientContext tail_ctx, offset_ctx, profile_ctx, count_ctx;
  const Row rows[] = {
      {"reserve", client.Reserve({"a"}, &reserved), applying},
      {"apply", client.Apply({ManifestMessage<brindlow::ApplyPrebuiltSegmentRequest>(manifest)}, &applied), applying},
      {"build", client.Build({ManifestMessage<brindlow::BuildPrebuiltSegmentRequest>(manifest)}, &built), applying},
      {"sealed",
       StreamStatus<brindlow::ExportSealedANNRecordsResponse>(
           [&](grpc::ClientContext* c) { return stub.ExportSealedANNRecords(c, {}); }),
       exporting},
      {"state",
       StreamStatus<brindlow::ExportANNStateResponse>([&](grpc::ClientContext* c) { return stub.ExportANNState(c, {}); }),
       exporting},
      {"replay",
       StreamStatus<brindlow::DeltaMutation>([&](grpc::ClientContext* c) { return stub.ReplayDeltas(c, {}); }),
       exporting},
      {"tail", stub.SnapshotMutableANNRecords(&tail_ctx, {}, &tail), exporting},
      {"offset", stub.GetDeltaOffset(&offset_ctx, {}, &offset), exporting},
      {"profile", stub.GetANNProfile(&profile_ctx, {}, &profile), exporting},
      {"count", stub.GetVectorCount(&count_ctx, {}, &count), "vector count is unavailable"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.status.error_code(), grpc::StatusCode::UNAVAILABLE) << row.call;
    EXPECT_EQ(row.status.error_message(), row.message) << row.call;
  }
  brindlow::UploadPrebuiltSnapshotResponse uploaded;
  grpc::Status st = client.Upload(brindlow::api::testing::UploadMessages(manifest, payload), &uploaded);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const fs::path incoming = dir_ / "sharded" / "data" / "vectors" / "incoming-ann";
  EXPECT_EQ(uploaded.artifact_path(), (incoming / "seg..1.snapshot").string());
  EXPECT_EQ(uploaded.bytes_received(), static_cast<int64_t>(payload.size()));
  EXPECT_EQ(Entries(incoming.string()), std::vector<std::string>{"seg..1.snapshot"});
  EXPECT_EQ(ReadFile(incoming / "seg..1.snapshot"), payload);

  TransferClient on_memory(GRPCChannel(memory.port()));
  st = StreamStatus<brindlow::ExportANNStateResponse>(
      [&](grpc::ClientContext* c) { return on_memory.stub->ExportANNState(c, {}); });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "versioned ANN export requires a segmented ANN index");
  st = StreamStatus<brindlow::DeltaMutation>(
      [&](grpc::ClientContext* c) { return on_memory.stub->ReplayDeltas(c, {}); });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "delta WAL is unavailable");
  grpc::ClientContext ctx;
  brindlow::GetDeltaOffsetResponse memory_offset;
  memory_offset.set_offset(99);  // the answer replaces it
  st = on_memory.stub->GetDeltaOffset(&ctx, {}, &memory_offset);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(memory_offset.offset(), 0u);
}

}  // namespace
