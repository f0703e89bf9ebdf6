/*
 * Shared answer helpers for the HTTP API. MethodHandler gates a handler on one method, and
 * WriteError answers JSON under /v1 but plain text elsewhere. Service errors map to statuses, then
 * statuses to error codes. WriteJSON encodes into a buffer first, so an encoding failure becomes a
 * 500 instead of a broken body. List cursors are unpadded base64url of an id and are decoded with
 * or without padding. ScanJsonValue and FirstJsonValue cut the first JSON value out of a request
 * body before parsing.
 */
#include "api/internal/answers.h"

#include "base/json_reader.h"
#include "base/strings.h"

namespace brindlow::api {

// The method is compared as an exact, case-sensitive string; anything else gets 405.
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

// Matches "/v1" or paths under "/v1/" only, so "/v1x" and a null request get plain-text errors.
bool IsV1Request(const Request* r) {
  if (r == nullptr) return false;
  const std::string& p = r->Path();
  return p == "/v1" || p.rfind("/v1/", 0) == 0;
}

// Any status not listed, for example 408, 501 or 502, maps to "internal".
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
  // A blank code falls back to the status's code; handlers mostly pass their own.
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

// The return after the switch handles values outside the enum.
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

// The code comes from the mapped status, not from the error. kUnimplemented, for example, gives
// 501 with code "internal".
void WriteServiceError(ResponseWriter& w, const Request* r, const Error& err) {
  int status = StatusFromServiceError(err);
  WriteError(w, r, status, ErrorCodeFromStatus(status), err.message());
}

void WriteJSON(ResponseWriter& w, const Request* r, int status, const std::function<void(JsonWriter&)>& encode,
               size_t size_hint) {
  std::string body;
  // The hint only reserves buffer space; it never limits the body.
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
  // The newline is added only after a successful encoding.
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  // A status of 0 skips WriteHeader and leaves the status to the writer.
  if (status != 0) w.WriteHeader(status);
  w.WriteOwned(std::move(body));
}

namespace {

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for every character outside the alphabet, "=" included, which makes decoding fail.
int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64 of the URL alphabet, with or without "=" padding. Line breaks
// anywhere in the text are skipped before decoding.
Result<std::string> DecodeBase64URL(std::string_view in, bool padded) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  size_t data_len = s.size();
  if (padded) {
    if (s.size() % 4 != 0) return ErrInvalidCursor;
    while (data_len > 0 && s[data_len - 1] == '=' && s.size() - data_len < 2) data_len--;
    // Only one or two "=" complete a group, and only in the last group.
    if (data_len > 0 && s[data_len - 1] == '=') return ErrInvalidCursor;
    // One "=" means the last group holds 3 data characters and two mean 2. For example, 8
    // characters ending in "==" leave data_len 6, and 6 % 4 equals 4 - 2.
    size_t pad = s.size() - data_len;
    if (pad > 0 && (data_len % 4) != 4 - pad) return ErrInvalidCursor;
  } else if (s.size() % 4 == 1) {
    return ErrInvalidCursor;
  }
  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; i++) {
    int v = Base64URLValue(s[i]);
    if (v < 0) return ErrInvalidCursor;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is emitted whenever 8 bits have gathered. The 2 or 4 bits left at the end are dropped
    // unchecked, and bits shifted past the top of acc are never read.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (data_len % 4 == 1) return ErrInvalidCursor;
  return out;
}

}  // namespace

// No padding is written: 3 bytes give 4 characters, a trailing 1 byte gives 2, and a trailing 2
// bytes give 3.
std::string EncodeListVectorsCursor(std::string_view id) {
  std::string out;
  // This reserves ceil(4n/3) characters; an id of 4 bytes reserves (16+2)/3 = 6.
  out.reserve((id.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= id.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(id[i]) << 16) | (static_cast<uint8_t>(id[i + 1]) << 8) |
                 static_cast<uint8_t>(id[i + 2]);
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    out.push_back(kBase64URL[(v >> 6) & 63]);
    out.push_back(kBase64URL[v & 63]);
  }
  size_t rest = id.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(id[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(id[i + 1]) << 8;
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64URL[(v >> 6) & 63]);
  }
  return out;
}

// The unpadded reading is tried first; any "=" fails it, and the padded reading is tried next.
Result<std::string> DecodeListVectorsCursor(std::string_view cursor) {
  Result<std::string> raw = DecodeBase64URL(cursor, false);
  if (raw.ok()) return raw;
  return DecodeBase64URL(cursor, true);
}

// Returns one past the end of the value that starts at the first non-blank character at or after
// pos, or npos when the text ends first. *start is set even on npos.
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
        // A separator standing at the start counts as a one-character value, so "  ]" gives start
        // 2 and end 3.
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
      // A backslash skips the next character, so an escaped quote does not close the string.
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
      // The scan ends at the closer that brings depth back to zero; bracket kinds are counted, not
      // matched.
      if (depth <= 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// A blank or empty body is ErrInvalidJSON. An unterminated value runs to the end of the body and
// is left for the parser to reject.
Result<std::string_view> FirstJsonValue(std::string_view body) {
  size_t start = 0;
  size_t end = ScanJsonValue(body, 0, &start);
  if (start >= body.size()) return ErrInvalidJSON;
  if (end == std::string_view::npos) end = body.size();
  return body.substr(start, end - start);
}

}  // namespace brindlow::api
