#include "api/http/server.h"

#include <fmt/format.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "api/http/internal/hang_up_watcher.h"
#include "api/http/worker_pool.h"

namespace brindlow::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// At most this much of a body the handler left unread is read and dropped
// to keep the connection; a longer rest closes it instead.
constexpr size_t kMaxDiscardBytes = 256 << 10;
// Workers past one per processor end after this long without work.
constexpr auto kWorkerIdleTimeout = std::chrono::seconds(10);
// Repeated complaints (connection cap, accept errors, no thread) are
// logged once per interval.
constexpr auto kLogInterval = std::chrono::seconds(5);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// One read from a socket.
constexpr size_t kReadChunk = 64 << 10;
// The TLS 1.2 suites offered: ECDHE with AES-GCM or ChaCha20-Poly1305.
constexpr char kTLS12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// A TLS connection waits for its next request with this much room.
constexpr size_t kTLSReadChunk = 4096;
// How long a handler's thread waits for the next request on its connection
// before handing the connection back to the I/O threads.
constexpr timespec kLinger{0, 200'000};
// Between requests a connection keeps a buffer up to this size.
constexpr size_t kKeepBufferBytes = 16 << 10;
// Once this many connections have ended since the most there were, what
// they held is handed back to the system a little later (see TrimSoon).
constexpr size_t kTrimAfterEnded = 64;
constexpr auto kTrimDelay = std::chrono::seconds(1);

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

Clock::time_point DeadlineAfter(Clock::duration d) {
  return d > Clock::duration::zero() ? Clock::now() + d : Clock::time_point::max();
}

// The processors this process may run on.
size_t Processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// The connections the descriptor limit leaves room for. The soft limit is
// raised to the hard one first, when the system allows; an eighth of it plus
// 32 stays with the rest of the process (stores, logs, listeners).
int64_t ConnectionCap() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024 - 32 - 1024 / 8;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  constexpr int64_t kUnbounded = int64_t{1} << 30;
  int64_t n = lim.rlim_cur == RLIM_INFINITY ? kUnbounded : static_cast<int64_t>(std::min<rlim_t>(lim.rlim_cur, kUnbounded));
  return std::max<int64_t>(n - 32 - n / 8, 1);
}

// One line per interval; the lines held back meanwhile are counted.
class LogLimiter {
 public:
  // True when a line may go out now; *held is then how many were held back.
  bool Allow(int64_t* held) {
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point now = Clock::now();
    if (logged_ && now - last_ < kLogInterval) {
      held_++;
      return false;
    }
    logged_ = true;
    last_ = now;
    *held = held_;
    held_ = 0;
    return true;
  }

 private:
  std::mutex mu_;
  bool logged_ = false;
  Clock::time_point last_;
  int64_t held_ = 0;
};

std::string Held(int64_t n) { return n > 0 ? fmt::format(" ({} more since the last report)", n) : ""; }

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string FormatPeer(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// "Mon, 02 Jan 2006 15:04:05 GMT". Made once a second per thread: gmtime_r
// takes the C library's time zone lock, which every answer would contend
// for.
std::string_view HTTPDate() {
  thread_local std::time_t made = -1;
  thread_local char buf[64];
  thread_local size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    made = now;
  }
  return std::string_view(buf, len);
}

void DefaultLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof(prefix), "%Y/%m/%d %H:%M:%S ", &tm);
  std::fprintf(stderr, "%s%.*s\n", prefix, static_cast<int>(line.size()), line.data());
}

bool HasToken(std::string_view value, std::string_view token) {
  // Comma-separated tokens, compared without regard to case.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() == token.size() &&
        std::equal(part.begin(), part.end(), token.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// A simplified content sniff for answers without a Content-Type: text unless
// the first bytes hold control characters.
std::string_view SniffContentType(std::string_view body) {
  size_t n = std::min<size_t>(body.size(), 512);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// A header value on the wire: line breaks become spaces, so a handler cannot
// split the answer.
std::string SafeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c == ':' || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return true;
}

// The answers the server writes itself, in place of a handler's (a malformed
// request, an unknown Expect, a header or trailer too large): "<code>
// <reason>" as status line and as text/plain body; the connection closes.
std::string RawErrorAnswer(int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // Only HTTP/1.1 is served; a client offering nothing we speak goes on
  // without ALPN.
  static const unsigned char kHTTP11[] = "http/1.1";
  unsigned int i = 0;
  while (i < inlen) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, kHTTP11, 8) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Result<std::shared_ptr<ssl::context>> MakeSSLContext(const TLSConfig& config) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::single_dh_use,
                   ec);
  SSL_CTX* native = ctx->native_handle();
  int min = config.min_version == TLSVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(native, min) != 1) return Error::New(ErrorCode::kInternal, "tls: cannot set minimum version");
  // TLS 1.2 only with an ephemeral key exchange and an AEAD cipher: a
  // recorded session must not open with the server's key later, and CBC
  // suites have a history of padding oracles. TLS 1.3 suites are all of
  // that kind and keep the library's list.
  if (SSL_CTX_set_cipher_list(native, kTLS12Ciphers) != 1) {
    return Error::New(ErrorCode::kInternal, "tls: cannot set cipher suites");
  }
  if (!ec) ctx->use_certificate_chain(asio::buffer(config.cert_pem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(config.key_pem), ssl::context::pem, ec);
  if (!ec && config.require_client_cert) {
    ctx->add_certificate_authority(asio::buffer(config.client_ca_pem), ec);
    if (!ec) ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
  }
  if (ec) return Error::New(ErrorCode::kInvalidArgument, "tls: " + LowerFirst(ec.message()));
  SSL_CTX_set_alpn_select_cb(native, AlpnSelect, nullptr);
  return ctx;
}

