#include "plugins/core/core_plugin.hpp"

#include <algorithm>

#include "api/api_context.hpp"
#include "models/api_authenticator.hpp"
#include "models/api_token.hpp"
#include "server/server.hpp"

namespace tolvu::plugins::core {

bool IsPublicPath(std::string_view path) {
  return std::find(kPublicPaths.begin(), kPublicPaths.end(), path) != kPublicPaths.end();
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

void CorePlugin::OnStart(server::Server& server) {
  // A fresh authenticator per start: a reload reopens the database.
  if (auto db = server.db()) {
    server::Server* s = &server;
    auto auth = std::make_shared<models::ApiAuthenticator>(
        *db, [s] { return s->config().Read([](const ConfigData& c) { return c.api.masterToken; }); });
    // The authenticator refers to the database; keep that alive with it.
    SetAuthenticator([auth, db](api::ApiContext& ctx) -> std::optional<Refusal> {
      // Every authentication failure is a 401, "Forbidden: ..." texts included.
      if (auto r = auth->AuthenticateRequest(ctx); !r) return Refusal{401, r.error().message()};
      // A read token may only read.
      if (const auto* t = std::any_cast<models::ApiToken>(&ctx.auth.token)) {
        const std::string& m = ctx.request().method;
        if ((t->type.empty() || t->type == models::kTokenTypeRead) && m != "GET" && m != "HEAD")
          return Refusal{403, "Forbidden: API Token only allows reading"};
      }
      return std::nullopt;
    });
  }
  RegisterCoreRoutes(server, *this);
}

Status CorePlugin::OnStop(server::Server&) { return Ok(); }

void RegisterCoreRoutes(server::Server& server, CorePlugin&) {
  auto& r = server.router();
  r.ServeOpenApiJson("/v2/openapi.json");
  r.ServeEmbedFile("embed/scalar.html", "/");
  r.ServeEmbedFile("embed/scalar.js", "/scalar.js");
  r.ServeEmbedFile("embed/favicon.ico", "/favicon.ico");
  r.ServeEmbedFile("embed/robots.txt", "/robots.txt");
}

}  // namespace tolvu::plugins::core
