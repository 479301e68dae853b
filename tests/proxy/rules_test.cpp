// Path patterns, conditions and the three phases of the rules engine.
#include "proxy/rules.hpp"

#include <gtest/gtest.h>

#include "store/cache.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

// Tests the rules engine in memory, with rules built by two small helpers instead of JSON. Path
// patterns and port parsing are checked alone first. Compiled engines then run their phases on a
// RuleRequest, which the conditions read, and an OutgoingRequest or a status and header pair,
// which the actions change. The last test covers how a compiled engine is kept in the cache and
// when it is replaced.
models::ProxyRule Rule(models::RuleMatch m, std::vector<models::RuleAction> then) {
  models::ProxyRule r;
  r.if_ = std::move(m);
  r.then = std::move(then);
  return r;
}

// Only the type is required; an action takes what it needs from key, value, status and target, in
// that order. A redirect is thus written with two empty strings and nullopt before its target.
models::RuleAction Act(std::string type, std::string key = "", std::string value = "",
                       std::optional<int64_t> status = std::nullopt, std::string to = "") {
  models::RuleAction a;
  a.type = std::move(type);
  a.key = std::move(key);
  a.value = std::move(value);
  a.statusCode = status;
  a.to = std::move(to);
  return a;
}

// A plain pattern ignores a trailing slash but not a further segment. With path-to-regex the whole
// path must match: ":id" takes one segment, ":rest+" needs at least one, and "*" also accepts
// nothing, as in /static/. A regex pattern is searched for anywhere unless it anchors itself.
TEST(Rules, PathPatterns) {
  struct Case {
    std::string pattern, path;
    bool match;
  } cases[] = {
      {"/api/", "/api", true},
      {"/api/", "/api/", true},
      {"/api/", "/api/x", false},
      {"/", "/", true},
      {"/", "/x", false},
      {"path-to-regex:/users/:id", "/users/42", true},
      {"path-to-regex:/users/:id", "/users/42/posts", false},
      {"path-to-regex:/files/:rest+", "/files/a/b", true},
      {"path-to-regex:/files/:rest+", "/files/", false},
      {"path-to-regex:/static/*", "/static/", true},
      {"path-to-regex:/static/*", "/static/a/b", true},
      {"path-to-regex:/a.b/**", "/a.b/c", true},
      {"path-to-regex:/a.b/**", "/aXb/c", false},  // "." is a plain character
      {"regex:^/items/[0-9]+$", "/items/42", true},
      {"regex:^/items/[0-9]+$", "/items/42/x", false},
      {"regex:/^\\/admin/i", "/admin/x", true},
      {"regex:/^\\/admin/i", "/ADMIN", false},  // flags are ignored
      {"regex:items", "/shop/items/1", true},   // unanchored
  };
  for (const auto& c : cases) {
    auto m = models::CompilePathPattern(c.pattern);
    ASSERT_TRUE(m) << c.pattern << ": " << m.error().message();
    EXPECT_EQ((*m)->Match(c.path), c.match) << c.pattern << " ~ " << c.path;
  }
  // The limit counts the prefix: "regex:" is 6 bytes, so 1018 more reach exactly 1024 and pass,
  // while 1019 make 1025 and fail.
  EXPECT_TRUE(models::CompilePathPattern("regex:" + std::string(1018, 'a')));
  auto too_long = models::CompilePathPattern("regex:" + std::string(1019, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "path pattern too long (1025 bytes, max 1024)");
  // A broken expression comes back as a failed result, not as an exception.
  EXPECT_FALSE(models::CompilePathPattern("regex:(unclosed"));
}

TEST(Rules, ConditionsAndPort) {
  EXPECT_EQ(RuleMatchPort("a.test:8080"), 8080);
  // The colons inside the brackets of an IPv6 address are not taken for a port separator; without
  // one after the bracket there is no port.
  EXPECT_EQ(RuleMatchPort("[::1]:443"), 443);
  EXPECT_EQ(RuleMatchPort("a.test"), std::nullopt);
  EXPECT_EQ(RuleMatchPort("a.test:x"), std::nullopt);
  EXPECT_EQ(RuleMatchPort("[::1]"), std::nullopt);

  models::RuleMatch host;
  host.host = "Shop.Test";
  models::RuleMatch port;
  port.port = 8080;
  models::RuleMatch method;
  method.method = "post";
  // Each rule sets a header of its own, so the headers present afterwards tell which conditions
  // held. For other.test:8080 with POST the port, method and empty conditions hold, giving "bcd".
  auto engine = RulesEngine::Compile(
      {Rule(host, {Act("setRequestHeader", "x-a", "1")}), Rule(port, {Act("setRequestHeader", "x-b", "1")}),
       Rule(method, {Act("setRequestHeader", "x-c", "1")}), Rule({}, {Act("setRequestHeader", "x-d", "1")})});
  struct Case {
    std::string host, method;
    std::string want;  // headers set, in order a b c d
  } cases[] = {
      {"shop.test", "GET", "ad"},
      {"shop.test:8080", "GET", "bd"},  // a host condition without the port does not match a host with one
      {"other.test:8080", "POST", "bcd"},
      {"other.test", "get", "d"},
  };
  for (const auto& c : cases) {
    http::Header h;
    // Holds a pointer to h, so the actions write straight into the header read below.
    OutgoingRequest out{c.method, "/", &h, std::nullopt};
    RuleRequest req{c.host, c.method, "/", RuleMatchPort(c.host)};
    // False means that no rule answered with a redirect.
    EXPECT_FALSE(engine->ExecuteRequestRules(req, out));
    std::string got;
    for (char k : std::string("abcd"))
      if (h.Has(std::string("X-") + k)) got += k;
    EXPECT_EQ(got, c.want) << c.host << " " << c.method;
  }
}

TEST(Rules, PhasesAndActions) {
  models::RuleMatch api;
  api.path = "path-to-regex:/api/*";
  models::RuleMatch bad;
  bad.path = "regex:(";
  auto engine = RulesEngine::Compile({
      Rule(api, {Act("setRequestHeader", "x-first", "1"), Act("deleteRequestHeader", "cookie"),
                 Act("setRequestMethod", "key", "  PUT "), Act("rewrite", "", "", std::nullopt, "/v2/api")}),
      Rule(api, {Act("setRequestHeader", "X-FIRST", "2"), Act("setRequestMethod", "", "   "),
                 Act("setResponseHeader", "x-served-by", "rules"), Act("deleteResponseHeader", "server"),
                 Act("setResponseStatusCode", "", "", 203), Act("setResponseStatusCode")}),
      Rule(bad, {Act("setResponseBody", "", "never")}),  // left out: the pattern does not compile
  });
  // A rule is listed under each phase it has actions for: the second counts in both lists, the
  // first just for requests, and the one with the bad pattern in neither.
  ASSERT_EQ(engine->request_rules().size(), 2u);
  ASSERT_EQ(engine->response_rules().size(), 1u);
  RuleRequest req{"a.test", "GET", "/api/x", std::nullopt};
  EXPECT_FALSE(engine->ExecuteEarlyResponseRules(req));
  http::Header h;
  h.Set("Cookie", "c=1");
  OutgoingRequest out{"GET", "/api/x", &h, std::nullopt};
  EXPECT_FALSE(engine->ExecuteRequestRules(req, out));
  EXPECT_EQ(h.Get("X-First"), "2");  // the later rule wins
  EXPECT_FALSE(h.Has("Cookie"));
  EXPECT_EQ(out.method, "PUT");  // a blank method changes nothing
  EXPECT_EQ(out.path, "/v2/api");

  int status = 200;
  http::Header resp;
  resp.Set("Server", "origin");
  engine->ExecuteResponseRules(req, status, resp);
  // The last status action carries no code and leaves the 203 in place.
  EXPECT_EQ(status, 203);
  EXPECT_EQ(resp.Get("X-Served-By"), "rules");
  EXPECT_FALSE(resp.Has("Server"));

  // A redirect before a body: the early phase sees only the body; the request phase stops at the redirect.
  auto answers = RulesEngine::Compile(
      {Rule({}, {Act("redirect", "", "", std::nullopt, "/elsewhere"), Act("setResponseBody", "", "fixed", 418)})});
  // The same engine answers the same request differently by phase, so which answer a client gets
  // depends on the phase that runs first.
  auto early = answers->ExecuteEarlyResponseRules(req);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 418);
  EXPECT_EQ(early->body, "fixed");
  OutgoingRequest out2{"GET", "/", &h, std::nullopt};
  auto redirect = answers->ExecuteRequestRules(req, out2);
  ASSERT_TRUE(redirect);
  // The redirect action names no status, so 302 is the default.
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->location, "/elsewhere");

  auto body = RulesEngine::Compile({Rule({}, {Act("setRequestBody", "", "new body")})});
  OutgoingRequest out3{"POST", "/", &h, std::nullopt};
  EXPECT_FALSE(body->ExecuteRequestRules(req, out3));
  EXPECT_EQ(out3.body, std::optional<std::string>("new body"));
}