// The connection's socket, as the layer under TLS. Asynchronous operations
// go to the I/O threads; synchronous ones (a handler's body reads, the
// answer) run on the calling thread and wait in poll() until the deadline
// set beforehand, failing with timed_out after it. The socket is in
// non-blocking mode.
class PollSocket {
 public:
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  explicit PollSocket(tcp::socket socket) : socket_(std::move(socket)) {}

  tcp::socket& socket() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  executor_type get_executor() { return socket_.get_executor(); }

  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    for (;;) {
      size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!Wait(POLLIN, ec)) return 0;
    }
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    for (;;) {
      size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  bool Wait(short events, beast::error_code& ec) {
    for (;;) {
      int timeout_ms = -1;
      if (deadline_ != Clock::time_point::max()) {
        Clock::duration left = deadline_ - Clock::now();
        if (left <= Clock::duration::zero()) {
          ec = asio::error::timed_out;
          return false;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
      }
      pollfd p{socket_.native_handle(), events, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = beast::error_code(errno, beast::system_category());
        return false;
      }
    }
  }

  tcp::socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// Room to read into on an I/O thread; a connection's buffer grows only by
// what arrived.
char* ReadScratch() {
  thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch.reset(new char[kReadChunk]);
  return scratch.get();
}

// Buffers the handler's answer; the server sends it once the handler returns.
class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(Clock::time_point& write_deadline) : write_deadline_(write_deadline) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = (status < 100 || status > 999) ? 500 : status;
    sent_ = header_;
  }
  void Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    body_.append(data);
  }
  Error SetWriteDeadline(Clock::time_point deadline) override {
    write_deadline_ = deadline;
    return Error();
  }

  int Status() const { return wrote_ ? status_ : 200; }
  const Headers& SentHeaders() const { return wrote_ ? sent_ : header_; }
  const std::string& Body() const { return body_; }

 private:
  Clock::time_point& write_deadline_;
  Headers header_;
  Headers sent_;
  int status_ = 200;
  bool wrote_ = false;
  std::string body_;
};

