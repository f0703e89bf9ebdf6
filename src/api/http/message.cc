/*
 * Implements the message side of the HTTP API: headers as an ordered list of lines looked up by
 * name without regard to case, percent-unescaping and query parsing, splitting a request target, a
 * Request's limited body reads and hang-up watch, handler wrapping and chaining, and the stock
 * answers. ParseRequestTarget yields the host, path and raw query. The Request constructor parses
 * that query and takes its host from the target before the Host header. Body reads keep their
 * count in read_ and limit_hit_, so ReadAllBody goes through ReadBody rather than the source.
 * Context starts the hang-up watch on its first call only.
 */
#include "api/http/message.h"

#include <algorithm>

#include "base/strings.h"

namespace brindlow::api {

namespace {

// HTTP's optional white space around a field value: spaces and tabs only,
// unlike the ASCII white space of TrimAsciiSpace.
std::string_view TrimOptionalWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns -1 for any non-hex character, which Unescape turns into ErrInvalidEscape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class FunctionHandler : public Handler {
 public:
  explicit FunctionHandler(HandlerFunction fn) : fn_(std::move(fn)) {}
  void Serve(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFunction fn_;
};

// Escapes the five characters that could close an attribute or start markup; the quotes use
// numeric references.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Codes not listed give an empty string, which WriteRedirect then puts in its link text as is.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---- Headers ----

std::string Headers::Get(std::string_view name) const { return std::string(GetView(name)); }

// The first matching line wins. A missing header and an empty value both give an empty view; Has
// tells them apart.
std::string_view Headers::GetView(std::string_view name) const {
  for (const auto& [k, v] : lines_) {
    if (EqualFoldAscii(k, name)) return TrimOptionalWhitespace(v);
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : lines_) {
    if (EqualFoldAscii(k, name)) out.emplace_back(TrimOptionalWhitespace(v));
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return EqualFoldAscii(l.first, name); });
}

// Removes every line with that name in any case, then appends one, so the header moves to the end
// of the order.
void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { lines_.emplace_back(name, value); }

void Headers::Remove(std::string_view name) {
  std::erase_if(lines_, [&](const auto& l) { return EqualFoldAscii(l.first, name); });
}

// ---- Query ----

std::string QueryValues::Get(std::string_view name) const {
  auto it = values_.find(name);
  // A missing name and a name with no values both give "".
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool QueryValues::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

const std::vector<std::string>* QueryValues::Values(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

// plus_is_space is true for query parts and false for paths. For example, "%41" gives hi 4 and lo
// 1, so the byte 65.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Needs two characters after '%': in "a%2" (size 3) the '%' is at i 1, and 1+2 >= 3 rejects
      // it.
      if (i + 2 >= s.size()) return ErrInvalidEscape;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return ErrInvalidEscape;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Malformed pairs are skipped, not reported. For "a=1&b;c=2&d", a gets "1", the pair holding ';'
// is dropped whole, and d gets "" since it has no '='.
QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs, such as from "&&" or a trailing '&', are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = Unescape(key, true);
    if (!k.ok()) continue;
    auto v = Unescape(value, true);
    if (!v.ok()) continue;
    values.Add(std::move(*k), std::move(*v));
  }
  return values;
}

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  RequestTarget out;
  std::string_view rest = target;
  if (rest.empty()) return Error::New(ErrorCode::kInvalidArgument, "empty request target");
  if (rest.front() != '/' && rest != "*") {
    // Absolute form: scheme "://" authority path.
    size_t colon = rest.find("://");
    // A target with no scheme before "://" is rejected, as is one without "://" at all.
    if (colon == std::string_view::npos || colon == 0) return Error::New(ErrorCode::kInvalidArgument, "invalid request target");
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    out.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) out.raw_query = std::string(rest.substr(q + 1));
  if (path.empty()) path = "/";
  auto decoded = Unescape(path, false);
  if (!decoded.ok()) return decoded.error();
  // escaped_path keeps the raw text, since decoding can merge an encoded '/' with real ones.
  out.escaped_path = std::string(path);
  out.path = std::move(*decoded);
  return out;
}

// ---- Request ----

Request::Request(std::string method, std::string request_uri, RequestTarget target, Headers headers,
                 std::string remote_addr, int proto_major, int proto_minor, std::unique_ptr<BodySource> body)
    : method_(std::move(method)),
      request_uri_(std::move(request_uri)),
      target_(std::move(target)),
      query_(ParseQuery(target_.raw_query)),
      headers_(std::move(headers)),
      remote_addr_(std::move(remote_addr)),
      proto_major_(proto_major),
      proto_minor_(proto_minor),
      body_(std::move(body)) {
  // A host from an absolute-form target wins over the Host header.
  host_ = target_.host.empty() ? headers_.Get("Host") : target_.host;
}

// Returns 0 once the body has ended, when there is none, or for n 0. After the limit is passed,
// every later call fails. A negative limit_ means no limit.
Result<size_t> Request::ReadBody(char* buf, size_t n) {
  if (body_done_ || !body_ || n == 0) return size_t{0};
  if (limit_hit_) return ErrBodyTooLarge;
  if (limit_ >= 0) {
    // A declared length over the limit fails before any byte is read.
    if (body_->DeclaredLength() > limit_) {
      limit_hit_ = true;
      return ErrBodyTooLarge;
    }
    // Ask for one byte past the limit so an overflow shows even when the
    // body ends exactly there.
    uint64_t room = static_cast<uint64_t>(limit_ - read_) + 1;
    if (n > room) n = static_cast<size_t>(room);
  }
  auto got = body_->Read(buf, n);
  if (!got.ok()) return got;
  if (*got == 0) {
    body_done_ = true;
    return size_t{0};
  }
  read_ += static_cast<int64_t>(*got);
  if (limit_ >= 0 && read_ > limit_) {
    limit_hit_ = true;
    return ErrBodyTooLarge;
  }
  return got;
}

// Without a body source nothing watches, and the token is never stopped by a hang-up.
std::stop_token Request::Context() {
  if (!watching_) {
    watching_ = true;
    if (body_) body_->WatchHangUp(cancel_);
  }
  return cancel_.get_token();
}

// Reads in 16 KiB steps, bounded only by ReadBody's limit. On an error the bytes gathered so far
// are dropped.
Result<std::string> Request::ReadAllBody() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto got = ReadBody(buf, sizeof(buf));
    if (!got.ok()) return got.error();
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

// ---- Handlers ----

HandlerPtr MakeHandler(HandlerFunction fn) { return std::make_shared<FunctionHandler>(std::move(fn)); }

// Applies the list from its end, so the first middleware is outermost: [A, B] gives A(B(inner)).
HandlerPtr Chain(HandlerPtr inner, const std::vector<Middleware>& outermost_first) {
  for (auto it = outermost_first.rbegin(); it != outermost_first.rend(); ++it) inner = (*it)(std::move(inner));
  return inner;
}

// Gathers every piece before one WriteOwned. An error from any piece returns before anything is
// written, so the whole answer sits in memory; ConnWriter overrides this.
Error ResponseWriter::WriteStream(std::unique_ptr<AnswerPieces> pieces) {
  std::string whole, piece;
  for (;;) {
    Result<bool> more = pieces->Next(&piece);
    if (!more.ok()) return more.error();
    whole += piece;
    if (!*more) break;
  }
  WriteOwned(std::move(whole));
  return Error();
}

void WriteTextError(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // The body is replaced, so a Content-Length the handler set would no longer match it.
  h.Remove("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void WriteNotFound(ResponseWriter& w, Request& r) { WriteTextError(w, "404 page not found", 404); }

// A Content-Type the handler set is kept and then no body is written. Otherwise HEAD gets the type
// but no body, and methods other than GET and HEAD get neither.
void WriteRedirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  Headers& h = w.Header();
  h.Set("Location", url);
  bool has_type = h.Has("Content-Type");
  if (!has_type && (r.Method() == "GET" || r.Method() == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!has_type && r.Method() == "GET") {
    w.Write("<a href=\"" + HTMLEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace brindlow::api
