#include "api/http/router.h"

#include <algorithm>
#include <cassert>

namespace brindlow::api {

namespace {

// One pass over a rooted path, dropping "." elements, empty elements, and
// ".." with the element before it (".." at the root is dropped alone). The
// result has no trailing "/" except for the root itself.
std::string CleanRooted(std::string_view p) {
  std::string out = "/";
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') i++;
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(i, end - i);
    i = end;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > 1) {
        size_t slash = out.rfind('/', out.size() - 2);
        out.resize(slash + 1);
      }
      continue;
    }
    out.append(elem);
    out += '/';
  }
  if (out.size() > 1) out.pop_back();
  return out;
}

// Splits "/a/b/" into {"a", "b", ""}; each segment percent-decoded. A
// segment that does not decode is kept as sent.
std::vector<std::string> Segments(std::string_view escaped) {
  std::vector<std::string> out;
  if (!escaped.empty() && escaped.front() == '/') escaped.remove_prefix(1);
  for (;;) {
    size_t slash = escaped.find('/');
    std::string_view seg = escaped.substr(0, slash);
    auto decoded = Unescape(seg, false);
    out.push_back(decoded.ok() ? std::move(*decoded) : std::string(seg));
    if (slash == std::string_view::npos) break;
    escaped.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanRooted(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const Route& r : routes_) out.push_back(r.pattern);
  return out;
}

void Router::Handle(std::string_view pattern, HandlerPtr handler, RouteAccess access) {
  assert(!pattern.empty() && pattern.front() == '/' && handler);
  for (const auto& r : routes_) {
    assert(r.pattern != pattern && "pattern registered twice");
    (void)r;
  }
  Route route;
  route.pattern = std::string(pattern);
  route.subtree = pattern.back() == '/';
  route.segments = Segments(pattern);
  if (route.subtree) route.segments.pop_back();
  route.access = access;
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  // Exact routes first, then subtrees from the deepest: the first match in
  // this order is the most specific one.
  std::stable_sort(routes_.begin(), routes_.end(), [](const Route& a, const Route& b) {
    if (a.subtree != b.subtree) return !a.subtree;
    return a.pattern.size() > b.pattern.size();
  });
}

const Router::Route* Router::Match(const std::vector<std::string>& segs) const {
  for (const auto& r : routes_) {
    if (r.subtree) {
      // "/a/" matches {"a", anything...}: at least one segment more.
      if (segs.size() <= r.segments.size()) continue;
      if (std::equal(r.segments.begin(), r.segments.end(), segs.begin())) return &r;
    } else if (segs == r.segments) {
      return &r;
    }
  }
  return nullptr;
}

bool Router::ReadsOnly(const Request& r) const {
  const std::string& escaped = r.EscapedPath();
  if (r.RequestURI() == "*" || CleanPath(escaped) != escaped) return false;
  const Route* route = Match(Segments(escaped));
  return route != nullptr && route->access == RouteAccess::kReadsOnly;
}

void Router::Serve(ResponseWriter& w, Request& r) {
  if (r.RequestURI() == "*") {
    if (r.ProtoMajor() > 1 || (r.ProtoMajor() == 1 && r.ProtoMinor() >= 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string& escaped = r.EscapedPath();
  std::string clean = CleanPath(escaped);
  std::string query = r.RawQuery().empty() ? "" : "?" + r.RawQuery();
  if (clean != escaped) {
    WriteRedirect(w, r, clean + query, 301);
    return;
  }
  auto segs = Segments(escaped);
  const Route* route = Match(segs);
  if (route == nullptr || route->subtree) {
    // A subtree root asked for without its trailing slash.
    for (const auto& root : routes_) {
      if (root.subtree && root.segments == segs) {
        WriteRedirect(w, r, escaped + "/" + query, 301);
        return;
      }
    }
  }
  if (route == nullptr) {
    WriteNotFound(w, r);
    return;
  }
  r.SetRoutePattern(route->pattern);
  route->handler->Serve(w, r);
}

}  // namespace brindlow::api
