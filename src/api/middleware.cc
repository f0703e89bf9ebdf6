#include "api/internal/middleware.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>

#include "api/internal/answers.h"
#include "api/server.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "front/metrics.h"

namespace brindlow::api {

namespace {

constexpr size_t kMaxRequestIDBytes = 128;
constexpr size_t kMaxNamespaceBytes = 128;

bool RequestIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '/';
}

// An IP address with IPv4-mapped IPv6 folded to IPv4, so one client has
// one form whichever way it is written.
struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

bool ParseUnmappedIP(std::string_view text, IPAddress* ip) {
  if (!ParseIP(text, &ip->v6, &ip->bytes)) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip->v6 && std::equal(kMapped, kMapped + 12, ip->bytes.begin())) {
    std::array<uint8_t, 16> v4{};
    std::copy(ip->bytes.begin() + 12, ip->bytes.end(), v4.begin());
    ip->bytes = v4;
    ip->v6 = false;
  }
  return true;
}

std::string IPText(const IPAddress& ip) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buf, sizeof(buf));
  return buf;
}

bool Trusted(const IPAddress& ip, const std::vector<AddressPrefix>& trusted) {
  return std::any_of(trusted.begin(), trusted.end(),
                     [&](const AddressPrefix& p) { return p.Contains(ip.v6, ip.bytes); });
}

std::string PeerHost(const Request& r) {
  std::string host;
  if (!SplitHostPort(r.RemoteAddr(), &host)) host = r.RemoteAddr();
  return host;
}

// Whether an "Origin" value ("scheme://host[:port]") names the same host
// and port as a Host header. An origin of another form (such as "null")
// names no host of ours.
bool SameHost(std::string_view origin, std::string_view host_header) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = AsciiLower(origin.substr(0, sep));
  const std::string_view default_port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  std::string_view origin_host, origin_port, host, port;
  if (!SplitAuthority(origin.substr(sep + 3), default_port, &origin_host, &origin_port)) return false;
  if (!SplitAuthority(TrimAsciiSpace(host_header), default_port, &host, &port)) return false;
  return EqualFoldAscii(origin_host, host) && origin_port == port;
}

}  // namespace

bool AcceptableRequestID(std::string_view id) {
  return !id.empty() && id.size() <= kMaxRequestIDBytes && std::all_of(id.begin(), id.end(), RequestIDChar);
}

std::string RequestIDFromTime(int64_t unix_nanos) {
  uint64_t n = unix_nanos < 0 ? 0 - static_cast<uint64_t>(unix_nanos) : static_cast<uint64_t>(unix_nanos);
  std::string out;
  do {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    n /= 36;
  } while (n != 0);
  if (unix_nanos < 0) out += '-';
  std::reverse(out.begin(), out.end());
  return out;
}

std::string NewRequestID() {
  // RAND_bytes serialises its callers on the shared generator's lock, which
  // cost more than the rest of a GET on 8 busy threads: each thread takes
  // the bytes of many IDs in one call and hands them out itself. A forked
  // child draws afresh, so it never repeats its parent's IDs.
  static std::atomic<uint64_t> forks{0};
  static std::once_flag watch_forks;
  std::call_once(watch_forks, [] { pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); }); });
  constexpr size_t kIDBytes = 16;
  struct Drawn {
    std::array<unsigned char, kIDBytes * 64> bytes;
    size_t used = sizeof(bytes);
    uint64_t forks = 0;
  };
  thread_local Drawn drawn;
  const uint64_t forks_now = forks.load(std::memory_order_relaxed);
  if (drawn.used == drawn.bytes.size() || drawn.forks != forks_now) {
    if (RAND_bytes(drawn.bytes.data(), static_cast<int>(drawn.bytes.size())) != 1) {
      drawn.used = drawn.bytes.size();
      auto now = std::chrono::system_clock::now().time_since_epoch();
      return RequestIDFromTime(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    }
    drawn.used = 0;
    drawn.forks = forks_now;
  }
  const unsigned char* raw = drawn.bytes.data() + drawn.used;
  drawn.used += kIDBytes;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * kIDBytes, '0');
  for (size_t i = 0; i < kIDBytes; i++) {
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 0xF];
  }
  return out;
}

