#include "api/http/server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace brindlow::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Go reads at most this much of a body the handler left unread before it
// gives up on keeping the connection.
constexpr size_t kMaxDiscardBytes = 256 << 10;

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

Clock::time_point DeadlineAfter(Clock::duration d) {
  return d > Clock::duration::zero() ? Clock::now() + d : Clock::time_point::max();
}

template <class Stream>
void SetExpiry(Stream& stream, Clock::time_point deadline) {
  auto& lowest = beast::get_lowest_layer(stream);
  if (deadline == Clock::time_point::max()) {
    lowest.expires_never();
  } else {
    lowest.expires_at(deadline);
  }
}

// Runs one asynchronous operation on the connection's own io_context until
// it completes. Handlers posted to that context (closing an idle connection)
// run in between.
template <class Start>
beast::error_code Await(asio::io_context& ioc, size_t* bytes, Start&& start) {
  bool done = false;
  beast::error_code result;
  start([&](beast::error_code ec, auto... n) {
    result = ec;
    if constexpr (sizeof...(n) == 1) {
      if (bytes != nullptr) *bytes = static_cast<size_t>((n, ...));
    }
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() != 0) {
  }
  return result;
}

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

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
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

// The raw answers Go writes before any handler runs.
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

}  // namespace

// One accepted connection, shared between its thread and the server.
struct Conn {
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  std::thread thread;
  std::mutex mu;
  bool idle = false;                 // waiting for a request to begin
  std::function<void()> close_fn;    // closes the socket; runs on the connection thread
};

struct HTTPServer::Impl {
  HTTPServerOptions options;
  std::shared_ptr<ssl::context> ssl_ctx;

  asio::io_context accept_ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  std::vector<std::thread> finished;  // threads of closed connections, to join
  std::atomic<bool> shutting_down{false};

  void Log(std::string_view line) const {
    if (options.error_log) {
      options.error_log(line);
    } else {
      DefaultLog(line);
    }
  }

  void StartAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket, std::shared_ptr<Conn> conn);
  void RunConn(std::shared_ptr<Conn> conn, tcp::socket socket);
  template <class Stream>
  void ServeConnection(Conn& conn, Stream& stream, const std::string& peer) {
    // Nothing thrown on a connection thread may end the process.
    try {
      ServeRequests(conn, stream, peer, DeadlineAfter(options.read_timeout));
    } catch (const std::exception& e) {
      Log(fmt::format("http: connection from {} failed: {}", peer, e.what()));
    }
  }
  template <class Stream>
  void ServeRequests(Conn& conn, Stream& stream, const std::string& peer, Clock::time_point first_deadline);
  void PostClose(const std::shared_ptr<Conn>& conn, bool only_idle);
  void JoinFinished();
};

namespace {

// The body of the current request, read from the connection on demand.
template <class Stream>
class ConnBody : public BodySource {
 public:
  ConnBody(asio::io_context& ioc, Stream& stream, beast::flat_buffer& buffer,
           bhttp::request_parser<bhttp::buffer_body>& parser, Clock::time_point read_deadline,
           Clock::time_point& write_deadline, bool expect_continue)
      : ioc_(ioc),
        stream_(stream),
        buffer_(buffer),
        parser_(parser),
        read_deadline_(read_deadline),
        write_deadline_(write_deadline),
        expect_continue_(expect_continue) {}

  int64_t DeclaredLength() const override {
    if (parser_.chunked()) return -1;
    auto n = parser_.content_length();
    return n ? static_cast<int64_t>(*n) : 0;
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (broken_) return Error::New(ErrorCode::kFailedPrecondition, "http: invalid Read on closed Body");
    if (parser_.is_done()) return size_t{0};
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      SetExpiry(stream_, write_deadline_);
      auto ec = Await(ioc_, nullptr, [&](auto&& h) {
        asio::async_write(stream_, asio::buffer(kContinue, sizeof(kContinue) - 1), std::move(h));
      });
      if (ec) return Fail(ec);
    }
    for (;;) {
      parser_.get().body().data = buf;
      parser_.get().body().size = n;
      SetExpiry(stream_, read_deadline_);
      auto ec = Await(ioc_, nullptr,
                      [&](auto&& h) { bhttp::async_read_some(stream_, buffer_, parser_, std::move(h)); });
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - parser_.get().body().size;
      if (ec) return Fail(ec);
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  bool Broken() const { return broken_; }
  bool SentContinue() const { return sent_continue_; }
  bool ExpectContinue() const { return expect_continue_; }

 private:
  Error Fail(beast::error_code ec) {
    broken_ = true;
    if (ec == beast::error::timeout) return ErrIOTimeout;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof) {
      return ErrUnexpectedEOF;
    }
    return Error::New(ErrorCode::kIOError, LowerFirst(ec.message()));
  }

