// HTTPServer: an HTTP/1.1 server (optionally over TLS) serving one Handler;
// over TLS, clients that choose "h2" through ALPN get HTTP/2 (below).
//
// The model: one io_context run by a pool of I/O threads (one per
// processor) accepts connections, waits on idle ones and reads request
// headers, all asynchronously; an idle connection costs its socket and a
// small state object, no thread. Once a request's header is complete its
// handler runs on the I/O thread that read it while another I/O thread is
// left for the other connections (no hand-over between threads), else on a
// worker pool (one thread per processor started on demand, more up to
// max_handlers only once the queue has stood still for 2 ms, then requests
// wait for a free worker; workers beyond one per processor retire after 10 s
// without work). Either way handlers may block: they read their bodies lazily and
// the answer is written from their thread, each with a poll() deadline. Requests on a connection are served in order (keep-alive and
// pipelining), HTTP/1.0 included. Answers are buffered and sent with
// "Content-Length" and "Date" (no body and no length for 204 and 304).
// Timeouts, limits and failures:
//
//  - read_timeout bounds reading a request, header and body, from the moment
//    its first byte arrives (the first request of a connection: from the
//    accept or the TLS handshake); an idle keep-alive connection waits at
//    most read_timeout for the next request, and so does a TLS handshake.
//    A handler reading a long stream may call Request::SetStreamingBody:
//    the timeout then bounds each wait for more of the body instead.
//  - write_timeout runs from the end of the header to the end of the answer,
//    so handler time counts: a handler that overruns loses its answer and the
//    client sees the connection close. A handler may move its deadline with
//    ResponseWriter::SetWriteDeadline.
//  - Headers larger than max_header_bytes (+4 KiB), or a chunked body's
//    trailer larger than that, answer 431; a malformed request answers 400;
//    both close the connection.
//  - "Expect: 100-continue" is answered when the handler first reads the body.
//  - A body the handler left unread is discarded when under 256 KiB, else the
//    connection closes; so does it after a body limit was hit.
//  - An exception from a handler is logged, answered 500 and closes that
//    connection; the server goes on.
//  - Shutdown stops accepting, closes idle connections at once, lets running
//    requests finish (their answers say "Connection: close") and waits for
//    them up to a grace period.
//  - No handler waits for its client: its answer is handed to the
//    connection, which writes it as the client takes it, and a large answer
//    may be handed over in pieces made as the ones before go out
//    (ResponseWriter::WriteStream; chunked over HTTP/1.1). Pipelined
//    requests are served one at a time, each once the answer before it is
//    out. The write timeout bounds each wait for the client: a connection
//    that takes nothing of its answer for it is closed.
//
// Limits: open connections are capped by the descriptor limit (Listen
// raises the soft limit to the hard one when allowed, and leaves an
// eighth of it plus 32 to the rest of the process) or by max_connections
// when lower; at the cap a new connection is accepted and closed at once,
// with one log line per 5 s. A system refusal (no descriptor, no thread, no
// memory) is logged and costs at most the connection or request at hand,
// answered 503 when no worker at all can run it; the server goes on.
//
// A handler that asks for its request's Context learns that the client went
// away while it runs: a HangUpWatcher thread polls the socket for that
// handler alone, until it returns.
//
// HTTP/2 (TLS only; ALPN offers "h2", then "http/1.1"): the connection's
// I/O thread drives an nghttp2 session and each stream is one Request on
// the handler workers, so streams run concurrently. Per stream, the limits
// and deadlines above apply as to one HTTP/1.1 request (431 on that stream,
// the stream reset where HTTP/1.1 would close the connection), except that
// the header list is at most 64 KiB, the most the library decodes whatever
// its fields. A stream goes to a worker only once its body has begun or
// ended (or the read timeout passed), and a connection runs at most a
// sixteenth of max_handlers (at least 4) at once, so a few connections
// cannot hold every worker; past a thirty-second of max_answer_bytes held by
// its answers (or past the whole, while it holds some) it starts no further
// stream until bytes go out; an answer its client takes nothing of for the
// write timeout is reset, and a connection that takes none of its answers
// ends with GOAWAY. A header block is decoded whatever the frames it comes
// in, up to about 1 MiB as sent. A connection takes at most 250 concurrent
// streams and buffers body bytes only within its flow-control windows,
// which reopen as handlers read.
// RST_STREAM or the connection's end cancels the request's Context; an
// exception answers 500 on its stream. Shutdown sends GOAWAY and waits for
// the running streams as for running requests.
//
// Thread safety: Listen, Serve and Run are called from one thread; Shutdown
// may be called from any thread. Serve must have returned before the server
// is destroyed. The destructor closes every connection, waits for handlers
// still running, and joins every thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/http/message.h"
#include "api/http/tls.h"
#include "base/error.h"

namespace brindlow::api {

// The bytes of answers held for clients, all connections together, when
// HTTPServerOptions::max_answer_bytes is 0.
inline constexpr size_t kDefaultMaxAnswerBytes = size_t{64} << 20;

// Shutdown's grace period ended with requests still running.
inline const Error ErrDeadlineExceeded = Error::New(ErrorCode::kUnavailable, "context deadline exceeded");

struct HTTPServerOptions {
  // ":port" (every interface, IPv4 and IPv6) or "host:port"; a port that is
  // not a number is looked up as a service name. Port 0 picks a free port.
  std::string addr = ":0";
  HandlerPtr handler;
  // Zero or negative durations mean no limit.
  Clock::duration read_timeout = std::chrono::seconds(10);
  Clock::duration write_timeout = std::chrono::seconds(10);
  size_t max_header_bytes = 1 << 20;
  // Open connections at most, when positive and below the cap the
  // descriptor limit sets.
  int64_t max_connections = 0;
  // Handlers running at once at most (0: 256); further requests wait.
  int max_handlers = 0;
  // The bytes of answers held in memory until their clients take them, all
  // connections together (0: kDefaultMaxAnswerBytes): an HTTP/2 connection
  // starts no further stream past its share, a thirty-second of it, or the
  // whole split among the connections that hold answers when more do (at
  // least 512 KiB). Nothing waits for room.
  size_t max_answer_bytes = 0;
  // Serve over TLS with these settings (ALPN offers "h2", then "http/1.1").
  std::optional<TLSConfig> tls;
  // Receives the server's log lines (handler exceptions, TLS handshake and
  // accept errors, limits reached); by default they go to standard error
  // with a date prefix.
  std::function<void(std::string_view)> error_log;
};

class HTTPServer {
 public:
  explicit HTTPServer(HTTPServerOptions options);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds and listens; "listen tcp <addr>: <reason>" on failure, or a TLS
  // context error.
  Error Listen();
  // The bound port, after Listen.
  int Port() const;

  // Accepts and serves until Shutdown (Listen first when not yet done).
  // Returns success after Shutdown; an error when listening fails.
  Error Serve();

  // Graceful stop, bounded by grace: ErrDeadlineExceeded when requests are
  // still running at the end of it (they are left to finish on their own).
  Error Shutdown(Clock::duration grace);

  // Serves until stop is requested, then shuts down gracefully within grace.
  // Errors: "serve HTTP: %w" when serving fails, "shutdown HTTP server: %w"
  // when the grace period runs out.
  Error Run(std::stop_token stop, Clock::duration grace = std::chrono::seconds(10));

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brindlow::api