std::string_view AuthKeyFromHTTPRequest(const Request& r) {
  std::string_view key = TrimSpace(r.Header().GetView("X-API-Key"));
  if (!key.empty()) return key;
  std::string_view auth = TrimSpace(r.Header().GetView("Authorization"));
  constexpr std::string_view kBearer = "bearer ";
  if (auth.size() >= kBearer.size() && EqualFoldAscii(auth.substr(0, kBearer.size()), kBearer)) {
    return TrimSpace(auth.substr(kBearer.size()));
  }
  return {};
}

bool IsPublicOperationalPath(std::string_view path) {
  if (path == "/admin/checkpoint") return false;
  if (path == "/admin" || path.starts_with("/admin/")) return true;
  for (std::string_view p : {"/livez", "/health", "/readyz", "/metrics", "/v1/livez", "/v1/health", "/v1/readyz"}) {
    if (path == p) return true;
  }
  return false;
}

namespace {

// How many field lines of the name a request holds, counted without
// copying them.
size_t FieldLines(const Headers& h, std::string_view name) {
  return static_cast<size_t>(std::count_if(h.Lines().begin(), h.Lines().end(),
                                           [&](const auto& line) { return EqualFoldAscii(line.first, name); }));
}

bool ChangesState(const Request& r) {
  const std::string& m = r.Method();
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

// "localhost", a name under ".localhost" (which browsers resolve to the
// loopback themselves), or a loopback address.
bool IsLoopbackHost(std::string_view key) {
  if (key == "localhost" || key.ends_with(".localhost")) return true;
  IPAddress ip;
  if (!ParseUnmappedIP(key, &ip)) return false;
  if (!ip.v6) return ip.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback6;
}

}  // namespace

bool CrossSiteWrite(const Request& r) {
  if (!ChangesState(r)) return false;
  if (EqualFoldAscii(TrimAsciiSpace(r.Header().Get("Sec-Fetch-Site")), "cross-site")) return true;
  const std::string origin = r.Header().Get("Origin");
  return !IsAsciiBlank(origin) && !SameHost(TrimAsciiSpace(origin), r.Host());
}

HostAllowList::HostAllowList(const std::vector<std::string>& listed) {
  // Entries that cannot be read are passed over; the configuration refuses
  // them at start.
  for (const std::string& entry : listed) {
    if (std::optional<std::string> key = AllowedHostKey(entry)) listed_.push_back(std::move(*key));
  }
}

bool HostAllowList::Allows(std::string_view host_header) const {
  const std::string_view text = TrimAsciiSpace(host_header);
  if (text.empty()) return true;
  std::string_view host, port;
  if (!SplitAuthority(text, "", &host, &port)) return false;
  const std::optional<std::string> key = HostKey(host);
  if (!key) return false;
  return IsLoopbackHost(*key) || std::find(listed_.begin(), listed_.end(), *key) != listed_.end();
}

HandlerPtr CrossSiteMiddleware(HandlerPtr next, std::shared_ptr<const HostAllowList> hosts,
                               std::shared_ptr<const Router> routes) {
  return MakeHandler([next = std::move(next), hosts = std::move(hosts), routes = std::move(routes)](
                         ResponseWriter& w, Request& r) {
    // A request that names its host twice has no one host to be judged by.
    if (FieldLines(r.Header(), "Host") > 1) {
      WriteError(w, &r, 400, "ambiguous_host", "request names more than one host");
      return;
    }
    // Two origins cannot both be the request's: neither is believed.
    if (CrossSiteWrite(r) || FieldLines(r.Header(), "Origin") > 1) {
      WriteError(w, &r, 403, "cross_site_request", "cross-site request refused");
      return;
    }
    if (hosts != nullptr && ChangesState(r) && !hosts->Allows(r.Host()) && !(routes && routes->ReadsOnly(r))) {
      WriteError(w, &r, 403, "host_not_allowed", "host not allowed");
      return;
    }
    next->Serve(w, r);
  });
}

std::string ClientAddress(const Request& r, bool trust_forwarded_for, const std::vector<AddressPrefix>& trusted) {
  std::string peer = PeerHost(r);
  if (!trust_forwarded_for || trusted.empty()) return peer;
  IPAddress peer_ip;
  if (!ParseUnmappedIP(TrimAsciiSpace(peer), &peer_ip) || !Trusted(peer_ip, trusted)) return peer;
  // Every field line counts: a proxy may add its own line rather than
  // extend the client's.
  std::vector<std::string> lines = r.Header().Values("X-Forwarded-For");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    while (true) {
      size_t comma = rest.rfind(',');
      std::string_view element = TrimAsciiSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!element.empty()) {
        IPAddress ip;
        if (!ParseUnmappedIP(element, &ip)) return peer;
        if (!Trusted(ip, trusted)) return IPText(ip);
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return peer;
}

namespace {

// How long the first line of a block waits for others, and the size that
// ends the wait.
constexpr auto kGatherTime = std::chrono::milliseconds(2);
constexpr size_t kBlockBytes = 64 << 10;

}  // namespace

BackgroundLog::BackgroundLog(std::function<void(std::string_view)> write) : write_(std::move(write)) {}

BackgroundLog::~BackgroundLog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BackgroundLog::Add(std::string_view line) {
  // The stamp of a second is made once per thread: localtime_r takes a
  // process-wide lock.
  thread_local std::time_t stamp_time = -1;
  thread_local std::string stamp;
  const std::time_t now = std::time(nullptr);
  if (now != stamp_time) {
    stamp.clear();
    front::AppendLogStamp(&stamp, now);
    stamp_time = now;
  }
  // Enough for the lines of a busy moment while the writer is in a slow
  // write; past it, requests wait as they did when each wrote its own line.
  constexpr size_t kMaxPendingBytes = 1 << 20;
  std::unique_lock lock(mu_);
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::exception&) {
      // No thread: every line is written by its request, as front::LogToStderr does.
    }
  }
  if (!thread_.joinable()) {
    lock.unlock();
    std::string out = stamp;
    out += line;
    out += '\n';
    write_(out);
    return;
  }
  written_.wait(lock, [&] { return pending_.size() < kMaxPendingBytes; });
  const bool first = pending_.empty();
  pending_ += stamp;
  pending_ += line;
  pending_ += '\n';
  added_++;
  // The writer is woken by the first line of a block and by a full block;
  // a busy one finds the lines when its write returns.
  if (idle_ && (first || pending_.size() >= kBlockBytes)) wake_.notify_one();
}

