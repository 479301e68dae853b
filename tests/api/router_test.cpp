/*
 * Tests how routes are compiled, matched and run, without a network. A Call builds an in-memory
 * request, passes it through the router in its constructor and keeps the response for the checks,
 * while handlers made by Reply answer with a fixed text and the first path parameter. Patterns
 * turn into a regular expression plus a literal prefix, and routes are tried in the order they
 * were added. Further tests cover middleware, documentation settings, embedded files served
 * without a copy, and the MIME type table.
 */
#include "api/router.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "embed/embed.hpp"
#include "tests/api/api_test_env.hpp"
#include "tests/support/memory_transport.hpp"

namespace tolvu::api {
namespace {

using test::MemoryRequest;
using test::MemoryResponseWriter;

struct Call {
  MemoryRequest in;
  MemoryResponseWriter w;
  // Declared after in and w, and therefore destroyed before them: the context is built on pointers
  // to both.
  ApiContextHandle ctx;
  bool matched = false;
  Call(const Router& router, std::string method, std::string target, std::string accept = "application/json")
      : in(std::move(method), std::move(target)) {
    in.Header("Accept", accept);
    ctx = AcquireApiContext(std::move(*AcquireRequest(&in.in)), AcquireResponse(&w), nullptr);
    matched = router.Execute(*ctx);
    // The response is ended for unmatched requests too, so w is ready to be read as soon as the
    // constructor returns.
    ctx->response().End();
  }
};

// The parameter value shows which route matched and what it captured: Reply("domain") on
// /v2/proxies/a.test gives "domain:a.test". Without parameters the text stands alone.
RouteHandler Reply(std::string text) {
  return [text](ApiContext& c) {
    EXPECT_TRUE(c.response().Write(text + (c.params.empty() ? "" : ":" + c.Param(c.params.begin()->first))));
  };
}

TEST(CompileRoutePattern, Expressions) {
  // A named segment becomes a group without slashes, and a star after the name lets the group span
  // slashes. A question mark after a name only takes it off the required list; its group still
  // needs a character. After a literal segment it makes that text optional, with both slashes
  // staying. Other literal text is escaped, so the dot in v1.0 matches just a dot.
  struct Case {
    std::string pattern, expr;
    std::vector<std::string> names, required;
  } cases[] = {
      {"/v2/db/keys/:key*", "^/v2/db/keys/(.+)$", {"key"}, {"key"}},
      {"/v2/certs/:domain/renew", "^/v2/certs/([^/]+)/renew$", {"domain"}, {"domain"}},
      {"/debug/pprof/", "^/debug/pprof/$", {}, {}},
      {"/v1.0/a+b", "^/v1\\.0/a\\+b$", {}, {}},
      {"/v2/x/:id?", "^/v2/x/([^/]+)$", {"id"}, {}},
      {"/v2/files/*", "^/v2/files/.*$", {}, {}},
      {"/v2/opt?/x/:a", "^/v2/(?:opt)?/x/([^/]+)$", {"a"}, {"a"}},
      {"/v2/serverlets/:serverletId/instances/:instanceId",
       "^/v2/serverlets/([^/]+)/instances/([^/]+)$",
       {"serverletId", "instanceId"},
       {"serverletId", "instanceId"}},
  };
  for (const auto& c : cases) {
    auto p = CompileRoutePattern(c.pattern);
    EXPECT_EQ(p.expression, c.expr) << c.pattern;
    EXPECT_TRUE(p.regex->ok()) << c.pattern;
    EXPECT_EQ(p.param_names, c.names) << c.pattern;
    EXPECT_EQ(p.required_params, c.required) << c.pattern;
  }
}

TEST(CompileRoutePattern, LiteralPrefix) {
  // The prefix is the literal text before the first parameter, star or optional segment, with
  // doubled slashes reduced to one. exact is true when the whole pattern is literal, so that a
  // plain comparison is enough.
  struct Case {
    std::string pattern, prefix;
    bool exact;
  } cases[] = {
      {"/v2/db/keys/:key*", "/v2/db/keys/", false},
      {"/v2/certs/:domain/renew", "/v2/certs/", false},
      {"/debug/pprof/", "/debug/pprof/", true},
      {"/:a", "/", false},
      {"/v2/opt?/x", "/v2/", false},
      {"/v2/files/*", "/v2/files/", false},
      {"//v2//x/:id", "/v2/x/", false},
  };
  for (const auto& c : cases) {
    auto p = CompileRoutePattern(c.pattern);
    EXPECT_EQ(p.literal_prefix, c.prefix) << c.pattern;
    EXPECT_EQ(p.exact, c.exact) << c.pattern;
  }
  // The pre-check never refuses what the expression accepts.
  Router r;
  r.Get("//v2//x/:id", Reply("x"));
  r.Get("/v2/opt?/y", Reply("y"));
  EXPECT_EQ(Call(r, "GET", "/v2/x/7").w.body, "x:7");
  EXPECT_EQ(Call(r, "GET", "/v2/opt/y").w.body, "y");
  // Leaving out the optional segment leaves both slashes around it, so the matching path is /v2//y
  // and not /v2/y.
  EXPECT_EQ(Call(r, "GET", "/v2//y").w.body, "y");
}

TEST(Router, FirstMatchWins) {
  Router before;
  before.Get("/v2/proxies/logs", Reply("logs")).Get("/v2/proxies/:domain", Reply("domain"));
  EXPECT_EQ(Call(before, "GET", "/v2/proxies/logs").w.body, "logs");
  EXPECT_EQ(Call(before, "GET", "/v2/proxies/a.test").w.body, "domain:a.test");

  Router after;
  // Order decides, not how specific a pattern is: registered first, :domain captures "logs" and
  // the literal route is not reached.
  after.Get("/v2/proxies/:domain", Reply("domain")).Get("/v2/proxies/logs", Reply("logs"));
  EXPECT_EQ(Call(after, "GET", "/v2/proxies/logs").w.body, "domain:logs");

  Router dup;
  dup.Get("/a", Reply("first")).Get("/a", Reply("second"));
  EXPECT_EQ(Call(dup, "GET", "/a").w.body, "first");
}

TEST(Router, MatchingRules) {
  Router r;
  r.Get("/v2/servers", Reply("servers"));
  r.Get("/v2/db/keys/:key*", Reply("key"));
  r.AddRoute("*", "/any", Reply("any"));
  // The query takes no part in matching, whereas a trailing slash and the letter case of the
  // method do.
  EXPECT_TRUE(Call(r, "GET", "/v2/servers?limit=5").matched);
  EXPECT_FALSE(Call(r, "GET", "/v2/servers/").matched);
  EXPECT_FALSE(Call(r, "get", "/v2/servers").matched);
  EXPECT_FALSE(Call(r, "POST", "/v2/servers").matched);
  EXPECT_EQ(Call(r, "GET", "/v2/db/keys/a/b/c").w.body, "key:a/b/c");
  // The starred parameter needs at least one character, so the bare prefix does not match.
  EXPECT_FALSE(Call(r, "GET", "/v2/db/keys/").matched);
  EXPECT_EQ(Call(r, "DELETE", "/any").w.body, "any");
  // The decoded path is matched.
  EXPECT_EQ(Call(r, "GET", "/v2/db/keys/a%2Fb").w.body, "key:a/b");
}

TEST(Router, UnmatchedLeavesContextAlone) {
  Router r;
  r.Get("/a", Reply("a"));
  Call c(r, "GET", "/b");
  EXPECT_FALSE(c.matched);
  EXPECT_TRUE(c.ctx->params.empty());
  // Nothing has been set on the context, so whoever called Execute can still choose the answer.
  EXPECT_EQ(c.ctx->status, 0);
}

TEST(Router, MissingRequiredParameter) {
  Router r;
  // "*" matches an empty rest, so a wildcard-style route can see an empty value.
  r.Get("/v2/a/:name/*", Reply("never"));
  CompiledPattern p = CompileRoutePattern("/v2/a/:name/*");
  // The bare star has no name and so is not listed among the parameters.
  ASSERT_EQ(p.required_params, std::vector<std::string>{"name"});
  Router empty_param;
  empty_param.AddRoute("GET", "/v2/b/:id?", Reply("b"));
  EXPECT_EQ(Call(empty_param, "GET", "/v2/b/x").w.body, "b:x");

  // A required parameter whose group captured nothing: a route built by hand.
  Router manual;
  manual.AddRoute("GET", "/v2/c/:id", Reply("c"));
  // The compiled group needs at least one character, so an empty value cannot get through it. The
  // constness is cast away to put in an expression whose group may be empty, which is the way to
  // reach the check for required parameters.
  auto& route = const_cast<Route&>(manual.GetRoutes().back());
  route.pattern = std::make_shared<const RE2>("^/v2/c/([^/]*)$");
  Call c(manual, "GET", "/v2/c/");
  // The route counts as matched although its handler does not run: the router has answered with
  // 400 itself, and no other route should be tried.
  EXPECT_TRUE(c.matched);
  EXPECT_EQ(c.w.status_code, 400);
  EXPECT_NE(c.w.body.find("\"message\":\"Missing required parameter id, \""), std::string::npos) << c.w.body;
  EXPECT_TRUE(c.ctx->params.empty());
}

TEST(Router, MiddlewareRunsInOrderAndCanStop) {
  std::vector<std::string> seen;
  Router r;
  // Use attaches to the route added last. Middleware runs before the handler, in the order of the
  // Use calls, although it is added after it.
  r.Get("/open", [&](ApiContext&) { seen.push_back("handler"); })
      .Use([&](ApiContext&) { seen.push_back("mw1"); })
      .Use([&](ApiContext&) { seen.push_back("mw2"); });
  r.Get("/closed", [&](ApiContext&) { seen.push_back("closed handler"); })
      .Use([&](ApiContext& c) {
        seen.push_back("gate");
        // Middleware returns nothing, so it stops the chain through the context: after this error
        // neither the next middleware nor the handler runs.
        c.Error("Forbidden: no", 403);
      })
      .Use([&](ApiContext&) { seen.push_back("after gate"); });
  Call(r, "GET", "/open");
  EXPECT_EQ(seen, (std::vector<std::string>{"mw1", "mw2", "handler"}));
  seen.clear();
  Call c(r, "GET", "/closed");
  EXPECT_EQ(seen, (std::vector<std::string>{"gate"}));
  EXPECT_EQ(c.w.status_code, 403);
}

TEST(Router, LastRouteModifiersAndAll) {
  Router empty;
  // With no route to apply to, the modifiers must do nothing rather than reach for a last element.
  empty.Use([](ApiContext&) {}).Doc(RouteDoc{true, "s"}).DontDoc();
  EXPECT_EQ(empty.Count(), 0u);

  Router r;
  // All adds one route per method and a modifier touches just the last of them, so the summary
  // lands on HEAD alone.
  r.All("/x", Reply("x")).Doc(RouteDoc{.documented = true, .summary = "only head"});
  ASSERT_EQ(r.Count(), 7u);
  const auto& routes = r.GetRoutes();
  std::vector<std::string> methods;
  for (const auto& rt : routes) methods.push_back(rt.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}));
  for (size_t i = 0; i + 1 < routes.size(); ++i) EXPECT_FALSE(routes[i].doc.has_value());
  ASSERT_TRUE(routes.back().doc);
  EXPECT_EQ(routes.back().doc->summary, "only head");
  r.DontDoc();
  EXPECT_FALSE(routes.back().doc->documented);
  r.Clear();
  EXPECT_EQ(r.Count(), 0u);
}

