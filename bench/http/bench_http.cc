// HTTP API throughput against the in-process service, same run, same
// threads: GET of one vector and k=10 exact search over 10,000 x 128
// vectors with 8 keep-alive connections, and NDJSON stream ingest of
// 100,000 x 128 vectors into the memory store. Prints requests (or vectors)
// per second.
//
// Then the transport at scale, each figure against a reference from the
// same run: resident memory and threads with 10,000 idle keep-alive
// connections open; a lone client's p99 GET latency while they are open and
// while 5,000 more trickle their headers, against its p99 on an idle
// server; GET and search over 256 connections against 8. The crowd lives in
// a child process, so its descriptors and work are not the server's.
//
// Then the cost of the middleware: GET of one vector with every stage on
// against none, and the limiter's decisions per second on one thread; and
// the cost of the request metrics alone, with the time of one scrape.
//
// First of all, on a fresh TLS server: resident memory once 3,000
// connections that never begin their handshake have been closed by the
// read timeout, against the same server idle before them.
//
// Then, each on a fresh server, clients that ask for large answers and never
// read them: resident memory at its peak under the load and once it is
// over, against the same server idle before it. Over HTTP/2, h2load with a
// window of zero; over HTTP/1.1, connections that send a request and no more.
// Then, each on a fresh server pinned to two processors: 16 zero-window
// HTTP/2 connections of 250 page streams (peak resident memory against
// idle, honest pages meanwhile); 128 clients each reading the 7.7 MB page
// twice at full speed (pages refused); 300 HTTP/1.1 connections that each
// send 20 page requests and never read (an honest GET's seconds). Then
// listing pages read slowly but steadily (pages cut).
//
// Last, HTTP/2 over TLS against HTTP/1.1 on the same server, driven by
// h2load: GET and search throughput, and resident memory after the load.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/internal/middleware.h"
#include "api/server.h"
#include "base/json_reader.h"
#include "base/processors.h"
#include "core/service/internal/service.h"
#include "core/storage/memory_vector_store.h"
#include "core/storage/persistence.h"
#include "index/ann/graph/graph_index.h"
#include "vector/distance.h"
#include "../bench_result.h"
#include "../loopback.h"
#include "../two_processors.h"

namespace {

using brindlow::api::Server;
namespace index = brindlow::index;
using brindlow::bench::Bar;
using brindlow::bench::PrintResult;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kDim = 128;
constexpr int kVectors = 10000;
constexpr int kStreamVectors = 100000;
constexpr auto kWindow = std::chrono::seconds(2);

// A keep-alive client: one request, one answer; Content-Length or chunked
// bodies.
class Conn {
 public:
  explicit Conn(int port) : fd_(brindlow::bench::ConnectLoopback(port)) {}
  ~Conn() { close(fd_); }

  // Returns the status; body in *body.
  int Do(const std::string& request, std::string* body) { return Send(request) ? Receive(body) : -1; }

  bool Send(const std::string& request) {
    for (size_t off = 0; off < request.size();) {
      ssize_t n = send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one answer: its status, the body in *body; -1 when the
  // connection ended before the answer did.
  int Receive(std::string* body) {
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return -1;
    }
    int status = std::atoi(buf_.c_str() + 9);
    const std::string_view head(buf_.data(), head_end);
    if (head.find("Transfer-Encoding: chunked") != std::string_view::npos) {
      buf_.erase(0, head_end + 4);
      return ReceiveChunks(body) ? status : -1;
    }
    size_t len = 0;
    size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) len = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
    while (buf_.size() < head_end + 4 + len) {
      if (!Fill()) return -1;
    }
    body->assign(buf_, head_end + 4, len);
    buf_.erase(0, head_end + 4 + len);
    return status;
  }

  // Reads what has arrived, waiting for some; false once the server has
  // closed the connection.
  bool Drain() {
    buf_.clear();
    return Fill();
  }

  // From now on takes what arrives at bytes_per_s at most, steadily: each
  // read takes what the rate allows so far, a tenth of a second's worth at
  // most, and waits until the rate allows more.
  void Pace(double bytes_per_s) {
    paced_ = bytes_per_s;
    paced_from_ = Clock::now();
    paced_bytes_ = 0;
  }

 private:
  bool ReceiveChunks(std::string* body) {
    body->clear();
    for (;;) {
      size_t line_end;
      while ((line_end = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return false;
      }
      const size_t len = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < line_end + 2 + len + 2) {
        if (!Fill()) return false;
      }
      body->append(buf_, line_end + 2, len);
      buf_.erase(0, line_end + 2 + len + 2);
      if (len == 0) return true;
    }
  }

  bool Fill() {
    char tmp[65536];
    size_t most = sizeof(tmp);
    if (paced_ > 0) most = std::clamp<size_t>(static_cast<size_t>(paced_ / 10), 1, most);
    ssize_t n = recv(fd_, tmp, most, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    if (paced_ > 0) {
      paced_bytes_ += static_cast<size_t>(n);
      std::this_thread::sleep_until(paced_from_ + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(paced_bytes_ / paced_)));
    }
    return true;
  }
  int fd_;
  std::string buf_;
  double paced_ = 0;  // bytes a second, when reads are paced
  Clock::time_point paced_from_;
  size_t paced_bytes_ = 0;
};

std::string Post(const std::string& path, const std::string& body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     path, body.size(), body);
}

std::string ValuesJSON(const std::vector<double>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += ',';
    s += fmt::format("{}", v[i]);
  }
  return s + "]";
}

// Runs op on kThreads threads for the window; ops per second.
template <typename Op>
double Rate(Op op) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      auto state = op.Start(t);
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        op.Step(state, n);
        n++;
      }
      total += n;
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(kWindow);
  stop = true;
  for (auto& th : threads) th.join();
  return total.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The transport at scale ----

constexpr int kIdleConns = 10000;
// The page requests each of the Crowd's pipelined connections sends at once.
constexpr int kPipelinedPages = 20;
constexpr int kSlowConns = 5000;
constexpr int kLatencySamples = 2000;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Idle and slow connections held by a child process. Commands go down a
// pipe as lines; each is answered with a number.
class Crowd {
 public:
  // Forks: call before any thread starts.
  Crowd() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      Serve(down[0], up[1]);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    out_ = down[1];
    in_ = up[0];
  }
  ~Crowd() {
    Command("exit");
    waitpid(pid_, nullptr, 0);
  }

  // Opens n connections that each make one request and then stay open;
  // returns how many did.
  int Idle(int port, int n) { return Command(fmt::format("idle {} {}", port, n)); }
  // Opens n connections that send a header a byte at a time, each about once
  // a second, and never finish it.
  int Slow(int port, int n) { return Command(fmt::format("slow {} {}", port, n)); }
  // Opens n connections that never send a byte.
  int Mute(int port, int n) { return Command(fmt::format("mute {} {}", port, n)); }
  // Opens n connections that each ask for one listing page and never read
  // (with a small receive buffer, so the answer stays with the server).
  int Unread(int port, int n) { return Command(fmt::format("unread {} {}", port, n)); }
  // As Unread, each connection sending kPipelinedPages requests at once.
  int Pipelined(int port, int n) { return Command(fmt::format("pipelined {} {}", port, n)); }
  // Waits up to seconds for the server to close the mute connections, then
  // closes them; returns how many the server had closed.
  int AwaitMuteClosed(int seconds) { return Command(fmt::format("await {} 0", seconds)); }
  void CloseAll() { Command("close"); }

 private:
  int Command(const std::string& line) {
    std::string out = line + "\n";
    if (write(out_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return -1;
    std::string reply;
    char c;
    while (read(in_, &c, 1) == 1 && c != '\n') reply += c;
    return std::atoi(reply.c_str());
  }

  static void Serve(int in, int out) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> idle, slow, mute, unread;
    size_t next_slow = 0;
    std::string line;
    for (;;) {
      pollfd p{in, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char c;
        if (read(in, &c, 1) != 1) return;
        if (c != '\n') {
          line += c;
          continue;
        }
        char cmd[16] = {};
        int port = 0, n = 0, done = 0;
        std::sscanf(line.c_str(), "%15s %d %d", cmd, &port, &n);
        line.clear();
        std::string what = cmd;
        if (what == "exit") return;
        if (what == "idle") {
          static const char kReq[] = "GET /livez HTTP/1.1\r\nHost: localhost\r\n\r\n";
          for (int i = 0; i < n; i++) {
            int fd = Connect(port);
            char buf[512];
            if (fd >= 0 && send(fd, kReq, sizeof(kReq) - 1, MSG_NOSIGNAL) > 0 && recv(fd, buf, sizeof(buf), 0) > 12 &&
                std::string_view(buf, 12) == "HTTP/1.1 200") {
              idle.push_back(fd);
              done++;
            } else if (fd >= 0) {
              close(fd);
            }
          }
        } else if (what == "slow") {
          static const char kStart[] = "GET /livez HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
          for (int i = 0; i < n; i++) {
            int fd = Connect(port);
            if (fd >= 0 && send(fd, kStart, sizeof(kStart) - 1, MSG_NOSIGNAL) > 0) {
              slow.push_back(fd);
              done++;
            } else if (fd >= 0) {
              close(fd);
            }
          }
        } else if (what == "unread" || what == "pipelined") {
          static const std::string kPage = "GET /v1/vectors?limit=95 HTTP/1.1\r\nHost: localhost\r\n\r\n";
          std::string req = kPage;
          if (what == "pipelined") {
            for (int k = 1; k < kPipelinedPages; k++) req += kPage;
          }
          for (int i = 0; i < n; i++) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) continue;
            int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
              unread.push_back(fd);
              done++;
            } else {
              close(fd);
            }
          }
        } else if (what == "mute") {
          for (int i = 0; i < n; i++) {
            int fd = Connect(port);
            if (fd < 0) continue;
            mute.push_back(fd);
            done++;
          }
        } else if (what == "await") {
          // port holds the seconds here.
          const auto until = Clock::now() + std::chrono::seconds(port);
          std::vector<pollfd> open;
          for (int fd : mute) open.push_back({fd, POLLIN, 0});
          while (!open.empty() && Clock::now() < until) {
            if (poll(open.data(), open.size(), 100) <= 0) continue;
            std::vector<pollfd> still;
            for (const pollfd& p : open) {
              char c;
              if (p.revents != 0 && recv(p.fd, &c, 1, MSG_DONTWAIT) <= 0) {
                done++;
              } else {
                still.push_back({p.fd, POLLIN, 0});
              }
            }
            open.swap(still);
          }
          for (int fd : mute) close(fd);
          mute.clear();
        } else if (what == "close") {
          for (int fd : idle) close(fd);
          for (int fd : slow) close(fd);
          for (int fd : unread) close(fd);
          idle.clear();
          slow.clear();
          unread.clear();
        }
        std::string reply = std::to_string(done) + "\n";
        if (write(out, reply.data(), reply.size()) < 0) return;
      }
      // A hundredth of the slow connections every 10 ms: about a byte a
      // second each.
      for (size_t i = 0; i < (slow.size() + 99) / 100; i++) {
        (void)send(slow[next_slow++ % slow.size()], "a", 1, MSG_NOSIGNAL);
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
};

