// HTTP messages as handlers see them: header maps, query values, the request
// with its body reader, the response writer role and the Handler role.
//
// The conventions, which clients of this server already rely on:
// header names are case-insensitive and Get returns the first field line;
// queries split on "&" with the first value of a name winning in Get; an
// error answer is the message plus "\n" in text/plain with "nosniff".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace brindlow::api {

using Clock = std::chrono::steady_clock;

// A request body grew past the limit the handler set (Request::SetBodyLimit).
// The server closes the connection after answering such a request.
inline const Error ErrBodyTooLarge = Error::New(ErrorCode::kResourceExhausted, "http: request body too large");
// The request ended before its declared body did.
inline const Error ErrUnexpectedEOF = Error::New(ErrorCode::kInvalidArgument, "unexpected EOF");
// Reading the body took longer than the read timeout.
inline const Error ErrIOTimeout = Error::New(ErrorCode::kUnavailable, "i/o timeout");
// The response writer offers no write deadline.
inline const Error ErrNotSupported = Error::New(ErrorCode::kUnimplemented, "feature not supported");
// A malformed percent escape in a path or query.
inline const Error ErrInvalidEscape = Error::New(ErrorCode::kInvalidArgument, "invalid URL escape");
// The standard reason phrase of a status ("Not Found"), or "" when unknown.
// 413, 414 and 416 read "Request Entity Too Large", "Request URI Too Long"
// and "Requested Range Not Satisfiable".
std::string_view StatusText(int status);

