// The core plugin's gate in front of the router, driven through the API entry
// exactly as the listeners call it.

#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "models/api_token.hpp"
#include "models/repository.hpp"
#include "plugins/core/core_plugin.hpp"
#include "server/api_dispatch.hpp"
#include "server/server.hpp"
#include "store/database.hpp"
#include "tests/server/server_test_env.hpp"
#include "tests/support/memory_transport.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::server {
namespace {

using plugins::core::CorePlugin;

struct Answer {
  int status;
  std::string message;  // errors[0].message of an error body, else the body
};

// Sends one GET without an Authorization header through the plugins and the router. kind is stored
// as the connection kind, which lets a caller play a TCP or a socket client with the same target.
Answer Serve(const std::vector<std::shared_ptr<Plugin>>& plugins, const api::Router& router, const std::string& target,
             const std::string& kind) {
  test::MemoryRequest m("GET", target);
  m.Header("Accept", "application/json");
  test::MemoryResponseWriter w;
  auto req = api::AcquireRequest(&m.in);
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(req);
  (*req)->connection_kind = kind;
  // The request is moved into the context here, so the connection kind has to be set on it before
  // this line.
  auto ctx = api::AcquireApiContext(std::move(*req), api::AcquireResponse(&w), nullptr);
  DispatchApiRequest(plugins, router, *ctx);
  // The handlers in these tests assign the body and set no status, so a recorded 0 counts as 200.
  int status = w.status_code ? w.status_code : 200;
  auto j = JsonParse(w.body);
  // A body that isn't JSON, such as "robots", or an error without an errors list falls through to
  // the raw body.
  if (status >= 400 && j && j->contains("errors")) return {status, (*j)["errors"][0]["message"]};
  return {status, w.body};
}

// The table has to run before SetAuthenticator: both halves share one CorePlugin, and the 500 rows
// depend on it having no authenticator yet.
TEST(CoreGate, PublicPathsSocketAndTokens) {
  auto core = std::make_shared<CorePlugin>();
  api::Router router;
  router.Get("/robots.txt", [](ApiContext& c) { c.response().body = "robots"; });
  router.Get("/v2/openapi.json", [](ApiContext& c) { c.response().body = "doc"; });
  router.Get("/v2/secret", [](ApiContext& c) { c.response().body = "secret"; });
  std::vector<std::shared_ptr<Plugin>> plugins = {core};

  struct Case {
    std::string target, kind;
    int status;
    std::string message;
  };
  // Public paths are compared exactly once the query is cut off: "?download=1" still passes, but a
  // trailing slash or a capital V makes the path private. Private paths over TCP are refused with
  // 500 rather than let through while no authenticator is set. The socket row for /v2/nothing gets
  // the router's 404, which shows that the gate let it pass.
  const std::vector<Case> no_authenticator = {
      {"/robots.txt", "tcp", 200, "robots"},
      {"/v2/openapi.json?download=1", "tcp", 200, "doc"},
      {"/v2/secret", "socket", 200, "secret"},
      {"/v2/secret", "tcp", 500, "Authentication service not configured"},
      {"/v2/openapi.json/", "tcp", 500, "Authentication service not configured"},
      {"/V2/openapi.json", "tcp", 500, "Authentication service not configured"},
      {"/v2/nothing", "socket", 404, "Not found: No matching API route found for path '/v2/nothing'"},
  };
  for (const auto& c : no_authenticator) {
    auto a = Serve(plugins, router, c.target, c.kind);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.kind;
    EXPECT_EQ(a.message, c.message) << c.target << " " << c.kind;
  }

  // With an authenticator its refusal text goes out with 401, and a request
  // it admits reaches the route.
  core->SetAuthenticator([](ApiContext& ctx) -> std::optional<CorePlugin::Refusal> {
    // Returning nullopt admits the request. A Refusal carries the status as well as the text, so
    // the authenticator chooses between 401 and 403.
    std::string auth = ctx.request().GetHeader("Authorization");
    if (auth == "Bearer good") return std::nullopt;
    if (auth == "Bearer reader") return CorePlugin::Refusal{403, "Forbidden: read-only token"};
    return CorePlugin::Refusal{401, "Unauthorized: Missing authorization token"};
  });
  // Serve sends no Authorization header, so this request ends in the last branch of the
  // authenticator.
  auto refused = Serve(plugins, router, "/v2/secret", "tcp");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.message, "Unauthorized: Missing authorization token");
  {
    // Built by hand because Serve sends neither a POST nor a token. The router has no POST route
    // for this path, so a 403 can only come from the gate, ahead of routing.
    test::MemoryRequest m("POST", "/v2/secret");
    m.Header("Authorization", "Bearer reader").Header("Accept", "application/json");
    test::MemoryResponseWriter w;
    auto req = api::AcquireRequest(&m.in);
    ASSERT_TRUE(req);
    (*req)->connection_kind = "tcp";
    auto ctx = api::AcquireApiContext(std::move(*req), api::AcquireResponse(&w), nullptr);
    DispatchApiRequest(plugins, router, *ctx);
    EXPECT_EQ(w.status_code, 403);
  }