// A figure of /proc/self/status given in kB ("VmRSS:"), in bytes.
int64_t StatusBytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size()) * 1024;
  }
  return 0;
}

int64_t ResidentBytes() { return StatusBytes("VmRSS:"); }
// The most resident memory since the last ResetPeakResident.
int64_t PeakResidentBytes() { return StatusBytes("VmHWM:"); }

// Starts the peak over from the resident memory now; false when the system
// does not allow it.
bool ResetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A self-signed P-256 identity for localhost, as PEM files.
bool WriteTLSIdentity(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return false;
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
  if (FILE* f = ok ? std::fopen(cert_path.c_str(), "w") : nullptr) {
    ok = PEM_write_X509(f, cert) == 1;
    std::fclose(f);
  } else {
    ok = false;
  }
  if (FILE* f = ok ? std::fopen(key_path.c_str(), "w") : nullptr) {
    ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
  } else {
    ok = false;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// One GET of /health over TLS on a new connection; its status, or -1.
int TLSGetHealth(int port) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  int status = -1;
  static const char kReq[] = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, kReq, sizeof(kReq) - 1) > 0) {
    char buf[512];
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n > 12) status = std::atoi(buf + 9);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return status;
}

// One client's p99 latency over GETs of single vectors, in microseconds.
double GetP99(int port) {
  Conn c(port);
  std::string body;
  std::vector<double> us;
  us.reserve(kLatencySamples);
  for (int i = 0; i < kLatencySamples; i++) {
    std::string req = fmt::format("GET /vectors/v{} HTTP/1.1\r\nHost: localhost\r\n\r\n", (i * 7919) % kVectors);
    auto start = Clock::now();
    if (c.Do(req, &body) != 200) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() * 99 / 100];
}

// Requests per second over conns connections driven by kThreads threads:
// each thread sends one request on each of its connections, then reads the
// answers, round after round.
template <typename MakeRequest>
double RateOver(int port, int conns, MakeRequest make) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<Conn>> mine;
      for (int i = t; i < conns; i += kThreads) mine.push_back(std::make_unique<Conn>(port));
      std::string body;
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (size_t i = 0; i < mine.size(); i++) {
          if (!mine[i]->Send(make(n + static_cast<int64_t>(i)))) std::abort();
        }
        for (auto& c : mine) {
          if (c->Receive(&body) != 200) std::abort();
        }
        n += static_cast<int64_t>(mine.size());
      }
      total += n;
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(kWindow);
  stop = true;
  for (auto& th : threads) th.join();
  return total.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

// A server over a fresh directory with n vectors "v0".."v{n-1}" loaded.
// The server over a freshly opened node; a run that cannot open one stops
// here, with the node's error.
std::unique_ptr<Server> OpenServer(brindlow::front::ServerOptions o) {
  brindlow::Result<std::unique_ptr<Server>> s = brindlow::api::NewServerWithOptions(std::move(o));
  if (!s.ok()) {
    std::fprintf(stderr, "open node: %s\n", s.error().message().c_str());
    std::exit(2);
  }
  return std::move(*s);
}

struct LoadedServer {
  std::unique_ptr<Server> server;
  std::stop_source stop;
  std::thread serving;
  int port = 0;
  ~LoadedServer() {
    stop.request_stop();
    serving.join();
  }
};

// A server serving on a thread of its own until it goes.
std::unique_ptr<LoadedServer> StartServer(brindlow::front::ServerOptions o) {
  auto s = std::make_unique<LoadedServer>();
  s->server = OpenServer(std::move(o));
  s->serving = std::thread([ls = s.get()] { (void)ls->server->Run(ls->stop.get_token()); });
  while (s->server->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s->port = s->server->BoundPort();
  return s;
}

// The options of a fresh server over dir with the default limits but no
// rate limit (the clients share one address); with tls, over a new
// identity. Nothing when no identity could be made.
std::optional<brindlow::front::ServerOptions> FreshOptions(const std::filesystem::path& dir, bool tls) {
  std::filesystem::create_directories(dir);
  brindlow::front::ServerOptions o;
  o.port = ":0";
  o.shard.snapshot_path = (dir / "snapshot.json").string();
  o.shard.wal_path = (dir / "wal.log").string();
  o.shard.vector_path = (dir / "vectors").string();
  o.disable_rate_limit = true;
  if (tls) {
    o.tls_enabled = true;
    o.tls_cert_file = (dir / "cert.pem").string();
    o.tls_key_file = (dir / "key.pem").string();
    if (!WriteTLSIdentity(o.tls_cert_file, o.tls_key_file)) return std::nullopt;
  }
  return o;
}

std::unique_ptr<LoadedServer> StartLoaded(brindlow::front::ServerOptions o, int n, const std::string& key,
                                          const std::function<std::vector<double>()>& random_vector) {
  std::unique_ptr<LoadedServer> s = StartServer(std::move(o));
  std::string batch;
  for (int i = 0; i < n; i++) batch += fmt::format("{{\"id\":\"v{}\",\"values\":{}}}\n", i, ValuesJSON(random_vector()));
  std::string req = fmt::format(
      "POST /vectors/stream HTTP/1.1\r\nHost: localhost\r\nX-API-Key: {}\r\nContent-Length: {}\r\n\r\n{}", key,
      batch.size(), batch);
  Conn c(s->port);
  std::string body;
  if (c.Do(req, &body) != 201) std::abort();
  return s;
}

struct KeyedGet {
  int port;
  const std::string* key;
  struct State {
    std::unique_ptr<Conn> c;
    std::string body;
  };
  State Start(int) { return {std::make_unique<Conn>(port), ""}; }
  void Step(State& s, int64_t n) {
    std::string req = fmt::format("GET /vectors/v{} HTTP/1.1\r\nHost: localhost\r\nX-API-Key: {}\r\n\r\n", n % kVectors, *key);
    if (s.c->Do(req, &s.body) != 200) std::abort();
  }
};

// Keeps the status and counts the body: the writer the in-process figures
// hand to the handler chain.
class NullWriter : public brindlow::api::ResponseWriter {
 public:
  brindlow::api::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes_ += data.size();
  }
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  brindlow::api::Headers header_;
  int status_ = 0;
  size_t bytes_ = 0;
};