  asio::io_context& ioc_;
  Stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  Clock::time_point read_deadline_;
  Clock::time_point& write_deadline_;
  bool expect_continue_;
  bool sent_continue_ = false;
  bool broken_ = false;
};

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
  head += "Date: " + HTTPDate() + "\r\n";
  if (close) {
    head += "Connection: close\r\n";
  } else if (keep_alive_10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  if (!allowed || head_request) *body_out = std::string_view();
  return head;
}

}  // namespace

void HTTPServer::Impl::PostClose(const std::shared_ptr<Conn>& conn, bool only_idle) {
  std::lock_guard<std::mutex> lock(conn->mu);
  if (only_idle && !conn->idle) return;
  // A weak reference: the queue belongs to the connection, and a handler
  // left in it must not keep the connection alive.
  asio::post(*conn->ioc, [weak = std::weak_ptr<Conn>(conn), only_idle] {
    std::shared_ptr<Conn> conn = weak.lock();
    if (!conn) return;
    std::function<void()> close;
    {
      std::lock_guard<std::mutex> lock(conn->mu);
      if (only_idle && !conn->idle) return;
      close = conn->close_fn;
    }
    if (close) close();
  });
}

void HTTPServer::Impl::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    done.swap(finished);
  }
  for (auto& t : done) t.join();
}

void HTTPServer::Impl::StartAccept() {
  auto conn = std::make_shared<Conn>();
  acceptor->async_accept(*conn->ioc, [this, conn](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), conn);
  });
}

void HTTPServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket, std::shared_ptr<Conn> conn) {
  if (ec == asio::error::operation_aborted || shutting_down.load() || !acceptor->is_open()) return;
  JoinFinished();
  if (ec) {
    // Out of descriptors and the like: wait a little and try again.
    Log(fmt::format("http: Accept error: {}; retrying in 50ms", LowerFirst(ec.message())));
    backoff.emplace(accept_ioc, std::chrono::milliseconds(50));
    backoff->async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && !shutting_down.load() && acceptor->is_open()) StartAccept();
    });
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    conns.push_back(conn);
    // Started under the lock: the thread removes itself from conns under
    // the same lock, so its handle is set before it can be moved away.
    conn->thread = std::thread([this, conn, s = std::move(socket)]() mutable { RunConn(conn, std::move(s)); });
  }
  StartAccept();
}

void HTTPServer::Impl::RunConn(std::shared_ptr<Conn> conn, tcp::socket socket) {
  std::string peer;
  beast::error_code ep_ec;
  auto ep = socket.remote_endpoint(ep_ec);
  if (!ep_ec) peer = FormatPeer(ep);
  socket.set_option(tcp::no_delay(true), ep_ec);

  if (ssl_ctx) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ssl_ctx);
    {
      std::lock_guard<std::mutex> lock(conn->mu);
      conn->close_fn = [&stream] {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).socket().close(ignored);
      };
      // A connection still shaking hands counts as idle for Shutdown.
      conn->idle = !shutting_down.load();
    }
    if (conn->idle) {
      SetExpiry(stream, DeadlineAfter(options.read_timeout));
      auto ec = Await(*conn->ioc, nullptr,
                      [&](auto&& h) { stream.async_handshake(ssl::stream_base::server, std::move(h)); });
      {
        std::lock_guard<std::mutex> lock(conn->mu);
        conn->idle = false;
      }
      if (ec) {
        if (ec != asio::error::operation_aborted) {
          Log(fmt::format("http: TLS handshake error from {}: {}", peer, LowerFirst(ec.message())));
        }
      } else {
        ServeConnection(*conn, stream, peer);
      }
    }
    {
      std::lock_guard<std::mutex> lock(conn->mu);
      conn->close_fn = nullptr;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  } else {
    beast::tcp_stream stream(std::move(socket));
    {
      std::lock_guard<std::mutex> lock(conn->mu);
      conn->close_fn = [&stream] {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
      };
    }
    ServeConnection(*conn, stream, peer);
    {
      std::lock_guard<std::mutex> lock(conn->mu);
      conn->close_fn = nullptr;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }

  std::lock_guard<std::mutex> lock(mu);
  conns.remove(conn);
  finished.push_back(std::move(conn->thread));
  cv.notify_all();
}