  test::MemoryRequest m("GET", "/v2/secret");
  m.Header("Authorization", "Bearer good");
  test::MemoryResponseWriter w;
  auto req = api::AcquireRequest(&m.in);
  ASSERT_TRUE(req);
  (*req)->connection_kind = "tcp";
  auto ctx = api::AcquireApiContext(std::move(*req), api::AcquireResponse(&w), nullptr);
  DispatchApiRequest(plugins, router, *ctx);
  // Only the route writes "secret", so the body alone proves that the request got past the gate.
  EXPECT_EQ(w.body, "secret");
}

// A gate that ends the response keeps later plugins and the routes away.
TEST(CoreGate, EndedResponseStopsTheChain) {
  // Has no Name of its own, which the last check of this test uses to see the BasePlugin default.
  struct Counter : BasePlugin {
    int seen = 0;
    void OnApiRequest(ApiContext&) override { ++seen; }
  };
  auto core = std::make_shared<CorePlugin>();
  auto later = std::make_shared<Counter>();
  bool routed = false;
  api::Router router;
  router.Get("/v2/x", [&](ApiContext&) { routed = true; });
  std::vector<std::shared_ptr<Plugin>> plugins = {core, later};
  // No authenticator is set, so TCP is refused with 500. This call must come before the socket
  // one, because seen and routed are never reset: they have to be untouched now and changed after
  // the second request.
  EXPECT_EQ(Serve(plugins, router, "/v2/x", "tcp").status, 500);
  EXPECT_EQ(later->seen, 0);
  EXPECT_FALSE(routed);
  EXPECT_EQ(Serve(plugins, router, "/v2/x", "socket").status, 200);
  EXPECT_EQ(later->seen, 1);
  EXPECT_TRUE(routed);
  EXPECT_EQ(core->Name(), "core");
  EXPECT_EQ(later->Name(), "default");
}

}  // namespace
}  // namespace tolvu::server