// The processor time of the calling thread.
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The handler chain of a server called directly on kThreads threads, as
// the transport calls it, for GETs of one vector: processor time per
// request in nanoseconds (on a shared machine, time on the clock would
// count the other programs' share). Without the transport the differences
// between servers are the stages' own costs.
double InProcessNanos(const Server& server, const std::string& key, bool client_request_id) {
  constexpr auto kInProcessWindow = std::chrono::milliseconds(500);
  brindlow::api::HandlerPtr root = server.RootHandler();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> cpu_nanos{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const double cpu_start = ThreadCPUSeconds();
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string target = fmt::format("/vectors/v{}", (n * kThreads + t) % kVectors);
        brindlow::Result<brindlow::api::RequestTarget> parsed = brindlow::api::ParseRequestTarget(target);
        if (!parsed.ok()) std::abort();
        brindlow::api::Headers h;
        h.Add("Host", "b");
        h.Add("X-API-Key", key);
        if (client_request_id) h.Add("X-Request-ID", fmt::format("client-{}-{}", t, n));
        brindlow::api::Request r("GET", target, std::move(*parsed), std::move(h),
                                 fmt::format("127.0.0.1:{}", 40000 + t), 1, 1, nullptr);
        NullWriter w;
        root->Serve(w, r);
        if (w.status() != 200) std::abort();
        n++;
      }
      total += n;
      cpu_nanos += static_cast<int64_t>((ThreadCPUSeconds() - cpu_start) * 1e9);
    });
  }
  std::this_thread::sleep_for(kInProcessWindow);
  stop = true;
  for (auto& th : threads) th.join();
  return static_cast<double>(cpu_nanos.load()) / static_cast<double>(total.load());
}

// Calls of fn on kThreads threads for half a second: processor time per
// call in nanoseconds.
template <typename Fn>
double NanosPerCall(Fn fn) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> cpu_nanos{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      const double cpu_start = ThreadCPUSeconds();
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        fn();
        n++;
      }
      total += n;
      cpu_nanos += static_cast<int64_t>((ThreadCPUSeconds() - cpu_start) * 1e9);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& th : threads) th.join();
  return static_cast<double>(cpu_nanos.load()) / static_cast<double>(total.load());
}

// GET of one vector with every stage on (a limit that never refuses, the
// key, the access log into a file) against a server with none, measured
// alternately in the same run. Then each stage alone against none: over
// HTTP, and through the handler chain in-process, where the two stages
// every server has (the request ID and the cross-site check) are measured
// on their own. Then Allow calls on one thread. ratio_only: the first
// figure alone.
void MiddlewareCost(const brindlow::front::ServerOptions& base_options, const std::filesystem::path& dir,
                    const std::function<std::vector<double>()>& random_vector, bool ratio_only) {
  namespace fs = std::filesystem;
  using brindlow::front::ServerOptions;
  const std::string key = "bench-key-0123456789abcdef0123456789";
  struct Variant {
    const char* name;
    std::function<void(ServerOptions&)> set;
    std::unique_ptr<LoadedServer> server = nullptr;
    double rate = 0;
    double nanos = 0;
  };
  auto limiter = [](ServerOptions& o) {
    o.disable_rate_limit = false;
    o.rate_limit_rps = int64_t{1} << 40;
  };
  auto api_key = [&key](ServerOptions& o) {
    o.auth_enabled = true;
    o.auth_api_key = key;
  };
  auto access_log = [](ServerOptions& o) { o.access_log_enabled = true; };
  std::vector<Variant> variants;
  variants.push_back({"no stage", [](ServerOptions&) {}});
  variants.push_back({"every stage", [&](ServerOptions& o) {
                        limiter(o);
                        api_key(o);
                        access_log(o);
                      }});
  if (!ratio_only) {
    variants.push_back({"rate limiter", limiter});
    variants.push_back({"API key", api_key});
    variants.push_back({"access log", access_log});
    variants.push_back({"access log + audit file", [&](ServerOptions& o) {
                          access_log(o);
                          o.audit_log_path = (dir / "audit.log").string();
                        }});
    variants.push_back({"request metrics", [](ServerOptions& o) { o.metrics_enabled = true; }});
  }

  // The access log is the process log: send it to a file meanwhile.
  fs::create_directories(dir);
  std::fflush(stderr);
  int saved_stderr = dup(2);
  int log_fd = open((dir / "access.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(log_fd, 2);
  close(log_fd);
  double generated_id_nanos = 0, client_id_nanos = 0, new_id_nanos = 0, cross_site_nanos = 0;
  {
    for (size_t i = 0; i < variants.size(); i++) {
      ServerOptions o = base_options;
      const fs::path sub = dir / fmt::format("s{}", i);
      o.shard.snapshot_path = (sub / "snapshot.json").string();
      o.shard.wal_path = (sub / "wal.log").string();
      o.shard.vector_path = (sub / "vectors").string();
      variants[i].set(o);
      variants[i].server = StartLoaded(o, kVectors, key, random_vector);
    }
    // Best of three rounds each, interleaved, so drift hits all alike.
    for (int round = 0; round < 3; round++) {
      for (Variant& v : variants) v.rate = std::max(v.rate, Rate(KeyedGet{v.server->port, &key}));
    }
    for (int round = 0; round < 3 && !ratio_only; round++) {
      for (Variant& v : variants) {
        const double ns = InProcessNanos(*v.server->server, key, true);
        v.nanos = round == 0 ? ns : std::min(v.nanos, ns);
      }
      const Server& bare = *variants[0].server->server;
      const double client = InProcessNanos(bare, key, true);
      const double generated = InProcessNanos(bare, key, false);
      client_id_nanos = round == 0 ? client : std::min(client_id_nanos, client);
      generated_id_nanos = round == 0 ? generated : std::min(generated_id_nanos, generated);
    }
    if (!ratio_only) {
      new_id_nanos = NanosPerCall([] {
        std::string id = brindlow::api::NewRequestID();
        if (id.size() != 32) std::abort();
      });
      // No host list: the stage as it runs with a key (a GET skips the list anyway).
      brindlow::api::HandlerPtr cross_site = brindlow::api::CrossSiteMiddleware(
          brindlow::api::MakeHandler([](brindlow::api::ResponseWriter& w, brindlow::api::Request&) { w.WriteHeader(200); }),
          nullptr, nullptr);
      const double cross_site_total = NanosPerCall([&] {
        brindlow::api::Request r("GET", "/vectors/v1", brindlow::api::RequestTarget{"/vectors/v1", "/vectors/v1", "", ""},
                                 {}, "127.0.0.1:40000", 1, 1, nullptr);
        NullWriter w;
        cross_site->Serve(w, r);
      });
      const double cross_site_bare = NanosPerCall([] {
        brindlow::api::Request r("GET", "/vectors/v1", brindlow::api::RequestTarget{"/vectors/v1", "/vectors/v1", "", ""},
                                 {}, "127.0.0.1:40000", 1, 1, nullptr);
        NullWriter w;
        w.WriteHeader(200);
      });
      cross_site_nanos = cross_site_total - cross_site_bare;
    }
  }
  std::fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  const Variant& none = variants[0];
  const Variant& every = variants[1];
  std::printf("GET one vector, %d connections: no stage %.0f/s, every stage %.0f/s\n", kThreads, none.rate,
              every.rate);
  if (ratio_only) {
    PrintResult("http_middleware_ratio", every.rate / none.rate, 0.85, Bar::kAtLeast);
    return;
  }
  std::printf("per stage, GET one vector: HTTP rate over %d connections against no stage; in-process processor "
              "time per request against no stage (%.0f ns)\n",
              kThreads, none.nanos);
  for (size_t i = 1; i < variants.size(); i++) {
    const Variant& v = variants[i];
    std::printf("  %-24s %7.0f/s  %.3f of no stage   %+6.0f ns in-process\n", v.name, v.rate, v.rate / none.rate,
                v.nanos - none.nanos);
  }
  std::printf("  %-24s %+6.0f ns in-process (a generated ID against the client's; NewRequestID alone %.0f ns)\n",
              "request ID", generated_id_nanos - client_id_nanos, new_id_nanos);
  std::printf("  %-24s %+6.0f ns per GET\n", "cross-site check", cross_site_nanos);
  PrintResult("http_middleware_ratio", every.rate / none.rate, 0.85, Bar::kAtLeast);

  // The limiter alone: 1,000 clients, one thread.
  auto bucket_limiter = brindlow::front::RateLimiter::New({.limit = 1e12});
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; i++) keys.push_back(fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256));
  int64_t calls = 0;
  int64_t allowed = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(1);
  while (Clock::now() < end) {
    for (int i = 0; i < 1000; i++) allowed += bucket_limiter->Allow(keys[i]);
    calls += 1000;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("rate limiter Allow, one thread, 1000 clients: %.0f calls/s (%lld allowed)\n", calls / secs,
              static_cast<long long>(allowed));
  // On kThreads threads at once: every thread one client (the figures above,
  // where every request comes from 127.0.0.1), then a client per thread.
  // Processor time per call: what the lock costs when callers meet.
  const double shared_ns = NanosPerCall([&] {
    if (!bucket_limiter->Allow(keys[0])) std::abort();
  });
  std::atomic<int> next_thread{0};
  const double own_ns = NanosPerCall([&] {
    thread_local const int mine = next_thread++;
    if (!bucket_limiter->Allow(keys[static_cast<size_t>(mine) % keys.size()])) std::abort();
  });
  std::printf("rate limiter Allow, %d threads: %.0f ns per call with one client, %.0f ns with a client per thread\n",
              kThreads, shared_ns, own_ns);

  // The access log's queue on kThreads threads, its writer dropping the
  // blocks: processor time per line of a GET's size.
  {
    brindlow::api::BackgroundLog log([](std::string_view) {});
    const std::string line(180, 'x');
    const double add_ns = NanosPerCall([&] { log.Add(line); });
    std::printf("access log Add, %d threads: %.0f ns per line\n", kThreads, add_ns);
  }
}

// GET of one vector with metrics on against metrics off (no other stage),
// measured alternately in the same run; then the time of one scrape once
// the request counter holds 1,000 series and more.
void MetricsCost(const brindlow::front::ServerOptions& base_options, const std::filesystem::path& dir,
                 const std::function<std::vector<double>()>& random_vector) {
  const std::string key;
  brindlow::front::ServerOptions off = base_options;
  off.shard.snapshot_path = (dir / "off" / "snapshot.json").string();
  off.shard.wal_path = (dir / "off" / "wal.log").string();
  off.shard.vector_path = (dir / "off" / "vectors").string();
  off.metrics_enabled = false;
  brindlow::front::ServerOptions on = base_options;
  on.shard.snapshot_path = (dir / "on" / "snapshot.json").string();
  on.shard.wal_path = (dir / "on" / "wal.log").string();
  on.shard.vector_path = (dir / "on" / "vectors").string();
  on.metrics_enabled = true;
  double off_rate = 0, on_rate = 0;
  auto a = StartLoaded(off, kVectors, key, random_vector);
  auto b = StartLoaded(on, kVectors, key, random_vector);
  for (int round = 0; round < 3; round++) {
    off_rate = std::max(off_rate, Rate(KeyedGet{a->port, &key}));
    on_rate = std::max(on_rate, Rate(KeyedGet{b->port, &key}));
  }
  std::printf("GET one vector, %d connections: metrics off %.0f/s, on %.0f/s\n", kThreads, off_rate, on_rate);
  PrintResult("http_metrics_ratio", on_rate / off_rate, 0.95, Bar::kAtLeast);

  // Every vector ID has been asked for: 1,000 paths keep their own series
  // and the rest share "other".
  Conn c(b->port);
  std::string body;
  std::vector<double> ms;
  for (int i = 0; i < 21; i++) {
    auto start = Clock::now();
    if (c.Do("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", &body) != 200) std::abort();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  int series = 0;
  for (size_t at = 0; (at = body.find("\nbrindlow_http_requests_total{", at)) != std::string::npos; at++) series++;
  std::printf("one scrape holding %d request series (%zu bytes): median %.2f ms, max %.2f ms\n", series, body.size(),
              ms[ms.size() / 2], ms.back());
}

// 3,000 TLS connections that never begin their handshake, against a fresh
// TLS server with a 2 s read timeout: resident memory after the server has
// closed them all, against the same server idle before them.
void TLSFlood(Crowd& crowd, const std::filesystem::path& dir) {
  constexpr int kFloodConns = 3000;
  std::optional<brindlow::front::ServerOptions> o = FreshOptions(dir, true);
  if (!o) {
    std::printf("TLS flood skipped: no identity could be made\n");
    return;
  }
  o->read_timeout = std::chrono::seconds(2);
  std::unique_ptr<LoadedServer> server = StartServer(*o);
  const int port = server->port;
  // What a first connection sets up once belongs to the idle figure.
  const int warm = TLSGetHealth(port);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t idle = ResidentBytes();
  const auto start = Clock::now();
  const int opened = crowd.Mute(port, kFloodConns);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t flooded = ResidentBytes();
  const int closed = crowd.AwaitMuteClosed(30);
  const double closed_after = std::chrono::duration<double>(Clock::now() - start).count();
  // The server's own bookkeeping of the closes settles within a few seconds.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t after = ResidentBytes();
  const int after_status = TLSGetHealth(port);
  server.reset();
  std::printf(
      "TLS flood: %d of %d mute connections opened, %d closed by the server within %.1f s (warm-up %d, after %d); "
      "resident memory %.1f MB idle, %.1f MB during, %.1f MB after\n",
      opened, kFloodConns, closed, closed_after, warm, after_status, static_cast<double>(idle) / (1 << 20),
      static_cast<double>(flooded) / (1 << 20), static_cast<double>(after) / (1 << 20));
  PrintResult("http_tls_flood_rss_after_vs_idle", static_cast<double>(after) / static_cast<double>(idle), 1.5,
              Bar::kAtMost);
}

// One request over a new TLS connection that the server closes after its
// answer ("Connection: close" in req); the answer's status, or -1.
int TLSDo(int port, const std::string& req) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  int status = -1;
  if (SSL_connect(ssl) == 1) {
    size_t off = 0;
    while (off < req.size()) {
      int n = SSL_write(ssl, req.data() + off, static_cast<int>(std::min<size_t>(req.size() - off, 1 << 20)));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof(buf))) > 0;) answer.append(buf, static_cast<size_t>(n));
    if (off == req.size() && answer.size() > 12) status = std::atoi(answer.c_str() + 9);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return status;
}

