#include "api/http/server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "api/http/internal/transport.h"
#include "base/memory_release.h"

namespace brindlow::api {
namespace http_internal {

namespace {

// Workers past one per processor end after this long without work.
constexpr auto kWorkerIdleTimeout = std::chrono::seconds(10);
// Workers past one per processor start once the queue has stood still this
// long: requests from many connections then share the workers there are,
// while handlers held by slow clients still get company soon.
constexpr auto kWorkerGrowAfter = std::chrono::milliseconds(2);
// Repeated complaints (connection cap, accept errors, no thread) are
// logged once per interval.
constexpr auto kLogInterval = std::chrono::seconds(5);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// The TLS 1.2 suites offered: ECDHE with AES-GCM or ChaCha20-Poly1305.
constexpr char kTLS12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Once this many connections have ended since the most there were, what
// they held is handed back to the system a little later (see TrimSoon).
constexpr size_t kTrimAfterEnded = 64;
constexpr auto kTrimDelay = std::chrono::seconds(1);
// One HTTP/2 connection runs at most this share of the handler pool at
// once (but at least kMinHandlersPerConnection, when the pool has them).
constexpr size_t kHandlerShareDivisor = 16;
constexpr size_t kMinHandlersPerConnection = 4;
// One HTTP/2 connection's answers may hold at most this share of the
// budget before it starts no further stream (less while more connections
// than that hold answers): a few connections whose clients take nothing
// then hold a bounded part of it between them.
constexpr size_t kAnswerShareDivisor = 32;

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


int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // HTTP/2 first, then HTTP/1.1, whatever order the client lists them in;
  // a client offering neither goes on without ALPN.
  static const unsigned char kOffered[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  unsigned char chosen_len = 0;
  if (SSL_select_next_proto(&chosen, &chosen_len, kOffered, sizeof(kOffered) - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  *outlen = chosen_len;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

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

bool LogLimiter::Allow(int64_t* held) {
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

// Room to read into on an I/O thread; a connection's buffer grows only by
// what arrived.
char* ReadScratch() {
  thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch.reset(new char[kReadChunk]);
  return scratch.get();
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


Transport::Transport(HTTPServerOptions o) : options(std::move(o)) {
  WorkerPoolOptions w;
  w.max_threads = options.max_handlers > 0 ? static_cast<size_t>(options.max_handlers) : kMaxHandlerThreads;
  w.keep_idle = std::min(w.max_threads, processors);
  w.idle_timeout = kWorkerIdleTimeout;
  w.grow_after = kWorkerGrowAfter;
  w.thread_name = "http-handler";
  w.on_thread_error = [this](std::string_view what) {
    int64_t held = 0;
    if (thread_log_.Allow(&held)) {
      Log(fmt::format("http: cannot start a handler thread: {}; requests wait for a free one{}", what, Held(held)));
    }
  };
  const size_t max_threads = w.max_threads;
  handlers_per_connection_ =
      std::min(max_threads, std::max(kMinHandlersPerConnection, max_threads / kHandlerShareDivisor));
  pool = std::make_unique<WorkerPool>(std::move(w));
  const size_t answer_bytes = options.max_answer_bytes > 0 ? options.max_answer_bytes : kDefaultMaxAnswerBytes;
  budget = std::make_unique<AnswerBudget>(answer_bytes, answer_bytes / kAnswerShareDivisor);
  budget->OnDrained([this] { TrimAnswersSoon(); });
}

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
  if (conns_peak_ < conns_.size() + kTrimAfterEnded) return;
  ArmTrimLocked();
}

void Transport::TrimAnswersSoon() {
  std::lock_guard<std::mutex> lock(mu_);
  ArmTrimLocked();
}

void Transport::ArmTrimLocked() {
  if (trim_armed_ || !trim_timer_ || shutting_down.load()) return;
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
  ReleaseFreedMemory();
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


// ---- Transport ----

Error Transport::Listen() {
  if (acceptor_) return Error();
  // Answers are large buffers built on many threads: their memory goes back
  // when they are sent, not at the allocator's leisure.
  ReturnLargeBlocksPromptly();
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
      std::shared_ptr<ConnBase> conn = NewHTTP1Conn(*this, std::move(socket));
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

}  // namespace http_internal

struct HTTPServer::Impl : http_internal::Transport {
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