TEST(Router, ServesEmbeddedFiles) {
  Router r;
  r.ServeEmbedFile("embed/robots.txt", "/robots.txt").DontDoc();
  r.ServeEmbedFile("embed/scalar.html", "/").DontDoc();
  r.ServeEmbedFile("embed/scalar.js", "/scalar.js").DontDoc();
  // A name that is not embedded can be registered; it is the request that fails, with a 500.
  r.ServeEmbedFile("embed/missing.txt", "/missing").DontDoc();
  Call robots(r, "GET", "/robots.txt");
  EXPECT_EQ(robots.w.sent_headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(robots.w.body.find("User-agent: *\nDisallow: /"), std::string::npos);
  // The content type comes from the name of the embedded file, as the path "/" has no extension to
  // go by.
  Call page(r, "GET", "/");
  EXPECT_EQ(page.w.sent_headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.w.body.find("<title>Tolvu API Reference</title>"), std::string::npos);
  Call js(r, "GET", "/scalar.js");
  EXPECT_EQ(js.w.sent_headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_GT(js.w.body.size(), 100000u);
  EXPECT_NE(js.w.body.find("createApiReference"), std::string::npos);
  EXPECT_EQ(js.w.sent_headers.Get("Content-Length"), std::to_string(js.w.body.size()));
  Call missing(r, "GET", "/missing");
  EXPECT_EQ(missing.w.status_code, 500);
  EXPECT_NE(missing.w.body.find("Failed to read embed file"), std::string::npos);
}

// Embedded files and the cached OpenAPI document exist once per process: a
// request is answered from those very bytes, never from a copy.
TEST(Router, ImmutableDocumentsAreServedWithoutACopy) {
  Router r;
  r.ServeEmbedFile("embed/scalar.js", "/scalar.js").DontDoc();
  r.ServeOpenApiJson("/v2/openapi.json").DontDoc();
  auto js = embed::ReadFile("scalar.js");
  ASSERT_TRUE(js);
  // The second round shows that the first request did not use up or move the shared bytes.
  for (int i = 0; i < 2; ++i) {
    Call call(r, "GET", "/scalar.js");
    EXPECT_EQ(call.w.handed_over, 1);
    ASSERT_FALSE(call.w.piece_addresses.empty());
    // Equal content would also pass with a copy; the same address does not.
    EXPECT_EQ(call.w.piece_addresses.front(), js->data());
    EXPECT_TRUE(call.w.body == *js);
    EXPECT_EQ(call.w.sent_headers.Get("Content-Length"), std::to_string(js->size()));
  }
  // The document is fetched before the requests, so equal addresses also show that a request
  // reuses it instead of building its own.
  auto doc = r.OpenApiJson();
  ASSERT_TRUE(doc);
  for (int i = 0; i < 2; ++i) {
    Call call(r, "GET", "/v2/openapi.json");
    ASSERT_FALSE(call.w.piece_addresses.empty());
    EXPECT_EQ(call.w.piece_addresses.front(), (*doc)->data());
    EXPECT_EQ(call.w.body, **doc);
    EXPECT_EQ(call.w.sent_headers.Get("Content-Type"), "application/json");
  }
}

TEST(Embed, EveryFileIsPresent) {
  for (const char* name : {"scalar.html", "scalar.js", "favicon.ico", "robots.txt", "error.html", "bg.svg"}) {
    auto f = embed::ReadFile(name);
    ASSERT_TRUE(f) << name;
    EXPECT_FALSE(f->empty()) << name;
    // The "embed/" prefix is optional, and both spellings lead to the same content.
    EXPECT_EQ(embed::ReadFile(std::string("embed/") + name), f);
  }
  auto ico = embed::ReadFile("favicon.ico");
  // The length is given because the literal holds zero bytes; without it the view would end at the
  // first one and be empty.
  EXPECT_EQ(ico->substr(0, 4), std::string_view("\0\0\1\0", 4));
  EXPECT_FALSE(embed::ReadFile("nope"));
}

// The extension is compared without regard to case. A missing or unknown extension gives an empty
// text, which leaves the choice of a default to the caller.
TEST(MimeType, Table) {
  EXPECT_EQ(MimeTypeForName("a.html"), "text/html; charset=utf-8");
  EXPECT_EQ(MimeTypeForName("a.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(MimeTypeForName("favicon.ico"), "image/x-icon");
  EXPECT_EQ(MimeTypeForName("bg.svg"), "image/svg+xml");
  EXPECT_EQ(MimeTypeForName("noext"), "");
  EXPECT_EQ(MimeTypeForName("x.unknownext"), "");
}

}  // namespace
}  // namespace tolvu::api