// One h2load run (its arguments, then the URL): requests per second, or 0
// when it failed or some requests did not succeed.
double H2Load(const std::string& args) {
  std::string cmd = "h2load " + args + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return 0;
  double rate = 0;
  long long done = -1, succeeded = -2;
  char line[1024];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    double secs = 0, r = 0;
    long long total = 0, started = 0;
    if (std::sscanf(line, "finished in %lfs, %lf req/s", &secs, &r) == 2) rate = r;
    std::sscanf(line, "requests: %lld total, %lld started, %lld done, %lld succeeded", &total, &started, &done,
                &succeeded);
  }
  pclose(f);
  if (done != succeeded) {
    std::printf("h2load %s: %lld of %lld requests succeeded\n", args.c_str(), succeeded, done);
    return 0;
  }
  return rate;
}

// HTTP/2 against HTTP/1.1 on one TLS server holding 10,000 x 128 vectors,
// both driven by h2load, each pair in this run and alternated twice: GET of
// one vector with 8 connections of 10 streams against 80 connections; k=10
// exact search with one connection of 10 streams against one connection
// (the streams run on the worker pool, so they may use up to as many
// processors); resident memory once the load is over against idle.
void HTTP2(const brindlow::front::ServerOptions& base_options, const std::filesystem::path& dir,
           const std::function<std::vector<double>()>& random_vector) {
  namespace fs = std::filesystem;
  if (std::system("command -v h2load >/dev/null 2>&1") != 0) {
    std::printf("HTTP/2 skipped: no h2load (Debian's nghttp2-client)\n");
    return;
  }
  fs::create_directories(dir);
  brindlow::front::ServerOptions o = base_options;
  o.shard.snapshot_path = (dir / "snapshot.json").string();
  o.shard.wal_path = (dir / "wal.log").string();
  o.shard.vector_path = (dir / "vectors").string();
  o.tls_enabled = true;
  o.tls_cert_file = (dir / "cert.pem").string();
  o.tls_key_file = (dir / "key.pem").string();
  if (!WriteTLSIdentity(o.tls_cert_file, o.tls_key_file)) {
    std::printf("HTTP/2 skipped: no identity could be made\n");
    return;
  }
  std::unique_ptr<Server> server = OpenServer(o);
  std::stop_source stop;
  std::thread serving([&] { (void)server->Run(stop.get_token()); });
  while (server->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = server->BoundPort();
  std::string batch;
  for (int i = 0; i < kVectors; i++) batch += fmt::format("{{\"id\":\"v{}\",\"values\":{}}}\n", i, ValuesJSON(random_vector()));
  const int loaded = TLSDo(port, fmt::format("POST /vectors/stream HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                             "Content-Length: {}\r\n\r\n{}",
                                             batch.size(), batch));
  if (loaded != 201) {
    std::printf("HTTP/2 skipped: loading the vectors answered %d\n", loaded);
  } else {
    const std::string url = fmt::format("https://127.0.0.1:{}", port);
    const std::string query = (dir / "query.json").string();
    std::ofstream(query) << fmt::format("{{\"values\":{},\"k\":10}}", ValuesJSON(random_vector()));
    const std::string timing = "-D 3 --warm-up-time 1 ";
    const std::string get_h2 = timing + "-t 4 -c 8 -m 10 " + url + "/vectors/v1";
    const std::string get_h1 = "--h1 " + timing + "-t 4 -c 80 -m 1 " + url + "/vectors/v1";
    const std::string search = "-d " + query + " -H 'content-type: application/json' ";
    const std::string search_h2 = timing + "-t 1 -c 1 -m 10 " + search + url + "/vectors/search";
    const std::string search_h1 = "--h1 " + timing + "-t 1 -c 1 -m 1 " + search + url + "/vectors/search";

    (void)H2Load("-n 20 -c 1 -m 10 " + url + "/vectors/v1");  // the first session's setup counts as idle
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t idle = ResidentBytes();
    double g2 = 0, g1 = 0, s2 = 0, s1 = 0;
    for (int round = 0; round < 2; round++) {
      g2 += H2Load(get_h2) / 2;
      g1 += H2Load(get_h1) / 2;
      s2 += H2Load(search_h2) / 2;
      s1 += H2Load(search_h1) / 2;
    }
    const int64_t loaded_rss = ResidentBytes();
    // Handler threads past one per processor retire after 10 s.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const int64_t after = ResidentBytes();
    const int processors = brindlow::UsableProcessors();
    std::printf("HTTP/2 over TLS: GET one vector %.0f/s (8 conns x 10 streams) vs HTTP/1.1 %.0f/s (80 conns)\n", g2,
                g1);
    std::printf("HTTP/2 over TLS: k=10 exact search %.0f/s (1 conn x 10 streams) vs HTTP/1.1 %.0f/s (1 conn); "
                "%d usable processors\n",
                s2, s1, processors);
    std::printf("HTTP/2 resident memory: %.1f MB idle, %.1f MB at the end of the load, %.1f MB 12 s later\n",
                static_cast<double>(idle) / (1 << 20), static_cast<double>(loaded_rss) / (1 << 20),
                static_cast<double>(after) / (1 << 20));
    PrintResult("http2_vs_http11_get_same_concurrency", g1 > 0 ? g2 / g1 : 0, 0.9, Bar::kAtLeast);
    PrintResult("http2_search_one_conn_10_streams_vs_http11_one_conn", s1 > 0 ? s2 / s1 : 0,
                0.75 * std::min(4, processors), Bar::kAtLeast);
    PrintResult("http2_rss_after_load_vs_idle", static_cast<double>(after) / static_cast<double>(idle), 1.5,
                Bar::kAtMost);
  }
  stop.request_stop();
  serving.join();
  server.reset();
}

// Runs make, which starts a server, with the calling thread on two of its
// processors: the server's threads inherit the affinity of the threads
// that start them, so the whole server runs on those two, while threads
// started after the affinity is given back (the clients) run anywhere.
template <typename Make>
auto OnTwoProcessors(Make make) {
  cpu_set_t was;
  CPU_ZERO(&was);
  sched_getaffinity(0, sizeof(was), &was);
  const cpu_set_t two = brindlow::bench::FirstTwoOf(was);
  sched_setaffinity(0, sizeof(two), &two);
  auto made = make();
  sched_setaffinity(0, sizeof(was), &was);
  return made;
}

// The listing load: 200 vectors "u000".."u199" of 4096 values, whose page
// of 95 is about 7.7 MB of JSON; as the stream route's NDJSON body.
constexpr int kPageVectors = 200;
constexpr int kPageDimension = 4096;
std::string PageVectorsStream() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> uni(-1, 1);
  std::string batch;
  for (int i = 0; i < kPageVectors; i++) {
    std::vector<double> v(kPageDimension);
    for (double& x : v) x = uni(rng);
    batch += fmt::format("{{\"id\":\"u{:03}\",\"values\":{}}}\n", i, ValuesJSON(v));
  }
  return batch;
}
const std::string kPageRequest = "GET /v1/vectors?limit=95 HTTP/1.1\r\nHost: localhost\r\n\r\n";