// The status line and header block of an answer.
std::string AnswerHead(int status, const Headers& headers, size_t body_size, bool head_request, bool close,
                       bool keep_alive_10, std::string_view* body_out) {
  std::string_view text = StatusText(status);
  std::string head = text.empty() ? fmt::format("HTTP/1.1 {} status code {}\r\n", status, status)
                                  : fmt::format("HTTP/1.1 {} {}\r\n", status, text);
  bool has_type = false;
  for (const auto& [name, value] : headers.Lines()) {
    if (!ValidHeaderName(name)) continue;
    if (HasToken(name, "Content-Length") || HasToken(name, "Transfer-Encoding") || HasToken(name, "Date") ||
        HasToken(name, "Connection")) {
      continue;
    }
    if (HasToken(name, "Content-Type")) has_type = true;
    head += name;
    head += ": ";
    head += SafeHeaderValue(value);
    head += "\r\n";
  }
  bool allowed = BodyAllowed(status);
  if (allowed) {
    if (!has_type && body_size > 0 && body_out != nullptr) {
      head += fmt::format("Content-Type: {}\r\n", SniffContentType(*body_out));
    }
    if (!(head_request && body_size == 0)) head += fmt::format("Content-Length: {}\r\n", body_size);
  }
  head += "Date: ";
  head += HTTPDate();
  head += "\r\n";
  if (close) {
    head += "Connection: close\r\n";
  } else if (keep_alive_10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  if (!allowed || head_request) *body_out = std::string_view();
  return head;
}

class ConnBase;

// The server's shared state: the I/O threads and their io_context, the
// acceptor, the handler workers and the open connections.
class Transport {
 public:
  explicit Transport(HTTPServerOptions o) : options(std::move(o)) {
    WorkerPoolOptions w;
    w.max_threads = options.max_handlers > 0 ? static_cast<size_t>(options.max_handlers) : kMaxHandlerThreads;
    w.keep_idle = std::min(w.max_threads, processors);
    w.idle_timeout = kWorkerIdleTimeout;
    w.thread_name = "http-handler";
    w.on_thread_error = [this](std::string_view what) {
      int64_t held = 0;
      if (thread_log_.Allow(&held)) {
        Log(fmt::format("http: cannot start a handler thread: {}; requests wait for a free one{}", what, Held(held)));
      }
    };
    pool = std::make_unique<WorkerPool>(std::move(w));
  }

  void Log(std::string_view line) const {
    if (options.error_log) {
      options.error_log(line);
    } else {
      DefaultLog(line);
    }
  }

  // The most header bytes read for a request (and for a chunked trailer).
  size_t HeaderLimit() const {
    return std::min<size_t>(options.max_header_bytes + 4096, std::numeric_limits<std::uint32_t>::max());
  }

  Error Listen();
  Error Serve();
  Error Shutdown(Clock::duration grace);
  // Closes everything, waits for running handlers, joins every thread.
  void Destroy();

  // An I/O thread may run a handler itself while at least one other I/O
  // thread is left free.
  bool BorrowIOThread() {
    size_t n = borrowed_io_.load(std::memory_order_relaxed);
    while (n + 1 < io_thread_count_.load(std::memory_order_relaxed)) {
      if (borrowed_io_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void ReturnIOThread() { borrowed_io_.fetch_sub(1, std::memory_order_relaxed); }

  void Register(const std::shared_ptr<ConnBase>& conn);
  // A connection's socket is closed.
  void Closed();
  // A connection object ends; counted when it never reported Closed.
  void Forget(std::list<std::weak_ptr<ConnBase>>::iterator pos, bool counted);

  int Port() const { return port_; }

  const HTTPServerOptions options;
  const size_t processors = Processors();
  std::shared_ptr<ssl::context> ssl_ctx;
  std::atomic<bool> shutting_down{false};
  std::unique_ptr<WorkerPool> pool;

 private:
  std::vector<std::shared_ptr<ConnBase>> Snapshot();
  Error StartIOThreads();
  void RunIO();
  void StartAccept();
  void OnAccept(beast::error_code ec);
  void RetryAccept();
  void CloseAcceptor();
  void AcceptDone();
  // A burst of connections, TLS ones above all (tens of KiB each once
  // their handshake begins), leaves its memory freed among allocations
  // that live on: the allocator keeps it resident. Once kTrimAfterEnded connections
  // have ended since the most there were, the freed memory is returned to
  // the system after kTrimDelay, at most once per delay. Under mu_.
  void TrimSoon();
  void Trim();

  // Guards the fields up to the io_context. Connections report here while
  // they hold their own lock, never the other way round.
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t open_conns_ = 0;
  bool accept_done_ = false;
  std::list<std::weak_ptr<ConnBase>> conns_;
  size_t conns_peak_ = 0;  // the most live connections since the last trim
  bool trim_armed_ = false;

  int64_t max_conns_ = 0;
  int port_ = 0;
  std::atomic<size_t> io_thread_count_{0};
  std::atomic<size_t> borrowed_io_{0};  // I/O threads running a handler
  LogLimiter limit_log_, accept_log_, conn_log_, thread_log_;

  // Declared last: torn down first, in Destroy.
  std::unique_ptr<asio::io_context> ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  std::optional<tcp::acceptor> acceptor_;  // on its own strand, as is everything below
  std::optional<asio::steady_timer> backoff_;
  std::optional<tcp::socket> pending_;
  std::optional<asio::steady_timer> trim_timer_;  // guarded by mu_
};

// What Transport needs of a connection of either kind.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  explicit ConnBase(Transport& t) : t_(t) {}
  virtual ~ConnBase() {
    if (registered_) t_.Forget(pos_, counted_);
  }
  ConnBase(const ConnBase&) = delete;
  ConnBase& operator=(const ConnBase&) = delete;

  // Begins serving, on the connection's strand.
  virtual void Start() = 0;
  // Shutdown: closes the connection when no request has begun on it.
  virtual void CloseIfIdle() = 0;
  // The destructor: closes the connection, or cuts its socket under a
  // running handler so that the handler's reads and writes fail.
  virtual void Abort() = 0;
  virtual asio::any_io_executor Executor() = 0;

 protected:
  Transport& t_;
  bool counted_ = true;  // among the open connections; guarded by the connection's lock

 private:
  friend class Transport;
  bool registered_ = false;
  std::list<std::weak_ptr<ConnBase>>::iterator pos_;
};

void Transport::Register(const std::shared_ptr<ConnBase>& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.push_back(conn);
  conn->pos_ = std::prev(conns_.end());
  conn->registered_ = true;
  open_conns_++;
  conns_peak_ = std::max(conns_peak_, conns_.size());
}

void Transport::Closed() {
  std::lock_guard<std::mutex> lock(mu_);
  open_conns_--;
  cv_.notify_all();
}

void Transport::Forget(std::list<std::weak_ptr<ConnBase>>::iterator pos, bool counted) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(pos);
  if (counted) {
    open_conns_--;
    cv_.notify_all();
  }
  TrimSoon();
}

void Transport::TrimSoon() {
  if (trim_armed_ || !trim_timer_ || shutting_down.load() || conns_peak_ < conns_.size() + kTrimAfterEnded) return;
  trim_armed_ = true;
  trim_timer_->expires_after(kTrimDelay);
  trim_timer_->async_wait([this](beast::error_code ec) {
    if (!ec) Trim();
  });
}

void Transport::Trim() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    trim_armed_ = false;
    conns_peak_ = conns_.size();
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::vector<std::shared_ptr<ConnBase>> Transport::Snapshot() {
  std::vector<std::shared_ptr<ConnBase>> out;
  std::lock_guard<std::mutex> lock(mu_);
  out.reserve(conns_.size());
  for (const auto& weak : conns_) {
    if (auto conn = weak.lock()) out.push_back(std::move(conn));
  }
  return out;
}

// One connection, plain (kTLS false) or over TLS.
//
// Ownership: until a request's header is complete the connection belongs to
// the I/O threads: its operations and timer handlers run on its strand and
// take its lock. Then it belongs to the thread running the handler (an I/O
// thread, inside the strand, or a worker), which reads and writes
// synchronously and takes the lock only to hand the connection back
// (waiting for the next request) or to close it; Shutdown reaches it through
// the strand and the lock, the destructor through the lock alone.
template <bool kTLS>
class Conn final : public ConnBase {
 public:
  using Stream = std::conditional_t<kTLS, ssl::stream<PollSocket>, PollSocket>;
  using Parser = bhttp::request_parser<bhttp::buffer_body>;

  // A TLS connection holds its bare socket until the client's first bytes
  // arrive: the TLS layer takes tens of KiB of buffers, which connections
  // that never begin a handshake would hold for nothing.
  Conn(Transport& t, tcp::socket socket) : ConnBase(t), timer_(socket.get_executor()) {
    if constexpr (kTLS) {
      bare_.emplace(std::move(socket));
    } else {
      stream_.emplace(std::move(socket));
    }
  }

  void Start() override {
    asio::post(Executor(), [self = Self()] { self->Begin(); });
  }

  asio::any_io_executor Executor() override { return Socket().get_executor(); }

  void CloseIfIdle() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kHandshake || phase_ == Phase::kIdle) CloseNow();
  }

  void Abort() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kBusy) {
      CutSocket();
    } else {
      CloseNow();
    }
  }

 private:
  enum class Phase {
    kHandshake,  // TLS handshake (idle for Shutdown)
    kIdle,       // waiting for the first byte of a request
    kHeader,     // reading a request's header
    kBusy,       // a worker runs the request
    kClosing,    // writing an error answer before closing
    kClosed,
  };

  class Body;

  std::shared_ptr<Conn> Self() { return std::static_pointer_cast<Conn>(shared_from_this()); }

  PollSocket& Poll() {
    if constexpr (kTLS) {
      return bare_ ? *bare_ : stream_->next_layer();
    } else {
      return *stream_;
    }
  }
  tcp::socket& Socket() { return Poll().socket(); }

  // ---- I/O side: on the strand, under the lock ----

  void Begin() {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kClosed) return;
    if (t_.shutting_down.load()) return CloseNow();
    beast::error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) peer_ = FormatPeer(ep);
    Socket().set_option(tcp::no_delay(true), ec);
    Socket().non_blocking(true, ec);
    if (ec) return CloseNow();
    request_deadline_ = DeadlineAfter(t_.options.read_timeout);
    SetDeadline(request_deadline_);
    if constexpr (kTLS) {
      Socket().async_wait(tcp::socket::wait_read, [self = Self()](beast::error_code wec) { self->OnHello(wec); });
    } else {
      phase_ = Phase::kIdle;
      WaitForRequest();
    }
  }

  // The client's first bytes have come (or the wait failed): the TLS layer
  // is built and the handshake begins.
  void OnHello(beast::error_code ec) {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::kHandshake) return;
    if (ec) return CloseNow();
    if constexpr (kTLS) {
      stream_.emplace(std::move(*bare_), *t_.ssl_ctx);
      bare_.reset();
      stream_->async_handshake(ssl::stream_base::server,
                               [self = Self()](beast::error_code hec) { self->OnHandshake(hec); });
    }
  }

  void OnHandshake(beast::error_code ec) {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::kHandshake) return;
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        t_.Log(fmt::format("http: TLS handshake error from {}: {}", peer_, LowerFirst(ec.message())));
      }
      return CloseNow();
    }
    phase_ = Phase::kIdle;
    request_deadline_ = DeadlineAfter(t_.options.read_timeout);
    SetDeadline(request_deadline_);
    WaitForRequest();
  }

  // Waits for bytes of a request: a readiness wait on a plain socket, so an
  // idle connection holds no buffer; a small read over TLS, whose layer may
  // already hold decrypted bytes.
  void WaitForRequest() {
    if constexpr (kTLS) {
      stream_->async_read_some(buffer_.prepare(kTLSReadChunk), [self = Self()](beast::error_code ec, size_t n) {
        self->OnTLSRead(ec, n);
      });
    } else {
      Socket().async_wait(tcp::socket::wait_read, [self = Self()](beast::error_code ec) { self->OnReadable(ec); });
    }
  }

  void OnReadable(beast::error_code ec) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ReadAvailable(ec)) return;
    }
    Dispatch();
  }

  // Reads what the socket holds and parses it; true when a request is
  // ready to run.
  bool ReadAvailable(beast::error_code ec) {
    if (phase_ != Phase::kIdle && phase_ != Phase::kHeader) return false;
    if (ec) {
      CloseNow();
      return false;
    }
    char* scratch = ReadScratch();
    bool ended = false;
    for (;;) {
      beast::error_code rec;
      size_t n = Socket().read_some(asio::buffer(scratch, kReadChunk), rec);
      if (n > 0) buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(scratch, n)));
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) {
        ended = true;
        break;
      }
      // A header is at most HeaderLimit; a body waits for its handler.
      if (n < kReadChunk || buffer_.size() > t_.HeaderLimit()) break;
    }
    return OnBytes(ended);
  }

  void OnTLSRead(beast::error_code ec, size_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (phase_ != Phase::kIdle && phase_ != Phase::kHeader) return;
      buffer_.commit(n);
      if (!OnBytes(ec.failed())) return;
    }
    Dispatch();
  }

  // New bytes are in the buffer; ended: nothing more will come. True when
  // a request is ready to run.
  bool OnBytes(bool ended) {
    if (phase_ == Phase::kIdle) {
      if (buffer_.size() == 0) {
        ended ? CloseNow() : WaitForRequest();
        return false;
      }
      BeginRequest();
    }
    return ParseHeader(ended);
  }

  // Runs the request whose header is complete, from an I/O thread, with no
  // lock held. The I/O thread serves it itself while another I/O thread is
  // left to the other connections: a request then costs no hand-over
  // between threads. Past that, a handler thread takes it.
  void Dispatch() {
    if (t_.BorrowIOThread()) {
      Serve(true);
      t_.ReturnIOThread();
      return;
    }
    if (t_.pool->Submit([self = Self()] { self->Serve(false); })) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kBusy) WriteRawAndClose(503);
  }

  void BeginRequest() {
    phase_ = Phase::kHeader;
    // The first request keeps the deadline counted from the accept.
    if (!first_request_) request_deadline_ = DeadlineAfter(t_.options.read_timeout);
    first_request_ = false;
    SetDeadline(request_deadline_);
    parser_.emplace();
    header_read_ = 0;
    // Handlers set their own limits; boost::none would trip Beast 1.74's
    // optional comparison, so "no limit" is the largest value.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // True when the header is complete and the request is ready to run.
  bool ParseHeader(bool ended) {
    beast::error_code ec;
    try {
      // The parser consumes whole fields as they arrive and applies its
      // limit to what is left: the limit shrinks by what it consumed.
      parser_->header_limit(static_cast<std::uint32_t>(t_.HeaderLimit() - header_read_));
      size_t used = parser_->put(buffer_.data(), ec);
      header_read_ += used;
      buffer_.consume(used);
      if (!ec && !parser_->is_header_done() && header_read_ >= t_.HeaderLimit()) ec = bhttp::error::header_limit;
    } catch (const std::length_error&) {
      // Beast stores one field in at most 64 KiB and throws past that.
      ec = bhttp::error::header_limit;
    }
    if (!ec && !parser_->is_header_done()) ec = bhttp::error::need_more;
    if (ec == bhttp::error::need_more) {
      ended ? CloseNow() : WaitForRequest();
      return false;
    }
    if (ec) {
      WriteRawAndClose(ec == bhttp::error::header_limit ? 431 : 400);
      return false;
    }
    phase_ = Phase::kBusy;
    deadline_ = Clock::time_point::max();
    return true;
  }

  void WriteRawAndClose(int status) {
    phase_ = Phase::kClosing;
    raw_answer_ = RawErrorAnswer(status);
    SetDeadline(DeadlineAfter(t_.options.write_timeout));
    asio::async_write(*stream_, asio::buffer(raw_answer_), [self = Self()](beast::error_code, size_t) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->CloseNow();
    });
  }

  void CloseNow() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    beast::error_code ignored;
    if constexpr (!kTLS) Socket().shutdown(tcp::socket::shutdown_send, ignored);
    Socket().close(ignored);
    deadline_ = Clock::time_point::max();
    timer_.cancel();
    parser_.reset();
    buffer_ = beast::flat_buffer();
    if (counted_) {
      counted_ = false;
      t_.Closed();
    }
  }

  // Reads and writes on the socket fail from now on; the worker closes it.
  void CutSocket() {
    if (Socket().is_open()) ::shutdown(Socket().native_handle(), SHUT_RDWR);
  }

  // The I/O side's deadline. One timer wait is kept at a time and moved
  // only when the deadline comes closer; a wait that ends early is renewed,
  // so a request costs no timer operation.
  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline == Clock::time_point::max()) return;
    if (timer_armed_ && timer_at_ <= deadline) return;
    ArmTimer(deadline);
  }

  void ArmTimer(Clock::time_point at) {
    timer_at_ = at;
    timer_armed_ = true;
    uint64_t generation = ++timer_generation_;
    timer_.expires_at(at);  // a wait pending ends now and sees a newer generation
    timer_.async_wait([self = Self(), generation](beast::error_code) { self->OnTimer(generation); });
  }

  void OnTimer(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != timer_generation_) return;
    timer_armed_ = false;
    if (phase_ == Phase::kClosed || phase_ == Phase::kBusy || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return ArmTimer(deadline_);
    CloseNow();
  }

  // ---- Worker side ----

  // Serves the ready request, and those pipelined after it whose header
  // has arrived whole, on the calling thread; with linger, also those that
  // come right after an answer. Only the few I/O threads linger: on the
  // handler pool it would hold a thread per busy connection.
  void Serve(bool linger) {
    for (;;) {
      bool close = true;
      try {
        close = ServeRequest();
      } catch (const std::exception& e) {
        t_.Log(fmt::format("http: connection from {} failed: {}", peer_, e.what()));
      }
      if (linger && !close && buffer_.size() == 0) Linger();
      if (!Finish(close)) return;
    }
  }

  // A keep-alive client often sends its next request as soon as it has the
  // answer: waiting a moment for it here spares the hand-over to the I/O
  // threads and back. A client that keeps the thread waiting in vain is
  // waited for less and less often. Plain connections only: a TLS layer
  // may hold records.
  void Linger() {
    if constexpr (!kTLS) {
      if (linger_skip_ > 0) {
        linger_skip_--;
        return;
      }
      pollfd p{Socket().native_handle(), POLLIN, 0};
      if (::ppoll(&p, 1, &kLinger, nullptr) <= 0) {
        linger_misses_ = std::min(linger_misses_ + 1, 10);
        linger_skip_ = (1 << linger_misses_) - 1;
        return;
      }
      linger_misses_ = 0;
      char* scratch = ReadScratch();
      beast::error_code ec;
      size_t n = Socket().read_some(asio::buffer(scratch, kReadChunk), ec);
      if (n > 0) buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(scratch, n)));
    }
  }

  // Runs the request whose header was read; true when the connection is to
  // be closed.
  bool ServeRequest();

  // Hands the connection back to the I/O side, or closes it; true when
  // the next request is ready to run here.
  bool Finish(bool close) {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::kBusy) return false;
    // After Shutdown no further request starts, pipelined or not.
    if (close || t_.shutting_down.load()) {
      CloseNow();
      return false;
    }
    parser_.reset();
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBufferBytes) buffer_ = beast::flat_buffer();
    phase_ = Phase::kIdle;
    if (buffer_.size() > 0) {
      BeginRequest();
      return ParseHeader(false);
    }
    SetDeadline(DeadlineAfter(t_.options.read_timeout));
    WaitForRequest();
    return false;
  }

  template <class Buffers>
  beast::error_code WriteSync(const Buffers& buffers, Clock::time_point deadline) {
    beast::error_code ec;
    Poll().SetDeadline(deadline);
    asio::write(*stream_, buffers, ec);
    return ec;
  }

  // Reads what arrives into the buffer, waiting until the deadline.
  void ReadSync(Clock::time_point deadline, beast::error_code& ec) {
    Poll().SetDeadline(deadline);
    size_t n = stream_->read_some(buffer_.prepare(kReadChunk), ec);
    buffer_.commit(n);
  }

  // A raw error answer written by the worker; the connection then closes.
  bool WriteRaw(int status) {
    std::string answer = RawErrorAnswer(status);
    (void)WriteSync(asio::buffer(answer), DeadlineAfter(t_.options.write_timeout));
    return true;
  }

  std::mutex mu_;
  Phase phase_ = Phase::kHandshake;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_;
  bool timer_armed_ = false;
  uint64_t timer_generation_ = 0;
  std::string raw_answer_;

  // Owned by whoever owns the connection (see above).
  std::optional<PollSocket> bare_;  // TLS: the socket until the client's first bytes
  std::optional<Stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string peer_;
  bool first_request_ = true;
  int linger_misses_ = 0;  // Linger's waits in vain in a row
  int linger_skip_ = 0;    // requests to go before it waits again
  size_t header_read_ = 0;  // of the current request's header, consumed by the parser
  Clock::time_point request_deadline_;  // the current request's header and body
};

