#include "api/internal/answers.h"

#include "base/json_reader.h"
#include "base/strings.h"

namespace brindlow::api {

HandlerPtr MethodHandler(std::string method, HandlerFunction handler) {
  return MakeHandler([method = std::move(method), handler = std::move(handler)](ResponseWriter& w, Request& r) {
    if (r.Method() != method) {
      MethodNotAllowed(w, r);
      return;
    }
    handler(w, r);
  });
}

void MethodNotAllowed(ResponseWriter& w, Request& r) {
  WriteError(w, &r, 405, "method_not_allowed", "method not allowed");
}

bool IsV1Request(const Request* r) {
  if (r == nullptr) return false;
  const std::string& p = r->Path();
  return p == "/v1" || p.rfind("/v1/", 0) == 0;
}

std::string ErrorCodeFromStatus(int status) {
  switch (status) {
    case 400:
      return "invalid_argument";
    case 401:
      return "unauthorized";
    case 404:
      return "not_found";
    case 405:
      return "method_not_allowed";
    case 409:
      return "already_exists";
    case 429:
      return "rate_limited";
    case 503:
      return "unavailable";
    default:
      return "internal";
  }
}

void WriteError(ResponseWriter& w, const Request* r, int status, std::string_view code, std::string_view message) {
  if (!IsV1Request(r)) {
    WriteTextError(w, message, status);
    return;
  }
  std::string c = IsAsciiBlank(code) ? ErrorCodeFromStatus(status) : std::string(code);
  WriteJSON(w, r, status, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("error");
    j.BeginObject();
    j.Key("code");
    j.String(c);
    j.Key("message");
    j.String(message);
    j.EndObject();
    j.EndObject();
  });
}

int StatusFromServiceError(const Error& err) {
  switch (err.code()) {
    case ErrorCode::kInvalidArgument:
      return 400;
    case ErrorCode::kNotFound:
      return 404;
    case ErrorCode::kAlreadyExists:
      return 409;
    case ErrorCode::kUnavailable:
      return 503;
    case ErrorCode::kUnimplemented:
      return 501;
    // The server's own state or capacity, or a request given up on its
    // side: nothing the client can change by asking differently.
    case ErrorCode::kFailedPrecondition:
    case ErrorCode::kResourceExhausted:
    case ErrorCode::kCanceled:
    case ErrorCode::kDataLoss:
    case ErrorCode::kIOError:
    case ErrorCode::kInternal:
    // Success is no error to answer: a caller's fault.
    case ErrorCode::kOk:
      return 500;
  }
  return 500;
}

void WriteServiceError(ResponseWriter& w, const Request* r, const Error& err) {
  int status = StatusFromServiceError(err);
  WriteError(w, r, status, ErrorCodeFromStatus(status), err.message());
}

void WriteJSON(ResponseWriter& w, const Request* r, int status, const std::function<void(JsonWriter&)>& encode,
               size_t size_hint) {
  std::string body;
  body.reserve(size_hint);
  JsonWriter j(&body);
  encode(j);
  if (!j.error().ok()) {
    // Never an empty 200: the client learns that the answer was lost.
    if (IsV1Request(r)) {
      WriteError(w, r, 500, "internal", j.error().message());
    } else {
      WriteTextError(w, j.error().message(), 500);
    }
    return;
  }
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  if (status != 0) w.WriteHeader(status);
  w.WriteOwned(std::move(body));
}

size_t ScanJsonValue(std::string_view text, size_t pos, size_t* start) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (pos < text.size() && blank(text[pos])) pos++;
  *start = pos;
  if (pos >= text.size()) return std::string_view::npos;
  char first = text[pos];
  if (first != '{' && first != '[' && first != '"') {
    // A literal or number: it ends where a separator begins.
    for (size_t i = pos; i < text.size(); i++) {
      char c = text[i];
      if (blank(c) || c == ',' || c == ']' || c == '}' || c == '{' || c == '[' || c == '"' || c == ':') {
        return i == pos ? i + 1 : i;
      }
    }
    return std::string_view::npos;
  }
  int depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      depth--;
      if (depth <= 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

Result<std::string_view> FirstJsonValue(std::string_view body) {
  size_t start = 0;
  size_t end = ScanJsonValue(body, 0, &start);
  if (start >= body.size()) return ErrInvalidJSON;
  if (end == std::string_view::npos) end = body.size();
  return body.substr(start, end - start);
}

}  // namespace brindlow::api