// A fresh server with the default limits holding the listing load, on two
// processors; null when it could not be made.
std::unique_ptr<LoadedServer> StartPagedServer(const std::filesystem::path& dir, bool tls) {
  std::optional<brindlow::front::ServerOptions> o = FreshOptions(dir, tls);
  if (!o) return nullptr;
  o->shard.snapshot_every = 1000000000;
  std::unique_ptr<LoadedServer> server = OnTwoProcessors([&] { return StartServer(*o); });
  const std::string stream = PageVectorsStream();
  const std::string load = fmt::format(
      "POST /v1/vectors/stream HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      stream.size(), stream);
  int status;
  if (tls) {
    status = TLSDo(server->port, load);
  } else {
    Conn c(server->port);
    std::string body;
    status = c.Do(load, &body);
  }
  if (status != 201) {
    std::printf("loading the listing vectors answered %d\n", status);
    return nullptr;
  }
  return server;
}

// Starts h2load asking for listing pages over conns connections of 250
// streams, requests in all, with a stream window of zero; its process.
pid_t ZeroWindowPages(int port, int conns, int requests) {
  const pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string url = fmt::format("https://127.0.0.1:{}/v1/vectors?limit=95", port);
    const std::string n = std::to_string(requests), c = std::to_string(conns);
    execlp("h2load", "h2load", "-n", n.c_str(), "-c", c.c_str(), "-m", "250", "-t", "1", "-w", "0", url.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Clients that ask for listing pages of 95 x 4096 values (about 7.7 MB of
// JSON each) and never read them, on a fresh server with the default limits
// holding 200 such vectors: over HTTP/2, h2load with a stream window of
// zero on 2 connections of 250 streams each; over HTTP/1.1, 300 connections
// that send the request and no more. Resident memory at its peak during the
// load and once the clients are gone, against the same server idle before.
void UnreadAnswers(Crowd& crowd, const std::filesystem::path& dir, bool http2) {
  constexpr auto kLoad = std::chrono::seconds(5);
  const char* name = http2 ? "http2" : "http1";
  if (http2 && std::system("command -v h2load >/dev/null 2>&1") != 0) {
    std::printf("HTTP/2 unread answers skipped: no h2load (Debian's nghttp2-client)\n");
    return;
  }
  std::optional<brindlow::front::ServerOptions> o = FreshOptions(dir, http2);
  if (!o) {
    std::printf("HTTP/2 unread answers skipped: no identity could be made\n");
    return;
  }
  o->shard.snapshot_every = 1000000000;
  std::unique_ptr<LoadedServer> server = StartServer(*o);
  const int port = server->port;
  auto request = [&](const std::string& req) {
    if (http2) return TLSDo(port, req);
    Conn c(port);
    std::string body;
    return c.Do(req, &body);
  };
  std::string batch = PageVectorsStream();
  const std::string page = "GET /v1/vectors?limit=95 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const int loaded = request(fmt::format("POST /v1/vectors/stream HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                         "Content-Length: {}\r\n\r\n{}",
                                         batch.size(), batch));
  batch = std::string();
  const int warm = request(page);  // what a first page sets up belongs to the idle figure
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t idle = ResidentBytes();
  const bool peak_kept = ResetPeakResident();
  pid_t h2load = -1;
  int clients = 0;
  if (http2) {
    h2load = ZeroWindowPages(port, 2, 500);
    clients = 2;
  } else {
    clients = crowd.Unread(port, 300);
  }
  int64_t sampled = 0;
  const auto end = Clock::now() + kLoad;
  while (Clock::now() < end) {
    sampled = std::max(sampled, ResidentBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int during = request(page);  // another client meanwhile
  const int64_t peak = std::max(sampled, peak_kept ? PeakResidentBytes() : 0);
  if (http2) {
    kill(h2load, SIGKILL);
    waitpid(h2load, nullptr, 0);
  } else {
    crowd.CloseAll();
  }
  // The clients' connections end, the handlers still waiting give up, and
  // what was freed goes back.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const int64_t after = ResidentBytes();
  server.reset();
  auto mb = [](int64_t b) { return static_cast<double>(b) / (1 << 20); };
  std::printf("%s unread answers: %d clients (load %d, warm-up %d, a reader during the load %d); resident memory "
              "%.0f MB idle, %.0f MB at the peak, %.0f MB after\n",
              http2 ? "HTTP/2 (2 zero-window connections x 250 streams)" : "HTTP/1.1 (connections that never read)",
              clients, loaded, warm, during, mb(idle), mb(peak), mb(after));
  PrintResult(fmt::format("{}_unread_answers_peak_rss_vs_idle", name).c_str(),
              static_cast<double>(peak) / static_cast<double>(idle), 3, Bar::kAtMost);
  PrintResult(fmt::format("{}_unread_answers_rss_after_vs_idle", name).c_str(),
              static_cast<double>(after) / static_cast<double>(idle), 1.5, Bar::kAtMost);
}

// 16 connections of h2load with a stream window of zero, 250 streams each
// asking for listing pages, on a fresh TLS server on two processors; a
// reader of pages over HTTP/1.1 once a second meanwhile. Resident memory at
// its peak against the same server idle before.
void UnreadHTTP2Conns(const std::filesystem::path& dir) {
  constexpr auto kLoad = std::chrono::seconds(15);  // past the write timeout
  if (std::system("command -v h2load >/dev/null 2>&1") != 0) {
    std::printf("HTTP/2 unread connections skipped: no h2load (Debian's nghttp2-client)\n");
    return;
  }
  std::unique_ptr<LoadedServer> server = StartPagedServer(dir, true);
  if (!server) return;
  const int port = server->port;
  const std::string page = kPageRequest.substr(0, kPageRequest.size() - 2) + "Connection: close\r\n\r\n";
  const int warm = TLSDo(port, page);  // what a first page sets up belongs to the idle figure
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t idle = ResidentBytes();
  const bool peak_kept = ResetPeakResident();
  const pid_t h2load = ZeroWindowPages(port, 16, 4000);
  int64_t sampled = 0;
  int threads = 0;
  int honest = 0, honest_ok = 0;
  double slowest = 0;
  const auto end = Clock::now() + kLoad;
  auto next_reader = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < end) {
    sampled = std::max(sampled, ResidentBytes());
    threads = std::max(threads, Threads());
    if (Clock::now() >= next_reader) {
      const auto start = Clock::now();
      honest++;
      honest_ok += TLSDo(port, page) == 200;
      slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
      next_reader = Clock::now() + std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int64_t peak = std::max(sampled, peak_kept ? PeakResidentBytes() : 0);
  kill(h2load, SIGKILL);
  waitpid(h2load, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const int64_t after = ResidentBytes();
  server.reset();
  auto mb = [](int64_t b) { return static_cast<double>(b) / (1 << 20); };
  std::printf("HTTP/2 16 zero-window connections x 250 page streams, server on 2 processors (warm-up %d): resident "
              "memory %.0f MB idle, %.0f MB at the peak, %.0f MB after, at most %d threads; honest pages over "
              "HTTP/1.1 meanwhile: %d of %d answered 200, the slowest in %.2f s\n",
              warm, mb(idle), mb(peak), mb(after), threads, honest_ok, honest, slowest);
  PrintResult("http2_unread_conns_peak_rss_vs_idle", static_cast<double>(peak) / static_cast<double>(idle), 3,
              Bar::kAtMost);
}

// 128 clients each reading the listing page twice, at full speed, from a
// fresh server on two processors: the pages not answered 200 whole.
void HonestPageReaders(const std::filesystem::path& dir) {
  constexpr int kReaders = 128;
  std::unique_ptr<LoadedServer> server = StartPagedServer(dir, false);
  if (!server) return;
  const int port = server->port;
  std::atomic<int> refused{0}, broken{0};
  std::atomic<int64_t> bytes{0};
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&] {
      Conn c(port);
      std::string body;
      for (int k = 0; k < 2; k++) {
        const int status = c.Do(kPageRequest, &body);
        if (status < 0) {
          broken++;
          return;
        }
        if (status != 200) refused++;
        bytes += static_cast<int64_t>(body.size());
      }
    });
  }
  for (auto& t : readers) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  server.reset();
  std::printf("honest page readers: %d clients x 2 pages of 95 x %d values, server on 2 processors: %d refused, %d "
              "broken, %.0f MB in %.1f s (%.0f MB/s)\n",
              kReaders, kPageDimension, refused.load(), broken.load(), static_cast<double>(bytes.load()) / (1 << 20),
              secs, static_cast<double>(bytes.load()) / (1 << 20) / secs);
  PrintResult("http_honest_page_refusals", refused.load() + broken.load(), 0, Bar::kAtMost);
}

// 300 connections that each send 20 requests for the listing page at once
// and never read, against a fresh server on two processors; then an honest
// client's GETs of one vector: the slowest one's seconds.
void PipelinedSlowReaders(Crowd& crowd, const std::filesystem::path& dir) {
  std::unique_ptr<LoadedServer> server = StartPagedServer(dir, false);
  if (!server) return;
  const int port = server->port;
  const int opened = crowd.Pipelined(port, 300);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double slowest = 0;
  int ok = 0;
  for (int i = 0; i < 5; i++) {
    const auto start = Clock::now();
    Conn c(port);
    std::string body;
    ok += c.Do(fmt::format("GET /v1/vectors/u{:03} HTTP/1.1\r\nHost: localhost\r\n\r\n", i * 37), &body) == 200;
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  crowd.CloseAll();
  server.reset();
  std::printf("HTTP/1.1 %d connections x %d pipelined pages never read, server on 2 processors: honest GETs %d of 5 "
              "answered 200, the slowest in %.3f s\n",
              opened, kPipelinedPages, ok, slowest);
  PrintResult("http1_pipelined_slow_honest_get_s", slowest, 1, Bar::kAtMost);
}

// One page over HTTP/2 over TLS, taken at bytes_per_s steadily as
// Conn::Pace takes it, with flow-control windows far larger than the page,
// so that TCP paces it: whether it came whole (200, the stream ended without
// a reset), and its body's bytes.
std::pair<bool, size_t> SteadyHTTP2Page(int port, const std::string& path, double bytes_per_s) {
  struct Stream {
    int status = 0;
    size_t bytes = 0;
    bool closed = false;
    uint32_t code = 0;
  } st;
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(
      cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
          static_cast<Stream*>(user)->status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t len, void* user) {
        static_cast<Stream*>(user)->bytes += len;
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t, uint32_t code, void* user) {
    static_cast<Stream*>(user)->closed = true;
    static_cast<Stream*>(user)->code = code;
    return 0;
  });
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cb, &st);
  nghttp2_session_callbacks_del(cb);
  constexpr int32_t kWindow = 64 << 20;
  const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &window, 1);
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow);
  std::string fields[][2] = {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);

  const int fd = Connect(port);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (fd >= 0 && SSL_connect(ssl) == 1) {
    const auto start = Clock::now();
    size_t taken = 0;
    std::vector<char> buf(std::clamp<size_t>(static_cast<size_t>(bytes_per_s / 10), 1, 64 << 10));
    for (bool ok = true; ok && !st.closed;) {
      const uint8_t* out = nullptr;
      for (ssize_t n; ok && (n = nghttp2_session_mem_send(session, &out)) > 0;) {
        ok = SSL_write(ssl, out, static_cast<int>(n)) == n;
      }
      const int n = ok ? SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) : 0;
      if (n <= 0) break;
      ok = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n)) >= 0;
      taken += static_cast<size_t>(n);
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(taken) / bytes_per_s)));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (fd >= 0) close(fd);
  nghttp2_session_del(session);
  return {st.status == 200 && st.closed && st.code == NGHTTP2_NO_ERROR, st.bytes};
}