template <class Stream>
void HTTPServer::Impl::ServeRequests(Conn& conn, Stream& stream, const std::string& peer,
                                     Clock::time_point first_deadline) {
  asio::io_context& ioc = *conn.ioc;
  beast::flat_buffer buffer;
  bool first = true;
  auto write_raw = [&](const std::string& data) {
    SetExpiry(stream, DeadlineAfter(options.write_timeout));
    Await(ioc, nullptr, [&](auto&& h) { asio::async_write(stream, asio::buffer(data), std::move(h)); });
  };

  for (;;) {
    // After Shutdown no further request starts, pipelined or not.
    if (!first && shutting_down.load()) return;
    Clock::time_point read_deadline = first_deadline;
    if (buffer.size() == 0) {
      // Idle: no byte of the next request yet. Shutdown may close us here.
      {
        std::lock_guard<std::mutex> lock(conn.mu);
        if (shutting_down.load()) return;
        conn.idle = true;
      }
      SetExpiry(stream, first ? first_deadline : DeadlineAfter(options.read_timeout));
      size_t n = 0;
      auto ec = Await(ioc, &n, [&](auto&& h) { stream.async_read_some(buffer.prepare(4096), std::move(h)); });
      buffer.commit(n);
      {
        std::lock_guard<std::mutex> lock(conn.mu);
        conn.idle = false;
      }
      if (ec && n == 0) return;
      if (!first) read_deadline = DeadlineAfter(options.read_timeout);
    } else if (!first) {
      read_deadline = DeadlineAfter(options.read_timeout);
    }
    first = false;

    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes + 4096));
    // Handlers set their own limits; boost::none would trip Beast 1.74's
    // optional comparison, so "no limit" is the largest value.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    SetExpiry(stream, read_deadline);
    beast::error_code ec;
    try {
      ec = Await(ioc, nullptr, [&](auto&& h) { bhttp::async_read_header(stream, buffer, parser, std::move(h)); });
    } catch (const std::length_error&) {
      // Beast stores one field in at most 64 KiB and throws past that.
      ec = bhttp::error::header_limit;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        write_raw(RawErrorAnswer(431));
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                 ec != bhttp::error::partial_message) {
        write_raw(RawErrorAnswer(400));
      }
      return;
    }
    Clock::time_point write_deadline = DeadlineAfter(options.write_timeout);

    auto& msg = parser.get();
    std::string target(View(msg.target()));
    auto parsed = ParseRequestTarget(target);
    if (!parsed.ok()) {
      write_raw(RawErrorAnswer(400));
      return;
    }
    Headers headers;
    for (const auto& field : msg) headers.Add(View(field.name_string()), View(field.value()));
    int major = static_cast<int>(msg.version() / 10), minor = static_cast<int>(msg.version() % 10);
    bool http11 = msg.version() >= 11;
    std::string expect = headers.Get("Expect");
    bool expect_continue = false;
    if (!expect.empty()) {
      if (!HasToken(expect, "100-continue")) {
        write_raw(RawErrorAnswer(417));
        return;
      }
      // HTTP/1.0 clients and empty bodies get no interim answer.
      bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
      expect_continue = http11 && has_body;
    }
    bool keep_alive = msg.keep_alive();

    auto body_owner = std::make_unique<ConnBody<Stream>>(ioc, stream, buffer, parser, read_deadline, write_deadline,
                                                         expect_continue);
    ConnBody<Stream>* body = body_owner.get();
    Request request(std::string(View(msg.method_string())), target, std::move(*parsed), std::move(headers), peer, major,
                    minor, std::move(body_owner));
    ConnWriter writer(write_deadline);

    bool failed = false;
    try {
      options.handler->Serve(writer, request);
    } catch (const std::exception& e) {
      failed = true;
      Log(fmt::format("http: panic serving {}: {}", peer, e.what()));
    } catch (...) {
      failed = true;
      Log(fmt::format("http: panic serving {}: unknown exception", peer));
    }

    bool close = !keep_alive || failed || shutting_down.load() || request.BodyLimitHit() || body->Broken() ||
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
          parser.get().body().data = scratch.data();
          parser.get().body().size = scratch.size();
          SetExpiry(stream, read_deadline);
          auto rec = Await(ioc, nullptr,
                           [&](auto&& h) { bhttp::async_read_some(stream, buffer, parser, std::move(h)); });
          if (rec == bhttp::error::need_buffer) rec = {};
          if (rec) break;
          discarded += scratch.size() - parser.get().body().size;
        }
        if (!parser.is_done()) close = true;
      }
    }

    if (Clock::now() >= write_deadline) return;  // too late: the answer is lost, as with Go's write deadline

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
    SetExpiry(stream, write_deadline);
    auto wec = Await(ioc, nullptr, [&](auto&& h) { asio::async_write(stream, buffers, std::move(h)); });
    if (wec || close) return;
  }
}