void BackgroundLog::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = added_;
  if (done_ >= target) return;
  flush_ = true;
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target; });
}

void BackgroundLog::Run() {
  std::string block;
  std::unique_lock lock(mu_);
  for (;;) {
    idle_ = true;
    wake_.wait(lock, [&] { return !pending_.empty() || stopping_; });
    // A write per line would cost as much as the requests' own writes did:
    // the lines of a short while go out as one block.
    wake_.wait_for(lock, kGatherTime, [&] { return pending_.size() >= kBlockBytes || stopping_ || flush_; });
    idle_ = false;
    flush_ = false;
    if (pending_.empty()) return;
    block.swap(pending_);
    const uint64_t upto = added_;
    lock.unlock();
    write_(block);
    block.clear();
    lock.lock();
    done_ = upto;
    written_.notify_all();
  }
}

void WriteToStderr(std::string_view block) { std::fwrite(block.data(), 1, block.size(), stderr); }

AppendFile::~AppendFile() {
  if (fd_ >= 0) close(fd_);
}

void AppendFile::Append(std::string_view line) {
  // The lock keeps concurrent lines whole. A stat of the path costs less
  // than opening and closing it per line, which also takes the directory's
  // lock to create the file.
  std::lock_guard lock(mu_);
  struct stat st {};
  if (fd_ >= 0 && (stat(path_.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != dev_ ||
                   static_cast<uint64_t>(st.st_ino) != ino_)) {
    close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    if (fstat(fd_, &st) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    dev_ = static_cast<uint64_t>(st.st_dev);
    ino_ = static_cast<uint64_t>(st.st_ino);
  }
  for (size_t off = 0; off < line.size();) {
    ssize_t n = write(fd_, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void StatusRecorder::WriteHeader(int status) {
  // The first status is the one the client gets.
  if (!wrote_) status_ = status;
  wrote_ = true;
  w_.WriteHeader(status);
}

void StatusRecorder::Write(std::string_view data) {
  wrote_ = true;
  w_.Write(data);
}

HandlerPtr Server::RequestIDMiddleware(HandlerPtr next) {
  return MakeHandler([next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string id(TrimSpace(r.Header().GetView("X-Request-ID")));
    if (!AcceptableRequestID(id)) id = NewRequestID();
    w.Header().Set("X-Request-ID", id);
    r.SetRequestID(std::move(id));
    next->Serve(w, r);
  });
}

std::string Server::RateLimitKey(const Request& r) const {
  std::string key = ClientAddress(r, trust_xff_, trusted_cidrs_);
  std::string_view ns = TrimSpace(r.Header().GetView("X-Brindlow-Namespace"));
  if (!ns.empty() && ns.size() <= kMaxNamespaceBytes) {
    key += '\0';
    key += ns;
  }
  return key;
}

HandlerPtr Server::RateLimitMiddleware(HandlerPtr next) {
  return MakeHandler([this, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (IsPublicOperationalPath(r.Path())) return next->Serve(w, r);
    // The namespace is the client's to choose: a namespaced request is
    // charged to the address's own bucket as well, so a new namespace per
    // request gains nothing.
    const std::string key = RateLimitKey(r);
    std::string_view keys[2] = {key, key};
    size_t n = 1;
    if (size_t zero = key.find('\0'); zero != std::string::npos) {
      keys[0] = std::string_view(key).substr(0, zero);
      n = 2;
    }
    if (!rate_limiter_->AllowAll({keys, n})) {
      WriteError(w, &r, 429, "rate_limited", "rate limit exceeded");
      return;
    }
    next->Serve(w, r);
  });
}

HandlerPtr Server::AuthMiddleware(HandlerPtr next) {
  return MakeHandler([this, next = std::move(next)](ResponseWriter& w, Request& r) {
    // A key rotated to blank refuses everything rather than opening the
    // routes: front::ValidateAPIKey never matches a blank key.
    if (!IsPublicOperationalPath(r.Path()) && !node_->ValidateAPIKey(AuthKeyFromHTTPRequest(r))) {
      WriteError(w, &r, 401, "unauthorized", "unauthorized");
      return;
    }
    next->Serve(w, r);
  });
}

HandlerPtr Server::AccessLogMiddleware(HandlerPtr next) {
  return MakeHandler([this, next = std::move(next)](ResponseWriter& w, Request& r) {
    const Clock::time_point start = Clock::now();
    StatusRecorder recorder(w);
    next->Serve(recorder, r);
    WriteAccessLog(r, recorder.status(), Clock::now() - start);
  });
}

void Server::WriteAccessLog(const Request& r, int status, Clock::duration elapsed) {
  // A flat record of known members, appended to a buffer each thread keeps:
  // the line costs no allocation once the buffer has grown.
  thread_local std::string line;
  // A line as long as a huge path is not kept for the thread's life.
  constexpr size_t kKeepLineBytes = 16 << 10;
  line.clear();
  auto member = [](std::string_view name) {
    line += line.empty() ? '{' : ',';
    AppendJsonString(&line, name);
    line += ':';
  };
  auto number = [](int64_t v) {
    char buf[24];
    line.append(buf, std::to_chars(buf, buf + sizeof(buf), v).ptr);
  };
  member("event");
  AppendJsonString(&line, "http_request");
  member("request_id");
  AppendJsonString(&line, RequestIDFromRequest(r));
  member("method");
  AppendJsonString(&line, r.Method());
  member("path");
  AppendJsonString(&line, r.Path());
  member("status");
  number(status);
  member("duration_ms");
  number(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  member("client_addr");
  AppendJsonString(&line, ClientAddress(r, trust_xff_, trusted_cidrs_));
  std::string_view ns = TrimSpace(r.Header().GetView("X-Brindlow-Namespace"));
  if (!ns.empty()) {
    member("namespace");
    AppendJsonString(&line, ns);
  }
  line += '}';
  access_log_writer_->Add(line);
  if (audit_log_) {
    // Written before the answer goes out, as the file's readers expect.
    // Failures are silent: the line is logged.
    line += '\n';
    audit_log_->Append(line);
  }
  if (line.capacity() > kKeepLineBytes) std::string().swap(line);
}

HandlerPtr Server::MetricsMiddleware(HandlerPtr next) {
  return MakeHandler([this, next = std::move(next)](ResponseWriter& w, Request& r) {
    const Clock::time_point start = Clock::now();
    StatusRecorder recorder(w);
    next->Serve(recorder, r);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Labels from the route table, never from the path or the method a
    // client wrote: every ID, path and method it invents shares a series.
    const std::string_view route = front::RouteLabel(r.RoutePattern());
    const std::string_view method = front::MethodLabel(r.Method());
    if (request_total_) {
      if (auto* s = request_total_->WithLabelValues({method, route, StatusText(recorder.status())})) s->Inc();
    }
    if (request_duration_) {
      if (auto* s = request_duration_->WithLabelValues({method, route})) s->Observe(elapsed);
    }
  });
}

}  // namespace brindlow::api