// The body of the current request, read on the worker on demand.
template <bool kTLS>
class Conn<kTLS>::Body : public BodySource {
 public:
  Body(Conn& conn, Clock::time_point read_deadline, Clock::time_point& write_deadline, bool expect_continue)
      : conn_(conn), read_deadline_(read_deadline), write_deadline_(write_deadline), expect_continue_(expect_continue) {}

  int64_t DeclaredLength() const override {
    const Parser& parser = *conn_.parser_;
    if (parser.chunked()) return -1;
    auto n = parser.content_length();
    return n ? static_cast<int64_t>(*n) : 0;
  }

  void SetStreaming() override { streaming_ = true; }

  Result<size_t> Read(char* buf, size_t n) override {
    if (broken_) return Error::New(ErrorCode::kFailedPrecondition, "http: invalid Read on closed Body");
    Parser& parser = *conn_.parser_;
    if (parser.is_done()) return size_t{0};
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto ec = conn_.WriteSync(asio::buffer(kContinue, sizeof(kContinue) - 1), write_deadline_)) return Fail(ec);
    }
    const HTTPServerOptions& options = conn_.t_.options;
    beast::flat_buffer& buffer = conn_.buffer_;
    for (;;) {
      parser.get().body().data = buf;
      parser.get().body().size = n;
      beast::error_code ec = bhttp::error::need_more;
      size_t used = 0;
      if (buffer.size() > 0) {
        ec = {};
        try {
          used = parser.put(buffer.data(), ec);
        } catch (const std::length_error&) {
          return TooLarge();  // a trailer field past Beast's 64 KiB
        }
        buffer.consume(used);
        if (ec == bhttp::error::need_buffer) ec = {};
      }
      if (ec && ec != bhttp::error::need_more) return Fail(ec);
      size_t got = n - parser.get().body().size;
      // Chunk headers and the trailer are counted across reads: the parser
      // limits only what it has not consumed yet, so a trailer arriving in
      // pieces would otherwise pass any size.
      framing_read_ = got > 0 ? 0 : framing_read_ + used;
      if (got > 0) return got;
      // A chunk header or trailer growing past the header limit is refused
      // like an oversized header.
      if (framing_read_ > conn_.t_.HeaderLimit()) return TooLarge();
      if (parser.is_done()) return size_t{0};
      if (!ec && used > 0) continue;
      if (framing_read_ + buffer.size() > conn_.t_.HeaderLimit()) return TooLarge();
      beast::error_code rec;
      conn_.ReadSync(streaming_ ? DeadlineAfter(options.read_timeout) : read_deadline_, rec);
      // A stream's answer is due a write timeout after its last read, the
      // one that failed included: the handler reports how far it got.
      if (streaming_) write_deadline_ = std::max(write_deadline_, DeadlineAfter(options.write_timeout));
      if (rec == asio::error::eof || rec == ssl::error::stream_truncated) {
        parser.put_eof(rec);
        if (rec) return Fail(rec);
      } else if (rec) {
        return Fail(rec);
      }
    }
  }

  void WatchHangUp(std::stop_source cancel) override {
    if (!watcher_) watcher_ = HangUpWatcher::Start(conn_.Socket().native_handle(), std::move(cancel));
  }
  // The handler returned: a hang-up no longer concerns it.
  void StopWatching() { watcher_.reset(); }

  bool Broken() const { return broken_; }
  bool SentContinue() const { return sent_continue_; }
  bool ExpectContinue() const { return expect_continue_; }
  bool HeaderTooLarge() const { return too_large_; }
  // The connection was cut under the request: no answer.
  bool Lost() const { return lost_; }

 private:
  Error Fail(beast::error_code ec) {
    broken_ = true;
    if (ec == asio::error::timed_out) {
      if (!streaming_) {
        // The whole request was late: cut the connection at once, as a
        // deadline on the socket would.
        lost_ = true;
        std::lock_guard<std::mutex> lock(conn_.mu_);
        conn_.CutSocket();
      }
      return ErrIOTimeout;
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated) {
      return ErrUnexpectedEOF;
    }
    return Error::New(ErrorCode::kIOError, LowerFirst(ec.message()));
  }

  Error TooLarge() {
    broken_ = true;
    too_large_ = true;
    return Error::New(ErrorCode::kResourceExhausted, "http: request header fields too large");
  }

  Conn& conn_;
  Clock::time_point read_deadline_;
  Clock::time_point& write_deadline_;
  bool expect_continue_;
  bool streaming_ = false;
  bool sent_continue_ = false;
  bool broken_ = false;
  bool too_large_ = false;
  size_t framing_read_ = 0;  // chunk header and trailer bytes since the last body byte
  bool lost_ = false;
  std::unique_ptr<HangUpWatcher> watcher_;
};

