/*
 * Tests the router's pattern matching, its read-only declarations, redirects of non-canonical
 * paths and 404 answers, then middleware order and the message helpers: query parsing,
 * case-insensitive headers, target parsing, body limits and error texts. Each router test builds a
 * Router, serves requests made by NewRequest straight into a ResponseRecorder with no network, and
 * checks the recorded code, body and headers. Handlers made by MakeRouter write their own pattern
 * and the decoded path, so one body shows both which route won and what path the handler saw.
 */
#include <gtest/gtest.h>

#include "api/http/message.h"
#include "api/http/router.h"
#include "common/http_recorder.h"

namespace brindlow::api {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// A router whose handlers answer with their own pattern and the decoded path.
Router MakeRouter(const std::vector<std::string>& patterns) {
  Router router;
  for (const auto& p : patterns) {
    // The lambda captures p by value, so each handler keeps its own pattern after the loop moves
    // on.
    router.Handle(p, [p](ResponseWriter& w, Request& r) { w.Write(p + " " + r.Path()); });
  }
  return router;
}

// Runs one request through h and returns the recorder, which holds the status code, the body and
// the headers sent.
ResponseRecorder Serve(Handler& h, const std::string& method, const std::string& target) {
  ResponseRecorder w;
  Request r = NewRequest(method, target);
  h.Serve(w, r);
  return w;
}

TEST(RouterTest, MostSpecificPatternWins) {
  Router router = MakeRouter({"/", "/vectors", "/vectors/", "/vectors/search", "/vectors/search/batch", "/admin/",
                          "/admin/checkpoint", "/v1/vectors/"});
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/vectors", "/vectors /vectors"},
      {"/vectors/search", "/vectors/search /vectors/search"},
      {"/vectors/search/batch", "/vectors/search/batch /vectors/search/batch"},
      {"/vectors/search/other", "/vectors/ /vectors/search/other"},
      {"/vectors/abc", "/vectors/ /vectors/abc"},
      {"/vectors/", "/vectors/ /vectors/"},
      {"/vectors/a%2Fb", "/vectors/ /vectors/a/b"},      // one ID holding "/"
      {"/vectors/search%2Fx", "/vectors/ /vectors/search/x"},
      {"/admin/checkpoint", "/admin/checkpoint /admin/checkpoint"},
      {"/admin/index.html", "/admin/ /admin/index.html"},
      {"/v1/vectors/x?k=1", "/v1/vectors/ /v1/vectors/x"},
      {"/elsewhere", "/ /elsewhere"},
      {"http://example.com/vectors/q", "/vectors/ /vectors/q"},  // absolute form
  };
  // Each expected body is "<winning pattern> <decoded path>": "/vectors/search%2Fx" goes to
  // "/vectors/", not "/vectors/search", so matching looks at the escaped path, while Path() gives
  // the handler "/vectors/search/x".
  for (const auto& c : cases) {
    auto w = Serve(router, "GET", c.target);
    EXPECT_EQ(w.code, 200) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
}

// The stages before the router ask it which requests only read: the
// answer is the declaration of the route the path matches, whatever the
// method, and no route's for a path it would redirect or not find.
TEST(RouterTest, RoutesDeclareWhetherTheyOnlyRead) {
  Router router;
  auto answer = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  router.Handle("/vectors", answer);
  router.Handle("/vectors/", answer);
  // Only these two routes are declared read-only; "/vectors" and "/vectors/", registered without
  // an access argument, answer false below.
  router.Handle("/vectors/search", answer, RouteAccess::kReadsOnly);
  router.Handle("/vectors/search/batch", answer, RouteAccess::kReadsOnly);
  struct Case {
    std::string method, target;
    bool reads_only;
  } cases[] = {
      {"POST", "/vectors/search", true},
      {"POST", "/vectors/search?k=1", true},
      {"DELETE", "/vectors/search/batch", true},
      {"POST", "/vectors", false},
      {"POST", "/vectors/search/other", false},  // an ID under "/vectors/"
      {"POST", "/vectors/search%2Fbatch", false},
      {"POST", "/vectors/search/", false},
      {"POST", "/vectors//search", false},   // redirected, never searched
      {"POST", "/vectors/./search", false},
      {"POST", "/elsewhere", false},
      {"POST", "http://evil.example/vectors/search", true},  // absolute form
  };
  // ReadsOnly takes the request alone, with no writer; in the absolute-form case only the path
  // counts and the host is ignored.
  for (const Case& c : cases) {
    Request r = NewRequest(c.method, c.target);
    EXPECT_EQ(router.ReadsOnly(r), c.reads_only) << c.method << " " << c.target;
  }
}

TEST(RouterTest, NonCanonicalPathsRedirectToTheCleanedPath) {
  // With only subtree patterns, "/admin" without its slash is redirected to "/admin/" rather than
  // answered 404.
  Router router = MakeRouter({"/vectors/", "/admin/"});
  struct Case {
    std::string target, location;
  } cases[] = {
      {"//vectors/a", "/vectors/a"},
      {"/vectors//a?k=1&x=%20", "/vectors/a?k=1&x=%20"},
      {"/vectors/./a", "/vectors/a"},
      {"/vectors/b/../a/", "/vectors/a/"},
      {"/../vectors/a", "/vectors/a"},
      {"/vectors/x%2F..%2Fy//z", "/vectors/x%2F..%2Fy/z"},  // escapes are not separators
      {"/admin", "/admin/"},                                  // a subtree root without its slash
      {"/admin?x=1", "/admin/?x=1"},
  };
  // Only the path is cleaned: doubled slashes collapse and "." and ".." resolve, while "%2F" stays
  // escaped and the query string comes through exactly as sent.
  for (const auto& c : cases) {
    auto w = Serve(router, "GET", c.target);
    EXPECT_EQ(w.code, 301) << c.target;
    EXPECT_EQ(w.sent.Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.sent.Get("Content-Type"), "text/html; charset=utf-8");
  }
  // A POST gets the redirect without the HTML body.
  auto post = Serve(router, "POST", "/vectors//a");
  EXPECT_EQ(post.code, 301);
  EXPECT_EQ(post.body, "");
  // Escaped separators in a canonical path reach the handler untouched.
  EXPECT_EQ(Serve(router, "GET", "/vectors/a%2F..%2Fb").body, "/vectors/ /vectors/a/../b");
}

// With no "/" pattern there is no fallback route: "/health/" misses the exact "/health", and
// "/vectorsx" is not under "/vectors/".
TEST(RouterTest, NoMatchAnswersGoNotFound) {
  Router router = MakeRouter({"/health", "/vectors/"});
  for (std::string target : {"/v1/unknown", "/healthz", "/health/", "/vectorsx"}) {
    auto w = Serve(router, "GET", target);
    EXPECT_EQ(w.code, 404) << target;
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
  }
}

// Chain(router, {a, b}) makes the first middleware the outermost, so a runs before b on the way in
// and after it on the way out.
TEST(RouterTest, MiddlewareWrapsOutermostFirst) {
  std::string trace;
  // Every layer and handler captures trace by reference, so trace must outlive the chain built
  // from them.
  auto tag = [&trace](std::string name) -> Middleware {
    return [&trace, name](HandlerPtr next) {
      return MakeHandler([&trace, name, next](ResponseWriter& w, Request& r) {
        trace += name + ">";
        next->Serve(w, r);
        trace += "<" + name;
      });
    };
  };
  auto router = std::make_shared<Router>();
  router->Handle("/", [&trace](ResponseWriter& w, Request&) { trace += "router"; });
  HandlerPtr chain = Chain(router, {tag("a"), tag("b")});
  auto w = Serve(*chain, "GET", "/");
  EXPECT_EQ(trace, "a>b>router<b<a");
}

TEST(MessageTest, QueryFollowsGoRules) {
  // "+" decodes to a space and "%21" to "!"; "&&" adds no key; "c" with no "=" gets an empty
  // value; pairs holding "%zz" or ";" are dropped; "=v" sets the empty key.
  QueryValues q = ParseQuery("a=1&a=2&b=x+y%21&&c&bad=%zz&semi=1;2&=v&d=%E2%82%AC");
  EXPECT_EQ(q.Get("a"), "1");  // the first value wins
  ASSERT_NE(q.Values("a"), nullptr);
  EXPECT_EQ(q.Values("a")->size(), 2u);
  EXPECT_EQ(q.Get("b"), "x y!");
  EXPECT_TRUE(q.Has("c"));
  EXPECT_EQ(q.Get("c"), "");
  EXPECT_FALSE(q.Has("bad"));  // malformed pairs are dropped
  EXPECT_FALSE(q.Has("semi"));
  EXPECT_EQ(q.Get(""), "v");
  EXPECT_EQ(q.Get("d"), "\xE2\x82\xAC");
}

TEST(MessageTest, HeadersAreCaseInsensitiveAndGetTakesTheFirstLine) {
  Headers h;
  // Get returns the first line with its outer spaces trimmed and its comma intact; Set then
  // replaces every line of that name, whatever its case.
  h.Add("X-Forwarded-For", " 10.0.0.1, 10.0.0.2 ");
  h.Add("x-forwarded-for", "10.0.0.3");
  EXPECT_EQ(h.Get("X-FORWARDED-FOR"), "10.0.0.1, 10.0.0.2");
  EXPECT_EQ(h.Values("x-forwarded-for").size(), 2u);
  h.Set("X-Forwarded-For", "1.2.3.4");
  EXPECT_EQ(h.Values("X-Forwarded-For"), std::vector<std::string>{"1.2.3.4"});
  h.Remove("x-forwarded-FOR");
  EXPECT_FALSE(h.Has("X-Forwarded-For"));
}

TEST(MessageTest, TargetsAndBodyLimits) {
  EXPECT_FALSE(ParseRequestTarget("/a%zz").ok());
  // path is decoded while escaped_path keeps "%2F", and raw_query is the text after "?".
  auto t = ParseRequestTarget("/v1/vectors/a%2Fb?cursor=YQ");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->path, "/v1/vectors/a/b");
  EXPECT_EQ(t->escaped_path, "/v1/vectors/a%2Fb");
  EXPECT_EQ(t->raw_query, "cursor=YQ");

  // Exactly at the limit passes; one byte over fails, also when the length
  // is not declared up front.
  Request at = NewRequest("POST", "/", std::string(8, 'x'));
  at.SetBodyLimit(8);
  EXPECT_EQ(at.ReadAllBody().value_or("?"), std::string(8, 'x'));
  Request over = NewRequest("POST", "/", std::string(9, 'x'));
  over.SetBodyLimit(8);
  auto r = over.ReadAllBody();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrBodyTooLarge));
  EXPECT_TRUE(over.BodyLimitHit());
  // A negative limit makes even a one-byte body fail to read.
  Request negative = NewRequest("POST", "/", "x");
  negative.SetBodyLimit(-5);
  EXPECT_FALSE(negative.ReadAllBody().ok());
}

TEST(MessageTest, ErrorAndStatusTexts) {
  ResponseRecorder w;
  w.Header().Set("Content-Length", "99");
  // WriteTextError drops a Content-Length set beforehand and ends the message with a newline.
  WriteTextError(w, "method not allowed", 405);
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  EXPECT_FALSE(w.sent.Has("Content-Length"));
  // StatusText returns the reason phrase, or an empty string for a code it does not know, such as
  // 599.
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace brindlow::api
