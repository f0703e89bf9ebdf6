// Router: the request router, matching paths against registered patterns.
//
// A pattern is an exact path ("/vectors/search") or, when it ends in "/", a
// subtree ("/vectors/") that also matches every longer path below it. The
// most specific pattern wins: an exact match first, then the longest
// subtree. Matching is done segment by segment on the escaped path with each
// segment decoded, so "/vectors/a%2Fb" falls under "/vectors/" as one ID.
//
// Before any handler runs, a path that is not canonical ("//", "/./",
// "/../") is answered 301 with Location the cleaned path and the query kept;
// the cleaning works on the escaped path, so "%2F" is never a separator. A
// request for a subtree root without its slash ("/admin" with only "/admin/"
// registered) is redirected 301 to the root. No match answers 404 as
// WriteNotFound does; a request target of "*" answers 400.
//
// Handle is called while building; Serve may then run concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/message.h"

namespace brindlow::api {

// The canonical form of a path: "/" is prefixed when missing, then empty and
// "." elements are dropped and ".." removes the element before it (never
// going above the root). A trailing "/" is kept; "" gives "/".
std::string CleanPath(std::string_view path);

// What a route's requests may change, declared when it is registered. By
// default their method says so (GET and HEAD read; POST, PUT, PATCH and
// DELETE may write). A route whose requests only read whatever their
// method, such as a search sent by POST to carry its query, is kReadsOnly.
enum class RouteAccess : uint8_t { kByMethod, kReadsOnly };

class Router : public Handler {
 public:
  // Registers a pattern; a pattern registered twice is a programming fault
  // (asserted).
  void Handle(std::string_view pattern, HandlerPtr handler, RouteAccess access = RouteAccess::kByMethod);
  void Handle(std::string_view pattern, HandlerFunction fn, RouteAccess access = RouteAccess::kByMethod) {
    Handle(pattern, MakeHandler(std::move(fn)), access);
  }

  void Serve(ResponseWriter& w, Request& r) override;

  // Whether the route r's path matches was registered kReadsOnly; false
  // for a path that is not canonical or matches none. For the stages that
  // run before the router.
  bool ReadsOnly(const Request& r) const;

  // The registered patterns, in no particular order.
  std::vector<std::string> Patterns() const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // literal segments, without the subtree's trailing ""
    bool subtree;
    RouteAccess access;
    HandlerPtr handler;
  };

  const Route* Match(const std::vector<std::string>& segments) const;

  std::vector<Route> routes_;  // subtrees sorted longest first after each Handle
};

}  // namespace brindlow::api