HTTPServer::HTTPServer(HTTPServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

HTTPServer::~HTTPServer() {
  impl_->shutting_down.store(true);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& conn : impl_->conns) impl_->PostClose(conn, false);
  }
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  }
  impl_->JoinFinished();
}

Error HTTPServer::Listen() {
  Impl& s = *impl_;
  if (s.acceptor) return Error();
  if (s.options.tls) {
    auto ctx = MakeSSLContext(*s.options.tls);
    if (!ctx.ok()) return ctx.error();
    s.ssl_ctx = std::move(*ctx);
  }
  const std::string& addr = s.options.addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::New(ErrorCode::kInvalidArgument, fmt::format("listen tcp {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto fail = [&](const beast::error_code& ec) {
    return Error::New(ErrorCode::kIOError, fmt::format("listen tcp {}: {}", addr, LowerFirst(ec.message())));
  };
  beast::error_code ec;
  tcp::resolver resolver(s.accept_ioc);
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone where IPv6 is off.
    auto results = resolver.resolve(tcp::v6(), "::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return fail(ec);
    endpoints.push_back(results.begin()->endpoint());
    endpoints.emplace_back(asio::ip::address_v4::any(), endpoints.front().port());
  } else {
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return fail(ec);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  beast::error_code last;
  for (const auto& ep : endpoints) {
    tcp::acceptor acceptor(s.accept_ioc);
    acceptor.open(ep.protocol(), last);
    if (last) continue;
    if (ep.protocol() == tcp::v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), last);
    acceptor.set_option(asio::socket_base::reuse_address(true), last);
    acceptor.bind(ep, last);
    if (last) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, last);
    if (last) continue;
    s.port = acceptor.local_endpoint().port();
    s.acceptor.emplace(std::move(acceptor));
    return Error();
  }
  return fail(last);
}

int HTTPServer::Port() const { return impl_->port; }

Error HTTPServer::Serve() {
  Impl& s = *impl_;
  if (Error err = Listen(); !err.ok()) return err;
  if (!s.shutting_down.load()) {
    s.StartAccept();
    s.accept_ioc.run();
  }
  return Error();
}

Error HTTPServer::Shutdown(Clock::duration grace) {
  Impl& s = *impl_;
  Clock::time_point deadline = Clock::now() + grace;
  s.shutting_down.store(true);
  asio::post(s.accept_ioc, [&s] {
    beast::error_code ignored;
    if (s.acceptor) s.acceptor->close(ignored);
    if (s.backoff) s.backoff->cancel();
  });
  std::unique_lock<std::mutex> lock(s.mu);
  for (auto& conn : s.conns) s.PostClose(conn, true);
  if (!s.cv.wait_until(lock, deadline, [&] { return s.conns.empty(); })) return ErrDeadlineExceeded;
  return Error();
}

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
