// The pieces of the HTTP middleware that stand on their own: request IDs,
// the public operational paths, the client address behind trusted proxies
// and the writer that records the status. The per-client token bucket the
// node holds is in api/rate_limiter.h. The stages themselves are Server
// methods (they read its settings).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/message.h"
#include "api/rate_limiter.h"

namespace brindlow::api {

struct AddressPrefix;

// The request's ID as the request-ID stage set it; "" when it did not run.
inline const std::string& RequestIDFromRequest(const Request& r) { return r.RequestID(); }

// A client's "X-Request-ID" is kept when it is 1 to 128 bytes of ASCII
// letters, digits and "-_.:/"; anything else could forge log fields.
bool AcceptableRequestID(std::string_view id);
// 16 random bytes as 32 lowercase hex digits; when the random source
// fails, the Unix time in nanoseconds in base 36.
std::string NewRequestID();
std::string RequestIDFromTime(int64_t unix_nanos);

// Paths that skip the key and the limit: the probes, "/metrics", and
// "/admin" with the files under it. The checkpoint route under "/admin" is
// not one of them: a checkpoint is costly and changes data.
bool IsPublicOperationalPath(std::string_view path);

// True for a request a browser may have sent on behalf of another site's
// page: a POST, PUT, PATCH or DELETE whose "Sec-Fetch-Site" is "cross-site"
// or whose "Origin" names another host than the request's Host ("null"
// included). Clients that send neither header (curl, SDKs, servers) are
// never taken for one.
bool CrossSiteWrite(const Request& r);
// Refuses a CrossSiteWrite request with 403 "cross_site_request" "cross-site
// request refused"; passes every other request to next. Without a key to
// ask for, any page a browser shows could otherwise write to a server the
// browser can reach.
HandlerPtr CrossSiteMiddleware(HandlerPtr next);

// The client's address for the limiter and the access log. Behind trusted
// proxies (trust on, prefixes configured, the peer inside one) the
// "X-Forwarded-For" list is walked from the right past trusted proxies: the
// first other element when it is an IP address, else the peer. The elements
// left of it are written by the client and prove nothing.
std::string ClientAddress(const Request& r, bool trust_forwarded_for, const std::vector<AddressPrefix>& trusted);

// Records the status a handler wrote (200 when it wrote none), passing
// everything through, the write deadline included.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  Error SetWriteDeadline(Clock::time_point deadline) override { return w_.SetWriteDeadline(deadline); }
  int status() const { return status_; }

 private:
  ResponseWriter& w_;
  int status_ = 200;
  bool wrote_ = false;
};

}  // namespace brindlow::api