// A header map with case-insensitive names. Field lines keep their order and
// repeats; Get returns the first value of a name, trimmed of blanks.
class Headers {
 public:
  std::string Get(std::string_view name) const;
  // As Get, as a view into the map: valid until the map changes.
  std::string_view GetView(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every line of the name with one line.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  // All field lines in order, names as written.
  const std::vector<std::pair<std::string, std::string>>& Lines() const { return lines_; }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Query parameters: every value of a name, in the order sent.
class QueryValues {
 public:
  // The first value of the name, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  void Add(std::string name, std::string value) { values_[std::move(name)].push_back(std::move(value)); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& All() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Pairs split on "&", name and value on the first "=" (none: empty value);
// "+" is a space and %XX is decoded in both. Empty pairs, pairs holding ";"
// and pairs with a bad escape are dropped without error.
QueryValues ParseQuery(std::string_view raw_query);

// %XX decoding; with plus_is_space "+" becomes " " (query form). A malformed
// escape gives ErrInvalidEscape.
Result<std::string> Unescape(std::string_view s, bool plus_is_space);

// The parts of a request target (origin form "/p?q" or absolute form
// "http://host/p?q"). path is decoded; escaped_path is as sent.
struct RequestTarget {
  std::string path;
  std::string escaped_path;
  std::string raw_query;
  std::string host;  // from an absolute-form target, else ""
};
Result<RequestTarget> ParseRequestTarget(std::string_view target);

// Where a request body comes from: the connection (or memory, in tests).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes into buf; 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The declared length when known before reading (-1 otherwise).
  virtual int64_t DeclaredLength() const = 0;
  // See Request::SetStreamingBody; sources without a deadline ignore it.
  virtual void SetStreaming() {}
  // See Request::SetReadDeadline; sources without a deadline ignore it.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) {}
  // Starts watching the connection for the client going away while the
  // handler runs, requesting cancel's stop when it does; see
  // Request::Context. Sources without a connection ignore it.
  virtual void WatchHangUp(std::stop_source cancel) {}
};

// One request. Handlers read it and its body on their own thread; it is not
// shared between threads. The body is read lazily, so a handler chooses its
// own body limit before reading (SetBodyLimit).
class Request {
 public:
  Request(std::string method, std::string request_uri, RequestTarget target, Headers headers,
          std::string remote_addr, int proto_major, int proto_minor, std::unique_ptr<BodySource> body);
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  const std::string& Method() const { return method_; }
  // The target as sent on the request line.
  const std::string& RequestURI() const { return request_uri_; }
  // The decoded path ("/vectors/a/b" for "/vectors/a%2Fb").
  const std::string& Path() const { return target_.path; }
  const std::string& EscapedPath() const { return target_.escaped_path; }
  const std::string& RawQuery() const { return target_.raw_query; }
  const QueryValues& Query() const { return query_; }
  const Headers& Header() const { return headers_; }
  // The Host header, or the host of an absolute-form target.
  const std::string& Host() const { return host_; }
  // The peer as "ip:port" ("[ip]:port" for IPv6; IPv4-mapped shown as IPv4).
  const std::string& RemoteAddr() const { return remote_addr_; }
  int ProtoMajor() const { return proto_major_; }
  int ProtoMinor() const { return proto_minor_; }
  // The Content-Length of the body, or -1 when not declared (chunked).
  int64_t ContentLength() const { return body_ ? body_->DeclaredLength() : 0; }

  // Limits the body to n bytes (n < 0 counts as 0): a read that would pass it
  // fails with ErrBodyTooLarge. A declared length above the limit fails on
  // the first read without reading anything.
  void SetBodyLimit(int64_t n) { limit_ = n < 0 ? 0 : n; }
  // Marks the body as a stream that may run far longer than the read
  // timeout: the timeout then bounds each wait for more of it, the write
  // deadline moves on with every read, and a read that times out leaves the
  // connection able to carry the answer.
  void SetStreamingBody() {
    if (body_) body_->SetStreaming();
  }
  // Ends every later wait for the body at deadline at the latest, with
  // ErrIOTimeout, whatever the read timeout would allow: a caller's own
  // deadline, or a short wait the caller repeats while it watches for
  // something else. Honoured over HTTP/2.
  void SetReadDeadline(Clock::time_point deadline) {
    if (body_) body_->SetDeadline(deadline);
  }
  // Reads up to n bytes of the body; 0 at its end. An "Expect: 100-continue"
  // request is sent "100 Continue" on the first read.
  Result<size_t> ReadBody(char* buf, size_t n);
  // The rest of the body under the current limit.
  Result<std::string> ReadAllBody();

  // True once a read failed on the body limit.
  bool BodyLimitHit() const { return limit_hit_; }
  // True when the body was read to its end.
  bool BodyDone() const { return body_done_; }

  // The request's cancellation: stopped when the client goes away while
  // the handler runs (the connection reports a hang-up or an error), or by
  // Cancel. The first call starts watching the connection, so a request
  // that never asks costs nothing; bytes the client sent after this
  // request stay unread for the next one.
  std::stop_token Context();
  // Cancels the request's context, as a client going away does.
  void Cancel() { cancel_.request_stop(); }

  // The ID the request-ID stage gave this request; "" before it ran.
  const std::string& RequestID() const { return request_id_; }
  void SetRequestID(std::string id) { request_id_ = std::move(id); }

  // The route pattern the router handed the request to; empty when no route
  // took it (a 404 or a redirect of the router's own). A view of the
  // router's table, which outlives its requests.
  std::string_view RoutePattern() const { return route_pattern_; }
  void SetRoutePattern(std::string_view pattern) { route_pattern_ = pattern; }

 private:
  std::string method_;
  std::string request_uri_;
  RequestTarget target_;
  QueryValues query_;
  Headers headers_;
  std::string host_;
  std::string remote_addr_;
  int proto_major_;
  int proto_minor_;
  std::unique_ptr<BodySource> body_;
  int64_t limit_ = -1;  // -1: no limit
  int64_t read_ = 0;
  bool limit_hit_ = false;
  bool body_done_ = false;
  std::string request_id_;
  std::string_view route_pattern_;
  std::stop_source cancel_;
  bool watching_ = false;
};

// An answer made in pieces as its client takes them (a listing page): the
// server asks for the next piece only once the previous one has gone out,
// so an answer on its way holds one piece in memory, not all of it, and a
// client that stops reading stops the making too. Next runs on one thread
// at a time, not necessarily the same one.
class AnswerPieces {
 public:
  virtual ~AnswerPieces() = default;
  // Replaces *piece with the next piece. True while more is to come, false
  // with the last one; an error when the rest cannot be made.
  virtual Result<bool> Next(std::string* piece) = 0;
  // Once Next has returned false: fields to add to the answer's trailers
  // (see ResponseWriter::Trailer), which may depend on how the making
  // ended.
  virtual void AddTrailers(Headers* trailers) {}
};

// Where a handler writes its answer: headers set before the first
// WriteHeader or Write are sent, later changes are not; Write without
// WriteHeader answers 200; a second WriteHeader is ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // As Write, handing over the buffer: a writer that keeps the answer takes
  // it instead of a copy. Writers that wrap another forward this.
  virtual void WriteOwned(std::string&& data) { Write(data); }
  // Moves the time by which the answer must be written (the server's write
  // timeout sets the first one). Writers that wrap another forward this.
  virtual Error SetWriteDeadline(Clock::time_point deadline) { return ErrNotSupported; }
  // The fields sent after the body, where the protocol carries them
  // (HTTP/2); null where it does not. An answer whose trailers were asked
  // for is sent without a content-length, and its trailers go out even
  // when it has no body.
  virtual Headers* Trailer() { return nullptr; }
  // Hands over the rest of the answer as pieces made on demand (see
  // AnswerPieces), after what was written so far; the status and headers
  // are as for Write. The first piece is made before this returns: an
  // error making it is returned with nothing sent, for the handler to
  // answer. A later failure cuts the answer short where the client can
  // tell. This default, for writers that hold answers whole, makes every
  // piece at once; writers that wrap another forward this.
  virtual Error WriteStream(std::unique_ptr<AnswerPieces> pieces);
};

// The Handler role: answers one request. Called concurrently for different
// requests; must not throw (an exception answers 500 and closes the connection).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Serve(ResponseWriter& w, Request& r) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFunction = std::function<void(ResponseWriter&, Request&)>;

// The Handler adapter for a plain function or lambda.
HandlerPtr MakeHandler(HandlerFunction fn);

// Middleware wraps a handler in another one.
using Middleware = std::function<HandlerPtr(HandlerPtr next)>;

// Wraps inner in the middleware, the first of the list outermost.
HandlerPtr Chain(HandlerPtr inner, const std::vector<Middleware>& outermost_first);

// An error answer: any Content-Length dropped, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the body message + "\n".
void WriteTextError(ResponseWriter& w, std::string_view message, int status);
// The not-found answer: 404 with the body "404 page not found\n".
void WriteNotFound(ResponseWriter& w, Request& r);
// A redirect: Location is url as given (an absolute path or URL). Unless a
// Content-Type is set, GET and HEAD get "text/html; charset=utf-8" and GET
// a one-line HTML link to url named by the status text.
void WriteRedirect(ResponseWriter& w, Request& r, std::string_view url, int status);

}  // namespace brindlow::api