// The cache key joins the record's id and its updatedAt in nanoseconds, so 1000 ends the key in
// ":1000". Any change to the rules must come with a new updatedAt, or the engine compiled earlier
// is returned.
TEST(Rules, EngineKeptPerRecordVersion) {
  test::TempDir dir;
  auto cache = store::NewCache(2, 1 << 20, dir.File("cache"));
  auto p = models::NewProxy("a.test", "http", "127.0.0.1:1");
  // A record without rules gets no engine, so callers must expect null.
  EXPECT_EQ(GetRulesEngine(cache.get(), p), nullptr);
  p.rules.push_back(Rule({}, {Act("setResponseHeader", "x", "1")}));
  p.updatedAt = Time::FromUnixNano(1000);
  auto first = GetRulesEngine(cache.get(), p);
  ASSERT_TRUE(first);
  // Compares identity, not content: the second call must return the very same engine.
  EXPECT_EQ(GetRulesEngine(cache.get(), p), first);
  EXPECT_TRUE(cache->Exists("router:" + p.id + ":1000"));
  p.updatedAt = Time::FromUnixNano(2000);
  EXPECT_NE(GetRulesEngine(cache.get(), p), first);  // a saved change compiles afresh
  // There is no fixture here, so the cache is stopped by hand before its directory goes.
  cache->Stop();
}

}  // namespace
}  // namespace tolvu::proxy