namespace tolvu::server {
namespace {

// The gate as the daemon wires it: the models' API-token authenticator over
// the server's database and the configured master token.
TEST(CoreGateWired, StoredTokensAndMasterToken) {
  test::TempDir dir;
  // Set before NewServer, so that the server takes its directories and ports from here. The ports
  // are picked as free ones, which keeps the test clear of a daemon on the same machine.
  for (auto [k, v] : std::map<std::string, std::string>{{"CONFIG_DIR", dir.File("config")},
                                                        {"DATA_DIR", dir.File("data")},
                                                        {"LOGS_DIR", dir.File("logs")},
                                                        {"API_PORT", std::to_string(test::FreeTcpPort())},
                                                        {"API_HOST", "127.0.0.1"},
                                                        {"HTTP_PORT", std::to_string(test::FreeTcpPort())},
                                                        {"WIREGUARD_PORT", std::to_string(test::FreeUdpPort())}})
    ::setenv(k.c_str(), v.c_str(), 1);
  ::unsetenv("CONFIG_PATH");
  ServerOptions o;
  o.skip_handover = true;
  // A cluster that can't be made doesn't stop the server from starting; it runs as a single node,
  // which is all this test needs.
  o.make_cluster = [](Server&) -> Result<std::shared_ptr<ServerCluster>> { return Fail("single node"); };
  auto s = NewServer(std::move(o));
  s->config().Update([](ConfigData& c) { c.api.masterToken = "the-master"; });
  // Registers the same path for GET and POST, so that a read token can be seen to pass one and
  // fail the other.
  struct Routes : BasePlugin {
    void OnStart(Server& srv) override {
      srv.router().Get("/v2/x", [](ApiContext& c) { c.response().body = "read"; });
      srv.router().Post("/v2/x", [](ApiContext& c) { c.response().body = "written"; });
    }
  };
  // CorePlugin is added first, so its gate comes first in the plugin order.
  s->Use(std::make_shared<CorePlugin>()).Use(std::make_shared<Routes>());
  ASSERT_TRUE(s->StartServing());

  // Uses the running server's own database, so it is built only after StartServing. The
  // authenticator then finds these tokens where it looks them up.
  models::Repository<models::ApiToken> tokens(*s->db());
  auto reader = models::NewApiToken("reader", "read");
  auto writer = models::NewApiToken("writer", "write");
  auto old = models::NewApiToken("old", "write");
  // The token is stored and has write scope, so its expiry an hour ago is the only reason left to
  // refuse it.
  old.expiresAt = Time::Now().Add(-std::chrono::hours(1));
  // The loop goes over pointers so that Create gets the three locals themselves; a list of values
  // would hold copies.
  for (auto* t : {&reader, &writer, &old}) ASSERT_TRUE(tokens.Create(*t));

  struct Case {
    std::string method, token;
    int status;
    std::string body_has;
  };
  // Scope and identity fail differently: a known read token gets 403 on POST, while an expired,
  // wrong or absent token gets 401, even where the text begins with "Forbidden". The master token
  // has no row in the database and is allowed to write.
  const std::vector<Case> cases = {
      {"GET", reader.GetFormattedToken(), 200, "read"},
      {"POST", reader.GetFormattedToken(), 403, "only allows reading"},
      {"POST", writer.GetFormattedToken(), 200, "written"},
      {"GET", old.GetFormattedToken(), 401, "Forbidden: API Token is expired"},
      {"GET", reader.id + "-wrong", 401, "Forbidden: Invalid API Token"},
      {"GET", "", 401, "Unauthorized: Missing authorization token"},
      {"POST", "the-master", 200, "written"},
  };
  for (const auto& c : cases) {
    test::MemoryRequest m(c.method, "/v2/x");
    m.Header("Accept", "application/json");
    // An empty token sends no header at all, so that row tests a missing header and not an empty
    // bearer value.
    if (!c.token.empty()) m.Header("Authorization", "Bearer " + c.token);
    test::MemoryResponseWriter w;
    // Goes in through the server itself, which supplies its own plugins and router. The connection
    // kind is an argument here and need not be set on the request.
    HandleApiRequest(*s, w, m.in, "tcp");
    EXPECT_EQ(w.status_code ? w.status_code : 200, c.status) << c.method << " " << c.token;
    // A substring is enough for both kinds of answer: the plain route bodies and the error bodies,
    // where the text sits inside JSON.
    EXPECT_NE(w.body.find(c.body_has), std::string::npos) << c.method << " " << c.token << ": " << w.body;
  }
  EXPECT_TRUE(s->GracefulStop(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tolvu::server
