// The pieces every HTTP route shares: the method check, the error answer
// (a JSON envelope under "/v1", plain text elsewhere), JSON answers, the
// mapping of service errors to statuses and the splitting of a byte stream
// into JSON values.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/http/message.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace brindlow::api {

// Calls handler when the method is exactly method, else MethodNotAllowed.
HandlerPtr MethodHandler(std::string method, HandlerFunction handler);
// 405 "method_not_allowed" "method not allowed".
void MethodNotAllowed(ResponseWriter& w, Request& r);

// True for "/v1" and every path below "/v1/".
bool IsV1Request(const Request* r);
// The default code of a status.
std::string ErrorCodeFromStatus(int status);
// Plain text when r is absent or not under "/v1"; otherwise the JSON
// envelope with code (ErrorCodeFromStatus when blank) and message.
void WriteError(ResponseWriter& w, const Request* r, int status, std::string_view code, std::string_view message);
// The status of an error by its code: invalid argument 400, not found 404,
// already exists 409, unimplemented 501, unavailable 503; every other code
// (failed precondition, resource exhausted, canceled, data loss, I/O,
// internal) 500.
int StatusFromServiceError(const Error& err);
void WriteServiceError(ResponseWriter& w, const Request* r, const Error& err);

// Encodes the answer first; a value that cannot be encoded answers 500
// "internal" instead of an empty 200. Status 0 keeps the default 200.
// "Content-Type: application/json", the value and a newline.
// size_hint, when known, is room for the text kept from the start: a large
// answer then grows in one buffer instead of in copies twice as large.
void WriteJSON(ResponseWriter& w, const Request* r, int status, const std::function<void(JsonWriter&)>& encode,
               size_t size_hint = 0);

// Scans the JSON value that starts at the first non-blank byte at or after
// pos. *start receives where it begins. Returns the offset just past its
// end, or npos when the text ends first (more input may complete it). A
// value that is not an object, array or string ends at the next blank,
// bracket or comma. Only the nesting and string structure is checked: the
// parser judges the value itself. Blank text gives npos with
// *start == text.size().
size_t ScanJsonValue(std::string_view text, size_t pos, size_t* start);

// The first JSON value of a body; whatever follows it is not looked at.
// ErrInvalidJSON for a blank body.
Result<std::string_view> FirstJsonValue(std::string_view body);

}  // namespace brindlow::api