template <bool kTLS>
bool Conn<kTLS>::ServeRequest() {
  const HTTPServerOptions& options = t_.options;
  Parser& parser = *parser_;
  auto& msg = parser.get();
  std::string target(View(msg.target()));
  auto parsed = ParseRequestTarget(target);
  if (!parsed.ok()) return WriteRaw(400);
  Headers headers;
  for (const auto& field : msg) headers.Add(View(field.name_string()), View(field.value()));
  int major = static_cast<int>(msg.version() / 10), minor = static_cast<int>(msg.version() % 10);
  bool http11 = msg.version() >= 11;
  std::string expect = headers.Get("Expect");
  bool expect_continue = false;
  if (!expect.empty()) {
    if (!HasToken(expect, "100-continue")) return WriteRaw(417);
    // HTTP/1.0 clients and empty bodies get no interim answer.
    bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    expect_continue = http11 && has_body;
  }
  bool keep_alive = msg.keep_alive();
  Clock::time_point write_deadline = DeadlineAfter(options.write_timeout);

  auto body_owner = std::make_unique<Body>(*this, request_deadline_, write_deadline, expect_continue);
  Body* body = body_owner.get();
  Request request(std::string(View(msg.method_string())), target, std::move(*parsed), std::move(headers), peer_, major,
                  minor, std::move(body_owner));
  ConnWriter writer(write_deadline);

  bool failed = false;
  try {
    options.handler->Serve(writer, request);
  } catch (const std::exception& e) {
    failed = true;
    t_.Log(fmt::format("http: panic serving {}: {}", peer_, e.what()));
  } catch (...) {
    failed = true;
    t_.Log(fmt::format("http: panic serving {}: unknown exception", peer_));
  }
  body->StopWatching();

  bool close = !keep_alive || failed || t_.shutting_down.load() || request.BodyLimitHit() || body->Broken() ||
               HasToken(writer.SentHeaders().Get("Connection"), "close");
  if (!close && !parser.is_done()) {
    if (body->ExpectContinue() && !body->SentContinue()) {
      // The client has not sent the body and waits for our word: do not
      // ask for it only to throw it away.
      close = true;
    } else {
      // Discard what is left, within reason, to keep the connection.
      std::array<char, 16384> scratch;
      size_t discarded = 0;
      while (!parser.is_done() && discarded < kMaxDiscardBytes) {
        auto n = body->Read(scratch.data(), scratch.size());
        if (!n.ok() || *n == 0) break;
        discarded += *n;
      }
      if (!parser.is_done()) close = true;
    }
  }
  if (body->HeaderTooLarge()) return WriteRaw(431);
  if (body->Lost()) return true;
  if (Clock::now() >= write_deadline) return true;  // past the write deadline: nothing is sent, the connection closes

  int status = writer.Status();
  std::string fallback;
  const Headers* answer_headers = &writer.SentHeaders();
  std::string_view body_view = writer.Body();
  Headers error_headers;
  if (failed) {
    status = 500;
    error_headers.Set("Content-Type", "text/plain; charset=utf-8");
    error_headers.Set("X-Content-Type-Options", "nosniff");
    answer_headers = &error_headers;
    fallback = "Internal Server Error\n";
    body_view = fallback;
  }
  std::string head = AnswerHead(status, *answer_headers, body_view.size(), request.Method() == "HEAD", close,
                                !http11 && !close, &body_view);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body_view.data(), body_view.size())};
  if (WriteSync(buffers, write_deadline)) return true;
  return close;
}

