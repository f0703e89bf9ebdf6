// The transport behind HTTPServer: the I/O threads, the acceptor, the
// connection cap, TLS and its ALPN choice, the handler workers and the open
// connections, plus what the connection kinds share (the poll-driven socket,
// the buffered answer, header helpers). Each connection kind is a ConnBase.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>

// Before Asio: its awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/http/internal/answer_budget.h"
#include "api/http/message.h"
#include "api/http/server.h"
#include "api/http/worker_pool.h"
#include "base/error.h"
#include "base/result.h"

namespace brindlow::api::http_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// One read from a socket.
constexpr size_t kReadChunk = 64 << 10;

std::string_view View(beast::string_view s);
Clock::time_point DeadlineAfter(Clock::duration d);

// One line per interval; the lines held back meanwhile are counted.
class LogLimiter {
 public:
  // True when a line may go out now; *held is then how many were held back.
  bool Allow(int64_t* held);

 private:
  std::mutex mu_;
  bool logged_ = false;
  Clock::time_point last_;
  int64_t held_ = 0;
};

// " (n more since the last report)" when n > 0, else "".
std::string Held(int64_t n);
std::string LowerFirst(std::string s);
// "ip:port", "[ip]:port" for IPv6, IPv4-mapped addresses shown as IPv4.
std::string FormatPeer(const tcp::endpoint& ep);
// "Mon, 02 Jan 2006 15:04:05 GMT", made once a second per thread.
std::string_view HTTPDate();
void DefaultLog(std::string_view line);
// Whether the comma-separated value holds token, without regard to case.
bool HasToken(std::string_view value, std::string_view token);
bool BodyAllowed(int status);
// A simplified content sniff for answers without a Content-Type: text unless
// the first bytes hold control characters.
std::string_view SniffContentType(std::string_view body);
// A header value on the wire: line breaks become spaces, so a handler cannot
// split the answer.
std::string SafeHeaderValue(std::string_view v);
bool ValidHeaderName(std::string_view name);
// The answers the server writes itself, in place of a handler's (a malformed
// request, an unknown Expect, a header or trailer too large): "<code>
// <reason>" as status line and as text/plain body; the connection closes.
std::string RawErrorAnswer(int status);
// The processors this process may run on.
size_t Processors();
// Room to read into on an I/O thread; a connection's buffer grows only by
// what arrived.
char* ReadScratch();
// A socket whose asynchronous operations (header reads, idle waits)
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

// The most a piece of an answer made in pieces is expected to hold: an
// HTTP/2 connection counts a running handler as about to hold this much.
constexpr size_t kAnswerPieceBytes = 256 << 10;

// Buffers the handler's answer, or the pieces it is to be made of, for the
// connection to send once the handler returns; the handler never waits for
// its client. The body's bytes are counted in the server's answer budget
// until they are sent.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Clock::time_point& write_deadline, AnswerHold hold = {})
      : write_deadline_(write_deadline), hold_(std::move(hold)) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = (status < 100 || status > 999) ? 500 : status;
    sent_ = header_;
  }
  void Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    if (pieces_) return;  // the answer's end is the pieces'
    body_.append(data);
    hold_.Set(body_.size());
  }
  void WriteOwned(std::string&& data) override {
    if (!body_.empty() || pieces_) return Write(data);
    if (!wrote_) WriteHeader(200);
    // Room kept past a quarter more than the text would be held unseen.
    if (data.capacity() - data.size() > data.size() / 4) data.shrink_to_fit();
    body_ = std::move(data);
    hold_.Set(body_.size());
  }
  Error WriteStream(std::unique_ptr<AnswerPieces> pieces) override {
    if (pieces_) return Error();
    std::string first;
    Result<bool> more = pieces->Next(&first);
    if (!more.ok()) return more.error();
    if (!wrote_) WriteHeader(200);
    body_ += first;
    hold_.Set(body_.size());
    if (*more) pieces_ = std::move(pieces);
    streamed_ = true;
    return Error();
  }
  Error SetWriteDeadline(Clock::time_point deadline) override {
    write_deadline_ = deadline;
    return Error();
  }

  int Status() const { return wrote_ ? status_ : 200; }
  const Headers& SentHeaders() const { return wrote_ ? sent_ : header_; }
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }
  AnswerHold TakeHold() { return std::move(hold_); }
  // The answer was handed over as pieces: its length is not known ahead.
  bool Streamed() const { return streamed_; }
  // The pieces still to make after Body, or null.
  std::unique_ptr<AnswerPieces> TakePieces() { return std::move(pieces_); }

 private:
  Clock::time_point& write_deadline_;
  Headers header_;
  Headers sent_;
  int status_ = 200;
  bool wrote_ = false;
  bool streamed_ = false;
  std::string body_;
  AnswerHold hold_;
  std::unique_ptr<AnswerPieces> pieces_;
};

class ConnBase;

// The server's shared state: the I/O threads and their io_context, the
// acceptor, the handler workers and the open connections.
class Transport {
 public:
  explicit Transport(HTTPServerOptions o);

  void Log(std::string_view line) const {
    if (options.error_log) {
      options.error_log(line);
    } else {
      DefaultLog(line);
    }
  }

  // Runs the root handler for one request. An exception it throws is
  // logged against peer and reported as false, so the connection answers
  // 500 or closes instead of the process ending.
  bool ServeRequest(ResponseWriter& writer, Request& request, std::string_view peer) const {
    try {
      options.handler->Serve(writer, request);
      return true;
    } catch (const std::exception& e) {
      Log(fmt::format("http: panic serving {}: {}", peer, e.what()));
    } catch (...) {
      Log(fmt::format("http: panic serving {}: unknown exception", peer));
    }
    return false;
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

  // The handlers one HTTP/2 connection may run at once: a small share of
  // the pool, so that a few connections cannot hold every worker.
  size_t HandlersPerConnection() const { return handlers_per_connection_; }

  const HTTPServerOptions options;
  const size_t processors = Processors();
  std::shared_ptr<ssl::context> ssl_ctx;
  std::atomic<bool> shutting_down{false};
  std::unique_ptr<WorkerPool> pool;
  // The bytes of answers held for clients that have not taken them yet.
  std::unique_ptr<AnswerBudget> budget;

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
  // Answers that were held in bulk have gone: their memory too.
  void TrimAnswersSoon();
  void ArmTrimLocked();
  void Trim();

  size_t handlers_per_connection_ = 1;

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

// Serves a newly accepted connection over HTTP/1.1, over TLS when the
// transport has a TLS context.
std::shared_ptr<ConnBase> NewHTTP1Conn(Transport& t, tcp::socket socket);

}  // namespace brindlow::api::http_internal