// One page by curl at bytes_per_s ("--http1.1" or "--http2" in proto, the
// scheme in url): whether it came whole, and its body's bytes.
std::pair<bool, size_t> CurlPage(const std::string& proto, const std::string& url, double bytes_per_s) {
  const std::string cmd =
      fmt::format("curl {} -sk --limit-rate {:.0f} -o /dev/null -w '%{{http_code}} %{{size_download}}' '{}'", proto,
                  bytes_per_s, url);
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {false, 0};
  int code = 0;
  size_t size = 0;
  const int got = std::fscanf(f, "%d %zu", &code, &size);
  const int exit = pclose(f);
  return {got == 2 && exit == 0 && code == 200, size};
}

// Clients that read a listing page slowly, with the default write timeout,
// each on its own connection and all at once: the 7.7 MB page at 50 and
// 100 KB/s and a page of about 1 MB at 20 KB/s; over HTTP/1.1 a plain
// client and curl, on a fresh server on two processors; over HTTP/2 a
// client of nghttp2 and curl, on a fresh TLS server beside it. The pages
// the steady readers did not get whole. curl's rate limit is not steady:
// it reads at once what its socket holds (near a megabyte, as its receive
// buffer grows to what it reads at once) and then nothing until its
// average comes down, which at 50 KB/s is longer than the write timeout;
// over TCP it is then a client that stopped reading. Its pages are shown,
// not counted.
void SlowPageReaders(const std::filesystem::path& dir) {
  struct Page {
    const char* name;
    std::string path;
    double bytes_per_s;
  };
  const Page pages[] = {
      {"7.7 MB", "/v1/vectors?limit=95", 50e3},
      {"7.7 MB", "/v1/vectors?limit=95", 100e3},
      {"1 MB", "/v1/vectors?limit=13", 20e3},
  };
  const bool curl = std::system("command -v curl >/dev/null 2>&1") == 0;
  if (!curl) std::printf("slow page readers by curl skipped: no curl\n");
  std::unique_ptr<LoadedServer> plain = StartPagedServer(dir / "plain", false);
  std::unique_ptr<LoadedServer> tls = StartPagedServer(dir / "tls", true);
  if (!plain || !tls) return;
  struct Reader {
    const char* name;
    bool counted;  // a steady reader
    std::function<std::pair<bool, size_t>(const Page&)> read;
  };
  std::vector<Reader> readers = {
      {"HTTP/1.1, a plain client", true,
       [&](const Page& p) {
         Conn c(plain->port);
         c.Pace(p.bytes_per_s);
         std::string body;
         const int status = c.Do(
             fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", p.path), &body);
         return std::make_pair(status == 200, body.size());
       }},
      {"HTTP/2, an nghttp2 client", true,
       [&](const Page& p) { return SteadyHTTP2Page(tls->port, p.path, p.bytes_per_s); }},
  };
  if (curl) {
    readers.push_back({"HTTP/1.1, curl", false, [&](const Page& p) {
                         return CurlPage("--http1.1", fmt::format("http://127.0.0.1:{}{}", plain->port, p.path),
                                         p.bytes_per_s);
                       }});
    readers.push_back({"HTTP/2, curl", false, [&](const Page& p) {
                         return CurlPage("--http2", fmt::format("https://127.0.0.1:{}{}", tls->port, p.path),
                                         p.bytes_per_s);
                       }});
  }
  struct Outcome {
    bool whole = false;
    size_t bytes = 0;
    double secs = 0;
  };
  std::vector<std::vector<Outcome>> got(readers.size(), std::vector<Outcome>(std::size(pages)));
  std::vector<std::thread> threads;
  for (size_t r = 0; r < readers.size(); r++) {
    for (size_t p = 0; p < std::size(pages); p++) {
      threads.emplace_back([&, r, p] {
        const auto start = Clock::now();
        const auto [whole, bytes] = readers[r].read(pages[p]);
        got[r][p] = {whole, bytes, std::chrono::duration<double>(Clock::now() - start).count()};
      });
    }
  }
  for (auto& t : threads) t.join();
  tls.reset();
  plain.reset();
  int cut = 0;
  for (size_t p = 0; p < std::size(pages); p++) {
    std::printf("slow page readers, the %s page at %.0f KB/s, write timeout 10 s, servers on 2 processors:\n",
                pages[p].name, pages[p].bytes_per_s / 1e3);
    for (size_t r = 0; r < readers.size(); r++) {
      const Outcome& o = got[r][p];
      std::printf("  %-26s %s (%zu bytes in %.1f s)%s\n", readers[r].name, o.whole ? "whole" : "cut", o.bytes, o.secs,
                  readers[r].counted ? "" : ", not counted");
      cut += readers[r].counted && !o.whole;
    }
  }
  PrintResult("http_slow_reader_cut", cut, 0, Bar::kAtMost);
}

// The stream's steps one at a time, in-process, on the same vectors and in
// the stream's batches of 256: what each would cost the stream if it ran
// alone. Returns the raw graph's parallel insert of all the vectors in one
// batch, the reference the stream is held against.
double StreamStages(const std::string& stream, const std::vector<std::vector<double>>& values,
                    const std::filesystem::path& dir) {
  namespace core = brindlow::core;
  namespace ann = brindlow::ann;
  constexpr size_t kBatch = 256;
  std::filesystem::create_directories(dir);
  const size_t n = values.size();
  auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };

  // Decode: each line into an ID and its values, as the handler does.
  std::vector<index::Vector> decoded(n);
  auto t = Clock::now();
  {
    brindlow::JsonParser parser;
    size_t at = 0;
    for (size_t i = 0; i < n; i++) {
      const size_t nl = stream.find('\n', at);
      brindlow::JsonDocument doc;
      brindlow::Error err = parser.Parse(std::string_view(stream).substr(at, nl - at), &doc);
      if (err.ok()) {
        err = brindlow::DecodeJsonObjectDocument(doc, [&](std::string_view name, brindlow::JsonValue& v) {
          if (name == "id") return brindlow::DecodeJsonString(v, &decoded[i].id);
          if (name == "values") return brindlow::DecodeJsonFloat64List(v, &decoded[i].values);
          return brindlow::SkipJsonValue(v);
        });
      }
      if (!err.ok()) std::abort();
      at = nl + 1;
    }
  }
  const double decode_s = seconds(t);
  std::vector<std::vector<index::Vector>> batches;
  for (size_t from = 0; from < n; from += kBatch) {
    batches.emplace_back(decoded.begin() + from, decoded.begin() + std::min(n, from + kBatch));
  }

  // Encode: the WAL lines of each batch.
  std::vector<core::WALBatchText> texts(batches.size());
  t = Clock::now();
  for (size_t b = 0; b < batches.size(); b++) {
    if (!core::EncodeWALUpserts(batches[b], &texts[b]).ok()) std::abort();
  }
  const double encode_s = seconds(t);

  // Store: the memory store's upsert of each batch.
  double store_s = 0;
  {
    core::MemoryVectorStore store;
    t = Clock::now();
    for (const auto& b : batches) {
      if (!store.UpsertVectors(b).ok()) std::abort();
    }
    store_s = seconds(t);
  }

  // Link: the raw graph, batch by batch, then all at once.
  const ann::Options ann_opts = core::ApplyANNProfile("balanced", {});
  std::vector<ann::BatchVector32> rows(n);
  for (size_t i = 0; i < n; i++) rows[i] = {static_cast<int64_t>(i + 1), brindlow::vector::ToFloat32(values[i])};
  double link_s = 0, build_s = 0;
  // The share of the batches that a young graph links one node at a time.
  double young_link_s = 0;
  {
    ann::GraphIndex graph(ann_opts, 0);
    t = Clock::now();
    for (size_t from = 0; from < n; from += kBatch) {
      if (!graph.AddBatch32(std::span(rows).subspan(from, std::min(kBatch, n - from))).ok()) std::abort();
      if (from + kBatch == ann::GraphIndex::kParallelBatchMin) young_link_s = seconds(t);
    }
    link_s = seconds(t);
  }
  {
    ann::GraphIndex graph(ann_opts, 0);
    t = Clock::now();
    if (!graph.AddBatch32(rows).ok()) std::abort();
    build_s = seconds(t);
  }

  // WAL: each batch's append, then its flush, as the stream makes them.
  double write_s = 0, sync_s = 0;
  {
    std::filesystem::remove(dir / "wal.log");
    core::SnapshotWALBackend wal(core::SnapshotWALOptions{.snapshot_path = (dir / "snapshot.json").string(),
                                                          .wal_path = (dir / "wal.log").string(),
                                                          .sync_every = 1 << 30});
    for (const auto& text : texts) {
      t = Clock::now();
      if (!wal.AppendWALText(text).ok()) std::abort();
      write_s += seconds(t);
      t = Clock::now();
      if (!wal.Sync().ok()) std::abort();
      sync_s += seconds(t);
    }
    (void)wal.Close();
  }

  // The service alone: the same batches through AddVectors with the WAL,
  // which the stream's time less this is the HTTP side's.
  double service_s = 0;
  {
    std::filesystem::remove(dir / "wal.log");
    core::ServiceOptions o;
    o.max_vector_dim = kDim;
    o.max_k = 100;
    o.snapshot_path = (dir / "snapshot.json").string();
    o.wal_path = (dir / "wal.log").string();
    o.snapshot_every = 1000000000;
    auto svc = core::NewServiceWithDeps(o, {});
    if (!svc.ok()) std::abort();
    t = Clock::now();
    for (const auto& b : batches) {
      if (!(*svc)->AddVectors(b).ok()) std::abort();
    }
    service_s = seconds(t);
    (void)(*svc)->Close();
  }

  std::printf("stream steps alone, %zu x %d in batches of %zu (seconds):\n", n, kDim, kBatch);
  std::printf("  decode %.2f, WAL encode %.2f, store %.2f, link %.2f (one batch: %.2f), WAL write %.2f, sync %.2f "
              "(%zu flushes)\n",
              decode_s, encode_s, store_s, link_s, build_s, write_s, sync_s, batches.size());
  std::printf("  link of the first %zu vectors (linked one at a time): %.2f\n", ann::GraphIndex::kParallelBatchMin,
              young_link_s);
  std::printf("  the service in-process with the WAL: %.2f (%.0f vectors/s)\n", service_s, n / service_s);
  std::printf("raw graph build, parallel: %.2f s (%.0f vectors/s)\n", build_s, n / build_s);
  return build_s;
}

}  // namespace