// ---- Transport ----

Error Transport::Listen() {
  if (acceptor_) return Error();
  if (options.tls) {
    auto ctx = MakeSSLContext(*options.tls);
    if (!ctx.ok()) return ctx.error();
    ssl_ctx = std::move(*ctx);
  }
  const std::string& addr = options.addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Error::New(ErrorCode::kInvalidArgument, fmt::format("listen tcp {}: missing port in address", addr));
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto fail = [&](const std::string& reason) {
    return Error::New(ErrorCode::kIOError, fmt::format("listen tcp {}: {}", addr, reason));
  };
  if (!ioc_) {
    try {
      ioc_ = std::make_unique<asio::io_context>(static_cast<int>(processors));
    } catch (const std::exception& e) {
      return fail(LowerFirst(e.what()));
    }
  }
  beast::error_code ec;
  tcp::resolver resolver(*ioc_);
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone where IPv6 is off.
    auto results = resolver.resolve(tcp::v6(), "::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return fail(LowerFirst(ec.message()));
    endpoints.push_back(results.begin()->endpoint());
    endpoints.emplace_back(asio::ip::address_v4::any(), endpoints.front().port());
  } else {
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return fail(LowerFirst(ec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  beast::error_code last;
  for (const auto& ep : endpoints) {
    tcp::acceptor acceptor(asio::make_strand(*ioc_));
    acceptor.open(ep.protocol(), last);
    if (last) continue;
    if (ep.protocol() == tcp::v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), last);
    acceptor.set_option(asio::socket_base::reuse_address(true), last);
    acceptor.bind(ep, last);
    if (last) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, last);
    if (last) continue;
    port_ = acceptor.local_endpoint().port();
    // Published under mu_: Shutdown may run on another thread while this one
    // is still listening.
    std::lock_guard<std::mutex> lock(mu_);
    acceptor_.emplace(std::move(acceptor));
    backoff_.emplace(acceptor_->get_executor());
    max_conns_ = ConnectionCap();
    if (options.max_connections > 0) max_conns_ = std::min(max_conns_, options.max_connections);
    return Error();
  }
  return fail(LowerFirst(last.message()));
}

Error Transport::StartIOThreads() {
  if (!io_threads_.empty()) return Error();
  work_.emplace(ioc_->get_executor());
  {
    std::lock_guard<std::mutex> lock(mu_);
    trim_timer_.emplace(*ioc_);
  }
  for (size_t i = 0; i < processors; i++) {
    try {
      io_threads_.emplace_back([this] { RunIO(); });
    } catch (const std::exception& e) {
      if (io_threads_.empty()) {
        work_.reset();
        return Error::New(ErrorCode::kUnavailable, fmt::format("start I/O threads: {}", e.what()));
      }
      Log(fmt::format("http: serving with {} I/O threads: {}", io_threads_.size(), e.what()));
      break;
    }
  }
  io_thread_count_.store(io_threads_.size(), std::memory_order_relaxed);
  return Error();
}

void Transport::RunIO() {
  pthread_setname_np(pthread_self(), "http-io");
  for (;;) {
    // A failure in one handler (out of memory, say) costs that connection
    // only: the thread goes on serving the others.
    try {
      ioc_->run();
      return;
    } catch (const std::exception& e) {
      Log(fmt::format("http: I/O thread: {}", e.what()));
    }
  }
}

Error Transport::Serve() {
  if (Error err = Listen(); !err.ok()) return err;
  if (shutting_down.load()) return Error();
  if (Error err = StartIOThreads(); !err.ok()) return err;
  asio::post(acceptor_->get_executor(), [this] { StartAccept(); });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return accept_done_; });
  return Error();
}

