// The pieces of the HTTP middleware that stand on their own: request IDs,
// the public operational paths, the client address behind trusted proxies
// and the writer that records the status. The per-client token bucket the
// node holds is in front/rate_limiter.h. The stages themselves are Server
// methods (they read its settings).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "api/http/message.h"
#include "api/http/router.h"
#include "base/net_address.h"
#include "front/rate_limiter.h"

namespace brindlow::api {

// The request's ID as the request-ID stage set it; "" when it did not run.
inline const std::string& RequestIDFromRequest(const Request& r) { return r.RequestID(); }

// A client's "X-Request-ID" is kept when it is 1 to 128 bytes of ASCII
// letters, digits and "-_.:/"; anything else could forge log fields.
bool AcceptableRequestID(std::string_view id);
// 16 random bytes as 32 lowercase hex digits; when the random source
// fails, the Unix time in nanoseconds in base 36.
std::string NewRequestID();
std::string RequestIDFromTime(int64_t unix_nanos);

// The key a request presents: "X-API-Key" when not blank, else the
// credentials of an "Authorization: Bearer ..." header (scheme in any case);
// "" when neither. A view into r's headers.
std::string_view AuthKeyFromHTTPRequest(const Request& r);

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
// The hosts a state-changing request may name in its Host header while
// authentication is off: the loopback names and addresses ("localhost",
// names under ".localhost", 127.0.0.0/8, ::1) and those the operator lists.
// A page that rebinds its own name to this server's address passes the
// origin check, since its origin and the Host then agree, but its requests
// always carry that name; as browsers' own development servers do, only
// names known to mean this server are served.
class HostAllowList {
 public:
  // Listed names or addresses as AllowedHostKey reads them (any case, with
  // or without a port, an IPv6 address with or without brackets); blank
  // ones and ones it cannot read are passed over.
  explicit HostAllowList(const std::vector<std::string>& listed);
  // host as the request names it ("name", "name:port", "[v6]:port"),
  // compared by HostKey. A request without one is allowed (every browser
  // sends it); a Host that is not of those forms is not.
  bool Allows(std::string_view host) const;

 private:
  std::vector<std::string> listed_;  // HostKey of each entry
};

// The first stage of the chain. Refuses a request with more than one
// "Host" field line (over HTTP/2, a "Host" that differs from ":authority"
// reaches here as a second line) with 400 "ambiguous_host"; a CrossSiteWrite
// request, or one with more than one "Origin", with 403
// "cross_site_request" "cross-site request refused"; and, given hosts
// (authentication is off), a POST, PUT, PATCH or DELETE whose Host hosts
// does not allow with 403 "host_not_allowed" "host not allowed", unless
// routes says its route only reads (a search); passes every other request
// to next. Without a key to ask for, any page a browser shows could
// otherwise write to a server the browser can reach.
HandlerPtr CrossSiteMiddleware(HandlerPtr next, std::shared_ptr<const HostAllowList> hosts,
                               std::shared_ptr<const Router> routes);

// The client's address for the limiter and the access log. Behind trusted
// proxies (trust on, prefixes configured, the peer inside one) the
// "X-Forwarded-For" list is walked from the right past trusted proxies: the
// first other element when it is an IP address, else the peer. The elements
// left of it are written by the client and prove nothing.
std::string ClientAddress(const Request& r, bool trust_forwarded_for, const std::vector<AddressPrefix>& trusted);

// Lines of the process log written by a thread of their own, so that a
// request does not wait on the log's file: each line gets the stamp
// front::LogToStderr gives (the time it is added) and they go out in the order
// added, whole, a few milliseconds later at most, those of that while in
// one write. While more than a bound waits, Add waits for the writer
// rather than holding more. Without a thread, lines are written at once.
class BackgroundLog {
 public:
  // write gets blocks of whole lines, stamps and line feeds included.
  explicit BackgroundLog(std::function<void(std::string_view)> write);
  // Every line added is written first.
  ~BackgroundLog();
  BackgroundLog(const BackgroundLog&) = delete;
  BackgroundLog& operator=(const BackgroundLog&) = delete;

  void Add(std::string_view line);
  // Returns once the lines added before the call are written.
  void Flush();

 private:
  void Run();

  const std::function<void(std::string_view)> write_;
  std::mutex mu_;
  std::condition_variable wake_;     // the writer: lines are waiting, or stop
  std::condition_variable written_;  // Add and Flush: a block went out
  std::string pending_;
  uint64_t added_ = 0;    // lines added
  uint64_t done_ = 0;     // lines written
  bool idle_ = false;     // the writer waits on wake_
  bool flush_ = false;    // Flush waits: write without gathering more
  bool stopping_ = false;
  bool started_ = false;  // the thread was tried; thread_ is joinable when it started
  std::thread thread_;
};

// The writer of BackgroundLog for the process log: whole blocks on stderr.
void WriteToStderr(std::string_view block);

// A file lines are appended to (created 0600), one whole line per call from
// any thread. The file stays open while its path names it: a rename or
// removal (a rotation) is seen at the next line, which opens the path anew.
// Failures are silent.
class AppendFile {
 public:
  explicit AppendFile(std::string path) : path_(std::move(path)) {}
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  void Append(std::string_view line);

 private:
  const std::string path_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t dev_ = 0, ino_ = 0;  // of the open file
};

// Records the status a handler wrote (200 when it wrote none), passing
// everything through, the write deadline included.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void WriteOwned(std::string&& data) override {
    wrote_ = true;
    w_.WriteOwned(std::move(data));
  }
  Error SetWriteDeadline(Clock::time_point deadline) override { return w_.SetWriteDeadline(deadline); }
  Error WriteStream(std::unique_ptr<AnswerPieces> pieces) override {
    Error err = w_.WriteStream(std::move(pieces));
    if (err.ok()) wrote_ = true;
    return err;
  }
  int status() const { return status_; }

 private:
  ResponseWriter& w_;
  int status_ = 200;
  bool wrote_ = false;
};

}  // namespace brindlow::api