// Arguments name the parts to run (tls, unread, slow_readers, stream,
// transport, middleware, metrics, http2, and the single figures conns,
// middleware_ratio, unread_http2, unread_http1, unread_conns, honest_pages
// and pipelined); none runs them all.
int main(int argc, char** argv) {
  const std::vector<std::string> parts(argv + 1, argv + argc);
  auto run = [&](const char* part) { return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end(); };
  // Before any thread exists.
  Crowd crowd;

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / fmt::format("brindlow-bench-http-{}", getpid());
  fs::remove_all(dir);
  // First, while the process holds nothing else.
  if (run("tls")) TLSFlood(crowd, dir / "tls");
  fs::remove_all(dir);
  // Next, each on a fresh server, for the same reason.
  if (run("unread") || run("unread_http2")) UnreadAnswers(crowd, dir / "unread2", true);
  fs::remove_all(dir);
  if (run("unread") || run("unread_http1")) UnreadAnswers(crowd, dir / "unread1", false);
  fs::remove_all(dir);
  if (run("unread") || run("unread_conns")) UnreadHTTP2Conns(dir / "unread_conns");
  fs::remove_all(dir);
  if (run("unread") || run("honest_pages")) HonestPageReaders(dir / "honest_pages");
  fs::remove_all(dir);
  if (run("unread") || run("pipelined")) PipelinedSlowReaders(crowd, dir / "pipelined");
  fs::remove_all(dir);
  if (run("slow_readers")) SlowPageReaders(dir / "slow_readers");
  fs::remove_all(dir);
  brindlow::front::ServerOptions o;
  o.port = ":0";
  o.shard.snapshot_path = (dir / "snapshot.json").string();
  o.shard.wal_path = (dir / "wal.log").string();
  o.shard.vector_path = (dir / "vectors").string();
  o.shard.snapshot_every = 1000000000;  // measure serving, not snapshots
  o.max_body_bytes = 16 << 20;
  o.read_timeout = std::chrono::minutes(5);  // one long stream request
  o.write_timeout = std::chrono::minutes(5);
  o.shard.sync_every = getenv("BENCH_SYNC_EVERY") ? atoll(getenv("BENCH_SYNC_EVERY")) : 0;
  o.disable_rate_limit = true;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uni(-1, 1);
  auto random_vector = [&] {
    std::vector<double> v(kDim);
    // Four decimals: about the size a client sends for embeddings.
    for (double& x : v) x = std::round(uni(rng) * 1e4) / 1e4;
    return v;
  };

  if (run("stream")) {
    std::unique_ptr<Server> server = OpenServer(o);
    std::stop_source stop;
    std::thread serving([&] {
      if (brindlow::Error err = server->Run(stop.get_token()); !err.ok()) std::fprintf(stderr, "run: %s\n", err.message().c_str());
    });
    while (server->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int port = server->BoundPort();

    // Stream ingest: 100,000 x 128 in one request.
    std::string stream;
    std::vector<std::vector<double>> stream_values;
    for (int i = 0; i < kStreamVectors; i++) {
      stream_values.push_back(random_vector());
      stream += fmt::format("{{\"id\":\"s{}\",\"values\":{}}}\n", i, ValuesJSON(stream_values.back()));
    }
    double stream_secs = 0;
    {
      Conn c(port);
      std::string body;
      // The request's bytes are ready before the clock starts: copying the
      // 100 MB body into them is the client's cost, not the server's.
      const std::string request = Post("/vectors/stream", stream);
      auto start = Clock::now();
      int status = c.Do(request, &body);
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("stream ingest: %d vectors x %d in %.2fs: %.0f vectors/s on %d usable processors (status %d, %s)\n",
                  kStreamVectors, kDim, secs, kStreamVectors / secs, brindlow::UsableProcessors(), status,
                  body.substr(0, body.size() - 1).c_str());
      PrintResult("http_stream_ingest_vectors_per_s", kStreamVectors / secs, 50000, Bar::kAtLeast);
      stream_secs = secs;
    }
    stop.request_stop();
    serving.join();
    server.reset();
    fs::remove_all(dir);
    const double build_secs = StreamStages(stream, stream_values, dir / "stages");
    PrintResult("http_stream_ingest_vs_parallel_build", build_secs / stream_secs, 0.8, Bar::kAtLeast);
    fs::remove_all(dir);
  }

  // "conns" runs only the figures over 256 connections against 8.
  if (run("transport") || run("conns")) {
    const bool whole = run("transport");
    // Search and get over 10,000 x 128.
    std::unique_ptr<Server> server = OpenServer(o);
    std::stop_source stop2;
    std::thread serving2([&] { (void)server->Run(stop2.get_token()); });
    while (server->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int port2 = server->BoundPort();
    {
      std::string batch;
      Conn c(port2);
      std::string body;
      for (int i = 0; i < kVectors; i++) batch += fmt::format("{{\"id\":\"v{}\",\"values\":{}}}\n", i, ValuesJSON(random_vector()));
      if (c.Do(Post("/vectors/stream", batch), &body) != 201) std::abort();
    }
    std::vector<std::vector<double>> queries;
    for (int i = 0; i < 64; i++) queries.push_back(random_vector());
    std::vector<std::string> search_requests;
    for (const auto& q : queries) search_requests.push_back(Post("/vectors/search", fmt::format("{{\"values\":{},\"k\":10}}", ValuesJSON(q))));

    struct HTTPSearch {
      int port;
      const std::vector<std::string>* reqs;
      struct State {
        std::unique_ptr<Conn> c;
        std::string body;
      };
      State Start(int) { return {std::make_unique<Conn>(port), ""}; }
      void Step(State& s, int64_t n) {
        if (s.c->Do((*reqs)[n % reqs->size()], &s.body) != 200) std::abort();
      }
    };
    struct LocalSearch {
      brindlow::core::VectorService* svc;
      const std::vector<std::vector<double>>* qs;
      int Start(int) { return 0; }
      void Step(int&, int64_t n) {
        if (!svc->Search((*qs)[n % qs->size()], 10).ok()) std::abort();
      }
    };
    struct HTTPGet {
      int port;
      struct State {
        std::unique_ptr<Conn> c;
        std::string body;
      };
      State Start(int) { return {std::make_unique<Conn>(port), ""}; }
      void Step(State& s, int64_t n) {
        std::string req = fmt::format("GET /vectors/v{} HTTP/1.1\r\nHost: localhost\r\n\r\n", n % kVectors);
        if (s.c->Do(req, &s.body) != 200) std::abort();
      }
    };
    int64_t rss0 = 0;
    if (whole) {
      double local = Rate(LocalSearch{server->service(), &queries});
      double http = Rate(HTTPSearch{port2, &search_requests});
      double get = Rate(HTTPGet{port2});
      std::printf("k=10 exact search, %d x %d, %d threads: in-process %.0f/s, HTTP %.0f/s (%.2fx)\n", kVectors, kDim,
                  kThreads, local, http, http / local);
      std::printf("GET one vector over HTTP, %d connections: %.0f requests/s\n", kThreads, get);
      std::fflush(stdout);

      // The transport at scale.
      const int processors = static_cast<int>(std::thread::hardware_concurrency());
      const double idle_p99 = GetP99(port2);
      rss0 = ResidentBytes();
      const int threads0 = Threads();
      const int idle = crowd.Idle(port2, kIdleConns);
      const double rss_added_mb = static_cast<double>(ResidentBytes() - rss0) / (1 << 20);
      const int threads1 = Threads();
      const double idle_open_p99 = GetP99(port2);
      const int slow = crowd.Slow(port2, kSlowConns);
      std::this_thread::sleep_for(std::chrono::seconds(2));  // let them trickle
      const double slow_p99 = GetP99(port2);
      crowd.CloseAll();
      std::printf("%d idle connections open (of %d), then %d slow ones (of %d); %d processors\n", idle, kIdleConns, slow,
                  kSlowConns, processors);
      std::printf("lone client GET p99: %.0f us idle, %.0f us with the idle ones open, %.0f us with the slow ones too\n",
                  idle_p99, idle_open_p99, slow_p99);
      std::printf("threads: %d before the crowd, %d with it\n", threads0, threads1);
      PrintResult("http_idle_10k_rss_added_mb", rss_added_mb, 100, Bar::kAtMost);
      // The I/O pool is among the threads before; handler threads may be
      // started up to one per processor and kept.
      PrintResult("http_idle_10k_threads", threads1, threads0 + processors, Bar::kAtMost);
      PrintResult("http_idle_10k_get_p99_vs_idle", idle_open_p99 / idle_p99, 5, Bar::kAtMost);
      PrintResult("http_slowloris_5k_get_p99_vs_idle", slow_p99 / idle_p99, 5, Bar::kAtMost);
    }

    auto get_request = [](int64_t n) { return fmt::format("GET /vectors/v{} HTTP/1.1\r\nHost: localhost\r\n\r\n", n % kVectors); };
    auto search_request = [&](int64_t n) { return search_requests[static_cast<size_t>(n) % search_requests.size()]; };
    const double get8 = RateOver(port2, 8, get_request);
    const double get256 = RateOver(port2, 256, get_request);
    const double search8 = RateOver(port2, 8, search_request);
    const double search256 = RateOver(port2, 256, search_request);
    std::printf("GET one vector: %.0f/s over 8 connections, %.0f/s over 256\n", get8, get256);
    std::printf("k=10 exact search: %.0f/s over 8 connections, %.0f/s over 256\n", search8, search256);
    PrintResult("http_get_256_vs_8_conns", get256 / get8, 0.9, Bar::kAtLeast);
    PrintResult("http_search_256_vs_8_conns", search256 / search8, 0.9, Bar::kAtLeast);

    // Once the load ends and the extra handler threads have retired, memory
    // goes back near its idle figure.
    if (whole) {
      const int64_t rss_loaded = ResidentBytes();
      std::this_thread::sleep_for(std::chrono::seconds(12));
      const int64_t rss_after = ResidentBytes();
      std::printf("resident memory: %.0f MB idle, %.0f MB at the end of the load, %.0f MB 12 s later\n",
                  static_cast<double>(rss0) / (1 << 20), static_cast<double>(rss_loaded) / (1 << 20),
                  static_cast<double>(rss_after) / (1 << 20));
      PrintResult("http_rss_after_load_vs_idle", static_cast<double>(rss_after) / static_cast<double>(rss0), 1.5, Bar::kAtMost);
    }
    stop2.request_stop();
    serving2.join();
    server.reset();
    fs::remove_all(dir);
  }

  // "middleware_ratio" runs only the figure with every stage against none.
  if (run("middleware") || run("middleware_ratio")) MiddlewareCost(o, dir, random_vector, !run("middleware"));
  fs::remove_all(dir);
  if (run("metrics")) MetricsCost(o, dir, random_vector);
  fs::remove_all(dir);
  if (run("http2")) HTTP2(o, dir, random_vector);
  fs::remove_all(dir);
  return 0;
}