void Transport::StartAccept() {
  if (shutting_down.load() || !acceptor_->is_open()) return AcceptDone();
  try {
    // Each connection runs on its own strand.
    pending_.emplace(asio::make_strand(*ioc_));
  } catch (const std::exception& e) {
    int64_t held = 0;
    if (accept_log_.Allow(&held)) Log(fmt::format("http: Accept error: {}; retrying in 50ms{}", e.what(), Held(held)));
    return RetryAccept();
  }
  acceptor_->async_accept(*pending_, [this](beast::error_code ec) { OnAccept(ec); });
}

void Transport::RetryAccept() {
  backoff_->expires_after(kAcceptRetry);
  backoff_->async_wait([this](beast::error_code ec) {
    if (ec || shutting_down.load() || !acceptor_->is_open()) return AcceptDone();
    StartAccept();
  });
}

void Transport::OnAccept(beast::error_code ec) {
  if (ec == asio::error::operation_aborted || shutting_down.load() || !acceptor_->is_open()) return AcceptDone();
  int64_t held = 0;
  if (ec) {
    // Out of descriptors and the like: wait a little and try again.
    if (accept_log_.Allow(&held)) {
      Log(fmt::format("http: Accept error: {}; retrying in 50ms{}", LowerFirst(ec.message()), Held(held)));
    }
    return RetryAccept();
  }
  tcp::socket socket = std::move(*pending_);
  pending_.reset();
  bool full;
  {
    std::lock_guard<std::mutex> lock(mu_);
    full = open_conns_ >= max_conns_;
  }
  if (full) {
    beast::error_code ignored;
    socket.close(ignored);
    if (limit_log_.Allow(&held)) {
      Log(fmt::format("http: {} connections open, the most allowed: closing new ones{}", max_conns_, Held(held)));
    }
  } else {
    try {
      std::shared_ptr<ConnBase> conn;
      if (ssl_ctx) {
        conn = std::make_shared<Conn<true>>(*this, std::move(socket));
      } else {
        conn = std::make_shared<Conn<false>>(*this, std::move(socket));
      }
      Register(conn);
      conn->Start();
    } catch (const std::exception& e) {
      if (conn_log_.Allow(&held)) Log(fmt::format("http: cannot serve a new connection: {}{}", e.what(), Held(held)));
    }
  }
  StartAccept();
}

