#include "plugins/core/core_plugin.hpp"

#include <algorithm>

#include "api/api_context.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "models/api_authenticator.hpp"
#include "models/api_token.hpp"
#include "plugins/core/node_metrics.hpp"
#include "server/server.hpp"

namespace tolvu::plugins::core {

namespace {

// "https://host:port" of an Origin or Referer value ("" when it has none).
std::string OriginOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme + 3);
  return AsciiLower(url.substr(0, end));
}

}  // namespace

bool IsPublicPath(std::string_view path) {
  return std::find(kPublicPaths.begin(), kPublicPaths.end(), path) != kPublicPaths.end();
}

bool CookieRequestFromOwnOrigin(api::ApiContext& ctx) {
  auto& req = ctx.request();
  if (req.host.empty()) return false;
  std::string own = "https://" + AsciiLower(req.host);
  std::string origin = req.GetHeader("Origin");
  if (!origin.empty()) return OriginOf(origin) == own;
  std::string referer = req.GetHeader("Referer");
  return !referer.empty() && OriginOf(referer) == own;
}

bool IsMasterCaller(api::ApiContext& ctx) {
  if (ctx.request().connection_kind == "socket") return true;
  const auto* t = std::any_cast<models::ApiToken>(&ctx.auth.token);
  return t && t->type == models::kTokenTypeMaster;
}

bool IsLocalServer(server::Server& server, std::string_view id) {
  if (id == "self") return true;
  return server.config().Read([&](const ConfigData& c) { return id == c.id || (!c.name.empty() && id == c.name); });
}

void CorePlugin::OnApiRequest(api::ApiContext& ctx) {
  auto& req = ctx.request();
  if (IsPublicPath(req.path)) return;
  // The local command-line client reaches the daemon over the socket without a token.
  if (req.connection_kind == "socket") return;
  if (!authenticator_) {
    ctx.Error("Authentication service not configured", 500);
    return;
  }
  if (auto refused = authenticator_(ctx)) {
    ctx.Error(refused->message, refused->status);
    return;
  }
}

CorePlugin::CorePlugin() = default;
CorePlugin::~CorePlugin() = default;

void CorePlugin::OnStart(server::Server& server) {
  server_ = &server;
  // A fresh authenticator per start: a reload reopens the database.
  if (auto db = server.db()) {
    server::Server* s = &server;
    auto auth = std::make_shared<models::ApiAuthenticator>(
        *db, [s] { return s->config().Read([](const ConfigData& c) { return c.api.masterToken; }); });
    // The authenticator refers to the database; keep that alive with it.
    SetAuthenticator([auth, db](api::ApiContext& ctx) -> std::optional<Refusal> {
      // Every authentication failure is a 401, "Forbidden: ..." texts included.
      if (auto r = auth->AuthenticateRequest(ctx); !r) return Refusal{401, r.error().message()};
      const std::string& m = ctx.request().method;
      bool changes = m != "GET" && m != "HEAD" && m != "OPTIONS";
      // A page of another site can make the browser send the cookie, but not
      // an Authorization header: a cookie-only change must come from our own pages.
      if (changes && models::RequestTokenSource(ctx) == models::TokenSource::kCookie &&
          !CookieRequestFromOwnOrigin(ctx))
        return Refusal{403, "Forbidden: cookie-authenticated changes must come from the API's own origin"};
      // A read token may only read.
      if (const auto* t = std::any_cast<models::ApiToken>(&ctx.auth.token)) {
        if ((t->type.empty() || t->type == models::kTokenTypeRead) && m != "GET" && m != "HEAD")
          return Refusal{403, "Forbidden: API Token only allows reading"};
      }
      return std::nullopt;
    });
  }
  if (collector_) collector_->Stop();
  collector_ = std::make_unique<NodeMetricsCollector>(server.cache(), NodeMetricsInterval());
  collector_->Start();
  LogInfo("Core: Node metrics collector started");
  RegisterCoreRoutes(server, *this);
}

Status CorePlugin::OnStop(server::Server&) {
  if (collector_) collector_->Stop();
  return Ok();
}

void CorePlugin::HandleNodeMetrics(api::ApiContext& ctx) {
  if (!IsLocalServer(*server_, ctx.Param("serverId"))) return ctx.Error("Unknown server Id", 404);
  (void)ctx.response().WriteJson(GetNodeMetrics(server_->cache(), ctx.request().GetQuery("window")));
}

}  // namespace tolvu::plugins::core