void Transport::CloseAcceptor() {
  beast::error_code ignored;
  acceptor_->close(ignored);
  backoff_->cancel();
}

void Transport::AcceptDone() {
  std::lock_guard<std::mutex> lock(mu_);
  accept_done_ = true;
  cv_.notify_all();
}

Error Transport::Shutdown(Clock::duration grace) {
  Clock::time_point deadline = Clock::now() + grace;
  shutting_down.store(true);
  {
    // Serve sees shutting_down once it has published the acceptor, so an
    // acceptor not there yet is never started.
    std::lock_guard<std::mutex> lock(mu_);
    if (!acceptor_) return Error();
    asio::post(acceptor_->get_executor(), [this] { CloseAcceptor(); });
  }
  for (auto& conn : Snapshot()) asio::post(conn->Executor(), [conn] { conn->CloseIfIdle(); });
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return open_conns_ == 0; })) return ErrDeadlineExceeded;
  return Error();
}

void Transport::Destroy() {
  shutting_down.store(true);
  if (!io_threads_.empty()) {
    asio::post(acceptor_->get_executor(), [this] { CloseAcceptor(); });
    // Directly, not through the connection's strand: a handler running on an
    // I/O thread holds the strand until its blocked read fails.
    for (auto& conn : Snapshot()) conn->Abort();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_conns_ == 0; });
  }
  work_.reset();
  if (ioc_) ioc_->stop();
  for (auto& t : io_threads_) t.join();
  pool->Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    trim_timer_.reset();
  }
  pending_.reset();
  backoff_.reset();
  acceptor_.reset();
  ioc_.reset();  // handlers never run release their connections here
}

}  // namespace

struct HTTPServer::Impl : Transport {
  using Transport::Transport;
};

HTTPServer::HTTPServer(HTTPServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HTTPServer::~HTTPServer() { impl_->Destroy(); }

Error HTTPServer::Listen() { return impl_->Listen(); }

int HTTPServer::Port() const { return impl_->Port(); }

Error HTTPServer::Serve() { return impl_->Serve(); }

Error HTTPServer::Shutdown(Clock::duration grace) { return impl_->Shutdown(grace); }

Error HTTPServer::Run(std::stop_token stop, Clock::duration grace) {
  if (Error err = Listen(); !err.ok()) return Wrap(err, "serve HTTP");
  std::mutex mu;
  std::condition_variable_any cv;
  bool served = false;
  Error serve_err;
  std::thread worker([&] {
    Error err = Serve();
    std::lock_guard<std::mutex> lock(mu);
    serve_err = err;
    served = true;
    cv.notify_all();
  });
  bool stopped;
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, stop, [&] { return served; });
    stopped = !served;
  }
  Error result;
  if (stopped) result = Wrap(Shutdown(grace), "shutdown HTTP server");
  // Serve returns as soon as the listener is closed, whatever runs on.
  worker.join();
  if (!result.ok()) return result;
  return Wrap(serve_err, "serve HTTP");
}

}  // namespace brindlow::api
